// The spectral analysis against levels computed here from the pressures put in: tones of
// known peak pressure, white noise of known spectral level, a microphone transfer of known
// magnitude and phase, and hand-made neighbour bins for the DP and consistency rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "kivo/mictrans.h"
#include "kivo/measure.h"
#include "kivo/spectrum.h"
#include "kivo/startup.h"
#include "kivo/stimulus.h"
#include "kivo_test_util.h"

namespace {

constexpr double kP0 = 20e-6;   // Pa
constexpr double kAD = 1e7;     // counts per volt
constexpr double kMP = 0.05;    // V/Pa
constexpr double kPi = 3.14159265358979323846;

double spl_of_peak(double peak_pa) { return 20 * std::log10(peak_pa / (std::sqrt(2.0) * kP0)); }

class Spectrum : public kt::Fixture {
 protected:
  void SetUp() override {
    kt::Fixture::SetUp();
    saved[0] = kivo::npts;
    saved[1] = kivo::sample_rate;
    saved[2] = kivo::sweeps_per_buffer;
    saved_divisor = kivo::out_divisor;
    set_record(2048);
    kivo::sweeps_per_buffer = 1;
    kivo::work_sensitivities.AD_sensitivity = static_cast<float>(kAD);
    kivo::work_sensitivities.MP_sensitivity = static_cast<float>(kMP);
    kivo::set_mic_transfer("");  // no table: the flat sensitivity
  }
  void TearDown() override {
    kivo::set_mic_transfer("");
    kivo::spectrum_buffers(0);
    kivo::npts = saved[0];
    kivo::sample_rate = saved[1];
    kivo::sweeps_per_buffer = saved[2];
    kivo::out_divisor = saved_divisor;
    kt::Fixture::TearDown();
  }
  void set_record(int n, int rate = 32000) {
    kivo::npts = n;
    kivo::sample_rate = rate;
  }
  // npts samples in counts of a tone of peak pressure a (Pa) on bin k of an FFT of size N.
  static std::vector<double> tone(int k, int N, double a, double phase = 0) {
    std::vector<double> x(kivo::npts);
    for (int t = 0; t < kivo::npts; ++t)
      x[t] = a * kMP * kAD * std::sin(2 * kPi * k * t / N + phase);
    return x;
  }
  static std::vector<int16_t> to16(const std::vector<double>& x) {
    std::vector<int16_t> v(x.size());
    for (size_t i = 0; i < x.size(); ++i) v[i] = static_cast<int16_t>(std::lround(x[i]));
    return v;
  }
  // A sum of `sweeps` identical sweeps of whole counts.
  static std::vector<int32_t> sums(const std::vector<double>& x, int sweeps) {
    std::vector<int32_t> v(x.size());
    for (size_t i = 0; i < x.size(); ++i) v[i] = static_cast<int32_t>(std::lround(x[i]) * sweeps);
    return v;
  }
  double bin_hz(int k, int N) const { return static_cast<double>(k) * kivo::sample_rate / N; }
  // The power of a tone of rms pressure p0 on a bin of a record of n samples.
  static double reference_power(int n, double mp = kMP) {
    const double r = n * mp * kAD * kP0;
    return 0.5 * r * r;
  }
  int saved[3];
  float saved_divisor;
};

// A tone of peak pressure a reads 20 log10(a / (sqrt(2) p0)) dB SPL through every path, also
// when the record is shorter than its FFT (zero-padded), and from the second channel.
TEST_F(Spectrum, ToneAtAnExactBinReadsItsPeakPressure) {
  struct Case {
    int npts, N, k;
    double a;
    bool ab, second_channel;
  } cases[] = {
      {2048, 2048, 200, 0.02, false, false}, {2048, 2048, 200, 0.02, true, false},
      {2048, 2048, 77, 0.005, true, true},   {1000, 1024, 128, 0.02, false, false},
      {1000, 1024, 128, 0.02, true, false},  {1536, 2048, 300, 0.01, true, false},
      {1536, 2048, 300, 0.01, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "npts " << c.npts << " k " << c.k << " ab " << c.ab
                                    << " second " << c.second_channel);
    set_record(c.npts);
    const std::vector<double> x = tone(c.k, c.N, c.a);
    const double f = bin_hz(c.k, c.N);
    const double want = spl_of_peak(c.a);
    if (c.ab) {
      const int count = 3;
      kivo::sweeps_per_buffer = 4;
      std::vector<int32_t> a = sums(x, count * 4), b = a;
      if (c.second_channel) {
        // The first channel holds something else entirely.
        std::vector<int32_t> a2(2 * c.npts, 12345), b2(2 * c.npts, -777);
        std::copy(a.begin(), a.end(), a2.begin() + c.npts);
        std::copy(b.begin(), b.end(), b2.begin() + c.npts);
        a.swap(a2);
        b.swap(b2);
      }
      kivo::ab_spectra(a.data(), b.data(), 1, count, 1, c.second_channel);
      EXPECT_EQ(kivo::fft_size, c.N);
      float level, noise, phase;
      kivo::dp_level_noise(f, 0, 0, 0, &level, &noise, &phase);
      EXPECT_NEAR(level, want, 0.01);
      EXPECT_LT(noise, want - 100);  // A and B are the same: no A-B power
      // sin is cos delayed by 90 degrees.
      EXPECT_NEAR(phase, -90.0, 0.05);
    } else {
      const std::vector<int16_t> v = to16(x);
      EXPECT_EQ(kivo::spectrum_int16(v.data(), 0), c.N / 2);
    }
    EXPECT_NEAR(kivo::spectrum_level_db(f), want, 0.01);
  }
}

// The rms pressure of the complex bins, through the flat sensitivity.
TEST_F(Spectrum, ScaledSpectrumGivesRmsPressureOverP0) {
  for (int n : {2048, 1000}) {
    set_record(n);
    const int N = n == 2048 ? 2048 : 1024, k = 128;
    kivo::sweeps_per_buffer = 2;
    const std::vector<int32_t> s = sums(tone(k, N, 0.03), 2 * 1 * 2);
    ASSERT_EQ(kivo::spectrum_int32(s.data(), 1), N / 2);
    std::vector<float> out(N + 2, -1.0f);
    kivo::scaled_spectrum(out.data(), k + 1);
    EXPECT_NEAR(std::hypot(out[2 * k], out[2 * k + 1]), 0.03 / std::sqrt(2.0) / kP0, 0.03);
    EXPECT_EQ(out[2 * k + 2], -1.0f);  // only the bins asked for
  }
}

TEST_F(Spectrum, NyquistLevelComesFromTheNyquistBin) {
  // Nothing at Nyquist, a large tone at N/4 (whose parts sit where the Nyquist power would
  // be if that bin were never converted).
  std::vector<double> x(2048);
  for (int t = 0; t < 2048; ++t) x[t] = 20000 * std::cos(2 * kPi * 512 * t / 2048);
  std::vector<int16_t> v = to16(x);
  kivo::spectrum_int16(v.data(), 0);
  EXPECT_LT(kivo::spectrum_level_db(16000), -60);
  // An alternating signal of a counts: rms a, all of it in the Nyquist bin.
  const double a = 0.01 * kMP * kAD;
  for (int t = 0; t < 2048; ++t) v[t] = static_cast<int16_t>(t % 2 ? -a : a);
  kivo::spectrum_int16(v.data(), 0);
  EXPECT_NEAR(kivo::spectrum_level_db(16000), 10 * std::log10(2 * std::pow(0.01 / kP0, 2)), 0.01);
  EXPECT_EQ(kivo::spectrum_level_db(16000 + 16), -400.0);  // past Nyquist
  EXPECT_EQ(kivo::spectrum_level_db(0), -400.0);
}

// White noise of known spectral level: the noise floor of every estimate agrees within 1 dB
// (averaged over many DP frequencies, so the estimate's own scatter stays small).
TEST_F(Spectrum, NoiseFloorOfWhiteNoiseMatchesItsSpectralLevel) {
  const int N = 2048;
  const double sigma = 0.01;  // Pa rms in each of A and B
  std::mt19937 gen(4711);
  std::normal_distribution<double> g(0.0, sigma * kMP * kAD);
  std::vector<int32_t> a(N), b(N);
  for (int t = 0; t < N; ++t) {
    a[t] = static_cast<int32_t>(std::lround(g(gen)));
    b[t] = static_cast<int32_t>(std::lround(g(gen)));
  }
  kivo::ab_spectra(a.data(), b.data(), 1, 1, 1, 0);
  // (A + B) / 2 and (A - B) / 2 both carry noise of variance sigma^2 / 2: a one-sided
  // density of sigma^2 / rate, so sigma^2 / N in each bin of rate / N Hz.
  const double rate = kivo::sample_rate;
  const double density = sigma * sigma / rate;
  const double want = 10 * std::log10(density * (rate / N) / (kP0 * kP0));
  const double spacing = 5 * rate / N;
  struct Case {
    int nnsb, mode;
  } cases[] = {{8, 0}, {-8, 0}, {8, 1}, {-8, 1}, {8, 2}, {-8, 2}, {3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "nnsb " << c.nnsb << " mode " << c.mode);
    double sum = 0;
    int n = 0;
    for (int k = 40; k < 1000; k += 20, ++n) {
      float level, noise, phase;
      kivo::dp_level_noise(bin_hz(k, N), c.nnsb, c.mode, spacing, &level, &noise, &phase);
      sum += std::pow(10.0, noise / 10);
    }
    EXPECT_NEAR(10 * std::log10(sum / n), want, 1.0);
  }
}

// With a table, every bin's level moves by the table's magnitude there (against the flat
// sensitivity) and the phase by its phase.
TEST_F(Spectrum, MicrophoneTransferChangesLevelsByItsMagnitude) {
  const int N = 2048;
  const std::vector<int> bins = {1, 64, 300, 511, 700, 1023};
  auto measure = [&](std::vector<double>& levels, std::vector<double>& phases) {
    for (int k : bins) {
      const std::vector<int32_t> s = sums(tone(k, N, 0.02, 0.3), 1);
      kivo::ab_spectra(s.data(), s.data(), 1, 1, 1, 0);
      levels.push_back(kivo::spectrum_level_db(bin_hz(k, N)));
      float level, noise, phase;
      kivo::dp_level_noise(bin_hz(k, N), 0, 0, 0, &level, &noise, &phase);
      phases.push_back(phase);
    }
  };
  std::vector<double> flat, flat_phase, with, with_phase;
  measure(flat, flat_phase);
  // 0.01 V/Pa at 0 Hz rising linearly to 0.05 at 16 kHz; phase 0 to half a cycle.
  kt::write_file(dir + "/mic.txt", "; f mg ph\n0 0.01 0\n16000 0.05 0.5\n");
  kivo::set_mic_transfer((dir + "/mic.txt").c_str());
  ASSERT_GT(kivo::mic_table.n, 0);
  measure(with, with_phase);
  for (size_t i = 0; i < bins.size(); ++i) {
    const double f = bin_hz(bins[i], N);
    const double m = 0.01 + 0.04 * f / 16000;
    SCOPED_TRACE(f);
    EXPECT_NEAR(with[i] - flat[i], 20 * std::log10(kMP / m), 1e-3);
    EXPECT_NEAR(with_phase[i] - flat_phase[i], -0.5 * 360 * f / 16000, 1e-3);
  }
}

// The mean and the difference spectrum come from the same A and B, which single-buffer
// spectra in between leave alone.
TEST_F(Spectrum, DifferenceSpectrumUsesTheLastTransform) {
  const int N = 2048, k = 333;
  const std::vector<int32_t> a = sums(tone(k, N, 0.02), 1);
  std::vector<int32_t> b(a.size());
  for (size_t i = 0; i < a.size(); ++i) b[i] = -a[i];
  kivo::ab_spectra(a.data(), b.data(), 1, 1, 1, 0);
  EXPECT_LT(kivo::spectrum_level_db(bin_hz(k, N)), -150);  // A + B cancel
  const std::vector<int16_t> other = to16(tone(50, N, 0.01));
  kivo::spectrum_int16(other.data(), 0);
  kivo::ab_spectra(nullptr, nullptr, 0, 1, 1, 0);
  EXPECT_NEAR(kivo::spectrum_level_db(bin_hz(k, N)), spl_of_peak(0.02), 0.01);
}

TEST_F(Spectrum, ShortRecordsAreZeroPadded) {
  set_record(1000);
  std::vector<int32_t> dc(1000, 7);
  kivo::ab_spectra(dc.data(), dc.data(), 1, 1, 0, 0);
  EXPECT_EQ(kivo::fft_size, 1024);
  EXPECT_FLOAT_EQ(kivo::spec_a[0], 7000.0f);  // 1000 samples of 7, 24 zeros
  set_record(2048);
  EXPECT_EQ(kivo::spectrum_buffers(1), 2048);
  EXPECT_EQ(kivo::spectrum_buffers(0), 0);
  EXPECT_EQ(kivo::fft_size, 0);
  EXPECT_EQ(kivo::spectrum_level_db(1000), -400.0);
  set_record(1);
  EXPECT_EQ(kivo::spectrum_buffers(1), 0);
  std::vector<int16_t> one(1, 100);
  EXPECT_EQ(kivo::spectrum_int16(one.data(), 0), 0);
}

TEST_F(Spectrum, NothingWithoutSweepsOrBuffers) {
  std::vector<int32_t> s(2048, 1000);
  kivo::sweeps_per_buffer = 0;
  kivo::ab_spectra(s.data(), s.data(), 1, 1, 1, 0);
  EXPECT_EQ(kivo::fft_size, 0);
  EXPECT_EQ(kivo::spectrum_int32(s.data(), 1), 0);
  kivo::sweeps_per_buffer = 1;
  EXPECT_EQ(kivo::spectrum_int32(s.data(), 0), 0);
  EXPECT_EQ(kivo::response_spectrum(s.data(), 0, 1), 0);
}

// Neighbour bins set by hand: 2 * nb + 1 complex values of A and B around bin 100 of 2048.
class Neighbours : public Spectrum {
 protected:
  void SetUp() override {
    Spectrum::SetUp();
    ASSERT_EQ(kivo::spectrum_buffers(1), 2048);
    std::fill(kivo::spec_a, kivo::spec_a + 2050, 0.0f);
    std::fill(kivo::spec_b, kivo::spec_b + 2050, 0.0f);
  }
  static void set_bin(int k, double are, double aim, double bre, double bim) {
    kivo::spec_a[2 * k] = static_cast<float>(are);
    kivo::spec_a[2 * k + 1] = static_cast<float>(aim);
    kivo::spec_b[2 * k] = static_cast<float>(bre);
    kivo::spec_b[2 * k + 1] = static_cast<float>(bim);
  }
  double f(int k) const { return bin_hz(k, 2048); }
  static double db(double p) { return 10 * std::log10(p); }
  const double h = reference_power(2048);
};

TEST_F(Neighbours, NnsbZeroTakesTheDifferenceOfTheDpBinAlone) {
  set_bin(100, 3, 4, 1, 0);
  set_bin(99, 50, 0, -50, 0);  // neighbours do not count
  float level, noise, phase;
  kivo::dp_level_noise(f(100), 0, 1, 0, &level, &noise, &phase);
  EXPECT_NEAR(level, db(8 / h), 1e-4);   // |(A + B) / 2|^2 = |(2, 2)|^2
  EXPECT_NEAR(noise, db(5 / h), 1e-4);   // |(A - B) / 2|^2 = |(1, 2)|^2
  EXPECT_NEAR(phase, 45.0, 1e-4);
}

TEST_F(Neighbours, NoDpFrequencyGivesTheFloor) {
  set_bin(100, 3, 4, 1, 0);
  for (double freq : {0.0, -100.0}) {
    float level = 1, noise = 1, phase = 1;
    kivo::dp_level_noise(freq, 4, 0, 100, &level, &noise, &phase);
    EXPECT_EQ(level, -400.0f);
    EXPECT_EQ(noise, -400.0f);
    EXPECT_EQ(phase, 0.0f);
  }
}

// nnsb = -3, "DPnr1": the mean of the 6 neighbours (only the DP bin skipped) is removed from
// all 7 bins, so a common offset leaves the DP level; the noise is the A-B power of all 7
// bins, divided by g = 1 - 0.5 / 3.
TEST_F(Neighbours, MeanRemovalWithNegativeNnsb) {
  const double c = 100, x = 2;
  const double e[7] = {0.1, -0.2, 0.3, 0, 0.2, -0.1, 0.3};
  for (int i = 0; i < 7; ++i) set_bin(97 + i, c + e[i] + (i == 3 ? x : 0), 0, c - e[i] + (i == 3 ? x : 0), 0);
  double mean_e = 0;
  for (int i = 0; i < 7; ++i)
    if (i != 3) mean_e += e[i] / 6;
  float level, noise, phase;
  kivo::dp_level_noise(f(100), -3, 1, 0, &level, &noise, &phase);
  EXPECT_NEAR(level, db(x * x / h), 1e-3);
  double sum = 0;
  for (int i = 0; i < 7; ++i) sum += (e[i] - mean_e) * (e[i] - mean_e);
  EXPECT_NEAR(noise, db(sum / (7 * h * (1 - 0.5 / 3))), 1e-3);
  // "DP+" keeps the offset.
  kivo::dp_level_noise(f(100), -3, 0, 0, &level, &noise, &phase);
  EXPECT_NEAR(level, db((c + x) * (c + x) / h), 1e-3);
}

// "DPnr2" with one neighbour on each side removes no trend and keeps g = 1.
TEST_F(Neighbours, TrendRemovalNeedsMoreThanOneNeighbour) {
  set_bin(99, 1, 0, 1, 0);
  set_bin(100, 2, 0, 2, 0);
  set_bin(101, 3, 0, 3, 0);
  float level, noise, phase;
  kivo::dp_level_noise(f(100), 1, 2, f(10), &level, &noise, &phase);
  EXPECT_NEAR(level, db(4 / h), 1e-4);
  EXPECT_NEAR(noise, db((1 + 9) / 2.0 / h), 1e-4);
  // With three on each side the line through the neighbours goes, and the DP on it with it.
  for (int i = 97; i <= 103; ++i) set_bin(i, i - 96, 0, i - 96, 0);
  kivo::dp_level_noise(f(100), 3, 2, f(10), &level, &noise, &phase);
  EXPECT_LT(level, -300);
  EXPECT_LT(noise, -300);
}

// Near DC the bins below it, and the real part of DC, read zero and still count.
TEST_F(Neighbours, BinsBelowDcCountAsZeros) {
  for (int k = 0; k <= 6; ++k) set_bin(k, 1, 0, 1, 0);
  float level, noise, phase;
  // A spacing below half a bin leaves out the DP bin only.
  kivo::dp_level_noise(f(2), 4, 0, 1.0, &level, &noise, &phase);
  EXPECT_NEAR(level, db(1 / h), 1e-4);
  // Bins -2, -1, 0, 1, 3, 4, 5, 6 contribute; 1, 3, 4, 5, 6 hold power 1.
  EXPECT_NEAR(noise, db(5.0 / (8 * h)), 1e-4);
}

// A and B whose A-B power is exactly 20 dB above their A+B power in the noise bins.
TEST_F(Neighbours, ConsistencyRejectsBeyondTheSeparation) {
  for (int k = 97; k <= 103; ++k) set_bin(k, 5.5, 0, -4.5, 0);
  set_bin(100, 1000, 0, 1000, 0);  // the DP bin itself does not count
  const double spacing = f(2);       // every second bin is left out: offsets -3, -1, 1, 3 count
  EXPECT_EQ(kivo::ab_consistency_reject(f(100), spacing, 20.0, 3), 0);
  EXPECT_EQ(kivo::ab_consistency_reject(f(100), spacing, 19.99, 3), 1);
  EXPECT_EQ(kivo::ab_consistency_reject(f(100), spacing, 20.01, 3), 0);
  EXPECT_EQ(kivo::ab_consistency_reject(f(100), spacing, 1.0, 0), 0);
  EXPECT_EQ(kivo::ab_consistency_reject(0.0, spacing, 1.0, 3), 0);
  // Whatever lies on the spacing's multiples is left out.
  set_bin(98, 0, 0, 9000, 0);
  set_bin(102, -9000, 0, 0, 0);
  EXPECT_EQ(kivo::ab_consistency_reject(f(100), spacing, 20.0, 3), 0);
  EXPECT_EQ(kivo::ab_consistency_reject(f(100), spacing, 19.99, 3), 1);
  // Silence in the noise bins is never rejected.
  for (int k : {97, 99, 101, 103}) set_bin(k, 0, 0, 0, 0);
  EXPECT_EQ(kivo::ab_consistency_reject(f(100), spacing, 0.0, 3), 0);
}

TEST_F(Neighbours, BinValuesUpToNyquist) {
  set_bin(1024, 7, 0, -7, 0);
  set_bin(10, 1, 2, 3, 4);
  float v[4];
  kivo::ab_bin_values(16000, &v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(v[0], 7.0f);
  EXPECT_EQ(v[2], -7.0f);
  kivo::ab_bin_values(f(10), &v[0], &v[1], &v[2], &v[3]);
  EXPECT_EQ(v[0], 1.0f);
  EXPECT_EQ(v[1], 2.0f);
  EXPECT_EQ(v[2], 3.0f);
  EXPECT_EQ(v[3], 4.0f);
  for (double freq : {0.0, 16016.0}) {
    kivo::ab_bin_values(freq, &v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ(v[0] + v[1] + v[2] + v[3], 0.0f);
  }
}

// A response that is the stimulus times 3 (in counts of the sums' mean): the transfer is
// 3 * divisor / (sensitivity * AD * p0) wherever the stimulus has energy, with no phase.
TEST_F(Spectrum, SourceTransferOfAKnownGain) {
  const int N = 2048;
  kivo::out_divisor = 100;
  kivo::sweeps_per_buffer = 2;
  if (!kivo::stim16) kivo::init_board();
  std::fill(kivo::stim16, kivo::stim16 + N, 0);
  kivo::stim16[5] = 1000;
  kivo::stim16[6] = -400;
  std::vector<int32_t> response(N, 0);
  const int count = 4;
  for (int i = 0; i < N; ++i) response[i] = 2 * count * 2 * 3 * kivo::stim16[i];
  ASSERT_EQ(kivo::response_spectrum(response.data(), count, 1), N / 2);
  kivo::source_transfer_record rec;
  kivo::source_transfer(&rec, N / 2);
  ASSERT_EQ(rec.bins, N / 2);
  EXPECT_EQ(rec.rate, 32000);
  const double want = 3 * 100 / (kMP * kAD * kP0);
  for (int i : {1, 100, 700, 1023}) {
    EXPECT_NEAR(rec.magnitude[i] / want, 1.0, 1e-4) << i;
    EXPECT_NEAR(rec.phase[i], 0.0, 1e-4) << i;
  }
  // The arrays are reused for the same size and replaced for another.
  float* before = rec.magnitude;
  kivo::response_spectrum(response.data(), count, 1);
  kivo::source_transfer(&rec, N / 2);
  EXPECT_EQ(rec.magnitude, before);
  kivo::response_spectrum(response.data(), count, 1);
  kivo::source_transfer(&rec, N / 4);
  EXPECT_EQ(rec.bins, N / 4);
  kivo::source_transfer(&rec, N);  // more bins than the spectrum has: nothing changes
  EXPECT_EQ(rec.bins, N / 4);
  std::free(rec.magnitude);
  std::free(rec.phase);
}

}  // namespace
