// What the input callback's filter costs per segment of 4096 samples of one input: the
// designs' sections as the transfer layer runs them (the callback adds its conversions and
// sums, which bench/xfer measures with the rest).
#include <benchmark/benchmark.h>

#include <vector>

#include "dsp/iir.h"

namespace {

constexpr int segment = 4096;

struct design {
  bool bessel;
  int order, mode;
  float fc[2];
};

// 0: the programs' own input filter (third-order Bessel high pass) at its lowest corner;
// 1: a sixth-order Butterworth high pass; 2: tenth order at a low corner; 3: a band stop.
const design designs[] = {{true, 3, iir_high_pass, {0.0013f, 0}},
                          {false, 6, iir_high_pass, {0.02f, 0}},
                          {false, 10, iir_high_pass, {1e-4f, 0}},
                          {false, 4, iir_band_stop, {0.1f, 0.6f}}};

void BM_FilterSegment(benchmark::State& state) {
  const design& d = designs[state.range(0)];
  const int count = d.mode >= iir_band_pass ? 2 * d.order + 1 : d.order + 1;
  std::vector<float> b(count), a(count);
  const int got = d.bessel ? iir_bessel(d.fc, b.data(), a.data(), d.order, d.mode)
                           : iir_butter(d.fc, b.data(), a.data(), d.order, d.mode);
  iir_structure s;
  if (got != d.order || !iir_runnable(b.data(), a.data(), count, s)) {
    state.SkipWithError("the design was refused");
    return;
  }
  std::vector<double> state_(s.state_size(), 0.0), x(segment), scratch(segment);
  for (int i = 0; i < segment; ++i) x[i] = (i * 7919 % 2001) - 1000.0;
  for (auto _ : state) {
    iir_run(s, state_.data(), x.data(), scratch.data(), segment);
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * segment);  // samples
}
BENCHMARK(BM_FilterSegment)->DenseRange(0, 3)->ArgName("design");

}  // namespace

BENCHMARK_MAIN();
