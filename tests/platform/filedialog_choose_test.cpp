// The open-file dialog through a desktop chooser, with stand-in choosers on PATH that
// write down their arguments and answer as told.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/filedialog.h"
#include "platform/library.h"

namespace {

// Each test gets its own folder with a bin folder inside and a PATH that names nothing else, so a
// chooser exists just when the test has installed one. A test sets CHOOSER_ANSWER, calls the
// dialog, then reads back through args() what the chooser was given.
class FileDialog : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/filedialog_testXXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir = templ;
    bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    saved_path = getenv("PATH") ? getenv("PATH") : "";
    // Replaces the search path instead of extending it: a real zenity or kdialog on the machine
    // would otherwise be found and open a window.
    setenv("PATH", bin.c_str(), 1);
    setenv("CHOOSER_ARGS", (dir + "/args").c_str(), 1);
    setenv("CHOOSER_EXIT", "0", 1);
  }
  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    unsetenv("CHOOSER_ARGS");
    unsetenv("CHOOSER_ANSWER");
    unsetenv("CHOOSER_EXIT");
  }
  // A chooser that records one argument per line and prints CHOOSER_ANSWER.
  void install(const char* name) {
    const std::string p = bin + "/" + name;
    // The arguments file is emptied first, so args() shows the latest run alone. With PATH reduced
    // to bin, the script must get by on what the shell has built in.
    std::ofstream(p) << "#!/bin/sh\n"
                        ": > \"$CHOOSER_ARGS\"\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$CHOOSER_ARGS\"; done\n"
                        "printf '%s\\n' \"$CHOOSER_ANSWER\"\n"
                        "exit \"$CHOOSER_EXIT\"\n";
    ASSERT_EQ(chmod(p.c_str(), 0700), 0);
  }
  std::vector<std::string> args() const {
    std::ifstream in(dir + "/args");
    std::vector<std::string> v;
    std::string line;
    while (std::getline(in, line)) v.push_back(line);
    return v;
  }
  std::string make_file(const std::string& name) {
    const std::string p = dir + "/" + name;
    std::ofstream(p) << "data";
    return p;
  }
  // Takes the route of a program that loads the dialog at run time: the library first, then the
  // function by name. Gives null when the library cannot be loaded, as when no chooser is
  // installed.
  plat::get_open_file_name_fn dialog() {
    plat::library_handle lib = plat::load_library("comdlg32.dll");
    if (!lib) return nullptr;
    return reinterpret_cast<plat::get_open_file_name_fn>(
        plat::get_proc_address(lib, "GetOpenFileNameA"));
  }
  // Fields not set here are zero, so a test adds just what it is about. The record holds pointers
  // to buf and filter, which have to outlive the dialog call.
  plat::open_file_name record(char* buf, uint32_t size, const char* filter) {
    plat::open_file_name ofn{};
    ofn.struct_size = plat::open_file_name_size_v1;
    ofn.filter = filter;
    ofn.filter_index = 1;
    ofn.file = buf;
    ofn.max_file = size;
    ofn.flags = plat::ofn_file_must_exist | plat::ofn_path_must_exist | plat::ofn_no_change_dir;
    return ofn;
  }
  std::string dir, bin, saved_path;
};

TEST_F(FileDialog, WithoutAChooserTheLibraryIsUnavailable) {
  // The library is asked for again after install(), so a failed load must not be remembered.
  EXPECT_EQ(plat::load_library("comdlg32.dll"), nullptr);
  EXPECT_FALSE(plat::file_chooser_installed());
  install("zenity");
  plat::library_handle lib = plat::load_library("COMDLG32.DLL");
  ASSERT_NE(lib, nullptr);
  // Case and the .dll ending make no difference, and a repeated load gives the same handle.
  EXPECT_EQ(plat::load_library("comdlg32"), lib);
  EXPECT_NE(plat::get_proc_address(lib, "GetOpenFileNameA"), nullptr);
  EXPECT_EQ(plat::get_proc_address(lib, "GetSaveFileNameA"), nullptr);
  EXPECT_EQ(plat::load_library("kernel32.dll"), nullptr);
  EXPECT_EQ(plat::load_library(nullptr), nullptr);
}

TEST_F(FileDialog, ZenityGetsTheFiltersAsPatternsAndThePathComesBackVerbatim) {
  install("zenity");
  // Blanks, a semicolon and a command substitution in the name: a shell would run it.
  const std::string chosen = make_file("a b;$(touch pwned).dat");
  setenv("CHOOSER_ANSWER", chosen.c_str(), 1);
  char buf[260] = "";
  // Names and pattern lists alternate, each ended by a zero byte; the literal's own terminator
  // supplies the empty text that closes the list.
  static const char filter[] = "Data files\0*.dat;*.DAT\0All Files\0*.*\0";
  plat::open_file_name ofn = record(buf, sizeof buf, filter);
  ofn.filter_index = 2;
  ofn.initial_dir = dir.c_str();
  char title[16];
  ofn.file_title = title;
  ofn.max_file_title = sizeof title;
  char cwd_before[4096], cwd_after[4096];
  ASSERT_NE(getcwd(cwd_before, sizeof cwd_before), nullptr);
  auto fn = dialog();
  ASSERT_NE(fn, nullptr);
  ASSERT_EQ(fn(&ofn), 1);
  EXPECT_EQ(std::string(buf), chosen);
  EXPECT_EQ(access((dir + "/pwned").c_str(), F_OK), -1);
  EXPECT_EQ(std::string(title), "a b;$(touch pwn");  // cut to its capacity
  // The offsets index the full path in buf: the first points just past the last slash, the second
  // just past the last dot.
  EXPECT_EQ(std::string(buf + ofn.file_offset), "a b;$(touch pwned).dat");
  EXPECT_EQ(std::string(buf + ofn.file_extension), "dat");
  ASSERT_NE(getcwd(cwd_after, sizeof cwd_after), nullptr);
  EXPECT_STREQ(cwd_before, cwd_after);
  const std::vector<std::string> a = args();
  // The filter picked by filter_index, which counts from 1, goes first: here the second pair.
  // Semicolons between patterns become blanks, and *.* becomes *, since the chooser would
  // otherwise hide names without a dot.
  const std::vector<std::string> want = {"--file-selection", "--title=Open",
                                         "--filename=" + dir + "/",
                                         "--file-filter=All Files | *",
                                         "--file-filter=Data files | *.dat *.DAT"};
  EXPECT_EQ(a, want);
}

TEST_F(FileDialog, KdialogGetsItsOwnFilterForm) {
  install("kdialog");
  const std::string chosen = make_file("x.dat");
  setenv("CHOOSER_ANSWER", chosen.c_str(), 1);
  char buf[260] = "";
  static const char filter[] = "Data files\0*.dat\0Text\0*.txt;*.lst\0";
  plat::open_file_name ofn = record(buf, sizeof buf, filter);
  // Starts with a dash like an option, so it must arrive unchanged as the argument after --title.
  ofn.title = "-pick";
  ASSERT_EQ(plat::get_open_file_name(&ofn), 1);
  EXPECT_EQ(std::string(buf), chosen);
  const std::vector<std::string> a = args();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_EQ(a[0], "--title");
  EXPECT_EQ(a[1], "-pick");
  EXPECT_EQ(a[2], "--getopenfilename");
  // No initial_dir was set, so the start folder is the current one.
  EXPECT_EQ(a[3], "./");
  // Here the patterns come before the bar and the name after it, the reverse of zenity's order.
  EXPECT_EQ(a[4], "*.dat|Data files");
  EXPECT_EQ(a[5], "*.txt *.lst|Text");
}

TEST_F(FileDialog, CancelAMissingFileAndAnOverlongPathLeaveTheBufferAlone) {
  install("zenity");
  const std::string chosen = make_file("long_name_of_a_data_file.dat");
  // The capacity is only what the record claims; buf itself has 260 bytes. The third case claims
  // the path's length without the terminator, one byte too few, and the last run below adds that
  // byte and succeeds.
  struct {
    const char* answer;
    const char* exit;
    uint32_t capacity;
    uint32_t size;
  } cases[] = {
      {chosen.c_str(), "1", 260, plat::open_file_name_size_v1},        // cancelled
      {"/no/such/folder/x.dat", "0", 260, plat::open_file_name_size_v1},  // must exist
      {chosen.c_str(), "0", static_cast<uint32_t>(chosen.size()), plat::open_file_name_size_v1},
      {chosen.c_str(), "0", 260, 12},                                  // not the record
      {"", "0", 260, plat::open_file_name_size_v1},                    // nothing chosen
  };
  for (const auto& c : cases) {
    setenv("CHOOSER_ANSWER", c.answer, 1);
    setenv("CHOOSER_EXIT", c.exit, 1);
    char buf[260];
    std::strcpy(buf, "before");
    plat::open_file_name ofn = record(buf, c.capacity, nullptr);
    ofn.struct_size = c.size;
    EXPECT_EQ(plat::get_open_file_name(&ofn), 0) << c.answer << " " << c.capacity;
    EXPECT_STREQ(buf, "before");
  }
  // Exactly the capacity with its terminator fits.
  setenv("CHOOSER_ANSWER", chosen.c_str(), 1);
  setenv("CHOOSER_EXIT", "0", 1);
  char buf[260] = "";
  plat::open_file_name ofn = record(buf, static_cast<uint32_t>(chosen.size() + 1), nullptr);
  EXPECT_EQ(plat::get_open_file_name(&ofn), 1);
  EXPECT_EQ(std::string(buf), chosen);
  // Without a filter list the chooser is given none: it shows every file.
  const std::vector<std::string> a = args();
  ASSERT_FALSE(a.empty());
  for (const std::string& s : a) EXPECT_EQ(s.find("--file-filter"), std::string::npos) << s;
}

TEST_F(FileDialog, FilterWithoutPatternsShowsEveryFile) {
  install("zenity");
  const std::string chosen = make_file("y.dat");
  setenv("CHOOSER_ANSWER", chosen.c_str(), 1);
  char buf[64] = "";
  static const char filter[] = "Only a name\0";  // a name, then the closing empty text
  plat::open_file_name ofn = record(buf, sizeof buf, filter);
  ASSERT_EQ(plat::get_open_file_name(&ofn), 1);
  // The empty text after the name is read as a missing pattern, which turns into *.
  EXPECT_EQ(args().back(), "--file-filter=Only a name | *");
}

}  // namespace
