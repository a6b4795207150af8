// The HEARING file: its writers, the signature check, the reader, the preview, the viewer,
// the Open dialog with its picker and Browse, and File Save.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vesk/calfiles.h"
#include "vesk/hearing_file.h"
#include "vesk_files_util.h"
#include "vesk_test_util.h"

namespace {

using namespace vesk;

// Fixture for the HEARING file tests. The viewer and the dialog leave their results in globals, so
// the fixture clears those the tests read and puts back the viewed flag, the source name, the
// folder and the screen size afterwards. Plain names such as "a.tth" and paths under dir reach the
// same folder, which is why the tests mix them.
class HearingFile : public vt::Fixture {
 protected:
  void SetUp() override {
    vt::Fixture::SetUp();
    saved_viewed = file_viewed;
    saved_source = thevenin_source_name;
    saved_folder = open_folder;
    file_viewed = 0;
    viewed_file_name[0] = 0;
    open_folder[0] = 0;
    thevenin_source_name[0] = 0;
    patient = {};
    // The panels of the program's window on a desktop wider than 1024 pixels.
    saved_size[0] = screen_width;
    saved_size[1] = screen_height;
    get_screen_size(&screen_width, &screen_height);
  }
  void TearDown() override {
    file_viewed = saved_viewed;
    plat::copy_text(thevenin_source_name, saved_source.c_str());
    plat::copy_text(open_folder, saved_folder.c_str());
    // Viewing a file enables the Save row; it is switched off here so that the next test doesn't
    // start with it on.
    file_items[file_row_save].enabled = 0;
    screen_width = saved_size[0];
    screen_height = saved_size[1];
    vt::Fixture::TearDown();
  }
  // A test as the hearing test writes it: two calibrations, two runs (the second after
  // "&Other Ear"), the octave and notch parts of Std+Notch separated.
  static void write_test_file(const char* path, const char* thev = "26C03P00.THS") {
    // The calls run in the order of the lines in the file, and the reader depends on that order:
    // fz1 and notch belong to the calibration named before them, and a point takes the ear of the
    // last Ear line above it.
    patient_record p{};
    plat::copy_text(p.last_name, "Doe");
    plat::copy_text(p.first_name, "Jane");
    p.ear = 'R';
    plat::copy_text(p.id, "A-17");
    plat::copy_text(p.birth_date, "1970-01-02");
    plat::copy_text(p.comment, "first visit");
    std::FILE* f = std::fopen(path, "w");
    write_hearing_header(f, p, thev, "26C03H00.TTH", "SPL");
    write_calibration_lines(f, "26C03H00.CAL", "~lsw", 3456.4);
    write_run_header(f, 1, 4000, "Y/N", "ML");
    // The history prints whole levels, so 30.4 comes out as 30. An answer of 1 is written as y in
    // a Y/N run and as c in a 2AFC run; 0 is written as n in Y/N.
    const float levels[] = {40, 35, 30.4f};
    const unsigned char answers[] = {1, 1, 0};
    // The values stand in the column order of the header line: Freq, SPL, SIL, FPL, DBuV, TML,
    // RET, sd, ET. The count after them gives nT and how many levels and answers are taken from
    // the arrays, so a count of 2 leaves out the third.
    write_data_line(f, {500, 12.5, 14.1, 13.0, 30.2, 10.0, 11.0, 2.5, 30.5}, false, 3, levels,
                    answers);
    write_data_line(f, {1000, 8, 9.5, 8.5, 25, 6, 7, 1.5, 20}, false, 3, levels, answers);
    write_separator_line(f);
    write_data_line(f, {4000, 20, 21, 19, 33, 18, 15, 3, 22}, false, 2, levels, answers);
    write_run_end(f, 75.25);
    // From here on the points belong to the left ear, while the patient's own ear stays R from the
    // header.
    write_ear_line(f, 'L');
    write_calibration_lines(f, "26C03H01.CAL", "~lsw", 3600);
    write_run_header(f, 1, 4000, "2AFC", "MEER");
    write_data_line(f, {2000, 5, 6, 7, 20, 4, 3, 1, 15}, true, 2, levels, answers);
    write_run_end(f, 30);
    write_hearing_end(f, "26C03H00.TTH", 312.75);
    std::fclose(f);
  }
  bool saved_viewed = false;
  std::string saved_source, saved_folder;
  int saved_size[2] = {};
};

TEST_F(HearingFile, TheWrittenLinesFollowTheFormat) {
  vt::write_file("26C03H00.CAL", "");  // the calibrations exist
  vt::write_file("26C03H01.CAL", "");
  write_test_file("a.tth");
  const std::string text = vt::read_file("a.tth");
  const std::string want_head =
      ";HEARING\n;VESK version 2.39, 20-Aug-20\n;LastName:  Doe\n;FirstName: Jane\n"
      ";Ear: Right\n;ID: A-17\n;Dob:   1970-01-02\n;Comment: first visit\n;DATfmt=2\n"
      ";Thev_source=26C03P00.THS\n;Date: 03-Mar-26\n;Level_Ref = SPL\n"
      "\n;Calibrate=26C03H00.CAL\n;Stimulus=~lsw\n;Fz1__= 3456 Hz\n"
      ";Notch= 4000 Hz\n\n; Hearing Threshold Test (Y/N,ML)\n"
      ";Freq    SPL   SIL   FPL   DBuV  TML   RET    sd    ET    nT  Level History (SPL) ...\n"
      ";\n"
      "  500.0  12.5  14.1  13.0  30.2  10.0  11.0  2.5  30.5    3  40y  35y  30n\n"
      " 1000.0   8.0   9.5   8.5  25.0   6.0   7.0  1.5  20.0    3  40y  35y  30n\n"
      ";\n"
      " 4000.0  20.0  21.0  19.0  33.0  18.0  15.0  3.0  22.0    2  40y  35y\n"
      ";\n;Test_Time = 75.2 (sec)\n;Ear:  Left\n";
  // The start, one 2AFC line and the end are compared separately, so a difference points to its
  // part. The times are exact binary halves, which printf rounds to the even digit: 75.25 gives
  // 75.2 and 312.75 gives 312.8.
  EXPECT_EQ(text.substr(0, want_head.size()), want_head);
  EXPECT_NE(text.find("\n 2000.0   5.0   6.0   7.0  20.0   4.0    3.0  1.0  15.0    2  40c  35c\n"),
            std::string::npos);  // 2AFC: RET six wide, correct and wrong
  const std::string tail =
      ";\n;Test_Time = 30.0 (sec)\n\n;FileName: 26C03H00.TTH\n;Elapsed_Time = 312.8 (sec)\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

  hearing_contents c;
  ASSERT_EQ(read_hearing_file("a.tth", c), hearing_read);
  EXPECT_STREQ(c.patient.last_name, "Doe");
  EXPECT_STREQ(c.patient.first_name, "Jane");
  EXPECT_EQ(c.patient.ear, 'R');  // the first Ear line is the patient's
  EXPECT_STREQ(c.patient.id, "A-17");
  EXPECT_STREQ(c.patient.birth_date, "1970-01-02");
  EXPECT_STREQ(c.patient.comment, "first visit");
  EXPECT_STREQ(c.thevenin_source, "26C03P00.THS");
  EXPECT_STREQ(c.date, "03-Mar-26");
  // The line says 312.8; the reader keeps the whole seconds and drops the fraction.
  EXPECT_EQ(c.elapsed, 312);
  EXPECT_EQ(c.format, 2);
  EXPECT_STREQ(c.stimulus, "~lsw");
  EXPECT_STREQ(c.file_name, "26C03H00.TTH");
  // Both are counted because the two empty .CAL files made at the top exist; the reader passes
  // over a calibration whose file is missing.
  EXPECT_EQ(c.calibrations, 2);
  EXPECT_STREQ(c.ite[0], "26C03H00.CAL");
  EXPECT_STREQ(c.ite[1], "26C03H01.CAL");
  // The header was given 3456.4, but the line holds whole Hz, so the fraction is lost on the way
  // through the file.
  EXPECT_EQ(c.fz1[0], 3456.0f);
  EXPECT_EQ(c.notch[0], 4000.0f);
  EXPECT_EQ(c.fz1[1], 3600.0f);
  ASSERT_EQ(c.points.size(), 4u);
  const hearing_point& p0 = c.points[0];
  EXPECT_EQ(p0.frequency, 500);
  EXPECT_EQ(p0.spl, 12.5);
  EXPECT_EQ(p0.sil, 14.1);
  EXPECT_EQ(p0.fpl, 13.0);
  EXPECT_FALSE(p0.joined);
  EXPECT_TRUE(c.points[1].joined);
  EXPECT_FALSE(c.points[2].joined);  // the ";" before the notch part
  EXPECT_EQ(c.points[2].ear, 'R');
  EXPECT_EQ(c.points[3].ear, 'L');   // after "&Other Ear"
  EXPECT_EQ(c.points[3].frequency, 2000);
}

// The first line must start with exactly ;HEARING, and what follows may be the end of the text, a
// line end or a blank. A further letter, a leading space, lower case, a byte order mark or a zero
// byte before it makes the file invalid. The last text needs its length of 10 given, as a plain C
// string would end at the zero byte.
TEST_F(HearingFile, SignatureCheck) {
  struct {
    std::string text;
    int ok;
  } cases[] = {
      {";HEARING\n", 1},
      {";HEARING  written by hand\n", 1},
      {";HEARING\r\n;LastName: X\r\n", 1},
      {";HEARING", 1},
      {";HEARINGS\n", 0},
      {"; HEARING\n", 0},
      {";hearing\n", 0},
      {"HEARING\n", 0},
      {"\xEF\xBB\xBF;HEARING\n", 0},
      {"", 0},
      {std::string(5000, ';') + "\n", 0},
      {std::string("\0;HEARING\n", 10), 0},
  };
  for (const auto& c : cases) {
    vt::write_file("f.tth", c.text);
    EXPECT_EQ(is_hearing_file("f.tth", 0), c.ok) << c.text.substr(0, 40);
    hearing_contents h;
    // The reader must agree with the signature check on every text, since a caller may use either
    // one first.
    EXPECT_EQ(read_hearing_file("f.tth", h), c.ok ? hearing_read : hearing_no_signature);
  }
  // Opening a FIFO for reading normally blocks until someone opens it for writing, so a check that
  // opened it that way would hang here instead of failing.
  mkfifo("pipe.tth", 0600);
  EXPECT_EQ(is_hearing_file("pipe.tth", 0), 0);  // without waiting for a writer
  EXPECT_EQ(is_hearing_file("missing.tth", 0), 0);
  with_keys("|x|y", [] {
    EXPECT_EQ(is_hearing_file("missing.tth", 1), 0);
    // f.tth still holds the last text of the table, the one with the leading zero byte, so this
    // call meets a file that opens but has no signature. Reordering the table so that a valid text
    // comes last would break this step.
    EXPECT_EQ(is_hearing_file("f.tth", 1), 0);
  });
  EXPECT_TRUE(seen("Can't open file"));
  EXPECT_TRUE(seen(";HEARING signature missing"));
}

TEST_F(HearingFile, DataLinesAndFormats) {
  // Lines of 12 characters or fewer are no data; format 1 has G10 in place of SIL and FPL.
  vt::write_file("one.tth",
                 ";HEARING\n"
                 "1000 20 -5.0\n"           // 12 characters
                 "1000 20 -5.00\r\n"        // 13
                 "  2000.0  30.0  -7.5  1.0 2.0\n"
                 "nan 20 -5 1 2 3 4 5 6\n"
                 "4000 abc\n"
                 ";\n"
                 "8000 40 -3 9 9 9 9 9\n");
  hearing_contents c;
  ASSERT_EQ(read_hearing_file("one.tth", c), hearing_read);
  EXPECT_EQ(c.format, 1);
  // Of the six candidate lines three are left: the one of 12 characters is too short, and those
  // with nan and abc don't give the numbers needed. The carriage return isn't counted in the 13.
  ASSERT_EQ(c.points.size(), 3u);
  // Format 1 gives SIL as k + G10 + SPL, where k comes from the tube's area: 40 / 0.5027 is 79.6,
  // so k is about 19.01. The first point is then 19.01 - 5 + 20 = 34.01 and the second 19.01 - 7.5
  // + 30 = 41.51.
  const double k = 10 * std::log10(40.0 / (std::acos(-1.0) * 0.8 * 0.8 / 4));  // 0.8 cm tube
  EXPECT_EQ(c.points[0].frequency, 1000);
  EXPECT_NEAR(c.points[0].sil, k - 5 + 20, 1e-6);
  // -400 is the value for an FPL that the file doesn't have.
  EXPECT_EQ(c.points[0].fpl, -400);
  EXPECT_NEAR(c.points[1].sil, k - 7.5 + 30, 1e-6);
  EXPECT_TRUE(c.points[1].joined);
  EXPECT_FALSE(c.points[2].joined);
  vt::write_file("two.tth", ";HEARING\n;DATfmt=2\n1000 20 -5.00\n1000 20 -5.00 17\n");
  ASSERT_EQ(read_hearing_file("two.tth", c), hearing_read);
  // The first line is 13 characters long and passes the length test, but has three numbers where
  // format 2 needs four. The same contents object held three points before, so a size of 1 also
  // shows that the reader starts afresh.
  ASSERT_EQ(c.points.size(), 1u);  // four numbers each in format 2
  EXPECT_EQ(c.points[0].sil, -5);
  EXPECT_EQ(c.points[0].fpl, 17);
}

TEST_F(HearingFile, CalibrationsAndOtherFilesAreLookedForBesideTheFile) {
  std::filesystem::create_directories("sub");
  // c0.CAL lies one folder above the HEARING file, so it exists but isn't beside it. Neither its
  // plain name nor ../c0.CAL may find it.
  for (const char* n : {"sub/c1.CAL", "sub/c2.CAL", "sub/c3.CAL", "c0.CAL", "sub/o.tth"})
    vt::write_file(n, "");
  vt::write_file("sub/h.tth",
                 ";HEARING\n;Calibrate=missing.CAL\n;Notch= 100 Hz\n"
                 ";Calibrate=c1.CAL\n;Fz1__= 3000 Hz\n;Notch= 4000 Hz\n"
                 ";Calibrate=/etc/passwd\n;Calibrate=../c0.CAL\n;Calibrate=c0.CAL\n"
                 ";Calibrate=c2.CAL\n;Fz1__= 3100 Hz\n;Notch= 4100 Hz\n"
                 ";Calibrate=c3.CAL\n;Notch= 4200 Hz\n"
                 ";Other_Ear=o.tth\n");
  hearing_contents c;
  ASSERT_EQ(read_hearing_file("sub/h.tth", c), hearing_read);
  // Counted are c1, c2 and c3. The missing file, the absolute path, the path through the parent
  // folder and the name found only in the working folder are passed over.
  EXPECT_EQ(c.calibrations, 3);
  EXPECT_STREQ(c.ite[0], "c1.CAL");
  EXPECT_STREQ(c.ite[1], "c2.CAL");
  EXPECT_EQ(c.fz1[0], 3000);
  // The notch of 100 Hz follows the missing calibration and must be dropped with it; kept, it
  // would show up here in the first slot.
  EXPECT_EQ(c.notch[0], 4000);
  EXPECT_EQ(c.fz1[1], 3100);
  EXPECT_EQ(c.notch[1], 4100);  // the third is loaded, not shown
  // ite holds bare names for display, while this one carries the folder of the HEARING file so
  // that it can be opened from the working folder.
  EXPECT_EQ(c.last_calibration, "sub/c3.CAL");
  EXPECT_EQ(c.other_ear, "sub/o.tth");
  vt::write_file("sub/h.tth", ";HEARING\n;Other_Ear=/tmp/o.tth\n;Other_Ear=..\n");
  ASSERT_EQ(read_hearing_file("sub/h.tth", c), hearing_read);
  // An absolute path and the parent folder are both refused, and the sub/o.tth of the read before
  // must not survive in the reused object.
  EXPECT_EQ(c.other_ear, "");
}

TEST_F(HearingFile, PatientTextsComeFromTheirFirstLines) {
  vt::write_file("p.tth",
                 ";HEARING\n;LastName:  " + std::string(30, 'L') + "\n;FirstName:\n"
                 ";Comment:   the first  \n;Comment: second\n;Comment: third\n;Comment: 4\n"
                 ";Comment: 5\n;LastName: Other\n;Ear: left\n;Ear: R\n;DOB: 1999-12-31\n"
                 ";Thev_Source=" + std::string(45, 't') + "\n");
  hearing_contents c;
  ASSERT_EQ(read_hearing_file("p.tth", c), hearing_read);
  // A name longer than its field is cut to 12 characters, unlike the source name below, which is
  // emptied when it doesn't fit.
  EXPECT_EQ(std::string(c.patient.last_name), std::string(12, 'L'));
  EXPECT_STREQ(c.patient.first_name, "");
  EXPECT_STREQ(c.patient.comment, "the first");
  // The first comment goes to the patient record and the next three into this list; the fifth
  // finds no room and is dropped.
  EXPECT_EQ(c.comment_count, 3);
  EXPECT_STREQ(c.comments[2], "4");
  EXPECT_EQ(c.patient.ear, 'L');
  // The writer spells this key Dob, File Save spells it DoB and this file DOB, so the reader must
  // ignore the case of the keys.
  EXPECT_STREQ(c.patient.birth_date, "1999-12-31");
  EXPECT_STREQ(c.thevenin_source, "");  // a cut name would name another file
}

TEST_F(HearingFile, Preview) {
  vt::write_file("p.tth", ";HEARING\n;LastName:  Doe\n;Comment: one\n;Comment: two\n"
                          ";Ear: Left\n;ID: 7\n;DOB: 1970\n");
  vt::write_file("bad.tth", "hello\n");
  char lines[5][100];
  // The return value is the number of lines filled: five for a patient, one for an error text,
  // none for a calibration without a record. The lines checked here are padded to 26 characters.
  ASSERT_EQ(preview_lines("p.tth", false, lines), 5);
  EXPECT_STREQ(lines[0], "Last Name : Doe           ");
  EXPECT_STREQ(lines[2], "Ear: L, ID: 7             ");
  EXPECT_STREQ(lines[3], "Birthdate: 1970           ");
  EXPECT_STREQ(lines[4], "Comment: one              ");
  ASSERT_EQ(preview_lines("bad.tth", false, lines), 1);
  EXPECT_STREQ(lines[0], "Not a valid HEARING file  ");
  ASSERT_EQ(preview_lines("none.tth", false, lines), 1);
  EXPECT_STREQ(lines[0], "Can't open the file.      ");
  // A calibration shows its patient record; no record, nothing.
  plat::copy_text(patient.first_name, "Cal");
  npts = 64;
  ASSERT_EQ(create_cal("c.cal", "HEAR_CAL", 1), 1);
  ASSERT_EQ(end_cal("03-Mar-26", 1), 1);
  npts = 2048;
  ASSERT_EQ(preview_lines("c.cal", true, lines), 5);
  EXPECT_STREQ(lines[1], "First Name: Cal           ");
  // The calibration was made with 64 samples. Previewing it must not carry that size into the
  // global npts, which the next recording would use.
  EXPECT_EQ(npts, 2048);
  EXPECT_EQ(preview_lines("p.tth", true, lines), 0);
}

TEST_F(HearingFile, ViewerShowsTheFileAndFileSaveRewritesItsPatientLines) {
  vt::write_file("26C03H00.CAL", "");
  vt::write_file("26C03H01.CAL", "");
  write_test_file("26C03H00.TTH");
  vt::write_file("victim.tth", ";HEARING\n;LastName: untouched\n");
  // The file names another file in its ";FileName:" line: that one must stay as it is.
  {
    // This comes after the file's own ;FileName: line. A save that took its target from the
    // contents rather than from the path viewed would overwrite victim.tth.
    std::ofstream(dir + "/26C03H00.TTH", std::ios::app) << ";FileName: victim.tth\n";
  }
  const std::string before = vt::read_file("26C03H00.TTH");
  plat::copy_text(open_file_name, "26C03H00.TTH");
  EXPECT_EQ(view_hearing_file(), 1);
  for (const char* t : {"Name:  Doe, Jane", "Ear: R, ID: A-17, DOB: 1970-01-02",
                        "Comments: first visit", "Filename: 26C03H00.TTH", "Test Date: 03-Mar-26",
                        "Test Time: 312 sec", "probe:  26C03P00.THS",
                        "ite_1:  26C03H00.CAL  fnz= 4000  3456",
                        "ite_2:  26C03H01.CAL  fnz= 4000  3600"}) {
    EXPECT_TRUE(fwt::screen_has_text(t)) << t;
  }
  EXPECT_EQ(file_viewed, 1);
  EXPECT_EQ(file_items[file_row_save].enabled, 1);
  EXPECT_STREQ(data_file_name, "26C03H00.TTH");
  EXPECT_STREQ(open_file_name, "");
  EXPECT_EQ(viewed_contents.points.size(), 4u);

  plat::copy_text(patient.last_name, "Roe");
  plat::copy_text(thevenin_source_name, "");
  // The second save works on a file that already has the new patient lines; if they were added
  // without removing the old ones, they would stand there twice.
  for (int save = 0; save < 2; ++save) {
    with_keys("|", [] { EXPECT_EQ(file_save(), 1); });
    EXPECT_TRUE(seen("File is saved in"));
  }
  const std::string after = vt::read_file("26C03H00.TTH");
  EXPECT_EQ(vt::read_file("victim.tth"), ";HEARING\n;LastName: untouched\n");
  // The list is exact, so a temporary file left behind by a save would fail here.
  EXPECT_EQ(vt::folder_files(dir), (std::vector<std::string>{"26C03H00.CAL", "26C03H00.TTH",
                                                             "26C03H01.CAL", "victim.tth"}));
  // One set of patient lines after the signature, the rest as it was; the other ear's Ear
  // line stays.
  std::string want = before;
  const size_t start = want.find(";LastName:");
  want.erase(start, want.find(";DATfmt=") - start);
  // The emptied source name means that no source line is written. The 26 characters are the whole
  // line with its newline: 13 for the key, 12 for the name, 1 for the line end.
  want.erase(want.find(";Thev_source=26C03P00.THS\n"), 26);
  // Offset 9 is just behind the signature line and its newline, so the patient lines now come
  // before the version line.
  want.insert(9, ";LastName:  Roe\n;FirstName: Jane\n;Ear: Right\n;ID: A-17\n;DoB: 1970-01-02\n"
                 ";Comment: first visit\n");
  EXPECT_EQ(after, want);
  hearing_contents c;
  ASSERT_EQ(read_hearing_file("26C03H00.TTH", c), hearing_read);
  EXPECT_STREQ(c.patient.last_name, "Roe");
  EXPECT_EQ(c.patient.ear, 'R');
  EXPECT_EQ(c.points.back().ear, 'L');
}

TEST_F(HearingFile, AFailingSaveLosesNothingAndSaysSo) {
  write_test_file("t.tth");
  const std::string before = vt::read_file("t.tth");
  plat::copy_text(open_file_name, "t.tth");
  with_keys("", [] { ASSERT_EQ(view_hearing_file(), 1); });
  plat::copy_text(patient.last_name, "Changed");
  {
    // Room for 200 bytes is less than the file needs, so the write fails partway. The old file
    // must still be whole and no partial one may remain.
    vt::full_disk full(200);
    with_keys("|", [] { EXPECT_EQ(file_save(), 0); });
  }
  EXPECT_TRUE(seen("Can't write file"));
  EXPECT_EQ(vt::read_file("t.tth"), before);
  EXPECT_EQ(vt::folder_files(dir), std::vector<std::string>{"t.tth"});
  {
    vt::read_only_folder ro(dir);
    // Skipping returns from the whole test, so the steps below with the replaced and the removed
    // file aren't run either.
    if (!ro.ok()) GTEST_SKIP() << "no way to make a folder read-only here";
    with_keys("|", [] { EXPECT_EQ(file_save(), 0); });
    EXPECT_TRUE(seen("Can't open file"));
  }
  EXPECT_EQ(vt::read_file("t.tth"), before);
  // The file was replaced by something else, or removed, since it was viewed.
  vt::write_file("t.tth", "no longer a test\n");
  // File Save checks the signature again before it writes, so a file that took the viewed one's
  // place keeps its contents, and a removed one isn't created anew.
  with_keys("|", [] { EXPECT_EQ(file_save(), 0); });
  EXPECT_TRUE(seen(";HEARING signature missing"));
  EXPECT_EQ(vt::read_file("t.tth"), "no longer a test\n");
  std::remove("t.tth");
  with_keys("|", [] { EXPECT_EQ(file_save(), 0); });
  EXPECT_TRUE(seen("Can't open file"));
  EXPECT_TRUE(vt::folder_files(dir).empty());
  // File New clears the patient record: it is not saved over the file viewed last.
  file_viewed = 1;
  file_new();
  EXPECT_EQ(file_viewed, 0);
  // Nothing viewed: the last file is already saved.
  file_viewed = 0;
  plat::copy_text(data_file_name, "26C03H05.TTH");
  with_keys("|", [] { EXPECT_EQ(file_save(), 1); });
  EXPECT_TRUE(seen("26C03H05.TTH"));
}

// ---- the Open dialog ----

class OpenDialog : public HearingFile {
 protected:
  void SetUp() override {
    HearingFile::SetUp();
    file_type.at = 0;
    for (int i = 0; i < 40; ++i) {
      char name[32];
      // Two digits make the order by name the same as the order by number, so the picker's row n
      // is file n.
      std::snprintf(name, sizeof name, "%02d.TTH", i);
      vt::write_file(name, ";HEARING\n;LastName:  P" + std::to_string(i) + "\n");
    }
  }
  // Types the keys (event codes; extended keys as their virtual keys; `mark` keeps the
  // screen's texts for seen()), then enough Esc to close everything, into the Open dialog.
  static constexpr int mark = -1;
  static void run_dialog(const std::vector<int>& keys) {
    screen_at_checkpoints().clear();
    fwt::watch_checkpoints(+[] {
      for (const std::string& t : fwt::screen_texts()) screen_at_checkpoints().push_back(t);
    });
    // The dialog doesn't return until it is closed, so its whole input has to be in the queue
    // before it is opened.
    for (int k : keys) {
      switch (k) {
        case mark: fwt::checkpoint(); break;
        case ev_down: fwt::post_key(plat::vk_down); break;
        case ev_up: fwt::post_key(plat::vk_up); break;
        case ev_home: fwt::post_key(plat::vk_home); break;
        case ev_end: fwt::post_key(plat::vk_end); break;
        case ev_page_up: fwt::post_key(plat::vk_prior); break;
        case ev_page_down: fwt::post_key(plat::vk_next); break;
        default: fwt::post_char(k); break;
      }
    }
    // Surplus Esc keys are harmless to the result: what the dialog didn't read is drained
    // afterwards and can't reach the next run.
    for (int i = 0; i < 4; ++i) fwt::post_char(27);
    open_dialog();
    fwt::drain_queue();
    post_event(0);
    set_key_hook(nullptr);
  }
};

TEST_F(OpenDialog, ThePickerMovesAndChooses) {
  const int enter = 13, tab = 9, esc = 27;
  // The results fit a page of 15 rows: End goes to row 14, and one step further scrolls to 15. The
  // list stops with rows 25 to 39 in view, so two pages down and one up show 10 to 24, and End
  // picks 24. Esc and Tab leave without choosing a file.
  struct {
    std::vector<int> keys;
    const char* file;
  } cases[] = {
      {{'o', enter}, "00.TTH"},
      {{'o', ev_down, ev_down, enter}, "02.TTH"},
      {{'o', ev_up, enter}, "00.TTH"},
      {{'o', ev_end, enter}, "14.TTH"},
      {{'o', ev_end, ev_down, enter}, "15.TTH"},  // scrolls at the page's edge
      {{'o', ev_page_down, ev_home, enter}, "15.TTH"},
      {{'o', ev_page_down, ev_page_down, ev_page_down, enter}, "39.TTH"},
      {{'o', ev_page_down, ev_page_down, ev_page_up, ev_end, enter}, "24.TTH"},
      {{'o', ev_down, ev_down, esc}, ""},
      {{'o', tab}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The picker keeps its place while the pattern stays: two spellings of this folder
    // make each case start at the top.
    plat::copy_text(open_folder, n++ % 2 ? "./" : "");
    // Cleared for each case, so an empty name afterwards means that this case viewed nothing.
    viewed_file_name[0] = 0;
    run_dialog(c.keys);
    EXPECT_EQ(std::filesystem::path(viewed_file_name).filename().string(), c.file) << n;
  }
  // The same pattern again: the picker opens where it was left.
  run_dialog({'o', ev_down, ev_down, ev_down, esc});
  // The run before went three rows down and left with Esc; leaving that way still keeps the place,
  // so Enter alone takes row 3.
  run_dialog({'o', enter});
  EXPECT_EQ(std::filesystem::path(viewed_file_name).filename().string(), "03.TTH");
}

TEST_F(OpenDialog, TypesFoldersAndMissingFiles) {
  std::filesystem::create_directories("sub");
  vt::write_file("sub/26C03H00.TTH", ";HEARING\n;LastName:  Sub\n");
  write_test_file("sub/z.CAL");  // a HEARING file under the calibrations' pattern
  npts = 64;
  ASSERT_EQ(create_cal("sub/26C03H00.CAL", "HEAR_CAL", 1), 1);
  ASSERT_EQ(end_cal("03-Mar-26", 7), 1);
  // The File Name typed gives the folder; Open File lists it and views the chosen file.
  run_dialog({'n', 11 /* Ctrl+K */, 's', 'u', 'b', '/', '*', '.', 't', 't', 'h', 13, 'o', 13});
  // The folder part of the typed text is kept with its slash. The lower-case pattern still leads
  // to a file ending in .TTH.
  EXPECT_STREQ(open_folder, "sub/");
  EXPECT_STREQ(viewed_file_name, "sub/26C03H00.TTH");
  EXPECT_STREQ(patient.last_name, "Sub");
  // File Type: the calibrations of that folder, viewed by the calibration viewer.
  file_viewed = 1;
  run_dialog({'t', 'o', 13});
  EXPECT_EQ(file_type.at, 1);
  EXPECT_STREQ(data_file_name, "sub/26C03H00.CAL");
  EXPECT_TRUE(fwt::screen_has_text("Test Date: 03-Mar-26"));
  EXPECT_TRUE(fwt::screen_has_text("Ear Calibration"));
  EXPECT_EQ(file_viewed, 0);  // File Save rewrites HEARING files only
  // The HEARING file among the calibrations is refused by the calibration viewer.
  run_dialog({'o', ev_down, 13, mark, 'x'});
  EXPECT_TRUE(seen("Not a valid CAL file"));
  // A pattern that matches nothing.
  plat::copy_text(open_folder, "none/");
  file_type.at = 0;
  run_dialog({'o', mark, 'x'});
  EXPECT_TRUE(seen("Warning, File not found!"));
}

TEST_F(OpenDialog, ANameLongerThanAPickerRowIsChosenWhole) {
  std::filesystem::create_directories("long");
  // Two names that agree in the 24 characters a row shows.
  const std::string a = std::string(24, 'n') + "_first.TTH", b = std::string(24, 'n') + "_second.TTH";
  vt::write_file("long/" + a, ";HEARING\n;LastName:  First\n");
  vt::write_file("long/" + b, ";HEARING\n;LastName:  Second\n");
  plat::copy_text(open_folder, "long/");
  // Both rows look the same on the screen. The second is chosen by its position, so the name must
  // come from the full list and not from the text of the row.
  run_dialog({'o', ev_down, 13});
  EXPECT_EQ(std::string(viewed_file_name), "long/" + b);
  EXPECT_STREQ(patient.last_name, "Second");
}

TEST_F(OpenDialog, BrowseShowsTheTypesFilter) {
  namespace fs = std::filesystem;
  const std::string bin = dir + "/bin";
  fs::create_directories(bin);
  vt::write_file("picked.CAL", "");
  npts = 64;
  ASSERT_EQ(create_cal("picked.CAL", "HEAR_CAL", 1), 1);
  ASSERT_EQ(end_cal("03-Mar-26", 9), 1);
  {
    std::ofstream z(bin + "/zenity");
    z << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir << "/args'\n"
      << "echo '" << dir << "/picked.CAL'\n";
  }
  fs::permissions(bin + "/zenity", fs::perms::owner_all);
  const std::string old_path = plat::env("PATH");
  // The folder goes in front of the old PATH so that this script is found before an installed
  // zenity. The old value is put back right after the run, ahead of the checks.
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  run_dialog({'t', 'b'});
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_NE(vt::read_file("args").find("CALIBRATION Files (*.CAL) | *.CAL"), std::string::npos)
      << vt::read_file("args");
  EXPECT_EQ(std::string(open_folder), dir + "/");
  EXPECT_EQ(std::string(data_file_name), dir + "/picked.CAL");  // the calibration viewer ran
}

}  // namespace
