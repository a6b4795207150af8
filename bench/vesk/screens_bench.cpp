// What one buffer of the probe-fit check and of the Tone screen costs in the analysis and on
// the screen, at the default settings (2048 samples at 32 kHz, the whole buffer shown): the
// sums to floats, the waveform with its statistics and readouts, the calibrated spectrum,
// the notch and the phase at 10 kHz, the spectrum plot, and the copy to the window.
// "core_pct" is the share of one core at the rate the screen gets its buffers (a fit-check
// buffer averages chk_swps = 10 segments, a Tone buffer the 16 segments of a 1 s tone);
// "core_pct_per_segment" the share if every 2048-sample segment were drawn.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "bench/common/window_main.h"
#include "framework/framework.h"
#include "vesk/fitcheck.h"
#include "vesk/layout.h"
#include "vesk/menus.h"
#include "vesk/plots.h"
#include "vesk/settings.h"
#include "vesk/spectrum.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"
#include "vesk/tone.h"

namespace {

constexpr int kPoints = 2048;
constexpr int kRate = 32000;

// Sums as the accumulator holds them: a response to the sweep (dense over the whole panel)
// or a steady tone, with noise, as 32-bit integers in float-sized words.
std::vector<float> raw_sums(bool sweep, int sweeps) {
  std::mt19937 gen(3);
  std::normal_distribution<double> noise(0, 300);
  std::vector<float> raw(kPoints);
  double phase = 0;
  for (int t = 0; t < kPoints; ++t) {
    double x;
    if (sweep) {
      phase += 2 * std::numbers::pi * (kRate / 2.0) * t / (kPoints - 1) / kRate;
      x = 2e5 * std::sin(phase) * (1 + 0.5 * std::sin(2 * std::numbers::pi * t / 700));
    } else {
      x = 3e5 * std::sin(2 * std::numbers::pi * 1000.0 * t / kRate);
    }
    const int32_t v = static_cast<int32_t>(sweeps * (x + noise(gen)));
    std::memcpy(&raw[t], &v, sizeof v);
  }
  return raw;
}

// The sums into the buffer, converted to floats in place as the screens read them.
float* take_sums(const std::vector<float>& raw) {
  float* buffer = vesk::check_buffer();
  std::copy(raw.begin(), raw.end(), buffer);
  for (int i = 0; i < kPoints; ++i) {
    int32_t v;
    std::memcpy(&v, buffer + i, sizeof v);
    buffer[i] = static_cast<float>(v);
  }
  return buffer;
}

void set_up() {
  vesk::npts = kPoints;
  vesk::rate = kRate;
  vesk::working_sensitivities = {0.05f, 2097151.75f, 8191.75f, 8191.75f, 5.0f, 5.0f};
  vesk::set_plot_sensitivities(vesk::working_sensitivities.AD, vesk::working_sensitivities.MP);
  clear_screen();
  vesk::draw_layout();
}

void report(benchmark::State& state, int segments) {
  const double buffer_seconds = static_cast<double>(segments) * kPoints / kRate;
  state.counters["core_pct"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * buffer_seconds / 100.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["core_pct_per_segment"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPoints / kRate / 100.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One buffer of the fit check, as its idle callback handles it.
void fit_check_buffer(benchmark::State& state) {
  set_up();
  vesk::recorded_buffers = 10;
  const std::vector<float> raw = raw_sums(true, 10);
  vesk::plot_redraw = 1;
  for (auto _ : state) {
    float* buffer = take_sums(raw);
    vesk::plot_colour = 15;
    if (vesk::plot_waveform(vesk::recorded_buffers, buffer, vesk::scope_length(),
                            vesk::plot_redraw, 0))
      vesk::fit_readouts();
    vesk::response_spectrum(buffer, 1, 0);
    vesk::fz1 = static_cast<float>(vesk::notch_frequency(3000, 13000));
    vesk::d10_phase = vesk::unwrapped_phase(10000, vesk::d10_phase);
    vesk::spectrum_plot(10, 40, 1, 15, 1);  // the default computes a load each buffer: redraw
    vesk::plot_redraw = 0;
    plat::update_window(main_window());  // the paint copies the back buffer to the window
  }
  report(state, 10);
}
BENCHMARK(fit_check_buffer);

// One buffer of the Tone screen, as its loop handles it.
void tone_buffer(benchmark::State& state) {
  set_up();
  vesk::recorded_buffers = 16;
  const std::vector<float> raw = raw_sums(false, 16);
  vesk::plot_redraw = 1;
  for (auto _ : state) {
    float* buffer = take_sums(raw);
    vesk::plot_colour = 15;
    vesk::plot_waveform(vesk::recorded_buffers, buffer, vesk::scope_length(), vesk::plot_redraw, 0);
    vesk::level_stats(vesk::recorded_buffers, buffer, kPoints);
    vesk::response_spectrum(buffer, 1, 0);
    vesk::tone_readouts_full();
    vesk::spectrum_plot(8, 80, 1, 15, vesk::plot_redraw);
    vesk::plot_redraw = 0;
    plat::update_window(main_window());
  }
  report(state, 16);
}
BENCHMARK(tone_buffer);

// The parts: the analysis alone, and the dense waveform trace alone.
void fit_check_analysis(benchmark::State& state) {
  set_up();
  vesk::recorded_buffers = 10;
  const std::vector<float> raw = raw_sums(true, 10);
  for (auto _ : state) {
    float* buffer = take_sums(raw);
    vesk::response_spectrum(buffer, 1, 0);
    benchmark::DoNotOptimize(vesk::notch_frequency(3000, 13000));
    benchmark::DoNotOptimize(vesk::unwrapped_phase(10000, 0));
  }
  report(state, 10);
}
BENCHMARK(fit_check_analysis);

void waveform_trace(benchmark::State& state) {
  set_up();
  float* buffer = take_sums(raw_sums(true, 10));
  vesk::plot_waveform(10, buffer, kPoints, 1, 0);
  for (auto _ : state) {
    vesk::plot_waveform(10, buffer, kPoints, 0, 0);
    flush_lines();
  }
  report(state, 10);
}
BENCHMARK(waveform_trace);

void set_up_program() {
  vesk::set_defaults();
  vesk::alloc_buffers();
  vesk::ui_setup();
}

}  // namespace

int main(int argc, char** argv) { return window_bench::main(argc, argv, set_up_program); }
