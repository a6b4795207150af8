// Real runs through both back ends and the devices' own threads: the electrical loopback
// card plays a known stimulus and records it back sample-exact after the card's latency.
// A busy machine may poll late; what the library guarantees, and what these tests hold it
// to, is that every segment whose recording is not exact is counted as an overrun.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "audio/io_core.h"
#include "audio_env.h"
#include "platform/clock.h"

namespace {

using audio_test::machine;

// The run's stimulus: 24-bit codes left-justified, so the loopback returns them exactly.
int32_t stimulus(int64_t frame, int ch) {
  uint32_t x = static_cast<uint32_t>(frame * 2654435761u + ch * 40503u + 12345u);
  x ^= x >> 13;
  x *= 0x5bd1e995u;
  x ^= x >> 15;
  return static_cast<int32_t>(x & 0xFFFFFF00u);
}

struct run_state {
  int seg = 0, nseg = 0, nch = 2;
  std::vector<std::vector<int32_t>> in, out;  // per slot and channel
  std::vector<void*> in_ptrs, out_ptrs;
  std::vector<int> sizes;
  std::vector<std::vector<int32_t>> recorded;  // per channel, the whole run
  std::vector<int> in_order, out_order;
  int late_polls_ms = 0;

  void make(int seg_frames, int slots, int channels) {
    seg = seg_frames;
    nseg = slots;
    nch = channels;
    in.assign(static_cast<size_t>(slots * channels), std::vector<int32_t>(seg_frames, 0));
    out.assign(static_cast<size_t>(slots * channels), std::vector<int32_t>(seg_frames, 0));
    in_ptrs.clear();
    out_ptrs.clear();
    for (auto& b : in) in_ptrs.push_back(b.data());
    for (auto& b : out) out_ptrs.push_back(b.data());
    sizes.assign(static_cast<size_t>(slots), seg_frames);
    recorded.assign(static_cast<size_t>(channels), {});
    in_order.clear();
    out_order.clear();
  }
};

run_state rs;

int on_in(int s) {
  rs.in_order.push_back(s);
  int slot = s % rs.nseg;
  for (int c = 0; c < rs.nch; ++c) {
    auto& b = rs.in[static_cast<size_t>(slot * rs.nch + c)];
    auto& r = rs.recorded[static_cast<size_t>(c)];
    r.resize(static_cast<size_t>(s + 1) * rs.seg);
    std::copy(b.begin(), b.end(), r.begin() + static_cast<std::ptrdiff_t>(s) * rs.seg);
  }
  return 0;
}

int on_out(int s) {
  rs.out_order.push_back(s);
  int slot = s % rs.nseg;
  for (int c = 0; c < rs.nch; ++c) {
    auto& b = rs.out[static_cast<size_t>(slot * rs.nch + c)];
    for (int f = 0; f < rs.seg; ++f) b[f] = stimulus(static_cast<int64_t>(s) * rs.seg + f, c);
  }
  return 0;
}

// Polls until the done counter reaches `until`; false when the device stops advancing
// for a long time (a generous bound, so that a slow machine never fails the test).
bool run_until(int dev, int until) {
  auto last_change = std::chrono::steady_clock::now();
  int last = -1;
  for (;;) {
    int n = zaph_poll(dev);
    if (n < 0) return false;
    if (n >= until) return true;
    if (n != last) {
      last = n;
      last_change = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_change > std::chrono::seconds(60)) {
      return false;
    }
    if (rs.late_polls_ms) std::this_thread::sleep_for(std::chrono::milliseconds(rs.late_polls_ms));
    else std::this_thread::yield();
  }
}

// The segments (of the first `segments`) in which some channel c < channels does not
// record the stimulus of output channel c `delay` frames earlier (before it: silence).
std::vector<int> damaged_segments(int delay, int segments, int channels) {
  std::vector<int> bad;
  for (int s = 0; s < segments; ++s)
    for (int c = 0; c < channels; ++c) {
      const auto& r = rs.recorded[static_cast<size_t>(c)];
      bool same = static_cast<int64_t>(r.size()) >= static_cast<int64_t>(s + 1) * rs.seg;
      for (int f = 0; f < rs.seg && same; ++f) {
        const int64_t k = static_cast<int64_t>(s) * rs.seg + f;
        same = r[static_cast<size_t>(k)] == (k < delay ? 0 : stimulus(k - delay, c));
      }
      if (!same) {
        bad.push_back(s);
        break;
      }
    }
  return bad;
}

// Exact where no overrun was reported: a late poll may cost a segment its recording (and,
// through the latency, the next one), never without an overrun.
void expect_loopback(int delay, int segments, int overruns, int channels = 2) {
  const std::vector<int> bad = damaged_segments(delay, segments, channels);
  EXPECT_LE(static_cast<int>(bad.size()), 2 * overruns)
      << bad.size() << " segments not exact (the first is " << (bad.empty() ? -1 : bad[0])
      << ") with " << overruns << " overruns";
}

class Loopback : public ::testing::Test {
 protected:
  machine m;
  void TearDown() override {
    plat::set_audio_fast_mode(false);
    plat::set_speed_factor(1);
  }
};

TEST_F(Loopback, WaveDeviceRecordsItsOwnStimulusAfterTheCardLatency) {
  plat::set_audio_fast_mode(true);
  m.install_default();
  ASSERT_EQ(zaph_dev_name(0, nullptr, 0), 0);
  zaph_fmt fmt{4, 0};
  ASSERT_EQ(zaph_set_fmt(0, &fmt), 0);
  ASSERT_EQ(zaph_open_ch(0, 48000, 2, 2, 0, 0), 0);
  EXPECT_EQ(zaph_actual_rate(0), 48000);
  rs.make(1024, 4, 2);
  ASSERT_EQ(zaph_set_callbacks(0, on_in, on_out), 0);
  const int total = 48;
  ASSERT_EQ(zaph_prepare(0, rs.in_ptrs.data(), rs.out_ptrs.data(), rs.sizes.data(), 4, total), 0);
  ASSERT_EQ(zaph_start(0), 0);
  ASSERT_TRUE(run_until(0, total));
  const int overruns = zaph_overruns(0);
  EXPECT_EQ(zaph_stop(0), 0);
  EXPECT_EQ(zaph_close(0), 0);
  ASSERT_EQ(static_cast<int>(rs.in_order.size()), total);
  for (int i = 0; i < total; ++i) EXPECT_EQ(rs.in_order[static_cast<size_t>(i)], i);
  expect_loopback(64, total, overruns);
}

TEST_F(Loopback, AsioDriverThreadRecordsTheStimulusAfterTheLatencySkip) {
  plat::set_speed_factor(4);
  m.install_default();
  int dev = zaph_find_dev(IO_TYPE_ASIO);
  ASSERT_EQ(dev, 1);  // the one wave device, then the driver's outputs
  zaph_fmt fmt{4, 0};
  ASSERT_EQ(zaph_set_fmt(dev, &fmt), 0);
  ASSERT_EQ(zaph_open_ch(dev, 48000, 2, 2, 0, 0), 0);
  int f[2];
  ASSERT_EQ(zaph_dev_fmt(dev, f), 0);
  EXPECT_EQ(f[0], 4);
  EXPECT_EQ(f[1], 0);
  rs.make(4096, 8, 2);
  ASSERT_EQ(zaph_set_callbacks(dev, on_in, on_out), 0);
  const int total = 40;
  ASSERT_EQ(zaph_prepare(dev, rs.in_ptrs.data(), rs.out_ptrs.data(), rs.sizes.data(), 8, total), 0);
  ASSERT_EQ(zaph_start(dev), 0);
  ASSERT_TRUE(run_until(dev, total));
  const int overruns = zaph_overruns(dev);
  EXPECT_EQ(zaph_stop(dev), 0);
  EXPECT_EQ(zaph_close(dev), 0);
  ASSERT_EQ(static_cast<int>(rs.in_order.size()), total);
  for (int i = 0; i < total; ++i) EXPECT_EQ(rs.in_order[static_cast<size_t>(i)], i);
  // The driver reports 128 + 64 in and 128 out; the skip of 256 leaves the card's 64.
  expect_loopback(64, total, overruns);
}

TEST_F(Loopback, MonoOutputOnAWaveDevicePlaysOnChannelZeroOnly) {
  plat::set_audio_fast_mode(true);
  m.install_default();
  zaph_fmt fmt{4, 0};
  ASSERT_EQ(zaph_set_fmt(0, &fmt), 0);
  ASSERT_EQ(zaph_open(0, 48000, 2, 1), 0);
  rs.make(512, 4, 2);  // two input channels; of the outputs made only channel 0 is given
  std::vector<void*> mono;
  for (int slot = 0; slot < 4; ++slot) mono.push_back(rs.out_ptrs[static_cast<size_t>(slot * 2)]);
  ASSERT_EQ(zaph_set_callbacks(0, on_in, on_out), 0);
  ASSERT_EQ(zaph_prepare(0, rs.in_ptrs.data(), mono.data(), rs.sizes.data(), 4, 24), 0);
  ASSERT_EQ(zaph_start(0), 0);
  ASSERT_TRUE(run_until(0, 24));
  const int overruns = zaph_overruns(0);
  EXPECT_EQ(zaph_close(0), 0);
  ASSERT_EQ(rs.recorded[0].size(), 24u * 512);
  expect_loopback(64, 24, overruns, 1);
  for (int32_t v : rs.recorded[1]) ASSERT_EQ(v, 0);
}

TEST_F(Loopback, AWaveRunPolledLateCountsOverrunsAndGoesOn) {
  plat::set_speed_factor(10);
  m.install_default();
  zaph_fmt fmt{4, 0};
  ASSERT_EQ(zaph_set_fmt(0, &fmt), 0);
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  rs.make(480, 2, 2);  // 10 ms of the card, 1 ms of real time
  ASSERT_EQ(zaph_set_callbacks(0, on_in, on_out), 0);
  ASSERT_EQ(zaph_prepare(0, rs.in_ptrs.data(), rs.out_ptrs.data(), rs.sizes.data(), 2, 0), 0);
  ASSERT_EQ(zaph_start(0), 0);
  ASSERT_TRUE(run_until(0, 4));
  // Away for longer than the ring lasts: the device finishes all it has.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const io_backend& wave = io_backends[io_device_backend[0]];
  for (int waited = 0; !(wave.done(0, 0) && wave.done(0, 1)) && waited < 60000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int at = zaph_poll(0);
  EXPECT_GE(zaph_overruns(0), 1);
  ASSERT_TRUE(run_until(0, at + 20));
  int n = zaph_poll(0);
  EXPECT_EQ(zaph_stop(0), 0);
  EXPECT_EQ(zaph_close(0), 0);
  ASSERT_GE(static_cast<int>(rs.in_order.size()), n);
  for (size_t i = 0; i < rs.in_order.size(); ++i) ASSERT_EQ(rs.in_order[i], static_cast<int>(i));
  for (size_t i = 0; i < rs.out_order.size(); ++i) ASSERT_EQ(rs.out_order[i], static_cast<int>(i));
}

TEST_F(Loopback, StopAndCloseOfRunningDevicesReturn) {
  m.install_default();
  int asio = zaph_find_dev_name("Out 1 ASIO");
  ASSERT_EQ(asio, 1);
  zaph_fmt fmt{4, 0};
  for (int dev : {0, asio}) {
    ASSERT_EQ(zaph_set_fmt(dev, &fmt), 0);
    ASSERT_EQ(zaph_open(dev, 96000, 2, 2), 0);
    rs.make(4096, 2, 2);
    ASSERT_EQ(zaph_set_callbacks(dev, on_in, on_out), 0);
    ASSERT_EQ(zaph_prepare(dev, rs.in_ptrs.data(), rs.out_ptrs.data(), rs.sizes.data(), 2, 0), 0);
    ASSERT_EQ(zaph_start(dev), 0);
    ASSERT_TRUE(run_until(dev, 3));
    // A new run on the running device, then a close without a stop.
    ASSERT_EQ(zaph_prepare(dev, rs.in_ptrs.data(), rs.out_ptrs.data(), rs.sizes.data(), 2, 0), 0);
    ASSERT_EQ(zaph_start(dev), 0);
    ASSERT_TRUE(run_until(dev, 2));
    EXPECT_EQ(zaph_close(dev), 0);
    EXPECT_EQ(zaph_poll(dev), -1);
  }
  // Both open and running at once, then everything closed together.
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  ASSERT_EQ(zaph_open(asio, 48000, 2, 2), 0);
  static run_state second;
  ASSERT_EQ(zaph_prepare(0, rs.in_ptrs.data(), rs.out_ptrs.data(), rs.sizes.data(), 2, 0), 0);
  second.make(4096, 2, 2);
  ASSERT_EQ(zaph_prepare(asio, second.in_ptrs.data(), second.out_ptrs.data(), second.sizes.data(), 2, 0), 0);
  ASSERT_EQ(zaph_start(0), 0);
  ASSERT_EQ(zaph_start(asio), 0);
  zaph_close_all();
  EXPECT_EQ(zaph_poll(0), -1);
  EXPECT_EQ(zaph_poll(asio), -1);
}

}  // namespace
