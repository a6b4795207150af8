// The hearing test: its frequency sets, the tone buffers of a run, the tone made from an ear
// calibration and kept to the highest allowed level, and whole simulated tests driven through
// the protocol menu as an examiner would, read back from the file they wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "framework/events.h"
#include "platform/clock.h"
#include "platform/vcard.h"
#include "screen_test_util.h"
#include "vesk/calfiles.h"
#include "vesk/calibration.h"
#include "vesk/hearing.h"
#include "vesk/hearing_file.h"
#include "vesk/listener.h"
#include "vesk/procedures.h"

namespace {

using namespace vesk;

// One data line of a HEARING file.
struct data_line {
  double f, spl, sil, fpl, dbuv, tml, ret, sd, et;
  int n;
  std::vector<double> levels;
  std::string marks;
};

std::vector<data_line> data_lines(const std::string& text, std::vector<std::string>* all = nullptr) {
  std::vector<data_line> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (all) all->push_back(line);
    if (line.empty() || line[0] == ';') continue;
    std::istringstream l(line);
    data_line d{};
    l >> d.f >> d.spl >> d.sil >> d.fpl >> d.dbuv >> d.tml >> d.ret >> d.sd >> d.et >> d.n;
    std::string entry;
    while (l >> entry) {
      d.levels.push_back(std::stod(entry.substr(0, entry.size() - 1)));
      d.marks.push_back(entry.back());
    }
    out.push_back(d);
  }
  return out;
}

class Hearing : public vt::Screen {
 protected:
  void SetUp() override {
    vt::Screen::SetUp();
    probe_fnf_notice_shown = true;  // no "probe.fnf" here: its notice is not the subject
    simulate_listener.at = 1;
    random_order.at = 0;
    frequency_set.at = 1;  // Standard
  }
  void TearDown() override {
    if (hearing_file) close_hearing_file();
    clear_quit();
    probe_fnf_notice_shown = false;
    reference_notch = 0;
    frequency_count = 0;
    vt::Screen::TearDown();
  }
  // A whole simulated test: Start Test, then Done and Yes to end it. The simulated listener
  // takes the events that come while it answers, so each group of keys is typed only once
  // a menu waits for one (as an examiner would), the screen's texts kept at that moment.
  std::string simulated_test(std::vector<std::string> keys = {"s", "dy"}) {
    feed() = keys;
    shown().clear();
    set_idle_callback(+[] {
      if (feed().empty()) return;
      for (const std::string& t : fwt::screen_texts()) shown().push_back(t);
      fwt::post_text(feed().front().c_str());
      feed().erase(feed().begin());
    });
    hearing_test();
    set_idle_callback(nullptr);
    EXPECT_TRUE(feed().empty()) << "keys left";
    return vt::read_file("out.tth");
  }
  static std::vector<std::string>& feed() {
    static std::vector<std::string> keys;
    return keys;
  }
  static std::vector<std::string>& shown() {
    static std::vector<std::string> texts;
    return texts;
  }
  static bool was_shown(const std::string& text) {
    for (const std::string& t : shown())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
  // f moved to a whole number of cycles per buffer (2048 points at 32 kHz).
  static double snapped(double f) { return std::round(2048 * f / 32000) * 32000 / 2048; }
};

TEST_F(Hearing, FrequencySets) {
  hearing_settings.Obn_max = 4000;
  struct {
    int protocol, set, hf;
    double notch;
    std::vector<double> want;  // before snapping
  } cases[] = {
      {1, 1, 0, 0, {500, 1000, 2000, 4000, 8000}},
      {1, 1, 1, 0, {500, 1000, 2000, 4000, 8000, 9000, 10000}},
      {1, 3, 0, 3456, {3456}},
      {1, 4, 0, 0, {125, 250, 500, 750, 1000, 1500, 2000, 3000, 4000, 6000, 8000, 9000, 10000, 11200}},
      {2, 0, 0, 0, {1000}},
      {2, 3, 0, 0, {1000, 1000 / 1.2, 2 * 1000 / 1.2 - 1000}},
  };
  for (const auto& c : cases) {
    hearing_settings.Protocol = static_cast<int16_t>(c.protocol);
    hearing_settings.hfthr = static_cast<int16_t>(c.hf);
    frequency_set.at = c.set;
    protocol_set.at = c.set;
    reference_notch = static_cast<float>(c.notch);
    ASSERT_EQ(make_frequency_list(), static_cast<int>(c.want.size())) << c.protocol << "/" << c.set;
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Protocol 2 takes fd from the snapped f1 and f2.
      const double want = c.protocol == 2 && i == 2 ? 2 * snapped(1000 / 1.2) - snapped(1000)
                                                     : snapped(c.want[i]);
      EXPECT_DOUBLE_EQ(frequency_list[i], want) << c.protocol << "/" << c.set << " #" << i;
    }
  }
}

TEST_F(Hearing, NotchAndOptionalSeries) {
  hearing_settings.Protocol = 1;
  // A notch of 12 kHz with Obn_max 4000: half of it, 6000 Hz, comes down three quarter
  // octaves, and the series climbs in quarter octaves from there.
  hearing_settings.Obn_max = 4000;
  reference_notch = 12000;
  frequency_set.at = 0;  // Std+Notch
  ASSERT_EQ(make_frequency_list(), 12);
  for (int i = 0; i < 7; ++i)
    EXPECT_DOUBLE_EQ(frequency_list[5 + i], snapped(6000 / std::pow(2, 0.75) * std::pow(2, i / 4.0)));
  // Optional from 500 to 8000 Hz with 3 points an octave: 13 frequencies a third apart.
  frequency_set.at = 5;
  hearing_settings.Freq_start = 500;
  hearing_settings.Freq_stop = 8000;
  hearing_settings.Per_octave = 3;
  ASSERT_EQ(make_frequency_list(), 13);
  for (int i = 0; i < 13; ++i)
    EXPECT_DOUBLE_EQ(frequency_list[i], snapped(500 * std::pow(2, i / 3.0))) << i;
  // More than the list holds: the first 64 are kept (after a message).
  hearing_settings.Per_octave = 30;
  fwt::post_char(' ');
  EXPECT_EQ(make_frequency_list(), max_frequencies);
  // A random order holds the same frequencies.
  hearing_settings.Per_octave = 3;
  random_order.at = 1;
  seed_random(99);
  ASSERT_EQ(make_frequency_list(), 13);
  std::vector<double> got(frequency_list, frequency_list + 13), want;
  for (int i = 0; i < 13; ++i) want.push_back(snapped(500 * std::pow(2, i / 3.0)));
  EXPECT_NE(got, want);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST_F(Hearing, ToneBuffersOfARun) {
  struct { double duration; int skips, total, recorded, skipped; } cases[] = {
      {0.5, 1, 8, 7, 1}, {30, 1, 469, 255, 214}, {0.01, 1, 0, 1, 0}, {0.064, 3, 1, 1, 0}};
  for (const auto& c : cases) {
    const tone_buffers b = tone_buffer_counts(32000, c.duration, 2048, c.skips);
    EXPECT_EQ(b.total, c.total) << c.duration;
    EXPECT_EQ(b.recorded, c.recorded) << c.duration;
    EXPECT_EQ(b.skipped, c.skipped) << c.duration;
  }
}

TEST_F(Hearing, ToneFromTheEarCalibration) {
  // A flat transfer of 2 (response over stimulus amplitude per bin): a tone of L dB SPL
  // needs sqrt 2 p0 AD MP / 2 10^(L/20) counts at its peak.
  transfer_record cal;
  cal.count = 1024;
  cal.rate = 32000;
  cal.data.assign(1024, 2.0f);
  const double ad = working_sensitivities.AD, mp = working_sensitivities.MP;
  const double zero_db = std::numbers::sqrt2 * 2e-5 * ad * mp / 2.0;
  EXPECT_NEAR(zero_db_amplitude(cal, 1000), zero_db, zero_db * 1e-6);
  hearing_settings.MaxLev = 80;
  std::vector<int16_t> out(2048);
  struct { double level, produced; int clipped, cut; } cases[] = {
      {40, 40, 0, 0},
      {95, 80, 0, 1},  // above MaxLev: played at MaxLev
  };
  for (const auto& c : cases) {
    const synthesised_tone t = synthesise_tone(cal, 1000, c.level, 1.0, out.data());
    EXPECT_NEAR(t.level, c.produced, 1e-9) << c.level;
    EXPECT_EQ(t.clipped, c.clipped) << c.level;
    EXPECT_EQ(t.level_cut, c.cut) << c.level;
    const double peak = *std::max_element(out.begin(), out.end());
    EXPECT_NEAR(peak, zero_db * std::pow(10, c.produced / 20), 0.6) << c.level;
  }
  // A transfer so small that the level needs more than full scale: played at 32767, lower
  // than asked.
  cal.data.assign(1024, 0.02f);
  const synthesised_tone loud = synthesise_tone(cal, 1000, 75, 1.0, out.data());
  EXPECT_EQ(loud.clipped, 1);
  EXPECT_NEAR(loud.level, 20 * std::log10(32767 / zero_db_amplitude(cal, 1000)), 1e-9);
  EXPECT_LT(loud.level, 75);
  EXPECT_EQ(*std::max_element(out.begin(), out.end()), 32767);
  // No calibration: nothing is made.
  EXPECT_EQ(synthesise_tone(transfer_record{}, 1000, 40, 1.0, out.data()).level, -90);
}

TEST_F(Hearing, SimulatedTestWritesOneLinePerFrequency) {
  std::vector<std::string> lines;
  const std::vector<data_line> d = data_lines(simulated_test(), &lines);
  ASSERT_EQ(d.size(), 5u);
  const double want[] = {500, 1000, 2000, 4000, 8000};
  for (size_t i = 0; i < d.size(); ++i) {
    // Snapped at the configured rate: no device is open to give another.
    EXPECT_DOUBLE_EQ(d[i].f, want[i]);
    EXPECT_NEAR(d[i].spl, ret_spl(want[i]), 20) << "the listener hears at RET";
    EXPECT_DOUBLE_EQ(d[i].sil, d[i].spl);  // the simulated ear has no load
    EXPECT_DOUBLE_EQ(d[i].ret, std::round(ret_spl(want[i]) * 10) / 10);
    EXPECT_EQ(d[i].n, static_cast<int>(d[i].levels.size()));
    EXPECT_GE(d[i].n, 1);
    EXPECT_LE(d[i].n, 20);
    for (double l : d[i].levels) {
      EXPECT_GE(l, -60);
      EXPECT_LE(l, 90);
    }
    EXPECT_EQ(d[i].marks.find_first_not_of("yn"), std::string::npos);
  }
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has(";LastName:  Listener"));
  EXPECT_TRUE(has(";FirstName: Simulated"));
  EXPECT_TRUE(has(";Comment: a=0.00 b=1.00 k=0.20"));
  EXPECT_TRUE(has(";Notch= 6000 Hz"));
  EXPECT_TRUE(has("; Hearing Threshold Test (Y/N,ML)"));
  EXPECT_TRUE(has(";Level_Ref = SPL"));
  EXPECT_EQ(lines.back().rfind(";Elapsed_Time = ", 0), 0u);
  // A simulated test is not saved: the file stays "out.tth" and its audiogram is shown.
  EXPECT_STREQ(data_file_name, "out.tth");
  EXPECT_TRUE(fwt::screen_has_text("16K"));
  EXPECT_EQ(serials[serial_hearing_data], vt::startup_values().serials[serial_hearing_data]);
}

TEST_F(Hearing, StdNotchSeparatesTheNotchPart) {
  frequency_set.at = 0;
  std::vector<std::string> lines;
  const std::vector<data_line> d = data_lines(simulated_test(), &lines);
  ASSERT_EQ(d.size(), 12u);
  // The line after the fifth data line is ";", and the notch series follows (from 3000 Hz:
  // half the 6000 Hz notch the simulated test takes).
  int seen = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty() || lines[i][0] == ';') continue;
    if (++seen == 5) {
      EXPECT_EQ(lines[i + 1], ";");
      EXPECT_EQ(lines[i + 2].substr(0, 7), " 3000.0");
    }
  }
}

TEST_F(Hearing, SimulatedTwoIntervalTask) {
  task.at = 1;
  procedure.at = rule_updn;
  const std::string text = simulated_test();
  const std::vector<data_line> d = data_lines(text);
  ASSERT_EQ(d.size(), 5u);
  for (const data_line& l : d) EXPECT_EQ(l.marks.find_first_not_of("cw"), std::string::npos);
  EXPECT_NE(text.find("; Hearing Threshold Test (2AFC,UPDN)"), std::string::npos);
  // The RET field is six wide in the two-interval lines.
  EXPECT_NE(text.find("   9.5  "), std::string::npos);
}

TEST_F(Hearing, LevelsStayWithinTheLimits) {
  hearing_settings.MaxLev = 30;
  hearing_settings.MinLev = 0;
  const std::vector<data_line> d = data_lines(simulated_test());
  ASSERT_EQ(d.size(), 5u);
  for (const data_line& l : d)
    for (double level : l.levels) {
      EXPECT_LE(level, 30) << l.f;
      EXPECT_GE(level, 0) << l.f;
    }
}

TEST_F(Hearing, CtrlCInTheProtocolMenuEndsTheTest) {
  with_keys("\x03", [] { hearing_test(); });
  EXPECT_TRUE(quit_requested());
  EXPECT_EQ(hearing_file, nullptr);
  const std::string text = vt::read_file("out.tth");
  EXPECT_NE(text.find(";Elapsed_Time = "), std::string::npos) << "the file was closed";
}

TEST_F(Hearing, DoneWithoutARunAsksAndGoesOnWhenNotEnded) {
  // "No" to the question goes back to the menu; Done and Yes then end the test without a
  // run, so no audiogram is drawn.
  const std::vector<data_line> d = data_lines(simulated_test({"dn", "dy"}));
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(was_shown("Start Test")) << "the menu came back after No";
  EXPECT_FALSE(fwt::screen_has_text("16K"));
}

TEST_F(Hearing, PadLine) {
  char line[43] = "Frequency=1000 Hz";
  pad_line(line);
  EXPECT_EQ(std::string(line), std::string("Frequency=1000 Hz") + std::string(25, ' '));
}

// With a person on the probe in a cavity (the card's wave device, paced on the program).
class HearingOnProbe : public Hearing {
 protected:
  void SetUp() override {
    Hearing::SetUp();
    simulate_listener.at = 0;
    vt::write_file(dir + "/vprobe.txt", "load = cavity\ncavity.length = 2.0\nnoise.level = off\n"
                                        "dp.scale = 0\nte.scale = 0\nsf.scale = 0\n");
    plat::vcard::set_settings_path(dir + "/vprobe.txt");
    plat::copy_text(dsp_code, "1");
    fast_before = plat::audio_fast_mode();
    plat::set_audio_fast_mode(true);
    saved_record = transfer_records[0];
    hearing_settings.Tone_duration = 0.128f;
    hearing_settings.Max_trials = 1;
  }
  void TearDown() override {
    transfer_records[0] = saved_record;
    plat::set_audio_fast_mode(fast_before);
    Hearing::TearDown();
  }
  static std::vector<int16_t> board_words(int channel) {
    std::vector<uint16_t> w(static_cast<size_t>(npts));
    dsp_read(board_base + (channel ? buffer_capacity : 0), npts, w.data());
    return std::vector<int16_t>(w.begin(), w.end());
  }
  bool fast_before = false;
  transfer_record saved_record;
};

TEST_F(HearingOnProbe, TheSilentIntervalIsSilent) {
  // The empty interval of a two-interval trial plays nothing: the tone goes to interval 1
  // (the first draw exceeds 0.5), so the last words the board played are the silent
  // interval's.
  ASSERT_EQ(dsp_init(), 0);
  npts = 2048;
  rate = 32000;
  transfer_records[0].count = 1024;
  transfer_records[0].rate = 32000;
  transfer_records[0].data.assign(1024, 2.0f);
  task.at = 1;
  procedure.at = rule_updn;
  frequency_list[0] = 1000;
  frequency_count = 1;
  seed_random(100000);
  fwt::post_char('1');
  EXPECT_EQ(run_frequency_list(), 1);
  const std::vector<int16_t> a = board_words(0);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](int16_t w) { return w == 0; }));
  EXPECT_TRUE(fwt::screen_has_text("Correct"));
}

TEST_F(HearingOnProbe, TestKeepsTheCalibrationAndRenamesNothing) {
  // "&Test..." in the fit check keeps the calibration in force: an "out.cal" left from
  // before is no calibration of this run and is not renamed to the current name.
  ASSERT_EQ(dsp_init(), 0);
  ASSERT_EQ(apply_probe_settings(), 1);
  plat::copy_text(cal_file_name, "26C03H07.CAL");
  transfer_records[0].count = 1024;  // measured by that calibration
  transfer_records[0].rate = 32000;
  transfer_records[0].data.assign(1024, 2.0f);
  vt::write_file("out.cal", "stale");
  fz1 = 3000;
  hearing_file = std::fopen("out.tth", "w");
  with_keys("t", [] { EXPECT_EQ(hearing_calibrate(), 1); });
  close_hearing_file();
  EXPECT_EQ(vt::read_file("out.cal"), "stale");
  EXPECT_FALSE(vt::exists("26C03H07.CAL"));
  EXPECT_STREQ(cal_file_name, "26C03H07.CAL");
  EXPECT_NE(vt::read_file("out.tth").find(";Calibrate=26C03H07.CAL"), std::string::npos);
}

TEST_F(HearingOnProbe, AKeptNameWithoutATransferCalibratesAgain) {
  // "&Test..." with a calibration name but no transfer measured in this program: no tone
  // could be made, so the examiner is sent back to the fit check (left here with Esc).
  ASSERT_EQ(dsp_init(), 0);
  ASSERT_EQ(apply_probe_settings(), 1);
  plat::copy_text(cal_file_name, "26C03H07.CAL");
  transfer_records[0] = transfer_record{};
  with_keys("t| |", [] { EXPECT_EQ(hearing_calibrate(), 0); });
  EXPECT_TRUE(seen("There is no calibration of channel A to test with."));
  EXPECT_STREQ(cal_file_name, "");
}

}  // namespace
