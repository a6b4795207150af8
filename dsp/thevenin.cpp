/*
 * Finds a source's Thevenin pressure and impedance from its recordings in several cavities.
 * solve_thevenin_source estimates each cavity's length from its echo, then either fits once at
 * those lengths or has iterate_thevenin refine them with the simplex minimiser. Either way
 * thevenin_error does the work: thevenin_fit solves each bin for the source, and thevenin_residual
 * measures the misfit left inside the band. The minimiser takes plain functions, so the running
 * problem is reached through the pointer active, and only one iteration can run at a time.
 */
#include "dsp/thevenin.h"

#include <algorithm>
#include <cmath>

#include "dsp/fft.h"
#include "dsp/simplex.h"

namespace acoustic {
namespace {

bool power_of_two(long n) { return n > 0 && (n & (n - 1)) == 0; }

// a / b with |b|^2 floored, as the solvers guard a vanishing denominator.
cplx divide(cplx a, cplx b, double floor) {
  return a * std::conj(b) / std::max(std::norm(b), floor);
}

// Every cavity spectrum of one size, one length per cavity, at least two cavities.
bool consistent(const std::vector<spectrum>& p, const std::vector<double>& lengths) {
  // Each bin has two complex unknowns, the source's pressure and impedance, so fewer than two
  // cavities cannot determine them.
  if (p.size() < 2 || lengths.size() != p.size() || p[0].empty()) return false;
  for (const spectrum& s : p)
    if (s.size() != p[0].size()) return false;
  return true;
}

}  // namespace

spectrum pressure_ratio(const float* response, const float* stimulus, int count,
                        double scale, double floor) {
  spectrum out(static_cast<size_t>(std::max(count, 0)));
  for (int k = 0; k < count; ++k) {
    // Both arrays hold interleaved real and imaginary parts, so each needs 2 * count floats.
    const cplx r(response[2 * k], response[2 * k + 1]);
    const cplx s(stimulus[2 * k], stimulus[2 * k + 1]);
    out[static_cast<size_t>(k)] = scale * divide(r, s, floor);
  }
  return out;
}

void smooth_spectrum(spectrum& p, int width) {
  const int w = std::min(width, 32);
  const long nbins = static_cast<long>(p.size()) - 1;
  if (w <= 1 || nbins < w) return;
  const int h = w / 2;
  // The means are taken from a copy, so smoothed bins do not feed into later ones. With width 4
  // and 9 bins, k runs from 2 to 5: bin 2 averages 0 to 3, bin 5 averages 3 to 6, and the bins at
  // both ends keep their values.
  const spectrum raw = p;
  for (long k = h; k <= nbins - w + h - 1; ++k) {
    cplx sum = 0;
    for (long j = k - h; j < k - h + w; ++j) sum += raw[static_cast<size_t>(j)];
    p[static_cast<size_t>(k)] = sum / static_cast<double>(w);
  }
}

double echo_length(const spectrum& p, int nbins, double c, double rate, double diameter,
                   double max_len) {
  if (!power_of_two(nbins) || p.size() < static_cast<size_t>(nbins) || rate <= 0 || c <= 0)
    return 0;
  const int n2 = 2 * nbins;
  std::vector<float> a(static_cast<size_t>(n2) + 2, 0.0f);
  // Only real parts are filled: power has no phase, and its transform is the autocorrelation,
  // where an echo shows as a peak at its round-trip delay.
  for (int k = 0; k < nbins; ++k) a[2 * static_cast<size_t>(k)] = static_cast<float>(std::norm(p[k]));
  a[0] = 1e-9f;
  a[static_cast<size_t>(n2)] = 1e-9f;
  fsst(a.data(), n2);  // the autocorrelation at lags 0 .. n2 - 1 (circular)

  // Length per sample of delay, halved because the echo travels there and back. With c 35000 cm/s
  // and rate 48000 this is about 0.365 cm, so a 0.8 cm diameter starts the search at lag 2 and a
  // 12 cm limit ends it at lag 33.
  const double lag = (c / rate) / 2;
  const long last = n2 - 1;
  const long m_end = std::clamp(std::lround(std::min(max_len / lag, 1e9)), 1L, last);
  const long m_start = std::min(std::max(1L, std::lround(std::min(diameter / lag, 1e9))), m_end);
  auto at = [&](long n) { return static_cast<double>(a[static_cast<size_t>(n % n2)]); };
  // Walks down the flank of the peak at lag 0 until the values stop falling; otherwise that flank
  // could outweigh the echo in the search below.
  long n = m_start;
  while (n < m_end && at(n) > at(n + 1)) ++n;
  long peak = n;
  for (long m = n + 1; m <= m_end; ++m)
    if (at(m) > at(peak)) peak = m;
  // A parabola through the peak and its neighbours places the echo between samples: values 1, 4, 3
  // give an offset of 0.5 * (1 - 3) / -4 = 0.25. The clamp matters when the peak lies at an end of
  // the search range and is no true maximum, where the parabola could point far away.
  const double lo = at(peak - 1), mid = at(peak), hi = at(peak + 1);
  const double den = lo - 2 * mid + hi;
  const double off = den != 0 ? std::clamp(0.5 * (lo - hi) / den, -1.0, 1.0) : 0.0;
  return (static_cast<double>(peak) + off) * lag;
}

fit_band make_fit_band(double f1, double f2, double df, int size) {
  const int top = std::max(1, size - 1);
  if (!(df > 0)) return {1, top};
  auto bin = [&](double f) {
    // Rounds to the nearest bin, then limits the value while it is still a double, since
    // converting an out-of-range double to int is undefined. Bin 0 is never chosen.
    const double k = std::floor(f / df + 0.5);
    return static_cast<int>(std::clamp(k, 1.0, static_cast<double>(top)));
  };
  return {bin(f1), bin(f2)};
}

// The model is p = ps z / (zs + z) for each cavity of impedance z, which rearranges to ps z - zs p
// = p z, linear in both unknowns. Two cavities are solved exactly, more by least squares on that
// linear form.
bool thevenin_fit(const std::vector<spectrum>& p, const std::vector<double>& lengths,
                  const tube& t, double df, int kmax, double det_floor,
                  thevenin_source& out) {
  if (!consistent(p, lengths)) return false;
  const size_t size = p[0].size(), ncav = p.size();
  kmax = std::clamp(kmax, 1, static_cast<int>(size));
  // Everything is cleared first, so bins from kmax upward stay zero. px is only cleared here;
  // thevenin_residual fills it when crosstalk is asked for.
  out.ps.assign(size, 0.0);
  out.zs.assign(size, 0.0);
  out.px.assign(size, 0.0);
  out.ps[0] = out.px[0] = 1e-20;
  out.zs[0] = tube_z0(t);
  std::vector<cplx> z(ncav);
  for (int k = 1; k < kmax; ++k) {
    const double f = k * df;
    for (size_t i = 0; i < ncav; ++i) z[i] = cavity_impedance(f, lengths[i], t);
    if (ncav == 2) {
      const cplx p1 = p[0][k], p2 = p[1][k];
      // For example, impedances 1 and 3 with pressures 1 and 1.5 give d = -1.5, hence zs = 3 *
      // -0.5 / -1.5 = 1 and ps = 1.5 * -2 / -1.5 = 2.
      const cplx d = p2 * z[0] - p1 * z[1];
      out.zs[k] = divide(z[0] * z[1] * (p1 - p2), d, 1e-40);
      out.ps[k] = divide(p1 * p2 * (z[0] - z[1]), d, 1e-40);
      continue;
    }
    double s1 = 0, s2 = 0;
    cplx s3 = 0, t1 = 0, t2 = 0;
    for (size_t i = 0; i < ncav; ++i) {
      const cplx pi = p[i][k], zi = z[i];
      const double np = std::norm(pi), nz = std::norm(zi);
      s1 += np;
      s2 += nz;
      s3 += pi * std::conj(zi);
      t1 += nz * pi;
      t2 -= np * zi;
    }
    // The determinant of the normal equations vanishes when the pressures are proportional to the
    // impedances across the cavities, because the equations then no longer separate ps from zs.
    // The floor keeps the quotients finite.
    double det = s1 * s2 - std::norm(s3);
    if (std::fabs(det) < det_floor) det = det_floor;
    out.ps[k] = (s1 * t1 + s3 * t2) / det;
    out.zs[k] = (s2 * t2 + std::conj(s3) * t1) / det;
  }
  return true;
}

double thevenin_residual(const std::vector<spectrum>& p, const std::vector<double>& lengths,
                         const tube& t, double df, int kmax, fit_band band,
                         thevenin_source& src, int cavity, bool crosstalk) {
  if (!consistent(p, lengths)) return 0;
  const size_t size = p[0].size(), ncav = p.size();
  if (src.ps.size() != size || src.zs.size() != size) return 0;
  const bool common = cavity < 0 && crosstalk;
  if (common) src.px.resize(size, 0.0);
  kmax = std::clamp(kmax, 1, static_cast<int>(size));
  double power = 0, error = 0;
  for (int k = 1; k < kmax; ++k) {
    const bool in_band = k >= band.k1 && k <= band.k2;
    // Crosstalk is wanted at every fitted bin, so bins outside the band are skipped only when it
    // is not being estimated.
    if (!in_band && !common) continue;
    const double f = k * df;
    cplx sum = 0;
    for (size_t i = 0; i < ncav; ++i) {
      const cplx z = cavity_impedance(f, lengths[i], t);
      const cplx e = p[i][k] - src.ps[k] * z / (src.zs[k] + z);
      sum += e;
      if (in_band) {
        power += std::norm(p[i][k]);
        // A single cavity's error is still divided by the power of all cavities, so without
        // crosstalk the cavities' errors add up to the total.
        if (cavity < 0 || static_cast<size_t>(cavity) == i) error += std::norm(e);
      }
    }
    if (common) {
      src.px[k] = sum / static_cast<double>(ncav);
      // Gives the error left after the common part is removed, without a second pass. Misfits of 1
      // and 3 have squares summing to 10; less 16 / 2 that leaves 2, the squares about their mean.
      if (in_band) error -= std::norm(sum) / static_cast<double>(ncav);
    }
  }
  // Scaled so that a misfit of 1 % of the pressure amplitude counts as 1.
  return power > 0 ? 1e4 * error / power : 0;
}

double thevenin_error(const std::vector<spectrum>& p, const std::vector<double>& lengths,
                      const tube& t, double df, const fit_options& opt, bool iterating,
                      thevenin_source& src) {
  // Turns the minimiser back from a reflection above 1 by returning what a misfit as large as the
  // pressure itself would give. No fit is done, so src keeps its earlier contents.
  if (t.reflection > 1.000001) return 10000;
  if (!consistent(p, lengths)) return 0;
  const int size = static_cast<int>(p[0].size());
  const fit_band band = make_fit_band(opt.f1_erf, opt.f2_erf, df, size);
  // Bins above the band do not affect the error, so trial fits stop at its top and only the final
  // fit covers the whole spectrum.
  const int kmax = iterating ? band.k2 + 1 : size;
  if (!thevenin_fit(p, lengths, t, df, kmax, opt.det_floor, src)) return 0;
  return thevenin_residual(p, lengths, t, df, kmax, band, src, -1, opt.crosstalk);
}

namespace {

// The problem the minimiser's plain-function callbacks work on (one at a time).
struct active_fit {
  const std::vector<spectrum>* p;
  double df;
  tube base;
  size_t ncav;
  extra_params extra;  // applied from the row while the extended pass runs
  int n;               // parameters of the running pass
  const iteration_options* opt;
  std::vector<double> lengths;
  // Trial fits go here, so the caller's source is written only by the final fit.
  thevenin_source scratch;
  int iterations, evaluations;
  bool aborted;
};
active_fit* active = nullptr;

// Must match the row entries that tube_of reads and iterate_thevenin fills for each choice.
int extra_count(extra_params e) {
  return e == extra_params::none ? 0 : e == extra_params::reflection ? 1 : 2;
}

// The tube a vertex stands for: the base with the row's extra parameters, if any.
tube tube_of(const tube& base, extra_params extra, const float* row, size_t ncav) {
  tube t = base;
  switch (extra) {
    case extra_params::diameter_temperature:
      t.diameter = row[ncav];
      t.temperature = row[ncav + 1];
      break;
    case extra_params::reflection:
      t.reflection = row[ncav];
      break;
    case extra_params::losses:
      t.alpha_extra = row[ncav];
      t.beta_extra = row[ncav + 1];
      break;
    case extra_params::none:
      break;
  }
  return t;
}

double objective(float* row) {
  active_fit& a = *active;
  ++a.evaluations;
  for (size_t i = 0; i < a.ncav; ++i) a.lengths[i] = row[i];
  return thevenin_error(*a.p, a.lengths, tube_of(a.base, a.extra, row, a.ncav), a.df,
                        a.opt->fit, true, a.scratch);
}

void report(float* row) {
  if (active->opt->progress) active->opt->progress(row, active->n);
}

// The minimiser calls this at the start of each iteration, so it also serves as the iteration
// counter; a call that stops the run is not counted.
int stop() {
  if (active->opt->abort && active->opt->abort()) {
    active->aborted = true;
    return 1;
  }
  ++active->iterations;
  return 0;
}

}  // namespace

iteration_result iterate_thevenin(const std::vector<spectrum>& p, std::vector<double> lengths,
                                  const tube& t, double df, const iteration_options& opt,
                                  thevenin_source& src) {
  iteration_result res;
  const size_t ncav = p.size();
  // simplex returns at once when given too many parameters, leaving the row untouched, so the
  // total including the extras is checked here. A refused call leaves src alone.
  if (!consistent(p, lengths) ||
      static_cast<int>(ncav) + extra_count(opt.extra) > simplex_max_params)
    return res;

  active_fit a{&p, df, t, ncav, extra_params::none, static_cast<int>(ncav), &opt,
               lengths, {}, 0, 0, false};
  active = &a;
  // Two spare entries hold the largest set of extra parameters.
  std::vector<float> row(ncav + 2);
  for (size_t i = 0; i < ncav; ++i) row[i] = static_cast<float>(lengths[i]);
  simplex(row.data(), a.n, opt.max_iterations, a.n, objective, report, stop);
  tube best = t;
  // The second pass starts from the lengths the first one found and frees the tube's parameters
  // along with them. After an abort it is skipped, and the starting tube is kept.
  if (!a.aborted && opt.extra != extra_params::none) {
    a.extra = opt.extra;
    a.n = static_cast<int>(ncav) + extra_count(opt.extra);
    switch (opt.extra) {
      case extra_params::diameter_temperature:
        row[ncav] = static_cast<float>(t.diameter);
        row[ncav + 1] = static_cast<float>(t.temperature);
        break;
      case extra_params::reflection:
        row[ncav] = static_cast<float>(t.reflection);
        break;
      case extra_params::losses:
        // simplex steps a parameter by 1 %, or to 1 when it is 0, so a loss term starting at zero
        // is first tried at 1.
        row[ncav] = static_cast<float>(t.alpha_extra);
        row[ncav + 1] = static_cast<float>(t.beta_extra);
        break;
      case extra_params::none:
        break;
    }
    simplex(row.data(), a.n, opt.extra_max_iterations, a.n, objective, report, stop);
    best = tube_of(t, opt.extra, row.data(), ncav);
  }
  // a is local to this call, so the pointer must not outlive it.
  active = nullptr;

  // The minimiser hands back its best vertex; the fit is redone there, over all bins, so
  // that nothing of its last trial point survives.
  for (size_t i = 0; i < ncav; ++i) lengths[i] = row[i];
  res.error = thevenin_error(p, lengths, best, df, opt.fit, false, src);
  res.lengths = std::move(lengths);
  res.best_tube = best;
  res.iterations = a.iterations;
  res.evaluations = a.evaluations;
  res.aborted = a.aborted;
  return res;
}

source_solution solve_thevenin_source(const std::vector<spectrum>& p, const source_options& opt) {
  source_solution sol;
  const size_t ncav = p.size();
  if (ncav < static_cast<size_t>(min_cavities) || ncav > static_cast<size_t>(max_cavities) ||
      p[0].size() < 2 || !(opt.rate > 0))
    return sol;
  for (const spectrum& s : p)
    if (s.size() != p[0].size()) return sol;
  // The last bin lies at half the sample rate, so the size must be a power of two plus one: 1025
  // bins at rate 48000 give nbins 1024 and df 23.4375.
  const int nbins = static_cast<int>(p[0].size()) - 1;
  if (!power_of_two(nbins)) return sol;
  const double df = opt.rate / (2.0 * nbins);
  const double c = speed_of_sound(opt.start.temperature);

  for (const spectrum& s : p)
    sol.echo_lengths.push_back(echo_length(s, nbins, c, opt.rate, opt.start.diameter, opt.max_len));
  // Two cavities can be fitted exactly at nearly any lengths, so the misfit says nothing about the
  // lengths and there is nothing to minimise.
  if (opt.iterate && ncav > 2) {
    sol.iteration = iterate_thevenin(p, sol.echo_lengths, opt.start, df, opt.iteration, sol.src);
    sol.lengths = sol.iteration.lengths;
    sol.final_tube = sol.iteration.best_tube;
    sol.error = sol.iteration.error;
  } else {
    sol.lengths = sol.echo_lengths;
    sol.final_tube = opt.start;
    sol.error = thevenin_error(p, sol.lengths, sol.final_tube, df, opt.iteration.fit, false, sol.src);
  }
  const fit_band band =
      make_fit_band(opt.iteration.fit.f1_erf, opt.iteration.fit.f2_erf, df, nbins + 1);
  // The iteration may have changed the temperature, so the resonances use the final tube's speed
  // of sound.
  const double c_final = speed_of_sound(sol.final_tube.temperature);
  for (size_t i = 0; i < ncav; ++i) {
    // Passing a cavity index with crosstalk off keeps src.px as the fit left it; these errors
    // therefore still include the common part.
    sol.cavity_errors.push_back(thevenin_residual(p, sol.lengths, sol.final_tube, df, nbins + 1,
                                                  band, sol.src, static_cast<int>(i), false));
    sol.res.push_back(cavity_resonances(sol.lengths[i], c_final));
  }
  sol.ok = true;
  return sol;
}

}  // namespace acoustic
