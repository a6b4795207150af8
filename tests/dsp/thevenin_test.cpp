// The probe calibration's mathematics against the virtual probe's own physics: cavity
// pressures made from the probe's sources and tube model give back the cavity lengths and
// the sources; loads made from its cavities and ear give back their impedances.
#include "dsp/thevenin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "dsp/load_impedance.h"
#include "dsp/tube.h"
#include "platform/probe/physics.h"

namespace {

using acoustic::cplx;
using acoustic::spectrum;
namespace probe = plat::probe;

constexpr double rate = 48000, temp = 25, diam = 0.8;
const std::vector<double> true_lengths = {1.3, 2.1, 2.9, 3.8, 5.2};

// Pressure per volt of source s in a load of impedance z at bin k of an npts record.
spectrum recording(int s, int npts, const probe::config& cfg,
                   cplx (*load)(double f, const probe::config&)) {
  spectrum p(static_cast<size_t>(npts / 2 + 1));
  for (size_t k = 1; k < p.size(); ++k) {
    const double f = static_cast<double>(k) * rate / npts;
    const cplx z = load(f, cfg);
    p[k] = probe::source_pressure(s, f, cfg) * z / (probe::source_impedance(s, f, cfg) + z);
  }
  return p;
}

cplx closed_cavity(double f, const probe::config& cfg) {
  return probe::cavity_impedance(f, cfg.cavity_length, cfg.cavity_diameter, cfg.temperature);
}

std::vector<spectrum> cavity_set(int s, int npts, const std::vector<double>& lengths) {
  probe::config cfg;
  cfg.load = "cavity";
  cfg.temperature = temp;
  cfg.cavity_diameter = diam;
  std::vector<spectrum> p;
  for (double L : lengths) {
    cfg.cavity_length = L;
    p.push_back(recording(s, npts, cfg, closed_cavity));
  }
  return p;
}

// White noise at the microphone: complex Gaussian of the same rms in every bin, `snr_db`
// below the median pressure of the band.
void add_noise(std::vector<spectrum>& p, double snr_db, unsigned seed) {
  std::vector<double> mags;
  for (const spectrum& s : p)
    for (size_t k = 1; k < s.size(); ++k) mags.push_back(std::abs(s[k]));
  std::nth_element(mags.begin(), mags.begin() + mags.size() / 2, mags.end());
  const double sigma = mags[mags.size() / 2] * std::pow(10.0, -snr_db / 20) / std::sqrt(2.0);
  std::mt19937 gen(seed);
  std::normal_distribution<double> n(0, sigma);
  for (spectrum& s : p)
    for (size_t k = 1; k < s.size(); ++k) s[k] += cplx(n(gen), n(gen));
}

acoustic::source_options default_options() {
  acoustic::source_options o;
  o.rate = rate;
  o.start.diameter = diam;
  o.start.temperature = temp;
  o.max_len = 12;
  o.iteration.max_iterations = 100;
  return o;
}

// Worst relative magnitude error and phase error (degrees) of the fitted source against
// the probe's truth between 500 Hz and 10 kHz.
struct source_errors {
  double ps_mag = 0, ps_deg = 0, zs_mag = 0, zs_deg = 0;
};
source_errors compare_source(int s, const acoustic::thevenin_source& src, int npts) {
  probe::config cfg;
  source_errors e;
  for (size_t k = 1; k < src.ps.size(); ++k) {
    const double f = static_cast<double>(k) * rate / npts;
    if (f < 500 || f > 10000) continue;
    const cplx ps = probe::source_pressure(s, f, cfg), zs = probe::source_impedance(s, f, cfg);
    e.ps_mag = std::max(e.ps_mag, std::abs(std::abs(src.ps[k]) / std::abs(ps) - 1));
    e.zs_mag = std::max(e.zs_mag, std::abs(std::abs(src.zs[k]) / std::abs(zs) - 1));
    e.ps_deg = std::max(e.ps_deg, std::abs(std::arg(src.ps[k] / ps)) * 180 / M_PI);
    e.zs_deg = std::max(e.zs_deg, std::abs(std::arg(src.zs[k] / zs)) * 180 / M_PI);
  }
  return e;
}

double worst_length_error(const std::vector<double>& got) {
  double e = 0;
  for (size_t i = 0; i < got.size(); ++i) e = std::max(e, std::abs(got[i] - true_lengths[i]));
  return e;
}

TEST(TheveninSource, RecoversTheProbesSourcesAndCavityLengthsFromExactPressures) {
  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(s);
    const auto sol = acoustic::solve_thevenin_source(cavity_set(s, 4096, true_lengths),
                                                     default_options());
    ASSERT_TRUE(sol.ok);
    // The echo delay alone is close; the iteration makes it exact.
    EXPECT_LT(worst_length_error(sol.echo_lengths), 0.3);
    EXPECT_GT(sol.iteration.iterations, 0);
    EXPECT_LT(worst_length_error(sol.lengths), 0.01);
    const source_errors e = compare_source(s, sol.src, 4096);
    EXPECT_LT(e.ps_mag, 0.01);
    EXPECT_LT(e.zs_mag, 0.01);
    EXPECT_LT(e.ps_deg, 1.0);
    EXPECT_LT(e.zs_deg, 1.0);
    EXPECT_LT(sol.error, 1e-3);
    for (size_t i = 0; i < sol.lengths.size(); ++i) {
      const double c = acoustic::speed_of_sound(temp);
      EXPECT_DOUBLE_EQ(sol.res[i].fz, c / (4 * sol.lengths[i]));
      EXPECT_DOUBLE_EQ(sol.res[i].fp, c / (2 * sol.lengths[i]));
      EXPECT_LT(sol.cavity_errors[i], 1e-3);
    }
  }
}

TEST(TheveninSource, AccuracyWithMicrophoneNoise) {
  // Per-bin signal-to-noise ratios of a cavity recording after averaging are 40 to 60 dB.
  struct row {
    double snr_db, len_cm, ps_mag, ps_deg;
  };
  for (const row r : {row{60, 0.01, 0.01, 1.0}, row{40, 0.03, 0.05, 3.0}}) {
    auto p = cavity_set(0, 4096, true_lengths);
    add_noise(p, r.snr_db, 7);
    const auto sol = acoustic::solve_thevenin_source(p, default_options());
    ASSERT_TRUE(sol.ok);
    const source_errors e = compare_source(0, sol.src, 4096);
    std::printf("SNR %.0f dB: lengths within %.4f cm; Ps %.2f %% %.2f deg; Zs %.2f %% %.2f deg;"
                " error %.3f, %d iterations\n",
                r.snr_db, worst_length_error(sol.lengths), 100 * e.ps_mag, e.ps_deg,
                100 * e.zs_mag, e.zs_deg, sol.error, sol.iteration.iterations);
    EXPECT_LT(worst_length_error(sol.lengths), r.len_cm) << r.snr_db;
    EXPECT_LT(e.ps_mag, r.ps_mag) << r.snr_db;
    EXPECT_LT(e.ps_deg, r.ps_deg) << r.snr_db;
  }
}

TEST(TheveninSource, RecordsLargerThanEightThousandPointsAreSizedFromTheData) {
  // 16384 points: 8193 bins per spectrum, all of them fitted.
  const auto sol = acoustic::solve_thevenin_source(cavity_set(1, 16384, true_lengths),
                                                   default_options());
  ASSERT_TRUE(sol.ok);
  ASSERT_EQ(sol.src.ps.size(), 8193u);
  EXPECT_LT(worst_length_error(sol.lengths), 0.01);
  const source_errors e = compare_source(1, sol.src, 16384);
  EXPECT_LT(e.ps_mag, 0.01);
  EXPECT_LT(e.zs_deg, 1.0);
}

TEST(TheveninSource, RefusesInputsItCannotFit) {
  auto opt = default_options();
  auto p = cavity_set(0, 1024, true_lengths);
  struct bad {
    const char* what;
    std::vector<spectrum> p;
  };
  auto uneven = p;
  uneven[2].resize(300);
  auto not_pow2 = p;
  for (auto& s : not_pow2) s.resize(400);
  std::vector<spectrum> nine(9, p[0]);
  for (const bad& b : {bad{"one cavity", {p[0]}}, bad{"nine cavities", nine},
                       bad{"sizes differ", uneven}, bad{"no power of two", not_pow2}}) {
    EXPECT_FALSE(acoustic::solve_thevenin_source(b.p, opt).ok) << b.what;
  }
  acoustic::thevenin_source src;
  EXPECT_FALSE(acoustic::thevenin_fit(p, {1, 2}, {}, 1, 100, 1e-20, src));
  EXPECT_FALSE(acoustic::thevenin_fit(uneven, true_lengths, {}, 1, 100, 1e-20, src));
  EXPECT_TRUE(src.ps.empty());
  // A kmax beyond the data is cut to it.
  EXPECT_TRUE(acoustic::thevenin_fit(p, true_lengths, {}, rate / 1024, 1 << 20, 1e-20, src));
  EXPECT_EQ(src.ps.size(), p[0].size());
}

TEST(TheveninSource, TwoCavitiesAreSolvedExactlyWithoutIterating) {
  const std::vector<double> two = {1.7, 4.1};
  auto opt = default_options();
  const auto sol = acoustic::solve_thevenin_source(cavity_set(0, 2048, two), opt);
  ASSERT_TRUE(sol.ok);
  EXPECT_EQ(sol.iteration.iterations, 0);
  EXPECT_EQ(sol.lengths, sol.echo_lengths);
  // Given the true lengths the exact solver reproduces the sources to rounding.
  acoustic::thevenin_source src;
  ASSERT_TRUE(acoustic::thevenin_fit(cavity_set(0, 2048, two), two, opt.start, rate / 2048,
                                     1025, 1e-20, src));
  const source_errors e = compare_source(0, src, 2048);
  EXPECT_LT(e.ps_mag, 1e-9);
  EXPECT_LT(e.zs_mag, 1e-9);
}

// The result of an iteration is its best vertex: the lengths and the extra parameters
// that the final report showed, with the objective value reported there.
TEST(TheveninIteration, KeepsTheBestVertexOfTheExtendedPass) {
  for (auto extra : {acoustic::extra_params::diameter_temperature,
                     acoustic::extra_params::reflection, acoustic::extra_params::losses}) {
    SCOPED_TRACE(static_cast<int>(extra));
    auto p = cavity_set(0, 2048, true_lengths);
    add_noise(p, 50, 3);
    acoustic::iteration_options opt;
    opt.extra = extra;
    opt.max_iterations = 60;
    opt.extra_max_iterations = 60;
    std::vector<float> last;
    opt.progress = [&](const float* row, int n) { last.assign(row, row + n + 1); };
    acoustic::tube start;
    start.diameter = 0.78;
    start.temperature = 23;
    std::vector<double> lengths = {1.32, 2.05, 2.95, 3.75, 5.25};
    acoustic::thevenin_source src;
    const auto res = acoustic::iterate_thevenin(p, lengths, start, rate / 2048, opt, src);
    ASSERT_EQ(res.lengths.size(), 5u);
    const int n = extra == acoustic::extra_params::reflection ? 6 : 7;
    ASSERT_EQ(static_cast<int>(last.size()), n + 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(static_cast<float>(res.lengths[i]), last[i]);
    const auto& t = res.best_tube;
    switch (extra) {
      case acoustic::extra_params::diameter_temperature:
        EXPECT_EQ(static_cast<float>(t.diameter), last[5]);
        EXPECT_EQ(static_cast<float>(t.temperature), last[6]);
        break;
      case acoustic::extra_params::reflection:
        EXPECT_EQ(static_cast<float>(t.reflection), last[5]);
        EXPECT_LE(t.reflection, 1.000001);
        break;
      default:
        EXPECT_EQ(static_cast<float>(t.alpha_extra), last[5]);
        EXPECT_EQ(static_cast<float>(t.beta_extra), last[6]);
    }
    // Refitting at the returned values over the iteration's bins gives the reported best.
    acoustic::thevenin_source check;
    const double e = acoustic::thevenin_error(p, res.lengths, t, rate / 2048, opt.fit, true, check);
    EXPECT_NEAR(e, last[n], 1e-5 * last[n] + 1e-9);
    // And the result's error is the fit over all bins at those values.
    EXPECT_DOUBLE_EQ(res.error,
                     acoustic::thevenin_error(p, res.lengths, t, rate / 2048, opt.fit, false, check));
  }
}

TEST(TheveninIteration, AnEndReflectionAboveOneIsPenalised) {
  auto p = cavity_set(0, 1024, true_lengths);
  acoustic::tube t;
  acoustic::thevenin_source src;
  acoustic::fit_options fit;
  t.reflection = 1.0000005;
  EXPECT_LT(acoustic::thevenin_error(p, true_lengths, t, rate / 1024, fit, true, src), 1);
  t.reflection = 1.00001;
  EXPECT_EQ(acoustic::thevenin_error(p, true_lengths, t, rate / 1024, fit, true, src), 10000);
}

TEST(TheveninIteration, AnAbortStopsAtOnceAndSkipsTheExtendedPass) {
  auto p = cavity_set(0, 1024, true_lengths);
  acoustic::iteration_options opt;
  opt.extra = acoustic::extra_params::diameter_temperature;
  int polls = 0;
  opt.abort = [&] { return ++polls > 5; };
  std::vector<double> lengths = {1.32, 2.05, 2.95, 3.75, 5.25};
  acoustic::thevenin_source src;
  const auto res = acoustic::iterate_thevenin(p, lengths, {}, rate / 1024, opt, src);
  EXPECT_TRUE(res.aborted);
  EXPECT_EQ(res.iterations, 5);
  EXPECT_EQ(polls, 6);
  EXPECT_EQ(res.best_tube.diameter, acoustic::tube{}.diameter);
  EXPECT_EQ(src.ps.size(), p[0].size());
}

TEST(TheveninFit, CrosstalkIsTheMeanResidualAndLowersTheError) {
  auto p = cavity_set(0, 1024, true_lengths);
  const cplx leak(0.02, -0.01);  // a common pressure added to every cavity
  for (auto& s : p)
    for (size_t k = 1; k < s.size(); ++k) s[k] += leak;
  acoustic::fit_options with, without;
  without.crosstalk = false;
  acoustic::thevenin_source a, b;
  const double e_with = acoustic::thevenin_error(p, true_lengths, {}, rate / 1024, with, false, a);
  const double e_without =
      acoustic::thevenin_error(p, true_lengths, {}, rate / 1024, without, false, b);
  EXPECT_LT(e_with, e_without);
  for (size_t k = 1; k < a.px.size(); ++k) {
    cplx mean = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      const cplx z = acoustic::cavity_impedance(k * rate / 1024, true_lengths[i], {});
      mean += p[i][k] - a.ps[k] * z / (a.zs[k] + z);
    }
    EXPECT_NEAR(std::abs(a.px[k] - mean / 5.0), 0, 1e-12 + 1e-9 * std::abs(mean)) << k;
    EXPECT_EQ(b.px[k], 0.0);
  }
}

TEST(SmoothSpectrum, MovingAverageOverTheStatedBinsAndWidthLimit) {
  spectrum p(65);
  for (size_t k = 0; k < p.size(); ++k) p[k] = cplx(static_cast<double>(k * k), -1.0 * k);
  auto q = p;
  acoustic::smooth_spectrum(q, 4);  // h = 2: bins 2 .. 64 - 4 + 2 - 1 = 61
  for (size_t k = 0; k < p.size(); ++k) {
    if (k < 2 || k > 61) {
      EXPECT_EQ(q[k], p[k]) << k;
    } else {
      const cplx mean = (p[k - 2] + p[k - 1] + p[k] + p[k + 1]) / 4.0;
      EXPECT_NEAR(std::abs(q[k] - mean), 0, 1e-12) << k;
    }
  }
  auto one = p;
  acoustic::smooth_spectrum(one, 1);
  EXPECT_EQ(one, p);
  spectrum wide(129, 0.0);
  wide[64] = 1;
  acoustic::smooth_spectrum(wide, 40);  // as 32: the impulse spreads over 32 bins
  int nonzero = 0;
  for (cplx z : wide) nonzero += z != 0.0;
  EXPECT_EQ(nonzero, 32);
  EXPECT_NEAR(wide[64].real(), 1.0 / 32, 1e-12);
}

TEST(EchoLength, FindsTheCavityAndStopsAtTheSearchLimit) {
  // From about 1.2 cm up at 48 kHz (shorter cavities echo within the source's own ringing).
  for (double L : {1.5, 2.5, 4.4, 7.0, 10.0}) {
    const auto p = cavity_set(0, 4096, {L});
    const double got =
        acoustic::echo_length(p[0], 2048, acoustic::speed_of_sound(temp), rate, diam, 12);
    EXPECT_NEAR(got, L, 0.2) << L;
  }
  // A power falling geometrically has an autocorrelation that falls all the way: the peak
  // stays at the last lag of the search.
  spectrum flat(2049);
  for (size_t k = 0; k < flat.size(); ++k) flat[k] = std::pow(0.99, k / 2.0);
  const double lag = acoustic::speed_of_sound(temp) / rate / 2;
  const double got = acoustic::echo_length(flat, 2048, acoustic::speed_of_sound(temp), rate, diam, 12);
  EXPECT_NEAR(got, std::lround(12 / lag) * lag, lag);
  // No power of two, or too few values: no length.
  EXPECT_EQ(acoustic::echo_length(flat, 2000, 34616, rate, diam, 12), 0);
  EXPECT_EQ(acoustic::echo_length(spectrum(100), 128, 34616, rate, diam, 12), 0);
  // A search limit beyond the record is cut to its last lag.
  EXPECT_GT(acoustic::echo_length(flat, 8, 34616, rate, diam, 1e6), 0);
}

// ---- Load side -----------------------------------------------------------------------

// The probe's own source in a load, and a Thevenin source fitted from its cavities.
struct load_case {
  const char* what;
  probe::config cfg;
};

std::vector<load_case> loads() {
  probe::config cavity, ear, leaky;
  cavity.load = "cavity";
  cavity.cavity_length = 3.3;
  cavity.temperature = temp;
  ear.load = "ear";
  ear.temperature = temp;
  leaky = ear;
  leaky.leak_diameter = 0.05;
  return {{"cavity 3.3 cm", cavity}, {"ear", ear}, {"ear with a leak", leaky}};
}

TEST(LoadImpedance, KnownLoadsThroughAFittedSource) {
  for (int s = 0; s < 2; ++s) {
    const auto sol = acoustic::solve_thevenin_source(cavity_set(s, 4096, true_lengths),
                                                     default_options());
    ASSERT_TRUE(sol.ok);
    for (const load_case& lc : loads()) {
      SCOPED_TRACE(lc.what);
      const spectrum pl = recording(s, 4096, lc.cfg, probe::load_impedance);
      acoustic::load_options opt;  // the threshold program's references: no surge iteration
      opt.surge_iterations = 0;
      opt.minres = -1e9;
      opt.replace_ratio_outliers = false;
      acoustic::load_result r;
      ASSERT_EQ(acoustic::compute_load(sol.src, pl, sol.final_tube, rate, opt, r),
                acoustic::load_status::ok);
      double worst = 0;
      for (size_t k = 1; k < pl.size(); ++k) {
        const double f = k * rate / 4096;
        if (f < 500 || f > 10000) continue;
        const cplx z = probe::load_impedance(f, lc.cfg);
        worst = std::max(worst, std::abs(r.zl[k] / z - 1.0));
        // Forward pressure and intensity from the true load.
        const double z0 = probe::tube_z0(diam, temp);
        EXPECT_NEAR(std::abs(r.pr[k] - (1.0 + z0 / z) / 2.0), 0, 0.02 * std::abs(r.pr[k]));
        const double area_m2 = M_PI * diam * diam / 4 * 1e-4;
        const double intensity = std::norm(pl[k]) * (1.0 / z).real() / 1e5 / area_m2;  // W/m^2
        const double sil_true = std::sqrt(intensity / 1e-12) * 2e-5 / std::abs(pl[k]);
        EXPECT_NEAR(r.sil[k] / sil_true, 1, 0.02) << f;
      }
      std::printf("source %d, %s: |Zl/Z - 1| <= %.5f from 500 Hz to 10 kHz\n", s + 1, lc.what,
                  worst);
      EXPECT_LT(worst, 0.02);
    }
  }
}

TEST(LoadImpedance, DcTakesNoPartAndItsEntriesAreNeutral) {
  // A constant load curve: its surge impedance is that constant, whatever bin 0 holds.
  spectrum zl(2048, 260.0);
  zl[0] = 1e-9;
  EXPECT_NEAR(acoustic::surge_impedance(zl, 82.0, 60) / 260.0, 1, 1e-9);
  EXPECT_EQ(acoustic::surge_impedance(zl, 82.0, 0), 82.0);

  const auto sol = acoustic::solve_thevenin_source(cavity_set(0, 4096, true_lengths),
                                                   default_options());
  const spectrum pl = recording(0, 4096, loads()[1].cfg, probe::load_impedance);
  acoustic::load_result r;
  ASSERT_EQ(acoustic::compute_load(sol.src, pl, sol.final_tube, rate, {}, r),
            acoustic::load_status::ok);
  EXPECT_EQ(r.pr[0], cplx(1.0));
  EXPECT_EQ(r.zl[0], cplx(r.surge));
  EXPECT_EQ(r.pl[0], cplx(1e-9));
  EXPECT_EQ(r.pf[0], cplx(1e-9));
  EXPECT_EQ(r.sil[0], 1e-9);
  const auto t = acoustic::make_level_tables(r, 10000);
  EXPECT_EQ(t.size(), 2049);
  EXPECT_EQ(t.fpl_db[0], 0);
  EXPECT_EQ(t.conductance_db[0], -400);
}

TEST(LoadImpedance, EachSourcesRecordingPairsWithItsOwnTheveninData) {
  // Only source 1 was computed: source 2's arrays are as a fresh file holds them.
  const auto sol = acoustic::solve_thevenin_source(cavity_set(0, 2048, true_lengths),
                                                   default_options());
  acoustic::thevenin_source never;
  never.ps.assign(1025, 0.0);
  never.zs.assign(1025, 0.0);
  never.px.assign(1025, 0.0);
  const spectrum pl = recording(0, 2048, loads()[0].cfg, probe::load_impedance);
  acoustic::load_result r;
  EXPECT_EQ(acoustic::compute_load(never, pl, {}, rate, {}, r), acoustic::load_status::no_source);
  EXPECT_TRUE(r.zl.empty());
  EXPECT_EQ(acoustic::compute_load(sol.src, pl, sol.final_tube, rate, {}, r),
            acoustic::load_status::ok);
  for (size_t k = 0; k < r.zl.size(); ++k) {
    ASSERT_TRUE(std::isfinite(std::abs(r.zl[k])) && std::isfinite(std::abs(r.pr[k]))) << k;
    ASSERT_TRUE(std::isfinite(r.sil[k]));
  }
  // Other mismatches are refused too.
  spectrum shorter(pl.begin(), pl.begin() + 1024), bad = pl;
  bad[7] = cplx(NAN, 0);
  EXPECT_EQ(acoustic::compute_load(sol.src, shorter, {}, rate, {}, r),
            acoustic::load_status::sizes_differ);
  EXPECT_EQ(acoustic::compute_load(sol.src, bad, {}, rate, {}, r),
            acoustic::load_status::bad_recording);
  auto inf = sol.src;
  inf.zs[9] = cplx(INFINITY, 0);
  EXPECT_EQ(acoustic::compute_load(inf, pl, {}, rate, {}, r), acoustic::load_status::no_source);
}

TEST(LoadImpedance, MatchedLoadGivesUnitRatioAndTheSurgeIterationFindsTheSourceScale) {
  // A load equal to the tube's characteristic impedance (an endless tube).
  acoustic::tube t;
  const double z0 = acoustic::tube_z0(t);
  probe::config cfg;
  spectrum ps(1025), zs(1025), pl(1025);
  const double g_true = 1.25;  // the source has grown louder since its calibration
  for (size_t k = 1; k < pl.size(); ++k) {
    const double f = k * rate / 2048;
    ps[k] = probe::source_pressure(0, f, cfg);
    zs[k] = probe::source_impedance(0, f, cfg);
    pl[k] = g_true * ps[k] * z0 / (zs[k] + z0);
  }
  acoustic::thevenin_source src{ps, zs, spectrum(1025, 0.0)};
  acoustic::load_options opt;
  opt.surge_iterations = 0;  // references the tube itself: the louder source misleads ...
  acoustic::load_result r;
  ASSERT_EQ(acoustic::compute_load(src, pl, t, rate, opt, r), acoustic::load_status::ok);
  EXPECT_EQ(r.surge, z0);
  EXPECT_EQ(r.source_scale, 1.0);
  EXPECT_GT(std::abs(r.zl[100] / z0 - 1.0), 0.1);
  opt.surge_iterations = 30;  // ... the surge iteration finds its scale, and the load
  ASSERT_EQ(acoustic::compute_load(src, pl, t, rate, opt, r), acoustic::load_status::ok);
  EXPECT_NEAR(r.source_scale, g_true, 1e-6);
  EXPECT_NEAR(r.surge / z0, 1, 1e-6);
  for (size_t k = 1; k < pl.size(); ++k) {
    EXPECT_NEAR(std::abs(r.zl[k] / z0 - 1.0), 0, 1e-6) << k;
    EXPECT_NEAR(std::abs(r.pr[k] - 1.0), 0, 1e-6) << k;
  }
  // Unscaled, the same load through the true source gives pr = 1 and no reflection.
  for (size_t k = 1; k < pl.size(); ++k) pl[k] /= g_true;
  opt.surge_iterations = 0;
  ASSERT_EQ(acoustic::compute_load(src, pl, t, rate, opt, r), acoustic::load_status::ok);
  const auto tables = acoustic::make_level_tables(r, 1025);
  for (size_t k = 1; k < pl.size(); ++k) {
    EXPECT_NEAR(std::abs(r.pr[k] - 1.0), 0, 1e-9) << k;
    EXPECT_NEAR(tables.fpl_db[k], 0, 1e-7);
    EXPECT_LT(tables.rfl_db[k], -150);
    EXPECT_NEAR(tables.ipl_db[k], 0, 1e-7);
  }
}

TEST(LoadImpedance, MinresRaisesTheRealPartAndRatioOutliersAreReplaced) {
  acoustic::tube t;
  spectrum ps(257, 1.0), zs(257, cplx(100, 50)), pl(257);
  for (size_t k = 1; k < pl.size(); ++k) {
    const cplx z(k == 40 ? -500.0 : 20.0, 3000.0 / k);  // one bin with a negative resistance
    pl[k] = ps[k] * z / (zs[k] + z);
  }
  pl[100] *= 1e-6;  // a drop-out: its Zl, and so its ratio, is far off
  acoustic::thevenin_source src{ps, zs, spectrum(257, 0.0)};
  acoustic::load_options opt;
  opt.surge_iterations = 0;
  opt.minres = 10;
  opt.replace_ratio_outliers = false;
  acoustic::load_result r;
  ASSERT_EQ(acoustic::compute_load(src, pl, t, rate, opt, r), acoustic::load_status::ok);
  EXPECT_NEAR(r.zl[40].real(), 10, 1e-9);
  EXPECT_NEAR(r.zl[41].real(), 20, 1e-9);
  const cplx raw100 = r.pr[100];
  opt.replace_ratio_outliers = true;
  ASSERT_EQ(acoustic::compute_load(src, pl, t, rate, opt, r), acoustic::load_status::ok);
  EXPECT_NE(r.pr[100], raw100);
  EXPECT_NEAR(std::abs(r.pr[100] - (r.pr[99] + r.pr[101]) / 2.0), 0, 1e-12);
  // The default lower limit leaves a negative resistance, whose intensity factor has a floor.
  opt.minres = -1000;
  ASSERT_EQ(acoustic::compute_load(src, pl, t, rate, opt, r), acoustic::load_status::ok);
  EXPECT_NEAR(r.zl[40].real(), -500, 1e-9);
  EXPECT_EQ(r.sil[40], 1e-9);
}

TEST(LevelCorrections, LookupsAreBoundedAndCalibrationRecordsConverted) {
  acoustic::load_result r;
  r.z0 = 100;
  r.pr = {1.0, cplx(0.5, 0.5), cplx(2.0, 0), 1e-12};
  r.zl = {100.0, cplx(50, 50), cplx(300, 0), cplx(1e45, 0)};
  r.sil = {1e-9, 2.0, 0.5, 1e-9};
  const auto t = acoustic::make_level_tables(r, 3);  // the record is shorter
  ASSERT_EQ(t.size(), 3);
  EXPECT_NEAR(t.fpl_db[1], 20 * std::log10(std::sqrt(0.5)), 1e-12);
  EXPECT_NEAR(t.sil_db[2], 20 * std::log10(0.5), 1e-12);
  EXPECT_NEAR(t.rfl_db[2], 20 * std::log10(200.0 / 400.0), 1e-12);
  EXPECT_NEAR(t.ipl_db[1], 20 * std::log10(2 * std::sqrt(0.5)), 1e-12);
  EXPECT_NEAR(t.conductance_db[1], 10 * std::log10(0.01), 1e-12);
  EXPECT_EQ(acoustic::make_level_tables(r, 4).fpl_db[3], -180);
  EXPECT_EQ(acoustic::make_level_tables(r, 4).conductance_db[3], -400);

  // Bin k = round(f npts / rate), half away from zero; only 1 <= k < n is corrected.
  struct q {
    double f;
    bool corrected;
    int bin;
  };
  const int npts = 64;
  const double fs = 6400;  // 100 Hz per bin
  for (const q c : {q{150, true, 2}, q{149.9, true, 1}, q{100, true, 1}, q{40, false, 0},
                    q{250, false, 3}, q{-100, false, -1}, q{1e300, false, 0}, q{NAN, false, 0}}) {
    const auto lv = acoustic::lookup_levels(t, c.f, npts, fs, 70);
    if (c.corrected) {
      EXPECT_NEAR(lv.fpl, 70 + t.fpl_db[c.bin], 1e-12) << c.f;
      EXPECT_NEAR(lv.sil, 70 + t.sil_db[c.bin], 1e-12) << c.f;
      EXPECT_NEAR(lv.ipl, 70 + t.ipl_db[c.bin], 1e-12) << c.f;
      EXPECT_EQ(lv.rfl, t.rfl_db[c.bin]) << c.f;
      EXPECT_EQ(lv.conductance, t.conductance_db[c.bin]) << c.f;
    } else {
      EXPECT_EQ(lv.fpl, 70) << c.f;
      EXPECT_EQ(lv.sil, 70) << c.f;
      EXPECT_EQ(lv.ipl, 70) << c.f;
      EXPECT_EQ(lv.rfl, 0) << c.f;
      EXPECT_EQ(lv.conductance, -400) << c.f;
    }
  }
  EXPECT_EQ(acoustic::lookup_levels(acoustic::level_tables{}, 100, npts, fs, 55).sil, 55);

  std::vector<float> mag = {1, 1, 1, 1, 9}, ph = {0, 0.5f, 0, 0, 9};
  acoustic::apply_level_unit(mag.data(), ph.data(), 5, r, acoustic::level_unit::fpl);
  EXPECT_FLOAT_EQ(mag[1], static_cast<float>(std::sqrt(0.5)));
  EXPECT_FLOAT_EQ(ph[1], static_cast<float>(0.5 + M_PI / 4));
  EXPECT_FLOAT_EQ(mag[3], 1e-9f);  // below the floor: 1e-9, phase 0
  EXPECT_EQ(ph[3], 0);
  EXPECT_EQ(mag[4], 9);  // beyond the load's bins: untouched
  mag = {1, 1, 1, 1, 9};
  acoustic::apply_level_unit(mag.data(), ph.data(), 5, r, acoustic::level_unit::sil);
  EXPECT_FLOAT_EQ(mag[1], 2);
  EXPECT_FLOAT_EQ(mag[2], 0.5);
}

}  // namespace
