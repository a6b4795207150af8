// What one buffer of a TEOAE recording costs: in the default mode ("+1 +1 +1 -3", four
// sub-buffers of 512 samples at 32 kHz, a record of 2048 points) the DC removal, the
// combination into the total and the derived response, the response filter, the stimulus
// peak, the window, the artifact test with its meter and the sums; and the display of the
// sums (the total and its spectrum, the readouts, both waveforms, the echo, noise and band
// values and the two spectra). "core_pct" is the share of one core per second of audio
// counted as one record of 2048 samples per buffer, the convention of the spectrum
// benchmark; "core_pct_buffer" counts the buffer's 8 sweeps of audio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "framework/framework.h"
#include "kivo/fitcheck.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/menus.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/startup.h"
#include "kivo/teoae.h"
#include "kivo/teoae_run.h"
#include "platform/crt.h"

namespace {

constexpr int kPoints = 512;
constexpr int kSub = 4;
constexpr int kRecord = kPoints * kSub;
constexpr int kRate = 32000;
constexpr int kSweeps = 8;
constexpr int kPairs = 16;

// A buffer as the DSP layer sums it: each sub-buffer the click's response (times the
// mode's factor, compressed for the -3 one), an emission and noise, summed over the sweeps.
std::vector<int32_t> raw_buffer(unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0, 2000.0 * std::sqrt(kSweeps));
  std::vector<int32_t> x(kRecord);
  const double factor[kSub] = {1, 1, 1, -2.7};
  for (int j = 0; j < kSub; ++j)
    for (int t = 0; t < kPoints; ++t) {
      const double click =
          t > 60 && t < 110 ? 4e6 * std::sin(0.9 * (t - 60)) * std::exp(-(t - 60) / 9.0) : 0;
      const double echo = t > 150 ? 3e4 * std::sin(2 * M_PI * 2000 * t / kRate) *
                                        std::exp(-(t - 150) / 150.0)
                                  : 0;
      x[j * kPoints + t] = static_cast<int32_t>(kSweeps * (factor[j] * click + echo) + noise(gen));
    }
  return x;
}

void set_up() {
  kivo::set_defaults();
  kivo::npts = kPoints;
  kivo::sample_rate = kRate;
  kivo::sweeps_per_buffer = kSweeps;
  kivo::teoae_mode.at = 3;
  kivo::teoae_sets = 128;
  kivo::window_start = 192;
  kivo::window_end = 480;
  kivo::window_ramp = 32;
  kivo::artifact_limit = 20;
  kivo::work_sensitivities.AD_sensitivity = 2097151.75f;
  kivo::work_sensitivities.MP_sensitivity = 0.05f;
  kivo::set_plot_sensitivities(2097151.75, 0.05);
  kivo::layout_screen();
  kivo::draw_meter_labels("Artifact", "Limit");
  kivo::display_start = 0;
  kivo::display_length = kPoints;
}

// One buffer's analysis; the derived response goes into sum A or B.
void analyse(const std::vector<int32_t>& raw, int phase) {
  std::copy(raw.begin(), raw.end(), kivo::input32);
  kivo::remove_dc(kRecord, kivo::input32);
  kivo::combine_subbuffers();
  int32_t* x = kivo::input32 + kPoints;
  kivo::teoae_bandpass(x, kPoints);
  kivo::stimulus_pp(x);
  kivo::window_ramps(x);
  if (!kivo::artifact_test(x)) {
    int32_t* sum = phase == 0 ? kivo::sum_a : kivo::sum_b;
    for (int i = 0; i < kPoints; ++i) sum[i] += x[i];
  }
}

// The sums of kPairs pairs and the reference of the stability.
void fill_sums() {
  std::fill(kivo::sum_a, kivo::sum_a + kPoints, 0);
  std::fill(kivo::sum_b, kivo::sum_b + kPoints, 0);
  for (int p = 0; p < 2 * kPairs; ++p) analyse(raw_buffer(10 + p), p % 2);
  std::copy(kivo::input32, kivo::input32 + kPoints, kivo::stim32);
}

void report(benchmark::State& state) {
  const double buffers = static_cast<double>(state.iterations());
  state.counters["core_pct"] = benchmark::Counter(
      buffers * kRecord / kRate / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["core_pct_buffer"] =
      benchmark::Counter(buffers * kRecord * kSweeps / kRate / 100.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void teoae_buffer_analysis(benchmark::State& state) {
  set_up();
  fill_sums();
  const std::vector<int32_t> raw = raw_buffer(3);
  int phase = 0;
  for (auto _ : state) {
    analyse(raw, phase);
    phase ^= 1;
  }
  report(state);
}
BENCHMARK(teoae_buffer_analysis);

void teoae_buffer_display(benchmark::State& state) {
  set_up();
  fill_sums();
  for (auto _ : state) kivo::teoae_display(kPairs, 0, 3, 0);
  report(state);
}
BENCHMARK(teoae_buffer_display);

void teoae_buffer_total(benchmark::State& state) {
  set_up();
  fill_sums();
  const std::vector<int32_t> raw = raw_buffer(3);
  int phase = 0;
  for (auto _ : state) {
    analyse(raw, phase);
    phase ^= 1;
    kivo::teoae_display(kPairs, 0, 3, 0);
    plat::update_window(main_window());  // the paint copies the back buffer to the window
  }
  report(state);
}
BENCHMARK(teoae_buffer_total);

int bench_main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kivo::set_defaults();
  kivo::init_board();
  kivo::ui_setup();
  set_key_hook(nullptr);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (plat::env("PLAT_HEADLESS").empty()) setenv("PLAT_HEADLESS", "1", 1);
  if (plat::env("PLAT_DESKTOP").empty()) setenv("PLAT_DESKTOP", "1280x1024", 1);
  return start_program(argc, argv, bench_main);
}
