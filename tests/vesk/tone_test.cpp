// The Tone screen: whole cycles per buffer, whole buffers per tone, tones limited to the
// highest level and to full scale, the channel choice, the level statistics and the level
// meter; and on the virtual probe in a cavity, the voltage dialog given the true voltages
// makes the sensitivities the card's and the probe's, and the tone then plays its level.
#include <gtest/gtest.h>

#include <complex>

#include "dsp/dsp_xfer.h"
#include "platform/clock.h"
#include "platform/probe/model.h"
#include "platform/vcard.h"
#include "screen_test_util.h"

namespace {

using namespace vesk;

class Tone : public vt::Screen {
 protected:
  void TearDown() override {
    plat::vcard::set_settings_path("");
    vt::Screen::TearDown();
  }
  // 16-bit words of a channel's stimulus memory.
  static std::vector<int16_t> board_words(int channel) {
    std::vector<uint16_t> w(static_cast<size_t>(npts));
    dsp_read(board_base + (channel ? buffer_capacity : 0), npts, w.data());
    return std::vector<int16_t>(w.begin(), w.end());
  }
};

TEST_F(Tone, FrequenciesSnapToWholeCyclesPerBuffer) {
  struct { int npts, rate; double f, want; } cases[] = {
      {2048, 32000, 1000, 1000}, {2048, 32000, 1010, 1015.625}, {2048, 32000, 1007, 1000},
      {1000, 44100, 1000, 1014.3}, {2048, 32000, 3, 0}};
  for (const auto& c : cases) {
    npts = c.npts;
    rate = c.rate;
    EXPECT_NEAR(snap_freq(c.f), c.want, 1e-9) << c.f;
    float v = static_cast<float>(c.f);
    tone_freq_hook(&v);
    EXPECT_FLOAT_EQ(v, static_cast<float>(c.want));
  }
}

TEST_F(Tone, DurationsAreWholeBuffers) {
  struct { float d, want; } cases[] = {{0.05f, 0.064f}, {1.0f, 1.024f}, {0.1f, 0.128f},
                                       {0.064f, 0.064f}, {0.0f, 0.064f}};
  for (const auto& c : cases) {
    float v = c.d;
    EXPECT_EQ(tone_duration_hook(&v), 0);
    EXPECT_FLOAT_EQ(v, c.want) << c.d;
  }
}

TEST_F(Tone, TonesKeepToTheHighestLevelAndToFullScale) {
  // 0 dB SPL is 2e-5 sqrt 2 DA LS counts peak: with DA 8191.75 and LS 5, 1.1585 counts.
  const double zero = 2e-5 * std::numbers::sqrt2 * 8191.75 * 5;
  hearing_settings.MaxLev = 80;
  struct { float level; double peak; } cases[] = {
      {65, zero * std::pow(10.0, 65 / 20.0)},
      {85, zero * std::pow(10.0, 80 / 20.0)},  // limited to MaxLev
      {-30, 1.0}};                              // the smallest amplitude
  for (const auto& c : cases) {
    tone_settings.level = c.level;
    const double rms = tone_make(1000, 0);
    EXPECT_NEAR(rms, c.peak / std::numbers::sqrt2, 1e-6) << c.level;
    const int16_t top = *std::max_element(stim_buf, stim_buf + npts);
    EXPECT_NEAR(top, c.peak, 0.5 + 1e-9) << c.level;
  }
  // Above full scale the tone is played at 32767 counts.
  working_sensitivities.LS2 = 5000;
  hearing_settings.MaxLev = 110;
  tone_settings.level = 100;
  EXPECT_NEAR(tone_make(1000, 1), 32767 / std::numbers::sqrt2, 1e-6);
  EXPECT_EQ(*std::max_element(stim_buf, stim_buf + npts), 32767);
}

TEST_F(Tone, TheScreenSaysWhenALevelIsCut) {
  ASSERT_EQ(dsp_init(), 0);
  hearing_settings.MaxLev = 70;
  tone_settings.level = 65;
  // Level 120 typed, then the tone started and ended.
  with_keys(std::string("l\x0b") + "120\r" + "s|", [] { tone_test(); });
  EXPECT_TRUE(seen("Level 120.0 dB cut to 70.0 dB"));
  EXPECT_FLOAT_EQ(tone_settings.level, 120) << "the typed level stays for the next tone";
  const std::vector<int16_t> a = board_words(0);
  const double zero = 2e-5 * std::numbers::sqrt2 * working_sensitivities.DA1 * working_sensitivities.LS1;
  EXPECT_NEAR(*std::max_element(a.begin(), a.end()), zero * std::pow(10.0, 70 / 20.0), 0.5);
}

TEST_F(Tone, ChannelBPlaysAndChannelAIsSilent) {
  ASSERT_EQ(dsp_init(), 0);
  with_keys("cs" "v|", [] { tone_test(); });
  EXPECT_EQ(tone_channel.at, 1);
  EXPECT_EQ(io_voltage_items[io_row_rec1].enabled, 0) << "REC1 is grey with channel B";
  EXPECT_EQ(io_voltage_items[io_row_rec2].enabled, 1);
  EXPECT_TRUE(seen("REC2 (V) :"));
  const std::vector<int16_t> a = board_words(0), b = board_words(1);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](int16_t x) { return x == 0; }));
  EXPECT_GT(*std::max_element(b.begin(), b.end()), 100);
  EXPECT_NEAR(rec2_volts, tone_output_rms / working_sensitivities.DA2, 1e-6);
}

TEST_F(Tone, BufferSizesBeyondTheMemoryAreRefused) {
  ASSERT_EQ(dsp_init(), 0);
  tone_settings.size = 30000;
  with_keys("||", [] { EXPECT_EQ(tone_test(), 0); });
  EXPECT_TRUE(seen("Buffer Size 30000: it must be 1 to 16384 samples."));
  EXPECT_FALSE(seen("Start Tone"));
}

TEST_F(Tone, LevelStatisticsOfSums) {
  const std::vector<float> x = {10, -30, 50, 10};
  level_stats(2, x.data(), 4);
  const double s = 1 / (2 * double(working_sensitivities.AD));
  EXPECT_NEAR(last_levels.pp, 80 * s, 1e-12);
  EXPECT_NEAR(last_levels.mean, 10 * s, 1e-12);
  EXPECT_NEAR(last_levels.mean_mv, 10000 * s, 1e-9);
  EXPECT_NEAR(last_levels.rms, std::sqrt(800.0) * s, 1e-12);
  const level_values before = last_levels;
  level_stats(0, x.data(), 4);
  level_stats(2, x.data(), 0);
  EXPECT_EQ(last_levels.rms, before.rms) << "nothing averaged, nothing changed";
}

TEST_F(Tone, MeterScalesToThePeakOrTheLimit) {
  // A limit of 10 mPa in counts and a peak of 25 mPa per buffer: the scale is 30 mPa.
  working_sensitivities.AD = 2e6f;
  working_sensitivities.MP = 0.5f;
  const double per_mpa = 1000;  // counts of a mPa
  artifact_limit = static_cast<int>(10 * per_mpa);
  meter_setup("Limit");
  EXPECT_DOUBLE_EQ(meter.limit_mpa, 10);
  recorded_buffers = 4;
  std::vector<float> x(static_cast<size_t>(npts), 0.0f);
  x[100] = static_cast<float>(-25 * per_mpa * 4);
  EXPECT_EQ(artifact_check(x.data()), 1);
  EXPECT_NEAR(meter.peak, 25 * per_mpa, 1e-3);
  const double width = meter.right - meter.left;
  EXPECT_NEAR(meter.bar_x, meter.left + 25 / 30.0 * width, 1);
  EXPECT_NEAR(meter.marker_x, meter.left + meter.limit_mpa / 30 * width, 1);
  EXPECT_TRUE(fwt::screen_has_text("Limit"));
  EXPECT_TRUE(fwt::screen_has_text("10.0 mPa"));
  EXPECT_EQ(fwt::pixel(meter.left + 2, meter.bar_top + 2), 11);
  // Below the limit nothing is flagged and the limit sets the scale (15 mPa).
  x[100] = static_cast<float>(4 * per_mpa * 4);
  EXPECT_EQ(artifact_check(x.data()), 0);
  EXPECT_NEAR(meter.marker_x, meter.left + 10 / 15.0 * width, 1);
  EXPECT_NEAR(meter.bar_x, meter.left + 4 / 15.0 * width, 1);
  // A limit of 100 mPa or more is shown without decimals.
  artifact_limit = static_cast<int>(250 * per_mpa) + 1;
  meter_setup("Limit");
  draw_meter();
  EXPECT_TRUE(fwt::screen_has_text(" 250 mPa"));
}

// ---- on the virtual probe --------------------------------------------------------------

class ToneOnProbe : public Tone {
 protected:
  void SetUp() override {
    Tone::SetUp();
    settings = dir + "/vprobe.txt";
    vt::write_file(settings, "load = cavity\ncavity.length = 2.0\nnoise.level = off\n"
                             "dp.scale = 0\nte.scale = 0\nsf.scale = 0\n");
    plat::vcard::set_settings_path(settings);
    tone_settings = {32000, 2048, 1, 8, 80, 1000, 70, 0.128f, 10};
    // The card's wave device, paced on the program: a busy machine makes no overruns.
    plat::copy_text(dsp_code, "1");
    fast_before = plat::audio_fast_mode();
    plat::set_audio_fast_mode(true);
  }
  void TearDown() override {
    plat::set_audio_fast_mode(fast_before);
    Tone::TearDown();
  }
  bool fast_before = false;
  // What the card and the probe made of channel A's stimulus: the A/D volts' rms and the
  // D/A volts' rms, from the probe's truth.
  void truth(double* mic, double* out) {
    plat::vcard::setup s = plat::vcard::open_card();
    auto* probe = dynamic_cast<plat::probe::model*>(s.side);
    ASSERT_NE(probe, nullptr);
    const std::vector<int16_t> words = board_words(0);
    std::vector<double> da(2 * static_cast<size_t>(npts), 0.0);
    double o2 = 0;
    for (int i = 0; i < npts; ++i) {
      da[2 * i] = words[i] * 65537.0 / 2147483648.0 * s.conv.da_volts[0];
      o2 += da[2 * i] * da[2 * i];
    }
    const plat::probe::steady_state t = probe->truth(da.data(), 2, npts);
    double m2 = 0;
    for (double v : t.volts) m2 += v * v;
    *mic = std::sqrt(m2 / npts);
    *out = std::sqrt(o2 / npts);
    gain = std::abs(probe->response(0, tone_settings.frequency));
    ad_card = std::ldexp(1.0, 23) / s.conv.ad_volts[0];
    da_card = 2147483648.0 / 65537.0 / s.conv.da_volts[0];
  }
  std::string settings;
  double gain = 0, ad_card = 0, da_card = 0;
};

TEST_F(ToneOnProbe, TrueVoltagesMakeTheSensitivitiesTheCards) {
  // Off the card's: AD and DA1 from the settings, LS1 nominal.
  stored_sensitivities = {0.05f, 1500000, 10000, 0, 5, 5};
  ASSERT_EQ(dsp_init(), 0);
  rate = 32000;
  npts = 2048;
  ASSERT_EQ(play_tone(), 1);
  ASSERT_EQ(tone_loop(), 0) << "one run, no key";
  EXPECT_EQ(recorded_buffers, 2);
  double mic = 0, out = 0;
  truth(&mic, &out);
  // The screen's own estimate is off by the settings' AD and DA1.
  EXPECT_GT(std::fabs(last_levels.rms / mic - 1), 0.2);
  float typed_mic = static_cast<float>(mic), typed_out = static_cast<float>(out);
  mic_volts_hook(&typed_mic);
  rec1_volts_hook(&typed_out);
  const sensitivities& s = working_sensitivities;
  EXPECT_NEAR(s.AD / ad_card, 1, 0.005) << s.AD;
  EXPECT_NEAR(s.DA1 / da_card, 1, 0.005) << s.DA1;
  EXPECT_NEAR(s.LS1 * gain, 1, 0.005) << "the source's volts per pascal in the cavity";
  EXPECT_FLOAT_EQ(plot_ad, s.AD);
  // Calibrated, the next tone plays the level asked for, at the microphone and in truth.
  tone_settings.level = 80;
  ASSERT_EQ(play_tone(), 1);
  ASSERT_EQ(tone_loop(), 0);
  ASSERT_GT(response_spectrum(check_buffer(), 1, 0), 0);  // the plot took the spectrum's place
  EXPECT_NEAR(spectrum_level_db(1000), 80, 0.2);
  truth(&mic, &out);
  EXPECT_NEAR(20 * std::log10(mic / 0.05 / 2e-5), 80, 0.2);
  // Nothing typed, or nothing measured: the hooks change nothing.
  const sensitivities before = working_sensitivities;
  float zero = 0;
  mic_volts_hook(&zero);
  rec1_volts_hook(&zero);
  last_levels.rms = 0;
  mic_volts_hook(&typed_mic);
  rec2_volts_hook(&typed_out);
  EXPECT_EQ(working_sensitivities.AD, before.AD);
  EXPECT_EQ(working_sensitivities.LS1, before.LS1);
  EXPECT_EQ(working_sensitivities.DA2, before.DA2);
}

TEST_F(ToneOnProbe, ATooShortToneWaitsWithoutSound) {
  ASSERT_EQ(dsp_init(), 0);
  tone_settings.duration = 0.01f;  // less than half a buffer: no buffer to record
  rate = 32000;
  npts = 2048;
  play_tone();
  EXPECT_EQ(recorded_buffers, 0);
  EXPECT_EQ(dsp_run(1), 0) << "the transfer layer refused the run";
}

}  // namespace
