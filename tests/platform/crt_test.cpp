/*
 * Exercises the plat functions for random numbers, file name patterns, listing and renaming files,
 * commands, temporary files, path lists and the clock. Tests that need files of their own work in
 * a new folder under /tmp, so they share no names. The random seed and the clock settings belong
 * to the process, not to one test, so a test sets them before it reads them, and the clock test
 * ends with a speed factor of 1.
 */
#include "platform/crt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/clock.h"

namespace {

// mkdtemp writes the unique name over the six X characters, so the template has to be a writable
// array and not a string literal.
std::string fresh_dir() {
  char templ[] = "/tmp/crt_testXXXXXX";
  return mkdtemp(templ);
}

void touch(const std::string& p) { std::ofstream(p) << "x"; }

TEST(Rand, MatchesTheOriginalGenerator) {
  // First values of the original platform's generator from seed 1 and from seed 42.
  plat::srand(1);
  EXPECT_EQ(plat::rand(), 41);
  EXPECT_EQ(plat::rand(), 18467);
  EXPECT_EQ(plat::rand(), 6334);
  plat::srand(42);
  EXPECT_EQ(plat::rand(), 175);
  for (int i = 0; i < 10000; ++i) {
    int r = plat::rand();
    ASSERT_GE(r, 0);
    ASSERT_LE(r, plat::rand_max);
  }
}

TEST(Pattern, MatchesWithoutRegardToCase) {
  // A question mark stands for exactly one character, so x? fails on x, while a trailing .* also
  // accepts a name without a dot, as with data.
  struct { const char* pat; const char* name; bool match; } cases[] = {
      {"*.DAT", "a.dat", true},   {"*.dat", "B.DaT", true},     {"*.dat", "a.dat2", false},
      {"*.*", "noext", true},     {"??A*.TXT", "12a3.txt", true}, {"??A*.TXT", "1a.txt", false},
      {"abc", "ABC", true},       {"ab*", "xab", false},         {"a*b*c", "aXbYc", true},
      {"data.*", "data", true},   {"*", "", true},               {"x?", "x", false},
  };
  for (auto& c : cases) EXPECT_EQ(plat::match_pattern(c.pat, c.name), c.match) << c.pat << " " << c.name;
}

TEST(Files, ListIsSortedAndCaseBlind) {
  std::string d = fresh_dir();
  for (const char* n : {"b.DAT", "A.dat", "c.txt", "a2.dat"}) touch(d + "/" + n);
  // The pattern in capitals finds three of the four files. Sorting ignores case too: after the
  // equal a, the dot (0x2E) comes before 2 (0x32), so A.dat precedes a2.dat.
  auto names = plat::list_files(d + "/*.DAT");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "A.dat");
  EXPECT_EQ(names[1], "a2.dat");
  EXPECT_EQ(names[2], "b.DAT");
  EXPECT_TRUE(plat::list_files(d + "/*.xyz").empty());
  EXPECT_TRUE(plat::list_files("/nonexistent-folder/*.*").empty());
}

TEST(Files, RenameNeverReplaces) {
  std::string d = fresh_dir();
  touch(d + "/from");
  std::ofstream(d + "/to") << "keep";
  EXPECT_NE(plat::rename_file(d + "/from", d + "/to"), 0);
  std::ifstream in(d + "/to");
  std::string s;
  in >> s;
  EXPECT_EQ(s, "keep");
  EXPECT_TRUE(plat::file_exists(d + "/from"));
  EXPECT_EQ(plat::rename_file(d + "/from", d + "/new"), 0);
  EXPECT_FALSE(plat::file_exists(d + "/from"));
  EXPECT_TRUE(plat::file_exists(d + "/new"));
}

TEST(Command, NullDeviceIsMapped) {
  EXPECT_EQ(plat::map_null_device("lpr /tmp/x > nul"), "lpr /tmp/x > /dev/null");
  EXPECT_EQ(plat::map_null_device("cmd >NUL"), "cmd > /dev/null");
  EXPECT_EQ(plat::map_null_device("cmd > null.txt"), "cmd > null.txt");
  std::string d = fresh_dir();
  EXPECT_EQ(plat::run_command("echo hi > nul"), 0);
  EXPECT_EQ(plat::run_command("exit 3"), 3);
  // Unquoted, the semicolon would end the command and touch would run inside d, because the cd
  // comes first; the check for d/pwned relies on that.
  std::string weird = d + "/a b'c;touch pwned";
  touch(weird);
  EXPECT_EQ(plat::run_command("cd " + plat::shell_quote(d) + " && test -f " + plat::shell_quote(weird)), 0);
  EXPECT_FALSE(plat::file_exists(d + "/pwned"));
}

TEST(TempFile, IsFreshAndPrivate) {
  std::string a = plat::make_temp_file(".ps"), b = plat::make_temp_file(".ps");
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  EXPECT_TRUE(plat::file_exists(a));
  EXPECT_EQ(a.substr(a.size() - 3), ".ps");
  EXPECT_EQ(access(a.c_str(), W_OK), 0);
  std::remove(a.c_str());
  std::remove(b.c_str());
}

TEST(PathList, SplitsTheLocalWay) {
  auto v = plat::split_path_list("/a:/b::/c");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[2], "/c");
}

TEST(Clock, FixedDateAndSpeed) {
  plat::set_fixed_now("2024-02-29 08:05:09");
  auto t = plat::local_now();
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 29);
  EXPECT_EQ(plat::ctime_text(), "Thu Feb 29 08:05:09 2024\n");
  // A date without a time counts as noon.
  plat::set_fixed_now("2026-12-21");
  EXPECT_EQ(plat::ctime_text(), "Mon Dec 21 12:00:00 2026\n");
  plat::set_fixed_now("");

  plat::set_speed_factor(50);
  int64_t t0 = plat::clock_ms();
  plat::sleep_ms(1000);  // 20 ms of real time
  int64_t dt = plat::clock_ms() - t0;
  EXPECT_GE(dt, 1000);
  // At factor 50, 5000 ms on this clock is 100 ms of real time, which leaves room for a late
  // wake-up.
  EXPECT_LT(dt, 5000);
  plat::set_speed_factor(1);
  EXPECT_GE(plat::clock_ms(), t0 + dt);  // continuous across a change of factor
}

}  // namespace
