// The settings and stimulus file search: as given, the program's folder, then PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "dsp/find_file.h"
#include "kivo_test_util.h"

namespace {

// Runs the file search against real folders: the set-up makes prog, p1, p2 and p3 inside the
// test's own folder, each test places files and sets PATH, and found() returns the name as the
// search leaves it, with the result code kept in last. PATH belongs to the whole process, so it is
// saved before a test and put back after.
class FindFile : public kt::Fixture {
 protected:
  void SetUp() override {
    kt::Fixture::SetUp();
    const char* p = std::getenv("PATH");
    saved_path = p ? p : "";
    for (const char* d : {"prog", "p1", "p2", "p3"}) ASSERT_EQ(mkdir((dir + "/" + d).c_str(), 0700), 0);
  }
  void TearDown() override {
    // Must come before the base tear-down, whose rm command is itself looked up through PATH.
    setenv("PATH", saved_path.c_str(), 1);
    kt::Fixture::TearDown();
  }
  // The search rewrites name in place; capacity is the size it is told, which may be less than the
  // real 512 bytes.
  std::string found(const char* start, const std::string& folder, size_t capacity = 256) {
    std::strncpy(name, start, sizeof name - 1);
    name[sizeof name - 1] = 0;
    last = find_file(name, capacity, folder.c_str());
    return name;
  }
  std::string saved_path;
  char name[512];
  int last = -1;
};

TEST_F(FindFile, AsGivenFirst) {
  kt::write_file("a.ini", "");
  kt::write_file(dir + "/prog/a.ini", "");
  EXPECT_EQ(found("a.ini", dir + "/prog/"), "a.ini");
  EXPECT_EQ(last, 1);
}

TEST_F(FindFile, ThenTheProgramFolder) {
  kt::write_file(dir + "/prog/a.ini", "");
  setenv("PATH", (dir + "/p1").c_str(), 1);
  kt::write_file(dir + "/p1/a.ini", "");
  EXPECT_EQ(found("a.ini", dir + "/prog/"), dir + "/prog/a.ini");
}

TEST_F(FindFile, ThenPathInOrderWithOrWithoutTrailingSeparator) {
  kt::write_file(dir + "/p2/a.ini", "");
  kt::write_file(dir + "/p3/a.ini", "");
  // Two empty entries and a folder without the file come first; "p2/" must not give a doubled
  // slash.
  setenv("PATH", ("::" + dir + "/p1:" + dir + "/p2/:" + dir + "/p3").c_str(), 1);
  EXPECT_EQ(found("a.ini", dir + "/prog/"), dir + "/p2/a.ini");
  setenv("PATH", (dir + "/p3:" + dir + "/p2").c_str(), 1);
  EXPECT_EQ(found("a.ini", ""), dir + "/p3/a.ini");
}

TEST_F(FindFile, ANameWithAFolderIsNotSearchedFurther) {
  kt::write_file(dir + "/p1/a.ini", "");
  kt::write_file(dir + "/prog/a.ini", "");
  setenv("PATH", (dir + "/p1").c_str(), 1);
  // A backslash or a drive colon counts as a folder too.
  for (const char* n : {"sub/a.ini", "sub\\a.ini", "C:a.ini"}) {
    EXPECT_EQ(found(n, dir + "/prog/"), n);
    EXPECT_EQ(last, 0) << n;
  }
}

TEST_F(FindFile, NotFoundLeavesTheName) {
  setenv("PATH", (dir + "/p1").c_str(), 1);
  EXPECT_EQ(found("missing.ini", dir + "/prog/"), "missing.ini");
  EXPECT_EQ(last, 0);
  unsetenv("PATH");
  EXPECT_EQ(found("missing.ini", ""), "missing.ini");
  EXPECT_EQ(last, 0);
  // Joined to an empty name, the folder would itself be an existing path.
  EXPECT_EQ(found("", dir), "");
  EXPECT_EQ(last, 0);
}

TEST_F(FindFile, ACandidateThatDoesNotFitIsPassedOver) {
  kt::write_file(dir + "/p1/a.ini", "");
  kt::write_file(dir + "/p2/a.ini", "");
  // With /tmp as base, this candidate takes 231 characters, too long for 64 but within 256; the
  // one in p2 takes 30.
  const std::string deep = dir + "/p1/" + std::string(200, 'd');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  kt::write_file(deep + "/a.ini", "");
  setenv("PATH", (deep + ":" + dir + "/p2").c_str(), 1);
  EXPECT_EQ(found("a.ini", "", 64), dir + "/p2/a.ini");
  EXPECT_EQ(found("a.ini", "", 256), deep + "/a.ini");
  setenv("PATH", deep.c_str(), 1);
  EXPECT_EQ(found("a.ini", "", 64), "a.ini");
  EXPECT_EQ(last, 0);
}

}  // namespace
