// What the DPOAE test costs per buffer at the default record (2048 points at 32 kHz, 32
// sweeps per buffer: 2.048 s of audio each): the averaging loop's work on every pair (the
// mean removal, the sums, the spectra of the pair and of both sub-averages with their two
// plots, the DP level and the noise floor, the panel texts), played back from a recording
// so that the loop itself runs; the artifact test with its high pass; and what each
// condition adds (its analysis with the spectra, and the DP-gram point). "core_pct" is the
// share of one core per second of the audio that the work covers.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "dsp/iir.h"
#include "framework/framework.h"
#include "kivo/calfiles.h"
#include "kivo/dpgram.h"
#include "kivo/dpoae_average.h"
#include "kivo/fitcheck.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/menus.h"
#include "kivo/options.h"
#include "kivo/paramlist.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/spectrum.h"
#include "kivo/startup.h"
#include "platform/crt.h"

namespace {

constexpr int kPoints = 2048;
constexpr int kRate = 32000;
constexpr int kSweeps = 32;
constexpr int kPairs = 16;
constexpr double kBufferSeconds = static_cast<double>(kPoints) * kSweeps / kRate;

// A buffer as the board sums it: two primaries, their DP and noise, over the sweeps.
std::vector<int32_t> raw_buffer(std::mt19937& gen) {
  std::normal_distribution<double> noise(0, 400.0 * std::sqrt(kSweeps));
  std::vector<int32_t> x(kPoints);
  for (int i = 0; i < kPoints; ++i) {
    const double t = static_cast<double>(i) / kPoints;
    const double v = 3e5 * std::sin(2 * M_PI * 107 * t) + 2e5 * std::sin(2 * M_PI * 128 * t) +
                     800 * std::sin(2 * M_PI * 86 * t);
    x[i] = static_cast<int32_t>(kSweeps * v + noise(gen));
  }
  return x;
}

kivo::condition_record condition;

void set_up() {
  kivo::set_defaults();
  kivo::npts = kPoints;
  kivo::sample_rate = kRate;
  kivo::sweeps_per_buffer = kSweeps;
  kivo::set_input_channels(1);
  kivo::work_sensitivities.AD_sensitivity = 2097151.75f;
  kivo::work_sensitivities.MP_sensitivity = 0.05f;
  kivo::set_plot_sensitivities(2097151.75, 0.05);
  kivo::artifact_limit = 2;
  kivo::layout_screen();
  kivo::draw_meter_labels("Artifact", "Limit");
  condition = {};
  condition.F2 = 2000;
  condition.F1 = 1671.875f;
  condition.Noise = -99;
  condition.SNR = 99;
  kivo::condition_current = &condition;
  kivo::spectrum_range_khz = 8;
}

void report(benchmark::State& state, double buffers_per_iteration) {
  state.counters["core_pct"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * buffers_per_iteration * kBufferSeconds / 100.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// kPairs pairs of the averaging loop, played back from a recording of them.
void dpoae_pairs(benchmark::State& state) {
  set_up();
  const char* path = "dpoae_bench.swp";
  std::FILE* f = std::fopen(path, "wb");
  std::mt19937 gen(5);
  for (int b = 0; b < 2 * kPairs; ++b) {
    const std::vector<int32_t> x = raw_buffer(gen);
    std::fwrite(x.data(), sizeof(int32_t), x.size(), f);
  }
  const int32_t sync = kPairs;
  std::fwrite(&sync, sizeof sync, 1, f);
  std::fclose(f);
  kivo::sweep_file = std::fopen(path, "rb");
  kivo::sweep_mode.at = 2;
  for (auto _ : state) {
    std::fseek(kivo::sweep_file, 0, SEEK_SET);
    kivo::clear_sums();
    kivo::sweep_sets = kPairs;
    benchmark::DoNotOptimize(kivo::average_condition());
  }
  std::fclose(kivo::sweep_file);
  kivo::sweep_file = nullptr;
  kivo::sweep_mode.at = 0;
  std::remove(path);
  report(state, 2 * kPairs);
}
BENCHMARK(dpoae_pairs)->Unit(benchmark::kMillisecond);

// The artifact test of a pair: the difference through the high pass at F2 / 2, its peak
// against the limit, the meter.
void dpoae_artifact_test(benchmark::State& state) {
  set_up();
  std::mt19937 gen(7);
  const std::vector<int32_t> a = raw_buffer(gen), b = raw_buffer(gen);
  std::vector<int32_t> d(kPoints);
  std::vector<float> f(kPoints);
  for (auto _ : state) {
    for (int i = 0; i < kPoints; ++i) f[i] = static_cast<float>(a[i] - b[i]);
    butter_filter_periodic(f.data(), kPoints, 1000.0 / kRate, 6, 1);
    for (int i = 0; i < kPoints; ++i) d[i] = static_cast<int32_t>(f[i]);
    benchmark::DoNotOptimize(kivo::artifact_test(d.data()));
  }
  report(state, 2);
}
BENCHMARK(dpoae_artifact_test);

// What a finished condition adds: its analysis (11 DP groups and 4 primaries, with the two
// spectra plotted) and its point of the DP-gram, at the end of a list of 10 conditions.
void dpoae_condition_end(benchmark::State& state) {
  set_up();
  std::mt19937 gen(9);
  const std::vector<int32_t> a = raw_buffer(gen), b = raw_buffer(gen);
  std::copy(a.begin(), a.end(), kivo::sum_a);
  std::copy(b.begin(), b.end(), kivo::sum_b);
  kivo::sweep_sets = 1;
  kivo::conditions = 10;
  kivo::reset_dpgram();
  const float primaries[4] = {1671.875f, 2000, 0, 0};
  float dp_freqs[11];
  for (int i = 0; i < 11; ++i) dp_freqs[i] = static_cast<float>(1343.75 - 15.625 * i);
  float level[4], noise[4], phase[4], dl[11], dn[11], dph[11];
  float p[kivo::dpgram_point_values] = {};
  int row = 0;
  for (auto _ : state) {
    kivo::analyse_condition(primaries, 4, dp_freqs, 11, level, noise, phase, dl, dn, dph, 0);
    p[0] = level[1];
    p[1] = level[0];
    p[2] = dl[0];
    p[3] = dn[0];
    kivo::draw_dpgram(2000.0 * (1 + row % 10) / 4, p, row % 10, row % 10, -1, 0, row % 10);
    ++row;
  }
  // Per condition of one pair: two buffers.
  report(state, 2);
}
BENCHMARK(dpoae_condition_end);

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
