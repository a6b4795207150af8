// Noise of a set spectral level from a seeded generator that lives across device opens,
// and artifact bursts of a set rate and peak.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/probe/fft.h"
#include "platform/probe/model.h"
#include "platform/probe/physics.h"
#include "tests/probe/probe_util.h"

namespace {

using namespace plat::probe;

// Plays zeros on both outputs and returns what input 0 records. Each call moves the model on, so
// successive calls give consecutive stretches of one recording.
std::vector<double> silent(model& m, int frames) {
  std::vector<double> da(2 * frames, 0.0), ad(frames);
  m.process(da.data(), 2, ad.data(), 1, frames);
  return ad;
}

// The parameter is the noise level in dB re p_ref, in a band 1 Hz wide.
class NoiseLevel : public testing::TestWithParam<double> {};

TEST_P(NoiseLevel, SpectralLevelMatchesTheSetting) {
  const double rate = 48000, level = GetParam();
  config cfg = probe_test::quiet();
  cfg.noise_on = true;
  cfg.noise_level = level;
  model m(cfg);
  plat::vcard::converters conv;
  m.start(rate, conv);
  const int n = 1024, records = 64;
  std::vector<double> power(n / 2, 0.0);
  fft<double> f(n);
  std::vector<std::complex<double>> x(n);
  for (int r = 0; r < records; ++r) {
    std::vector<double> rec = silent(m, n);
    // Volts become pascals here, so the power can be compared with p_ref.
    for (int i = 0; i < n; ++i) x[i] = rec[i] / cfg.mic_sensitivity;
    f.forward(x.data());
    for (int k = 1; k < n / 2; ++k) power[k] += std::norm(x[k]);
  }
  // One-sided density in Pa^2/Hz, as a level in a 1 Hz band, over bands of 32 bins.
  double all = 0;
  // With n = 1024 the bands start at bins 1, 33, ... 449: 15 bands, hence the 32 * 15 below. Bins
  // 481 to 511 fill no whole band and are left out.
  for (int b = 1; b + 32 <= n / 2; b += 32) {
    double sum = 0;
    // White noise of variance s^2 has a mean |X|^2 of n s^2, and its one-sided density is 2 s^2 /
    // rate; the division by records averages the 64 spectra.
    for (int k = b; k < b + 32; ++k) sum += 2 * power[k] / (records * n * rate);
    all += sum;
    EXPECT_NEAR(10 * std::log10(sum / 32 / (p_ref * p_ref)), level, 0.5) << "bins from " << b;
  }
  EXPECT_NEAR(10 * std::log10(all / (32 * 15) / (p_ref * p_ref)), level, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Levels, NoiseLevel, testing::Values(-30.0, -15.0, 10.0));

TEST(Noise, SameSeedSameSamplesAndStateCarriesOverOpens) {
  config cfg = probe_test::quiet();
  cfg.noise_on = true;
  cfg.seed = 5;
  plat::vcard::converters conv;
  model a(cfg), b(cfg);
  a.start(48000, conv);
  b.start(48000, conv);
  std::vector<double> a1 = silent(a, 3000);
  // Reopening goes on with the same generator: no restart, no repeat.
  a.start(48000, conv);
  std::vector<double> a2 = silent(a, 3000);
  // One run of 6000 frames must equal two of 3000 with an open between them, sample for sample.
  std::vector<double> b12 = silent(b, 6000);
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(a1[i], b12[i]) << i;
    ASSERT_EQ(a2[i], b12[3000 + i]) << i;
  }
  EXPECT_NE(a1[10], a2[10]);
  cfg.seed = 6;
  model c(cfg);
  c.start(48000, conv);
  std::vector<double> c1 = silent(c, 3000);
  int same = 0;
  for (int i = 0; i < 3000; ++i) same += c1[i] == a1[i];
  EXPECT_EQ(same, 0);
}

TEST(Artifacts, BurstsAtTheSetRateAndPeak) {
  const double rate = 48000, per_second = 2, peak_mpa = 300;
  config cfg = probe_test::quiet();
  cfg.artifact_rate = per_second;
  cfg.artifact_peak = peak_mpa;
  cfg.seed = 11;
  model m(cfg);
  plat::vcard::converters conv;
  m.start(rate, conv);
  const int seconds = 40;
  std::vector<double> rec = silent(m, static_cast<int>(rate) * seconds);
  const double peak = peak_mpa * 1e-3 * cfg.mic_sensitivity;
  std::vector<double> peaks;
  // Far enough back that the first loud sample opens an entry, even at frame 0; peaks.back() needs
  // one to exist.
  int last = -100000;
  for (int i = 0; i < static_cast<int>(rec.size()); ++i) {
    const double v = std::abs(rec[i]);
    if (v < 0.2 * peak) continue;
    // More than 576 frames (12 ms) without a loud sample ends a burst; closer ones merge into one
    // entry.
    if (i - last > 0.012 * rate) peaks.push_back(0);
    peaks.back() = std::max(peaks.back(), v);
    last = i;
  }
  const double expected = per_second * seconds;
  // 80 bursts are expected, and four Poisson standard deviations are about 36, so counts from 45
  // to 115 pass.
  EXPECT_GT(peaks.size(), expected - 4 * std::sqrt(expected));
  EXPECT_LT(peaks.size(), expected + 4 * std::sqrt(expected));
  // A lone burst peaks exactly at the setting; only bursts that overlap differ.
  size_t exact = 0;
  for (double p : peaks) exact += std::abs(p - peak) < 1e-9 * peak;
  EXPECT_GE(exact, peaks.size() * 9 / 10);
  // Off: silence stays silent.
  cfg.artifact_rate = 0;
  model q(cfg);
  q.start(rate, conv);
  for (double v : silent(q, 48000)) ASSERT_EQ(v, 0.0);
}

}  // namespace
