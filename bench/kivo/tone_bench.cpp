// What one buffer of the tone screen costs: the sums of 16 sweeps of a 1 kHz tone (the
// defaults: 2048 samples at 32 kHz, one second), DC removed, the averaged waveform, the
// spectrum with its level at the tone, the readouts and the spectrum plot, and the copy of
// the back buffer to the window. The counter "core_pct" is the share of one core that this
// takes when it follows every 2048-sample buffer (the shortest tone, 64 ms); "core_pct_1s"
// the share at the default duration, one screen per transfer of 16 buffers. Its main is
// spectrum_bench.cpp's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "framework/framework.h"
#include "kivo/layout.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/startup.h"
#include "kivo/measure.h"
#include "kivo/tone.h"

namespace {

constexpr int kPoints = 2048;
constexpr int kRate = 32000;
constexpr int kSweeps = 16;

// 16 sweeps of a tone of 3 mV at the microphone (65 dB SPL at 50 mV/Pa) with noise, in
// 24-bit counts of a 4 V converter.
std::vector<int32_t> tone_sums() {
  std::vector<int32_t> s(kPoints);
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0, 40.0 * std::sqrt(kSweeps));
  const double counts_per_volt = 8388607.0 / 4;
  for (int t = 0; t < kPoints; ++t)
    s[t] = static_cast<int32_t>(kSweeps * 0.0035 * counts_per_volt *
                                    std::sin(2 * M_PI * 1000.0 * t / kRate) +
                                noise(gen) + 120);
  return s;
}

void set_up() {
  kivo::npts = kPoints;
  kivo::sample_rate = kRate;
  kivo::sweeps_per_buffer = kSweeps;
  kivo::tone_settings.frequency = 1000;
  kivo::work_sensitivities.AD_sensitivity = 8388607.0f / 4;
  kivo::work_sensitivities.MP_sensitivity = 0.05f;
  kivo::set_plot_sensitivities(8388607.0 / 4, 0.05);
  kivo::layout_screen();
}

void report(benchmark::State& state) {
  // CPU seconds per second of audio, in percent.
  const double buffers = static_cast<double>(state.iterations());
  state.counters["core_pct"] = benchmark::Counter(
      buffers * kPoints / kRate / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["core_pct_1s"] =
      benchmark::Counter(buffers * kSweeps * kPoints / kRate / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void tone_buffer(benchmark::State& state) {
  set_up();
  const std::vector<int32_t> sums = tone_sums();
  std::vector<int32_t> work(sums.size());
  for (auto _ : state) {
    work = sums;  // the DC removal works in place
    kivo::show_tone_buffer(work.data());
    flush_lines();
    plat::update_window(main_window());  // the paint copies the back buffer to the window
  }
  report(state);
}
BENCHMARK(tone_buffer);

}  // namespace
