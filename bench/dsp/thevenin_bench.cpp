// Cost of the probe calibration's mathematics: the whole Thevenin computation of one source
// over 8 cavities (echo lengths, the length iteration of at most 100 minimiser iterations,
// the final fit), and the load computation of one recording with the emission averager's
// 8 surge iterations. The argument is the number of frequency bins (npts / 2).
#include <benchmark/benchmark.h>

#include <vector>

#include "dsp/load_impedance.h"
#include "dsp/thevenin.h"
#include "platform/probe/physics.h"

namespace {

using acoustic::cplx;
using acoustic::spectrum;
namespace probe = plat::probe;

constexpr double rate = 48000;

spectrum recording(int nbins, const probe::config& cfg) {
  spectrum p(static_cast<size_t>(nbins) + 1);
  for (size_t k = 1; k < p.size(); ++k) {
    const double f = static_cast<double>(k) * rate / (2.0 * nbins);
    const cplx z = probe::load_impedance(f, cfg);
    p[k] = probe::source_pressure(0, f, cfg) * z / (probe::source_impedance(0, f, cfg) + z);
  }
  return p;
}

std::vector<spectrum> cavities(int nbins) {
  probe::config cfg;
  cfg.load = "cavity";
  std::vector<spectrum> p;
  for (double L : {1.3, 1.8, 2.4, 3.0, 3.7, 4.5, 5.4, 6.5}) {
    cfg.cavity_length = L;
    p.push_back(recording(nbins, cfg));
  }
  return p;
}

void BM_TheveninSource8Cavities(benchmark::State& state) {
  const auto p = cavities(static_cast<int>(state.range(0)));
  acoustic::source_options opt;
  opt.rate = rate;
  opt.iteration.max_iterations = 100;
  int iterations = 0, evaluations = 0;
  for (auto _ : state) {
    const auto sol = acoustic::solve_thevenin_source(p, opt);
    iterations = sol.iteration.iterations;
    evaluations = sol.iteration.evaluations;
    benchmark::DoNotOptimize(sol.src.ps.data());
  }
  state.counters["simplex_iterations"] = iterations;
  state.counters["evaluations"] = evaluations;
}
BENCHMARK(BM_TheveninSource8Cavities)->Arg(1024)->Arg(2048)->Arg(8192)->Unit(benchmark::kMillisecond);

void BM_LoadOneRecording(benchmark::State& state) {
  const int nbins = static_cast<int>(state.range(0));
  const auto sol = acoustic::solve_thevenin_source(cavities(nbins), {});
  probe::config ear;
  spectrum pl = recording(nbins, ear);
  acoustic::thevenin_source src = sol.src;
  acoustic::load_options opt;  // the emission averager's: 8 surge iterations
  for (auto _ : state) {
    acoustic::load_result r;
    acoustic::compute_load(src, pl, sol.final_tube, rate, opt, r);
    const auto tables = acoustic::make_level_tables(r, nbins + 1);
    benchmark::DoNotOptimize(tables.fpl_db.data());
  }
}
BENCHMARK(BM_LoadOneRecording)->Arg(2048)->Arg(8192)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
