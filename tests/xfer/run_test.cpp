// Transfers on the scripted library: which segments are summed, what each segment plays
// (ramps, gains, word modes), the automatic and the faded stop, and the failures of a start.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "tests/xfer/xfer_fixture.h"

namespace {

using namespace xfer_test;

// The expected fade factors, written out from the ramp's definition: the fade-in rises
// from 0 by 1/(r + 1) per sample over samples 0..r; the fade-out falls from r/(r + 1) to 0
// at sample r and is silent after it.
double fade_in(int i, int r) { return i <= r ? i / (r + 1.0) : 1.0; }
double fade_out(int i, int r) { return i <= r ? (r - i) / (r + 1.0) : 0.0; }

void expect_segment(const std::vector<int32_t>& out, const std::vector<int32_t>& stim,
                    double gain, double (*shape)(int, int), int r) {
  ASSERT_EQ(out.size(), stim.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const double f = shape ? shape(static_cast<int>(i), r) : 1.0;
    EXPECT_NEAR(out[i], std::trunc(stim[i] * gain * f), 1.0) << "sample " << i;
  }
}

void expect_silent(const std::vector<int32_t>& out) {
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << "sample " << i;
}

struct ramp_case {
  int word9;     // ramp word of the block
  int n;
  int expect_r;  // after clamping
};

void PrintTo(const ramp_case& c, std::ostream* os) {
  *os << "ramp word " << c.word9 << ", n " << c.n;
}

class Ramp : public Xfer, public testing::WithParamInterface<ramp_case> {};

// Requested 3, skip 1: without a ramp segments 1-3 are summed and 4 on is silence; with
// one the fade-in segment 0 and skip 1 go unsummed, 2-4 are summed, 5 fades out.
TEST_P(Ramp, ClampsAndPlacesTheFades) {
  const ramp_case c = GetParam();
  const std::vector<int32_t> x =
      start_counting(block_args{.n = c.n, .count = 3, .skip = 1, .ramp = c.word9}, 1000);
  EXPECT_EQ(dsp_state.r, c.expect_r);
  const bool ramped = c.expect_r != 0;
  const int first = ramped ? 2 : 1, last = first + 2, end = last + (ramped ? 2 : 1);
  EXPECT_EQ(dsp_state.skip, ramped ? 2 : 1);
  EXPECT_EQ(dsp_state.end, end);
  play(end + 2);

  if (ramped) {
    expect_segment(played(0, 0), x, 1.0, fade_in, c.expect_r);
    expect_segment(played(0, end - 1), x, 1.0, fade_out, c.expect_r);
  } else {
    expect_segment(played(0, 0), x, 1.0, nullptr, 0);
    expect_segment(played(0, end - 1), x, 1.0, nullptr, 0);
  }
  for (int s = 1; s < end - 1; ++s) expect_segment(played(0, s), x, 1.0, nullptr, 0);
  for (int s = end; s < static_cast<int>(fake::z.played[0].size()); ++s)
    expect_silent(played(0, s));
  if (c.expect_r == c.n - 1) {
    EXPECT_NE(played(0, end - 1)[c.n - 2], 0) << "no zeros at the end";
  }

  const std::vector<int32_t> s0 = sums(0, c.n);
  for (int32_t v : s0) ASSERT_EQ(v, bits_of(first, last));
  int16_t remaining = -1;
  dsp_status(&remaining);
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(dsp_state.active, 0) << "stopped by itself";
  EXPECT_EQ(dsp_state.running, 1) << "an automatic stop leaves the running flag";
}

INSTANTIATE_TEST_SUITE_P(Cases, Ramp,
                         testing::Values(ramp_case{0, 32, 0}, ramp_case{10, 32, 10},
                                         ramp_case{32, 32, 31}, ramp_case{500, 32, 31},
                                         ramp_case{-5, 32, 0}, ramp_case{-32768, 32, 0}));

// Requested 5, skip 2, ramp 10: segments 3-7 summed, 8 fades out, zeros from 9 on, and the
// first poll that finds more than 9 segments done stops the device.
TEST_F(Xfer, FiveSkipTwoRampTenStopsAtTheFirstPollPastNine) {
  const std::vector<int32_t> x =
      start_counting(block_args{.n = 64, .count = 5, .skip = 2, .ramp = 10}, 5000);
  for (int done = 1; done <= 9; ++done) {
    fake::z.pending = 1;
    dsp_poll();
    ASSERT_EQ(fake::z.done, done);
    ASSERT_EQ(dsp_state.active, 1) << "still running after " << done << " segments";
  }
  EXPECT_EQ(fake::count_calls("stop"), 0);
  fake::z.pending = 1;
  dsp_poll();
  EXPECT_EQ(fake::z.done, 10);
  EXPECT_EQ(dsp_state.active, 0);
  EXPECT_EQ(fake::count_calls("stop"), 1);
  EXPECT_EQ(fake::count_calls("close"), 2) << "one close by the rate, one by the stop";
  EXPECT_EQ(fake::z.open_dev, -1);

  for (int32_t v : sums(0, 64)) ASSERT_EQ(v, bits_of(3, 7));
  expect_segment(played(0, 0), x, 1.0, fade_in, 10);
  for (int s = 1; s <= 7; ++s) expect_segment(played(0, s), x, 1.0, nullptr, 0);
  expect_segment(played(0, 8), x, 1.0, fade_out, 10);
  for (int s = 9; s < static_cast<int>(fake::z.played[0].size()); ++s) expect_silent(played(0, s));

  // From the automatic stop, a start does nothing until the run is stopped.
  EXPECT_EQ(dsp_run(0), 1);
  EXPECT_EQ(fake::count_calls("start"), 1);
  EXPECT_EQ(dsp_run(1), 1);
  EXPECT_EQ(dsp_run(1), 0);
  EXPECT_EQ(dsp_run(0), 0);
  EXPECT_EQ(fake::count_calls("start"), 2);
}

TEST_F(Xfer, FadedStopFadesOutOnTheNextSegmentQueued) {
  const std::vector<int32_t> x =
      start_counting(block_args{.n = 32, .count = 20, .skip = 1, .ramp = 8}, 7000);
  play(4);  // segments 0-3 done, 0-5 filled
  fake::z.pending = 1;
  dsp_request_stop();  // segment 4 finishes, segment 6 is the next one queued
  EXPECT_EQ(dsp_state.end, 7);
  expect_segment(played(0, 5), x, 1.0, nullptr, 0);
  expect_segment(played(0, 6), x, 1.0, fade_out, 8);
  play(2);
  EXPECT_EQ(dsp_state.active, 1) << "done 7 is not past the end yet";
  play(1);
  EXPECT_EQ(dsp_state.active, 0);
  for (int s = 7; s < static_cast<int>(fake::z.played[0].size()); ++s) expect_silent(played(0, s));
  // Summing went on to the stop: segments 2-7 (the ring's recording of the fade-out and of
  // the first silent segment included), and the count left is 0.
  for (int32_t v : sums(0, 32)) ASSERT_EQ(v, bits_of(2, 7));
  int16_t remaining = -1;
  dsp_status(&remaining);
  EXPECT_EQ(remaining, 0);
}

TEST_F(Xfer, RequestStopWithoutATransferChangesNothing) {
  write_block(block_args{});
  const size_t calls = fake::z.calls.size();
  dsp_request_stop();
  EXPECT_EQ(dsp_state.stop_request, 0);
  EXPECT_EQ(fake::z.calls.size(), calls);
}

TEST_F(Xfer, ClearAccDuringARunKeepsTheCounts) {
  start_counting(block_args{.count = 8}, 1);
  play(3);
  for (int32_t v : sums(0, 16)) ASSERT_EQ(v, bits_of(0, 2));
  const int polls = fake::count_calls("poll");
  dsp_clear_acc();
  EXPECT_EQ(fake::count_calls("poll"), polls + 1) << "one poll of the device";
  for (int32_t v : sums(0, 16)) ASSERT_EQ(v, 0);
  play(2);
  for (int32_t v : sums(0, 16)) ASSERT_EQ(v, bits_of(3, 4));
  int16_t remaining = 0;
  dsp_status(&remaining);
  EXPECT_EQ(remaining, 3) << "8 requested, 5 summed before and after the clearing";
}

TEST_F(Xfer, PollAndStatusCountNewSums) {
  block_args a;
  a.count = 6;
  a.skip = 2;
  write_block(a);
  ASSERT_EQ(dsp_run(0), 0);
  play(2);
  EXPECT_EQ(dsp_poll(), 0) << "skipped segments are no sums";
  play(3);
  EXPECT_EQ(dsp_poll(), 3);
  int16_t remaining = 0;
  dsp_status(&remaining);
  EXPECT_EQ(remaining, 3);
  EXPECT_EQ(dsp_poll(), 0);
}

TEST_F(Xfer, SetCountExtendsARunningTransfer) {
  start_counting(block_args{.count = 3, .skip = 1, .ramp = 4}, 1);
  play(2);
  dsp_set_count(6);
  EXPECT_EQ(dsp_state.end, 2 + 6 + 1);
  play(12);
  for (int32_t v : sums(0, 16)) ASSERT_EQ(v, bits_of(2, 7));
  EXPECT_EQ(dsp_state.active, 0);
}

struct gain_case {
  double asked;
  float stored;
};

void PrintTo(const gain_case& c, std::ostream* os) { *os << "gain " << c.asked; }

class Gain : public Xfer, public testing::WithParamInterface<gain_case> {};

TEST_P(Gain, IsClampedAndScalesTheOutput) {
  const gain_case c = GetParam();
  EXPECT_EQ(dsp_set_out_gain(c.asked, 1), 1);
  EXPECT_FLOAT_EQ(dsp_state.out_gain[1], c.stored);
  EXPECT_FLOAT_EQ(dsp_state.out_gain[0], 1.0f);
  write_block(block_args{});
  const std::vector<int32_t> x = ramp_stimulus(16, 100000);
  write_stim32(stim2_at, x);
  dsp_set_out_gain(c.asked, 1);  // the stimulus write reset it
  ASSERT_EQ(dsp_run(0), 0);
  expect_segment(played(1, 1), x, c.stored, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Gain,
                         testing::Values(gain_case{2.0, 1.0f}, gain_case{1.0, 1.0f},
                                         gain_case{0.5, 0.5f}, gain_case{0.0, 1e-9f},
                                         gain_case{-3.0, 1e-9f},
                                         gain_case{std::nan(""), 1e-9f}));

TEST_F(Xfer, GainOfAChannelThatDoesNotExistIsIgnored) {
  EXPECT_EQ(dsp_set_out_gain(0.5, 2), 2);
  EXPECT_EQ(dsp_set_out_gain(0.5, -1), -1);
  EXPECT_FLOAT_EQ(dsp_state.out_gain[0], 1.0f);
  EXPECT_FLOAT_EQ(dsp_state.out_gain[1], 1.0f);
  EXPECT_EQ(dsp_max_gain(), 1.0);
}

// 16-bit stimulus words become 32-bit samples as 65537 x; 32-bit ones are taken whole,
// two words low first.
TEST_F(Xfer, WordModesReadTheirStimulus) {
  for (int mode : {dsp_words16, dsp_words32}) {
    SCOPED_TRACE(mode);
    dsp_run(1);
    dsp_set_mode(mode);
    block_args a;
    a.n = 6;
    write_block(a);
    const std::vector<int16_t> x16 = {0, 1, -1, 12345, 32767, -32767};
    const std::vector<int32_t> x32 = {0, 65536, -65536, 0x12345678, 2147483647, -2147483647 - 1};
    if (mode == dsp_words16) {
      write_stim16(stim1_at, x16);
      write_stim16(stim2_at, x16);
    } else {
      write_stim32(stim1_at, x32);
      write_stim32(stim2_at, x32);
    }
    dsp_set_out_gain(0.5, 1);
    ASSERT_EQ(dsp_run(0), 0);
    for (int c = 0; c < 2; ++c) {
      const double g = c == 0 ? 1.0 : 0.5;
      for (int i = 0; i < 6; ++i) {
        const double v = mode == dsp_words16 ? 65537.0 * x16[i] : static_cast<double>(x32[i]);
        EXPECT_EQ(played(c, 1)[i], static_cast<int32_t>(std::trunc(v * g))) << c << " " << i;
      }
    }
  }
}

// -32768 x 65537 lies beyond the 32-bit range: it gives the range's end, not a wrap.
TEST_F(Xfer, SixteenBitMinimumSaturates) {
  dsp_set_mode(dsp_words16);
  block_args a;
  a.n = 2;
  write_block(a);
  write_stim16(stim1_at, {-32768, 32767});
  ASSERT_EQ(dsp_run(0), 0);
  EXPECT_EQ(played(0, 0)[0], std::numeric_limits<int32_t>::min());
  EXPECT_EQ(played(0, 0)[1], 32767 * 65537);
}

// The stimulus is read afresh for every segment queued.
TEST_F(Xfer, StimulusWrittenDuringARunPlaysFromTheNextSegment) {
  block_args a;
  a.count = 10;
  write_block(a);
  write_stim32(stim1_at, ramp_stimulus(16, 10));
  ASSERT_EQ(dsp_run(0), 0);
  play(1);  // 0 done; 0-2 filled
  write_stim32(stim1_at, ramp_stimulus(16, 20));
  dsp_set_out_gain(0.5, 0);
  play(1);
  expect_segment(played(0, 2), ramp_stimulus(16, 10), 1.0, nullptr, 0);
  expect_segment(played(0, 3), ramp_stimulus(16, 20), 0.5, nullptr, 0);
}

// A block written while a transfer runs must not make the callbacks reach past what the
// transfer was started with.
TEST_F(Xfer, BlockRewrittenDuringARunDoesNotWidenTheTransfer) {
  block_args a;
  a.n = 16;
  a.count = 10;
  write_block(a);
  fake::z.record = record_segment_bits;
  ASSERT_EQ(dsp_run(0), 0);
  std::vector<uint16_t> marks(64, 0xBEEF);
  dsp_write(acc_at + 32, 64, marks.data());
  a.n = 4000;
  a.ramp = 3000;
  write_block(a);
  play(3);
  std::vector<uint16_t> after(64);
  dsp_read(acc_at + 32, 64, after.data());
  EXPECT_EQ(after, marks);
  EXPECT_EQ(played(0, 4).size(), 16u);
}

// One accumulator filters and sums only input 0; two put input 1's sums right after
// input 0's. The filter runs over skipped segments too and carries over between segments.
TEST_F(Xfer, FiltersRunOnEveryRecordedSegment) {
  // y(t) = x(t) + 0.5 y(t-1), on input 0 only; input 1 unfiltered.
  const float den0[2] = {1.0f, -0.5f}, num0[2] = {1.0f, 0.0f};
  dsp_filter_set f{};
  f.den[0] = den0;
  f.num[0] = num0;
  f.order[0] = 1;
  dsp_set_filters(f);
  block_args a;
  a.n = 4;
  a.count = 2;
  a.skip = 1;
  a.inputs = 2;
  write_block(a);
  // Input: 256 x (1, 0, 0, 0) on both channels in every segment.
  fake::z.record = [](int, int32_t* in0, int32_t* in1, int n) {
    for (int i = 0; i < n; ++i) in0[i] = in1[i] = i == 0 ? 256 * 64 : 0;
  };
  ASSERT_EQ(dsp_run(0), 0);
  play(3);
  // Reference over the three segments, the first one skipped: each scaled sample is
  // truncated before it is added (all values here are exact in binary).
  double y = 0;
  std::vector<double> ref(4, 0.0);
  for (int s = 0; s < 3; ++s)
    for (int i = 0; i < 4; ++i) {
      y = (i == 0 ? 64.0 : 0.0) + 0.5 * y;
      if (s >= 1) ref[i] += std::trunc(y);
    }
  EXPECT_EQ(ref[3], 16.0) << "8.5 and 8.53 each lose their fraction";
  const std::vector<int32_t> s0 = sums(0, 4), s1 = sums(1, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s0[i], static_cast<int32_t>(ref[i])) << i;
    EXPECT_EQ(s1[i], i == 0 ? 128 : 0) << i;
  }
}

TEST_F(Xfer, OneAccumulatorLeavesInputOnesFilterAlone) {
  const float den[2] = {1.0f, -0.5f}, num[2] = {1.0f, 0.0f};
  dsp_filter_set f{};
  f.den[0] = f.den[1] = den;
  f.num[0] = f.num[1] = num;
  f.order[0] = f.order[1] = 1;
  dsp_set_filters(f);
  block_args a;
  a.n = 4;
  a.inputs = 1;
  write_block(a);
  fake::z.record = [](int, int32_t* in0, int32_t* in1, int n) {
    for (int i = 0; i < n; ++i) in0[i] = in1[i] = 256;
  };
  ASSERT_EQ(dsp_run(0), 0);
  play(2);
  EXPECT_NE(dsp_state.filter[0].z[0], 0.0f);
  EXPECT_EQ(dsp_state.filter[1].z[0], 0.0f);
  // New filters start from a zero state.
  dsp_set_filters(f);
  EXPECT_EQ(dsp_state.filter[0].z[0], 0.0f);
}

TEST_F(Xfer, StartMakesTheLibraryCallsInOrder) {
  write_block(block_args{});
  fake::z.calls.clear();
  ASSERT_EQ(set_xfer(), 0);
  const std::vector<std::string> expect = {"set_fmt 1 4 0", "open_ch 1 48000 2 2 0 0",
                                           "set_callbacks 1", "prepare 1 2 0", "start 1"};
  EXPECT_EQ(fake::z.calls, expect);
  EXPECT_EQ(fake::z.out_cb, &dsp_out32_cb);
  EXPECT_EQ(fake::z.in_cb, &dsp_in_cb);
  EXPECT_EQ(fake::z.played[0].size(), 2u) << "the ring is primed with segments 0 and 1";
  dsp_run(1);
  dsp_set_mode(dsp_words16);
  ASSERT_EQ(dsp_run(0), 0);
  EXPECT_EQ(fake::z.out_cb, &dsp_out16_cb);
}

struct start_failure {
  const char* what;
  int n, count;
  int stim1, acc, inputs;
  int open_result, callbacks_result, prepare_result;
  int expect;
  bool device_open_after;
};

void PrintTo(const start_failure& c, std::ostream* os) { *os << c.what; }

class StartFailure : public Xfer, public testing::WithParamInterface<start_failure> {};

TEST_P(StartFailure, ReportsAndLeavesNothingRunning) {
  const start_failure c = GetParam();
  block_args a;
  a.n = c.n;
  a.count = c.count;
  a.stim1 = c.stim1;
  a.acc = c.acc;
  a.inputs = c.inputs;
  write_block(a);
  fake::z.open_result = c.open_result;
  fake::z.callbacks_result = c.callbacks_result;
  fake::z.prepare_result = c.prepare_result;
  EXPECT_EQ(set_xfer(), c.expect);
  EXPECT_EQ(dsp_state.active, 0);
  EXPECT_FALSE(fake::z.started);
  EXPECT_TRUE(dsp_state.ring_in[0].empty()) << "the ring is freed";
  EXPECT_EQ(fake::z.open_dev >= 0, c.device_open_after);
  EXPECT_EQ(dsp_run(0), 0);
  EXPECT_EQ(dsp_state.running, 0);
  fake::z.pending = 3;
  EXPECT_EQ(dsp_poll(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    testing::Values(
        start_failure{"no samples", 0, 5, stim1_at, acc_at, 1, 0, 0, 0, 1, true},
        start_failure{"negative n", -16, 5, stim1_at, acc_at, 1, 0, 0, 0, 1, true},
        start_failure{"no segments", 16, 0, stim1_at, acc_at, 1, 0, 0, 0, 1, true},
        start_failure{"negative count", 16, -3, stim1_at, acc_at, 1, 0, 0, 0, 1, true},
        // Type 3's memory ends at 0x18400, far beyond 16-bit addresses; a block with n =
        // 32767 puts a 32-bit stimulus at 65535 past it.
        start_failure{"stimulus beyond memory", 32767, 5, 65535, acc_at, 1, 0, 0, 0, 1, true},
        start_failure{"accumulators beyond memory", 32767, 5, stim1_at, 65535, 2, 0, 0, 0, 1,
                      true},
        start_failure{"device does not open", 16, 5, stim1_at, acc_at, 1, 110, 0, 0, 3, false},
        start_failure{"callbacks refused", 16, 5, stim1_at, acc_at, 1, 0, 2, 0, 4, true},
        start_failure{"ring refused", 16, 5, stim1_at, acc_at, 1, 0, 0, 206, 4, false}),
    [](const testing::TestParamInfo<start_failure>& i) {
      std::string s = i.param.what;
      for (char& ch : s)
        if (ch == ' ') ch = '_';
      return s;
    });

TEST_F(Xfer, RateIsSetOnlyWhenItChanges) {
  fake::z.calls.clear();
  EXPECT_EQ(dsp_set_rate(48000), 48000);
  EXPECT_TRUE(fake::z.calls.empty());
  fake::z.actual = 96000.75;
  EXPECT_EQ(dsp_set_rate(96000), 96000);
  EXPECT_EQ(fake::z.calls, (std::vector<std::string>{"close 1", "open_ch 1 96000 2 2 0 0"}));
  EXPECT_DOUBLE_EQ(dsp_state.rate, 96000.75);
  fake::z.open_result = 110;
  EXPECT_EQ(dsp_set_rate(44100), 0);
  EXPECT_EQ(dsp_state.rate, 0.0);
}

TEST_F(Xfer, FullScaleVoltsOfChannelsZeroAndOne) {
  for (int c = 0; c < 8; ++c) {
    fake::z.da_volts[c] = 1 + c;
    fake::z.ad_volts[c] = -10 - c;
  }
  float ad[2] = {}, da[2] = {};
  dsp_full_scale(ad, da);
  EXPECT_FLOAT_EQ(ad[0], -10);
  EXPECT_FLOAT_EQ(ad[1], -11);
  EXPECT_FLOAT_EQ(da[0], 1);
  EXPECT_FLOAT_EQ(da[1], 2);
}

TEST_F(Xfer, DeviceNames) {
  EXPECT_STREQ(dsp_device_name(), "Virtual Probe 1-2");
  EXPECT_EQ(dsp_device_name_at(-1), nullptr);
  EXPECT_EQ(dsp_device_name_at(4), nullptr);
  EXPECT_STREQ(dsp_device_name_at(3), "Virtual Probe ASIO");
  fake::z.names[3] = std::string(120, 'x');
  EXPECT_EQ(std::string(dsp_device_name_at(3)), std::string(80, 'x'));
  EXPECT_STREQ(dsp_lib_version(), "fake ZAPH");
}

}  // namespace
