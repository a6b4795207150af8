/*
 * Checks dated file names, pattern counts and listings, and small helpers that round, pad, trim
 * and change extensions. Tests that depend on the folder or the date share a fixture that enters a
 * scratch folder and fixes the clock, so names can be compared literally. Files created there
 * decide which serial a name gets and which rows a listing returns. The helper tests need no
 * files: they run tables of cases, and some check that guard bytes stay unchanged.
 */
#include "dsp/file_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "tests/dsp/test_files.h"

namespace {

// Runs in its own scratch folder as the current folder, on a fixed date.
class DatedNames : public testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    plat::set_fixed_now("2026-03-03");
  }
  void TearDown() override {
    plat::set_fixed_now("");
    // TearDown runs before the fixture's members are destroyed, so the process has left the
    // scratch folder by the time dir_ goes away.
    std::filesystem::current_path(old_);
  }
  void touch(const std::string& name) { dsp_test::write_file(dir_.file(name), {1}); }
  // Today's DPOAE names with the digit serials 00-99.
  void touch_digit_serials() {
    char name[16];
    for (int i = 0; i <= 99; ++i) {
      std::snprintf(name, sizeof name, "26C03D%02d.DAT", i);
      touch(name);
    }
  }
  dsp_test::scratch_dir dir_;
  std::filesystem::path old_;
};

TEST_F(DatedNames, FirstFreeSerial) {
  char path[64];
  int serial = 0;
  EXPECT_EQ(dated_file_name("DPOAE", "DAT", path, &serial), 0);
  EXPECT_STREQ(path, "26C03D00.DAT");
  EXPECT_EQ(serial, 0);
  // The same serial again until its file exists.
  EXPECT_EQ(dated_file_name("DPOAE", "DAT", path, &serial), 0);
  EXPECT_STREQ(path, "26C03D00.DAT");
  touch("26C03D00.DAT");
  touch("26C03D01.DAT");
  // Back to 0 so that the search itself has to pass the taken 00 and 01; serial is both where it
  // starts and what it found.
  serial = 0;
  EXPECT_EQ(dated_file_name("DPOAE", "DAT", path, &serial), 0);
  EXPECT_STREQ(path, "26C03D02.DAT");
  EXPECT_EQ(serial, 2);
  // Other kinds and extensions have serials of their own.
  serial = 0;
  EXPECT_EQ(dated_file_name("T", "TOK", path, &serial), 0);
  EXPECT_STREQ(path, "26C03T00.TOK");
  // A damaged index below 0 starts from the first serial.
  serial = -17;
  EXPECT_EQ(dated_file_name("DPOAE", "DAT", path, &serial), 0);
  EXPECT_STREQ(path, "26C03D02.DAT");
  EXPECT_EQ(serial, 2);
}

TEST_F(DatedNames, LetterSerialsAfterTheDigits) {
  touch_digit_serials();
  char path[64];
  // Serials 37 to 99 are all taken, so the search runs on into the letters: index 100 is "AA".
  // Kind "D" meets the files made for "DPOAE" because only the first letter enters the name.
  int serial = 37;
  EXPECT_EQ(dated_file_name("D", "DAT", path, &serial), 0);
  EXPECT_STREQ(path, "26C03DAA.DAT");
  EXPECT_EQ(serial, 100);
  // An index among the letter serials starts there: 100 + 26 * 1 + 3 is "BD".
  serial = 129;
  EXPECT_EQ(dated_file_name("D", "DAT", path, &serial), 0);
  EXPECT_STREQ(path, "26C03DBD.DAT");
  EXPECT_EQ(serial, 129);
}

TEST_F(DatedNames, AllTaken) {
  touch_digit_serials();
  char name[16];
  // 26 * 26 = 676 letter pairs after the 100 digit serials make 776 in all, with "ZZ" at index
  // 775.
  for (int j = 0; j < 676; ++j) {
    std::snprintf(name, sizeof name, "26C03D%c%c.DAT", 'A' + j / 26, 'A' + j % 26);
    touch(name);
  }
  char path[64];
  int serial = 0;
  EXPECT_EQ(dated_file_name("D", "DAT", path, &serial), 1);
  EXPECT_STREQ(path, "26C03D##.DAT");
  serial = 775;
  EXPECT_EQ(dated_file_name("D", "DAT", path, &serial), 1);
}

TEST_F(DatedNames, DateLettersAndDigits) {
  // Months and their letters count from 0 = A, so December is 11 and L; the year keeps two digits,
  // so 2000 gives 0 and "00".
  struct { const char* date; const char* name; int month, day, year; } cases[] = {
      {"2026-03-03", "26C03X00.E", 2, 3, 26},
      {"1999-12-31", "99L31X00.E", 11, 31, 99},
      {"2000-01-09", "00A09X00.E", 0, 9, 0},
      {"2031-07-20 23:59:59", "31G20X00.E", 6, 20, 31},
  };
  for (auto c : cases) {
    plat::set_fixed_now(c.date);
    char path[64];
    int serial = 0;
    EXPECT_EQ(dated_file_name("X", "E", path, &serial), 0);
    EXPECT_STREQ(path, c.name);
    int month, day, year;
    date_parts(&month, &day, &year);
    EXPECT_EQ(month, c.month);
    EXPECT_EQ(day, c.day);
    EXPECT_EQ(year, c.year);
  }
  // The name is cut to 63 characters.
  char path[64];
  int serial = 0;
  std::string ext(100, 'E');
  dated_file_name("X", ext.c_str(), path, &serial);
  EXPECT_EQ(std::strlen(path), 63u);
}

TEST_F(DatedNames, CountAndListFiles) {
  for (const char* n : {"b.DAT", "A.dat", "c.txt", "a_very_long_file_name_indeed.dat"}) touch(n);
  // count_files and list_files take their pattern from this global, so it has to be set before
  // each search.
  std::strcpy(search_pattern, "*.XYZ");
  EXPECT_EQ(count_files(), 0);
  std::strcpy(search_pattern, "*.DAT");
  EXPECT_EQ(count_files(), 3);
  // Rows 1 .. 3 (one past the matches): sorted without regard to case, cut and padded to 24.
  char rows[3 * 25 + 1];
  std::memset(rows, '@', sizeof rows);
  // The end row is exclusive. Row 0 is "A.dat", as '.' sorts before '_', so row 1 is the long
  // name.
  list_files(1, 4, rows);
  EXPECT_STREQ(rows, "a_very_long_file_name_in");
  EXPECT_STREQ(rows + 25, "b.DAT                   ");
  EXPECT_STREQ(rows + 50, "                        ");
  EXPECT_EQ(rows[75], '@');  // nothing past the rows asked for
  list_files(0, 1, rows);
  EXPECT_STREQ(rows, "A.dat                   ");
  // A pattern with a folder.
  std::filesystem::create_directory("sub");
  touch("sub/x.dat");
  std::strcpy(search_pattern, "sub/*.dat");
  EXPECT_EQ(count_files(), 1);
  // file_present examines nothing.
  EXPECT_EQ(file_present("b.DAT"), 0);
  EXPECT_EQ(file_present("nothing"), 0);
}

TEST(FileUtilities, RoundToInt) {
  // Halves round away from zero, values out of range stop at the int limits, and NaN gives 0.
  struct { double x; int want; } cases[] = {
      {2.5, 3}, {-2.5, -3}, {2.4999, 2}, {-2.4999, -2}, {0.0, 0}, {-0.4, 0}, {0.5, 1},
      {1e12, INT_MAX}, {-1e12, INT_MIN}, {NAN, 0}, {2147483646.6, INT_MAX}};
  for (auto c : cases) EXPECT_EQ(round_to_int(c.x), c.want) << c.x;
}

TEST(FileUtilities, PadBlanks) {
  struct { const char* text; int width; const char* want; } cases[] = {
      {"ab", 4, "ab  "}, {"abcdef", 4, "abcd"}, {"", 3, "   "}, {"abc", 0, ""}, {"abcd", 4, "abcd"}};
  for (auto c : cases) {
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    std::memcpy(buf, c.text, std::strlen(c.text) + 1);
    pad_blanks(buf, c.width);
    EXPECT_STREQ(buf, c.want);
    // The longer of the old text and the new width, plus its terminator, may be written: "ab" to
    // width 4 leaves bytes 5 to 15 alone.
    size_t untouched = std::max<size_t>(c.width, std::strlen(c.text)) + 1;
    for (size_t i = untouched; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << "byte " << i;
  }
}

TEST(FileUtilities, TrimTrailing) {
  // Control characters go like blanks, but 0xe9 must stay: it is negative where char is signed, so
  // a plain signed comparison with ' ' would trim it.
  struct { const char* text; const char* want; } cases[] = {
      {"NAME \t\r\n", "NAME"}, {"caf\xe9", "caf\xe9"}, {"   ", ""}, {"", ""},
      {"a b\x01\x1f ", "a b"}, {"x\x7f", "x\x7f"}};
  for (auto c : cases) {
    char buf[32];
    std::strcpy(buf, c.text);
    trim_trailing(buf);
    EXPECT_STREQ(buf, c.want);
  }
}

TEST(FileUtilities, SetExtension) {
  // The name is cut at its first dot, so "a.b.c" becomes "a.TOK"; without a dot, one is added.
  struct { const char* path; const char* ext; const char* want; } cases[] = {
      {"TEST.OLD", "DAT", "TEST.DAT"}, {"TEST", "DAT", "TEST.DAT"}, {"a.b.c", "TOK", "a.TOK"},
      {"", "X", ".X"}, {"name.", "CAL", "name.CAL"}};
  for (auto c : cases) {
    char buf[32];
    std::strcpy(buf, c.path);
    set_extension(buf, c.ext);
    EXPECT_STREQ(buf, c.want);
  }
  // The result is cut to the buffer.
  struct { char path[8]; char guard[4]; } small = {"ABCDEF", "!!!"};
  set_extension(small.path, "DAT");
  EXPECT_STREQ(small.path, "ABCDEF.");
  EXPECT_STREQ(small.guard, "!!!");
  char longer[20] = "LONGNAME.X";
  set_extension(longer, "EXTENSIONS_TOO_LONG", sizeof longer);
  // "LONGNAME." is 9 characters, so 10 of the extension fit before the terminator in 20 bytes.
  EXPECT_STREQ(longer, "LONGNAME.EXTENSIONS");
}

}  // namespace
