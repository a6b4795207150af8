// The files of a DPOAE run: the data file's header, columns, lines and trailer, read back by
// the data-file reader and saved again with new patient information; the binary sums file
// and the sweep file written as a run writes them and read back as the viewers and the
// playback read them; files that cannot be used, refused with a message (the test answers
// it); and the save under one dated base name. Runs on the headless window.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/count_file.h"
#include "dsp/file_names.h"
#include "fw_harness.h"
#include "kivo/calfiles.h"
#include "kivo/dpoae_files.h"
#include "kivo/options.h"
#include "kivo/patient.h"
#include "kivo/settings.h"
#include "kivo/startup.h"
#include "kivo/stimulus.h"
#include "platform/crt.h"
#include "file_case_util.h"
#include "window_fixture.h"

namespace {

using namespace kivo;

// The newlines are dropped. A final newline adds no empty line at the end, but an empty line in
// the middle is kept, so line counts and positions from the end can be relied on.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.push_back(line);
  return out;
}

// Splits at any run of white space, so the column widths of the files do not matter to the
// comparisons.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string w;
  while (s >> w) out.push_back(w);
  return out;
}

// std::stod throws on a word that does not begin with a number, which fails the test; a title line
// taken for a data line is therefore noticed.
std::vector<double> numbers(const std::string& text) {
  std::vector<double> out;
  for (const std::string& w : words(text)) out.push_back(std::stod(w));
  return out;
}

// Compares whole lines, trailing blanks included.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

// rfind with position 0 can match at the start of the line alone, so a key inside a line is not
// counted.
int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0;
  return n;
}

// The code under test works on globals. The fixture copies the ones listed at its end, sets a
// known patient and run, and puts the copies back after each test.
class DpoaeFiles : public kt::WindowFixture {
 protected:
  // The copies are taken before the first assignment below; otherwise TearDown would restore the
  // test's values.
  void SetUp() override {
    kt::WindowFixture::SetUp();
    // The component table is saved too because writing a "High Order" header renames component 3
    // in it.
    saved_components_ = {};
    std::memcpy(saved_components_.data(), dp_components, sizeof dp_components);
    saved_patient_ = patient;
    saved_work_ = dpoae_work;
    saved_list_ = list_gen;
    saved_conditions_ = conditions;
    saved_repeats_ = repeats;
    std::memcpy(saved_cal_, cal_file_name, sizeof saved_cal_);
    std::memcpy(saved_path_, list_path, sizeof saved_path_);
    // Zero means no level corrections; tests that want the correction columns set a count
    // themselves.
    level_correction_points = 0;
    std::snprintf(patient.last_name, sizeof patient.last_name, "Smith");
    std::snprintf(patient.first_name, sizeof patient.first_name, "Ann");
    patient.ear = 'R';
    std::snprintf(patient.id, sizeof patient.id, "ID-7");
    std::snprintf(patient.dob, sizeof patient.dob, "1970-01-02");
    std::snprintf(patient.threshold, sizeof patient.threshold, "20 dB");
    std::snprintf(patient.comment, sizeof patient.comment, "first visit");
    // One buffer lasts 2048 * 32 / 32000 = 2.048 s, and a pair of buffers twice that.
    // expected_line repeats these numbers, so change them together.
    kivo::npts = 2048;
    sample_rate = 32000;
    sweeps_per_buffer = 32;
    conditions = 3;
    repeats = 2;
  }
  // Undone before the base fixture goes down, the reverse of SetUp.
  void TearDown() override {
    std::memcpy(dp_components, saved_components_.data(), sizeof dp_components);
    patient = saved_patient_;
    dpoae_work = saved_work_;
    list_gen = saved_list_;
    conditions = saved_conditions_;
    repeats = saved_repeats_;
    std::memcpy(cal_file_name, saved_cal_, sizeof saved_cal_);
    std::memcpy(list_path, saved_path_, sizeof saved_path_);
    level_correction_points = 0;
    kt::WindowFixture::TearDown();
  }

 private:
  std::array<dp_component, dp_component_count> saved_components_;
  patient_record saved_patient_;
  dpoae_working_values saved_work_;
  list_generator_values saved_list_;
  int saved_conditions_ = 0, saved_repeats_ = 0;
  char saved_cal_[cal_name_size];
  char saved_path_[list_path_size];
};

// T, F4 and L4 have fractions on purpose: they show which file keeps them and which rounds. The
// data file gives F4 as 3500.4, the binary file as 3500.
condition_record condition(float f2, float f1) {
  condition_record c{};
  c.F2 = f2;
  c.F1 = f1;
  c.L2 = 55;
  c.L1 = 65;
  c.T = 2.4f;
  c.F3 = 3125;
  c.L3 = 40;
  c.F4 = 3500.4f;
  c.L4 = 45.6f;
  return c;
}

// The values change with the index, so a swapped column or group shows. Index 0 of the
// four-element arrays belongs to F1, 1 to F2, 2 to F3 and 3 to F4. With w = 8 the last group has
// level 17, noise -17 and phase 107. Group entries from w on are not set here.
condition_result result(int w) {
  condition_result r;
  r.pairs = 10;
  r.seconds = 3.25f;
  r.reproducibility = 97.5f;
  r.w = w;
  for (int i = 0; i < w; ++i) {
    r.dp_level[i] = 10.0f + i;
    r.dp_noise[i] = -10.0f - i;
    r.dp_phase[i] = 100.0f + i;
  }
  for (int i = 0; i < 4; ++i) {
    r.level[i] = 60.5f + i;
    r.noise[i] = -20.25f - i;
    r.phase[i] = 45.5f + i;
    r.fpl[i] = 61.0f + i;
    r.sil[i] = 62.0f + i;
    r.rfl[i] = -3.0f - i;
  }
  return r;
}

// The numbers a data line holds, in order, by the layout of the data file: what the line
// of condition c with result r must read.
std::vector<double> expected_line(int format, bool supp, bool corr, const condition_record& c,
                                  const condition_result& r) {
  // Outside format 0 a line has 13 + 3 * w numbers, 12 more with a suppressor, and 6 or 12 more
  // for corrections without or with one. Format 2 with 11 groups, suppressor and corrections gives
  // 13 + 33 + 12 + 12 = 70.
  std::vector<double> v;
  // Format 0 has ten numbers, whatever the suppressor and the corrections are. Its time is
  // computed from the accepted pairs, two buffers to a pair, and not taken from c.T: 2 * 2048 * 10
  // * 32 / 32000 = 40.96 s.
  if (format == 0) {
    const double T = 2.0 * 2048 * r.pairs * 32 / 32000;
    return {c.F2, c.F1, r.level[1], r.level[0], T, r.dp_level[0], r.dp_noise[0],
            r.reproducibility, r.dp_phase[0], r.seconds};
  }
  v = {c.F2, c.F1, r.level[1], r.level[0], r.seconds};
  for (int i = 0; i < r.w; ++i) v.insert(v.end(), {r.dp_level[i], r.dp_noise[i], r.dp_phase[i]});
  v.insert(v.end(), {r.noise[0], r.phase[0], r.noise[1], r.phase[1]});
  if (supp) {
    v.insert(v.end(), {c.F3, r.level[2], r.noise[2], r.phase[2]});
    v.insert(v.end(), {c.F4, r.level[3], r.noise[3], r.phase[3]});
  }
  // Requested levels appear as whole numbers, so L4 = 45.6 reads 46; the measured levels above
  // keep their fractions.
  v.insert(v.end(), {std::round(c.L1), std::round(c.L2)});
  if (supp) v.insert(v.end(), {std::round(c.L3), std::round(c.L4)});
  // Read from the globals at the time of this call, so they must not change between writing the
  // line and asking for the expected one.
  v.insert(v.end(), {voltage_levels[0], voltage_levels[1]});
  if (supp) v.insert(v.end(), {voltage_levels[2], voltage_levels[3]});
  // Format 4 has no correction columns even when corrections are on.
  if (corr && format != 4)
    for (const float* x : {r.fpl, r.sil, r.rfl}) {
      v.insert(v.end(), {x[0], x[1]});
      if (supp) v.insert(v.end(), {x[2], x[3]});
    }
  return v;
}

// For each layout, writes a header and one data line and checks three things against each other:
// the numbers, the column titles and the group names. They must change together when a column is
// added.
TEST_F(DpoaeFiles, HeaderColumnsAndLinesAgree) {
  struct layout_case {
    int format, octave, supp;
    bool corr;
    int groups;
  };
  // Columns: format, octave, suppressor, corrections, expected group count. The second row turns
  // on suppressor and corrections in format 0, which must ignore both; format 2 appears with two
  // octaves because its group count depends on it, 11 for octave 2 and 8 for octave 1.
  const layout_case cases[] = {
      {0, 0, 0, false, 1}, {0, 0, 1, true, 1},  {1, 0, 0, false, 5}, {2, 2, 1, true, 11},
      {2, 1, 0, true, 8},  {3, 0, 2, false, 9}, {4, 0, 0, true, 4},  {4, 0, 1, false, 4},
  };
  voltage_levels[0] = -12.5;
  voltage_levels[1] = -14.25;
  voltage_levels[2] = -30;
  voltage_levels[3] = -800;
  for (const layout_case& lc : cases) {
    SCOPED_TRACE("format " + std::to_string(lc.format) + " octave " + std::to_string(lc.octave) +
                 " suppressor " + std::to_string(lc.supp) + " corrections " +
                 std::to_string(lc.corr));
    data_format.at = lc.format;
    dpoae_work.dp_octave = lc.octave;
    suppressor.at = lc.supp;
    // Corrections need the unit and a point count, so both are set in each round; otherwise a
    // round would inherit them from the one before.
    level_unit.at = lc.corr ? 3 : 0;
    level_correction_points = lc.corr ? 1024 : 0;
    int groups[max_dp_groups];
    // result() below fills this many groups, so a wrong count ends the test here.
    ASSERT_EQ(dp_groups(groups), lc.groups);
    std::FILE* f = std::fopen("out.dat", "w");
    write_dat_header(f, "01-Jan-26");
    const condition_record c = condition(4000, 3333.25f);
    const condition_result r = result(lc.groups);
    write_dat_line(f, c, r);
    // Closing flushes the buffered text; the file is read back right after.
    std::fclose(f);
    const std::vector<std::string> lines = lines_of(kt::read_file("out.dat"));
    ASSERT_GE(lines.size(), 4u);
    // No trailer is written, so the data line is the last line, the titles are before it and the
    // group names before those.
    const std::vector<double> got = numbers(lines.back());
    const std::vector<double> want = expected_line(lc.format, lc.supp != 0, lc.corr, c, r);
    // Must hold before the loop indexes both vectors.
    ASSERT_EQ(got.size(), want.size());
    // Leaves room for a number printed with one decimal: 3333.25 may be off by 0.05, plus a little
    // for float.
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(got[i], want[i], 0.051) << "number " << i;
    // One column title per number of the line.
    const std::string& titles = lines[lines.size() - 2];
    // The semicolon is cut off before counting, so that it cannot count as a title when a blank
    // follows it.
    ASSERT_EQ(titles[0], ';');
    EXPECT_EQ(words(titles.substr(1)).size(), got.size()) << titles;
    if (lc.format != 0) {
      const std::string& names = lines[lines.size() - 3];
      for (int i = 0; i < lc.groups; ++i)
        EXPECT_NE(names.find(dp_components[groups[i]].name), std::string::npos)
            << dp_components[groups[i]].name;
      EXPECT_EQ(names.find("FPL") != std::string::npos, lc.corr && lc.format != 4);
    }
    // The THS line follows the corrections in all formats, unlike the FPL columns, which format 4
    // leaves out.
    EXPECT_EQ(has_line(lines, ";THS_File=" + std::string(dpoae_settings.thsf)), lc.corr);
    // Format 4 has a ModCyc line in place of the DP_freq line.
    EXPECT_EQ(count_prefix(lines, ";ModCyc="), lc.format == 4 ? 1 : 0);
    EXPECT_EQ(count_prefix(lines, ";DP_freq="), lc.format == 4 ? 0 : 1);
  }
}

// Checks the first sixteen lines in their exact order and the later directives by presence alone.
TEST_F(DpoaeFiles, HeaderCarriesThePatientAndTheRun) {
  data_format.at = 1;
  dpoae_work.nnsb = 4;
  dpoae_work.dp_octave = 7;  // out of range: written as the octave in use
  display_type.at = 2;
  std::snprintf(cal_file_name, sizeof cal_file_name, "26A01D00.CAL");
  std::snprintf(list_path, sizeof list_path, "param.lst");
  std::FILE* f = std::fopen("out.dat", "w");
  char date[16];
  // The date comes out of the file name: 26 is the year, C the third month, 15 the day. D and the
  // serial 07 do not enter it.
  dat_date_text("26C15D07.DAT", date);
  EXPECT_STREQ(date, "15-Mar-26");
  write_dat_header(f, date);
  std::fclose(f);
  const std::vector<std::string> lines = lines_of(kt::read_file("out.dat"));
  // Also makes sure that the sixteen lines copied next exist.
  ASSERT_GT(lines.size(), 30u);
  const std::vector<std::string> start(lines.begin(), lines.begin() + 16);
  EXPECT_EQ(start, (std::vector<std::string>{
                       ";DPOAE", ";LastName:  Smith", ";FirstName: Ann", ";Ear: Right", ";ID: ID-7",
                       ";Dob:   1970-01-02", ";Threshold: 20 dB", ";Comment: first visit",
                       ";Date: 15-Mar-26", ";Sweeps=32", ";List=param.lst",
                       std::string(";Stimulus=") + dpoae_settings.calibrate,
                       ";Calibrate=26A01D00.CAL", std::string(";Version=") + version_text,
                       ";Items=3", ";Repeat=2"}));
  EXPECT_TRUE(has_line(lines, ";Octave=2"));
  EXPECT_TRUE(has_line(lines, ";Abscissa=Fd"));
  EXPECT_TRUE(has_line(lines, ";NNSB=4 (A+B)"));
  EXPECT_TRUE(has_line(lines, ";Datafmt=High Order"));
  // "High Order" relabels component 3 from here on.
  EXPECT_STREQ(dp_components[3].name, "5*F1-4*F2");
  // With no data line written, the names line is second from the end. The two dots fill the other
  // two columns of the group, so the names line has one word per column there.
  EXPECT_NE(lines[lines.size() - 2].find("    5*F1-4*F2 . .      "), std::string::npos);
  // An ear letter the header does not know is written as a question mark.
  patient.ear = 'x';
  f = std::fopen("out.dat", "w");
  write_dat_header(f, date);
  std::fclose(f);
  EXPECT_TRUE(has_line(lines_of(kt::read_file("out.dat")), ";Ear:     ?"));
}

// The ranges are written for a generated list and left out when the list came from a file; an
// empty list_path is what tells the two apart.
TEST_F(DpoaeFiles, TrailerNamesAGeneratedListsRanges) {
  list_path[0] = 0;
  list_gen.F1_begin = 6689;
  list_gen.F1_end = 391;
  list_gen.L1_begin = 60;
  list_gen.L1_end = 30;
  dpoae_work.artifact_limit = 2.5f;
  std::FILE* f = std::fopen("out.dat", "w");
  write_dat_trailer(f, "26A01D00.DAT", 95, "80% (16/20)");
  std::fclose(f);
  const std::vector<std::string> lines = lines_of(kt::read_file("out.dat"));
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0], ";FileName: 26A01D00.DAT");
  EXPECT_EQ(lines[1], ";Time: 95");
  EXPECT_EQ(lines[2], ";Accepted: 80% (16/20)");
  EXPECT_EQ(lines[3], ";limit: 2.500000");
  EXPECT_EQ(lines[4], ";Comment F1: 6689/391  L1: 60/30");
  EXPECT_EQ(lines[6], ";Comment conditions=3   repeat=2");
  // With a list name the trailer shrinks from seven lines to four: the three comment lines go.
  std::snprintf(list_path, sizeof list_path, "param.lst");
  f = std::fopen("out.dat", "w");
  write_dat_trailer(f, "26A01D00.DAT", 95, "80% (16/20)");
  std::fclose(f);
  EXPECT_EQ(lines_of(kt::read_file("out.dat")).size(), 4u);
}

// A data file of the format as a run writes it: header, group lines, rows, trailer.
void write_run_file(const char* path, int rows) {
  // Group lines stand before rows 0, 2, 4 and so on, and once after the last row: three rows give
  // three of them, and so do four.
  std::FILE* f = std::fopen(path, "w");
  write_dat_header(f, "01-Jan-26");
  int groups[max_dp_groups];
  const int w = dp_groups(groups);
  for (int i = 0; i < rows; ++i) {
    if (i % 2 == 0) write_group_line(f);
    condition_result r = result(w);
    // The first group's level carries the row number, so a reader that mixes up rows is caught.
    r.dp_level[0] = static_cast<float>(i);
    write_dat_line(f, condition(1000.0f * (i + 1), 800.0f * (i + 1)), r);
  }
  write_group_line(f);
  write_dat_trailer(f, "26A01D00.DAT", 10, "100% (4/4)");
  std::fclose(f);
}

// Writes a file in one layout, changes the settings, and expects the reader to find the columns by
// the directives in the file and to leave the settings as the file has them.
TEST_F(DpoaeFiles, DataFileReadsBackByItsOwnDirectives) {
  voltage_levels[0] = -12.5;
  voltage_levels[1] = -14.25;
  data_format.at = 2;
  dpoae_work.dp_octave = 1;
  suppressor.at = 1;
  write_run_file("run.dat", 3);
  // The reader starts from other choices: the file's directives set them.
  data_format.at = 0;
  dpoae_work.dp_octave = 0;
  suppressor.at = 0;
  std::vector<dat_row> rows;
  int headers = 0, group_lines = 0;
  dat_handlers h;
  // Lines that are not data come here, group lines among them. A group line holds nothing but
  // blanks, which is what the strspn comparison tests.
  h.header = [&](char* line) {
    ++headers;
    group_lines += std::strspn(line, " ") == std::strlen(line);
  };
  // The index counts data rows from 0 and skips the group lines in between.
  h.row = [&](const dat_row& r, int index) {
    EXPECT_EQ(index, static_cast<int>(rows.size()));
    rows.push_back(r);
  };
  // The result is the number of rows read.
  ASSERT_EQ(read_dat_file("run.dat", 1, h), 3);
  EXPECT_EQ(data_format.at, 2);
  EXPECT_EQ(dpoae_work.dp_octave, 1);
  EXPECT_EQ(suppressor.at, 1);
  EXPECT_EQ(group_lines, 3);
  EXPECT_GT(headers, 30);
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const dat_row& r = rows[i];
    EXPECT_EQ(r.groups, 8);
    EXPECT_FLOAT_EQ(r.F2, 1000.0f * (i + 1));
    EXPECT_FLOAT_EQ(r.F1, 800.0f * (i + 1));
    // L1 and L2 of a row are the measured levels, 60.5 and 60.5 + 1, and not the requested 65 and
    // 55.
    EXPECT_NEAR(r.L2, 61.5, 0.005);
    EXPECT_NEAR(r.L1, 60.5, 0.005);
    EXPECT_NEAR(r.level[0], i, 0.005);
    // Group 7 is the last of eight, so a slip of one column anywhere before it would show: its
    // noise is -10 - 7 and its phase 100 + 7.
    EXPECT_NEAR(r.noise[7], -17, 0.005);
    EXPECT_NEAR(r.phase[7], 107, 0.05);
    EXPECT_NEAR(r.N1, -20.25, 0.005);
    EXPECT_NEAR(r.N2, -21.25, 0.005);
    EXPECT_FLOAT_EQ(r.F3, 3125);
    EXPECT_NEAR(r.L3, 62.5, 0.005) << "the measured level of F3";
    EXPECT_NEAR(r.F4, 3500.4, 0.005);
  }
}

TEST_F(DpoaeFiles, FilesThatAreNoDataFilesAreSaidSo) {
  struct bad_case {
    const char* what;
    std::string text;
    const char* shown;
  };
  // The binary text is given with its length because it starts with a zero byte, at which a plain
  // string would end. The third case has a row of ten good numbers, but the first line must be the
  // signature and nothing more.
  const bad_case cases[] = {
      {"binary", std::string("\x00\x01\x02\xff garbage", 13), "Not a DPOAE file"},
      {"empty", "", "Not a DPOAE file"},
      {"signature with more", ";DPOAE 2\n1 2 3 4 5 6 7 8 9 10\n", "Not a DPOAE file"},
      {"another header", ";HEARING\n", "Not a DPOAE file"},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Messages collect over the test; without this a later case could pass on the message of an
    // earlier one.
    kt::seen_texts().clear();
    kt::write_file("bad.dat", c.text);
    int rows = 0;
    dat_handlers h;
    h.row = [&](const dat_row&, int) { ++rows; };
    // A refused file gives -1, which no row count can be, and no row reaches the handler.
    EXPECT_EQ(kt::answered([&] { return read_dat_file("bad.dat", 1, h); }), -1);
    EXPECT_TRUE(kt::saw(c.shown));
    EXPECT_TRUE(kt::saw(";DPOAE signature missing"));
    EXPECT_EQ(rows, 0);
  }
  kt::seen_texts().clear();
  EXPECT_EQ(kt::answered([] { return check_dpoae_file("missing.dat", 1); }), 0);
  EXPECT_TRUE(kt::saw("Can't open file"));
  EXPECT_TRUE(kt::saw("missing.dat"));
  // On some systems fopen succeeds on a folder and the failure comes with the first read, so this
  // must be refused as well.
  std::filesystem::create_directory("folder.dat");
  EXPECT_EQ(kt::answered([] { return check_dpoae_file("folder.dat", 1); }), 0);

  // Rows of a real header with damaged numbers: read as far as they are numbers.
  data_format.at = 0;
  // The reading of a row stops at the first word that is no finite number, and the row is still
  // handed over with the count so far. 1e999 overflows after two numbers, x5 stops after four, nan
  // after two. The line of 100000 digits overflows at once and gives 0, and it must arrive as one
  // row, not as several pieces.
  kt::write_file("rows.dat", ";DPOAE\n;Datafmt=Normal\n4000 3333 1e999 60 5 6 7\n" +
                                 std::string(100000, '7') + "\n" +
                                 "1000 800 55 65 x5 1 2 3\n2000 1600 nan 1 2 3 4 5 6\n");
  std::vector<int> counts;
  dat_handlers h;
  h.row = [&](const dat_row& r, int) { counts.push_back(r.count); };
  EXPECT_EQ(read_dat_file("rows.dat", 0, h), 4);
  EXPECT_EQ(counts, (std::vector<int>{2, 0, 4, 2}));
}

// Saving replaces the patient lines of an existing file and must copy the rest, lines longer than
// its buffer included.
TEST_F(DpoaeFiles, SavingAgainKeepsEveryLineAndOneOfEachPatientKey) {
  data_format.at = 2;
  dpoae_work.dp_octave = 2;
  suppressor.at = 1;
  level_correction_points = 100;
  // An empty list name makes the trailer write its three ";Comment" lines, which resemble the
  // patient's comment but must survive the save.
  list_path[0] = 0;
  write_run_file("26A01D00.DAT", 4);
  const std::vector<std::string> original = lines_of(kt::read_file("26A01D00.DAT"));
  size_t longest = 0;
  for (const std::string& l : original) longest = std::max(longest, l.size());
  ASSERT_GT(longest, 400u) << "a data line longer than the line buffer";
  // One patient comment from the header and three from the trailer.
  ASSERT_EQ(count_prefix(original, ";Comment"), 4);

  std::snprintf(patient.last_name, sizeof patient.last_name, "Jones");
  std::snprintf(patient.comment, sizeof patient.comment, "second visit");
  char name[data_file_name_size] = "26A01D00.DAT";
  // Saved twice, since a save that added patient lines instead of replacing them would show two of
  // each after the second round.
  for (int save = 0; save < 2; ++save) {
    ASSERT_EQ(kt::answered([&] { return save_dpoae_data(name); }), 1);
    EXPECT_FALSE(kt::saw("not saved"));
  }
  // A file that already has a dated name keeps it.
  EXPECT_STREQ(name, "26A01D00.DAT");
  const std::vector<std::string> saved = lines_of(kt::read_file("26A01D00.DAT"));
  EXPECT_EQ(saved[0], ";DPOAE");
  for (const char* key : {";LastName", ";FirstName", ";Ear", ";ID", ";Threshold"})
    EXPECT_EQ(count_prefix(saved, key), 1) << key;
  // The short prefix takes in both spellings, Dob and DoB, so a save that writes one and keeps the
  // other is caught.
  EXPECT_EQ(count_prefix(saved, ";Do"), 1);
  EXPECT_TRUE(has_line(saved, ";LastName:  Jones"));
  EXPECT_TRUE(has_line(saved, ";Comment: second visit"));
  EXPECT_EQ(count_prefix(saved, ";Comment: "), 1);
  // Everything else is there, in its order.
  std::vector<std::string> rest_before, rest_after;
  // The colon is part of the keys: it separates ";Comment: " of the patient from the trailer's
  // ";Comment F1: ", which has to stay in the comparison.
  auto patient_key = [](const std::string& l) {
    for (const char* k : {";LastName:", ";FirstName:", ";Ear:", ";ID:", ";Dob:", ";DoB:",
                          ";Threshold:", ";Comment:"})
      if (l.rfind(k, 0) == 0) return true;
    return false;
  };
  // The save drops trailing blanks, so they are taken off the original too; a blank group line is
  // compared as an empty one. The saved lines are compared as they are.
  for (const std::string& l : original) {
    std::string t = l;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (!patient_key(l) && l != ";DPOAE") rest_before.push_back(t);
  }
  for (const std::string& l : saved)
    if (!patient_key(l) && l != ";DPOAE") rest_after.push_back(l);
  EXPECT_EQ(rest_after, rest_before);
  // The data file must be the one entry in the working folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                          std::filesystem::directory_iterator()),
            1)
      << "no file of the saves is left beside it";
}

// The old content must still be there, byte for byte, after a save that was refused.
TEST_F(DpoaeFiles, AFailedSaveLeavesTheFileAsItWas) {
  kt::write_file("26A01D01.DAT", ";HEARING\nnot ours\n");
  char name[data_file_name_size] = "26A01D01.DAT";
  EXPECT_EQ(kt::answered([&] { return save_dpoae_data(name); }), 0);
  EXPECT_TRUE(kt::saw("Not a DPOAE file"));
  EXPECT_EQ(kt::read_file("26A01D01.DAT"), ";HEARING\nnot ours\n");
  kt::seen_texts().clear();
  char missing[data_file_name_size] = "26A01D02.DAT";
  EXPECT_EQ(kt::answered([&] { return save_dpoae_data(missing); }), 0);
  EXPECT_TRUE(kt::saw("Can't open file"));
}

// A run that has no name yet is in out.dat. The save finds a free dated name, moves the data there
// and writes the name back into the caller's buffer.
TEST_F(DpoaeFiles, FirstSaveOfARunTakesTheNextDatedName) {
  data_format.at = 0;
  write_run_file("out.dat", 2);
  const std::string run = kt::read_file("out.dat");
  dpoae_counter = 0;
  char expected[64];
  int serial = 0;
  ASSERT_EQ(dated_file_name("D", "DAT", expected, &serial), 0);
  kt::write_file(expected, "someone else's\n");  // taken: the save goes on to the next serial
  serial = 0;
  char next[64];
  // Characters 6 and 7 of the name are the serial. The first name of the day ends in 00 and is
  // taken, so the save must arrive at 01.
  expected[7] = '1';
  std::memcpy(next, expected, sizeof next);
  // This text marks a run not saved so far; a dated name here would make the save rewrite that
  // file.
  char name[data_file_name_size] = "Not Saved";
  ASSERT_EQ(kt::answered([&] { return save_dpoae_data(name); }), 1);
  EXPECT_STREQ(name, next);
  // Serial 0 was taken and 1 used, so the next one is 2.
  EXPECT_EQ(dpoae_counter, 2);
  EXPECT_FALSE(kt::exists("out.dat"));
  EXPECT_TRUE(kt::exists(count_file_name));
  const std::vector<std::string> saved = lines_of(kt::read_file(next));
  // The patient is the same as when the run was written, so no line is added or lost.
  EXPECT_EQ(saved.size(), lines_of(run).size());
  EXPECT_TRUE(has_line(saved, ";FirstName: Ann"));
}

// ---- binary sums file ------------------------------------------------------------------

TEST_F(DpoaeFiles, BinarySumsReadBackRecordByRecord) {
  // Two channels of 64 points make 128 sums in each of the two arrays of a record.
  kivo::npts = 64;
  set_input_channels(2);
  work_sensitivities.AD_sensitivity = 4000;
  work_sensitivities.MP_sensitivity = 0.04f;
  conditions = 3;
  repeats = 2;
  std::FILE* f = std::fopen("out.bin", "wb");
  write_bin_header(f);
  std::vector<std::vector<int32_t>> written;
  // The largest sum is 2 * 1000003 * 67 = 134000402, well beyond 16 bits and within 32. The copies
  // go in as a, b, a, b, so record k is at 2 * k and 2 * k + 1.
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < 128; ++i) {
      sum_a[i] = (k + 1) * 1000003 * (i - 60);
      sum_b[i] = -(k + 2) * 77 * i + k;
    }
    written.emplace_back(sum_a, sum_a + 128);
    written.emplace_back(sum_b, sum_b + 128);
    // The sums are not passed: the record is written from sum_a and sum_b as they are now. The
    // last argument is the number of accepted pairs.
    write_bin_record(f, condition(2000.0f * (k + 1), 1600.0f * (k + 1)), 7 + k);
  }
  std::fclose(f);
  // A 32-byte header, then per record 32 bytes and 128 sums of 4 bytes in two arrays: 32 + 2 * (32
  // + 1024) = 2144.
  EXPECT_EQ(std::filesystem::file_size("out.bin"), 32u + 2 * (32 + 8 * 128));

  bin_header h;
  f = open_bin_file("out.bin", &h, 1);
  ASSERT_NE(f, nullptr) << dpoae_file_problem();
  // Conditions times repeats as planned, 3 * 2, not the two records that are in the file.
  EXPECT_EQ(h.items, 6);
  EXPECT_EQ(h.npts, 64);
  EXPECT_EQ(h.rate, 32000);
  // The header holds reciprocals of the sensitivities: 1 / 0.04 = 25. A sensitivity of zero has
  // none, and such a file is refused in the next test.
  EXPECT_FLOAT_EQ(h.ad_inverse, 1 / 4000.0f);
  EXPECT_FLOAT_EQ(h.mp_inverse, 25);
  EXPECT_EQ(h.sweeps, 32);
  EXPECT_EQ(h.nchan, 2);
  EXPECT_EQ(bin_sum_values(h), 128);
  std::vector<int32_t> a(128), b(128);
  // Read last to first, so the reader has to find a record by its index and cannot just read on.
  for (int k = 1; k >= 0; --k) {
    bin_record r;
    ASSERT_EQ(read_bin_condition(f, h, k, &r, a.data(), b.data(), 1), 1);
    EXPECT_EQ(r.F2, 2000.0f * (k + 1));
    EXPECT_EQ(r.F1, 1600.0f * (k + 1));
    EXPECT_EQ(r.L2, 55);
    // Pairs times sweeps per buffer: 7 * 32 = 224 for the first record, 256 for the second.
    EXPECT_EQ(r.sweeps, (7 + k) * 32);
    // The record holds whole numbers here: T = 2.4 reads 2.
    EXPECT_EQ(r.seconds, 2);
    EXPECT_EQ(r.F3, 3125);
    EXPECT_EQ(r.F4, 3500);
    EXPECT_EQ(r.L4, 46) << "45.6 rounded";
    EXPECT_EQ(a, written[2 * k]);
    EXPECT_EQ(b, written[2 * k + 1]);
  }
  bin_record r;
  // Holds the sums of record 0, the last one read in the loop. Index 2 is past the end, and the
  // message counts from one, hence "condition 3".
  const std::vector<int32_t> kept = a;
  EXPECT_EQ(kt::answered([&] { return read_bin_condition(f, h, 2, &r, a.data(), b.data(), 1); }), 0);
  EXPECT_TRUE(kt::saw("it ends before condition 3"));
  EXPECT_EQ(a, kept) << "a record not there changes nothing";
  std::fclose(f);
  // Back to one channel, so that the two set here do not stay on after the test.
  set_input_channels(1);
}

// Each case spoils one value of a file that would otherwise be accepted and expects the message to
// name that value.
TEST_F(DpoaeFiles, BinaryFilesThatDoNotFitAreRefused) {
  kivo::npts = 32;
  set_input_channels(1);
  // Makes a file with one working value changed first. The change is to a global and outlasts the
  // call, so the loop below sets the good values again before each case.
  auto header = [](std::function<void()> change) {
    return [change](const std::string& p) {
      change();
      std::FILE* f = std::fopen(p.c_str(), "wb");
      write_bin_header(f);
      write_bin_record(f, condition(1000, 800), 1);
      std::fclose(f);
    };
  };
  // For values that are awkward to set through the globals: writes a good header and then
  // overwrites bytes at an offset. The mode "r+b" keeps the rest of the file.
  auto patched = [](int offset, std::vector<unsigned char> bytes) {
    return [offset, bytes](const std::string& p) {
      std::FILE* f = std::fopen(p.c_str(), "wb");
      write_bin_header(f);
      std::fclose(f);
      f = std::fopen(p.c_str(), "r+b");
      std::fseek(f, offset, SEEK_SET);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    };
  };
  // The patched bytes are low byte first: 0x21, 0x4e is 0x4e21 = 20001 points. The text of the
  // last case is longer than the 32 bytes of a header, so it gets past the length check and is
  // refused for the numbers its letters make.
  const kt::bad_file_case cases[] = {
      {"short", [](const std::string& p) { kt::write_file(p, "0123456789"); }, "shorter than its header"},
      {"no conditions", header([] { conditions = 0; }), "no conditions"},
      {"records beyond the buffers", patched(2, {0x21, 0x4e}), "20001 points"},
      {"three channels", patched(18, {3, 0}), "3 input channels"},
      {"no rate", header([] { sample_rate = 0; }), "sample rate of 0"},
      {"no sensitivity", header([] { work_sensitivities.AD_sensitivity = 0; }), "sensitivities"},
      {"text", [](const std::string& p) { kt::write_file(p, "this is not a binary sums file, only a line of text\n"); },
       "points per record"},
  };
  for (const kt::bad_file_case& c : cases) {
    SCOPED_TRACE(c.what);
    kt::seen_texts().clear();
    conditions = 3;
    sample_rate = 32000;
    work_sensitivities.AD_sensitivity = 4000;
    work_sensitivities.MP_sensitivity = 0.04f;
    c.make("bad.bin");
    bin_header h;
    std::FILE* f = kt::answered([&] { return open_bin_file("bad.bin", &h, 1); });
    EXPECT_EQ(f, nullptr);
    if (f) std::fclose(f);
    EXPECT_TRUE(kt::saw("Can't use binary file"));
    EXPECT_TRUE(kt::saw(c.reason)) << dpoae_file_problem();
  }
  bin_header h;
  EXPECT_EQ(open_bin_file("missing.bin", &h, 1), nullptr);

  // A condition that accepted nothing would divide every scale by zero.
  std::FILE* f = std::fopen("zero.bin", "wb");
  write_bin_header(f);
  write_bin_record(f, condition(1000, 800), 0);
  std::fclose(f);
  // The header is in order, so the file opens; the refusal comes when the record is read.
  f = open_bin_file("zero.bin", &h, 0);
  ASSERT_NE(f, nullptr);
  bin_record r;
  std::vector<int32_t> a(32), b(32);
  kt::seen_texts().clear();
  EXPECT_EQ(kt::answered([&] { return read_bin_condition(f, h, 0, &r, a.data(), b.data(), 1); }), 0);
  EXPECT_TRUE(kt::saw("condition 1 holds no sweeps"));
  std::fclose(f);
}

// ---- sweep file ------------------------------------------------------------------------

std::vector<int16_t> buffer_words(int count, int seed) {
  // The seed makes each buffer different, so a buffer played in the wrong place is noticed. The
  // values run from -15000 to 15010 and fit 16 bits.
  std::vector<int16_t> w(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) w[i] = static_cast<int16_t>((i * 131 + seed * 977) % 30011 - 15000);
  // The first 32-bit value must not look like a sync word of a small count.
  w[0] = 12345;
  // Low word first, the two make 321 * 65536 + 12345 = 21049401, far from the counts of one or two
  // pairs used here. The caller must ask for at least two words.
  w[1] = 321;
  return w;
}

// Writes two conditions the way a run does, taking rejected pairs back, then plays the file and
// expects exactly the accepted buffers in their order.
TEST_F(DpoaeFiles, RecordedSweepsPlayBackAsTheyWereAccepted) {
  sweep_header h;
  h.npts = 32;
  h.sweeps = 8;
  h.rate = 44100;
  h.nchan = 2;
  h.mp_sensitivity = 0.05f;
  h.ad_sensitivity = 3276.7f;
  std::snprintf(h.cal_file, sizeof h.cal_file, "26A01D00.CAL");
  const int words = 2 * h.npts * h.nchan;  // 32-bit sums as 16-bit words
  std::FILE* f = std::fopen("out.swp", "wb");
  sweep_write_header(f, h);
  EXPECT_EQ(std::ftell(f), sweep_header_bytes);
  char path[list_path_size] = "param.lst";
  std::fwrite(path, 1, sizeof path, f);
  sweep_write_run(f, 32, 8);
  // Where the first buffer starts: the header, the list path and the run's record length must add
  // up to this.
  EXPECT_EQ(std::ftell(f), 286);
  // Condition 1: a pair, a rejected pair, a pair; condition 2: one pair.
  std::vector<std::vector<int16_t>> kept;
  int seed = 0;
  // Writes both halves of a pair, and for a rejected one steps back over both, so the next write
  // lands on top of them. sweep_unwrite_pair is given the size of one buffer. kept collects what
  // the playback must return.
  auto pair = [&](bool accepted) {
    long bytes = 0;
    for (int half = 0; half < 2; ++half) {
      const std::vector<int16_t> b = buffer_words(words, ++seed);
      bytes = sweep_write_words(f, b.data(), words);
      if (accepted) kept.push_back(b);
    }
    if (!accepted) sweep_unwrite_pair(f, bytes);
  };
  pair(true);
  pair(false);
  pair(true);
  // The sync word that ends a condition holds its number of accepted pairs: two here, one for the
  // second condition.
  sweep_write_sync(f, 2);
  pair(true);
  pair(false);  // overwritten by the sync word and beyond the end of what is read
  sweep_write_sync(f, 1);
  std::fclose(f);

  sweep_header got;
  f = open_recorded_sweeps("out.swp", &got, 1);
  ASSERT_NE(f, nullptr) << dpoae_file_problem();
  EXPECT_FALSE(got.older);
  EXPECT_EQ(got.npts, 32);
  EXPECT_EQ(got.sweeps, 8);
  EXPECT_EQ(got.rate, 44100);
  EXPECT_EQ(got.nchan, 2);
  EXPECT_EQ(got.mp_sensitivity, 0.05f);
  EXPECT_STREQ(got.cal_file, "26A01D00.CAL");
  char read_path[list_path_size];
  // Opening leaves the file right behind the header; the list path and then the run's record
  // length are read from there in this order.
  ASSERT_EQ(std::fread(read_path, 1, sizeof read_path, f), sizeof read_path);
  EXPECT_STREQ(read_path, "param.lst");
  int points = 0, sweeps = 0;
  ASSERT_EQ(sweep_read_run(f, got.nchan, &points, &sweeps, 1), 1);
  EXPECT_EQ(points, 32);
  EXPECT_EQ(sweeps, 8);
  // The playback: buffers until the sync word, which must equal the pairs accepted.
  std::vector<std::vector<int16_t>> played;
  std::vector<int> syncs;
  // Nothing in the file says in advance how many buffers a condition has. After each buffer the
  // next word is compared with the pairs counted so far: after the second buffer the count is 1
  // and a buffer follows; after the fourth it is 2 and the word matches.
  for (int condition = 0; condition < 2; ++condition) {
    int accepted = 0, half = 0;
    // A limit, so that a sync word never recognized fails the checks instead of looping on.
    for (int guard = 0; guard < 100; ++guard) {
      std::vector<int16_t> b(static_cast<size_t>(words));
      ASSERT_EQ(sweep_read_words(f, b.data(), words), 1);
      played.push_back(b);
      if (half == 1) ++accepted;
      half = 1 - half;
      // Looks without consuming: the word is still there for sweep_read_sync below.
      if (sweep_sync_ahead(f, accepted)) break;
    }
    int sync = -1;
    ASSERT_EQ(sweep_read_sync(f, &sync), 1);
    EXPECT_EQ(sync, accepted);
    syncs.push_back(sync);
  }
  EXPECT_EQ(syncs, (std::vector<int>{2, 1}));
  EXPECT_EQ(played, kept);
  std::fclose(f);

  // A recording that ends: the condition ends there and finds no sync word.
  kt::write_file("cut.swp", "ab");
  // Two bytes are less than a sync word. The look ahead answers 1, which ends a playback loop, and
  // leaves the position alone; the reads that follow report 0.
  f = std::fopen("cut.swp", "rb");
  EXPECT_EQ(sweep_sync_ahead(f, 3), 1);
  EXPECT_EQ(std::ftell(f), 0);
  int16_t w[4];
  EXPECT_EQ(sweep_read_words(f, w, 4), 0);
  std::rewind(f);
  int sync = 0;
  EXPECT_EQ(sweep_read_sync(f, &sync), 0);
  std::fclose(f);
}

// Writes the fields one after another without the padding a struct could have, so the offsets are
// those of the sizes given.
void write_bytes(const std::string& path, const std::vector<std::pair<const void*, size_t>>& parts) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  for (const auto& p : parts) std::fwrite(p.first, 1, p.second, f);
  std::fclose(f);
}

// The older header lacks the channel count and is taken as one channel.
TEST_F(DpoaeFiles, OlderSweepFilesHaveNoChannelCount) {
  const char mark[8] = {'O', 'L', 'D', 'S', 'W', 'P', 0, 0};
  const int16_t npts16 = 64, sweeps = 4;
  const int32_t rate = 32000;
  const float mp = 0.02f, ad = 5000;
  char name[128];
  std::memset(name, 'n', sizeof name);  // no end inside the field: cut, never read past
  char list[128] = "old.lst";
  // Up to the list the parts come to 8 + 2 + 2 + 4 + 4 + 4 + 128 = 152 bytes, where the reader
  // must stop for the list to be read next.
  write_bytes("old.swp", {{mark, 8}, {&npts16, 2}, {&sweeps, 2}, {&rate, 4}, {&mp, 4}, {&ad, 4},
                          {name, 128}, {list, 128}});
  sweep_header h;
  std::FILE* f = open_recorded_sweeps("old.swp", &h, 1);
  ASSERT_NE(f, nullptr) << dpoae_file_problem();
  EXPECT_TRUE(h.older);
  EXPECT_EQ(h.nchan, 1);
  EXPECT_EQ(h.npts, 64);
  EXPECT_EQ(h.ad_sensitivity, 5000);
  // The name fills its field; the last byte gives way to the end of the string.
  EXPECT_EQ(std::strlen(h.cal_file), 127u);
  EXPECT_EQ(std::ftell(f), older_sweep_header_bytes);
  char read_list[128];
  ASSERT_EQ(std::fread(read_list, 1, 128, f), 128u);
  EXPECT_STREQ(read_list, "old.lst");
  std::fclose(f);
}

TEST_F(DpoaeFiles, SweepFilesThatDoNotFitAreRefused) {
  // Writes a header and no sweeps, which is enough because the header is checked on opening.
  auto made = [](int points, int sweeps, int rate, int channels, float sens) {
    return [=](const std::string& p) {
      sweep_header h;
      h.npts = points;
      h.sweeps = sweeps;
      h.rate = rate;
      h.nchan = channels;
      h.mp_sensitivity = sens;
      h.ad_sensitivity = 3276.7f;
      std::FILE* f = std::fopen(p.c_str(), "wb");
      sweep_write_header(f, h);
      std::fclose(f);
    };
  };
  // Points and channels are limited together: 14000 points are refused here with two channels, and
  // the message names both. The 300 letters are long enough to be read as a header and fail on the
  // values.
  const kt::bad_file_case cases[] = {
      {"three channels", made(64, 8, 32000, 3, 0.05f), "3 input channels"},
      {"no channels", made(64, 8, 32000, 0, 0.05f), "0 input channels"},
      {"records beyond the buffers", made(20000, 8, 32000, 1, 0.05f), "20000 points"},
      {"two channels of a record too long for the difference", made(14000, 8, 32000, 2, 0.05f),
       "14000 points per record of 2 channels"},
      {"no sweeps", made(64, 0, 32000, 1, 0.05f), "0 sweeps per buffer"},
      {"no rate", made(64, 8, 0, 1, 0.05f), "sample rate of 0"},
      {"no sensitivity", made(64, 8, 32000, 1, 0), "sensitivities"},
      {"short", [](const std::string& p) { kt::write_file(p, "DPSW1"); }, "shorter than its header"},
      {"text", [](const std::string& p) { kt::write_file(p, std::string(300, 'x')); },
       "points per record"},
  };
  for (const kt::bad_file_case& c : cases) {
    SCOPED_TRACE(c.what);
    kt::seen_texts().clear();
    c.make("bad.swp");
    sweep_header h;
    // A value no file has: if it is still there afterwards, the refusal left the caller's header
    // untouched.
    h.npts = -3;
    std::FILE* f = kt::answered([&] { return open_recorded_sweeps("bad.swp", &h, 1); });
    EXPECT_EQ(f, nullptr);
    if (f) std::fclose(f);
    EXPECT_TRUE(kt::saw("Can't play back sweep file"));
    EXPECT_TRUE(kt::saw(c.reason)) << dpoae_file_problem();
    EXPECT_EQ(h.npts, -3);
  }
  kt::seen_texts().clear();
  sweep_header h;
  EXPECT_EQ(kt::answered([&] { return open_recorded_sweeps("missing.swp", &h, 1); }), nullptr);
  EXPECT_TRUE(kt::saw("Can't open file"));

  // The run's own record length is checked as the header's.
  kt::seen_texts().clear();
  // A run has its own points and sweeps after the header, so a good header does not vouch for
  // them. On a refusal points keeps the 5 given.
  std::FILE* f = std::fopen("run.swp", "wb");
  sweep_write_run(f, 0, 8);
  std::fclose(f);
  f = std::fopen("run.swp", "rb");
  int points = 5, sweeps = 5;
  EXPECT_EQ(kt::answered([&] { return sweep_read_run(f, 1, &points, &sweeps, 1); }), 0);
  EXPECT_TRUE(kt::saw("0 points per record"));
  EXPECT_EQ(points, 5);
  std::fclose(f);
}

// ---- saving a run ----------------------------------------------------------------------

class SaveRun : public DpoaeFiles {
 protected:
  // Leaves three temporary files as a run does, with different contents so that a mix-up of names
  // shows, and takes the next dated name. Its first eight characters are the base the saved files
  // share.
  void SetUp() override {
    DpoaeFiles::SetUp();
    kt::write_file("out.dat", ";DPOAE\nthe data\n");
    kt::write_file("out.bin", "the sums");
    kt::write_file("out.swp", "the sweeps");
    dpoae_counter = 0;
    ASSERT_EQ(dated_file_name("D", "DAT", name, &dpoae_counter), 0);
    base = std::string(name).substr(0, 8);
  }
  // Compares contents, so a file emptied or replaced counts as lost.
  bool temporaries_kept() {
    return kt::read_file("out.dat") == ";DPOAE\nthe data\n" &&
           kt::read_file("out.bin") == "the sums" && kt::read_file("out.swp") == "the sweeps";
  }
  char name[64];
  std::string base;
};

// The two flags say that the run has a binary and a sweep file; the data file goes along in any
// case.
TEST_F(SaveRun, ThreeFilesTakeOneDatedBaseName) {
  EXPECT_EQ(kt::answered([&] { return save_dpoae_recording(name, 1, 1); }), 1);
  EXPECT_FALSE(kt::saw("not saved"));
  EXPECT_EQ(kt::read_file(base + ".DAT"), ";DPOAE\nthe data\n");
  EXPECT_EQ(kt::read_file(base + ".BIN"), "the sums");
  EXPECT_EQ(kt::read_file(base + ".SWP"), "the sweeps");
  EXPECT_FALSE(kt::exists("out.dat") || kt::exists("out.bin") || kt::exists("out.swp"));
  EXPECT_EQ(dpoae_counter, 1);
  // The counter is also kept in the count file, at index 1, so that the next serial outlasts the
  // program.
  int serials[4] = {};
  ASSERT_EQ(read_serials(count_file_name, serials, 4), 1);
  EXPECT_EQ(serials[1], 1);
}

// With both flags 0 the other two temporaries are not of this run and stay where they are, even
// though they exist.
TEST_F(SaveRun, OnlyTheFilesOfTheRunMove) {
  EXPECT_EQ(save_dpoae_recording(name, 0, 0), 1);
  EXPECT_TRUE(kt::exists(base + ".DAT"));
  EXPECT_FALSE(kt::exists(base + ".BIN"));
  EXPECT_TRUE(kt::exists("out.bin") && kt::exists("out.swp"));
}

// The three files move together or not at all, and the serial is not used up by a save that
// failed.
TEST_F(SaveRun, ASaveThatCannotBeCompletedMovesNothing) {
  struct fail_case {
    const char* what;
    std::function<void(char*)> prepare;
    const char* shown;
  };
  // The first case puts ## in place of the serial, the mark for a day with no serial left. In the
  // second the names for the data and binary files are free, so the clash at the third has to be
  // found before the first is moved.
  const fail_case cases[] = {
      {"no free serial", [](char* n) { n[6] = n[7] = '#'; }, "every serial of today's names is taken"},
      {"a sweep file of that name", [this](char*) { kt::write_file(base + ".SWP", "older"); },
       "exists already"},
      {"the binary file missing", [](char*) { std::filesystem::rename("out.bin", "keep.bin"); },
       "out.bin"},
  };
  for (const fail_case& c : cases) {
    SCOPED_TRACE(c.what);
    kt::seen_texts().clear();
    // A copy, because the first case changes the name and the next ones need it intact.
    char n[64];
    std::memcpy(n, name, sizeof n);
    c.prepare(n);
    EXPECT_EQ(kt::answered([&] { return save_dpoae_recording(n, 1, 1); }), 0);
    EXPECT_TRUE(kt::saw("The recording was not saved:"));
    EXPECT_TRUE(kt::saw(c.shown));
    EXPECT_FALSE(kt::exists(base + ".DAT"));
    EXPECT_EQ(dpoae_counter, 0);
    EXPECT_FALSE(kt::exists(count_file_name));
    // Undoes what the case prepared, before the temporaries are compared and the next case starts.
    // In the cases without a sweep file in the way, the removal has nothing to do.
    if (kt::exists("keep.bin")) std::filesystem::rename("keep.bin", "out.bin");
    std::remove((base + ".SWP").c_str());
    EXPECT_TRUE(temporaries_kept());
  }
}

}  // namespace
