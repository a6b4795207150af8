// Stimulus synthesis and output: the transfer block, the stimulus writer, tones from a
// known transfer record, full scale, noise bands, the presentation-mode sub-buffers, a
// whole condition, the thresholds of SL levels, and a calibrated tone through the real
// chain on the virtual probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/file_names.h"
#include "kivo/options.h"
#include "platform/card.h"
#include "platform/probe/model.h"
#include "window_fixture.h"

namespace {

using namespace kivo;

constexpr double F = 2147483647.0;
constexpr double p0 = 2e-5;

// A source transfer record of its own storage.
struct transfer {
  std::vector<float> magnitude, phase;
  void install(int source, int rate) {
    source_xfer[source].bins = static_cast<int16_t>(magnitude.size());
    source_xfer[source].rate = rate;
    source_xfer[source].magnitude = magnitude.data();
    source_xfer[source].phase = phase.data();
  }
};

transfer smooth_transfer(int bins) {
  transfer t;
  for (int k = 0; k < bins; ++k) {
    t.magnitude.push_back(static_cast<float>(20 + 0.05 * k));
    t.phase.push_back(static_cast<float>(0.3 + 0.002 * k));
  }
  return t;
}

// Bin k of the record's DFT.
template <typename T>
std::complex<double> bin(const T* x, int n, int k) {
  std::complex<double> s = 0;
  for (int i = 0; i < n; ++i) s += static_cast<double>(x[i]) * std::polar(1.0, -2 * M_PI * k * i / n);
  return s;
}

double peak32(const int32_t* x, int n) {
  double p = 0;
  for (int i = 0; i < n; ++i) p = std::max(p, std::fabs(static_cast<double>(x[i])));
  return p;
}

// A channel's 32-bit stimulus as it stands in board memory.
std::vector<int32_t> board_stimulus(int channel, int n) {
  std::vector<uint16_t> w(2 * static_cast<size_t>(n));
  dsp_read(board_base + channel * buffer_capacity, 2 * n, w.data());
  std::vector<int32_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<int32_t>(w[2 * i] | static_cast<uint32_t>(w[2 * i + 1]) << 16);
  return v;
}

// 10^(L/20) sqrt 2 / |H| x 0.5, the tone's peak in 16-bit sample units.
double expected_amplitude(double level, double magnitude) {
  return std::pow(10.0, level / 20) * std::sqrt(2.0) / magnitude * 0.5;
}

class Stimulus : public kt::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    level_unit.at = 0;
    suppressor.at = 0;
    dp_octave.at = 0;
    sweep_mode.at = 0;
    dpoae_settings.CalibratePhase = 1;
  }
};

struct block_case {
  short mode;
  int n, skip, ramp, sweeps;
  uint16_t w3, w8, w9;
};

TEST_F(Stimulus, TransferBlockWithThisProgramsLayout) {
  ASSERT_TRUE(open_card("load = silence\n"));
  const block_case cases[] = {
      {2, 2048, 1, 320, 32, 1, 32768 / 320, 319},
      {2, 2048, 0, 320, 32, 0, 0, 0},     // no skipped segment never ramps
      {1, 512, 2, 4096, 4, 2, 64, 511},   // a ramp of a whole buffer or more
      {2, 512, 1, 0, 8, 1, 0, 0},
      {2, 512, -3, 100, 8, 0, 0, 0},
  };
  for (const block_case& c : cases) {
    sample_rate = 32000;
    dsp_setup(c.mode, c.n, c.skip, c.ramp, c.sweeps);
    uint16_t w[dsp_block_words];
    dsp_read(xfer_address, dsp_block_words, w);
    const uint16_t want[dsp_block_words] = {static_cast<uint16_t>(c.mode),
                                            static_cast<uint16_t>(c.n),
                                            static_cast<uint16_t>(c.sweeps),
                                            c.w3, 0, 16384, 32768, 3, c.w8, c.w9, 1, 2};
    for (int i = 0; i < dsp_block_words; ++i) EXPECT_EQ(w[i], want[i]) << "word " << i;
    EXPECT_EQ(sample_rate, static_cast<int>(dsp_state.rate)) << "the rate the device runs";
    EXPECT_GT(sample_rate, 0);
  }
  set_input_channels(2);
  dsp_setup(2, 1024, 1, 0, 4);
  uint16_t w[dsp_block_words];
  dsp_read(xfer_address, dsp_block_words, w);
  EXPECT_EQ(w[dsp_bw_inputs], 2);
  set_input_channels(1);
}

TEST_F(Stimulus, BuffersBeyondTheBoardLayoutAreRefused) {
  ASSERT_TRUE(open_card("load = silence\n"));
  EXPECT_EQ(max_segment(), 8192) << "32-bit stimuli in regions of 16384 words";
  fwt::checkpoint();
  fwt::post_char(' ');
  dsp_setup(2, 8193, 1, 0, 4);
  EXPECT_TRUE(kt::saw("A buffer of 8193 samples does not fit the board memory:"));
  uint16_t w[dsp_block_words];
  dsp_read(xfer_address, dsp_block_words, w);
  EXPECT_EQ(w[dsp_bw_npts], 0);
  dsp_run(0);
  EXPECT_EQ(dsp_state.running, 0) << "a refused buffer starts no transfer";

  // Sub-buffers count too: 6 x 1500 samples would run into channel 2's region.
  npts = 1500;
  const std::vector<int32_t> before = board_stimulus(0, 16);
  fwt::post_char(' ');
  send_stim(0, 6, 1.0, 0);
  EXPECT_EQ(board_stimulus(0, 16), before);
}

TEST_F(Stimulus, SendStimWritesEitherWayAndSetsTheGain) {
  ASSERT_TRUE(open_card("load = silence\n"));
  npts = 256;
  for (int i = 0; i < npts; ++i) stim32[i] = (i - 128) * 16777000;
  send_stim(1, 1, 0.5, 1);
  EXPECT_EQ(board_stimulus(1, npts), std::vector<int32_t>(stim32, stim32 + npts));
  for (int i = 0; i < npts; ++i) ASSERT_EQ(input16[i], stim32[i] >> 16);
  EXPECT_FLOAT_EQ(dsp_state.out_gain[1], 0.5f);

  for (int i = 0; i < 2 * npts; ++i) input16[i] = static_cast<int16_t>(i * 97 - 20000);
  send_stim(0, 2, 2.0, 0);
  const std::vector<int32_t> got = board_stimulus(0, 2 * npts);
  for (int i = 0; i < 2 * npts; ++i) ASSERT_EQ(got[i], input16[i] * 65536) << i;
  EXPECT_FLOAT_EQ(dsp_state.out_gain[0], 1.0f);
}

TEST_F(Stimulus, ToneAmplitudeAndPhaseFromTheTransfer) {
  npts = 2048;
  sample_rate = 32000;
  transfer t = smooth_transfer(1024);
  t.install(0, 32000);
  // 1000 Hz lies on bin 64 of the buffer and of the record; 1010 Hz snaps to bin 65.
  for (const double f : {1000.0, 1010.0}) {
    SCOPED_TRACE(f);
    const int k = static_cast<int>(std::lround(f * npts / sample_rate));
    ASSERT_EQ(synth_stim(f, 60, 0, 0, 0, 0, 0), 1);
    const std::complex<double> x = bin(stim32, npts, k);
    const double a16 = expected_amplitude(60, t.magnitude[k]);
    EXPECT_NEAR(std::abs(x) / (npts / 2.0), a16 * F / 32767, 1e-6 * a16 * F / 32767);
    // Started at pi/2 - phase: the tone reaches the probe at phase 0.
    EXPECT_NEAR(std::arg(x), -t.phase[k], 1e-6);
  }
  EXPECT_EQ(out_gain[0], 1.0);

  // In volts: the channel's D/A sensitivity, the phase as given.
  level_unit.at = 2;
  work_sensitivities.DA1_sensitivity = 10000;
  ASSERT_EQ(synth_stim(1000, 0.1, 30, 0, 0, 0, 0), 1);
  const std::complex<double> x = bin(stim32, npts, 64);
  EXPECT_NEAR(std::abs(x) / (npts / 2.0), 1000 * F / 32767, 1e-6 * 1000 * F / 32767);
  EXPECT_NEAR(std::arg(x), (30 - 90) * M_PI / 180, 1e-6);
}

TEST_F(Stimulus, TheTransfersBinIsBounded) {
  npts = 2048;
  sample_rate = 32000;
  transfer t = smooth_transfer(1024);
  t.install(0, 32000);
  // Within half a bin of the record's rate/2 the last bin stands.
  EXPECT_DOUBLE_EQ(level_to_amplitude(15999, 40, 0, nullptr), expected_amplitude(40, t.magnitude[1023]));
  EXPECT_DOUBLE_EQ(level_to_amplitude(15990, 40, 0, nullptr), expected_amplitude(40, t.magnitude[1023]));
  // A calibration made at 16000 Hz knows nothing of 10 kHz.
  transfer low = smooth_transfer(512);
  low.install(1, 16000);
  EXPECT_EQ(level_to_amplitude(10000, 40, 1, nullptr), 0);
  for (int i = 0; i < npts; ++i) stim32[i] = 5;
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(synth_stim(10000, 40, 0, 1, 0, 0, 0), 0);
  EXPECT_TRUE(kt::saw("Source 2 cannot give a level at 10000 Hz:"));
  EXPECT_EQ(peak32(stim32, npts), 0) << "nothing of an earlier stimulus plays";
}

TEST_F(Stimulus, FullScaleIsNeverPassed) {
  npts = 2048;
  sample_rate = 32000;
  transfer t = smooth_transfer(1024);
  t.install(0, 32000);
  const double m = t.magnitude[64];
  // The level whose amplitude is a given fraction of full scale at 1000 Hz.
  auto level_for = [&](double fraction) {
    return 20 * std::log10(fraction * 32767 / (std::sqrt(2.0) * 0.5 / m));
  };
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(synth_stim(1000, level_for(1.5), 0, 0, 0, 0, 0), 0);
  EXPECT_TRUE(kt::saw("would drive the output beyond full scale."));
  EXPECT_LE(peak32(stim32, npts), F);
  EXPECT_GE(peak32(stim32, npts), F * 0.99) << "limited to full scale";

  // The second tone gets at most the room the first leaves.
  ASSERT_EQ(synth_stim(1000, level_for(0.6), 0, 0, 0, 0, 0), 1);
  fwt::post_char(' ');
  EXPECT_EQ(synth_stim(2000, level_for(0.9), 0, 0, 1, 0, 0), 0);
  EXPECT_LE(peak32(stim32, npts), F);
  EXPECT_NEAR(std::abs(bin(stim32, npts, 128)) / (npts / 2.0), 0.4 * F, 1e-6 * F);

  // A modulation deeper than 100 % swings the envelope to -2: half of full scale fits.
  ASSERT_EQ(synth_stim(1000, level_for(0.45), 0, 0, 0, 1, 300), 1);
  EXPECT_NEAR(peak32(stim32, npts), 0.9 * F, 0.01 * F);
  fwt::post_char(' ');
  EXPECT_EQ(synth_stim(1000, level_for(0.6), 0, 0, 0, 1, 300), 0);
  EXPECT_LE(peak32(stim32, npts), F);
}

TEST_F(Stimulus, Modulation) {
  npts = 2048;
  sample_rate = 32000;
  transfer t = smooth_transfer(1024);
  t.install(0, 32000);
  ASSERT_EQ(synth_stim(1000, 60, 0, 0, 0, 0, 0), 1);
  const std::vector<int32_t> plain(stim32, stim32 + npts);
  for (const auto& [cycles, depth] : {std::pair{0, 50}, std::pair{2, 0}}) {
    ASSERT_EQ(synth_stim(1000, 60, 0, 0, 0, cycles, depth), 1);
    EXPECT_EQ(std::vector<int32_t>(stim32, stim32 + npts), plain) << cycles << " " << depth;
  }
  // 100 % over two cycles per buffer: silent at the start and the middle, full between.
  ASSERT_EQ(synth_stim(1000, 60, 0, 0, 0, 2, 100), 1);
  const double a = peak32(plain.data(), npts);
  for (int i : {0, npts / 2}) {
    double p = 0;
    for (int d = -4; d <= 4; ++d) p = std::max(p, std::fabs(static_cast<double>(stim32[(i + d + npts) % npts])));
    EXPECT_LT(p, a * 0.01) << i;
  }
  double mid = 0;
  for (int i = npts / 4 - 20; i < npts / 4 + 20; ++i) mid = std::max(mid, std::fabs(static_cast<double>(stim32[i])));
  EXPECT_GT(mid, a * 0.99);
}

TEST_F(Stimulus, NoiseBandsFollowTheirEdgesAndLeaveOutTheDistortionProducts) {
  npts = 2048;
  sample_rate = 32000;  // bins of 15.625 Hz
  transfer t;
  t.magnitude.assign(1024, 10.0f);
  t.phase.assign(1024, 0.0f);
  t.install(0, 32000);
  suppressor.at = 3;  // XBPN
  set_suppressor_dps(2000, 2400);  // 2 F1 - F2 = 1600 Hz (bin 102), 2 F2 - F1 = 2800 Hz (179)
  ASSERT_EQ(synth_stim(2400, 50, 0, 0, 0, 0, 0), 1);  // the tone on bin 154
  const std::vector<int32_t> tone(stim32, stim32 + npts);
  ASSERT_EQ(synth_stim(1000, 40, 0, 0, 11, 0, 0), 1);  // bin 64
  EXPECT_EQ(std::vector<int32_t>(stim32, stim32 + npts), tone) << "the lower edge writes nothing";
  ASSERT_EQ(synth_stim(4000, 30, 0, 0, 12, 0, 0), 1);  // bin 256
  const int lo = 64, hi = 256, K = hi - lo + 1;
  const double a1 = expected_amplitude(40, 10) * F / 32767 / std::sqrt(K);
  const double a2 = expected_amplitude(30, 10) * F / 32767 / std::sqrt(K);
  for (int k = lo; k <= hi; ++k) {
    if (k == 154) continue;
    const double got = std::abs(bin(stim32, npts, k)) / (npts / 2.0);
    if (k == 102 || k == 179) {
      EXPECT_LT(got, a2 * 1e-3) << "bin " << k << " is left out";
      continue;
    }
    const double j = k - lo;
    const double want = std::pow(a1, 1 - j / (K - 1)) * std::pow(a2, j / (K - 1));
    EXPECT_NEAR(got / want, 1.0, 1e-3) << "bin " << k;
  }
  EXPECT_LT(std::abs(bin(stim32, npts, hi + 5)) / (npts / 2.0), a2 * 1e-3);

  // An upper edge below the lower one leaves the first tone alone.
  ASSERT_EQ(synth_stim(2400, 50, 0, 0, 0, 0, 0), 1);
  ASSERT_EQ(synth_stim(4000, 40, 0, 0, 11, 0, 0), 1);
  ASSERT_EQ(synth_stim(1000, 30, 0, 0, 12, 0, 0), 1);
  EXPECT_EQ(std::vector<int32_t>(stim32, stim32 + npts), tone);

  // A band too strong for the room overflows: said, lowered, and within full scale.
  ASSERT_EQ(synth_stim(2400, 50, 0, 0, 0, 0, 0), 1);
  const double edge = 20 * std::log10(0.9 * 32767 / (std::sqrt(2.0) * 0.5 / 10));
  ASSERT_EQ(synth_stim(1000, edge, 0, 0, 11, 0, 0), 1);
  fwt::checkpoint();
  fwt::post_char(' ');
  ASSERT_EQ(synth_stim(4000, edge, 0, 0, 12, 0, 0), 1);
  EXPECT_TRUE(kt::saw("Stimulus overflow!"));
  EXPECT_TRUE(kt::saw("Reducing WBN level!"));
  EXPECT_LE(peak32(stim32, npts), F);
}

// The presentation modes as the option lists them: sub-buffers and each channel's factors.
struct mode_row {
  const char* name;
  int count;
  int factor[2][6];
};
const mode_row modes[6] = {
    {"+1", 1, {{1}, {0}}},
    {"+1 -1", 2, {{1, -1}, {0, 0}}},
    {"+1 +1 -2", 3, {{1, 1, -2}, {0, 0, 0}}},
    {"+1 +1 +1 -3", 4, {{1, 1, 1, -3}, {0, 0, 0, 0}}},
    {"L R B", 3, {{1, 0, 1}, {0, 1, 1}}},
    {"L R L R B*2", 5, {{1, 0, 1, 0, 2}, {0, 1, 0, 1, 2}}},
};

// What a sub-buffer sample must be: the stimulus over the divisor, rounded as the program
// rounds, times the factor, widened to 32 bits.
int32_t expected_sample(int16_t s, double divisor, int factor) {
  return static_cast<int32_t>(std::trunc(s / divisor + 0.5)) * factor * 65536;
}

TEST_F(Stimulus, SubBuffersOfEveryModeOnBothChannels) {
  ASSERT_TRUE(open_card("load = silence\n"));
  npts = 512;
  char name[43] = "~lsw";
  ASSERT_EQ(load_stim(name, 1, npts), npts);
  for (int mode = 0; mode < 6; ++mode) {
    for (int ch = 0; ch < 2; ++ch) {
      SCOPED_TRACE(std::string(modes[mode].name) + ", channel " + std::to_string(ch + 1));
      ASSERT_STREQ(teoae_mode.list[mode], modes[mode].name);
      set_atten(20);
      EXPECT_EQ(mode_headroom(mode), 1) << "20 dB is headroom enough";
      dsp_set_out_gain(0.25, ch);
      ASSERT_EQ(make_subbuffers(ch, mode), 1);
      const int count = modes[mode].count;
      const std::vector<int32_t> got = board_stimulus(ch, count * npts);
      for (int j = 0; j < count; ++j)
        for (int i = 0; i < npts; ++i)
          ASSERT_EQ(got[j * npts + i], expected_sample(stim16[i], 10, modes[mode].factor[ch][j]))
              << "sub-buffer " << j << ", sample " << i;
      EXPECT_FLOAT_EQ(dsp_state.out_gain[ch], 1.0f);
    }
  }
}

TEST_F(Stimulus, LittleAttenuationNeverWrapsASubBuffer) {
  ASSERT_TRUE(open_card("load = silence\n"));
  npts = 512;
  // A stimulus at full scale both ways.
  for (int i = 0; i < npts; ++i) stim16[i] = i % 3 == 0 ? 32767 : i % 3 == 1 ? -32767 : 0;
  const bool raised[6] = {false, false, true, true, false, true};
  for (int mode = 0; mode < 6; ++mode) {
    SCOPED_TRACE(modes[mode].name);
    set_atten(0);
    EXPECT_EQ(mode_headroom(mode), raised[mode] ? 0 : 1);
    EXPECT_GE(out_divisor, mode == 3 ? 3.0f : mode == 2 || mode == 5 ? 2.0f : 1.0f);
    EXPECT_NEAR(out_atten_db, 20 * std::log10(out_divisor), 1e-4);
    for (int ch = 0; ch < 2; ++ch) {
      ASSERT_EQ(make_subbuffers(ch, mode), 1);
      const int count = modes[mode].count;
      const std::vector<int32_t> got = board_stimulus(ch, count * npts);
      for (int j = 0; j < count; ++j)
        for (int i = 0; i < npts; ++i)
          ASSERT_EQ(got[j * npts + i],
                    expected_sample(stim16[i], out_divisor, modes[mode].factor[ch][j]))
              << "channel " << ch + 1 << ", sub-buffer " << j << ", sample " << i;
    }
  }
  // Without the headroom step the products would not fit: refused, and silence sent.
  set_atten(0);
  rescale_stimulus(1);
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(make_subbuffers(0, 5), 0);
  EXPECT_TRUE(kt::saw("The stimulus exceeds full scale in mode \"L R L R B*2\":"));
  EXPECT_EQ(peak32(board_stimulus(0, 5 * npts).data(), 5 * npts), 0);
}

TEST_F(Stimulus, TheCorrectionGoesIntoTheFourthSubBufferOnly) {
  ASSERT_TRUE(open_card("load = silence\n"));
  npts = 512;
  char name[43] = "~lsw";
  ASSERT_EQ(load_stim(name, 1, npts), npts);
  for (int k = 0; k < correction_length; ++k) correction_sum[k] = 100 + k;
  correction_on = 1;
  set_atten(20);
  mode_headroom(3);
  ASSERT_EQ(make_subbuffers(0, 3), 1);
  std::vector<int32_t> got = board_stimulus(0, 4 * npts);
  for (int i = 0; i < npts; ++i) {
    const int32_t q = static_cast<int32_t>(std::trunc(stim16[i] / 10.0 + 0.5));
    ASSERT_EQ(got[3 * npts + i], (-3 * q - (i < correction_length ? 100 + i : 0)) * 65536) << i;
    ASSERT_EQ(got[i], q * 65536);
  }
  // Other modes and the other channel ignore it.
  ASSERT_EQ(make_subbuffers(0, 2), 1);
  got = board_stimulus(0, 3 * npts);
  EXPECT_EQ(got[2 * npts], expected_sample(stim16[0], 10, -2));
  // A correction that would pass full scale is refused.
  correction_sum[0] = 40000;
  fwt::post_char(' ');
  EXPECT_EQ(make_subbuffers(0, 3), 0);
}

TEST_F(Stimulus, RescaleRoundsTowardZeroAfterAddingAHalf) {
  npts = 4;
  const int16_t s[4] = {-37, 37, -35, 25};
  std::copy(s, s + 4, stim16);
  rescale_stimulus(10);
  EXPECT_EQ(input16[0], -3);  // -3.7 + 0.5 = -3.2
  EXPECT_EQ(input16[1], 4);
  EXPECT_EQ(input16[2], -3);  // -3.5 + 0.5 = -3.0
  EXPECT_EQ(input16[3], 3);   // 2.5 + 0.5
  set_atten(-10);
  EXPECT_FLOAT_EQ(out_atten_db, 0);
  set_atten(80);
  EXPECT_FLOAT_EQ(out_divisor, 10000);
  set_atten(130);
  EXPECT_FLOAT_EQ(out_divisor, 100000);
  // A divisor below 1 that would pass full scale is raised until the stimulus fits.
  stim16[0] = 20000;
  fwt::checkpoint();
  fwt::post_char(' ');
  rescale_stimulus(0.5);
  EXPECT_TRUE(kt::saw("The stimulus would exceed full scale:"));
  EXPECT_LE(input16[0], 32767);
  EXPECT_GT(input16[0], 32000);
}

class Condition : public Stimulus {
 protected:
  void SetUp() override {
    Stimulus::SetUp();
    ASSERT_TRUE(open_card("load = silence\n"));
    npts = 2048;
    sample_rate = 32000;
    dsp_setup(2, npts, 1, 0, 4);
    ASSERT_EQ(sample_rate, 32000);
    flat.magnitude.assign(1024, 10.0f);
    flat.phase.assign(1024, 0.0f);
    flat.install(0, 32000);
    flat.install(1, 32000);
  }
  void TearDown() override {
    dsp_run(1);
    Stimulus::TearDown();
  }
  // A tone's amplitude in 16-bit units, to the precision of 32-bit samples.
  void expect_tone(int channel, double f, double amplitude) {
    EXPECT_NEAR(tone_at(channel, f), amplitude, 1e-7 * amplitude + 1e-6) << f << " Hz";
  }
  double tone_at(int channel, double f) {
    const std::vector<int32_t> s = board_stimulus(channel, npts);
    return std::abs(bin(s.data(), npts, static_cast<int>(std::lround(f * npts / sample_rate)))) /
           (npts / 2.0) * 32767 / F;
  }
  transfer flat;
  condition_stimulus c{2400, 2000, 55, 65, 0, 0, 0, 0, 0, 0, 0};
};

TEST_F(Condition, BothPrimariesTheirGainsAndVoltageLevels) {
  ASSERT_EQ(stimulate_condition(c), 1);
  expect_tone(0, 2400, expected_amplitude(55, 10));
  expect_tone(1, 2000, expected_amplitude(65, 10));
  EXPECT_NEAR(tone_at(0, 2000), 0, 1e-6);
  EXPECT_EQ(dsp_state.running, 1);
  EXPECT_FLOAT_EQ(dsp_state.out_gain[0], 1.0f);
  const double da1 = work_sensitivities.DA1_sensitivity, da2 = work_sensitivities.DA2_sensitivity;
  ASSERT_GT(da1, 0);
  EXPECT_NEAR(voltage_levels[0], 20 * std::log10(expected_amplitude(65, 10) / da2), 1e-9);
  EXPECT_NEAR(voltage_levels[1], 20 * std::log10(expected_amplitude(55, 10) / da1), 1e-9);
  EXPECT_EQ(voltage_levels[2], -800);
  EXPECT_EQ(voltage_levels[3], -800);
}

TEST_F(Condition, ASuppressorFrequencyOfZeroContributesNothing) {
  suppressor.at = 1;  // Tone
  c.f3 = 0;
  c.l3 = 50;
  c.f4 = 3000;
  c.l4 = 45;
  ASSERT_EQ(stimulate_condition(c), 1);
  expect_tone(0, 2400, expected_amplitude(55, 10));
  expect_tone(0, 3000, expected_amplitude(45, 10));
  EXPECT_NEAR(tone_at(0, 0), 0, 1e-3);
  EXPECT_EQ(voltage_levels[2], -800);
  EXPECT_NEAR(voltage_levels[3], 20 * std::log10(expected_amplitude(45, 10) / work_sensitivities.DA1_sensitivity), 1e-9);
  // A noise band without its lower edge: the first tone alone.
  suppressor.at = 2;
  ASSERT_EQ(stimulate_condition(c), 1);
  const std::vector<int32_t> s = board_stimulus(0, npts);
  std::vector<double> x(s.begin(), s.end());
  double rest = 0;
  for (int k = 1; k < npts / 2; ++k)
    if (k != 154) rest = std::max(rest, std::abs(bin(x.data(), npts, k)));
  EXPECT_LT(rest / (npts / 2.0) * 32767 / F, 1e-3);
}

TEST_F(Condition, OctaveCompanions) {
  dp_octave.at = 2;
  ASSERT_EQ(stimulate_condition(c), 1);
  for (double m : {1.0, 2.0, 4.0}) {
    expect_tone(0, m * 2400, expected_amplitude(55, 10));
    expect_tone(1, m * 2000, expected_amplitude(65, 10));
  }
}

TEST_F(Condition, ARefusedLevelPlaysNothingAndStartsNothing) {
  c.l1 = 200;
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(stimulate_condition(c), 0);
  EXPECT_TRUE(kt::saw("would drive the output beyond full scale."));
  EXPECT_EQ(dsp_state.running, 0);
  EXPECT_EQ(peak32(board_stimulus(0, npts).data(), npts), 0);
  EXPECT_EQ(peak32(board_stimulus(1, npts).data(), npts), 0);
}

TEST_F(Condition, PlayBackComputesTheVoltagesOnly) {
  sweep_mode.at = 2;
  for (int i = 0; i < npts; ++i) stim32[i] = 12345;
  send_stim(0, 1, 1.0, 1);
  sum_a[0] = 7;
  ASSERT_EQ(stimulate_condition(c), 1);
  EXPECT_EQ(board_stimulus(0, 1)[0], 12345);
  EXPECT_EQ(dsp_state.running, 0);
  EXPECT_EQ(sum_a[0], 0) << "the sums are cleared";
  EXPECT_NEAR(voltage_levels[0], 20 * std::log10(expected_amplitude(65, 10) / work_sensitivities.DA2_sensitivity), 1e-9);
  level_unit.at = 2;  // in volts the level is the voltage
  c.l1 = 0.01f;
  stimulate_condition(c);
  EXPECT_NEAR(voltage_levels[0], -40, 1e-5);
}

TEST_F(Stimulus, SensationLevelsAskForTheThresholdOnce) {
  npts = 2048;
  sample_rate = 32000;
  transfer t = smooth_transfer(1024);
  t.install(0, 32000);
  level_unit.at = 1;
  fwt::checkpoint();
  fwt::post_text("20\r");
  EXPECT_DOUBLE_EQ(level_to_amplitude(1000, 10, 0, nullptr), expected_amplitude(30, t.magnitude[64]));
  EXPECT_TRUE(kt::saw("Threshold at 1000 Hz (dB SPL) = "));
  // Asked again, it is remembered (an Enter typed would enter 0 and change the amplitude).
  fwt::post_char('\r');
  EXPECT_DOUBLE_EQ(level_to_amplitude(1000, 10, 0, nullptr), expected_amplitude(30, t.magnitude[64]));
  kt::discard_input();
  // Eight newer frequencies push it out; Esc enters 0.
  for (int i = 0; i < 8; ++i) {
    fwt::post_char(27);
    EXPECT_DOUBLE_EQ(level_to_amplitude(2000 + 100 * i, 10, 0, nullptr),
                     expected_amplitude(10, t.magnitude[round_to_int(1024 * (2000 + 100 * i) * 2 / 32000.0)]));
  }
  fwt::post_text("5\r");
  EXPECT_DOUBLE_EQ(level_to_amplitude(1000, 10, 0, nullptr), expected_amplitude(15, t.magnitude[64]));
  EXPECT_EQ(saved_region_count(), 0);
}

// ---- through the real chain ------------------------------------------------------------

plat::probe::model& the_probe() {
  plat::vcard::setup s = plat::vcard::open_card();
  auto* m = dynamic_cast<plat::probe::model*>(s.side);
  EXPECT_NE(m, nullptr);
  return *m;
}

// A tone for a calibrated level, through the DSP layer and the virtual probe in a closed
// cavity: the probe's truth for the samples actually played is that level, at the phase
// the calibration asked for, and the microphone's sums are that truth.
TEST_F(Stimulus, ACalibratedToneGivesItsLevelAtTheProbe) {
  ASSERT_TRUE(open_card("load = cavity\ncavity.length = 2.5\nnoise.level = off\n"
                        "dp.scale = 0\nte.scale = 0\nsf.scale = 0\n"));
  npts = 2048;
  sample_rate = near_rate(32000);
  ASSERT_GT(sample_rate, 0);
  const int sweeps = 4;
  dsp_setup(2, npts, 1, 0, sweeps);
  ASSERT_GT(sample_rate, 0);
  float ad[2], da[2];
  dsp_full_scale(ad, da);
  plat::probe::model& probe = the_probe();

  // The calibration's record of source 1 in its own scale: pressure re 20 uPa per 16-bit
  // unit of drive, halved as the calibration's sum of A and B over twice its sums gives it.
  const int bins = npts / 2;
  transfer t;
  const double volts_per_unit = da[0] * (F / 32767) / 2147483648.0;
  for (int k = 0; k < bins; ++k) {
    const std::complex<double> p = probe.response(0, k * static_cast<double>(sample_rate) / npts);
    t.magnitude.push_back(static_cast<float>(0.5 * std::abs(p) * volts_per_unit / p0));
    t.phase.push_back(static_cast<float>(std::arg(p)));
  }
  t.install(0, sample_rate);

  const double level = 70;
  for (const double f : {1000.0, 4000.0}) {
    SCOPED_TRACE(f);
    const int k = static_cast<int>(std::lround(snap_freq(f) * npts / sample_rate));
    clear_input();
    send_stim(1, 1, 1.0, 0);  // silence on the other source
    ASSERT_EQ(synth_stim(f, level, 0, 0, 0, 0, 0), 1);
    send_stim(0, 1, out_gain[0], 1);
    dsp_run(1);
    dsp_run(0);
    ASSERT_EQ(dsp_state.running, 1);
    const int64_t give_up = plat::clock_ms() + static_cast<int64_t>(120000 * plat::speed_factor());
    int16_t remaining = 1;
    while (remaining > 0 && plat::clock_ms() < give_up) {
      if (dsp_poll() > 0) dsp_status(&remaining);
      plat::sleep_ms(1);
    }
    ASSERT_EQ(remaining, 0);
    dsp_run(1);

    // What was played, in D/A volts, and the probe's truth for it.
    const std::vector<int32_t> played = board_stimulus(0, npts);
    std::vector<double> volts(2 * static_cast<size_t>(npts), 0.0);
    for (int i = 0; i < npts; ++i) volts[2 * i] = played[i] / 2147483648.0 * da[0];
    const plat::probe::steady_state truth = probe.truth(volts.data(), 2, npts);
    const std::complex<double> pressure = bin(truth.linear.data(), npts, k);
    const double spl = 20 * std::log10(std::abs(pressure) / (npts / 2.0) / std::sqrt(2.0) / p0);
    EXPECT_NEAR(spl, level, 0.01);
    EXPECT_NEAR(std::arg(pressure) * 180 / M_PI, 0, 0.5) << "the calibrated start phase";

    std::vector<uint16_t> w(2 * static_cast<size_t>(npts));
    dsp_read(board_base + 2 * buffer_capacity, 2 * npts, w.data());
    std::vector<double> sums(npts);
    for (int i = 0; i < npts; ++i)
      sums[i] = static_cast<int32_t>(w[2 * i] | static_cast<uint32_t>(w[2 * i + 1]) << 16);
    const double want = sweeps * std::ldexp(1.0, 23) / ad[0] * std::abs(bin(truth.volts.data(), npts, k));
    EXPECT_NEAR(20 * std::log10(std::abs(bin(sums.data(), npts, k)) / want), 0, 0.05);
  }
}

}  // namespace
