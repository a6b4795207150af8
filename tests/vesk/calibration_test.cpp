// The ear-canal calibration run: the artifact-limit keys, a run on the virtual probe
// against its truth (the transfer, the readout, the file), artifact rejection, the ways out
// (Esc, a buffer too long for the views), the cavities of a probe calibration in one
// file, and writes that fail.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <numbers>
#include <regex>
#include <string>

#include "dsp/container.h"
#include "dsp/dsp_xfer.h"
#include "platform/clock.h"
#include "platform/probe/model.h"
#include "platform/vcard.h"
#include "screen_test_util.h"
#include "vesk/calfiles.h"
#include "vesk/calibration.h"
#include "vesk_files_util.h"

namespace {

using namespace vesk;
using cplx = std::complex<double>;

class Calibration : public vt::Screen {
 protected:
  void SetUp() override {
    vt::Screen::SetUp();
    settings = dir + "/vprobe.txt";
    write_probe("");
    plat::vcard::set_settings_path(settings);
    plat::copy_text(dsp_code, "1");  // the card's wave device, paced on the program
    fast_before = plat::audio_fast_mode();
    plat::set_audio_fast_mode(true);
    probe_settings.cal_sets = 3;
    probe_settings.cal_swps = 4;
    probe_settings.cal_skps = 2;
    stored_sensitivities.MP = 0.05f;
    vt::write_file(dir + "/probe.fnf", "none.THS\n");  // no source: no load computed
  }
  void TearDown() override {
    close_cal_output();
    plat::set_audio_fast_mode(fast_before);
    plat::vcard::set_settings_path("");
    probe_mode = 0;
    cavity_counter = 0;
    cal_file_name[0] = 0;
    vt::Screen::TearDown();
  }
  void write_probe(const std::string& extra) {
    vt::write_file(settings, "load = cavity\ncavity.length = 2.3\nnoise.level = off\n"
                             "dp.scale = 0\nte.scale = 0\nsf.scale = 0\n" + extra);
  }
  // The device, the probe settings and the calibration stimulus, as the tests have them.
  void prepare() {
    ASSERT_EQ(dsp_init(), 0);
    ASSERT_EQ(apply_probe_settings(), 1);
    ASSERT_EQ(show_cal_stimulus(probe_settings.Calibrate), 1);
  }
  // The recording of a run (its questions are the end-to-end cases'): the run's sets and
  // sweeps, then channel A recorded and its transfer filled.
  int record() {
    cal_remaining = probe_settings.cal_sets;
    cal_sweeps = probe_settings.cal_swps;
    return calibrate_source(0);
  }
  // The probe's truth for the words channel A played: the spectrum of the A/D volts per bin.
  std::vector<cplx> truth_spectrum() {
    plat::vcard::setup s = plat::vcard::open_card();
    auto* probe = dynamic_cast<plat::probe::model*>(s.side);
    EXPECT_NE(probe, nullptr);
    if (!probe) return {};
    probe->start(rate, s.conv);
    std::vector<uint16_t> w(static_cast<size_t>(npts));
    dsp_read(board_base, npts, w.data());
    std::vector<double> da(2 * static_cast<size_t>(npts), 0.0);
    for (int i = 0; i < npts; ++i)
      da[2 * i] = static_cast<int16_t>(w[i]) * 65537.0 / 2147483648.0 * s.conv.da_volts[0];
    const plat::probe::steady_state t = probe->truth(da.data(), 2, npts);
    truth_volts = t.volts;
    return dft(t.volts.data());
  }
  template <class T>
  std::vector<cplx> dft(const T* x) {
    std::vector<cplx> out(static_cast<size_t>(npts / 2));
    for (int k = 0; k < npts / 2; ++k) {
      cplx s = 0;
      for (int i = 0; i < npts; ++i)
        s += static_cast<double>(x[i]) * std::polar(1.0, -2 * std::numbers::pi * k * i / npts);
      out[static_cast<size_t>(k)] = s;
    }
    return out;
  }
  std::string settings;
  std::vector<double> truth_volts;
  bool fast_before = false;
};

TEST_F(Calibration, LimitKeys) {
  working_sensitivities.AD = 2000000;
  working_sensitivities.MP = 0.05f;
  meter_setup("Limit");
  struct { double peak; int limit; int event; int want; } cases[] = {
      {12.6, 50, ev_home, 10},    {12.6, 50, ev_end, 13},        {0, 15, ev_ctrl_left, 0},
      {0, 15, ev_left, 13},       {0, 15, ev_right, 17},         {0, 15, ev_ctrl_right, 35},
      {0, 1, ev_left, 0},         {0, 15, 'x', 15},              {0, 15, ev_up, 15},
  };
  for (const auto& c : cases) {
    meter.peak = c.peak;
    artifact_limit = c.limit;
    limit_keys(c.event);
    EXPECT_EQ(artifact_limit, c.want) << c.peak << " " << c.limit << " " << c.event;
  }
  artifact_limit = 200;
  limit_keys(ev_right);
  EXPECT_DOUBLE_EQ(meter.limit_mpa, 202 * 1000.0 / (2000000.0 * 0.05f));
}

TEST_F(Calibration, RunOnTheProbeGivesItsTransferAndItsFile) {
  prepare();
  ASSERT_EQ(record(), 1);
  EXPECT_TRUE(fwt::screen_has_text("6 / 6")) << "every buffer of the three pairs accepted";

  // The transfer: the probe's response over the stimulus played, bin by bin.
  const std::vector<cplx> v = truth_spectrum();
  ASSERT_FALSE(v.empty());
  const std::vector<cplx> s = dft(stim_copy);
  const transfer_record& rec = transfer_records[0];
  ASSERT_EQ(rec.count, npts / 2);
  EXPECT_EQ(rec.rate, rate);
  EXPECT_EQ(transfer_records[1].count, 0) << "channel B is never calibrated";
  const double ad = working_sensitivities.AD, divisor = std::pow(10.0, probe_settings.Atten / 20);
  double worst = 0;
  for (int k = 20; k < 12000 * npts / rate; ++k) {
    const double want = ad * std::abs(v[k]) / (std::abs(s[k]) / divisor);
    worst = std::max(worst, std::fabs(20 * std::log10(rec.data[k] / want)));
  }
  EXPECT_LT(worst, 0.02) << "dB, 200 Hz to 12 kHz";

  // The readout is the level of what was recorded.
  const auto [lo, hi] = std::minmax_element(truth_volts.begin(), truth_volts.end());
  const double pp_db = 20 * std::log10((*hi - *lo) / 0.05 / 2e-5);
  char line[64];
  std::snprintf(line, sizeof line, "Measured Value: %5.1f dB ppSPL", pp_db);
  EXPECT_TRUE(fwt::screen_has_text(line)) << line;

  // The file: one set of 2 x 3 pairs x 4 sweeps.
  ASSERT_EQ(write_calibration(), 1);
  const std::vector<std::string> want = {"HEAR_CAL", "rate", "npts", "info", "tok1",
                                         "car1",     "stm1", "tim1", "mesg", "time"};
  EXPECT_EQ(vt::record_names(temp_cal_name), want);
  char message[cal_message_size];
  ASSERT_EQ(open_cal(temp_cal_name, message, 1), 1);
  ASSERT_EQ(read_cal_set(1), 1);
  close_cal();
  EXPECT_EQ(working_sweeps, 24);
  EXPECT_EQ(std::memcmp(sum_a, kept_average, sizeof(float) * npts), 0);
}

TEST_F(Calibration, PairsWithAnArtifactNeverReachTheSums) {
  write_probe("artifact.rate = 1.5\nartifact.peak = 500\nseed = 7\n");
  prepare();
  // 10 mPa per sweep: the pairs of identical buffers pass, a burst does not.
  artifact_limit = static_cast<int>(0.010 * working_sensitivities.MP * working_sensitivities.AD);
  ASSERT_EQ(record(), 1);
  bool rejected = false;
  for (const std::string& t : fwt::screen_texts()) {
    std::smatch m;
    if (std::regex_search(t, m, std::regex("([0-9]+) / ([0-9]+)")))
      rejected = rejected || std::stoi(m[2]) > std::stoi(m[1]);
  }
  EXPECT_TRUE(rejected) << "the bursts made the run reject pairs";
  // What was kept is the probe's clean response: its spectrum is the truth's.
  write_probe("");
  const std::vector<cplx> v = truth_spectrum();
  ASSERT_FALSE(v.empty());
  const std::vector<cplx> got = dft(sum_a);
  const double n = 2.0 * cal_remaining * cal_sweeps, ad = working_sensitivities.AD;
  double largest = 0, worst = 0;
  for (int k = 1; k < npts / 2; ++k) largest = std::max(largest, std::abs(v[k]));
  for (int k = 1; k < npts / 2; ++k)
    worst = std::max(worst, std::fabs(std::abs(got[k]) / (n * ad) - std::abs(v[k])) / largest);
  EXPECT_LT(worst, 1e-4);
}

TEST_F(Calibration, EscAbortsAndForgetsTheName) {
  prepare();
  cal_file_name[0] = 0;
  with_keys("\x1b|", [&] { EXPECT_EQ(calibrate_run("H"), 0); });
  EXPECT_TRUE(seen("Calibration has been aborted"));
  EXPECT_TRUE(seen("Press any key or mouse, back to Checkfit"));
  EXPECT_EQ(cal_file_name[0], 0);
  EXPECT_FALSE(vt::exists(dir + "/out.cal"));
  EXPECT_EQ(dsp_run(1), 0) << "the transfer stopped";
}

TEST_F(Calibration, ExistingCalibrationStaysOutsideProbeTests) {
  plat::copy_text(cal_file_name, "26C03H04.CAL");
  EXPECT_EQ(calibrate_run("H"), 1);
  EXPECT_STREQ(cal_file_name, "26C03H04.CAL");
  cal_file_name[0] = 0;
  EXPECT_EQ(calibrate_run("X"), 0) << "no such kind";
}

TEST_F(Calibration, BuffersLongerThanTheViewsAreRefused) {
  npts = cal_points_max + 1;
  cal_file_name[0] = 0;
  with_keys("|", [&] { EXPECT_EQ(calibrate_run("H"), 0); });
  EXPECT_TRUE(seen("at most 8192 samples"));
  EXPECT_EQ(cal_file_name[0], 0);
}

// ---- the file of a probe calibration, written cavity by cavity ---------------------------

class CalibrationFile : public Calibration {
 protected:
  void SetUp() override {
    Calibration::SetUp();
    npts = 2048;
    cal_remaining = 3;
    cal_sweeps = 4;
    for (int i = 0; i < npts; ++i) {
      stim_copy[i] = static_cast<int16_t>(i % 200 - 100);
      sum_a[i] = static_cast<float>(i);
    }
    probe_mode = 1;
    cavity_counter = 0;
    cavity_total = 3;
  }
  // The file as it stands on disk, every write so far flushed.
  std::string bytes() {
    cal_output_size();
    return vt::read_file(dir + "/out.cal");
  }
};

TEST_F(CalibrationFile, CavitiesGoIntoOneFileClosedAfterTheLast) {
  for (int i = 0; i < 3; ++i) {
    sum_a[0] = static_cast<float>(100 + i);
    ASSERT_EQ(write_calibration(), 1);
    EXPECT_EQ(cavity_counter, i + 1);
  }
  const std::vector<std::string> want = {
      "PROBE_CAL", "rate", "npts", "info", "tok1", "car1", "stm1", "tim1", "tok2", "car2",
      "stm2", "tim2", "tok3", "car3", "stm3", "tim3", "mesg", "time"};
  EXPECT_EQ(vt::record_names(dir + "/out.cal"), want);
  char message[cal_message_size];
  ASSERT_EQ(open_cal("out.cal", message, 0), 1);
  EXPECT_EQ(cal_signature_value, 3);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_EQ(read_cal_set(k), 1);
    EXPECT_EQ(sum_a[0], 99 + k);
    EXPECT_EQ(working_sweeps, 24);
  }
  close_cal();
}

TEST_F(CalibrationFile, AFailedCavityLeavesTheCavitiesBeforeIt) {
  ASSERT_EQ(write_calibration(), 1);
  const std::string after_first = bytes();
  {
    vt::full_disk full(after_first.size() + 1000);  // less than a set
    with_keys("|", [&] { EXPECT_EQ(write_calibration(), 0); });
  }
  EXPECT_TRUE(seen("Can't write the calibration file"));
  EXPECT_TRUE(seen("The cavities recorded before are kept."));
  EXPECT_EQ(cavity_counter, 1) << "the cavity is to be recorded again";
  EXPECT_TRUE(bytes() == after_first);
  // With room again, the cavity and the next one follow in the same file.
  ASSERT_EQ(write_calibration(), 1);
  ASSERT_EQ(write_calibration(), 1);
  EXPECT_EQ(vt::record_names(dir + "/out.cal").size(), 18u);
  EXPECT_TRUE(bytes().compare(0, after_first.size(), after_first) == 0);
}

TEST_F(CalibrationFile, AnEarCalibrationThatCannotBeWrittenLeavesNoFile) {
  probe_mode = 0;
  {
    vt::full_disk full(300);
    with_keys("|", [&] { EXPECT_EQ(write_calibration(), 0); });
  }
  EXPECT_TRUE(seen("Can't write the calibration file"));
  EXPECT_TRUE(seen("Nothing was written."));
  EXPECT_FALSE(vt::exists(dir + "/out.cal"));
  vt::read_only_folder ro(dir);
  if (!ro.ok()) GTEST_SKIP() << "no read-only folders here";
  with_keys("|", [&] { EXPECT_EQ(write_calibration(), 0); });
  EXPECT_TRUE(seen("Can't write the calibration file"));
  EXPECT_EQ(vt::folder_files(dir), std::vector<std::string>({"probe.fnf", "vprobe.txt"}));
}

}  // namespace
