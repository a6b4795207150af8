// The ear's emissions: distortion products of the closed form, a transient-evoked
// response whose nonlinear derived response matches the model's truth, and sums of
// separate device opens that differ by the noise only.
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

constexpr double rate = 48000;
constexpr int n = 4096;
constexpr int k1 = 140, k2 = 171, kdp = 2 * k1 - k2;  // f2 / f1 = 1.22

// F2 on output 0, F1 on output 1, as the DPOAE test plays them.
std::vector<double> primaries(double v1, double ph1, double v2, double ph2) {
  std::vector<double> st(2 * n);
  for (int i = 0; i < n; ++i) {
    st[2 * i] = v2 * std::cos(2 * M_PI * k2 * i / n + ph2);
    st[2 * i + 1] = v1 * std::cos(2 * M_PI * k1 * i / n + ph1);
  }
  return st;
}

// The recorded cosine phasor at bin k, in pascals at the microphone, with the converter
// filter's lag taken out.
std::complex<double> phasor(const std::vector<double>& rec, int k, const model& m) {
  return dft_bin(rec.data(), n, k) * std::polar(2.0 / n, 2 * M_PI * k * m.filter_delay() / n) /
         m.current()->cfg.mic_sensitivity;
}

struct dp_case {
  double v1, ph1, v2, ph2, k;
};

class PureCubic : public testing::TestWithParam<dp_case> {};

TEST_P(PureCubic, TwoF1MinusF2HasTheClosedForm) {
  const dp_case& c = GetParam();
  config cfg = probe_test::quiet();
  cfg.dp_cubic = true;
  cfg.dp_scale = 1;
  cfg.dp_k = c.k;
  model m(cfg);
  plat::vcard::converters conv;
  m.start(rate, conv);
  std::vector<double> st = primaries(c.v1, c.ph1, c.v2, c.ph2);
  std::vector<double> rec = probe_test::record_periodic_stereo(m, st, n, 3);
  // The primaries' pressures at the microphone: F1 from source 2 (output 1), F2 from
  // source 1 (output 0).
  const std::complex<double> p1 = m.response(1, k1 * rate / n) * std::polar(c.v1, c.ph1);
  const std::complex<double> p2 = m.response(0, k2 * rate / n) * std::polar(c.v2, c.ph2);
  // The recording holds what the truth says at the primaries too (where the cubic's own
  // terms add to the linear response).
  steady_state t = m.truth(st.data(), 2, n);
  for (int k : {k1, k2}) {
    const std::complex<double> tk = dft_bin(t.total().data(), n, k) * (2.0 / n);
    EXPECT_LT(std::abs(phasor(rec, k, m) / tk - 1.0), 1e-4) << k;
  }
  const double a1 = std::abs(p1), a2 = std::abs(p2);
  const int delay = static_cast<int>(std::lround(cfg.dp_delay * 1e-3 * rate));
  const std::complex<double> want =
      std::polar(c.k * a1 * a1 * a2 / 4,
                 2 * std::arg(p1) - std::arg(p2) - 2 * M_PI * kdp * delay / n);
  const std::complex<double> got = phasor(rec, kdp, m);
  const std::complex<double> r = got / want;
  EXPECT_LT(std::abs(20 * std::log10(std::abs(r))), 0.01);
  EXPECT_LT(std::abs(std::arg(r)) * 180 / M_PI, 0.1);
  // The truth reports it as the distortion part.
  const std::complex<double> tdp = dft_bin(t.dp.data(), n, kdp) * (2.0 / n);
  EXPECT_LT(std::abs(tdp / want - 1.0), 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Primaries, PureCubic,
                         testing::Values(dp_case{0.02, 0.0, 0.01, 0.0, 40},
                                         dp_case{0.02, 1.0, 0.01, 0.0, 40},  // F1 phase moved
                                         dp_case{0.03, -2.0, 0.02, 0.7, 5},
                                         dp_case{0.005, 0.3, 0.005, 2.5, 400}));

// With the compressive setting the distortion product grows steeply at low levels and
// ever more slowly at high levels.
TEST(Compressive, GrowthSlowsWithLevel) {
  config cfg = probe_test::quiet();
  cfg.dp_scale = 1;
  model m(cfg);
  plat::vcard::converters conv;
  m.start(rate, conv);
  std::vector<double> level;
  for (double l2 : {30.0, 45.0, 60.0, 75.0}) {
    // L1 = L2 + 10 dB, as pressures at the microphone.
    const double a2 = p_ref * std::sqrt(2.0) * std::pow(10.0, l2 / 20);
    const double a1 = a2 * std::pow(10.0, 0.5);
    const double v2 = a2 / std::abs(m.response(0, k2 * rate / n));
    const double v1 = a1 / std::abs(m.response(1, k1 * rate / n));
    std::vector<double> st = primaries(v1, 0, v2, 0);
    steady_state t = m.truth(st.data(), 2, n);
    level.push_back(20 * std::log10(std::abs(dft_bin(t.dp.data(), n, kdp)) * 2.0 / n));
  }
  const double s1 = (level[1] - level[0]) / 15, s2 = (level[2] - level[1]) / 15,
               s3 = (level[3] - level[2]) / 15;
  EXPECT_GT(s1, 0.9);
  EXPECT_LT(s2, s1);
  EXPECT_LT(s3, s2);
  EXPECT_GT(s3, 0.1);
  EXPECT_LT(s3, 0.8);
}

// Each device open starts from a quiet ear but keeps its state: the same stimulus played
// in two opens gives the same sums but for the noise.
TEST(SeparateOpens, SumsDifferByNoiseOnly) {
  for (bool noise : {false, true}) {
    config cfg;  // the default ear, all emissions on
    cfg.noise_on = noise;
    model m(cfg);
    plat::vcard::converters conv;
    std::vector<double> st = primaries(0.02, 0.3, 0.01, 0.1);
    std::vector<double> sums[2];
    for (int open = 0; open < 2; ++open) {
      m.start(rate, conv);
      const int periods = 9;
      std::vector<double> da(2 * n * periods), ad(n * periods);
      for (int i = 0; i < n * periods; ++i) {
        da[2 * i] = st[2 * (i % n)];
        da[2 * i + 1] = st[2 * (i % n) + 1];
      }
      m.process(da.data(), 2, ad.data(), 1, n * periods);
      sums[open].assign(n, 0.0);
      for (int p = 1; p < periods; ++p)  // the first period is skipped, as the programs do
        for (int i = 0; i < n; ++i) sums[open][i] += ad[p * n + i];
    }
    if (!noise) {
      double peak = 0;
      for (int i = 0; i < n; ++i) {
        peak = std::max(peak, std::abs(sums[0][i]));
        ASSERT_NEAR(sums[0][i], sums[1][i], 1e-6 * peak) << i;
      }
      continue;
    }
    // With noise: the difference has the spectrum of noise alone, everywhere, also at the
    // primaries and the distortion product.
    const double sigma = m.current()->noise_sigma * cfg.mic_sensitivity;
    const double expect = 2 * 8 * sigma * sigma * n;  // E|D_k|^2 of the difference of two sums
    double mean = 0;
    int bins = 0;
    for (int k = 20; k < 400; ++k, ++bins)
      mean += std::norm(dft_bin(sums[0].data(), n, k) - dft_bin(sums[1].data(), n, k));
    mean /= bins;
    EXPECT_NEAR(10 * std::log10(mean / expect), 0, 0.5);
    for (int k : {k1, k2, kdp})
      EXPECT_LT(std::norm(dft_bin(sums[0].data(), n, k) - dft_bin(sums[1].data(), n, k)),
                20 * expect)
          << k;
  }
}

// A click train in the "+1 +1 +1 -3" presentation: the derived response (the sum of the
// four sub-buffers) cancels the linear response and keeps the compressive emission.
TEST(TransientEvoked, DerivedResponseMatchesTruthAndVanishesWhenOff) {
  const int npts = 1024, sub = 4;
  std::vector<double> st(2 * npts * sub, 0.0);
  const double factor[sub] = {1, 1, 1, -3};
  for (int j = 0; j < sub; ++j) {
    st[2 * (j * npts + 8)] = 0.6 * factor[j];
    st[2 * (j * npts + 9)] = 0.6 * factor[j];
  }
  auto derived = [&](const std::vector<double>& v, int shift) {
    std::vector<double> d(npts, 0.0);
    for (int j = 0; j < sub; ++j)
      for (int i = 0; i < npts; ++i)
        d[i] += v[((j * npts + i - shift) % (npts * sub) + npts * sub) % (npts * sub)];
    return d;
  };
  config cfg;
  cfg.noise_on = false;
  model m(cfg);
  plat::vcard::converters conv;
  m.start(rate, conv);
  std::vector<double> rec = probe_test::record_periodic_stereo(m, st, npts * sub, 3);
  steady_state t = m.truth(st.data(), 2, npts * sub);
  std::vector<double> got = derived(rec, 0), want = derived(t.volts, m.filter_delay());
  std::vector<double> te = derived(t.te, 0), lin = derived(t.linear, 0);
  double peak_resp = 0, peak_d = 0, err = 0, te_win = 0, lin_win = 0;
  for (int i = 0; i < npts; ++i) peak_resp = std::max(peak_resp, std::abs(rec[i]));
  for (int i = 0; i < npts; ++i) {
    peak_d = std::max(peak_d, std::abs(want[i]));
    err = std::max(err, std::abs(got[(i + m.filter_delay()) % npts] - want[(i + m.filter_delay()) % npts]));
    if (i > 0.004 * rate && i < 0.018 * rate) {
      te_win = std::max(te_win, std::abs(te[i]));
      lin_win = std::max(lin_win, std::abs(lin[i]));
    }
  }
  EXPECT_LT(err, 1e-3 * peak_d);
  EXPECT_GT(peak_d, 1e-4 * peak_resp);       // the emission survives the derivation
  EXPECT_GT(te_win, 1e-6);                    // pascals, in the emission's window
  EXPECT_LT(lin_win, 1e-9 * peak_resp);       // the linear response cancels
  // Switched off: nothing is left.
  config off = probe_test::quiet();
  model q(off);
  q.start(rate, conv);
  std::vector<double> rec0 = probe_test::record_periodic_stereo(q, st, npts * sub, 3);
  std::vector<double> d0 = derived(rec0, 0);
  for (int i = 0; i < npts; ++i) ASSERT_LT(std::abs(d0[i]), 1e-5 * peak_resp) << i;
}

// The reflection is suppressed by a second tone and compressed by a higher level.
TEST(StimulusFrequency, SuppressedByASecondToneAndByLevel) {
  config cfg = probe_test::quiet();
  cfg.sf_scale = 1;
  model m(cfg);
  plat::vcard::converters conv;
  m.start(rate, conv);
  const int kp = 100, ks = 110;
  auto sf_at_probe = [&](double vp, double vs) {
    std::vector<double> st(2 * n);
    for (int i = 0; i < n; ++i) {
      st[2 * i] = vp * std::cos(2 * M_PI * kp * i / n);
      st[2 * i + 1] = vs * std::cos(2 * M_PI * ks * i / n);
    }
    steady_state t = m.truth(st.data(), 2, n);
    return std::abs(dft_bin(t.sf.data(), n, kp)) * 2.0 / n / vp;  // per volt of probe
  };
  const double alone = sf_at_probe(0.001, 0), suppressed = sf_at_probe(0.001, 0.05),
               loud = sf_at_probe(0.05, 0);
  EXPECT_GT(alone, 0);
  EXPECT_LT(suppressed, 0.5 * alone);
  EXPECT_LT(loud, 0.5 * alone);
}

}  // namespace
