// The segment ring against a scripted back end: counters, the order of the callbacks,
// overruns, set-format, refill, zero-copy, the nearest rate and the failure results.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/io_core.h"
#include "audio_env.h"

namespace {

using audio_test::machine;
using audio_test::wave;

// A back end whose device finishes exactly the slots the test says.
struct scripted {
  // Indexed by slot, not by segment: a test sets an entry to finish that slot, and queueing the
  // slot again clears it.
  bool finished[IO_MAX_SEGMENTS] = {};
  // Slots in the order they were accepted, never trimmed during a test, so its size counts all
  // successful queue calls and its last entry is the newest one.
  std::vector<int> queued;
  int fail_queue_after = -1;  // queue calls that succeed before failures begin
  int prepare_result = 0;
  int open_result = 0;
  unsigned mask = 0;
  int nbps = 4, interleaved = 1;
  int stops = 0, closes = 0;
};
// Global because the back-end table holds plain function pointers, which carry no fixture; SetUp
// therefore resets it before each test.
scripted fake;
std::vector<std::string> calls;

const char* fake_name(int) { return "Scripted Card"; }
int fake_count() { return 1; }
void fake_stop(int) { ++fake.stops; }
void fake_close(int) { ++fake.closes; }
// Puts the scripted sample layout and rate mask into the device's state, then settles the rate
// from the requested one. The mask has to be in place first, since the nearest-rate search depends
// on it. The state is filled in even when the scripted result is a failure.
int fake_open(int dev) {
  io_dev* d = io_state(dev);
  d->nbps = fake.nbps;
  d->interleaved = fake.interleaved;
  if (!d->rate_mask) d->rate_mask = fake.mask;
  d->rate = static_cast<uint32_t>(io_nearest_rate(dev, d->rate_req));
  return fake.open_result;
}
int fake_prepare(int) { return fake.prepare_result; }
int fake_start(int) { return 0; }
// The limit counts slots accepted since SetUp, not since the last prepare: with a limit of 1 and
// nothing queued yet, slot 0 is taken and slot 1 gets -1.
int fake_queue(int, int slot) {
  if (fake.fail_queue_after >= 0 && static_cast<int>(fake.queued.size()) >= fake.fail_queue_after)
    return -1;
  fake.queued.push_back(slot);
  // A requeued slot is pending again; if the flag stayed set, the next poll would take the same
  // slot for a newly finished one.
  fake.finished[slot] = false;
  return 0;
}
int fake_done(int, int slot) { return fake.finished[slot] ? 1 : 0; }
unsigned fake_rates(int) { return fake.mask; }

int log_in(int s) {
  calls.push_back("in " + std::to_string(s));
  return 0;
}
int log_out(int s) {
  calls.push_back("out " + std::to_string(s));
  return 0;
}

class Ring : public ::testing::Test {
 protected:
  machine m;
  int seg = 8;
  std::vector<int> sizes;
  std::vector<std::vector<int32_t>> in, out;
  std::vector<void*> in_p, out_p;

  // Installs one wave device, then puts the scripted functions over the first back-end entry, so
  // the library's own ring code runs with no real device thread and each test decides when a slot
  // finishes.
  void SetUp() override {
    plat::machine::layout l;
    l.wave_out = {wave("Scripted Card")};
    m.install(l);
    ASSERT_EQ(zaph_num_devs(), 1);
    io_backends[0] = io_backend{fake_name, fake_count, fake_stop,  fake_close, fake_open, fake_prepare,
                                fake_start, fake_queue, fake_done, nullptr,    fake_rates, nullptr};
    fake = scripted{};
    calls.clear();
  }

  // Per-channel int32 buffers for nseg slots and 2 channels.
  void buffers(int nseg, int nch = 2) {
    sizes.assign(static_cast<size_t>(nseg), seg);
    in.assign(static_cast<size_t>(nseg * nch), std::vector<int32_t>(static_cast<size_t>(seg), 0));
    out.assign(static_cast<size_t>(nseg * nch), std::vector<int32_t>(static_cast<size_t>(seg), 0));
    // The pointers are collected only after both assigns, which replace the buffers. Calling this
    // again leaves a device prepared earlier with pointers to freed memory.
    in_p.clear();
    out_p.clear();
    for (auto& b : in) in_p.push_back(b.data());
    for (auto& b : out) out_p.push_back(b.data());
  }

  // Brings device 0 up to the point just before start. The callbacks go in before the prepare
  // because the prepare already calls the output callback once for each slot.
  void open_and_prepare(int nseg, int total, zaph_fmt fmt = {4, 0}) {
    ASSERT_EQ(zaph_set_fmt(0, &fmt), 0);
    ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
    ASSERT_EQ(zaph_set_callbacks(0, log_in, log_out), 0);
    buffers(nseg);
    ASSERT_EQ(zaph_prepare(0, in_p.data(), out_p.data(), sizes.data(), nseg, total), 0);
  }
};

TEST_F(Ring, PrepareFillsEverySlotAndTheFirstFinishedSlotComesBackInOrder) {
  open_and_prepare(2, 0);
  // Both slots are filled and queued before the start, so the device has a full ring from its
  // first frame.
  EXPECT_EQ(calls, (std::vector<std::string>{"out 0", "out 1"}));
  EXPECT_EQ(fake.queued, (std::vector<int>{0, 1}));
  EXPECT_EQ(zaph_poll(0), -1);  // not started
  ASSERT_EQ(zaph_start(0), 0);
  EXPECT_EQ(zaph_poll(0), 0);
  fake.finished[0] = true;
  calls.clear();
  EXPECT_EQ(zaph_poll(0), 1);
  // Segments 0 and 2 share slot 0 (2 % 2 = 0), so the recording must be handed over before the
  // slot is filled and queued again.
  EXPECT_EQ(calls, (std::vector<std::string>{"in 0", "out 2"}));
  EXPECT_EQ(fake.queued.back(), 0);
  EXPECT_EQ(zaph_overruns(0), 0);
}

TEST_F(Ring, AFiniteRunStopsCallingBackAtItsTotal) {
  open_and_prepare(2, 5);
  ASSERT_EQ(zaph_start(0), 0);
  // Eight polls for a run of five segments: the first five each complete one, and the last three
  // must neither call back nor queue anything.
  for (int k = 0; k < 8; ++k) {
    fake.finished[k % 2] = true;
    zaph_poll(0);
  }
  EXPECT_EQ(zaph_poll(0), 5);
  std::vector<std::string> want = {"out 0", "out 1", "in 0", "out 2", "in 1", "out 3",
                                   "in 2",  "out 4", "in 3", "in 4"};
  EXPECT_EQ(calls, want);
  // Segment 5 went out as silence; segment 6 was zeroed but no longer queued.
  EXPECT_EQ(fake.queued.size(), 6u);
  // Slot 0 served segments 0, 2, 4 and last 6. Its device buffer is one interleaved block, so
  // channel c of frame f is at f * 2 + c.
  const io_dev* d = io_state(0);
  for (int c = 0; c < 2; ++c)
    for (int f = 0; f < seg; ++f) EXPECT_EQ(static_cast<int32_t*>(d->dev_out[0])[f * 2 + c], 0);
  EXPECT_EQ(zaph_wait(0), 5);
}

TEST_F(Ring, APollThatFindsTheWholeRingFinishedCountsOneOverrun) {
  open_and_prepare(2, 0);
  ASSERT_EQ(zaph_start(0), 0);
  // With both slots finished the device has nothing left to play. One poll still handles both
  // segments, and the loss counts once, not once per slot.
  fake.finished[0] = fake.finished[1] = true;
  EXPECT_EQ(zaph_poll(0), 2);
  EXPECT_EQ(zaph_overruns(0), 1);
  // Every later segment still arrives.
  fake.finished[0] = true;
  EXPECT_EQ(zaph_poll(0), 3);
  EXPECT_EQ(zaph_overruns(0), 1);
  EXPECT_EQ(zaph_stop(0), 0);
  ASSERT_EQ(zaph_prepare(0, in_p.data(), out_p.data(), sizes.data(), 2, 0), 0);
  ASSERT_EQ(zaph_start(0), 0);
  // The count belongs to a run: a new prepare and start begin again at 0. Starting the running
  // device a second time is refused with 301.
  EXPECT_EQ(zaph_overruns(0), 0);
  EXPECT_EQ(zaph_start(0), 301);
}

TEST_F(Ring, RefillRunsTheOutputAgainForTheSlotsStillQueued) {
  open_and_prepare(4, 0);
  ASSERT_EQ(zaph_start(0), 0);
  fake.finished[0] = true;
  ASSERT_EQ(zaph_poll(0), 1);
  calls.clear();
  size_t queued = fake.queued.size();
  EXPECT_EQ(zaph_refill(0), 0);
  // With one segment done, the ring of four holds segments 1 to 4. Only 3 and 4 are generated
  // again; 1 and 2, the next to be played, keep their contents.
  EXPECT_EQ(calls, (std::vector<std::string>{"out 3", "out 4"}));
  EXPECT_EQ(fake.queued.size(), queued);  // they stay queued; nothing is queued again
}

TEST_F(Ring, SetFormatBeforePrepareActsAtThePrepare) {
  zaph_fmt dbl{6, 1};
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  ASSERT_EQ(zaph_set_fmt(0, &dbl), 0);
  // Eight frames of two channels make 16 floats. An interleaved caller passes one pointer per slot
  // instead of one per channel.
  std::vector<float> a(16), b(16);
  void* ip[1] = {a.data()};
  void* op[1] = {b.data()};
  int sz[1] = {8};
  ASSERT_EQ(zaph_prepare(0, ip, op, sz, 1, 0), 0);
  // float, interleaved caller, interleaved 4-byte device: index 8 + 4 + 2.
  EXPECT_EQ(io_state(0)->cvt_in, io_cvt_in_table[14]);
  EXPECT_EQ(io_state(0)->cvt_out, io_cvt_out_table[14]);
}

TEST_F(Ring, SetFormatErrorsStopTheDeviceAndTheSameFormatTouchesNothing) {
  open_and_prepare(2, 0);
  ASSERT_EQ(zaph_start(0), 0);
  zaph_fmt same{4, 0};
  EXPECT_EQ(zaph_set_fmt(0, &same), 0);
  EXPECT_EQ(zaph_poll(0), 0);  // still running
  zaph_fmt bad{3, 0};
  // A rejected format is not without effect: it stops the running device, so the next poll gives
  // -1, while the stored format keeps its old code 4.
  EXPECT_EQ(zaph_set_fmt(0, &bad), 402);
  EXPECT_EQ(zaph_poll(0), -1);
  EXPECT_EQ(io_fmts[0].code, 4);
  zaph_fmt bad_il{4, 2};
  EXPECT_EQ(zaph_set_fmt(0, &bad_il), 403);
  EXPECT_EQ(zaph_set_fmt(0, nullptr), 401);
}

TEST_F(Ring, ANewFormatOnAPreparedDevicePreparesItAgain) {
  open_and_prepare(2, 0);
  ASSERT_EQ(zaph_start(0), 0);
  fake.finished[0] = true;
  ASSERT_EQ(zaph_poll(0), 1);
  zaph_fmt i16{2, 0};
  calls.clear();
  // The call passes no buffers, so the new prepare works on the pointers given at the first one;
  // they must still be valid here. The done count falls from 1 back to 0.
  EXPECT_EQ(zaph_set_fmt(0, &i16), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"out 0", "out 1"}));
  EXPECT_EQ(io_state(0)->cvt_out, io_cvt_out_table[4]);  // int16 per channel, 4-byte interleaved
  EXPECT_EQ(zaph_poll(0), 0);  // running again, from segment 0
}

TEST_F(Ring, Int32PerChannelBuffersAreUsedInPlaceOnlyOnAPerChannelDevice) {
  fake.interleaved = 0;
  open_and_prepare(2, 0);
  EXPECT_EQ(io_state(0)->zero_copy, 1);
  // The device uses the caller's pointer array itself, not a copy, so both the array and the
  // buffers must outlive the run.
  EXPECT_EQ(io_state(0)->dev_out, out_p.data());
  EXPECT_EQ(io_state(0)->cvt_in, nullptr);
  // The layout is copied into the device's state at open, so changing it takes a close and a new
  // open.
  ASSERT_EQ(zaph_close(0), 0);
  fake.interleaved = 1;
  open_and_prepare(2, 0);
  EXPECT_EQ(io_state(0)->zero_copy, 0);
  // Index 5 is 4 for the interleaved 4-byte device plus 1 for int32 samples; int16 adds 0 and
  // float adds 2.
  EXPECT_EQ(io_state(0)->cvt_in, io_cvt_in_table[5]);
}

TEST_F(Ring, ANullChannelBufferIsSilence) {
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  zaph_fmt f{4, 0};
  ASSERT_EQ(zaph_set_fmt(0, &f), 0);
  buffers(1);
  // Channel 0's buffer holds 1000 although its pointer is dropped, so any use of it would show. No
  // start is needed, as the prepare already converts the first output.
  for (auto& v : out[0]) v = 1000;
  for (auto& v : out[1]) v = 2000;
  out_p[0] = nullptr;
  ASSERT_EQ(zaph_prepare(0, in_p.data(), out_p.data(), sizes.data(), 1, 0), 0);
  const int32_t* dev = static_cast<int32_t*>(io_state(0)->dev_out[0]);
  for (int fr = 0; fr < seg; ++fr) {
    EXPECT_EQ(dev[fr * 2], 0);
    EXPECT_EQ(dev[fr * 2 + 1], 2000);
  }
}

TEST_F(Ring, PrepareResults) {
  buffers(2);
  EXPECT_EQ(zaph_prepare(0, in_p.data(), out_p.data(), sizes.data(), 2, 0), 201);
  zaph_fmt f{4, 0};
  ASSERT_EQ(zaph_set_fmt(0, &f), 0);
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  EXPECT_EQ(zaph_prepare(0, in_p.data(), out_p.data(), nullptr, 2, 0), 203);
  EXPECT_EQ(zaph_prepare(0, in_p.data(), out_p.data(), sizes.data(), 0, 0), 203);
  std::vector<int> bad_sizes = {8, 0};
  EXPECT_EQ(zaph_prepare(0, in_p.data(), out_p.data(), bad_sizes.data(), 2, 0), 203);
  std::vector<int> many(1025, 8);
  EXPECT_EQ(zaph_prepare(0, in_p.data(), out_p.data(), many.data(), 1025, 0), 204);
  EXPECT_EQ(zaph_prepare(0, in_p.data(), out_p.data(), sizes.data(), 2, 0x40000001), 205);
  EXPECT_EQ(zaph_prepare_sweeps(0, in_p.data(), out_p.data(), sizes.data(), 2, 0x40000000), 205);
  EXPECT_EQ(zaph_start(0), 301);
  // The second slot fails to queue. The prepare passes the back end's -1 on, and the half-queued
  // ring may not be started.
  fake.fail_queue_after = 1;
  EXPECT_EQ(zaph_prepare(0, in_p.data(), out_p.data(), sizes.data(), 2, 0), -1);
  EXPECT_EQ(zaph_start(0), 301);
  fake.fail_queue_after = -1;
  fake.prepare_result = -1;
  // A failing back-end prepare costs more than a failing queue call: the device no longer counts
  // as open, yet its state remains until the close releases it.
  EXPECT_EQ(zaph_prepare(0, in_p.data(), out_p.data(), sizes.data(), 2, 0), 206);
  EXPECT_EQ(zaph_overruns(0), -2);  // no longer open
  int closes = fake.closes;
  EXPECT_EQ(zaph_close(0), 0);
  EXPECT_EQ(fake.closes, closes + 1);  // the failed device is released, not left behind
  EXPECT_EQ(io_state(0), nullptr);
}

TEST_F(Ring, AFormatNeverSetNamesNoConverter) {
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  buffers(2);
  // The open does not ask for a format; a missing one is reported only here, when a converter has
  // to be chosen.
  EXPECT_EQ(zaph_prepare(0, in_p.data(), out_p.data(), sizes.data(), 2, 0), 202);
}

TEST_F(Ring, OpenFailuresOfTheWaveBackEndMapToTheirCodes) {
  struct row {
    // Results without a code of their own share 110, as 11 and 99 show.
    int result, code;
  } rows[] = {{1, 101}, {4, 104}, {7, 107}, {32, 108}, {-1, 109}, {11, 110}, {99, 110}};
  for (const row& r : rows) {
    fake.open_result = r.result;
    EXPECT_EQ(zaph_open(0, 48000, 2, 2), r.code) << r.result;
    EXPECT_EQ(io_state(0), nullptr);
  }
}

TEST_F(Ring, OpenWithoutARateAsksFor44100) {
  ASSERT_EQ(zaph_open(0, 0, 2, 2), 0);
  EXPECT_EQ(io_state(0)->rate_req, 44100);
  EXPECT_EQ(zaph_actual_rate(0), 44100);
}

TEST_F(Ring, ChannelMasksFromTheOffsets) {
  // Two inputs from offset 4 give bits 4 and 5, 0x30. Three outputs from offset 30 give bits 30,
  // 31 and 32 % 32 = 0, so 0xC0000001.
  ASSERT_EQ(zaph_open_ch(0, 48000, 2, 3, 4, 30), 0);
  EXPECT_EQ(io_state(0)->in_mask, 0x30u);
  EXPECT_EQ(io_state(0)->out_mask, 0xC0000001u);  // positions modulo 32
}

TEST_F(Ring, NearestRateByRatio) {
  auto nearest_with = [&](unsigned mask, double want) {
    // The mask enters the device's state during the open, so each case opens the device anew.
    fake.mask = mask;
    EXPECT_EQ(zaph_open(0, 48000, 2, 2), 0);
    return zaph_nearest_rate(0, want);
  };
  const unsigned all = (1u << 27) - 1;
  unsigned without_44100 = all & ~(1u << 16);
  EXPECT_EQ(nearest_with(without_44100, 44100), 44100);
  EXPECT_EQ(nearest_with(all, 1000), 4000);
  // The geometric mean is about 46008.7, where both ratios are equal. At 46009.2 the plain
  // difference would still favour 44100 (1909 against 1991), but the ratio already favours 48000.
  double gm = std::sqrt(44100.0 * 48000.0);
  EXPECT_EQ(nearest_with(all, gm - 0.5), 44100);
  EXPECT_EQ(nearest_with(all, gm + 0.5), 48000);
  EXPECT_EQ(nearest_with(1u << 21 | 1u << 25, 150000), 192000);  // 96000 or 192000 only
  EXPECT_EQ(nearest_with(0, 96000), 96000);                      // no mask: every rate
  EXPECT_EQ(nearest_with(1u << 21, 8000), 44100);  // 44100 stays unless a rate is nearer
}

TEST_F(Ring, StopAndCloseAreHarmlessOnAClosedDevice) {
  EXPECT_EQ(zaph_stop(0), 0);
  EXPECT_EQ(zaph_close(0), 0);
  EXPECT_EQ(zaph_set_callbacks(0, log_in, log_out), 2);
  EXPECT_EQ(zaph_refill(0), 2);
  EXPECT_EQ(zaph_start(0), 2);
  int f[2];
  EXPECT_EQ(zaph_dev_fmt(0, f), 2);
  zaph_close_all();
}

}  // namespace
