// What one buffer of a TEOAE or DPOAE run costs in the analysis and on the screen: a record
// of 2048 samples at the default 32 kHz, its A/B spectra with the power step, the DP level
// and noise floor from 8 neighbours on each side with the mean removal, the consistency
// test, and the redraw of the waveform panel and the spectrum panel. The counter
// "core_pct" is the share of one core that this takes per second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench/common/window_main.h"
#include "framework/framework.h"
#include "kivo/layout.h"
#include "kivo/menus.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/spectrum.h"
#include "kivo/measure.h"
#include "kivo/startup.h"

namespace {

constexpr int kPoints = 2048;
constexpr int kRate = 32000;

struct buffers {
  std::vector<int32_t> a, b;
  buffers() : a(kPoints), b(kPoints) {
    std::mt19937 gen(3);
    std::normal_distribution<double> noise(0, 2000);
    for (int t = 0; t < kPoints; ++t) {
      const double s = 1e6 * std::sin(2 * M_PI * 2000 * t / kRate) +
                       8e5 * std::sin(2 * M_PI * 2400 * t / kRate) +
                       3e3 * std::sin(2 * M_PI * 1600 * t / kRate);
      a[t] = static_cast<int32_t>(s + noise(gen));
      b[t] = static_cast<int32_t>(s + noise(gen));
    }
  }
};

void set_up() {
  kivo::npts = kPoints;
  kivo::sample_rate = kRate;
  kivo::sweeps_per_buffer = 32;
  kivo::work_sensitivities.AD_sensitivity = 8388608.0f;
  kivo::work_sensitivities.MP_sensitivity = 0.05f;
  kivo::set_plot_sensitivities(8388608.0, 0.05);
}

void analyse(const buffers& in) {
  kivo::ab_spectra(in.a.data(), in.b.data(), 1, 4, 1, 0);
  float level, noise, phase;
  kivo::dp_level_noise(1600, 8, 1, 400, &level, &noise, &phase);
  benchmark::DoNotOptimize(level + noise + phase);
  benchmark::DoNotOptimize(kivo::ab_consistency_reject(1600, 400, 9.0, 8));
}

void redraw(const buffers& in) {
  draw_box(&kivo::plot_panel);
  kivo::current_plot_panel = &kivo::plot_panel;
  kivo::plot_color = 14;
  kivo::plot_average(4 * 32, in.a.data(), kPoints, 1);
  kivo::plot_color = 11;
  kivo::plot_average(4 * 32, in.b.data(), kPoints, 0);
  kivo::draw_x_labels(0, kPoints * 1000.0 / kRate, 1, "ms");
  kivo::plot_spectrum_db(8, 80, 0, 15, 1);
  flush_lines();
}

void report(benchmark::State& state) {
  // CPU seconds per second of audio, in percent.
  state.counters["core_pct"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kPoints / kRate / 100.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void buffer_analysis(benchmark::State& state) {
  set_up();
  const buffers in;
  for (auto _ : state) analyse(in);
  report(state);
}
BENCHMARK(buffer_analysis);

void buffer_plots(benchmark::State& state) {
  set_up();
  const buffers in;
  kivo::layout_screen();
  for (auto _ : state) {
    state.PauseTiming();
    analyse(in);  // the plot overwrites the powers it shows
    state.ResumeTiming();
    redraw(in);
  }
  report(state);
}
BENCHMARK(buffer_plots);

void buffer_total(benchmark::State& state) {
  set_up();
  const buffers in;
  kivo::layout_screen();
  for (auto _ : state) {
    analyse(in);
    redraw(in);
    plat::update_window(main_window());  // the paint copies the back buffer to the window
  }
  report(state);
}
BENCHMARK(buffer_total);

void set_up_program() {
  kivo::set_defaults();
  kivo::init_board();
  kivo::ui_setup();
}

}  // namespace

int main(int argc, char** argv) { return window_bench::main(argc, argv, set_up_program); }
