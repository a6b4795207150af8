// The virtual probe must run far faster than real time: at 48 kHz with two outputs and
// one input, one second of audio per iteration; items per second / 48000 is the factor.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "platform/probe/model.h"

namespace {

void run(benchmark::State& state, const plat::probe::config& cfg, int chunk) {
  plat::probe::model m(cfg);
  plat::vcard::converters conv;
  m.start(48000, conv);
  const int frames = 48000;
  std::vector<double> da(2 * frames), ad(frames);
  for (int i = 0; i < frames; ++i) {
    da[2 * i] = 0.1 * std::sin(2 * M_PI * 1000 * i / 48000.0);
    da[2 * i + 1] = 0.1 * std::sin(2 * M_PI * 1220 * i / 48000.0);
  }
  for (auto _ : state) {
    for (int f = 0; f < frames; f += chunk)
      m.process(da.data() + 2 * f, 2, ad.data() + f, 1, std::min(chunk, frames - f));
    benchmark::DoNotOptimize(ad.data());
  }
  state.SetItemsProcessed(state.iterations() * frames);
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ProbeEarWithEmissions(benchmark::State& state) {
  run(state, plat::probe::config(), static_cast<int>(state.range(0)));
}
BENCHMARK(BM_ProbeEarWithEmissions)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

void BM_ProbeCavityQuiet(benchmark::State& state) {
  plat::probe::config cfg;
  cfg.load = "cavity";
  cfg.noise_on = false;
  cfg.dp_scale = cfg.te_scale = cfg.sf_scale = 0;
  run(state, cfg, 1024);
}
BENCHMARK(BM_ProbeCavityQuiet)->Unit(benchmark::kMillisecond);

}  // namespace
