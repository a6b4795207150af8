/*
 * Drives the menu bar on a headless screen with events that are queued before the call. The four
 * pull-down callbacks only record their name in opened and return the next number from answers, so
 * a test scripts how each pull-down ends and then compares the order in which they were opened.
 * The fixture empties these globals and installs the bar before each test. A test posts its keys
 * and clicks, usually ending with character 3, since run_menu_bar works through the queue until
 * something ends it. Drawing is checked by reading single pixels and the texts on the screen.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fw_harness.h"

namespace {

std::vector<std::string> opened;
std::vector<int> answers;  // what the pull-downs return, in turn (0 when used up)
size_t answer_at = 0;

// Once the scripted answers are used up, or when a test sets none, the pull-down returns 0.
int answer() { return answer_at < answers.size() ? answers[answer_at++] : 0; }
int open_file() { opened.push_back("file"); return answer(); }
int open_info() { opened.push_back("info"); return answer(); }
int open_view() { opened.push_back("view"); return answer(); }
int open_test() { opened.push_back("test"); return answer(); }

// The entry with null pointers ends the table; no count is passed to set_menu_bar.
menu_bar_entry bar[] = {
    {"&File", open_file},
    {"&Info", open_info},
    {"&View", open_view},
    {"&Test", open_test},
    {nullptr, nullptr},
};

class Bar : public fwt::Fixture {
 protected:
  void SetUp() override {
    fwt::Fixture::SetUp();
    opened.clear();
    answers.clear();
    // Must go back together with answers, or a test would start part way into its own list.
    answer_at = 0;
    set_menu_bar(bar);
  }
};

using strings = std::vector<std::string>;

TEST_F(Bar, EntryWidthIsTheScreenShareOrTheLongestLabel) {
  // Ten labels of at most 6 characters with the '&'.
  static const char* const six[] = {"&Abcde", "&Bcdef", "&Cdefg", "&Dfghi", "&E",
                                    "&Fghij", "&Ghijk", "&Hijkl", "&Ijklm", "&Jklmn"};
  menu_bar_entry ten[11];
  for (int i = 0; i < 10; ++i) ten[i] = {six[i], open_file};
  ten[10] = {nullptr, nullptr};
  set_menu_bar(ten);
  char hot[32] = {};
  EXPECT_EQ(draw_menu_bar(hot), 10);
  EXPECT_EQ(bar_entry_x(1), 56);  // 8 x 6 + 8
  EXPECT_EQ(hot[0], 'A');
  EXPECT_EQ(hot[9], 'J');
  // This label would need 8 x 10 + 8 = 88 pixels, more than a tenth of the screen, so the share of
  // 64 limits the width.
  ten[3].label = "&Dfghijklm";  // 10 characters with the '&'
  draw_menu_bar(nullptr);
  EXPECT_EQ(bar_entry_x(1), 64);  // 640 / 10
}

TEST_F(Bar, EntriesAreDrawnWithTheirHotKeysUnderlined) {
  draw_menu_bar(nullptr);
  const int w = bar_entry_x(1);
  EXPECT_EQ(w, 8 * 5 + 8);
  // The text covers x + 4 to x + 35 for four letters of 8 pixels, so x + 44 lies in the 48-pixel
  // entry but clear of the letters and shows its background.
  EXPECT_EQ(fwt::pixel(w + 44, 5), ui_settings.row_bg);
  EXPECT_EQ(fwt::pixel(44, 5), ui_settings.hilite_bg);  // the selected entry
  // "I" of Info underlined at x + 4 + 8 * 0, one below the baseline.
  EXPECT_EQ(fwt::pixel(w + 4, ui_settings.line_height + 1), ui_settings.row_fg);
  EXPECT_TRUE(fwt::screen_has_text("Info"));
  EXPECT_EQ(draw_bar_entry(2, 0), 'V');
  menu_bar_entry plain[] = {{"Plain", open_file}, {nullptr, nullptr}};
  set_menu_bar(plain);
  draw_menu_bar(nullptr);
  EXPECT_EQ(draw_bar_entry(0, 1), 0);  // no '&': no hot key
}

TEST_F(Bar, PulldownXIsHalfTheScreenBeforeTheFirstPulldown) {
  // The position is kept between calls, so a test that ran earlier in this process and opened a
  // pull-down would have replaced the initial 320.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1)
    GTEST_SKIP() << "needs a process of its own";
  EXPECT_EQ(pulldown_x(), 320);
  fwt::post_char('v');
  fwt::post_char(3);
  run_menu_bar();
  EXPECT_EQ(pulldown_x(), bar_entry_x(2));
}

TEST_F(Bar, ArrowsWrapAndEnterOrDownOpens) {
  fwt::post_key(plat::vk_left);   // from the first to the last
  fwt::post_char(13);
  fwt::post_key(plat::vk_right);  // from the last to the first
  fwt::post_key(plat::vk_down);
  fwt::post_char(3);
  run_menu_bar();
  EXPECT_EQ(opened, (strings{"test", "file"}));
}

TEST_F(Bar, HotKeysAndClicksOpen) {
  const int w = 48;
  fwt::post_char('i');
  fwt::post_char('T');
  fwt::post_click(w - 1, 5);                      // (x + 1) / width: the second entry
  fwt::post_click(10, ui_settings.row_height + 1);  // below the bar: ignored
  // x is 202, and (202 + 1) / 48 = 4 is one past the last index, 3.
  fwt::post_click(4 * w + 10, 5);                 // right of the last entry: ignored
  // A click exactly at row_height still counts as on the bar; one pixel lower does not.
  fwt::post_click(10, ui_settings.row_height);
  fwt::post_char(3);
  run_menu_bar();
  EXPECT_EQ(opened, (strings{"info", "test", "info", "file"}));
}

TEST_F(Bar, LeavingAPulldownSideways) {
  // As answers of a pull-down, 2125 opens the neighbour on the right and 2123 the one on the left;
  // 27 just closes it.
  answers = {2125, 2125, 2123, 27};
  fwt::post_char('v');
  fwt::post_char(3);
  run_menu_bar();
  // View, Right to Test, Right wraps to File, Left back to Test, closed.
  EXPECT_EQ(opened, (strings{"view", "test", "file", "test"}));
  EXPECT_EQ(pulldown_x(), bar_entry_x(3));
}

int leaving_pulldown() {
  opened.push_back("leave");
  leave_menu_bar();
  return 0;
}

TEST_F(Bar, LeaveMakesTheLoopReturn) {
  menu_bar_entry b[] = {{"&Go", leaving_pulldown}, {nullptr, nullptr}};
  set_menu_bar(b);
  fwt::post_char('g');
  fwt::post_char('g');  // not reached
  run_menu_bar();
  EXPECT_EQ(opened, (strings{"leave"}));
  EXPECT_FALSE(quit_requested());
  // The second key is still in the queue, so leaving takes effect before another event is read.
  EXPECT_EQ(get_event(), 'g');
}

TEST_F(Bar, QuitEndsTheLoopAndAQuitBarDoesNothing) {
  request_quit();
  run_menu_bar();
  EXPECT_TRUE(opened.empty());
}

TEST_F(Bar, SelectionStartsAtTheFirstEntryOnEveryCall) {
  answers = {0, 0};
  fwt::post_char('t');
  fwt::post_char(3);
  run_menu_bar();
  // The bar opens nothing while a quit is pending, so it has to be cleared before the second run.
  clear_quit();
  fwt::post_char(13);
  fwt::post_char(3);
  run_menu_bar();
  EXPECT_EQ(opened, (strings{"test", "file"}));
  // Only the first entry is shown selected.
  EXPECT_EQ(fwt::pixel(44, 5), ui_settings.hilite_bg);
  EXPECT_EQ(fwt::pixel(bar_entry_x(3) + 44, 5), ui_settings.row_bg);
}

TEST_F(Bar, CtrlWDumpsTheScreenAndRedrawsTheBar) {
  const std::string dir = fwt::temp_dir();
  const std::string port = dir + "/dump.ps";
  set_print_port(port.c_str());
  set_print_type(0);
  // 23 and 16 are the codes of Ctrl-W and Ctrl-P.
  fwt::post_char(23);
  fwt::post_char(16);
  fwt::post_char(3);
  run_menu_bar();
  EXPECT_TRUE(std::filesystem::exists(port));
  EXPECT_TRUE(fwt::screen_has_text("File"));
  EXPECT_FALSE(fwt::screen_has_text("Corvalen"));  // the label is gone again
  std::filesystem::remove_all(dir);
  // The print settings outlive the test and this fixture does not save them, so the defaults are
  // put back by hand.
  set_print_port("screen.ps");
  set_print_type(2);
}

TEST_F(Bar, ClearBarFillsTheEntriesRow) {
  ui_settings.screen_bg = 1;
  draw_menu_bar(nullptr);
  clear_bar();
  EXPECT_EQ(fwt::pixel(0, 0), 1);
  // Four entries of 48 pixels end at x = 191, and the row at row_height is included; x = 192 keeps
  // colour 0.
  EXPECT_EQ(fwt::pixel(4 * 48 - 1, ui_settings.row_height), 1);
  EXPECT_EQ(fwt::pixel(4 * 48, 5), 0);
}

}  // namespace
