// Runs the tube model, the Thevenin solvers and the load computation on numbers read from
// standard input and prints the results, so that acoustics_numpy.py can check them against
// its own implementation of the formulas. Usage: acoustics_tool tube|res|fit|echo|load;
// the input of each mode is described with its reader below.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "dsp/load_impedance.h"
#include "dsp/thevenin.h"
#include "dsp/tube.h"

using namespace acoustic;

namespace {

cplx read_cplx() {
  double re = 0, im = 0;
  std::cin >> re >> im;
  return {re, im};
}

void print(cplx z, const char* end = " ") {
  std::printf("%.17g %.17g%s", z.real(), z.imag(), end);
}

// Lines "f L D T model R alpha_extra beta_extra" -> "re im" of the cavity impedance.
int tube_mode() {
  double f, L, D, T, R, a, b;
  int model;
  while (std::cin >> f >> L >> D >> T >> model >> R >> a >> b) {
    tube t{D, T, model ? tube_model::simple : tube_model::lossy, R, a, b};
    print(cavity_impedance(f, L, t));
    std::printf("%.17g\n", tube_z0(t));
  }
  return 0;
}

// Lines "L T" -> "c fz fp".
int res_mode() {
  double L, T;
  while (std::cin >> L >> T) {
    const double c = speed_of_sound(T);
    const resonances r = cavity_resonances(L, c);
    std::printf("%.17g %.17g %.17g\n", c, r.fz, r.fp);
  }
  return 0;
}

// "ncav size df D T f1 f2 crosstalk", the ncav lengths, then size lines of ncav complex
// pressures -> per bin "ps zs px", then the total and each cavity's error (fit over all bins).
int fit_mode() {
  int ncav, size, crosstalk;
  double df, D, T, f1, f2;
  std::cin >> ncav >> size >> df >> D >> T >> f1 >> f2 >> crosstalk;
  std::vector<double> lengths(static_cast<size_t>(ncav));
  for (double& L : lengths) std::cin >> L;
  std::vector<spectrum> p(static_cast<size_t>(ncav), spectrum(static_cast<size_t>(size)));
  for (int k = 0; k < size; ++k)
    for (int i = 0; i < ncav; ++i) p[i][k] = read_cplx();
  const tube t{D, T};
  fit_options opt;
  opt.f1_erf = f1;
  opt.f2_erf = f2;
  opt.crosstalk = crosstalk != 0;
  thevenin_source src;
  const double total = thevenin_error(p, lengths, t, df, opt, false, src);
  for (int k = 0; k < size; ++k) {
    print(src.ps[k]);
    print(src.zs[k]);
    print(src.px[k], "\n");
  }
  std::printf("%.17g", total);
  const fit_band band = make_fit_band(f1, f2, df, size);
  for (int i = 0; i < ncav; ++i)
    std::printf(" %.17g", thevenin_residual(p, lengths, t, df, size, band, src, i, false));
  std::printf("\n");
  return 0;
}

// "nbins c rate D max_len", then nbins complex values -> the echo length.
int echo_mode() {
  int nbins;
  double c, rate, D, max_len;
  std::cin >> nbins >> c >> rate >> D >> max_len;
  spectrum p(static_cast<size_t>(nbins));
  for (cplx& z : p) z = read_cplx();
  std::printf("%.17g\n", echo_length(p, nbins, c, rate, D, max_len));
  return 0;
}

// "n D T rate surge minres crosstalk outliers", then n lines "ps zs px pl" (complex pairs)
// -> per bin "zl pr pf sil fpl_db sil_db rfl_db ipl_db g_db", then "surge g".
int load_mode() {
  int n, surge, crosstalk, outliers;
  double D, T, rate, minres;
  std::cin >> n >> D >> T >> rate >> surge >> minres >> crosstalk >> outliers;
  thevenin_source src;
  spectrum pl(static_cast<size_t>(n));
  src.ps.resize(pl.size());
  src.zs.resize(pl.size());
  src.px.resize(pl.size());
  for (int k = 0; k < n; ++k) {
    src.ps[k] = read_cplx();
    src.zs[k] = read_cplx();
    src.px[k] = read_cplx();
    pl[k] = read_cplx();
  }
  const tube t{D, T};
  load_options opt;
  opt.surge_iterations = surge;
  opt.minres = minres;
  opt.subtract_crosstalk = crosstalk != 0;
  opt.replace_ratio_outliers = outliers != 0;
  load_result r;
  if (compute_load(src, pl, t, rate, opt, r) != load_status::ok) return 1;
  const level_tables tab = make_level_tables(r, n);
  for (int k = 0; k < n; ++k) {
    print(r.zl[k]);
    print(r.pr[k]);
    print(r.pf[k]);
    std::printf("%.17g %.17g %.17g %.17g %.17g %.17g\n", r.sil[k], tab.fpl_db[k], tab.sil_db[k],
                tab.rfl_db[k], tab.ipl_db[k], tab.conductance_db[k]);
  }
  std::printf("%.17g %.17g\n", r.surge, r.source_scale);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: acoustics_tool tube|res|fit|echo|load < input\n");
    return 2;
  }
  const char* m = argv[1];
  if (!std::strcmp(m, "tube")) return tube_mode();
  if (!std::strcmp(m, "res")) return res_mode();
  if (!std::strcmp(m, "fit")) return fit_mode();
  if (!std::strcmp(m, "echo")) return echo_mode();
  if (!std::strcmp(m, "load")) return load_mode();
  std::fprintf(stderr, "unknown mode %s\n", m);
  return 2;
}
