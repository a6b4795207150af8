// The tone generator: its rules (frequency and duration on whole buffers, sets of at most
// 32000 buffers, engineering units), its settings (the derived ramp, a rate the device
// supports), the calibrated tone with its rms output and its refusals, the I/O voltage
// dialog with good and bad readings, and a tone through the real chain on the virtual probe
// whose readout is the probe's truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "framework/events.h"
#include "kivo/options.h"
#include "kivo/plots.h"
#include "kivo/tone.h"
#include "platform/probe/model.h"
#include "window_fixture.h"

namespace {

using namespace kivo;

constexpr double F = 2147483647.0;
constexpr double p0 = 2e-5;

template <typename T>
std::complex<double> bin(const T* x, int n, int k) {
  std::complex<double> s = 0;
  for (int i = 0; i < n; ++i)
    s += static_cast<double>(x[i]) * std::polar(1.0, -2 * M_PI * static_cast<double>(k) * i / n);
  return s;
}

// The text drawn one line below the label, at the label's left edge.
std::string line_below(const std::string& label) {
  const plat::surface* s = back_buffer();
  if (!s) return "";
  int x = -1, top = 0;
  for (const auto& r : s->texts())
    if (r.text == label) {
      x = r.x;
      top = r.top;
    }
  for (const auto& r : s->texts())
    if (x >= 0 && r.x == x && r.top == top + ui_settings.line_height) return r.text;
  return "";
}

double number_in(const std::string& text) {
  double v = NAN;
  std::sscanf(text.c_str(), " %lf", &v);
  return v;
}

class Tone : public kt::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    npts = 2048;
    sample_rate = 32000;
    tone_channel.at = 0;
    tone_remove_dc.at = 1;
    tone_mode.at = 0;
    display_units.at = 1;
    level_unit.at = 0;
    tone_output_rms = 0;
    last_waveform = {};
    work_sensitivities = io_sensitivities;
    work_sensitivities.MP_sensitivity = 0.05f;
    work_sensitivities.AD_sensitivity = 2097151.75f;
    work_sensitivities.DA1_sensitivity = 8191.75f;
    work_sensitivities.DA2_sensitivity = 6000.0f;
    work_sensitivities.LS1_sensitivity = 0.5f;
    work_sensitivities.LS2_sensitivity = 0.8f;
  }
  void TearDown() override {
    tone_channel.at = 0;
    tone_remove_dc.at = 1;
    tone_mode.at = 0;
    WindowFixture::TearDown();
  }
};

// ---- rules ------------------------------------------------------------------------------

TEST_F(Tone, FrequencyAndDurationOnWholeBuffers) {
  EXPECT_DOUBLE_EQ(snap_freq(1000), 1000.0);  // 64 cycles in 2048 samples at 32 kHz
  EXPECT_DOUBLE_EQ(snap_freq(1010), 1015.625);
  float f = 1010;
  tone_freq_hook(&f);
  EXPECT_FLOAT_EQ(f, 1015.625f);

  struct duration_case {
    double typed, played;
  };
  const duration_case durations[] = {{0.01, 0.064}, {0.064, 0.064}, {0.1, 0.128},
                                     {1.0, 1.024}, {-3, 0.064}, {0, 0.064}};
  for (const duration_case& c : durations) {
    EXPECT_NEAR(snap_duration(c.typed, 2048, 32000), c.played, 1e-12) << c.typed;
    float d = static_cast<float>(c.typed);
    tone_duration_hook(&d);
    EXPECT_NEAR(d, c.played, 1e-6) << c.typed;
  }
}

TEST_F(Tone, NoTransferAboveThirtyTwoThousandBuffers) {
  struct plan_case {
    double buffers;
    int sets, sweeps;
  };
  const plan_case plans[] = {
      {15.625, 1, 16},          // the default second
      {31999, 1, 31999},
      {32000, 2, 16000},        // the count is raised once it reaches 32000
      {64000, 2, 32000},
      {64001, 3, 21334},
      {70000, 3, 23333},        // a third each, rounded down
      {0.2, 1, 1},              // never less than one buffer
  };
  for (const plan_case& c : plans) {
    const tone_plan p = plan_tone(c.buffers * 2048 / 32000, 2048, 32000);
    EXPECT_EQ(p.sets, c.sets) << c.buffers;
    EXPECT_EQ(p.sweeps, c.sweeps) << c.buffers;
    EXPECT_LE(p.sweeps, 32000);
  }
  const tone_plan ages = plan_tone(1e30, 2048, 32000);
  EXPECT_GT(ages.sets, 1000000);
  EXPECT_LE(ages.sweeps, 32000);
}

TEST_F(Tone, EngineeringUnits) {
  struct unit_case {
    double volts;
    bool pressure;
    double number;
    int decimals;
    const char* unit;
  };
  const unit_case cases[] = {
      {0.0042, false, 4.2, 3, "mV "},    {250, false, 250, 1, " V "},
      {2e-13, false, 0.2, 3, "pV "},     {-0.0042, false, -4.2, 3, "mV "},
      {3.2e-7, false, 320, 1, "nV "},    {12e-6, false, 12, 2, "uV "},
      {1234, false, 1234, 0, " V "},     {0.0042, true, 84, 2, "mPa"},
      {0.06, true, 1.2, 3, " Pa"},       {0, false, 0, 3, "pV "},
  };
  for (const unit_case& c : cases) {
    const engineering_value e = engineering(c.volts, c.pressure, 0.05);
    EXPECT_NEAR(e.number, c.number, 1e-9 * std::fabs(c.number)) << c.volts;
    EXPECT_EQ(e.decimals, c.decimals) << c.volts;
    EXPECT_STREQ(e.unit, c.unit) << c.volts;
  }
  char text[32];
  const engineering_value e = engineering(0.0042, false, 0.05);
  std::snprintf(text, sizeof text, "%.*f %s", e.decimals, e.number, e.unit);
  EXPECT_STREQ(text, "4.200 mV ");
}

// ---- settings ---------------------------------------------------------------------------

TEST_F(Tone, TheRampIsDerivedWithoutASettingsFile) {
  set_defaults();
  EXPECT_EQ(tone_settings.ramp_samples, 320) << "10 ms at 32000 Hz";
  EXPECT_FLOAT_EQ(tone_settings.ramp, 10.0f);
  // A short ramp time at the start of the test: at least 16 samples.
  tone_settings.ramp = 0.1f;
  load_tone_settings();
  EXPECT_EQ(tone_settings.ramp_samples, 16);
  EXPECT_FLOAT_EQ(tone_settings.ramp, 0.5f);
  EXPECT_EQ(npts, 2048);
  EXPECT_EQ(nchan, 1);
}

TEST_F(Tone, TheRateRowTakesASupportedRateBeforeAnyDevice) {
  card_ = std::make_unique<chain::card_settings>();
  const chain::card_devices d = chain::find_card_devices();
  ASSERT_GE(d.wave, 0);
  std::snprintf(system_settings.DSP_code, sizeof system_settings.DSP_code, "%d", d.wave + 1);
  ASSERT_EQ(dsp_nearest_rate(32000), 0) << "no device chosen yet";
  for (const int typed : {1, 12345, 0, -7, 44100}) {
    int32_t rate = typed;
    tone_rate_hook(&rate);
    EXPECT_GT(rate, 0) << typed;
    EXPECT_EQ(dsp_nearest_rate(rate), rate) << typed << ": a rate the device supports";
  }
  int32_t rate = 12345;
  tone_rate_hook(&rate);
  EXPECT_EQ(rate, 12000);
}

// ---- the calibrated tone ----------------------------------------------------------------

// sqrt 2 x p0 x 10^(L/20) Pa peak, through the source (V/Pa) and the D/A (counts per volt),
// in 32-bit output units.
double expected_peak(double level, double da, double ls) {
  return std::sqrt(2.0) * p0 * std::pow(10.0, level / 20) * ls * da * F / 32767;
}

TEST_F(Tone, TheToneAndItsRmsOutputOnEitherChannel) {
  struct tone_case {
    int channel;
    double f, level;
    int k;  // bin of the snapped frequency
  };
  const tone_case cases[] = {{0, 1010, 70, 65}, {1, 3000, 85, 192}};
  for (const tone_case& c : cases) {
    SCOPED_TRACE(c.channel);
    tone_settings.level = static_cast<float>(c.level);
    ASSERT_EQ(synth_tone(c.f, c.channel), 1);
    const double da = c.channel == 0 ? 8191.75 : 6000.0, ls = c.channel == 0 ? 0.5 : 0.8;
    const double peak = expected_peak(c.level, da, ls);
    const std::complex<double> x = bin(stim32, npts, c.k);
    EXPECT_NEAR(std::abs(x) / (npts / 2.0), peak, 1e-6 * peak);
    EXPECT_NEAR(std::arg(x), -M_PI / 2, 1e-6) << "a sine from sample 0";
    // The rms of a whole number of cycles, in 16-bit D/A counts.
    EXPECT_NEAR(tone_output_rms, peak / std::sqrt(2.0) * 32767 / F, 1e-6 * tone_output_rms);
    EXPECT_EQ(out_gain[c.channel], 1.0);
  }
  EXPECT_EQ(level_unit.at, 0) << "the DPOAE test's level unit is left as it was";
}

TEST_F(Tone, LevelsBeyondFullScaleAndUnknownSensitivitiesAreRefused) {
  for (int i = 0; i < npts; ++i) stim32[i] = 77;
  // Full scale, 32767 counts = sqrt 2 p0 10^(L/20) x 8191.75 x 0.5, is 109.0 dB SPL.
  tone_settings.level = 109.1f;
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(synth_tone(1000, 0), 0);
  EXPECT_TRUE(kt::saw("the output beyond full scale (at most 109.0 dB SPL)."));
  EXPECT_TRUE(std::all_of(stim32, stim32 + npts, [](int32_t v) { return v == 77; }));
  EXPECT_EQ(tone_output_rms, 0);

  tone_settings.level = 60;
  work_sensitivities.DA2_sensitivity = 0;
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(synth_tone(1000, 1), 0);
  EXPECT_TRUE(kt::saw("its D/A or source sensitivity is not known."));

  for (const double f : {0.0, 5.0, 16000.0, -100.0}) {
    fwt::checkpoint();
    fwt::post_char(' ');
    EXPECT_EQ(synth_tone(f, 0), 0) << f;
  }
  EXPECT_TRUE(kt::saw("and below 16000 Hz, half the rate."));
  EXPECT_TRUE(std::all_of(stim32, stim32 + npts, [](int32_t v) { return v == 77; }));

  // A tone below one output step plays one step.
  tone_settings.level = -150;
  ASSERT_EQ(synth_tone(1000, 0), 1);
  const int peak = *std::max_element(stim32, stim32 + npts);
  EXPECT_EQ(peak, 1);
}

TEST_F(Tone, BadRowsOfTheToneMenuAreRefused) {
  float f = 1000;
  tone_freq_hook(&f);
  for (const float bad : {0.0f, -20.0f, 17000.0f, 3.0f, NAN}) {
    f = bad;
    fwt::checkpoint();
    fwt::post_char(' ');
    tone_freq_hook(&f);
    EXPECT_FLOAT_EQ(f, 1000.0f) << bad;
  }
  EXPECT_TRUE(kt::saw("The tone frequency must lie above 0 Hz"));
  float level = 70;
  tone_level_hook(&level);
  level = INFINITY;
  fwt::post_char(' ');
  tone_level_hook(&level);
  EXPECT_FLOAT_EQ(level, 70.0f);
  float d = 2;
  tone_duration_hook(&d);
  const float taken = d;
  d = INFINITY;
  fwt::post_char(' ');
  tone_duration_hook(&d);
  EXPECT_FLOAT_EQ(d, taken);
}

// ---- the I/O voltage dialog -------------------------------------------------------------

// Types a reading into the row of that hot key.
void type_reading(char row, const char* text) {
  fwt::post_char(row);
  fwt::post_char(11);  // Ctrl+K: the field emptied
  fwt::post_text(text);
  fwt::post_char('\r');
}

TEST_F(Tone, ReadingsRescaleTheWorkingSensitivities) {
  tone_settings.level = 70;
  ASSERT_EQ(synth_tone(1000, 0), 1);
  const double X = tone_output_rms;
  last_waveform.rms = 0.004f;
  last_waveform.pp = 0.004f * 2 * std::sqrt(2.0f);
  work_sensitivities.AD_sensitivity = 1e6f;
  const io_sensitivity_record stored = io_sensitivities;
  // The microphone reads 5 mV where 4 mV were measured; the output 0.1 V.
  type_reading('m', "0.005");
  type_reading('1', "0.1");
  fwt::checkpoint();
  fwt::post_char(27);
  io_voltage_dialog();
  EXPECT_TRUE(kt::saw("MIC (V)  :"));
  EXPECT_EQ(io_voltage_items[1].enabled, 1);
  EXPECT_EQ(io_voltage_items[2].enabled, 0) << "only the playing channel's row";
  EXPECT_NEAR(work_sensitivities.AD_sensitivity, 0.8e6, 1);
  EXPECT_NEAR(plot_ad_sensitivity, 0.8e6, 1) << "the plots read the new sensitivity";
  EXPECT_NEAR(last_waveform.rms, 0.005, 1e-9);
  EXPECT_NEAR(last_waveform.pp, 0.005 * 2 * std::sqrt(2.0), 1e-7);
  // The output reading goes by the corrected microphone level.
  EXPECT_NEAR(work_sensitivities.LS1_sensitivity, 0.1 * 0.05 / 0.005, 1e-6);
  EXPECT_NEAR(work_sensitivities.DA1_sensitivity, X / 0.1, 1e-3);
  EXPECT_EQ(std::memcmp(&stored, &io_sensitivities, sizeof stored), 0)
      << "the settings stay; the next test start copies them again";

  // The presets: the measured rms and the tone's output in volts.
  work_sensitivities.DA1_sensitivity = 8000;
  fwt::post_char(27);
  io_voltage_dialog();
  EXPECT_FLOAT_EQ(mic_reading, 0.005f);
  EXPECT_NEAR(rec_reading[0], X / 8000, 1e-9);
}

TEST_F(Tone, BadReadingsChangeNothing) {
  tone_settings.level = 70;
  ASSERT_EQ(synth_tone(1000, 0), 1);
  last_waveform.rms = 0.004f;
  const io_sensitivity_record before = work_sensitivities;
  for (const char row : {'m', '1'})
    for (const char* bad : {"abc", "0", "-2", "inf", "nan", "1e-300"}) {
      SCOPED_TRACE(std::string(1, row) + " " + bad);
      kt::seen_texts().clear();
      type_reading(row, bad);
      fwt::checkpoint();
      fwt::post_char(' ');  // the message
      fwt::post_char(27);
      io_voltage_dialog();
      EXPECT_TRUE(kt::saw("A reading must be a voltage above 0 V:"));
      EXPECT_EQ(std::memcmp(&before, &work_sensitivities, sizeof before), 0);
      EXPECT_FLOAT_EQ(last_waveform.rms, 0.004f);
    }
  // Nothing measured yet: nothing to compare a reading with.
  last_waveform.rms = 0;
  type_reading('m', "0.003");
  fwt::checkpoint();
  fwt::post_char(' ');
  fwt::post_char(27);
  io_voltage_dialog();
  EXPECT_TRUE(kt::saw("No level has been measured yet:"));
  EXPECT_EQ(std::memcmp(&before, &work_sensitivities, sizeof before), 0);
}

// ---- through the real chain -------------------------------------------------------------

plat::probe::model& the_probe() {
  plat::vcard::setup s = plat::vcard::open_card();
  auto* m = dynamic_cast<plat::probe::model*>(s.side);
  EXPECT_NE(m, nullptr);
  return *m;
}

std::vector<int32_t> board_stimulus(int channel, int n) {
  std::vector<uint16_t> w(2 * static_cast<size_t>(n));
  dsp_read(board_base + channel * buffer_capacity, 2 * n, w.data());
  std::vector<int32_t> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<int32_t>(w[2 * i] | static_cast<uint32_t>(w[2 * i + 1]) << 16);
  return v;
}

// A tone played once through the DSP layer into the virtual probe in an ear: the spectral
// level and the rms level shown are the probe's truth for the volts actually played, and the
// rms output the dialog starts from is those volts.
TEST_F(Tone, TheLevelShownIsTheProbesTruth) {
  ASSERT_TRUE(open_card("load = ear\nnoise.level = off\ndp.scale = 0\nte.scale = 0\n"
                        "sf.scale = 0\n"));
  io_sensitivities.MP_sensitivity = 0.05f;  // the probe's microphone
  io_sensitivities.LS1_sensitivity = 0.5f;
  io_sensitivities.LS2_sensitivity = 0.4f;
  tone_settings.level = 72;
  tone_mode.at = 1;  // once
  struct run_case {
    int channel;
    float f;
  };
  for (const run_case c : {run_case{0, 1000}, run_case{1, 2500}}) {
    SCOPED_TRACE(c.channel);
    tone_channel.at = c.channel;
    tone_settings.frequency = c.f;
    load_tone_settings();
    ASSERT_GT(sample_rate, 0);
    sweeps_per_buffer = 7;
    start_tone(nullptr);
    EXPECT_EQ(sweeps_per_buffer, 7) << "the working sweeps come back";
    EXPECT_EQ(tone_stop, 0);

    const int k = static_cast<int>(std::lround(c.f * npts / sample_rate));
    float ad[2], da[2];
    dsp_full_scale(ad, da);
    const std::vector<int32_t> played = board_stimulus(c.channel, npts);
    const std::vector<int32_t> other = board_stimulus(1 - c.channel, npts);
    EXPECT_TRUE(std::all_of(other.begin(), other.end(), [](int32_t v) { return v == 0; }))
        << "silence on the other channel";
    std::vector<double> volts(2 * static_cast<size_t>(npts), 0.0);
    double sum2 = 0;
    for (int i = 0; i < npts; ++i) {
      volts[2 * i + c.channel] = played[i] / 2147483648.0 * da[c.channel];
      sum2 += volts[2 * i + c.channel] * volts[2 * i + c.channel];
    }
    const double volts_rms = std::sqrt(sum2 / npts);
    const double da_card = 32767.0 / da[c.channel];
    EXPECT_NEAR(tone_output_rms / da_card, volts_rms, 1e-4 * volts_rms);

    const plat::probe::steady_state truth = the_probe().truth(volts.data(), 2, npts);
    const double spl =
        20 * std::log10(std::abs(bin(truth.total().data(), npts, k)) / (npts / 2.0) /
                        std::sqrt(2.0) / p0);
    const double shown = number_in(line_below("Spectral Level"));
    EXPECT_NEAR(shown, spl, 0.15);
    EXPECT_NEAR(number_in(line_below("RMS pressure:")), spl, 0.15);
  }
}

TEST_F(Tone, TheToneScreenOpensAndLeavesTheTransferStopped) {
  ASSERT_TRUE(open_card("load = silence\n"));
  tone_settings.frequency = 1010;
  tone_settings.rate = 12345;
  fwt::checkpoint();
  fwt::post_char(27);
  tone_test();
  EXPECT_TRUE(kt::saw("Start Tone"));
  EXPECT_TRUE(kt::saw("Tone Frequency (Hz) : 1007.81")) << "snapped at the rate taken";
  EXPECT_EQ(tone_settings.rate, 12000) << "a rate the device supports";
  EXPECT_EQ(dsp_run(1), 0);
}

// The tone runs until it is stopped: the dialog opens while it plays, and the transfer goes
// on after it.
TEST_F(Tone, ARepeatedToneStopsOnEscape) {
  ASSERT_TRUE(open_card("load = cavity\nnoise.level = off\n"));
  io_sensitivities.MP_sensitivity = 0.05f;
  load_tone_settings();
  tone_settings.duration = 0.064f;
  fwt::post_char('v');
  fwt::checkpoint();
  fwt::post_char(27);  // the dialog
  fwt::post_char(' ');
  fwt::post_char(27);  // the tone
  start_tone(nullptr);
  EXPECT_TRUE(kt::saw("REC1 (V) :"));
  EXPECT_EQ(tone_stop, 1);
  EXPECT_EQ(dsp_run(1), 0) << "stopped";
  EXPECT_EQ(plot_panel.bottom, screen_height - 1) << "the panel's bottom comes back";
}

}  // namespace
