// The emission averager's own input filter through the real chain: a third-order Bessel high
// pass (the design every test of the program installs on both inputs) at the lowest corner
// the designer accepts, at the lowest and the highest rate of the card. The settings take any
// corner, so the designer's threshold is the lowest corner that gives a filter; the rates run
// from the card's lowest to its highest. The sums must be the cavity's truth times the
// filter's response, computed here from the Bessel polynomial itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/iir.h"
#include "platform/card.h"
#include "platform/probe/model.h"
#include "tests/xfer/chain/chain_util.h"

namespace {

using namespace chain;
using cplx = std::complex<double>;

// Third-order Bessel high pass of the bilinear transform s = (1 - 1/z) / (1 + 1/z), the low
// pass's poles with the zeros at DC, unit gain at the Nyquist frequency: with the reverse
// Bessel polynomial theta(u) = u^3 + 6 u^2 + 15 u + 15 whose roots, divided by 15^(1/3), are
// the prototype's poles, H = u^3 / theta(u) at u = 15^(1/3) s / tan(pi fc / 2).
cplx bessel3_high_pass(double fc, double bin_fraction) {
  const cplx z1 = std::polar(1.0, -2 * M_PI * bin_fraction);
  const cplx s = (1.0 - z1) / (1.0 + z1);
  const cplx u = std::cbrt(15.0) * s / std::tan(M_PI * fc / 2);
  return u * u * u / (((u + 6.0) * u + 15.0) * u + 15.0);
}

class InputFilterChain : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { dsp_reset_state(); }
  void TearDown() override { dsp_reset_state(); }
  card_settings settings_;
};

TEST_P(InputFilterChain, LowestCornerRunsAsDesigned) {
  settings_.write(
      "load = cavity\ncavity.length = 2.5\nnoise.level = off\n"
      "dp.scale = 0\nte.scale = 0\nsf.scale = 0\n");
  const int rate = GetParam();
  const card_devices d = find_card_devices();
  ASSERT_GE(d.wave, 0);

  // The program's design: type 1 (Bessel), order 3, high pass, on both inputs.
  const float fc = 0.0013f;  // in units of the Nyquist frequency
  const int order = 3;
  float b[order + 1], a[order + 1];
  ASSERT_EQ(iir_bessel(&fc, b, a, order, iir_high_pass), order);
  dsp_filter_set f{};
  for (int c = 0; c < 2; ++c) {
    f.den[c] = a;
    f.num[c] = b;
    f.order[c] = order;
  }
  dsp_set_filters(f);

  run_spec s;
  s.device = d.wave;
  s.rate = rate;
  s.n = 4096;
  s.count = 3;
  s.skip = 2;  // settles the filter
  s.inputs = 2;  // both filtered, as the program runs them (input 1 reads 0 here)
  // Tones on the lowest bins, around the corner (bin 2.7), and sparsely up to 20 kHz, so that
  // each stands well above the sums' integer steps.
  std::vector<int> bins;
  const int top = std::min(static_cast<int>(0.4 * s.n), 20000 * s.n / rate);
  const std::vector<double> low = multisine(s.n, 1, 1, 6, 0.25, 11, &bins);
  s.stim[0] = multisine(s.n, 16, 16, top, 0.25, 12, &bins);
  for (int i = 0; i < s.n; ++i) s.stim[0][i] += low[i];
  const run_result r = run_transfer(s);
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.rate, rate);

  auto* m = dynamic_cast<plat::probe::model*>(plat::vcard::open_card().side);
  ASSERT_NE(m, nullptr);
  std::vector<double> da(2 * s.n, 0.0);
  for (int i = 0; i < s.n; ++i) da[2 * i] = r.da_volts[0][i];
  const plat::probe::steady_state t = m->truth(da.data(), 2, s.n);
  const int latency = plat::card::current_converters().latency;
  const std::vector<cplx> truth = spectrum(t.volts);
  const std::vector<cplx> got = spectrum(r.sums[0]);
  // Each sum is count readings truncated toward zero: an error below count per sample, the
  // same in every segment, whose spectrum stays (with a wide margin) below q on any bin.
  const double q = 3 * s.count * std::sqrt(s.n);
  int stopped = 0, bad = 0;
  for (int k : bins) {
    const cplx h = bessel3_high_pass(fc, static_cast<double>(k) / s.n);
    const cplx unfiltered = truth[k] * (s.count * std::ldexp(1.0, 23) / r.ad_fs[0]) *
                            std::polar(1.0, -2 * M_PI * k * latency / s.n);
    const cplx want = unfiltered * h;
    if (std::abs(h) < 0.1) ++stopped;
    // 0.005 is 0.04 dB or 0.3 degrees of the filtered response; 0.001 of the unfiltered one
    // holds the bins below the corner to their attenuation.
    const double allowed = 0.005 * std::abs(want) + 0.001 * std::abs(unfiltered) + q;
    if (std::abs(got[k] - want) > allowed && ++bad <= 5)
      ADD_FAILURE() << "bin " << k << ": " << got[k] << " instead of " << want << " (|H| "
                    << std::abs(h) << ")";
  }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(stopped, 0) << "the lowest bins lie below the corner";
}

INSTANTIATE_TEST_SUITE_P(CardRates, InputFilterChain, testing::Values(8000, 192000),
                         [](const testing::TestParamInfo<int>& i) {
                           return "Rate" + std::to_string(i.param);
                         });

}  // namespace
