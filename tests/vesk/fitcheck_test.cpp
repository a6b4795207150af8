// The probe-fit check: its menu and what each row leaves behind, the readouts in either
// display unit, the calibration result lines, the probe header, the probe settings and
// their size check, and a check run on the virtual probe that shows its buffers.
#include <gtest/gtest.h>

#include "screen_test_util.h"

namespace {

using namespace vesk;

class FitCheck : public vt::Screen {
 protected:
  void SetUp() override {
    vt::Screen::SetUp();
    plat::copy_text(probe_settings.Calibrate, "~lsw");
    // A source that does not exist: no live load, and no notice of a missing "probe.fnf".
    vt::write_file(dir + "/probe.fnf", "none.THS\n");
  }
  // Opens the device and runs the check with the keys posted; its result.
  int run_check(const std::string& keys) {
    EXPECT_EQ(dsp_init(), 0);
    EXPECT_EQ(apply_probe_settings(), 1);
    int result = -1;
    with_keys(keys, [&] {
      if (show_cal_stimulus(probe_settings.Calibrate)) result = check_fit();
    });
    return result;
  }
};

TEST_F(FitCheck, TestRowOnlyWithACalibrationOutsideProbeTests) {
  cal_file_name[0] = 0;
  EXPECT_EQ(run_check("|"), 0) << "Esc leaves the check";
  EXPECT_EQ(fitcheck_items[fit_row_test].enabled, 0) << "no calibration yet";
  EXPECT_TRUE(seen("Test..."));
  plat::copy_text(cal_file_name, "26C03H00.CAL");
  run_check("");
  EXPECT_EQ(fitcheck_items[fit_row_test].enabled, 1);
  probe_mode = 1;
  run_check("");
  EXPECT_EQ(fitcheck_items[fit_row_test].enabled, 0) << "greyed in a probe test";
}

TEST_F(FitCheck, ContinueForgetsTheCalibrationTestKeepsIt) {
  struct { const char* keys; int probe, cavities, result; bool kept; } cases[] = {
      {"c", 0, 0, 1, false},  // the calibration run records a new one
      {"t", 0, 0, 1, true},   // the existing one stays and the run is skipped
      {"c", 1, 0, 1, false},
      {"c", 1, 2, 1, true},   // further cavities of the same file
      {"", 0, 0, 0, true},    // Esc
  };
  for (const auto& c : cases) {
    plat::copy_text(cal_file_name, "26C03H00.CAL");
    probe_mode = c.probe;
    cavity_counter = c.cavities;
    EXPECT_EQ(run_check(c.keys), c.result) << c.keys << c.probe << c.cavities;
    EXPECT_EQ(cal_file_name[0] != 0, c.kept) << c.keys << c.probe << c.cavities;
    EXPECT_EQ(dsp_run(1), 0) << "the transfer stops with the check";
  }
}

TEST_F(FitCheck, ReadoutsInTheDisplayUnit) {
  waveform_stats = {0.004f, 0.001f, 0.0025f, -0.0015f, 0.0001f};  // volts
  fz1 = 4243;
  plat::copy_text(current_stim_name, "~lsw");
  attenuation = 10;
  display_units.at = 1;  // mPa through MP = 0.05 V/Pa
  fit_readouts();
  EXPECT_TRUE(fwt::screen_has_text("Stimulus: ~lsw          Attenu: 10.0 dB"));
  EXPECT_TRUE(fwt::screen_has_text("pk  =  80.00mPa = "));
  EXPECT_TRUE(fwt::screen_has_text("rms =  20.00mPa =  60.0 dB SPL"));
  EXPECT_TRUE(fwt::screen_has_text("min/max/dc = -30.0/ 50.0/  2.0mPa"));
  EXPECT_TRUE(fwt::screen_has_text("fz1 =  4243 Hz"));
  EXPECT_FALSE(fwt::screen_has_text("hobl")) << "no reference notch";
  display_units.at = 0;
  reference_notch = 6000;
  fit_readouts();
  EXPECT_TRUE(fwt::screen_has_text("pk  =   4.00mV = "));
  EXPECT_TRUE(fwt::screen_has_text("hobl =  4243 chng=-0.50"));
  probe_mode = 1;
  cavity_total = 5;
  working_diameter = 0.8f;
  working_temperature = 25;
  d10 = -40.3;
  fit_readouts();
  EXPECT_TRUE(fwt::screen_has_text("d10 = -40.3 usec"));
  EXPECT_TRUE(fwt::screen_has_text("Probe Calibration:  cavity # 1 / 5"));
  EXPECT_TRUE(fwt::screen_has_text("D=0.80 cm, T=25.00C"));
}

TEST_F(FitCheck, UnitConversions) {
  EXPECT_EQ(db20(1e-40), -800);
  EXPECT_NEAR(db20(10), 20, 1e-12);
  EXPECT_NEAR(to_db_spl(0.05 * 2e-5), 0, 1e-5);
  EXPECT_NEAR(to_db_spl(0.05 * 1.0), 93.9794, 1e-4);
  display_units.at = 1;
  EXPECT_NEAR(to_disp_unit(0.001), 20, 1e-5);
  display_units.at = 0;
  EXPECT_NEAR(to_disp_unit(0.001), 1, 1e-12);
}

TEST_F(FitCheck, CalibrationResultLines) {
  display_units.at = 1;
  fz1 = 5100;
  struct { float pp; const char* text; } cases[] = {
      {0.00002f, "Measured Value:  26.0 dB ppSPL = 0.40mPa"},
      {0.0002f, "Measured Value:  46.0 dB ppSPL =  4.0mPa"},
      {0.02f, "Measured Value:  86.0 dB ppSPL =  400mPa"}};
  for (const auto& c : cases) {
    draw_box(&info_panel);
    waveform_stats.pp = c.pp;
    cal_readouts();
    EXPECT_TRUE(fwt::screen_has_text(c.text)) << c.text;
    EXPECT_TRUE(fwt::screen_has_text(" fz1= 5100 Hz"));
  }
  reference_notch = 6000;
  cal_readouts();
  EXPECT_TRUE(fwt::screen_has_text("hobl =  4243 Hz  chng=-0.23 oct"));
  show_calibration_message("Finished recording calibration data.");
  EXPECT_TRUE(fwt::screen_has_text("Finished recording calibration data."));
}

TEST_F(FitCheck, ProbeSettingsAndTheirSizeCheck) {
  probe_settings.size = 1500;
  probe_settings.rate = 44100;
  probe_settings.chk_swps = 6;
  stored_sensitivities.MP = 0.04f;
  ASSERT_EQ(apply_probe_settings(), 1);
  EXPECT_EQ(npts, 1500);
  EXPECT_EQ(rate, 44100);
  EXPECT_EQ(recorded_buffers, 6);
  EXPECT_FLOAT_EQ(working_sensitivities.MP, 0.04f);
  EXPECT_DOUBLE_EQ(plot_mp, 0.04f);
  // A size typed beyond a channel's memory is refused with a message; nothing changes.
  probe_settings.size = 20000;
  with_keys("|", [] { EXPECT_EQ(apply_probe_settings(), 0); });
  EXPECT_TRUE(seen("Size of Token 20000: it must be 1 to 16384 samples."));
  EXPECT_EQ(npts, 1500);
  probe_settings.size = -3;
  with_keys("", [] { EXPECT_EQ(apply_probe_settings(), 0); });
}

int buffers_seen = 0;
// Stands in for the live load of each buffer: ends the check after the third.
int leave_after_three(double*) {
  if (++buffers_seen >= 3) post_event(27);
  return 0;
}

TEST_F(FitCheck, ShowsEachBufferOfTheVirtualProbe) {
  // The default card: an ear. Every buffer read is drawn and analysed; the notch lies in the
  // band searched.
  probe_settings.chk_swps = 2;
  buffers_seen = 0;
  live_load_hook = leave_after_three;
  ASSERT_EQ(dsp_init(), 0);
  ASSERT_EQ(apply_probe_settings(), 1);
  ASSERT_EQ(show_cal_stimulus(probe_settings.Calibrate), 1);
  EXPECT_TRUE(fwt::screen_has_text("Stim: ~lsw"));
  EXPECT_EQ(check_fit(), 0);
  live_load_hook = nullptr;
  EXPECT_EQ(buffers_seen, 3);
  EXPECT_TRUE(fwt::screen_has_text("Check Microphone Fit"));
  EXPECT_GE(fz1, hearing_settings.MinFz);
  EXPECT_LE(fz1, hearing_settings.MaxFz);
  EXPECT_GT(waveform_stats.rms, 0);
  EXPECT_EQ(recorded_buffers, 2);
  EXPECT_FLOAT_EQ(attenuation, probe_settings.Atten);
  EXPECT_EQ(get_idle_callback(), nullptr) << "the idle callback goes with the check";
}

}  // namespace
