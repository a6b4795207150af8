// What the threshold program's own Thevenin procedures cost, end to end, at the default
// settings (2048 samples at 32 kHz, Niter 100): the computation on the five cavities of a
// probe calibration (the file read, the spectra, the echo lengths, the fit, the length
// iteration and the plots), the same without the iteration, the load of one stored
// recording (the file and the source read, the spectra, the load, its THL and table, the
// plots), and the live load impedance of one fit-check buffer. The files are made from the
// virtual probe's physics in a temporary folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/common/window_main.h"
#include "platform/crt.h"
#include "tests/vesk/probe_files_util.h"
#include "vesk/calfiles.h"
#include "vesk/fitcheck.h"
#include "vesk/layout.h"
#include "vesk/menus.h"
#include "vesk/options.h"
#include "vesk/plots.h"
#include "vesk/probe.h"
#include "vesk/settings.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"

namespace {

using namespace vesk;

std::string folder;

void thevenin_five_cavities(benchmark::State& state) {
  iterate_length.at = static_cast<int>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(thevenin_procedure("probe.cal", "26C03P00.CAL"));
  iterate_length.at = 1;
}
BENCHMARK(thevenin_five_cavities)->Arg(1)->Arg(0)->ArgNames({"iterate"})->Unit(benchmark::kMillisecond);

void load_of_a_recording(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(load_from_cal_file("ear.cal", "src.THS", 1));
}
BENCHMARK(load_of_a_recording)->Unit(benchmark::kMillisecond);

void live_load_of_a_buffer(benchmark::State& state) {
  npts = 2048;
  rate = 32000;
  recorded_buffers = 10;
  begin_live_load();
  const plat::probe::config ear;
  const std::vector<float> sums = probe_files::sums_of(
      probe_files::pressure_in(ear, [&](double f) { return plat::probe::load_impedance(f, ear); }),
      1, recorded_buffers);
  double fz = 0;
  for (auto _ : state) {
    std::copy(sums.begin(), sums.end(), check_buffer());
    benchmark::DoNotOptimize(live_load(&fz));
  }
  state.counters["fz_hz"] = fz;
}
BENCHMARK(live_load_of_a_buffer)->Unit(benchmark::kMillisecond);

void set_up_program() {
  set_defaults();
  alloc_buffers();
  ui_setup();
  draw_layout();
  char pattern[] = "/tmp/vesk_probe_bench_XXXXXX";
  if (!mkdtemp(pattern) || chdir(pattern) != 0) std::abort();
  folder = pattern;
  npts = 2048;
  rate = 32000;
  attenuation = 10;
  working_sensitivities = {0.05f, 2097151.75f, 8191.75f, 8191.75f, 5.0f, 5.0f};
  stored_sensitivities = working_sensitivities;
  if (make_stim("~lsw", stim_copy) != npts) std::abort();
  const plat::probe::config cavity, ear;
  std::vector<acoustic::spectrum> p;
  for (double l : {2.0, 2.8, 3.7, 4.9, 6.3}) p.push_back(probe_files::in_cavity(cavity, l));
  int ok = probe_files::write_cal("probe.cal", "PROBE_CAL", p);
  ok &= probe_files::write_cal(
      "ear.cal", "HEAR_CAL",
      {probe_files::pressure_in(ear, [&](double f) { return plat::probe::load_impedance(f, ear); })});
  char ths[thev_name_size];
  ok &= write_source_thev("src.CAL", ths, probe_files::source_of(cavity), npts / 2, 0.8, 25,
                          {2.0, 3.0}, 0) == 0;
  plat::copy_text(thevenin_source_name, "src.THS");
  probe_fnf_notice_shown = true;
  std::FILE* f = std::fopen("probe.fnf", "w");
  ok &= f && std::fputs("src.THS\n", f) >= 0;
  if (f) std::fclose(f);
  if (!ok) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  const int r = window_bench::main(argc, argv, set_up_program);
  if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
  return r;
}
