// The DPOAE parameter list: directives, condition lines, the reader with its bad inputs,
// the generator's dialogs and lists, the writer's dialog and a written list read back.
// The dialogs and message boxes run on the headless window with keys fed to them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "fw_harness.h"
#include "kivo/layout.h"
#include "kivo/paramlist.h"
#include "kivo_test_util.h"
#include "platform/crt.h"

namespace {

using namespace kivo;

// The module's values as the program starts with them.
const list_generator_values initial_generator = list_gen;
const dpoae_working_values initial_work = dpoae_work;

// Everything drawn while a message box or dialog waited at a checkpoint.
std::vector<std::string> seen;
void capture() {
  for (const std::string& t : fwt::screen_texts()) seen.push_back(t);
}
bool was_shown(const std::string& text) {
  for (const std::string& t : seen)
    if (t.find(text) != std::string::npos) return true;
  return false;
}

// Truth of the record length 2048 at 32000 Hz: a whole number of cycles per buffer.
double on_bins(double f) { return std::floor(f * 2048 / 32000 + 0.5) * 32000 / 2048; }

std::vector<condition_record> listed() {
  std::vector<condition_record> out;
  for (const condition_record* r = condition_head; r; r = r->next) out.push_back(*r);
  return out;
}

void set_line(const char* text) { plat::copy_text(line_buffer, text); }

class ParamList : public kt::Fixture {
 protected:
  void SetUp() override {
    kt::Fixture::SetUp();
    fwt::reset();
    fwt::start_watchdog();
    set_menu_bar(menu_bar);
    layout_screen();
    seen.clear();
    fwt::watch_checkpoints(capture);
    free_conditions();
    list_gen = initial_generator;
    dpoae_work = initial_work;
    repeats = 1;
    conditions = 0;
    npts = 2048;
    sample_rate = 32000;
    list_path[0] = 0;
    sweep_file = nullptr;
    list_file_picker = nullptr;
    set_input_channels(1);
  }
  void TearDown() override {
    fwt::stop_watchdog();
    fwt::reset();
    free_conditions();
    if (sweep_file) std::fclose(sweep_file);
    sweep_file = nullptr;
    list_file_picker = nullptr;
    set_input_channels(1);
    kt::Fixture::TearDown();
  }
  // The text as the list file the test reads.
  int read_list_text(const std::string& text, const char* name = "test.lst") {
    kt::write_file(name, text);
    plat::copy_text(dpoae_settings.list, name);
    return read_param_list();
  }
  // Keys typed into the generator's two dialogs: leave both, decline to save.
  static void leave_dialogs_and_decline() {
    fwt::post_char(27);
    fwt::post_char(27);
    fwt::post_char('n');
  }
  // Types a value into the row of a dialog with that hot key.
  static void type_row(char hot, const char* value) {
    fwt::post_char(hot);
    fwt::post_char(11);  // Ctrl+K: the value's text goes
    fwt::post_text(value);
    fwt::post_char(13);
  }
};

// ---- directives ------------------------------------------------------------------------

TEST_F(ParamList, DirectivesTable) {
  struct directive_case {
    const char* line;  // as the reader hands it over: the ';' already a blank
    int result;
    std::function<bool()> holds;
  };
  const directive_case cases[] = {
      {" Repeat=3", directive_applied, [] { return repeats == 3; }},
      {" repeat: 0", directive_refused_count, [] { return repeats == 1; }},
      {" Repeat=99999999999", directive_refused_range, [] { return repeats == 1; }},
      {" Items=12", directive_applied, [] { return conditions == 12; }},
      {" Items=-1", directive_refused_count, [] { return conditions == 0; }},
      {" Sweeps=0", directive_refused_count, [] { return dpoae_work.sweeps == 32; }},
      {" Sweeps=16", directive_applied, [] { return dpoae_work.sweeps == 16; }},
      {" Limit=3.5", directive_applied, [] { return dpoae_work.artifact_limit == 3.5f; }},
      {" limit: 1e99", directive_refused_range, [] { return dpoae_work.artifact_limit == 2.0f; }},
      {" Abscissa=Trial", directive_applied, [] { return display_type.at == 6; }},
      {" abscissa=fd", directive_applied, [] { return display_type.at == 2; }},
      {" Abscissa=Q", directive_applied, [] { return display_type.at == 0; }},
      {" DP_freq=2*F2-F1", directive_applied, [] { return dpftype.at == 3; }},
      {" dpftype.at=F2-F1", directive_applied, [] { return dpftype.at == 4; }},
      {" Signal=DPnr2", directive_applied, [] { return dpoae_work.reduction_mode == 2; }},
      {" NNSB=-8 (A-B)", directive_applied, [] { return dpoae_work.nnsb == -8; }},
      {" NNSB=9", directive_applied, [] { return dpoae_work.nnsb == 0; }},
      {" Datafmt=multi", directive_applied, [] { return data_format.at == 3; }},
      {" Datafmt=Q", directive_applied, [] { return data_format.at == 0; }},
      {" SaveBin=yes", directive_applied, [] { return save_binary.at == 1; }},
      {" Suppressor=XBPN", directive_applied, [] { return suppressor.at == 3; }},
      {" Suppressor=bpn", directive_applied, [] { return suppressor.at == 2; }},
      {" Suppressor=Yes", directive_applied, [] { return suppressor.at == 1; }},
      {" Suppressor=Q", directive_applied, [] { return suppressor.at == 0; }},
      {" Octave=5", directive_applied, [] { return dpoae_work.dp_octave == 2; }},
      {" Octave=-1", directive_applied, [] { return dpoae_work.dp_octave == 0; }},
      {" F1_adjust=y", directive_applied, [] { return adjust_f1.at == 1; }},
      {" MinLevAbs=-20", directive_applied, [] { return dpoae_settings.MinLevAbs == -20; }},
      {" MaxLevOrd=40000", directive_refused_range, [] { return dpoae_settings.MaxLevOrd == 80; }},
      {" RedThr=1.25", directive_applied, [] { return dpoae_settings.RedThr == 1.25f; }},
      {" NIC=2", directive_applied, [] { return nchan == 2; }},
      {" NIC=0", directive_applied, [] { return nchan == 1; }},
      {" ModCyc=3 (94 Hz)", directive_applied, [] { return dpoae_work.modcyc == 3; }},
      {" modper=0", directive_applied, [] { return dpoae_work.modper == 0; }},
      {" Units=FPL", directive_applied, [] { return level_unit.at == 3; }},
      {" Level_Unit=SL", directive_applied, [] { return level_unit.at == 1; }},
      {" LastName: Smith", directive_other, [] { return true; }},
  };
  const kt::snapshot start;
  for (const directive_case& c : cases) {
    start.restore();
    dpoae_work = initial_work;
    repeats = 1;
    conditions = 0;
    set_input_channels(1);
    set_line(c.line);
    EXPECT_EQ(parse_list_directive(), c.result) << c.line;
    EXPECT_TRUE(c.holds()) << c.line;
  }
}

TEST_F(ParamList, LinesWithoutValueStartAGroup) {
  const char* lines[] = {" ", "   F2      F1      L2      L1       T    Noise    SNR",
                         " Repeat=2", " Comment: x"};
  const int16_t group[] = {1, 1, 0, 0};
  for (int i = 0; i < 4; ++i) {
    set_line(lines[i]);
    parse_list_directive();
    set_line("4000 3333 65 55 2");
    ASSERT_EQ(parse_condition(1), 1);
    EXPECT_EQ(condition_current->group_start, group[i]) << lines[i];
  }
}

// ---- condition lines -------------------------------------------------------------------

TEST_F(ParamList, ConditionLinesTable) {
  struct line_case {
    const char* line;
    std::vector<float> want;  // F2 F1 L2 L1 T Noise SNR F3 L3 F4 L4 phase spare; none: dropped
  };
  const line_case cases[] = {
      // Five numbers: the criteria default to -99 and 99, the frequencies go on bins.
      {"4000 3333.3 65 55 1.5\n", {4000, 3328.125f, 65, 55, 1.5f, -99, 99, 0, 0, 0, 0, 0, 0}},
      {"4000 3333 65 55 2 -10 6 1010 40 1990 45 90 7\n",
       {4000, 3328.125f, 65, 55, 2, -10, 6, 1015.625f, 40, 1984.375f, 45, 90, 7}},
      {"4000 3333 65 55 2 -10 6 1010 40 1990 45 90 7 8 9 10\n",
       {4000, 3328.125f, 65, 55, 2, -10, 6, 1015.625f, 40, 1984.375f, 45, 90, 7}},
      {"\t4000\t3333 65 55 2\r\n", {4000, 3328.125f, 65, 55, 2, -99, 99, 0, 0, 0, 0, 0, 0}},
      // Four numbers leave T at 0: dropped.
      {"4000 3333 65 55      \n", {}},
      // Sixteen characters or fewer: ignored whatever they hold; the line end does not count.
      {"1000 800 65 55 2\n", {}},
      {"1000 800 65 55 2\r\n", {}},
      {"1000 800 65 55 2 \n", {1000, 796.875f, 65, 55, 2, -99, 99, 0, 0, 0, 0, 0, 0}},
      // Not positive, not a number, not finite, not numbers at all.
      {"-4000 3333 65 55 2 -10 6\n", {}},
      {"4000 0 65 55 2 -10 6\n", {}},
      {"4000 3333 65 55 -2 -10 6\n", {}},
      {"nan 3333 65 55 2 -10 6\n", {}},
      {"4000 3333 inf 55 2 -10 6\n", {}},
      {"1e39 3333 65 55 2 -10 6\n", {}},
      {"4000 3333 65 55 2 -10 nan\n", {}},
      {"abc def ghi jkl mno pqr\n", {}},
      {"  ; 4000 3333 65 55 2\n", {}},
  };
  for (const line_case& c : cases) {
    free_conditions();
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs(c.line, f);
    std::rewind(f);
    list_read_report report;
    const int added = read_list_lines(f, &report);
    std::fclose(f);
    const bool kept = !c.want.empty();
    ASSERT_EQ(added, kept ? 1 : 0) << c.line;
    if (!kept) {
      EXPECT_EQ(condition_head, nullptr) << c.line;
      continue;
    }
    const condition_record& r = *condition_head;
    const float got[] = {r.F2, r.F1, r.L2, r.L1, r.T, r.Noise, r.SNR,
                         r.F3, r.L3, r.F4, r.L4, r.F1_phase, r.spare};
    for (int i = 0; i < 13; ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << c.line << " field " << i;
    EXPECT_EQ(r.group_start, 0);
  }
}

TEST_F(ParamList, FrequenciesStayAsWrittenWithoutRecordLengthOrRate) {
  npts = 2048;
  sample_rate = 0;
  EXPECT_EQ(snap_freq(1001), 1001);
  npts = 0;
  sample_rate = 32000;
  EXPECT_EQ(snap_freq(1001), 1001);
  npts = 2048;
  EXPECT_EQ(snap_freq(1000), 1000);  // 64 cycles
  EXPECT_EQ(snap_freq(1001), 1000);
  EXPECT_EQ(snap_freq(7.82), 15.625);  // just above half a bin
  EXPECT_EQ(snap_freq(7.8), 0);
}

// ---- reading list files ----------------------------------------------------------------

TEST_F(ParamList, ReadsDirectivesAndConditionsOfAFile) {
  const std::string text =
      ";Items=99\n"
      ";Repeat=2\n"
      ";Abscissa=L1\n"
      ";Datafmt=Extended\n"
      ";DP_freq=3*F1-2*F2\n"
      ";  F2      F1      L2      L1       T    Noise    SNR\n"
      "4000.00 3333.00   65.00   55.00    2.00  -20.00    6.00\n"
      "short line\n"
      "2000.00 1666.00   65.00   55.00    2.00\n"
      ";\n"
      "1000.00  833.00   60.00   50.00    4.00  -15.00   10.00\n"
      "1000.00  833.00   60.00   50.00    0.00  -15.00   10.00\n";
  EXPECT_EQ(read_list_text(text), 3);
  EXPECT_EQ(conditions, 3);  // the true count, not the Items line
  EXPECT_EQ(repeats, 2);
  EXPECT_EQ(display_type.at, 4);
  EXPECT_EQ(data_format.at, 2);
  EXPECT_EQ(dpftype.at, 1);
  EXPECT_STREQ(list_path, "test.lst");
  const auto l = listed();
  ASSERT_EQ(l.size(), 3u);
  const int16_t group[] = {1, 0, 1};
  const float F1[] = {3328.125f, 1671.875f, 828.125f};
  const float noise[] = {-20, -99, -15};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(l[i].group_start, group[i]) << i;
    EXPECT_FLOAT_EQ(l[i].F1, F1[i]) << i;
    EXPECT_FLOAT_EQ(l[i].Noise, noise[i]) << i;
  }
  EXPECT_EQ(condition_current, condition_head->next->next);
  EXPECT_EQ(condition_current->next, nullptr);
}

TEST_F(ParamList, ARefusedCountIsShownAndKeepsTheValue) {
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(read_list_text(";Repeat=2\n;Sweeps=0\n;Repeat=0\n4000 3333 65 55 2 -20 6\n"), 1);
  EXPECT_TRUE(was_shown("line 2: Sweeps=0")) << testing::PrintToString(seen);
  EXPECT_TRUE(was_shown("refused: the value must be a number above 0."));
  EXPECT_EQ(dpoae_work.sweeps, 32);
  EXPECT_EQ(repeats, 2);
}

TEST_F(ParamList, BadFilesLeaveValidConditionsOnly) {
  // An empty file: no conditions and no message (a message would wait for a key).
  EXPECT_EQ(read_list_text(""), 0);
  // A line far beyond the line limit is one line: its head is read, its tail skipped.
  std::string wide;
  while (wide.size() < 5000) wide += "1000 800 65 55 2 -20 6 ";
  EXPECT_EQ(read_list_text(wide + "\n2000 1600 65 55 2 -20 6\n"), 2);
  EXPECT_FLOAT_EQ(condition_head->F2, 1000);
  EXPECT_FLOAT_EQ(condition_head->next->F2, 2000);
  // Words (with a directive that has no value: refused with a message), and bytes of every
  // value with line ends among them.
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(read_list_text("Lorem ipsum dolor sit amet, consectetur\n;Repeat\n;=\n:::::::\n"),
            0);
  EXPECT_TRUE(was_shown("line 2: Repeat"));
  std::mt19937 bits(7);
  for (int round = 0; round < 20; ++round) {
    std::string bytes(4096, 0);
    for (char& b : bytes) b = static_cast<char>(bits() % 7 == 0 ? '\n' : bits() & 0xFF);
    read_list_text(bytes);
    ASSERT_LE(conditions, max_conditions);
    int n = 0;
    for (const condition_record* r = condition_head; r; r = r->next, ++n) {
      ASSERT_TRUE(r->F2 >= 0 && r->F1 >= 0 && r->T > 0 && std::isfinite(r->SNR));
    }
    ASSERT_EQ(n, conditions);
  }
}

TEST_F(ParamList, AListLongerThanTheStoreIsCutThereWithAMessage) {
  std::string text;
  for (int i = 0; i < max_conditions + 5; ++i)
    text += std::to_string(1000 + 16 * (i % 400)) + " 800 65 55 2 -20 6\n";
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(read_list_text(text), max_conditions);
  EXPECT_EQ(static_cast<int>(listed().size()), max_conditions);
  EXPECT_TRUE(was_shown("holds more than 8192 conditions;"));
  EXPECT_TRUE(was_shown("only the first 8192 are used."));
}

TEST_F(ParamList, NoListOffersToGenerateOne) {
  plat::copy_text(dpoae_settings.list, "missing.lst");
  fwt::checkpoint();
  fwt::post_char('n');
  EXPECT_EQ(read_param_list(), 0);
  EXPECT_TRUE(was_shown("Parameter list file not found."));
  EXPECT_TRUE(was_shown("missing.lst"));
  EXPECT_TRUE(was_shown("Generate a new parameter list ?"));
  EXPECT_EQ(condition_head, nullptr);

  // Yes: the generator's default F2 list, kept in memory when it is not saved.
  fwt::post_char('y');
  leave_dialogs_and_decline();
  EXPECT_EQ(read_param_list(), 13);
  EXPECT_EQ(conditions, 13);
  EXPECT_STREQ(list_path, "");

  // A directory is no list either.
  ASSERT_TRUE(std::filesystem::create_directory("adir"));
  plat::copy_text(dpoae_settings.list, "adir");
  fwt::post_char('n');
  EXPECT_EQ(read_param_list(), 0);
}

int picks = 0;
int pick_short(void* value) {
  ++picks;
  EXPECT_EQ(value, nullptr);
  EXPECT_STREQ(o_file_name, "*.lst");
  EXPECT_TRUE(fwt::screen_has_text("Select list file and press enter."));
  EXPECT_TRUE(fwt::screen_has_text("Or press escape to generate a new list."));
  plat::copy_text(o_file_name, "short.lst");
  return 27;
}
int pick_nothing(void*) {
  ++picks;
  return 0;
}

TEST_F(ParamList, AWildcardPathIsPicked) {
  kt::write_file("short.lst", "4000 3333 65 55 2 -20 6\n");
  plat::copy_text(dpoae_settings.list, "*.lst");
  picks = 0;
  list_file_picker = pick_short;
  EXPECT_EQ(read_param_list(), 1);
  EXPECT_EQ(picks, 1);
  EXPECT_STREQ(list_path, "short.lst");

  // Esc in the picker, or no picker at all: the list counts as not found.
  for (auto picker : {pick_nothing, static_cast<int (*)(void*)>(nullptr)}) {
    list_file_picker = picker;
    fwt::checkpoint();
    fwt::post_char('n');
    seen.clear();
    EXPECT_EQ(read_param_list(), 0);
    EXPECT_TRUE(was_shown("Parameter list file not found."));
  }
}

TEST_F(ParamList, PlayBackReadsTheListPathFromTheSweepFileAndRecordWritesIt) {
  kt::write_file("rec.lst", "4000 3333 65 55 2 -20 6\n2000 1666 65 55 2 -20 6\n");
  sweep_mode.at = 1;  // RECORD
  sweep_file = std::tmpfile();
  std::fputs("header", sweep_file);
  plat::copy_text(dpoae_settings.list, "rec.lst");
  EXPECT_EQ(read_param_list(), 2);
  ASSERT_EQ(std::ftell(sweep_file), 6 + 128);
  std::rewind(sweep_file);
  char field[6 + 128];
  ASSERT_EQ(std::fread(field, 1, sizeof field, sweep_file), sizeof field);
  EXPECT_EQ(std::string(field + 6, 128), std::string("rec.lst") + std::string(121, '\0'));

  // Played back from the same place, with another list setting.
  sweep_mode.at = 2;
  plat::copy_text(dpoae_settings.list, "other.lst");
  std::fseek(sweep_file, 6, SEEK_SET);
  EXPECT_EQ(read_param_list(), 2);
  EXPECT_STREQ(list_path, "rec.lst");

  // A field without its end stays inside the path; a short one gives no path.
  std::rewind(sweep_file);
  std::fputs(std::string(128, 'x').c_str(), sweep_file);
  std::rewind(sweep_file);
  fwt::post_char('n');
  EXPECT_EQ(read_param_list(), 0);
  EXPECT_EQ(std::strlen(list_path), 127u);
  std::fseek(sweep_file, 100, SEEK_SET);
  fwt::post_char('n');
  EXPECT_EQ(read_param_list(), 0);
  EXPECT_STREQ(list_path, "");
}

// ---- DP frequency ----------------------------------------------------------------------

TEST_F(ParamList, DpFrequencyByFormatAndChoice) {
  struct dp_case {
    int format, choice;
    double fdp;  // of F1 1000, F2 1200
  };
  const dp_case cases[] = {
      {0, 3, 800},                        // Normal: always 2*F1-F2
      {4, 4, 800},                        // SFOAE likewise
      {1, 1, 3 * 1000.0 - 2 * 1200},      // High Order
      {2, 2, 4 * 1000.0 - 3 * 1200},      // Extended
      {3, 3, 2 * 1200.0 - 1000},          // Multi
      {2, 4, 1200.0 - 1000},
      {2, 9, 800},                        // a choice outside the table
  };
  for (const dp_case& c : cases) {
    data_format.at = c.format;
    dpftype.at = c.choice;
    EXPECT_DOUBLE_EQ(dp_freq(1000, 1200), c.fdp) << c.format << " " << c.choice;
    EXPECT_DOUBLE_EQ(f1_for_dp(c.fdp, 1200), 1000) << c.format << " " << c.choice;
  }
}

// ---- generator -------------------------------------------------------------------------

struct expected_condition {
  double F2, F1, L2, L1, T;
};

void expect_list(const std::vector<expected_condition>& want) {
  const auto got = listed();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_FLOAT_EQ(got[i].F2, static_cast<float>(want[i].F2)) << i;
    EXPECT_FLOAT_EQ(got[i].F1, static_cast<float>(want[i].F1)) << i;
    EXPECT_FLOAT_EQ(got[i].L2, static_cast<float>(want[i].L2)) << i;
    EXPECT_FLOAT_EQ(got[i].L1, static_cast<float>(want[i].L1)) << i;
    EXPECT_FLOAT_EQ(got[i].T, static_cast<float>(want[i].T)) << i;
    EXPECT_FLOAT_EQ(got[i].Noise, -30) << i;
    EXPECT_FLOAT_EQ(got[i].SNR, 60) << i;
  }
}

TEST_F(ParamList, F2ListSteps3PointsPerOctave) {
  leave_dialogs_and_decline();
  EXPECT_EQ(make_param_list(), 13);
  std::vector<expected_condition> want;
  for (int p = 0; p < 13; ++p) {
    const double F2 = 8000 * std::pow(2.0, -p / 3.0);
    want.push_back({on_bins(F2), on_bins(F2 / 1.2), 50, 60, 32});
  }
  expect_list(want);
  EXPECT_EQ(list_gen.items, 13);
  EXPECT_STREQ(list_path, "");
}

TEST_F(ParamList, F2EndGoesOnWholeStepsAsTyped) {
  // 600 Hz at 3 points per octave becomes 8000 x 2^(-11/3).
  list_gen.F2_end = 600;
  leave_dialogs_and_decline();
  EXPECT_EQ(make_param_list(), 12);
  EXPECT_NEAR(list_gen.F2_end, 8000 * std::pow(2.0, -11 / 3.0), 0.01);
  EXPECT_NEAR(list_gen.F1_end, list_gen.F2_end / 1.2, 0.01);

  // Typed into the dialog: 0 points per octave become 1, so 600 Hz becomes 500 Hz.
  free_conditions();
  type_row('p', "0");
  type_row('e', "600");
  leave_dialogs_and_decline();
  EXPECT_EQ(make_param_list(), 5);
  EXPECT_EQ(list_gen.points_per_octave, 1);
  EXPECT_FLOAT_EQ(list_gen.F2_end, 500);
  EXPECT_FLOAT_EQ(condition_current->F2, 500);
}

TEST_F(ParamList, F1StepListFallsAndCountsByTruncation) {
  display_type.at = 1;
  leave_dialogs_and_decline();
  // Step: one bin (15.625 Hz), negative since F1 falls from 6687.5 to 390.625 Hz.
  const double bin = 15.625, first = on_bins(6689), last = on_bins(391);
  const int n = static_cast<int>((last - first) / -bin + 1);
  EXPECT_EQ(make_param_list(), n);
  EXPECT_FLOAT_EQ(list_gen.F1_step, -bin);
  std::vector<expected_condition> want;
  for (int i = 0; i < n; ++i) want.push_back({8000, first - i * bin, 50, 60, 32});
  expect_list(want);

  // A step that is not a whole number of bins goes on bins; one of 100 kHz stops at half
  // the rate, so 391 .. 6689 Hz holds just its first condition.
  list_gen.F1_step = 40;
  free_conditions();
  leave_dialogs_and_decline();
  make_param_list();
  EXPECT_FLOAT_EQ(list_gen.F1_step, -on_bins(40));
  list_gen.F1_step = 100000;
  free_conditions();
  leave_dialogs_and_decline();
  EXPECT_EQ(make_param_list(), 1);
  EXPECT_FLOAT_EQ(list_gen.F1_step, -16000);
}

TEST_F(ParamList, LevelAndTrialLists) {
  struct list_case {
    int type;
    int count;
    float T_end;
    std::vector<expected_condition> want;
  };
  const double F1 = on_bins(8000 / 1.2);
  const list_case cases[] = {
      {4, 3, 32, {{8000, F1, 50, 60, 32}, {8000, F1, 37.5, 45, 32}, {8000, F1, 25, 30, 32}}},
      {3, 2, 32, {{8000, F1, 50, 60, 32}, {8000, F1, 25, 30, 32}}},
      {5, 1, 32, {{8000, F1, 50, 60, 32}}},
      // Trial: F2 geometric from 8000 to 500 Hz, levels linear, times geometric.
      {6, 4, 256,
       {{8000, F1, 50, 60, 32},
        {on_bins(2000 * std::cbrt(4.0)), on_bins(2000 * std::cbrt(4.0) / 1.2), 41.6667, 50, 64},
        {on_bins(1000 * std::cbrt(2.0)), on_bins(1000 * std::cbrt(2.0) / 1.2), 33.3333, 40, 128},
        {500, on_bins(500 / 1.2), 25, 30, 256}}},
  };
  for (const list_case& c : cases) {
    free_conditions();
    list_gen = initial_generator;
    display_type.at = c.type;
    list_gen.conditions = c.count;
    list_gen.T_end = c.T_end;
    leave_dialogs_and_decline();
    EXPECT_EQ(make_param_list(), c.count) << c.type;
    const auto got = listed();
    ASSERT_EQ(got.size(), c.want.size()) << c.type;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_FLOAT_EQ(got[i].F2, c.want[i].F2) << c.type << " " << i;
      EXPECT_FLOAT_EQ(got[i].F1, c.want[i].F1) << c.type << " " << i;
      EXPECT_NEAR(got[i].L2, c.want[i].L2, 1e-3) << c.type << " " << i;
      EXPECT_NEAR(got[i].L1, c.want[i].L1, 1e-3) << c.type << " " << i;
      EXPECT_NEAR(got[i].T, c.want[i].T, 1e-3) << c.type << " " << i;
    }
  }
}

TEST_F(ParamList, FdListGroupsAnF1SweepPerF2) {
  display_type.at = 2;
  list_gen.F2_end = 2000;  // 8000, 6350, 5040, 4000, 3175, 2520, 2000 Hz
  leave_dialogs_and_decline();
  const int n = make_param_list();
  const auto got = listed();
  ASSERT_EQ(static_cast<int>(got.size()), n);
  std::vector<std::vector<condition_record>> groups;
  for (const condition_record& r : got) {
    if (r.group_start) groups.emplace_back();
    ASSERT_FALSE(groups.empty());
    groups.back().push_back(r);
  }
  ASSERT_EQ(groups.size(), 7u);
  for (int p = 0; p < 7; ++p) {
    const double F2 = 8000 * std::pow(2.0, -p / 3.0);
    const auto& g = groups[p];
    ASSERT_GE(g.size(), 2u) << p;
    ASSERT_LE(g.size(), 16u) << p;
    for (size_t q = 0; q < g.size(); ++q) {
      EXPECT_FLOAT_EQ(g[q].F2, on_bins(F2)) << p;
      if (q > 0) {
        EXPECT_LT(g[q].F1, g[q - 1].F1) << p << " " << q;  // duplicates dropped
      }
    }
    // From Fd/F2 0.9 (F1 = 0.95 F2) down to Fd/F2 0.5 (F1 = 0.75 F2, on bins).
    EXPECT_FLOAT_EQ(g.front().F1, on_bins(0.95 * F2)) << p;
    EXPECT_FLOAT_EQ(g.back().F1, on_bins(0.75 * F2)) << p;
  }

  // A stop ratio of 1 or more: no list and no question.
  free_conditions();
  list_gen.fd_stop_ratio = 1;
  fwt::post_char(27);
  fwt::post_char(27);
  EXPECT_EQ(make_param_list(), 0);
  EXPECT_EQ(condition_head, nullptr);
}

TEST_F(ParamList, ChoosingAnotherDisplayTypeReopensItsDialog) {
  fwt::post_char('i');  // Display Type: F2 frequency -> F1 frequency, the dialog closes
  fwt::checkpoint();
  leave_dialogs_and_decline();
  // The F2 dialog's values were derived as it closed: F1 runs over the F2 range / 1.2.
  const double first = on_bins(8000 / 1.2), last = on_bins(500 / 1.2);
  EXPECT_EQ(make_param_list(), static_cast<int>((last - first) / -15.625 + 1));
  EXPECT_FLOAT_EQ(condition_head->F1, first);
  EXPECT_EQ(display_type.at, 1);
  EXPECT_TRUE(was_shown("F1 Frequency Step (Hz) :")) << testing::PrintToString(seen);
}

TEST_F(ParamList, QuitEndsTheGeneratorWithoutAQuestion) {
  // No dialog and no question waits; the summary stays in the condition panel.
  request_quit();
  EXPECT_EQ(make_param_list(), 13);
  clear_quit();
  for (const char* line : {" Items=13", " Repeat=1", " Abscissa=F2", " DP_freq=2*F1-F2",
                           " NNSB=0", " Datafmt=Normal", " SaveBin=No"})
    EXPECT_TRUE(fwt::screen_has_text(line)) << line;
}

TEST_F(ParamList, AListThatWouldOverfillTheStoreIsCut) {
  display_type.at = 4;
  list_gen.conditions = max_conditions + 100;
  fwt::post_char(27);
  fwt::post_char(27);
  fwt::checkpoint();
  fwt::post_char(' ');  // the message comes before the question
  fwt::post_char('n');
  EXPECT_EQ(make_param_list(), max_conditions);
  EXPECT_TRUE(was_shown("A parameter list holds at most 8192 conditions;"));
  EXPECT_FLOAT_EQ(condition_current->L1, 30);
}

// ---- writer ----------------------------------------------------------------------------

TEST_F(ParamList, AWrittenListReadsBackAsItWasWritten) {
  data_format.at = 2;
  dpftype.at = 1;
  level_unit.at = 3;
  dpoae_work.nnsb = -2;
  fwt::post_char(27);
  fwt::post_char(27);
  fwt::post_char('y');
  fwt::post_text("made.lst");
  fwt::post_char(13);
  EXPECT_EQ(make_param_list(), 13);
  EXPECT_STREQ(list_path, "made.lst");
  const auto made = listed();

  std::string want =
      ";Items=13\n;Repeat=1\n;Octave=0\n;Abscissa=F2\n;DP_freq=3*F1-2*F2\n;NNSB=-2\n"
      ";Signal=DP+\n;Datafmt=Extended\n;SaveBin=No\n;Level_Unit=FPL\n"
      ";  F2      F1      L2      L1       T    Noise    SNR\n";
  for (const condition_record& r : made) {
    char line[96];
    std::snprintf(line, sizeof line, "%7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n", r.F2, r.F1,
                  50.0, 60.0, 32.0, -30.0, 60.0);
    want += line;
  }
  EXPECT_EQ(kt::read_file("made.lst"), want);

  // Read back: the same conditions; the column header starts the first group.
  data_format.at = 0;
  level_unit.at = 0;
  dpoae_work.nnsb = 0;
  plat::copy_text(dpoae_settings.list, "made.lst");
  EXPECT_EQ(read_param_list(), 13);
  const auto back = listed();
  ASSERT_EQ(back.size(), made.size());
  for (size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].F2, made[i].F2) << i;
    EXPECT_EQ(back[i].F1, made[i].F1) << i;
    EXPECT_EQ(back[i].L2, made[i].L2) << i;
    EXPECT_EQ(back[i].L1, made[i].L1) << i;
    EXPECT_EQ(back[i].T, made[i].T) << i;
    EXPECT_EQ(back[i].Noise, made[i].Noise) << i;
    EXPECT_EQ(back[i].SNR, made[i].SNR) << i;
    EXPECT_EQ(back[i].group_start, i == 0 ? 1 : 0) << i;
  }
  EXPECT_EQ(data_format.at, 2);
  EXPECT_EQ(level_unit.at, 3);
  EXPECT_EQ(dpoae_work.nnsb, -2);
}

TEST_F(ParamList, GroupsOfAnFdListAreWrittenAsSemicolonLines) {
  display_type.at = 2;
  list_gen.F2_end = 4000;  // 4 groups
  list_gen.f1_points_per_octave = 1;
  fwt::post_char(27);
  fwt::post_char(27);
  fwt::post_char('y');
  fwt::post_text("fd.lst");
  fwt::post_char(13);
  EXPECT_EQ(make_param_list(), 4);
  const std::string text = kt::read_file("fd.lst");
  size_t groups = 0;
  for (size_t at = text.find("\n;\n"); at != std::string::npos; at = text.find("\n;\n", at + 1))
    ++groups;
  EXPECT_EQ(groups, 4u);
  plat::copy_text(dpoae_settings.list, "fd.lst");
  EXPECT_EQ(read_param_list(), 4);
  for (const condition_record& r : listed()) EXPECT_EQ(r.group_start, 1);
}

TEST_F(ParamList, WriterAsksAgainForBadNames) {
  set_line("4000 3333 65 55 2 -20 6");
  parse_condition(1);
  kt::write_file("old.lst", "old\n");

  // An empty name, a file that exists (not overwritten), a folder that does not exist,
  // then a good name.
  fwt::post_char(13);
  fwt::checkpoint();
  fwt::post_char(' ');
  fwt::post_text("old.lst");
  fwt::post_char(13);
  fwt::checkpoint();
  fwt::post_char('n');
  fwt::post_char(11);
  fwt::post_text("nodir/x.lst");
  fwt::post_char(13);
  fwt::checkpoint();
  fwt::post_char(' ');
  fwt::post_char(11);
  fwt::post_text("new.lst");
  fwt::post_char(13);
  EXPECT_EQ(write_param_list(), 1);
  EXPECT_TRUE(was_shown("You must input a valid file name"));
  EXPECT_TRUE(was_shown("Press and key to try again"));
  EXPECT_TRUE(was_shown("already exist."));
  EXPECT_TRUE(was_shown("Do you want to overwrite it ?"));
  EXPECT_TRUE(was_shown("Sorry, cannot open the file"));
  EXPECT_TRUE(was_shown("Please try a different name"));
  EXPECT_TRUE(was_shown("File Name : "));
  EXPECT_EQ(kt::read_file("old.lst"), "old\n");
  EXPECT_NE(kt::read_file("new.lst").find("4000.00 3328.12   65.00   55.00    2.00  -20.00    6.00"),
            std::string::npos);
  EXPECT_FALSE(fwt::screen_has_text("File Name : "));  // the box is gone

  // Yes overwrites; Esc leaves the file alone and abandons.
  fwt::post_char(11);
  fwt::post_text("old.lst");
  fwt::post_char(13);
  fwt::post_char('y');
  EXPECT_EQ(write_param_list(), 1);
  EXPECT_NE(kt::read_file("old.lst").find(";Items="), std::string::npos);
  kt::write_file("old.lst", "old\n");
  fwt::post_char(27);
  EXPECT_EQ(write_param_list(), 0);
  EXPECT_EQ(kt::read_file("old.lst"), "old\n");
}

TEST_F(ParamList, DecliningAfterAnAbandonedNameRunsTheListFromMemory) {
  plat::copy_text(list_path, "param.lst");
  fwt::post_char(27);
  fwt::post_char(27);
  fwt::post_char('y');  // save: then Esc in the name
  fwt::post_char(27);
  fwt::post_char('n');  // asked again: no
  EXPECT_EQ(make_param_list(), 13);
  EXPECT_STREQ(list_path, "");
  EXPECT_FALSE(kt::exists("param.lst"));
}

TEST_F(ParamList, PositiveFloatHook) {
  const float cases[][2] = {{0, 1}, {-3, 1}, {NAN, 1}, {INFINITY, 1}, {2.5f, 2.5f}};
  for (const auto& c : cases) {
    float v = c[0];
    EXPECT_EQ(positive_float_hook(&v), 0);
    EXPECT_EQ(v, c[1]) << c[0];
  }
  EXPECT_EQ(display_type_hook(&display_type), 2161);
}

}  // namespace
