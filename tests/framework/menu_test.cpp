/*
 * Runs menus against scripted input and compares what their handlers logged. Each test queues its
 * keys or clicks first, because run_menu blocks until something closes it; most scripts therefore
 * end with Escape (27). Handlers append to log_ and return the next entry of results, which the
 * menu treats as a further key. Since a menu that closes normally restores the screen beneath it,
 * tests that look at a drawn menu install a key hook and record pixels or texts from there.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "fw_harness.h"

namespace {

// Compared as a whole sequence, so an extra, missing or misplaced handler call fails the test.
std::vector<std::string> log_;
std::deque<int> results;  // what the next handler calls return (0 when empty)

int next_result() {
  if (results.empty()) return 0;
  const int r = results.front();
  results.pop_front();
  return r;
}

int on_alpha(void*) { log_.push_back("alpha"); return next_result(); }
int on_beta(void* v) {
  log_.push_back("beta=" + std::to_string(*static_cast<int*>(v)));
  return next_result();
}
int on_gamma(void*) { log_.push_back("gamma"); return next_result(); }
int on_choice(void* v) {
  log_.push_back("choice=" + std::to_string(static_cast<choice_list*>(v)->at));
  return next_result();
}
// Belongs to the terminating row, whose handler gets the keys that no row has taken.
int on_key(void* k) {
  log_.push_back("key=" + std::to_string(menu_key_of(k)));
  return next_result();
}

int beta_value = 5;
choice_list choice = {0, {"One", "Two", "Three", nullptr}};

// Each row gives label, value, type, width, decimals, enabled flag and handler; a null label ends
// the table. The rows point at the globals above, so edits made by one test last until SetUp puts
// them back.
menu_item table[] = {
    {"&Alpha", nullptr, mi_action, 0, 0, 1, on_alpha},
    {"&Beta :", &beta_value, mi_int, 6, 0, 1, on_beta},
    {"Gamma", nullptr, mi_action, 0, 0, 0, on_gamma},  // disabled, hot key G
    {"&Choice =", &choice, mi_choice, 0, 0, 1, on_choice},
    {nullptr, nullptr, 0, 0, 0, 0, on_key},
};

constexpr int mx = 100, my = 50;

class Menu : public fwt::Fixture {
 protected:
  void SetUp() override {
    fwt::Fixture::SetUp();
    log_.clear();
    // A result left over from an earlier test would act as a key in this one.
    results.clear();
    beta_value = 5;
    choice.at = 0;
  }
  // The vertical middle of row i, so that a click lands well inside it.
  static int row_y(int i) { return my + i * ui_settings.row_height + ui_settings.row_height / 2; }
  static int run() { return run_menu(mx, my, table); }
};

using strings = std::vector<std::string>;

// Event codes handed to the menu one at a time while it waits (the idle callback runs
// when the queue is empty), for codes such as Shift+Tab's that need modifier keys.
std::deque<int> feed;
// Posts a code only when no event is pending, so the next one waits until the menu has taken the
// last.
void feeder() {
  if (!feed.empty() && peek_event() == 0) {
    post_event(feed.front());
    feed.pop_front();
  }
}

TEST_F(Menu, ArrowsAndTabsWrapAndSkipDisabledRows) {
  feed = {2128,  // Beta
          2128,  // Choice (Gamma is disabled)
          9,     // wraps to Alpha
          2120,  // wraps back to Choice
          13,    // advances the choice
          2063,  // Shift+Tab: Beta
          9,     // Choice
          2063,  // Beta
          2120,  // Alpha
          13, 27};
  set_idle_callback(feeder);
  EXPECT_EQ(run(), 0);
  // Ten moves and keys leave just two entries: moving the highlight calls no handler, and only the
  // two Enters reach one.
  EXPECT_EQ(log_, (strings{"choice=1", "alpha"}));
}

TEST_F(Menu, DisabledFirstRowIsHighlightedButEnterDoesNothing) {
  menu_item t[] = {
      {"&Off", nullptr, mi_action, 0, 0, 0, on_gamma},
      {"&On", nullptr, mi_action, 0, 0, 1, on_alpha},
      {nullptr, nullptr, 0, 0, 0, 0, nullptr},
  };
  // This Enter meets the disabled row and must log nothing; only the one after Down reaches "On"
  // and logs alpha.
  fwt::post_char(13);
  fwt::post_key(plat::vk_down);
  fwt::post_char(13);
  fwt::post_char(27);
  EXPECT_EQ(run_menu(mx, my, t), 0);
  EXPECT_EQ(log_, (strings{"alpha"}));
}

// With no enabled row, a search that went on until it found one would never end. The closing Enter
// shows that the highlighted disabled row still does not act.
TEST_F(Menu, NoEnabledRowLeavesTheCursorInPlace) {
  menu_item t[] = {
      {"&Off", nullptr, mi_action, 0, 0, 0, on_gamma},
      {"O&ther", nullptr, mi_action, 0, 0, 0, on_gamma},
      {nullptr, nullptr, 0, 0, 0, 0, nullptr},
  };
  fwt::post_key(plat::vk_down);
  fwt::post_char(9);
  fwt::post_key(plat::vk_up);
  fwt::post_char(13);
  fwt::post_char(27);
  EXPECT_EQ(run_menu(mx, my, t), 0);
  EXPECT_TRUE(log_.empty());
}

TEST_F(Menu, HotKeysActivateAndTheFirstOfTwoWins) {
  menu_item t[] = {
      {"&Save", nullptr, mi_action, 0, 0, 1, on_alpha},
      {"&Send", nullptr, mi_action, 0, 0, 1, on_gamma},
      {"Plain", nullptr, mi_action, 0, 0, 1,  // no '&': the first character
       [](void*) {
         log_.push_back("plain");
         return 0;
       }},
      {nullptr, nullptr, 0, 0, 0, 0, on_key},
  };
  // Both "Save" and "Send" answer to S; had the second one won, the log would show gamma. Upper
  // and lower case count as the same hot key.
  fwt::post_char('s');
  fwt::post_char('S');
  fwt::post_char('p');
  fwt::post_char(27);
  EXPECT_EQ(run_menu(mx, my, t), 0);
  EXPECT_EQ(log_, (strings{"alpha", "alpha", "plain"}));
}

TEST_F(Menu, HotKeyOfADisabledRowGoesToTheDefaultKeyHandler) {
  fwt::post_char('g');
  fwt::post_char('x');
  fwt::post_key(plat::vk_f1);
  fwt::post_char(27);
  EXPECT_EQ(run(), 0);
  // 103 and 120 are the character codes of g and x. The letter g names the disabled Gamma row, yet
  // it arrives here like any unclaimed key.
  EXPECT_EQ(log_, (strings{"key=103", "key=120", "key=2107"}));
}

TEST_F(Menu, HandlerResultsAreTheNextKey) {
  // Pairs the code a handler returns with what run_menu then returns: 2161 becomes 1, Escape
  // becomes 0, and the two arrow codes pass through unchanged.
  struct result_case {
    int handler_result;
    int menu_result;
  };
  for (const result_case c : {result_case{2161, 1}, {2125, 2125}, {2123, 2123}, {27, 0}}) {
    log_.clear();
    results = {c.handler_result};
    fwt::post_char('a');
    EXPECT_EQ(run(), c.menu_result) << c.handler_result;
    EXPECT_EQ(log_, (strings{"alpha"}));
  }
  // A hot-key letter activates that row; Tab moves as if typed; other codes reach the
  // default key handler.
  log_.clear();
  // The typed a runs Alpha, whose result C activates Choice; that returns 9, a Tab that wraps to
  // Alpha. The typed Enter runs Alpha again, 1234 goes to the key handler, and its result 27
  // closes the menu.
  results = {'C', 9, 1234, 27};
  fwt::post_char('a');
  fwt::post_char(13);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(log_, (strings{"alpha", "choice=1", "alpha", "key=1234"}));
}

TEST_F(Menu, LeftAndRightCloseWithTheirCodes) {
  fwt::post_key(plat::vk_right);
  EXPECT_EQ(run(), 2125);
  fwt::post_key(plat::vk_left);
  EXPECT_EQ(run(), 2123);
  post_event(2161);
  EXPECT_EQ(run(), 1);
}

TEST_F(Menu, ChoiceRowAdvancesWrapsAndRepairsABadIndex) {
  // The index is taken back to 0 before it advances, so the first activation logs 1. The next
  // three give 2, 0 by wrapping, and 1.
  choice.at = 3;  // points at the terminating null
  fwt::post_char('c');
  fwt::post_char(13);
  fwt::post_char('c');
  fwt::post_char('c');
  fwt::post_char(27);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(log_, (strings{"choice=1", "choice=2", "choice=0", "choice=1"}));
}

TEST_F(Menu, ChoiceShownAtANullIndexIsTheFirstAndTheIndexIsStored) {
  choice.at = 3;
  fwt::post_char(27);
  int shown_at = -1;
  static int* shown;
  shown = &shown_at;
  // The hook runs when the menu is already drawn but Escape has not yet closed it, so it sees an
  // index corrected by drawing alone. It reaches the local through a static pointer because a hook
  // is a plain function pointer and its lambda can capture nothing.
  set_key_hook([](int) {
    *shown = choice.at;
    return 0;
  });
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(shown_at, 0);
  EXPECT_EQ(choice.at, 0);
}

TEST_F(Menu, ClicksOnChoiceRows) {
  choice_list second = {0, {"x", "y", nullptr}};
  menu_item t[] = {
      {"&First =", &choice, mi_choice, 0, 0, 1, on_choice},
      {"&Second =", &second, mi_choice, 0, 0, 1, on_choice},
      {nullptr, nullptr, 0, 0, 0, 0, nullptr},
  };
  fwt::post_click(mx + 10, row_y(0));  // the highlighted row: advances
  fwt::post_click(mx + 10, row_y(1));  // another row: selected, handler, no advance
  fwt::post_click(mx + 10, row_y(1));  // now highlighted: advances
  fwt::post_click(mx + 10, my + 2 * ui_settings.row_height + 1);  // below the rows, in the box
  fwt::post_char(27);
  EXPECT_EQ(run_menu(mx, my, t), 0);
  // The middle entry is the second list, still at 0 because the click only selected it. The click
  // below the rows adds nothing.
  EXPECT_EQ(log_, (strings{"choice=1", "choice=0", "choice=1"}));
}

TEST_F(Menu, ClickOnADisabledRowDoesNothingAndOutsideCloses) {
  fwt::post_click(mx + 10, row_y(2));
  fwt::post_click(mx + 10, row_y(0));  // current row: activate
  // No Escape is queued after this click, so the click itself has to end the menu.
  fwt::post_click(5, 5);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(log_, (strings{"alpha"}));
}

TEST_F(Menu, EditedValueIsStoredThenTheHandlerRuns) {
  // Opens the editor on the value 5, which Ctrl+K removes before 42 is typed. The second edit ends
  // in Escape, so 999 is dropped without a handler call, and the last Escape closes the menu.
  fwt::post_char('b');
  fwt::post_char(11);  // Ctrl+K: cut the text at the cursor
  fwt::post_text("42");
  fwt::post_char(13);
  fwt::post_char(13);  // edit again, and give up
  fwt::post_text("999");
  fwt::post_char(27);
  fwt::post_char(27);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(beta_value, 42);
  EXPECT_EQ(log_, (strings{"beta=42"}));
}

TEST_F(Menu, RowsShowTheirValuesWithoutTheAmpersand) {
  fwt::post_char(27);
  static strings seen;
  seen.clear();
  set_key_hook([](int) {
    seen = fwt::screen_texts();
    return 0;
  });
  run();
  auto has = [&](const std::string& t) {
    for (const auto& s : seen)
      if (s == t) return true;
    return false;
  };
  EXPECT_TRUE(has("Alpha"));
  // The value is padded to its width of 6: the digit and five blanks. Texts are compared whole, so
  // the padding counts.
  EXPECT_TRUE(has("Beta : 5     "));
  EXPECT_TRUE(has("Gamma"));
  EXPECT_TRUE(has("Choice = One"));
}

TEST_F(Menu, TypedRowFormats) {
  int16_t s = -7;
  int32_t l = 123456;
  float f = 2.5f;
  double d = 3.14159;
  char c = 'R';
  char text[21] = "file.dat";
  menu_item t[] = {
      {"S:", &s, mi_short, 4, 0, 1, nullptr},
      {"L:", &l, mi_long, 8, 0, 1, nullptr},
      {"F:", &f, mi_float, 6, 2, 1, nullptr},
      {"D:", &d, mi_double, 8, 3, 1, nullptr},
      {"C:", &c, mi_char, 1, 0, 1, nullptr},
      {"T:", text, mi_string, 20, 0, 1, nullptr},
      {nullptr, nullptr, 0, 0, 0, 0, nullptr},
  };
  static strings seen;
  seen.clear();
  set_key_hook([](int) {
    seen = fwt::screen_texts();
    return 0;
  });
  fwt::post_char(27);
  run_menu(0, 20, t);
  // Numbers are filled up with blanks to their width, as -7 is to 4, and 3.14159 is rounded to its
  // three decimals. The string is shown without padding although its width is 20.
  const strings expected = {"S: -7  ", "L: 123456  ", "F: 2.50  ", "D: 3.142   ", "C: R",
                            "T: file.dat"};
  for (const auto& e : expected) {
    bool found = false;
    for (const auto& s2 : seen) found = found || s2 == e;
    EXPECT_TRUE(found) << e;
  }
}

TEST_F(Menu, ClosingPutsTheScreenBack) {
  fill_rect(0, 0, 639, 479, 1);
  text_printf(120, 70, "%s", "under the menu");
  const plat::surface before = fwt::snapshot();
  fwt::post_key(plat::vk_down);
  fwt::post_char(27);
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(fwt::same_pixels(before, fwt::snapshot()));
  EXPECT_EQ(saved_region_count(), 0);
}

// Ctrl+C ends the menu without the usual restoring of the screen, so the picture must differ from
// the one taken before.
TEST_F(Menu, QuitDuringTheMenuLeavesItsBox) {
  const plat::surface before = fwt::snapshot();
  fwt::post_char(3);
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(fwt::same_pixels(before, fwt::snapshot()));
}

TEST_F(Menu, QuitAlreadySetReturnsThreeAndDrawsNothing) {
  const plat::surface before = fwt::snapshot();
  request_quit();
  // 3 tells a menu that never opened from one interrupted while open, which returns 0 in the test
  // above.
  EXPECT_EQ(run(), 3);
  EXPECT_TRUE(fwt::same_pixels(before, fwt::snapshot()));
  EXPECT_TRUE(log_.empty());
}

TEST_F(Menu, BoxWiderThanTheScreenIsClipped) {
  static const std::string wide(100, 'w');
  menu_item t[] = {
      {wide.c_str(), nullptr, mi_action, 0, 0, 1, nullptr},
      {nullptr, nullptr, 0, 0, 0, 0, nullptr},
  };
  static int right_frame = -1, past = -1;
  set_key_hook([](int) {
    // A row of 100 characters does not fit, so the frame must stand in the last column, 639, with
    // the highlighted row reaching up to it.
    right_frame = fwt::pixel(639, 30);
    past = fwt::pixel(638, 30);
    return 0;
  });
  fwt::post_char(27);
  run_menu(0, 20, t);
  EXPECT_EQ(right_frame, ui_settings.frame_color);
  EXPECT_EQ(past, ui_settings.hilite_bg);
}

TEST_F(Menu, MeasureCountsLabelAndValueWidth) {
  char text[60] = "a text of thirty characters...";
  menu_item t[] = {
      {"&Ab", nullptr, mi_action, 0, 0, 1, nullptr},          // 3
      {"Cd", text, mi_string, 10, 0, 1, nullptr},             // 2 + min(30, 24)
      {"Efg", &beta_value, mi_int, 40, 0, 1, nullptr},        // 3 + 24
      {"Hi", &beta_value, mi_int, 5, 0, 1, nullptr},          // 7
      {nullptr, nullptr, 0, 0, 0, 0, nullptr},
  };
  int widest = 0;
  EXPECT_EQ(measure_menu(t, &widest), 4);
  // Value widths are capped at 24, so "Efg" with its width of 40 counts 3 + 24 = 27. A string
  // counts by its content, not its width field: 2 + 24 = 26, which becomes the widest once "Efg"
  // shrinks to 3 + 3.
  EXPECT_EQ(widest, 27);
  t[2].width = 3;
  measure_menu(t, &widest);
  EXPECT_EQ(widest, 26);
}

int depth_in_handler = 0;
// Runs while its menu is open, records where a nested one would go, then closes the menu by
// returning Escape.
int remember_depth(void*) {
  depth_in_handler = next_menu_y();
  return 27;
}

TEST_F(Menu, NestedMenusOpenBelowTheInnermost) {
  EXPECT_EQ(next_menu_y(), ui_settings.row_height);
  menu_item t[] = {
      {"&Deep", nullptr, mi_action, 0, 0, 1, remember_depth},
      {"&Two", nullptr, mi_action, 0, 0, 1, nullptr},
      {nullptr, nullptr, 0, 0, 0, 0, nullptr},
  };
  fwt::post_char('d');
  run_menu(mx, my, t);
  // The menu starts at 50 and has two rows, so the next one opens one pixel below them. With no
  // menu open the position is one row height, before and after.
  EXPECT_EQ(depth_in_handler, my + 1 + 2 * ui_settings.row_height);
  EXPECT_EQ(next_menu_y(), ui_settings.row_height);
}

plat::surface outer_picture;
bool trailer_saw_outer = false;

// Runs as the trailer and compares the screen with the picture outer_row took before the inner
// menu opened. The pixel loop is entered only on a mismatch and reports the first difference;
// setting y to 480 ends the outer loop, since break leaves only the inner one.
int trailer_work() {
  log_.push_back("trailer");
  // The dialog that registered it has gone; the enclosing menu is still shown.
  const plat::surface now = fwt::snapshot();
  trailer_saw_outer = fwt::same_pixels(outer_picture, now);
  for (int y = 0; y < 480 && !trailer_saw_outer; ++y)
    for (int x = 0; x < 640; ++x)
      if (outer_picture.pixel(x, y) != now.pixel(x, y)) {
        ADD_FAILURE() << "first difference at " << x << "," << y;
        y = 480;
        break;
      }
  return 0;
}
int inner_row(void*) {
  log_.push_back("inner");
  set_trailer(trailer_work);
  return 27;
}
menu_item inner_table[] = {
    {"&Run", nullptr, mi_action, 0, 0, 1, inner_row},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr},
};
// Runs a second menu from inside a handler of the first. The message queue already holds the
// Escape meant for the outer menu, so the inner one gets its key through post_event instead.
int outer_row(void*) {
  outer_picture = fwt::snapshot();
  post_event('r');  // the inner dialog's first key
  const int r = run_menu(mx + 40, next_menu_y(), inner_table);
  log_.push_back("back in outer, " + std::to_string(r));
  return 0;
}

TEST_F(Menu, TrailerRunsWhenItsDialogHasClosed) {
  menu_item outer[] = {
      {"&Open", nullptr, mi_action, 0, 0, 1, outer_row},
      {nullptr, nullptr, 0, 0, 0, 0, nullptr},
  };
  fwt::post_char('o');
  fwt::post_char(27);
  EXPECT_EQ(run_menu(mx, my, outer), 0);
  // The trailer comes before "back in outer", so it runs inside the inner run_menu, after its box
  // has gone but before it returns.
  EXPECT_EQ(log_, (strings{"inner", "trailer", "back in outer, 0"}));
  EXPECT_TRUE(trailer_saw_outer);
}

int chained_second() {
  log_.push_back("second");
  return 0;
}
int chained_first() {
  log_.push_back("first");
  set_trailer(chained_second);  // the flag is cleared before the call
  return 0;
}
int register_chain(void*) {
  set_trailer(chained_first);
  return 27;
}

// A trailer registered by a running trailer is kept for later, not run at once: the first menu
// logs only "first". If the flag were cleared after the call, the new registration would be lost
// and "second" would never appear.
TEST_F(Menu, ATrailerMayRegisterTheNext) {
  menu_item t[] = {
      {"&Go", nullptr, mi_action, 0, 0, 1, register_chain},
      {nullptr, nullptr, 0, 0, 0, 0, nullptr},
  };
  fwt::post_char('g');
  run_menu(mx, my, t);
  EXPECT_EQ(log_, (strings{"first"}));
  fwt::post_char(27);
  run_menu(mx, my, t);  // the next menu to return runs it
  EXPECT_EQ(log_, (strings{"first", "second"}));
}

}  // namespace
