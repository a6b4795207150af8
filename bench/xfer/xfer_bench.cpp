// The segment callbacks must finish well within a segment: here the cost of the whole
// input path and the whole output path of one segment of 4096 samples at 96 kHz, and as
// "cpu_per_audio_s", the seconds of processor time one second of audio costs (the target is
// below 0.005, half a percent of one core). The input path is the library's conversion of
// the segment from the device's buffer into the layer's ring and the layer's input callback
// (filters and sums); the output path is the output callback (ramp and gain) and the
// conversion into the device's buffer. That is the wave device's path; on ASIO the driver
// fills the ring in place and the conversions drop out.
//
// The transfer is started on the virtual card's wave device in fast mode and never polled,
// so the device soon waits and the ring is the benchmark's alone; the conversions and the
// callbacks are then called directly, in the order the library's poll calls them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "audio/io_core.h"
#include "dsp/dsp_state.h"
#include "dsp/dsp_xfer.h"
#include "dsp/iir.h"
#include "platform/clock.h"
#include "platform/vcard.h"

namespace {

constexpr int n = 4096;
constexpr int rate = 96000;

// Starts a transfer of two accumulated inputs (6th-order low pass on each) and 32-bit or
// 16-bit stimulus words; false when the card cannot run it.
bool start(int mode, int order) {
  static const std::string settings = [] {
    const std::string p = (std::filesystem::temp_directory_path() /
                           ("xfer_bench_" + std::to_string(std::random_device{}()) + ".txt"))
                              .string();
    std::ofstream(p) << "load = silence\n";
    return p;
  }();
  plat::vcard::set_settings_path(settings);
  plat::set_audio_fast_mode(true);
  dsp_reset_state();
  dsp_set_board(3);
  dsp_set_mode(mode);
  if (dsp_open("Virtual Probe") != 0) return false;
  if (dsp_set_rate(rate) != rate) return false;
  float a[2][17] = {}, b[2][17] = {};
  dsp_filter_set f{};
  for (int c = 0; c < 2; ++c) {
    const float cut = 0.4f;
    if (order > 0 && iir_butter(&cut, b[c], a[c], order, iir_low_pass) != order) return false;
    f.den[c] = a[c];
    f.num[c] = b[c];
    f.order[c] = order;
  }
  dsp_set_filters(f);
  dsp_xfer_block blk{};
  blk.word[dsp_bw_mode] = 2;
  blk.word[dsp_bw_npts] = n;
  blk.word[dsp_bw_count] = 32767;
  blk.word[dsp_bw_skip] = 0;
  blk.word[dsp_bw_stim1] = 0;
  blk.word[dsp_bw_stim2] = 2 * n;
  blk.word[dsp_bw_acc] = 4 * n;
  blk.word[dsp_bw_board] = 3;
  blk.word[dsp_bw_inputs] = 2;
  dsp_write(dsp_board().xfer, dsp_block_words, blk.word);
  std::mt19937 g(1);
  std::vector<uint16_t> stim(4 * n);
  for (uint16_t& w : stim) w = static_cast<uint16_t>(g());
  dsp_write(0, 4 * n, stim.data());
  if (dsp_run(0) != 0 || !dsp_state.active) return false;
  for (int i = 0; i < 4; ++i)
    for (int32_t& v : dsp_state.ring_in[i]) v = static_cast<int32_t>(g()) >> 4;
  return true;
}

void per_audio_second(benchmark::State& state) {
  state.counters["cpu_per_audio_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * n / rate,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The device's state of the transfer's ring, with its converters.
io_dev* ring_device() {
  io_dev* d = io_state(dsp_state.device);
  return d && d->cvt_in && d->cvt_out ? d : nullptr;
}

void BM_InputPath(benchmark::State& state) {
  io_dev* d = start(dsp_words32, static_cast<int>(state.range(0))) ? ring_device() : nullptr;
  if (!d) {
    state.SkipWithError("the virtual card's wave device could not run the transfer");
    return;
  }
  int s = 0;
  for (auto _ : state) {
    dsp_state.accumulated = 0;  // the count never runs out
    d->cvt_in(d, s % d->nseg);
    dsp_in_cb(s++);
    benchmark::DoNotOptimize(dsp_state.memory.data());
  }
  per_audio_second(state);
  dsp_run(1);
}
BENCHMARK(BM_InputPath)->Arg(6)->Arg(0)->ArgName("order");

void BM_OutputPath(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  io_dev* d = start(mode, 0) ? ring_device() : nullptr;
  if (!d) {
    state.SkipWithError("the virtual card's wave device could not run the transfer");
    return;
  }
  int s = 2;
  for (auto _ : state) {
    const int segment = s++ % 1000 + 2;
    (mode == dsp_words16 ? dsp_out16_cb : dsp_out32_cb)(segment);
    d->cvt_out(d, segment % d->nseg, 0);
    benchmark::DoNotOptimize(d->dev_out[segment % d->nseg]);
  }
  per_audio_second(state);
  dsp_run(1);
}
BENCHMARK(BM_OutputPath)->Arg(dsp_words32)->Arg(dsp_words16)->ArgName("word_mode");

}  // namespace
