// The spectrum workspace, levels of tones of known pressure, the floors of empty bins, the
// channel transfer of a known gain, the notch over a flat spectrum and bands past the
// spectrum, the unwrapping of phases, and what the spectrum plot shows.
#include <gtest/gtest.h>

#include "screen_test_util.h"

namespace {

using namespace vesk;

class Spectrum : public vt::Screen {};

TEST_F(Spectrum, WorkspaceFollowsTheBufferSize) {
  struct { int npts, n; } cases[] = {{2048, 2048}, {1500, 2048}, {4000, 4096}, {2, 2}, {1, 2},
                                     {16384, 16384}, {0, 0}, {16385, 0}, {-5, 0}};
  for (const auto& c : cases) {
    npts = c.npts;
    EXPECT_EQ(spectrum_buffer(1), c.n) << c.npts;
  }
  npts = 1500;
  ASSERT_EQ(spectrum_buffer(1), 2048);
  EXPECT_EQ(fft_size, 2048);
  const float* before = spec_work;
  npts = 2048;
  EXPECT_EQ(spectrum_buffer(1), 2048);
  EXPECT_EQ(spec_work, before) << "the same N keeps the buffer";
  npts = 4000;
  EXPECT_EQ(spectrum_buffer(1), 4096) << "a change of size reallocates on the next call";
  EXPECT_EQ(spectrum_buffer(0), 0);
  EXPECT_EQ(fft_size, 0);
  EXPECT_EQ(spec_work, nullptr);
  // Without a workspace the readers answer their floors and the transforms nothing.
  EXPECT_EQ(spectrum_level_db(1000), -200);
  npts = 0;
  const std::vector<float> x(16, 1.0f);
  EXPECT_EQ(float_spectrum(x.data(), 1), 0);
}

TEST_F(Spectrum, ToneOfKnownPressureReadsItsLevel) {
  // 0.2 Pa rms (80 dB SPL) on bin 64 and 0.002 Pa (40 dB) on bin 300, sums of 7 buffers in
  // 3 sets.
  recorded_buffers = 7;
  std::vector<float> x = tone_sums(0.2, 1000, 21, 0.4);
  const std::vector<float> y = tone_sums(0.002, 300 * 15.625, 21, 1.0);
  for (int i = 0; i < npts; ++i) x[i] += y[i];
  ASSERT_EQ(response_spectrum(x.data(), 3, 1), 1024);
  EXPECT_NEAR(spectrum_level_db(1000), 80.0, 0.001);
  EXPECT_NEAR(spectrum_level_db(300 * 15.625), 40.0, 0.001);
  EXPECT_NEAR(spec_amplitudes[64], 0.2 / p0, 0.01);
  // A sine of phase 0.4 rad has the cosine phase 0.4 - pi/2, in cycles.
  EXPECT_NEAR(spec_work[2 * 64 + 1], (0.4 - std::numbers::pi / 2) / (2 * std::numbers::pi), 1e-4);
  // A level between bins reads the nearest one; outside the spectrum the floor.
  EXPECT_NEAR(spectrum_level_db(1007), 80.0, 0.001);
  EXPECT_EQ(spectrum_level_db(16000), -200);
  EXPECT_EQ(spectrum_level_db(-50), -200);
}

TEST_F(Spectrum, EmptyBinsHavePhaseZeroAndTheAmplitudeFloor) {
  std::vector<float> zeros(static_cast<size_t>(npts), 0.0f);
  ASSERT_EQ(response_spectrum(zeros.data(), 1, 1), 1024);
  for (int k : {0, 1, 500, 1023}) {
    EXPECT_EQ(spec_work[2 * k + 1], 0.0f) << k;
    EXPECT_FLOAT_EQ(spec_amplitudes[k], 1e-20f) << k;
  }
  EXPECT_EQ(spectrum_level_db(1000), -200);
  // Without the sensitivities there is no scale: powers read 0, never infinite.
  working_sensitivities.AD = 0;
  const std::vector<float> x = tone_sums(0.2, 1000, 1);
  response_spectrum(x.data(), 1, 0);
  EXPECT_EQ(spec_work[2 * 64], 0.0f);
  EXPECT_EQ(to_power_units(1.0), 0.0);
}

TEST_F(Spectrum, ChannelTransferOfAKnownGain) {
  // The response is the stimulus (through the attenuation divisor) times 0.37 in the same
  // units: every bin the stimulus drives reads 0.37 times the divisor.
  attenuation_divisor = 3.1623f;
  recorded_buffers = 5;
  std::vector<float> sums(static_cast<size_t>(npts));
  for (int i = 0; i < npts; ++i) {
    stim_copy[i] = static_cast<int16_t>(std::lround(
        12000 * std::sin(2 * std::numbers::pi * (i * i / 2.0) / npts / 2)));  // a sweep
    sums[i] = static_cast<float>(stim_copy[i] * 0.37 * 2 * recorded_buffers);
  }
  const int half = response_spectrum(sums.data(), 2, 1);
  ASSERT_EQ(half, 1024);
  transfer_record rec;
  rec.count = half;
  rec.data.assign(spec_amplitudes, spec_amplitudes + half);
  source_transfer(&rec);
  for (int k = 100; k < 900; k += 37) EXPECT_NEAR(rec.data[k], 0.37 * 3.1623, 1e-3) << k;
  // A record longer than the spectrum is divided where the spectrum has bins only.
  transfer_record longer;
  longer.count = 3000;
  longer.data.assign(3000, 1.0f);
  source_transfer(&longer);
  EXPECT_EQ(longer.data[2999], 1.0f);
}

TEST_F(Spectrum, NotchOfAFlatSpectrumIsTheLowerEnd) {
  std::vector<float> impulse(static_cast<size_t>(npts), 0.0f);
  impulse[0] = 1e6f;
  ASSERT_GT(response_spectrum(impulse.data(), 1, 0), 0);
  EXPECT_DOUBLE_EQ(notch_frequency(3000, 13000), 3000.0);
  EXPECT_DOUBLE_EQ(notch_frequency(3007, 13000), 3000.0) << "the band starts at the nearest bin";
  // Bands reaching past the spectrum stay inside it.
  EXPECT_DOUBLE_EQ(notch_frequency(-100, 50000), 15.625);
  EXPECT_DOUBLE_EQ(notch_frequency(40000, 50000), (1024 - 2) * 15.625);
  EXPECT_DOUBLE_EQ(notch_frequency(9000, 4000), 9000.0) << "an upper end below the lower";
}

TEST_F(Spectrum, RefinedExtremaTakeTheVertexOfTheParabola) {
  // Samples of (k - 5.3)^2 + 1 at stride 2: the vertex is at 5.3.
  std::vector<float> a(40, 0.0f);
  for (int k = 0; k < 20; ++k) a[2 * k] = static_cast<float>((k - 5.3) * (k - 5.3) + 1);
  EXPECT_NEAR(min_refined(1, 18, 2, a.data()), 5.3, 1e-5);
  for (int k = 0; k < 20; ++k) a[2 * k] = -a[2 * k];
  EXPECT_NEAR(max_refined(1, 18, 2, a.data()), 5.3, 1e-5);
  // Two equal smallest values: the first is taken.
  const float b[] = {5, 4, 1, 1, 4, 5};
  EXPECT_NEAR(min_refined(1, 4, 1, b), 2 + (1.0 - 4.0) / (2 * (2 - 5.0)), 1e-12);
}

TEST_F(Spectrum, PhasesUnwrapToTheirPredecessor) {
  const std::vector<float> x = tone_sums(0.2, 10000, 1, 1.0);
  ASSERT_GT(response_spectrum(x.data(), 1, 0), 0);
  const double phi = spec_work[2 * 640 + 1];
  struct { double previous, want; } cases[] = {
      {0, phi}, {phi + 3, phi + 3}, {phi - 7.2, phi - 7}, {phi + 0.4, phi},
      {phi + 0.6, phi + 1}, {phi + 1e9, phi + 1e9}, {NAN, phi}};
  for (const auto& c : cases) EXPECT_NEAR(unwrapped_phase(10000, c.previous), c.want, 1e-3) << c.previous;
  // A bin beyond the spectrum reads its last bin.
  EXPECT_EQ(unwrapped_phase(1e6, 0), spec_work[2 * 1023 + 1]);
}

}  // namespace
