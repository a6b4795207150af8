// The emissions' truth against computations of its own: the model's steady state
// (model::truth) at the record's bins equals what platform/probe/README.md says each
// emission is, worked out here from the documented formulas (the distortion product's
// closed form with its gain law; the reflection's drives through the wavelets' analytic
// spectrum) rather than through the model's own functions.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "platform/probe/model.h"
#include "platform/probe/physics.h"
#include "tests/probe/probe_util.h"

namespace {

using namespace plat::probe;
using probe_test::dft_bin;
using cd = std::complex<double>;

constexpr double rate = 48000;
constexpr int n = 4096;

// The documented gain law: 0 dB at a stimulus power of 60 dB SPL, -2 dB per dB from 20 to
// 60 dB SPL (+80 dB at 20 and below), -2.5 dB per dB above 60.
double gain_db(double level_db) {
  if (level_db <= 20) return 80;
  if (level_db <= 60) return -2 * (level_db - 60);
  return -2.5 * (level_db - 60);
}

double db(double x) { return 20 * std::log10(x); }

// The cosine phasor of a periodic record at bin k.
cd phasor(const std::vector<double>& x, int k) { return dft_bin(x.data(), n, k) * (2.0 / n); }

// The peak pressure a and phase of one primary at the microphone from its volts.
cd primary(const model& m, int source, int k, double volts, double phase) {
  return m.response(source, k * rate / n) * std::polar(volts, phase);
}

// F2 on output 0 and F1 on output 1, as the DPOAE test plays them, at given levels (dB SPL
// of each primary at the microphone); p1 and p2 are the primaries' phasors there.
constexpr double ph1 = -1.1, ph2 = 0.4;
struct primaries {
  std::vector<double> st;
  cd p1, p2;
};
primaries two_tones(const model& m, int k1, double l1, int k2, double l2) {
  const double a1 = p_ref * std::sqrt(2.0) * std::pow(10.0, l1 / 20);
  const double a2 = p_ref * std::sqrt(2.0) * std::pow(10.0, l2 / 20);
  const double v1 = a1 / std::abs(m.response(1, k1 * rate / n));
  const double v2 = a2 / std::abs(m.response(0, k2 * rate / n));
  primaries p;
  p.st.resize(2 * n);
  for (int i = 0; i < n; ++i) {
    p.st[2 * i] = v2 * std::cos(2 * M_PI * k2 * i / n + ph2);
    p.st[2 * i + 1] = v1 * std::cos(2 * M_PI * k1 * i / n + ph1);
  }
  p.p1 = primary(m, 1, k1, v1, ph1);
  p.p2 = primary(m, 0, k2, v2, ph2);
  return p;
}

// The documented distortion worked out afresh at the record's bins, from the linear
// pressure p of one period: the ear's level estimate (p^2 through one pole of 10 ms, in its
// periodic steady state, here through the transform of p^2), the gain law at the larger of
// the estimate and p^2 / 8, dp.scale dp.k / 3 g p^3, delayed by dp.delay; its phasor at bin k.
cd documented_dp(const config& cfg, const std::vector<double>& p, int k) {
  const double a = 1 - std::exp(-1 / (0.010 * rate)), b = 1 - a;
  std::vector<cd> tw(n);
  for (int i = 0; i < n; ++i) tw[i] = std::polar(1.0, -2 * M_PI * i / n);
  std::vector<cd> spec(n, 0.0);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) spec[j] += p[i] * p[i] * tw[static_cast<size_t>(i) * j % n];
    spec[j] *= a / (1.0 - b * tw[j]);
  }
  std::vector<double> dp(n);
  for (int i = 0; i < n; ++i) {
    cd e = 0;
    for (int j = 0; j < n; ++j) e += spec[j] * std::conj(tw[static_cast<size_t>(i) * j % n]);
    const double level = std::max(e.real() / n, p[i] * p[i] / 8);
    const double g = std::pow(10.0, gain_db(10 * std::log10(level / (p_ref * p_ref))) / 20);
    dp[i] = cfg.dp_scale * cfg.dp_k / 3 * g * p[i] * p[i] * p[i];
  }
  const int delay = static_cast<int>(std::lround(cfg.dp_delay * 1e-3 * rate));
  return phasor(dp, k) * std::polar(1.0, -2 * M_PI * k * delay / n);
}

struct dp_case {
  double f2, l1, l2, tol_db, tol_deg;
};

class DistortionProductTruth : public testing::TestWithParam<dp_case> {};

TEST_P(DistortionProductTruth, TwoFOneMinusFTwoHasTheDocumentedLevelAndPhase) {
  const dp_case& c = GetParam();
  config cfg = probe_test::quiet();
  cfg.load = "cavity";
  cfg.dp_scale = 1.5;
  model m(cfg);
  const int k2 = static_cast<int>(std::lround(c.f2 * n / rate));
  const int k1 = static_cast<int>(std::lround(k2 / 1.22)), kdp = 2 * k1 - k2;
  const primaries pr = two_tones(m, k1, c.l1, k2, c.l2);
  const steady_state t = m.truth(pr.st.data(), 2, n);
  const cd p1 = pr.p1, p2 = pr.p2;
  const double a1 = std::abs(p1), a2 = std::abs(p2);
  const double power = (a1 * a1 + a2 * a2) / 2;
  const double g = std::pow(10.0, gain_db(10 * std::log10(power / (p_ref * p_ref))) / 20);
  const int delay = static_cast<int>(std::lround(cfg.dp_delay * 1e-3 * rate));
  const cd want = std::polar(cfg.dp_scale * cfg.dp_k * g * a1 * a1 * a2 / 4,
                             2 * std::arg(p1) - std::arg(p2) - 2 * M_PI * kdp * delay / n);
  const cd got = phasor(t.dp, kdp);
  EXPECT_NEAR(db(std::abs(got / want)), 0, c.tol_db);
  EXPECT_NEAR(std::arg(got / want) * 180 / M_PI, 0, c.tol_deg);
  // Exactly what the documented model makes.
  EXPECT_LT(std::abs(got / documented_dp(cfg, t.linear, kdp) - 1.0), 1e-6);
  // The model's own closed form is the same law.
  EXPECT_NEAR(dp_amplitude(cfg, a1, a2) / std::abs(want), 1, 1e-9);
  // The primaries are the linear response: the distortion's own terms at them are small.
  EXPECT_NEAR(std::abs(phasor(t.linear, k1) / p1), 1, 1e-6);
}

// The knees of the gain law sit at stimulus powers of 20 and 60 dB SPL; two equal primaries
// of L dB SPL make a power of L + 3 dB. The ear's 10 ms power estimate ripples at the
// primaries' difference frequency, which moves the product a little off the closed form at
// low frequencies (the tolerances are what README.md states).
INSTANTIATE_TEST_SUITE_P(
    Levels, DistortionProductTruth,
    testing::Values(dp_case{2000, 57, 57, 0.05, 5},   // the reference: g = 1
                    dp_case{2000, 37, 37, 0.05, 5},   // +40 dB
                    dp_case{2000, 65, 55, 0.05, 5},   // above the upper knee
                    dp_case{4000, 75, 75, 0.05, 3},
                    dp_case{1000, 45, 35, 0.1, 8},
                    dp_case{1000, 12, 5, 0.1, 8},     // below the lower knee: the cubic times 10^4
                    dp_case{500, 60, 50, 0.25, 18},
                    dp_case{8000, 50, 40, 0.05, 3}));

// The growth that the gain law makes: 3 dB/dB below 20 dB SPL, 1 dB/dB up to 60, 0.5 above.
TEST(DistortionProductTruth, GrowthOfEqualPrimaries) {
  config cfg = probe_test::quiet();
  cfg.load = "cavity";
  cfg.dp_scale = 1;
  model m(cfg);
  const int k2 = 171, k1 = 140, kdp = 2 * k1 - k2;
  auto level = [&](double l) {
    const primaries pr = two_tones(m, k1, l, k2, l);
    return db(std::abs(phasor(m.truth(pr.st.data(), 2, n).dp, kdp)));
  };
  EXPECT_NEAR((level(12) - level(2)) / 10, 3, 0.02);
  EXPECT_NEAR((level(47) - level(27)) / 20, 1, 0.02);
  EXPECT_NEAR((level(87) - level(67)) / 20, 0.5, 0.02);
}

// The running model makes what its truth says, also with the compressive law.
TEST(DistortionProductTruth, TheRecordingFollowsTheTruth) {
  config cfg = probe_test::quiet();
  cfg.load = "cavity";
  cfg.dp_scale = 1;
  model m(cfg);
  m.start(rate, plat::vcard::converters());
  const int k2 = 171, k1 = 140, kdp = 2 * k1 - k2;
  const primaries pr = two_tones(m, k1, 62, k2, 55);
  const std::vector<double> rec = probe_test::record_periodic_stereo(m, pr.st, n, 4);
  const steady_state t = m.truth(pr.st.data(), 2, n);
  const cd got = phasor(rec, kdp) * std::polar(1.0, 2 * M_PI * kdp * m.filter_delay() / n) /
                 cfg.mic_sensitivity;
  EXPECT_LT(std::abs(got / phasor(t.dp, kdp) - 1.0), 1e-3);
}

// The reflection filter's spectrum from the wavelets' analytic transform: each Gaussian
// wavelet sampled at the rate is, to far below the tolerance, the rate times its continuous
// transform; scaled to unit rms gain over 1 to 4 kHz at 50 Hz steps.
struct reflection {
  std::vector<wavelet> w;
  double rate_;
  double scale = 1;
  reflection(const config& cfg, double r) : w(reflection_wavelets(cfg, r)), rate_(r) {
    double sum = 0;
    int count = 0;
    for (double f = 1000; f <= std::min(4000.0, 0.4 * r); f += 50, ++count) sum += std::norm(raw(f));
    scale = 1 / std::sqrt(sum / count);
  }
  cd raw(double f) const {
    cd h = 0;
    for (const wavelet& x : w) {
      const double s2 = 2 * M_PI * M_PI * x.width * x.width;
      h += x.amp * x.width * std::sqrt(2 * M_PI) / 2 * std::polar(1.0, -2 * M_PI * f * x.delay) *
           (std::polar(1.0, x.phase) * std::exp(-s2 * (f - x.freq) * (f - x.freq)) +
            std::polar(1.0, -x.phase) * std::exp(-s2 * (f + x.freq) * (f + x.freq)));
    }
    return h * rate_;
  }
  cd at(double f) const { return raw(f) * scale; }
};

TEST(ReflectionTruth, WaveletsSpanTheEmissionBand) {
  config cfg;
  const std::vector<wavelet> w = reflection_wavelets(cfg, rate);
  ASSERT_EQ(w.size(), 30u);
  EXPECT_NEAR(w.front().freq, 700, 1e-9);
  EXPECT_NEAR(w.back().freq, 6000, 1e-9);
  for (const wavelet& x : w) {
    EXPECT_GE(x.delay, 0.0024);  // centred 2.4 to 9.3 ms after the stimulus
    EXPECT_LE(x.delay, 0.0093);
  }
  cfg.seed = 2;
  EXPECT_NE(reflection_wavelets(cfg, rate)[0].phase, w[0].phase) << "the seed sets the pattern";
}

// TE: the pressure through te.scale * 0.01 * p / (1 + (p / knee)^2)^(1/4), then the
// reflection filter. A click far below the knee (linear) and far above it (compressed).
TEST(TransientEvokedTruth, DriveThroughTheReflectionAtEveryBin) {
  for (double click : {0.002, 2.0}) {
    SCOPED_TRACE(click);
    config cfg = probe_test::quiet();
    cfg.te_scale = 2;
    model m(cfg);
    std::vector<double> st(2 * n, 0.0);
    st[2 * 10] = st[2 * 10 + 1] = click;
    const steady_state t = m.truth(st.data(), 2, n);
    const double knee = p_ref * std::pow(10.0, cfg.te_knee / 20);
    double peak = 0;
    std::vector<double> u(n);
    for (int i = 0; i < n; ++i) {
      const double p = t.linear[i];
      peak = std::max(peak, std::abs(p));
      u[i] = cfg.te_scale * 0.01 * p / std::pow(1 + (p / knee) * (p / knee), 0.25);
    }
    EXPECT_EQ(peak > 3 * knee, click > 1) << "the loud click is in the compressed range";
    const reflection r(cfg, rate);
    double worst = 0, biggest = 0;
    for (int k = 1; k < n / 2; ++k) {
      const cd want = dft_bin(u.data(), n, k) * r.at(k * rate / n);
      const cd got = dft_bin(t.te.data(), n, k);
      worst = std::max(worst, std::abs(got - want));
      biggest = std::max(biggest, std::abs(want));
    }
    EXPECT_GT(biggest, 0);
    EXPECT_LT(worst, 1e-5 * biggest);
  }
}

// SF: the pressure times sf.scale * 0.015 / sqrt(1 + P / knee^2), P the stimulus power,
// through the reflection filter; a second tone or a higher level suppresses it.
TEST(StimulusFrequencyTruth, SuppressedByTheStimulusPower) {
  config cfg = probe_test::quiet();
  cfg.load = "cavity";
  cfg.sf_scale = 1.5;
  model m(cfg);
  const reflection r(cfg, rate);
  const int kp = 100, ks = 215;  // 1.17 kHz probe, 2.52 kHz suppressor
  struct row {
    double vp, vs;
  } rows[] = {{0.001, 0}, {0.001, 0.05}, {0.05, 0}, {0.2, 0.2}};
  for (const row& w : rows) {
    SCOPED_TRACE(w.vs);
    std::vector<double> st(2 * n);
    for (int i = 0; i < n; ++i) {
      st[2 * i] = w.vp * std::cos(2 * M_PI * kp * i / n);
      st[2 * i + 1] = w.vs * std::cos(2 * M_PI * ks * i / n);
    }
    const steady_state t = m.truth(st.data(), 2, n);
    const cd pp = primary(m, 0, kp, w.vp, 0), ps = primary(m, 1, ks, w.vs, 0);
    const double power = (std::norm(pp) + std::norm(ps)) / 2;
    const double knee2 = std::pow(p_ref * std::pow(10.0, cfg.sf_knee / 20), 2);
    const cd want = cfg.sf_scale * 0.015 / std::sqrt(1 + power / knee2) * r.at(kp * rate / n) * pp;
    // The 10 ms power estimate ripples at twice the probe's frequency: 0.05 dB.
    EXPECT_LT(std::abs(phasor(t.sf, kp) / want - 1.0), 6e-3) << w.vp;
  }
}

}  // namespace
