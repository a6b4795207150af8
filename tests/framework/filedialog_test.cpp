#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "dump_reader.h"
#include "fw_harness.h"
#include "platform/crt.h"

namespace fs = std::filesystem;

namespace {

// A desktop file chooser of the test's own, first on PATH: it writes its arguments to a
// file, answers with the text of another file and ends with the status of a third.
class FileDialog : public fwt::Fixture {
 protected:
  void SetUp() override {
    fwt::Fixture::SetUp();
    dir = fwt::temp_dir();
    bin = dir + "/bin";
    fs::create_directories(bin);
    {
      std::ofstream z(bin + "/zenity");
      z << "#!/bin/sh\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir << "/args'\n"
        << "cd /\n"  // a chooser that wanders off does not move the program
        << "cat '" << dir << "/answer'\n"
        << "exit $(cat '" << dir << "/status')\n";
    }
    fs::permissions(bin + "/zenity", fs::perms::owner_all);
    old_path = plat::env("PATH");
    setenv("PATH", (bin + ":" + old_path).c_str(), 1);
    answer_with("", 1);
  }
  void TearDown() override {
    setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
    fwt::Fixture::TearDown();
  }
  void answer_with(const std::string& path, int status) {
    std::ofstream(dir + "/answer") << path << "\n";
    std::ofstream(dir + "/status") << status << "\n";
  }
  std::string chosen_file(const std::string& name) {
    const std::string p = dir + "/" + name;
    std::ofstream(p) << "data\n";
    return p;
  }
  std::string args() const { return fwt::read_file(dir + "/args"); }
  std::string dir, bin, old_path;
};

TEST_F(FileDialog, ChosenPathIsCopiedAndTheFolderStays) {
  const std::string file = chosen_file("A0101D00.DAT");
  answer_with(file, 0);
  const fs::path cwd = fs::current_path();
  char dest[512] = "unchanged";
  static const char filter[] = "DPOAE Files (*.DAT)\0*.DAT\0";
  EXPECT_EQ(open_file_dialog(dest, sizeof dest, filter), 1);
  EXPECT_EQ(std::string(dest), file);
  EXPECT_EQ(fs::current_path(), cwd);
  EXPECT_NE(args().find("--file-filter=DPOAE Files (*.DAT) | *.DAT\n"), std::string::npos)
      << args();
}

TEST_F(FileDialog, WithoutAFilterEveryFileIsShown) {
  answer_with(chosen_file("x.txt"), 0);
  char dest[100];
  EXPECT_EQ(open_file_dialog(dest, sizeof dest, nullptr), 1);
  // "All Files" with "*.*", which the chooser shows as every file.
  EXPECT_NE(args().find("--file-filter=All Files | *\n"), std::string::npos) << args();
}

TEST_F(FileDialog, CancelLeavesTheDestinationAlone) {
  answer_with(chosen_file("x.txt"), 1);
  char dest[64] = "unchanged";
  EXPECT_EQ(open_file_dialog(dest, sizeof dest, nullptr), 0);
  EXPECT_STREQ(dest, "unchanged");
}

TEST_F(FileDialog, LongPathIsCutAtTheCapacity) {
  const std::string file = chosen_file(std::string(100, 'n') + ".dat");
  answer_with(file, 0);
  struct {
    char dest[40];
    char guard[8];
  } g;
  std::memset(&g, '#', sizeof g);
  EXPECT_EQ(open_file_dialog(g.dest, sizeof g.dest, nullptr), 1);
  EXPECT_EQ(std::string(g.dest), file.substr(0, 39));
  for (char c : g.guard) EXPECT_EQ(c, '#');
  EXPECT_EQ(open_file_dialog(g.dest, 0, nullptr), 0);  // no room at all
}

TEST_F(FileDialog, NoChooserInstalledMeansNothingHappens) {
  setenv("PATH", dir.c_str(), 1);  // neither zenity nor kdialog
  char dest[64] = "unchanged";
  EXPECT_EQ(open_file_dialog(dest, sizeof dest, nullptr), 0);
  EXPECT_STREQ(dest, "unchanged");
}

}  // namespace
