// The File and Info menus on the headless window: the picker over folders of no, one, a
// page and several pages of files with its keys and the mouse, the preview of each kind of
// file, names that do not fit, Browse with a stand-in chooser, Change Directory, New, File
// Save of TEOAE and DPOAE recordings (also when the disk is full) and the patient dialog.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dsp/file_names.h"
#include "dsp/token_file.h"
#include "file_case_util.h"
#include "framework/framework.h"
#include "fw_harness.h"
#include "kivo/calfiles.h"
#include "kivo/filemenu.h"
#include "kivo/fitcheck.h"
#include "kivo/paramlist.h"
#include "kivo/patient.h"
#include "kivo/settings.h"
#include "kivo/startup.h"
#include "kivo/teoae_run.h"
#include "platform/crt.h"
#include "window_fixture.h"

namespace {

using namespace kivo;
namespace fs = std::filesystem;

// Keys with Control held cannot be posted (posted messages carry no modifier state): the
// test's key hook turns these two characters into them. It also keeps the checkpoints.
constexpr char ctrl_home_stand_in = '{';
constexpr char ctrl_end_stand_in = '}';
int last_mark = -1;
int test_hook(int event) {
  int x, y;
  get_mouse(&x, &y);
  if (y == 479 && x != last_mark) {
    last_mark = x;
    kt::record_screen();
  }
  if (event == ctrl_home_stand_in) post_event(ev_ctrl_home);
  if (event == ctrl_end_stand_in) post_event(ev_ctrl_end);
  return 0;
}

void press(const std::string& key) {
  if (key == "down") fwt::post_key(plat::vk_down);
  else if (key == "up") fwt::post_key(plat::vk_up);
  else if (key == "pgdn") fwt::post_key(plat::vk_next);
  else if (key == "pgup") fwt::post_key(plat::vk_prior);
  else if (key == "home") fwt::post_key(plat::vk_home);
  else if (key == "end") fwt::post_key(plat::vk_end);
  else if (key == "ctrl+home") fwt::post_char(ctrl_home_stand_in);
  else if (key == "ctrl+end") fwt::post_char(ctrl_end_stand_in);
  else if (key == "enter") fwt::post_key(plat::vk_return, 13);
  else if (key == "esc") fwt::post_key(plat::vk_escape, 27);
  else if (key == "tab") fwt::post_key(plat::vk_tab, 9);
  else if (key == "mark") fwt::checkpoint();
  else if (key.size() == 1) fwt::post_char(static_cast<unsigned char>(key[0]));
  else ADD_FAILURE() << "no such key " << key;
}

// Name i of a folder: its number first (so that the listing's order is the numbers'),
// then a filler that gives the names lengths from 6 to 45 characters, in both cases.
std::string listed_name(int i) {
  char number[8];
  std::snprintf(number, sizeof number, "%02d", i);
  const std::string filler(static_cast<size_t>(i * 7 % 40), i % 2 ? 'K' : 'k');
  return std::string(number) + filler + (i % 3 ? ".dat" : ".DAT");
}

struct picker_trace {
  int acpt = 99, selected = -1, first = -1, result = -1;
  bool trailer = false;
};
// The last opening's lines of the trace log.
picker_trace last_trace() {
  picker_trace t;
  std::ifstream in(trace_log_name);
  std::string line;
  while (std::getline(in, line)) {
    if (std::sscanf(line.c_str(), "open_file: acpt=%d ptr=%d start=%d", &t.acpt, &t.selected,
                    &t.first) == 3)
      t.trailer = false;
    if (line.rfind("open_file: calling set_trailer", 0) == 0) t.trailer = true;
    std::sscanf(line.c_str(), "open_file: returning %d", &t.result);
  }
  return t;
}

// The handler the Open dialog defers, counted.
int handled = 0;
int count_handler() {
  ++handled;
  return 0;
}

class FileMenu : public kt::WindowFixture {
 protected:
  void SetUp() override {
    kt::WindowFixture::SetUp();
    set_menu_bar(menu_bar);
    draw_menu_bar(nullptr);
    layout_screen();
    int y;
    get_mouse(&last_mark, &y);
    set_key_hook(test_hook);
    saved_handlers_ = std::vector<trailer_fn>(open_handlers, open_handlers + open_type_count);
    for (trailer_fn& h : open_handlers) h = count_handler;
    handled = 0;
    picker_place = {};
    open_dir[0] = 0;
    o_file_name[0] = 0;
    filetypes.at = open_dpoae;
    patient = patient_record{};
    plat::copy_text(data_file_name, "Not Saved");
    last_test_type = last_teoae;
    cal_file_name[0] = 0;
  }
  void TearDown() override {
    set_trailer(nullptr);  // a deferred handler of the test must not run in another
    std::copy(saved_handlers_.begin(), saved_handlers_.end(), open_handlers);
    kt::WindowFixture::TearDown();
  }
  static void make_folder(const std::string& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) kt::write_file(folder + "/" + listed_name(i), ";DPOAE\n");
    kt::write_file(folder + "/other.TOK", "");  // of another type: never listed
  }
  // The picker on the pattern, the keys typed into it.
  static int pick(const std::string& pattern, const std::vector<std::string>& keys,
                  bool with_preview = false) {
    plat::copy_text(o_file_name, pattern.c_str());
    for (const std::string& k : keys) press(k);
    const int r = open_file(with_preview ? static_cast<void*>(&open_items[0]) : nullptr);
    kt::discard_input();
    return r;
  }
  std::vector<trailer_fn> saved_handlers_;
};

// ---- the picker ------------------------------------------------------------------------

TEST_F(FileMenu, PickerKeysOverFoldersOfEverySize) {
  make_folder("none", 0);
  make_folder("one", 1);
  make_folder("page", 15);
  make_folder("pages", 40);
  struct picker_case {
    const char* folder;
    std::vector<std::string> keys;
    int result;    // of the picker
    int selected;  // the name chosen (and the selection kept)
    int first;     // the first name shown
  };
  const picker_case cases[] = {
      {"one", {"enter"}, 27, 0, 0},
      {"one", {"down", "pgdn", "end", "ctrl+end", "enter"}, 27, 0, 0},
      {"one", {"up", "pgup", "home", "ctrl+home", "enter"}, 27, 0, 0},
      {"page", {"end", "enter"}, 27, 14, 0},
      {"page", {"end", "down", "pgdn", "enter"}, 27, 14, 0},
      {"page", {"down", "down", "home", "enter"}, 27, 0, 0},
      {"page", {"pgdn", "up", "enter"}, 27, 13, 0},
      // Down on the last visible line scrolls by one line, Page Down by a page.
      {"pages", {"down", "enter"}, 27, 1, 0},
      {"pages", {"end", "down", "enter"}, 27, 15, 1},
      {"pages", {"pgdn", "enter"}, 27, 14, 0},
      {"pages", {"end", "pgdn", "enter"}, 27, 29, 15},
      // At the end of the list both stop.
      {"pages", {"pgdn", "pgdn", "pgdn", "pgdn", "pgdn", "enter"}, 27, 39, 25},
      {"pages", {"ctrl+end", "enter"}, 27, 39, 25},
      {"pages", {"ctrl+end", "down", "pgdn", "end", "enter"}, 27, 39, 25},
      // Up on the first visible line scrolls by one line, Page Up by a page.
      {"pages", {"ctrl+end", "home", "enter"}, 27, 25, 25},
      {"pages", {"ctrl+end", "home", "up", "enter"}, 27, 24, 24},
      {"pages", {"ctrl+end", "pgup", "enter"}, 27, 25, 25},
      {"pages", {"ctrl+end", "pgup", "pgup", "enter"}, 27, 10, 10},
      {"pages", {"ctrl+end", "pgup", "pgup", "pgup", "pgup", "enter"}, 27, 0, 0},
      {"pages", {"ctrl+end", "ctrl+home", "enter"}, 27, 0, 0},
      {"pages", {"up", "pgup", "enter"}, 27, 0, 0},
      // Tab goes to the File Name row, Esc leaves; neither chooses.
      {"pages", {"end", "tab"}, 78, 14, 0},
      {"pages", {"down", "esc"}, 0, 1, 0},
  };
  for (const picker_case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " after " + std::to_string(c.keys.size()) + " keys: " +
                 c.keys[0] + "...");
    picker_place = {};
    const std::string pattern = std::string(c.folder) + "/*.DAT";
    EXPECT_EQ(pick(pattern, c.keys), c.result);
    const picker_trace t = last_trace();
    EXPECT_EQ(t.selected, c.selected);
    EXPECT_EQ(t.first, c.first);
    EXPECT_EQ(t.result, c.result);
    EXPECT_FALSE(t.trailer) << "the chooser of a list defers nothing";
    EXPECT_EQ(picker_place.selected, c.selected);
    if (c.result == 27)
      EXPECT_EQ(std::string(o_file_name), std::string(c.folder) + "/" + listed_name(c.selected));
    else
      EXPECT_EQ(std::string(o_file_name), pattern) << "nothing chosen";
  }
  // A folder without such files: the message, and 'N' for the File Name row.
  kt::seen_texts().clear();
  EXPECT_EQ(pick("none/*.DAT", {"mark", " "}), 78);
  EXPECT_TRUE(kt::saw("Warning: File not found!"));
  EXPECT_TRUE(kt::saw("none/*.DAT"));
}

TEST_F(FileMenu, PickerShowsTheNamesOfThePage) {
  make_folder("pages", 40);
  kt::seen_texts().clear();
  pick("pages/*.DAT", {"end", "down", "down", "mark", "esc"});
  // Names 2 .. 16 are shown (the longest, of 45 characters, widens the rows), 1 and 17 not.
  for (int i = 2; i <= 16; ++i) EXPECT_TRUE(kt::saw(listed_name(i))) << listed_name(i);
  EXPECT_FALSE(kt::saw(listed_name(1)));
  EXPECT_FALSE(kt::saw(listed_name(17)));
}

TEST_F(FileMenu, ReopeningOnTheSamePatternKeepsThePlaceAnotherStartsAtTheTop) {
  make_folder("pages", 40);
  kt::write_file("pages/a.TOK", "");
  pick("pages/*.DAT", {"end", "pgdn", "down", "esc"});
  pick("pages/*.DAT", {"enter"});
  EXPECT_EQ(last_trace().selected, 30);
  EXPECT_EQ(last_trace().first, 16);
  // Another type's pattern starts at the top, and so does the first one after it.
  pick("pages/*.TOK", {"enter"});
  EXPECT_EQ(last_trace().selected, 0);
  pick("pages/*.DAT", {"enter"});
  EXPECT_EQ(last_trace().selected, 0);
  EXPECT_EQ(last_trace().first, 0);
  // A folder that lost files since: the kept place stays inside the list.
  pick("pages/*.DAT", {"ctrl+end", "esc"});
  for (int i = 5; i < 40; ++i) fs::remove("pages/" + listed_name(i));
  EXPECT_EQ(pick("pages/*.DAT", {"enter"}), 27);
  EXPECT_EQ(std::string(o_file_name), "pages/" + listed_name(4));
}

TEST_F(FileMenu, PickerWithTheMouse) {
  make_folder("few", 4);
  const int left = bar_entry_x(2), top = 6 * ui_settings.row_height;
  const int lh = ui_settings.line_height;
  auto line_y = [&](int line) { return top + line * lh + lh / 2; };
  // A click on another line selects it, a click on the selected one chooses it.
  plat::copy_text(o_file_name, "few/*.DAT");
  fwt::post_click(left + 20, line_y(2));
  fwt::post_click(left + 20, line_y(2));
  EXPECT_EQ(open_file(nullptr), 27);
  EXPECT_EQ(std::string(o_file_name), "few/" + listed_name(2));
  // Lines past the last name are no names; a click outside the list leaves it.
  plat::copy_text(o_file_name, "few/*.DAT");
  fwt::post_click(left + 20, line_y(9));
  fwt::post_click(ui_settings.char_width * 70, line_y(1));
  EXPECT_EQ(open_file(nullptr), 0);
  EXPECT_EQ(last_trace().acpt, -1);
  EXPECT_EQ(last_trace().selected, 2);
  EXPECT_EQ(std::string(o_file_name), "few/*.DAT");
}

TEST_F(FileMenu, AParameterListWithWildcardsIsChosenInThePicker) {
  fs::create_directories("lists");
  kt::write_file("lists/a.lst", "4000 3333 65 55 2 -20 6\n");
  kt::write_file("lists/b.lst", "4000 3333 65 55 2 -20 6\n2000 1666 65 55 2 -20 6\n");
  plat::copy_text(dpoae_settings.list, "lists/*.lst");
  // The Open dialog's folder is another: the list comes from the folder of its pattern.
  plat::copy_text(open_dir, "elsewhere/");
  const auto saved_picker = list_file_picker;
  list_file_picker = open_file;
  npts = 2048;
  sample_rate = 32000;
  press("down");
  press("enter");
  EXPECT_EQ(read_param_list(), 2);
  list_file_picker = saved_picker;
  free_conditions();
  EXPECT_STREQ(list_path, "lists/b.lst");
  EXPECT_FALSE(last_trace().trailer);
}

TEST_F(FileMenu, TheOpenDialogsPickerDefersTheHandlerOfTheType) {
  make_folder("few", 4);
  filetypes.at = open_dpoae;
  EXPECT_EQ(pick("few/*.DAT", {"down", "enter"}, true), 27);
  EXPECT_TRUE(last_trace().trailer);
  // The trailer runs when the menu that is open closes: here a menu of one row.
  menu_item one[] = {{"&Row", nullptr, mi_action, 0, 0, 1, nullptr},
                     {nullptr, nullptr, 0, 0, 0, 0, nullptr}};
  EXPECT_EQ(handled, 0);
  fwt::post_key(plat::vk_escape, 27);
  run_menu(0, 40, one);
  EXPECT_EQ(handled, 1);
}

TEST_F(FileMenu, LongNamesAreChosenWholeAndShownApart) {
  // Two names that agree far beyond a row, and one that fills a row of the narrowest list.
  const std::string stem = "patient_smith_ear_visit_one_of_many_";
  const std::string a = stem + "left_26C03D00.DAT", b = stem + "right_26C03D00.DAT";
  const std::string c = std::string(20, 'q') + ".DAT";
  fs::create_directories("long");
  for (const std::string& n : {a, b, c}) kt::write_file("long/" + n, ";DPOAE\n");
  kt::seen_texts().clear();
  // With the preview beside it the list of the tests' screen has rows of 28 characters.
  ASSERT_EQ(screen_width, 640);
  EXPECT_EQ(pick("long/*.DAT", {"down", "mark", "enter"}, true), 27);
  EXPECT_EQ(std::string(o_file_name), "long/" + b);
  EXPECT_TRUE(kt::saw("...any_left_26C03D00.DAT"));
  EXPECT_TRUE(kt::saw("...any_right_26C03D00.DAT"));
  EXPECT_TRUE(kt::saw(c));
  EXPECT_TRUE(kt::saw(b)) << "the selected name is on the screen whole";
  EXPECT_FALSE(kt::saw(a));
}

TEST_F(FileMenu, RowsShowWhereLongNamesDiffer) {
  const std::vector<std::string> names = {
      "short.DAT",
      std::string(30, 'a') + "1.DAT",
      std::string(30, 'a') + "2.DAT",
      "B" + std::string(40, 'b') + ".DAT",
      "b" + std::string(40, 'b') + ".DAT",
      std::string(50, 'c') + "_" + std::string(40, 'x') + ".DAT",
      std::string(50, 'c') + "_" + std::string(40, 'y') + ".DAT",
      std::string(24, 'd') + ".DA",
  };
  struct row_case {
    int index, chars;
    std::string shown;
  };
  const row_case cases[] = {
      {0, 24, "short.DAT"},
      {7, 27, names[7]},
      {1, 24, "...aaaa1.DAT"},
      {2, 24, "...aaaa2.DAT"},
      // Names that differ at their start show their start and their end.
      {3, 24, "Bbbbbbbbbb...bbbbbbb.DAT"},
      {4, 24, "bbbbbbbbbb...bbbbbbb.DAT"},
      // Where they differ lies far from both ends: that place, cut at the row's end.
      {5, 24, "...ccc_" + std::string(14, 'x') + "..."},
      {6, 24, "...ccc_" + std::string(14, 'y') + "..."},
  };
  for (const row_case& c : cases) {
    SCOPED_TRACE(c.index);
    const std::string shown = picker_row_text(names, c.index, c.chars);
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), static_cast<size_t>(c.chars));
  }
}

TEST_F(FileMenu, ANameThatDoesNotFitTheFileNameIsNotChosen) {
  // A folder of 110 characters and a name of 20: 131 characters, 127 fit.
  const std::string folder = std::string(50, 'f') + "/" + std::string(59, 'g');
  fs::create_directories(folder);
  kt::write_file(folder + "/" + std::string(16, 'n') + ".DAT", ";DPOAE\n");
  kt::write_file(folder + "/s.DAT", ";DPOAE\n");
  const std::string pattern = folder + "/*.DAT";
  ASSERT_LT(pattern.size(), sizeof o_file_name);
  kt::seen_texts().clear();
  EXPECT_EQ(pick(pattern, {"enter", "mark", " ", "esc"}), 0);
  EXPECT_TRUE(kt::saw("File name too long:"));
  EXPECT_EQ(std::string(o_file_name), pattern);
  // The short one of the same folder fits.
  EXPECT_EQ(pick(pattern, {"down", "enter"}), 27);
  EXPECT_EQ(std::string(o_file_name), folder + "/s.DAT");
}

// ---- preview ---------------------------------------------------------------------------

std::string token_with_patient(const std::string& path, const char* type, int16_t magic2,
                               const patient_record& p) {
  tfile* t = tcreate(path.c_str());
  EXPECT_NE(t, nullptr);
  std::snprintf(t->header.type, sizeof t->header.type, "%s", type);
  t->header.magic2 = magic2;
  t->dir.record_count = 3;
  t->dir.samples = 300;
  std::memcpy(reinterpret_cast<char*>(&t->dir) + 26, &p, sizeof p);
  tinit(t);
  std::vector<int16_t> samples(512);
  for (int r = 1; r <= 3; ++r) {
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(r * 100 + i);
    twrite(samples.data(), r, t);
  }
  tclose(t);
  return kt::read_file(path);
}

TEST_F(FileMenu, PreviewOfEachKindOfFile) {
  kt::write_file("full.DAT",
                 ";DPOAE\n;LastName:  Fitzgerald-Smithson\n;FirstName: Jonathan Paul\n"
                 ";Ear: right\n;ID: 0123456789ABCDEF\n;DoB: 1970-01-02 extra\n"
                 ";Threshold: 25 dB HL at 4 kHz\n;Comment: first visit, left ear blocked earlier\n"
                 "2000 1000 60 65 2\n;Comment F1: from the list\n");
  kt::write_file("crlf.DAT", ";DPOAE\r\n;lastname = Doe\r\n;Ear: x\r\n");
  kt::write_file("blank.DAT", ";DPOAE extra\n;LastName: Doe\n");
  kt::write_file("trailing.DAT", ";DPOAE   \n;LastName: Roe\n");
  kt::write_file("hearing.DAT", ";HEARING\n;LastName: Doe\n");
  patient_record p{};
  // A record filled to the ends of its fields, as a file may hold it.
  std::memset(&p, 'x', sizeof p);
  std::memcpy(p.last_name, "Tokenfield", 10);
  p.last_name[10] = 0;
  p.ear = 'L';
  token_with_patient("t.TOK", "TEOAE", tfile_magic2, p);
  token_with_patient("cal.TOK", "DPOAE.CAL", tfile_magic2, p);
  token_with_patient("magic.TOK", "TEOAE", 1234, p);
  struct preview_case {
    const char* name;
    int type;
    std::vector<std::string> lines;
  };
  const preview_case cases[] = {
      {"full.DAT", open_dpoae,
       {"Last Name : Fitzgerald-S  ", "First Name: Jonathan Pa   ", "Ear: R, ID: 0123456789A  ",
        "Birthdate: 1970-01-02    ", "Threshold: 25 dB HL at    ", "Comment: first visit, lef"}},
      {"crlf.DAT", open_dpoae,
       {"Last Name : Doe           ", "First Name:               ", "Ear:  , ID:               ",
        "Birthdate:                ", "Threshold:                ", "Comment:                  "}},
      {"blank.DAT", open_dpoae, {"Not a valid DPOAE file."}},
      {"trailing.DAT", open_dpoae, {"Last Name : Roe     ", "First Name:     "}},
      {"hearing.DAT", open_dpoae, {"Not a valid DPOAE file."}},
      {"missing.DAT", open_dpoae, {"Can't open the file."}},
      {".", open_dpoae, {"Can't open the file."}},
      {"t.TOK", open_teoae,
       {"Last Name : Tokenfield    ", "First Name: xxxxxxxxxxxx  ", "Ear: L, ID: xxxxxxxxxxxx "}},
      {"cal.TOK", open_teoae, {"Not a valid TEOAE file."}},
      {"magic.TOK", open_teoae, {"Not a valid TEOAE file."}},
      {"full.DAT", open_teoae, {"Can't open the file."}},
      {"missing.TOK", open_teoae, {"Can't open the file."}},
      {"full.DAT", open_dpcal, {"                          "}},
  };
  for (const preview_case& c : cases) {
    SCOPED_TRACE(c.name);
    char lines[6][27];
    preview_lines(c.name, c.type, lines);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(std::strlen(lines[i]), 26u) << "line " << i;
      const std::string want = i < static_cast<int>(c.lines.size()) ? c.lines[i] : "";
      EXPECT_EQ(std::string(lines[i]).substr(0, want.size()), want) << "line " << i;
      if (c.lines.size() == 1 && i > 0) {
        EXPECT_EQ(std::string(lines[i]), std::string(26, ' '));
      }
    }
  }
}

// ---- the Open dialog -------------------------------------------------------------------

TEST_F(FileMenu, TheTypeSetsThePatternAndATypedNameItsFolder) {
  make_folder("data", 3);
  // File Type advanced from DPOAE to DPSWP, then a typed name.
  for (const char* k : {"t", "mark", "n"}) press(k);
  fwt::post_char(11);
  fwt::post_text("data/*.DAT");
  for (const char* k : {"enter", "mark", "o", "down", "enter"}) press(k);
  open_dialog();
  kt::discard_input();
  EXPECT_TRUE(kt::saw("File Name := *.SWP"));
  EXPECT_STREQ(open_dir, "data/");
  EXPECT_EQ(std::string(o_file_name), "data/" + listed_name(1));
  EXPECT_EQ(handled, 1);
  // The folder stays for the next pattern.
  filetypes.at = open_teoae;
  kt::seen_texts().clear();
  for (const char* k : {"mark", "esc"}) press(k);
  open_dialog();
  EXPECT_TRUE(kt::saw("File Name := data/*.TOK"));
}

TEST_F(FileMenu, NamesTooLongForTheFileNameAreRefusedWhole) {
  // Typed: 200 characters; the editor would once have cut them to 127.
  const std::string typed = "data/" + std::string(195, 'x');
  for (const char* k : {"n"}) press(k);
  fwt::post_char(11);
  fwt::post_text(typed.c_str());
  for (const char* k : {"enter", "mark", " ", "mark", "esc"}) press(k);
  open_dialog();
  kt::discard_input();
  EXPECT_TRUE(kt::saw("File name too long:"));
  EXPECT_EQ(std::string(o_file_name), "*.DAT");
  EXPECT_STREQ(open_dir, "");
  // A folder that leaves no room for the pattern: the current folder instead, said so.
  plat::copy_text(open_dir, (std::string(124, 'd') + "/").c_str());
  kt::seen_texts().clear();
  for (const char* k : {"mark", " ", "mark", "esc"}) press(k);
  open_dialog();
  kt::discard_input();
  EXPECT_TRUE(kt::saw("The folder's name is too long for the file name:"));
  EXPECT_TRUE(kt::saw("File Name := *.DAT"));
  EXPECT_STREQ(o_file_name, "*.DAT");
}

// A chooser on PATH that answers with a path and writes down its arguments.
class Browse : public FileMenu {
 protected:
  void SetUp() override {
    FileMenu::SetUp();
    bin_ = dir + "/bin";
    fs::create_directories(bin_);
    old_path_ = plat::env("PATH");
    setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    FileMenu::TearDown();
  }
  void answer(const std::string& path) {
    std::ofstream z(bin_ + "/zenity");
    z << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir << "/args'\n"
      << "printf '%s\\n' '" << path << "'\n";
    z.close();
    fs::permissions(bin_ + "/zenity", fs::perms::owner_all);
  }
  std::string bin_, old_path_;
};

TEST_F(Browse, TheChosenFileIsOpenedFromItsFolder) {
  fs::create_directories("picked");
  kt::write_file("picked/26C03D07.DAT", ";DPOAE\n");
  const std::string folder = fs::canonical("picked").string();
  answer(folder + "/26C03D07.DAT");
  EXPECT_EQ(browse_files(nullptr), 27);
  EXPECT_EQ(std::string(o_file_name), folder + "/26C03D07.DAT");
  EXPECT_EQ(std::string(open_dir), folder + "/");
  EXPECT_EQ(std::string(current_dir_text), folder);
  EXPECT_EQ(fs::current_path().string(), folder);
  EXPECT_NE(kt::read_file(dir + "/args").find("DPOAE Files (*.DAT) | *.DAT"), std::string::npos);
  // A relative answer is taken from the folder that was current when it was given.
  fs::create_directories("sub");
  kt::write_file("sub/x.TOK", "");
  filetypes.at = open_teoae;
  answer("sub/x.TOK");
  EXPECT_EQ(browse_files(nullptr), 27);
  EXPECT_EQ(std::string(o_file_name), folder + "/sub/x.TOK");
  EXPECT_EQ(fs::current_path().string(), folder + "/sub");
  EXPECT_NE(kt::read_file(dir + "/args").find("TEOAE Files (*.TOK) | *.TOK"), std::string::npos);
}

TEST_F(Browse, APathTooLongForTheFileNameIsRefused) {
  const std::string deep = std::string(60, 'a') + "/" + std::string(60, 'b');
  fs::create_directories(deep);
  kt::write_file(deep + "/file.DAT", ";DPOAE\n");
  const std::string path = fs::canonical(deep).string() + "/file.DAT";
  ASSERT_GE(path.size(), sizeof o_file_name);
  answer(path);
  plat::copy_text(o_file_name, "*.DAT");
  const std::string here = fs::current_path().string();
  EXPECT_EQ(kt::answered([] { return browse_files(nullptr); }), 0);
  EXPECT_TRUE(kt::saw("File name too long:"));
  EXPECT_STREQ(o_file_name, "*.DAT");
  EXPECT_EQ(fs::current_path().string(), here);
}

// ---- Change Directory ------------------------------------------------------------------

TEST_F(FileMenu, ChangeDirectoryTakesTheTextWholeOrSaysWhy) {
  const std::string here = fs::current_path().string();
  fs::create_directories("sub");
  plat::copy_text(current_dir_text, "sub");
  set_directory(nullptr);
  EXPECT_EQ(std::string(current_dir_text), here + "/sub");
  EXPECT_EQ(fs::current_path().string(), here + "/sub");
  // A folder of 255 characters exists; a typed name of one more is not cut into it.
  const std::string d255(255, 'd');
  fs::create_directories(d255);
  const std::string typed = d255 + "x";
  press("c");
  fwt::post_char(11);
  fwt::post_text(typed.c_str());
  for (const char* k : {"enter", "mark", " ", "esc"}) press(k);
  EXPECT_EQ(change_directory(nullptr), 27);
  kt::discard_input();
  EXPECT_TRUE(kt::saw("Can't change the directory to"));
  EXPECT_EQ(fs::current_path().string(), here + "/sub");
  EXPECT_EQ(std::string(current_dir_text), here + "/sub");
}

// ---- New -------------------------------------------------------------------------------

TEST_F(FileMenu, NewReadsTheSettingsAgainAndEmptiesThePatientButNotTheEar) {
  kt::write_file("kivo.ini", "[DPOAE]\nrate = 44100\n");
  plat::copy_text(settings_file_name, "kivo.ini");
  dpoae_settings.rate = 8000;
  std::snprintf(patient.last_name, sizeof patient.last_name, "Doe");
  std::snprintf(patient.comment, sizeof patient.comment, "visit");
  patient.ear = 'L';
  plat::copy_text(cal_file_name, "26C03D00.CAL");
  EXPECT_EQ(file_new(nullptr), 27);
  EXPECT_EQ(dpoae_settings.rate, 44100);
  EXPECT_STREQ(patient.last_name, "");
  EXPECT_STREQ(patient.comment, "");
  EXPECT_EQ(patient.ear, 'L');
  EXPECT_STREQ(cal_file_name, "");
  EXPECT_STREQ(data_file_name, "Not Saved");
}

// ---- File Save -------------------------------------------------------------------------

void set_patient(const char* last, const char* first, char ear, const char* comment) {
  patient = patient_record{};
  plat::copy_text(patient.last_name, last);
  plat::copy_text(patient.first_name, first);
  plat::copy_text(patient.id, "A-17");
  plat::copy_text(patient.dob, "1970-01-02");
  plat::copy_text(patient.threshold, "20");
  plat::copy_text(patient.comment, comment);
  patient.ear = ear;
}

// The patient field of a token file.
patient_record token_patient(const std::string& bytes) {
  int16_t blocks;
  std::memcpy(&blocks, bytes.data() + 10, 2);
  patient_record p;
  std::memcpy(&p, bytes.data() + (blocks + 1) * 512 + 26, sizeof p);
  return p;
}
// The bytes outside the patient field.
std::string without_patient(std::string bytes) {
  int16_t blocks;
  std::memcpy(&blocks, bytes.data() + 10, 2);
  bytes.erase(static_cast<size_t>((blocks + 1) * 512 + 26), sizeof(patient_record));
  return bytes;
}

TEST_F(FileMenu, TeoaeSaveTakesADatedNameThenRewritesItsPatient) {
  set_patient("Old", "Olga", 'R', "from the run");
  const std::string run = token_with_patient(token_temp_name, "TEOAE", tfile_magic2, patient);
  char dated[64];
  int serial = 0;
  ASSERT_EQ(dated_file_name("T", "TOK", dated, &serial), 0);
  teoae_counter = 0;
  last_test_type = last_teoae;
  set_patient("Doe", "Jane", 'L', "first save");
  EXPECT_EQ(kt::answered([] { return file_save(nullptr); }), 27);
  EXPECT_TRUE(kt::saw("TEOAE file saved as"));
  EXPECT_STREQ(data_file_name, dated);
  EXPECT_FALSE(kt::exists(token_temp_name));
  EXPECT_EQ(teoae_counter, 1);
  EXPECT_EQ(kt::read_file(count_file_name), "    1     0     0     0");
  std::string saved = kt::read_file(dated);
  EXPECT_EQ(without_patient(saved), without_patient(run));
  const patient_record first = token_patient(saved);
  EXPECT_EQ(std::memcmp(&first, &patient, sizeof patient), 0);
  // Again, with other values: the same file, its patient field the new one.
  set_patient("Roe", "Jim", 'R', "second save");
  EXPECT_EQ(kt::answered([] { return file_save(nullptr); }), 27);
  EXPECT_STREQ(data_file_name, dated);
  saved = kt::read_file(dated);
  EXPECT_EQ(without_patient(saved), without_patient(run));
  const patient_record p = token_patient(saved);
  EXPECT_STREQ(p.last_name, "Roe");
  EXPECT_STREQ(p.comment, "second save");
  EXPECT_EQ(p.ear, 'R');
  tfile* t = topen(dated);
  ASSERT_NE(t, nullptr) << "still a token file";
  tclose(t);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{dated, count_file_name}));
}

TEST_F(FileMenu, AFailingTeoaeSaveLosesNothingAndSaysSo) {
  set_patient("Old", "Olga", 'R', "from the run");
  const std::string run = token_with_patient(token_temp_name, "TEOAE", tfile_magic2, patient);
  last_test_type = last_teoae;
  set_patient("Doe", "Jane", 'L', "new");
  // A full disk: no file may grow beyond 1000 bytes while the save runs.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int result = kt::answered([] { return file_save(nullptr); });
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(kt::saw("The TEOAE file was not saved:"));
  EXPECT_EQ(kt::read_file(token_temp_name), run);
  EXPECT_STREQ(data_file_name, "Not Saved");
  EXPECT_EQ(teoae_counter, 0);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(".")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{token_temp_name})) << "nothing half-written stays";
  // A saved file that is no token file is left alone.
  kt::write_file("26C03T05.TOK", "not a token file");
  plat::copy_text(data_file_name, "26C03T05.TOK");
  kt::seen_texts().clear();
  EXPECT_EQ(kt::answered([] { return file_save(nullptr); }), 0);
  EXPECT_TRUE(kt::saw("Not a token file:"));
  EXPECT_EQ(kt::read_file("26C03T05.TOK"), "not a token file");
}

TEST_F(FileMenu, DpoaeSaveTwiceHoldsEachPatientKeyOnceAndShowsTheFileAgain) {
  kt::write_file("out.dat",
                 ";DPOAE\n;LastName:  Old\n;FirstName: Olga\n;Ear: Right\n;ID: 1\n;DoB: 1\n"
                 ";Threshold: 1\n;Comment: run\n;sweeps: 32\n"
                 "  2000.0  1666.7  60.0  65.0  2.0 1 2 3\n"
                 ";FileName: out.dat\n;Comment F1: 1000\n");
  last_test_type = last_dpoae;
  dpoae_counter = 0;
  for (const char* name : {"Doe", "Roe"}) {
    set_patient(name, "Jane", 'L', name);
    fwt::checkpoint();
    fwt::post_char(' ');
    EXPECT_EQ(file_save(nullptr), 27);
    kt::discard_input();
  }
  EXPECT_TRUE(kt::saw("DPOAE file saved as"));
  EXPECT_EQ(handled, 2) << "the DPOAE handler shows the saved file each time";
  EXPECT_STREQ(o_file_name, data_file_name);
  EXPECT_FALSE(kt::exists("out.dat"));
  const std::string saved = kt::read_file(data_file_name);
  for (const char* key : {";LastName", ";FirstName", ";Ear", ";ID", ";DoB", ";Threshold",
                          ";Comment: "}) {
    size_t n = 0;
    for (size_t at = saved.find(std::string("\n") + key); at != std::string::npos;
         at = saved.find(std::string("\n") + key, at + 1))
      ++n;
    EXPECT_EQ(n, 1u) << key;
  }
  EXPECT_NE(saved.find(";LastName:  Roe\n"), std::string::npos);
  EXPECT_NE(saved.find(";Ear:  Left\n"), std::string::npos);
  EXPECT_NE(saved.find("  2000.0  1666.7"), std::string::npos);
}

TEST_F(FileMenu, SaveAfterACalibrationDoesNothing) {
  last_test_type = last_calibration;
  kt::write_file(token_temp_name, "x");
  EXPECT_EQ(file_save(nullptr), 27);
  EXPECT_EQ(kt::read_file(token_temp_name), "x");
  EXPECT_STREQ(data_file_name, "Not Saved");
}

// ---- Info ------------------------------------------------------------------------------

TEST_F(FileMenu, PatientDialogEditsTheRecordAndAFullFieldStaysInside) {
  // A record read from a file: fields filled to their ends.
  std::memset(&patient, 'z', sizeof patient);
  patient.ear = 'R';
  plat::copy_text(cal_file_name, "26C03D00.CAL");
  press("i");
  fwt::post_char(11);
  fwt::post_text("A-99");
  for (const char* k : {"enter", "e", "mark", "esc"}) press(k);
  info_menu();
  kt::discard_input();
  EXPECT_STREQ(patient.id, "A-99");
  EXPECT_EQ(patient.ear, 'L');
  EXPECT_EQ(std::string(patient.last_name), std::string(12, 'z'));
  EXPECT_EQ(std::string(patient.comment), std::string(69, 'z'));
  EXPECT_STREQ(cal_file_name, "26C03D00.CAL") << "only a name asks for a new calibration";
  EXPECT_TRUE(kt::saw("Ear [R/L] = Left"));
  // A changed name: the next DPOAE test calibrates anew; the header shows it.
  press("l");
  fwt::post_char(11);
  fwt::post_text("Roe");
  for (const char* k : {"enter", "esc"}) press(k);
  kt::seen_texts().clear();
  info_menu();
  kt::record_screen();
  kt::discard_input();
  EXPECT_STREQ(patient.last_name, "Roe");
  EXPECT_STREQ(cal_file_name, "");
  EXPECT_TRUE(kt::saw("Name:  Roe, "));
}

}  // namespace
