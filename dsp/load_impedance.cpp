/*
 * Works out the load a calibrated source sees, and the level corrections that follow from it.
 * compute_load checks its inputs, then alternates load_curve and surge_impedance to find the
 * source's pressure scale, and derives the forward-pressure ratio, forward pressure and intensity
 * factor from the final curve. make_level_tables turns such a result into dB tables, which
 * lookup_levels reads at one frequency, while apply_level_unit applies the linear factors to a
 * record directly. Nothing is kept between calls.
 */
#include "dsp/load_impedance.h"

#include <algorithm>
#include <cmath>

namespace acoustic {
namespace {

constexpr double pi = 3.14159265358979323846;

// The floor makes a quotient by zero come out as 0, not infinite, so a zero impedance has
// conductance 0 here.
cplx divide(cplx a, cplx b) { return a * std::conj(b) / std::max(std::norm(b), 1e-40); }

bool finite(cplx z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

bool all_finite(const spectrum& s) {
  return std::all_of(s.begin(), s.end(), [](cplx z) { return finite(z); });
}

// Finite, and not zero at every bin above DC (a source that was never computed).
bool usable(const spectrum& s) {
  // begin() + 1 needs a non-empty spectrum, so compute_load refuses sizes below 2 before it calls
  // this.
  return all_finite(s) && std::any_of(s.begin() + 1, s.end(), [](cplx z) { return z != 0.0; });
}

bool power_of_two(size_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Zl = zs P / (g ps - P) over bins 1 .. n - 1: the load seen by a source whose pressure
// is g times the calibrated one.
void load_curve(const thevenin_source& src, const spectrum& p, double g, spectrum& zl) {
  for (size_t k = 1; k < p.size(); ++k) zl[k] = divide(src.zs[k] * p[k], g * src.ps[k] - p[k]);
}

}  // namespace

double surge_impedance(const spectrum& zl, double z0, int iterations) {
  const size_t nbins = zl.size();
  if (nbins < 2) return z0;
  std::vector<double> w(nbins);
  double wsum = 0;
  for (size_t k = 1; k < nbins; ++k) {
    const double x = pi * static_cast<double>(k) / static_cast<double>(nbins);
    w[k] = 0.42 + 0.5 * std::cos(x) + 0.08 * std::cos(2 * x);
    wsum += w[k];
  }
  double z = z0;
  for (int it = 0; it < iterations; ++it) {
    double m = 0;
    for (size_t k = 1; k < nbins; ++k) m += w[k] * divide(zl[k] - z, zl[k] + z).real();
    // Z settles where the weighted reflectance averages to zero. For a flat curve of 2 z0 the
    // first step adds (2 - 1) / (2 + 1), giving 1.333 z0, and the second adds 0.2 of that, giving
    // 1.6 z0.
    z *= 1 + m / wsum;  // the means' common count cancels
  }
  return z;
}

double intensity_factor(cplx zl, double diameter) {
  const double g = divide(1.0, zl).real();
  // Written as a negation so that a NaN conductance takes the small factor too.
  if (!(g > 0)) return 1e-9;
  const double area = pi * diameter * diameter / 40000;  // m^2
  return std::sqrt(g) * 2e-5 / std::sqrt(area * 1e5 * 1e-12);
}

load_status compute_load(const thevenin_source& src, const spectrum& pl, const tube& t,
                         double rate, const load_options& opt, load_result& out) {
  const size_t n = pl.size();
  if (n < 2 || src.ps.size() != n || src.zs.size() != n ||
      (opt.subtract_crosstalk && src.px.size() != n))
    return load_status::sizes_differ;
  if (!usable(src.ps) || !usable(src.zs) || (opt.subtract_crosstalk && !all_finite(src.px)))
    return load_status::no_source;
  if (!all_finite(pl)) return load_status::bad_recording;

  // Built in a local and moved to out at the end, so a refused call leaves out as it was.
  load_result r;
  r.z0 = tube_z0(t);
  r.pl = pl;
  if (opt.subtract_crosstalk)
    for (size_t k = 1; k < n; ++k) r.pl[k] -= src.px[k];
  r.pl[0] = 1e-9;
  r.zl.assign(n, 0.0);

  double g = 1;
  for (int it = 0; it < opt.surge_iterations; ++it) {
    load_curve(src, r.pl, g, r.zl);
    // Each round runs the full inner iteration, so the default 8 means 8 rounds of 8 steps. g
    // stops changing once the surge impedance equals z0.
    g *= surge_impedance(r.zl, r.z0, opt.surge_iterations) / r.z0;
  }
  // The final curve is the one g was found for (its surge impedance is the tube's).
  r.source_scale = g;
  load_curve(src, r.pl, g, r.zl);
  // Only the real part is raised: with minres 10, -3 + 50i becomes 10 + 50i. This precedes the
  // last surge estimate, so the reference for pr comes from the limited curve.
  for (size_t k = 1; k < n; ++k)
    if (r.zl[k].real() < opt.minres) r.zl[k].real(opt.minres);
  r.surge = surge_impedance(r.zl, r.z0, opt.surge_iterations);

  r.pr.assign(n, 1.0);
  for (size_t k = 1; k < n; ++k) r.pr[k] = (1.0 + divide(r.surge, r.zl[k])) / 2.0;
  if (opt.replace_ratio_outliers)
    for (size_t k = 2; k + 2 <= n; ++k) {
      // Replacement is in place, so the left neighbour may itself be a replaced value. Between
      // neighbours of 1 and 1, a ratio of 2.5 becomes 1 while exactly 2 stays. Starting at bin 2
      // keeps the placeholder in bin 0 out of the means.
      const cplx m = (r.pr[k - 1] + r.pr[k + 1]) / 2.0;
      const double a = std::abs(r.pr[k]), am = std::abs(m);
      if (a > 2 * am || a < am / 2) r.pr[k] = m;
    }
  r.zl[0] = r.surge;

  r.pf.assign(n, 0.0);
  r.sil.assign(n, 1e-9);
  r.pf[0] = 1e-9;
  for (size_t k = 1; k < n; ++k) {
    r.pf[k] = r.pr[k] * r.pl[k];
    r.sil[k] = intensity_factor(r.zl[k], t.diameter);
  }

  // echo_length takes a power of two: 1025 bins and 1024 bins both give 1024, and 1000 bins leave
  // the length at 0.
  const size_t nbins = power_of_two(n) ? n : power_of_two(n - 1) ? n - 1 : 0;
  if (nbins > 0)
    r.length = echo_length(pl, static_cast<int>(nbins), speed_of_sound(t.temperature), rate,
                           t.diameter, opt.max_len);
  out = std::move(r);
  return load_status::ok;
}

namespace {
double db20(double x, double floor_db) { return x > 1e-40 ? 20 * std::log10(x) : floor_db; }
}  // namespace

level_tables make_level_tables(const load_result& r, int count) {
  level_tables t;
  const size_t n = std::min({static_cast<size_t>(std::max(count, 0)), r.pr.size(), r.zl.size(),
                             r.sil.size()});
  t.fpl_db.resize(n);
  t.sil_db.resize(n);
  t.rfl_db.resize(n);
  t.ipl_db.resize(n);
  t.conductance_db.resize(n);
  for (size_t k = 0; k < n; ++k) {
    const cplx pr = r.pr[k], zl = r.zl[k];
    t.fpl_db[k] = 20 * std::log10(std::max(std::abs(pr), 1e-9));
    t.sil_db[k] = db20(r.sil[k], -800);
    // A load of 3 z0 gives 2 / 4 = 0.5, about -6 dB. The 1e-300 only keeps the division from
    // meeting zero.
    t.rfl_db[k] = db20(std::abs(zl - r.z0) / std::max(std::abs(zl + r.z0), 1e-300), -800);
    t.ipl_db[k] = db20(std::abs(pr) + std::abs(1.0 - pr), -800);
    const double g = divide(1.0, zl).real();
    t.conductance_db[k] = k > 0 && g >= 1e-40 ? 10 * std::log10(g) : -400;
  }
  return t;
}

corrected_levels lookup_levels(const level_tables& t, double f, int npts, double rate,
                               double spl) {
  const double x = rate > 0 ? f * npts / rate : -1;
  // Clamped before rounding because lround has no defined result for values beyond long. With f
  // 1000, 2048 points and rate 48000, x is 42.67 and the bin is 43.
  const long k = std::isfinite(x) ? std::lround(std::clamp(x, -1e9, 1e9)) : -1;
  if (k < 1 || k >= t.size()) return {spl, spl, spl, 0, -400};
  const size_t i = static_cast<size_t>(k);
  return {t.fpl_db[i] + spl, t.sil_db[i] + spl, t.ipl_db[i] + spl, t.rfl_db[i],
          t.conductance_db[i]};
}

void apply_level_unit(float* magnitude, float* phase, int count, const load_result& r,
                      level_unit unit) {
  const size_t n = std::min({static_cast<size_t>(std::max(count, 0)), r.pr.size(), r.sil.size()});
  for (size_t k = 0; k < n; ++k) {
    if (unit == level_unit::sil) {
      magnitude[k] = static_cast<float>(magnitude[k] * r.sil[k]);
      continue;
    }
    double a = std::abs(r.pr[k]), phi = std::arg(r.pr[k]);
    if (a < 1e-9) {
      a = 1e-9;
      phi = 0;
    }
    magnitude[k] = static_cast<float>(magnitude[k] * a);
    // The sum is in radians and is not wrapped, so it may leave the range -pi to pi.
    phase[k] = static_cast<float>(phase[k] + phi);
  }
}

}  // namespace acoustic
