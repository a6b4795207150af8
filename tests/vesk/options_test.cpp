// The option dialogs and their hooks, and the patient dialog, driven with posted keys.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "vesk_test_util.h"

namespace {

using namespace vesk;

// Types keystrokes into each dialog through with_keys, then compares the global settings records,
// or the screen text, with what those keys should leave behind. The hooks are also called
// directly, on a local value they may rewrite in place. Every dialog edit goes straight to shared
// globals, so a test with several dialog runs depends on their order: a later run starts from what
// the earlier one stored.
class Options : public vt::Fixture {};

TEST_F(Options, Hooks) {
  struct { int in, out; } shorts[] = {{0, 1}, {-5, 1}, {1, 1}, {7, 7}, {-32768, 1}};
  for (auto c : shorts) {
    int16_t v = static_cast<int16_t>(c.in);
    EXPECT_EQ(positive_int_hook(&v), 0);
    EXPECT_EQ(v, c.out);
  }
  // The float limit is above zero, not one: 0.25 passes unchanged while 0 and -10 become 1. NAN
  // has its own row because it fails every ordered comparison, so a plain "v <= 0" check would let
  // it through.
  struct { float in, out; } floats[] = {{0, 1}, {-10, 1}, {0.25f, 0.25f}, {NAN, 1}};
  for (auto c : floats) {
    float v = c.in;
    EXPECT_EQ(positive_float_hook(&v), 0);
    EXPECT_FLOAT_EQ(v, c.out);
  }
  // The two rate hooks accept the value and leave it alone, unlike the positive hooks above.
  int32_t r = 12345;
  EXPECT_EQ(probe_rate_hook(&r) + tone_rate_hook(&r), 0);
  EXPECT_EQ(r, 12345);
}

TEST_F(Options, ZeroPointsPerOctaveBecomesOneAndLeavesTheTrials) {
  // The string is split after \x0b because a hex escape takes in every hex digit that follows;
  // joined, the 0 would become part of the escape.
  with_keys(std::string("fo\x0b") + "0\r", [] { hearing_options(nullptr); });
  EXPECT_EQ(hearing_settings.Per_octave, 1);
  EXPECT_EQ(hearing_settings.Max_trials, 20);
}

TEST_F(Options, ANegativeStartLevelTypedBecomesOne) {
  with_keys(std::string("ls\x0b") + "-10\r", [] { hearing_options(nullptr); });
  EXPECT_FLOAT_EQ(hearing_settings.Level_start, 1.0f);
}

TEST_F(Options, HighFrequencyComesFromTheSettingAndGoesBack) {
  hearing_settings.hfthr = 1;
  with_keys("h|", [] { hearing_options(nullptr); });
  EXPECT_TRUE(seen("High Frequency = Yes"));
  with_keys("hh", [] { hearing_options(nullptr); });  // the row advances its choice to No
  EXPECT_EQ(hearing_settings.hfthr, 0);
}

TEST_F(Options, EditsLandInTheSettingsRecords) {
  // "&Sweeps per Set :" comes first with the hot key S: the stimulus row is reached with
  // Down (Tab) twice.
  with_keys(std::string("a") + "\t\t\r\x0bmy.tok\r" + "a\x0b" "25\r",
            [] { probe_options(nullptr); });
  EXPECT_STREQ(probe_settings.Calibrate, "my.tok");
  EXPECT_FLOAT_EQ(probe_settings.Atten, 25);
  with_keys(std::string("s") + "m\x0b" "0.05\r", [] { system_options(nullptr); });
  EXPECT_FLOAT_EQ(stored_sensitivities.MP, 0.05f);
  with_keys(std::string("b\x0b") + "1024\r", [] { tone_options(nullptr); });
  EXPECT_EQ(tone_settings.size, 1024);
}

TEST_F(Options, InfoDialogKeepsTheEarAndNamesClearTheCalibration) {
  get_screen_size(&screen_width, &screen_height);
  draw_layout();
  patient.ear = 'R';
  plat::copy_text(cal_file_name, "26C03H00.CAL");
  with_keys("|", [] { info_menu(); });
  EXPECT_TRUE(seen("Ear [R/L] = Right"));
  EXPECT_EQ(patient.ear, 'R');
  EXPECT_TRUE(fwt::screen_has_text("Ear: R, ID: , DOB:"));
  EXPECT_STREQ(cal_file_name, "26C03H00.CAL");
  // Last name, ear and comment change in one run, and the calibration name is empty afterwards;
  // the run above, without edits, kept it.
  with_keys(std::string("l\x0b") + "Doe\r" + "e" + "c\x0b" "tinnitus\r", [] { info_menu(); });
  EXPECT_STREQ(patient.last_name, "Doe");
  EXPECT_STREQ(patient.comment, "tinnitus");
  EXPECT_EQ(patient.ear, 'L');
  EXPECT_STREQ(cal_file_name, "");
  EXPECT_TRUE(fwt::screen_has_text("Name:  Doe, "));
  EXPECT_TRUE(fwt::screen_has_text("Comments: tinnitus"));
  // No ear letter yet: the dialog opens on Right, the header shows a blank.
  patient.ear = 0;
  // Even with no keys posted the dialog writes its choice back, so the ear goes from 0 to 'R'.
  with_keys("", [] { info_menu(); });
  EXPECT_EQ(patient.ear, 'R');
}

TEST_F(Options, FileSaveCannotBeChosenAtFirst) {
  // The label ties the index to its row, so a reordered menu shows up here and not just as a wrong
  // flag.
  EXPECT_STREQ(file_items[file_row_save].label, "File &Save");
  EXPECT_EQ(file_items[file_row_save].enabled, 0);
}

}  // namespace
