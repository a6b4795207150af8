#include "dsp/iir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/dsp_state.h"

namespace {

constexpr double pi = 3.14159265358979323846;
using cplx = std::complex<double>;

// Frequency response of b/a at f (units of the Nyquist frequency), from the coefficients.
cplx response(const float* b, const float* a, int count, double f) {
  cplx z1 = std::polar(1.0, -pi * f), num = 0, den = 0, zk = 1;
  for (int i = 0; i < count; ++i, zk *= z1) {
    num += static_cast<double>(b[i]) * zk;
    den += static_cast<double>(a[i]) * zk;
  }
  return num / den;
}

// How far |H(f)| may move when every coefficient is rounded to single precision (a few
// units of rounding of each term, to first order), so that the checks below hold the design
// to what float coefficients can carry and no more. Negative when the first-order view does
// not hold: the rounding of the denominator alone may then change it by more than 1 %.
double rounding_bound(const float* b, const float* a, int count, double f) {
  cplx z1 = std::polar(1.0, -pi * f), den = 0, zk = 1;
  double sb = 0, sa = 0;
  for (int i = 0; i < count; ++i, zk *= z1) {
    den += static_cast<double>(a[i]) * zk;
    sb += std::fabs(b[i]);
    sa += std::fabs(a[i]);
  }
  double unit = 4 * std::ldexp(1.0, -24);
  if (unit * sa / std::abs(den) > 0.01) return -1;
  double h = std::abs(response(b, a, count, f));
  return unit * (sb + h * sa) / std::abs(den) + 1e-6;
}

// |H(f)| is want, to the rounding of the coefficients; false when float coefficients cannot
// tell (then nothing is checked).
bool expect_gain(const float* b, const float* a, int count, double f, double want) {
  double bound = rounding_bound(b, a, count, f);
  if (bound < 0) return false;
  EXPECT_NEAR(std::abs(response(b, a, count, f)), want, bound) << "at f = " << f;
  return true;
}

struct Design {
  std::vector<float> b, a;
  int result;
};

Design run(int (*designer)(const float*, float*, float*, int, int), std::vector<float> fc,
           int order, int mode) {
  int size = (mode >= 2 ? 2 * order + 1 : order + 1) + 1;  // one sentinel past the end
  Design d{std::vector<float>(size, 99.0f), std::vector<float>(size, 99.0f), 0};
  d.result = designer(fc.data(), d.b.data(), d.a.data(), order, mode);
  return d;
}

TEST(IirButter, SecondOrderAtHalfNyquist) {
  Design d = run(iir_butter, {0.5f}, 2, iir_low_pass);
  ASSERT_EQ(d.result, 2);
  const double b[] = {0.292893, 0.585786, 0.292893}, a[] = {1.0, 0.0, 0.171573};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(d.b[i], b[i], 1e-6) << i;
    EXPECT_NEAR(d.a[i], a[i], 1e-6) << i;
  }
  EXPECT_EQ(d.b[3], 99.0f);  // nothing written past order + 1
  EXPECT_NEAR(std::abs(response(d.b.data(), d.a.data(), 3, 0.0)), 1.0, 1e-6);
  EXPECT_NEAR(20 * std::log10(std::abs(response(d.b.data(), d.a.data(), 3, 0.5))), -3.0103,
              1e-4);
}

TEST(IirButter, FirstOrderFromItsRealPole) {
  for (float fc : {0.05f, 0.3f, 0.8f}) {
    Design d = run(iir_butter, {fc}, 1, iir_low_pass);
    ASSERT_EQ(d.result, 1);
    double x = -std::tan(pi * fc / 2);  // the pole -1, pre-warped
    double a1 = (x + 1) / (x - 1), g = (1 + a1) / 2;
    EXPECT_FLOAT_EQ(d.a[0], 1.0f);
    EXPECT_NEAR(d.a[1], a1, 1e-6);
    EXPECT_NEAR(d.b[0], g, 1e-6);
    EXPECT_NEAR(d.b[1], g, 1e-6);
  }
}

// Gain 1 at DC (low pass) or Nyquist (high pass), 1/sqrt(2) (-3 dB) at the cutoff and 0 at
// the stop end, for a spread of orders and cutoffs.
TEST(IirButter, ResponsesOfLowAndHighPasses) {
  int checked = 0, cases = 0;
  for (int order = 1; order <= 10; ++order) {
    for (float fc : {0.02f, 0.1f, 0.37f, 0.7f}) {
      for (int mode : {iir_low_pass, iir_high_pass}) {
        Design d = run(iir_butter, {fc}, order, mode);
        ASSERT_EQ(d.result, order);
        SCOPED_TRACE(testing::Message() << "order " << order << " fc " << fc << " mode " << mode);
        const float *b = d.b.data(), *a = d.a.data();
        EXPECT_EQ(a[0], 1.0f);
        double pass = mode == iir_low_pass ? 0 : 1;
        checked += expect_gain(b, a, order + 1, pass, 1.0);
        checked += expect_gain(b, a, order + 1, 1 - pass, 0.0);
        checked += expect_gain(b, a, order + 1, fc, std::sqrt(0.5));
        cases += 3;
      }
    }
  }
  EXPECT_GT(checked, cases * 3 / 4);  // only low cutoffs at high orders are out of reach
}

// The product of the prototype pole magnitudes is 1, so the analog denominator's constant
// term, Sum a / Sum (-1)^i a from the digital coefficients, is tan(pi fc / 2)^order.
TEST(IirDesign, PoleMagnitudeRuleFromTheCoefficients) {
  int checked = 0;
  for (auto designer : {iir_bessel, iir_butter}) {
    for (int order = 1; order <= 16; ++order) {
      for (float fc : {0.05f, 0.2f, 0.5f, 0.8f}) {
        Design d = run(designer, {fc}, order, iir_high_pass);
        ASSERT_EQ(d.result, order);
        double sum = 0, alt = 0, abs_sum = 0, sign = 1;
        for (int i = 0; i <= order; ++i, sign = -sign) {
          sum += d.a[i];
          alt += sign * d.a[i];
          abs_sum += std::fabs(d.a[i]);
        }
        double tol = 4 * std::ldexp(1.0, -24) * abs_sum * (1 / std::fabs(sum) + 1 / std::fabs(alt));
        if (tol > 0.01) continue;  // beyond what float coefficients hold
        ++checked;
        double w = std::tan(pi * fc / 2);
        EXPECT_NEAR(std::log(sum / alt), order * std::log(w), tol + 1e-9)
            << "order " << order << " fc " << fc;
      }
    }
  }
  EXPECT_GT(checked, 2 * 16 * 4 / 2);
}

TEST(IirBessel, UnitGainAtThePassEnd) {
  int checked = 0;
  for (int order = 1; order <= 16; ++order) {
    for (float fc : {0.1f, 0.3f, 0.6f}) {
      Design lp = run(iir_bessel, {fc}, order, iir_low_pass);
      Design hp = run(iir_bessel, {fc}, order, iir_high_pass);
      ASSERT_EQ(lp.result, order);
      ASSERT_EQ(hp.result, order);
      SCOPED_TRACE(testing::Message() << "order " << order << " fc " << fc);
      checked += expect_gain(lp.b.data(), lp.a.data(), order + 1, 0, 1.0);
      checked += expect_gain(lp.b.data(), lp.a.data(), order + 1, 1, 0.0);
      checked += expect_gain(hp.b.data(), hp.a.data(), order + 1, 1, 1.0);
      checked += expect_gain(hp.b.data(), hp.a.data(), order + 1, 0, 0.0);
    }
  }
  EXPECT_GT(checked, 16 * 3 * 4 * 8 / 10);
}

// The stored poles, scaled back by theta_n(0)^(1/n), are the roots of the reverse Bessel
// polynomial theta_n(s) = sum_k (2n - k)! / (2^(n - k) k! (n - k)!) s^k.
TEST(IirBessel, PoleTableFollowsThePolynomialRule) {
  for (int n = 1; n <= 16; ++n) {
    const double* p = bessel_prototype(n);
    ASSERT_NE(p, nullptr);
    std::vector<long double> theta(n + 1);
    for (int k = 0; k <= n; ++k) {
      long double v = 1;  // (2n - k)! / ((n - k)! k! 2^(n - k))
      for (int i = n - k + 1; i <= 2 * n - k; ++i) v *= i;
      for (int i = 2; i <= k; ++i) v /= i;
      for (int i = 0; i < n - k; ++i) v /= 2;
      theta[k] = v;
    }
    long double scale = std::pow(theta[0], 1.0L / n);
    // Expand prod (s - scale p_i) from the table.
    std::vector<std::complex<long double>> poly{1};
    double last_imag = 1e9;
    auto times_root = [&](std::complex<long double> r) {
      poly.push_back(0);
      for (size_t i = poly.size() - 1; i > 0; --i) poly[i] = poly[i - 1] - r * poly[i];
      poly[0] = -r * poly[0];
    };
    for (int k = 0; k + 1 < n; k += 2) {
      EXPECT_LT(p[k], 0.0);
      EXPECT_GT(p[k + 1], 0.0);
      EXPECT_LT(p[k + 1], last_imag) << "pairs by decreasing imaginary part";
      last_imag = p[k + 1];
      std::complex<long double> r(p[k] * scale, p[k + 1] * scale);
      times_root(r);
      times_root(std::conj(r));
    }
    if (n % 2) times_root(std::complex<long double>(p[n - 1] * scale, 0));
    for (int k = 0; k <= n; ++k) {
      EXPECT_NEAR(static_cast<double>(poly[k].real() / theta[k]), 1.0, 1e-9)
          << "order " << n << " coefficient " << k;
      EXPECT_NEAR(static_cast<double>(poly[k].imag() / theta[k]), 0.0, 1e-9);
    }
  }
  EXPECT_EQ(bessel_prototype(0), nullptr);
  EXPECT_EQ(bessel_prototype(17), nullptr);
  const double* p4 = bessel_prototype(4);
  const double first4[] = {-0.657211, 0.830161, -0.904759, 0.270919};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(p4[i], first4[i], 1e-6);
  EXPECT_NEAR(bessel_prototype(3)[2], -0.941600, 1e-6);
}

TEST(IirDesign, CutoffThresholds) {
  // Bessel refuses 0.001 and writes nothing; Butterworth designs it.
  Design d = run(iir_bessel, {0.001f}, 4, iir_high_pass);
  EXPECT_EQ(d.result, 0);
  for (float v : d.b) EXPECT_EQ(v, 99.0f);
  for (float v : d.a) EXPECT_EQ(v, 99.0f);
  EXPECT_EQ(run(iir_butter, {0.001f}, 4, iir_high_pass).result, 4);
  // Equality passes; just below is refused.
  EXPECT_EQ(run(iir_bessel, {0.0013f}, 2, iir_low_pass).result, 2);
  EXPECT_EQ(run(iir_bessel, {std::nextafter(0.0013f, 0.0f)}, 2, iir_low_pass).result, 0);
  EXPECT_EQ(run(iir_butter, {1e-6f}, 2, iir_low_pass).result, 2);
  EXPECT_EQ(run(iir_butter, {std::nextafter(1e-6f, 0.0f)}, 2, iir_low_pass).result, 0);
  // Orders and modes outside the designers' range write nothing.
  using designer_fn = int (*)(const float*, float*, float*, int, int);
  struct { designer_fn designer; int order, mode; } bad_cases[] = {
      {iir_bessel, 17, 0}, {iir_bessel, 0, 0}, {iir_butter, 0, 1}, {iir_butter, 2, 4},
      {iir_bessel, 2, -1}};
  for (auto c : bad_cases) {
    Design bad = run(c.designer, {0.2f, 0.4f}, c.order, c.mode);
    EXPECT_EQ(bad.result, 0);
    EXPECT_EQ(bad.b[0], 99.0f);
  }
}

TEST(IirDesign, BandPassAndBandStop) {
  for (auto designer : {iir_butter, iir_bessel}) {
    Design bp = run(designer, {0.1f, 0.6f}, 4, iir_band_pass);
    ASSERT_EQ(bp.result, 4);
    EXPECT_EQ(bp.b[9], 99.0f);  // 9 coefficients, no more
    EXPECT_NE(bp.b[8], 99.0f);
    EXPECT_FLOAT_EQ(bp.a[0], 1.0f);
    EXPECT_TRUE(expect_gain(bp.b.data(), bp.a.data(), 9, 0.0, 0.0));
    EXPECT_TRUE(expect_gain(bp.b.data(), bp.a.data(), 9, 1.0, 0.0));

    Design bs = run(designer, {0.1f, 0.6f}, 4, iir_band_stop);
    ASSERT_EQ(bs.result, 4);
    EXPECT_EQ(bs.a[9], 99.0f);
    EXPECT_TRUE(expect_gain(bs.b.data(), bs.a.data(), 9, 0.0, 1.0));
    EXPECT_TRUE(expect_gain(bs.b.data(), bs.a.data(), 9, 1.0, 1.0));
  }
  // Butterworth: the band pass is the product of a high pass at the lower edge and a low pass
  // at the upper one, the band stop their parallel sum; at each frequency of a sweep the
  // responses follow from the Butterworth magnitudes.
  Design bp = run(iir_butter, {0.1f, 0.6f}, 4, iir_band_pass);
  Design bs = run(iir_butter, {0.1f, 0.6f}, 4, iir_band_stop);
  auto lp_mag = [](double f, double fc) {
    return 1 / std::sqrt(1 + std::pow(std::tan(pi * f / 2) / std::tan(pi * fc / 2), 8));
  };
  auto hp_mag = [](double f, double fc) {
    return 1 / std::sqrt(1 + std::pow(std::tan(pi * fc / 2) / std::tan(pi * f / 2), 8));
  };
  for (double f = 0.05; f < 1; f += 0.05) {
    EXPECT_TRUE(expect_gain(bp.b.data(), bp.a.data(), 9, f, hp_mag(f, 0.1) * lp_mag(f, 0.6)));
  }
  // In the middle of the stop band the two branches cancel to well below either alone.
  double mid = 2 / pi * std::atan(std::sqrt(std::tan(pi * 0.05) * std::tan(pi * 0.3)));
  EXPECT_LT(std::abs(response(bs.b.data(), bs.a.data(), 9, mid)), 0.05);
}

// Designs that cannot run stably or whose coefficients floats cannot hold are refused and
// write nothing: a cutoff at or beyond the Nyquist frequency puts poles on or outside the
// unit circle; a low pass of order 10 at fc 1e-5 has a numerator of about 1e-52; a high pass
// of order 150 at fc 0.01 denominator values near C(150, 75), about 1e44.
TEST(IirDesign, RefusesWhatCannotRunOrBeHeld) {
  using designer_fn = int (*)(const float*, float*, float*, int, int);
  struct {
    designer_fn designer;
    float fc0, fc1;
    int order, mode;
  } refused[] = {{iir_butter, 1.0f, 0, 2, iir_low_pass},  {iir_butter, 1.5f, 0, 3, iir_high_pass},
                 {iir_bessel, NAN, 0, 3, iir_high_pass},  {iir_butter, 0.1f, 1.2f, 2, iir_band_pass},
                 {iir_bessel, 0.1f, 1.0f, 4, iir_band_stop}, {iir_butter, 1e-5f, 0, 10, iir_low_pass},
                 {iir_butter, 0.01f, 0, 150, iir_high_pass}};
  for (auto c : refused) {
    SCOPED_TRACE(testing::Message() << "fc " << c.fc0 << " " << c.fc1 << " order " << c.order);
    Design d = run(c.designer, {c.fc0, c.fc1}, c.order, c.mode);
    EXPECT_EQ(d.result, 0);
    for (float v : d.b) ASSERT_EQ(v, 99.0f);
    for (float v : d.a) ASSERT_EQ(v, 99.0f);
  }
  // Next to those limits the designs are made.
  EXPECT_EQ(run(iir_butter, {0.999f}, 2, iir_low_pass).result, 2);
  EXPECT_EQ(run(iir_butter, {1e-3f}, 10, iir_low_pass).result, 10);
  EXPECT_EQ(run(iir_butter, {1e-5f}, 10, iir_high_pass).result, 10);
  EXPECT_EQ(run(iir_butter, {0.01f}, 120, iir_high_pass).result, 120);
  // A value below the float range that is negligible beside the others (the last
  // denominator value of an order 80 low pass at fc 0.5 is about 6e-41) loses nothing.
  EXPECT_EQ(run(iir_butter, {0.5f}, 80, iir_low_pass).result, 80);
}

// Gain of a structure for a cosine at f (units of the Nyquist frequency), run for a few
// blocks from a zero state and fitted over the last.
double tone_gain(const iir_structure& s, double f) {
  const int n = 2048;
  std::vector<double> state(s.state_size(), 0.0), x(n), scratch(n);
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < n; ++i) x[i] = std::cos(pi * f * (static_cast<double>(n) * k + i));
    iir_run(s, state.data(), x.data(), scratch.data(), n);
  }
  double xc = 0, xs = 0, cc = 0, ss = 0;
  for (int i = 0; i < n; ++i) {
    const double t = pi * f * (7.0 * n + i), c = std::cos(t), sn = std::sin(t);
    xc += x[i] * c;
    xs += x[i] * sn;
    cc += c * c;
    ss += sn * sn;
  }
  return std::hypot(xc / cc, ss > 1e-9 ? xs / ss : 0.0);
}

// Largest pole radius of a structure, from each stage's denominator (orders 1 and 2).
double largest_radius(const iir_structure& s) {
  double r = 0;
  for (const auto& branch : s.branches)
    for (const iir_stage& st : branch) {
      if (st.order() == 1) {
        r = std::max(r, std::fabs(st.a[1]));
        continue;
      }
      EXPECT_EQ(st.order(), 2);
      const cplx d = std::sqrt(cplx(st.a[1] * st.a[1] - 4 * st.a[2]));
      r = std::max({r, std::abs((-st.a[1] + d) / 2.0), std::abs((-st.a[1] - d) / 2.0)});
    }
  return r;
}

// The worst cases of the float coefficients (their polynomials have poles on or outside the
// unit circle) run as their sections: a unit step through the high pass dies away, a tone at
// half the Nyquist frequency passes at the design's gain, nothing grows.
TEST(IirRunnable, LowCornersRunAsTheirSections) {
  using designer_fn = int (*)(const float*, float*, float*, int, int);
  struct {
    designer_fn designer;
    float fc;
    int order;
  } cases[] = {{iir_bessel, 0.0013f, 3}, {iir_bessel, 0.0019f, 3}, {iir_butter, 0.0013f, 6},
               {iir_butter, 0.02f, 6},   {iir_butter, 1e-6f, 10},  {iir_bessel, 0.0013f, 10}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "order " << c.order << " fc " << c.fc);
    Design d = run(c.designer, {c.fc}, c.order, iir_high_pass);
    ASSERT_EQ(d.result, c.order);
    iir_structure s;
    ASSERT_TRUE(iir_runnable(d.b.data(), d.a.data(), c.order + 1, s));
    ASSERT_EQ(s.branches.size(), 1u);
    EXPECT_EQ(s.branches[0].size(), static_cast<size_t>((c.order + 1) / 2));
    EXPECT_EQ(s.state_size(), c.order);
    EXPECT_LT(largest_radius(s), 1.0);

    // From the steady state of a constant input: its step response decays to nothing.
    std::vector<double> state(s.state_size(), 0.0), x(4096), scratch(4096);
    double peak = 0, last = 0;
    const int blocks = c.fc < 1e-3f ? 0 : 200;  // 1e-6 settles over millions of samples
    for (int k = 0; k < blocks; ++k) {
      std::fill(x.begin(), x.end(), 1.0);
      iir_run(s, state.data(), x.data(), scratch.data(), 4096);
      for (double v : x) peak = std::max(peak, std::fabs(v));
      last = std::fabs(x.back());
    }
    if (blocks) {
      EXPECT_LT(peak, 2.0);
      EXPECT_LT(last, 1e-9);
    }
    // A tone at half the Nyquist frequency: the analog high pass prod s / (s - w p) at
    // s = j tan(pi / 4), w = tan(pi fc / 2), from the prototype's poles p.
    std::vector<cplx> poles;
    for (int k = 0; k + 1 < c.order; k += 2) {
      const cplx p = c.designer == iir_bessel
                         ? cplx(bessel_prototype(c.order)[k], bessel_prototype(c.order)[k + 1])
                         : std::polar(1.0, pi / 2 + pi * (k + 1) / (2.0 * c.order));
      poles.push_back(p);
      poles.push_back(std::conj(p));
    }
    if (c.order % 2) poles.push_back(c.designer == iir_bessel ? bessel_prototype(c.order)[c.order - 1] : -1.0);
    const cplx sj(0, 1);
    cplx h = 1;
    for (cplx p : poles) h *= sj / (sj - std::tan(pi * c.fc / 2) * p);
    const double amp = tone_gain(s, 0.5);
    EXPECT_NEAR(amp, std::abs(h), 1e-9);
  }
}

// The sections are found for the coefficients of any of the last designs, not only the
// newest: the program designs both input filters before it installs them.
TEST(IirRunnable, FindsEarlierDesignsAndTakesOtherCoefficientsAsTheyAre) {
  Design first = run(iir_bessel, {0.0013f}, 3, iir_high_pass);
  Design second = run(iir_butter, {0.0015f}, 6, iir_high_pass);
  ASSERT_EQ(first.result, 3);
  ASSERT_EQ(second.result, 6);
  iir_structure s;
  ASSERT_TRUE(iir_runnable(first.b.data(), first.a.data(), 4, s));
  EXPECT_EQ(s.branches[0].size(), 2u) << "a second-order and a first-order section";
  ASSERT_TRUE(iir_runnable(second.b.data(), second.a.data(), 7, s));
  EXPECT_EQ(s.branches[0].size(), 3u);

  // The same coefficients with one changed are no design: taken as they are, and this
  // polynomial has a pole outside the unit circle.
  std::vector<float> a = second.a;
  a[3] = std::nextafter(a[3], 0.0f);
  EXPECT_FALSE(iir_runnable(second.b.data(), a.data(), 7, s));
  EXPECT_TRUE(s.branches.empty());

  // Coefficients of a stable filter that no designer made run as one stage.
  const float b1[] = {1.0f, 0.0f}, a1[] = {1.0f, -0.5f};
  ASSERT_TRUE(iir_runnable(b1, a1, 2, s));
  ASSERT_EQ(s.branches.size(), 1u);
  ASSERT_EQ(s.branches[0].size(), 1u);
  EXPECT_EQ(s.branches[0][0].a, (std::vector<double>{1.0, -0.5}));
  EXPECT_EQ(s.branches[0][0].b, (std::vector<double>{1.0, 0.0}));
  // A pole on the unit circle, or past it, does not run; a0 is taken as 1 whatever it says.
  const float on[] = {1.0f, -1.0f}, out[] = {1.0f, 1.0f, 1.01f}, b2[] = {1, 0, 0},
              a0_ignored[] = {7.0f, -0.5f};
  EXPECT_FALSE(iir_runnable(b1, on, 2, s));
  EXPECT_FALSE(iir_runnable(b2, out, 3, s));
  ASSERT_TRUE(iir_runnable(b1, a0_ignored, 2, s));
  EXPECT_EQ(s.branches[0][0].a[0], 1.0);
}

// A band stop runs as its two branches in parallel: DC and Nyquist pass, the middle of the
// stop band is gone.
TEST(IirRunnable, BandStopRunsItsTwoBranches) {
  Design d = run(iir_butter, {0.1f, 0.6f}, 4, iir_band_stop);
  ASSERT_EQ(d.result, 4);
  iir_structure s;
  ASSERT_TRUE(iir_runnable(d.b.data(), d.a.data(), 9, s));
  ASSERT_EQ(s.branches.size(), 2u);
  auto gain_at = [&](double f) { return tone_gain(s, f); };
  EXPECT_NEAR(gain_at(0.0), 1.0, 1e-6);
  EXPECT_NEAR(gain_at(1.0), 1.0, 1e-6);
  double mid = 2 / pi * std::atan(std::sqrt(std::tan(pi * 0.05) * std::tan(pi * 0.3)));
  EXPECT_LT(gain_at(mid), 0.05);
}

// The transfer layer runs what iir_runnable gives: the program's own design at its lowest
// corner as its two sections; coefficients with a pole outside the unit circle not at all,
// so that channel runs unfiltered rather than filling the sums with garbage.
TEST(IirRunnable, TransferLayerInstallsTheSectionsOrNothing) {
  Design d = run(iir_bessel, {0.0013f}, 3, iir_high_pass);
  ASSERT_EQ(d.result, 3);
  const float unstable_b[] = {1, 0, 0}, unstable_a[] = {1, -2.5f, 1.5f};  // poles 1.5 and 1
  dsp_filter_set f{};
  f.num[0] = d.b.data();
  f.den[0] = d.a.data();
  f.order[0] = 3;
  f.num[1] = unstable_b;
  f.den[1] = unstable_a;
  f.order[1] = 2;
  testing::internal::CaptureStderr();
  dsp_set_filters(f);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(dsp_state.filter[0].order, 3);
  ASSERT_EQ(dsp_state.filter[0].run.branches.size(), 1u);
  EXPECT_EQ(dsp_state.filter[0].run.branches[0].size(), 2u);
  EXPECT_LT(largest_radius(dsp_state.filter[0].run), 1.0);
  EXPECT_EQ(dsp_state.filter[0].z, std::vector<double>(3, 0.0));
  EXPECT_EQ(dsp_state.filter[1].order, 0);
  EXPECT_TRUE(dsp_state.filter[1].run.branches.empty());
  EXPECT_NE(said.find("channel 2"), std::string::npos) << said;
  dsp_reset_state();
}

// --- periodic filter ---

TEST(ButterPeriodic, HighPassOfAConstantIsZeroFromTheFirstSample) {
  std::vector<float> x(1000, 1234.5f);
  ASSERT_EQ(butter_filter_periodic(x.data(), 1000, 0.02, 6, 1), 1000);
  for (int i = 0; i < 1000; ++i) ASSERT_NEAR(x[i], 0.0f, 1e-3) << i;
}

TEST(ButterPeriodic, RefusesAndLeavesTheRecord) {
  struct { int order; double fc; } cases[] = {{1, 0.1}, {0, 0.1}, {6, 0.0}, {6, -0.1}};
  for (auto c : cases) {
    std::vector<float> x = {1, 2, 3, 4};
    EXPECT_EQ(butter_filter_periodic(x.data(), 4, c.fc, c.order, 0), 0);
    EXPECT_EQ(x, (std::vector<float>{1, 2, 3, 4}));
  }
  EXPECT_EQ(butter_filter_periodic(nullptr, 0, 0.1, 2, 0), 0);
}

// A sine of whole periods comes out as the same sine, scaled by the Butterworth magnitude
// |H|^2 = 1 / (1 + (tan(pi f) / tan(pi fc))^(2N)) (high pass: the ratio inverted), from the
// first sample on.
TEST(ButterPeriodic, SineOfWholePeriods) {
  const int n = 1024;
  struct { int order; int hp; double fc; int cycles; } cases[] = {
      {2, 0, 0.05, 40}, {6, 0, 0.05, 60}, {6, 0, 0.1, 100}, {2, 1, 0.05, 30},
      {6, 1, 0.05, 60}, {6, 1, 0.2, 150}, {3, 0, 0.1, 80}};
  for (auto c : cases) {
    double f = static_cast<double>(c.cycles) / n;
    std::vector<float> x(n);
    for (int t = 0; t < n; ++t) x[t] = static_cast<float>(1000 * std::sin(2 * pi * f * t));
    ASSERT_EQ(butter_filter_periodic(x.data(), n, c.fc, c.order, c.hp), n);
    int order = c.order & ~1;
    double ratio = std::tan(pi * f) / std::tan(pi * c.fc);
    if (c.hp) ratio = 1 / ratio;
    double gain = 1 / std::sqrt(1 + std::pow(ratio, 2 * order));
    // Fit a sinusoid at f and look at what is left over.
    double re = 0, im = 0;
    for (int t = 0; t < n; ++t) {
      re += x[t] * std::cos(2 * pi * f * t);
      im += x[t] * std::sin(2 * pi * f * t);
    }
    re *= 2.0 / n;
    im *= 2.0 / n;
    SCOPED_TRACE(testing::Message() << "order " << c.order << " hp " << c.hp << " f " << f);
    EXPECT_NEAR(std::hypot(re, im) / 1000, gain, 1e-4);
    double worst = 0;
    for (int t = 0; t < n; ++t)
      worst = std::max(worst, std::fabs(x[t] - (re * std::cos(2 * pi * f * t) +
                                                 im * std::sin(2 * pi * f * t))));
    EXPECT_LT(worst, 0.05);
  }
}

TEST(Conversions, InPlace) {
  int32_t ints[] = {0, 1, -1, 123456, -2000000000, 16777217};
  int_to_float(ints, 6);
  float f[6];
  std::memcpy(f, ints, sizeof f);
  const float want[] = {0.0f, 1.0f, -1.0f, 123456.0f, -2000000000.0f, 16777216.0f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f[i], want[i]);

  float g[] = {-2.7f, 2.7f, -0.5f, 1e10f, -1e10f, NAN, 2147483520.0f};
  float_to_int(g, 7);
  int32_t r[7];
  std::memcpy(r, g, sizeof r);
  const int32_t want_i[] = {-2, 2, 0, INT32_MAX, INT32_MIN, 0, 2147483520};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r[i], want_i[i]) << i;
}

}  // namespace
