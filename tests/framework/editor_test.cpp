/*
 * Drives edit_field with queued keys and clicks and checks what it returns, stores and draws. A
 * test posts its input before the call, since the call itself runs until something in the queue
 * ends it. A checkpoint posted between two keys makes record() run at that point of the input, and
 * it appends what look() reads from the screen to views, which the test examines afterwards.
 * look() finds the field through field_x and field_y, so these must match the place the editor
 * draws at; the dialog tests move them to their row.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fw_harness.h"

namespace {

constexpr int ex = 80, ey = 200;  // the field's first cell and baseline

// What the field shows at a checkpoint: the text drawn in the field, the cursor's
// column, and the clip dots in the first and last cells.
struct view {
  std::string text;
  // Stays -1 when no cell shows the cursor, so a missing cursor cannot pass for column 0.
  int column = -1;
  bool first_dots = false, last_dots = false;
};
std::vector<view> views;
int field_x = ex, field_y = ey;

// Reads the field back from what was drawn: the text from the back buffer's list of texts, the
// cursor and dots from single pixels. It uses the current field_width and char_advance, so a test
// must set these before the checkpoint is reached.
view look() {
  view v;
  // A text belongs to the field only if it starts at field_x and has exactly this top. When
  // several match, the last one in the list wins, so a redraw replaces the earlier text.
  const int top = field_y - plat::font().ascent - 3;
  for (const auto& r : back_buffer()->texts())
    if (r.x == field_x && r.top == top) v.text = r.text;
  const int fw = ui_settings.field_width, adv = ui_settings.char_advance;
  // A cell counts as the cursor's when two points 8 pixels apart, 5 above the baseline, both have
  // the cursor colour; one matching pixel is not enough.
  for (int c = 0; c < fw; ++c)
    if (fwt::pixel(field_x + c * adv, field_y - 5) == ui_settings.cursor_color &&
        fwt::pixel(field_x + c * adv + 8, field_y - 5) == ui_settings.cursor_color)
      v.column = c;
  // The dots are three pixels on the baseline, 2, 4 and 6 pixels into the cell, in the text
  // colour.
  auto dots = [&](int cell) {
    const int x = field_x + cell * adv;
    return fwt::pixel(x + 2, field_y) == ui_settings.edit_fg &&
           fwt::pixel(x + 4, field_y) == ui_settings.edit_fg &&
           fwt::pixel(x + 6, field_y) == ui_settings.edit_fg;
  };
  v.first_dots = dots(0);
  v.last_dots = dots(fw - 1);
  return v;
}

void record() { views.push_back(look()); }
using fwt::checkpoint;

class Editor : public fwt::Fixture {
 protected:
  // views, field_x and field_y are globals, so they are reset here or one test would see
  // another's. The 8-cell field is the basis of the column numbers in the tests below. With the
  // advance equal to the character width, cell c starts at field_x + c * char_width, which the
  // click test relies on.
  void SetUp() override {
    fwt::Fixture::SetUp();
    views.clear();
    field_x = ex;
    field_y = ey;
    fwt::watch_checkpoints(record);
    ui_settings.field_width = 8;
    ui_settings.char_advance = ui_settings.char_width;
  }
};

// The blanks come from the width argument, 6, not from the 10-cell field: "5" and five blanks.
// Escape gives -1 and leaves v alone, and the caller's text colours 3 and 4 are back after the
// edit.
TEST_F(Editor, NumberStartsLeftJustifiedWithItsBlanks) {
  int v = 5;
  ui_settings.field_width = 10;
  checkpoint();
  fwt::post_char(27);
  set_text_colors(3, 4);
  EXPECT_EQ(edit_field(ex, ey, 6, 0, mi_int, &v), -1);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].text, "5     ");
  EXPECT_EQ(views[0].column, 0);
  EXPECT_EQ(v, 5);
  int fg, bg;
  get_text_colors(&fg, &bg);
  EXPECT_EQ(fg, 3);
  EXPECT_EQ(bg, 4);
}

// Seven letters put the cursor in the last cell, 7. The eighth would need column 8, so the column
// becomes 3 and the window starts at 8 - 3 = 5, showing "fgh" with dots for the hidden left part.
// Two more letters move the cursor to column 5 without scrolling. Enter returns the width, 40, not
// the length of the text.
TEST_F(Editor, TypingPastTheRightEdgeScrollsAndRecentres) {
  char text[41] = "";
  fwt::post_text("abcdefg");
  checkpoint();
  fwt::post_char('h');  // column 8 = the field width: back to 8 / 2 - 1
  checkpoint();
  fwt::post_text("ij");
  checkpoint();
  fwt::post_char(13);
  EXPECT_EQ(edit_field(ex, ey, 40, 0, mi_string, text), 40);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].text, "abcdefg");
  EXPECT_EQ(views[0].column, 7);
  EXPECT_FALSE(views[0].first_dots);
  EXPECT_EQ(views[1].text, "fgh");
  EXPECT_EQ(views[1].column, 3);
  EXPECT_TRUE(views[1].first_dots);
  EXPECT_EQ(views[2].text, "fghij");
  EXPECT_EQ(views[2].column, 5);
  EXPECT_STREQ(text, "abcdefghij");
}

// End puts position 20 in column 4, so the window starts at 16 and shows "ghij". Ctrl+A returns to
// position 0 and the first eight characters; Ctrl+E recentres as End does, and Ctrl+B then steps
// back to column 3.
TEST_F(Editor, LongTextShowsDotsAtTheEndAndEndRecentres) {
  char text[41] = "0123456789abcdefghij";
  checkpoint();
  fwt::post_key(plat::vk_end);
  checkpoint();
  fwt::post_char(1);  // Ctrl+A
  checkpoint();
  fwt::post_char(5);  // Ctrl+E
  fwt::post_char(2);  // Ctrl+B
  checkpoint();
  fwt::post_char(27);
  EXPECT_EQ(edit_field(ex, ey, 40, 0, mi_string, text), -1);
  ASSERT_EQ(views.size(), 4u);
  EXPECT_EQ(views[0].text, "01234567");
  EXPECT_TRUE(views[0].last_dots);
  EXPECT_EQ(views[1].column, 4);  // field width / 2
  EXPECT_EQ(views[1].text, "ghij");
  EXPECT_EQ(views[2].text, "01234567");
  EXPECT_EQ(views[2].column, 0);
  EXPECT_EQ(views[3].column, 3);
}

TEST_F(Editor, LeftFromTheFirstColumnScrollsBack) {
  char text[41] = "0123456789abcdefghij";
  fwt::post_key(plat::vk_end);   // position 20, column 4, window from 16
  for (int i = 0; i < 4; ++i) fwt::post_key(plat::vk_left);
  checkpoint();                  // column 0, position 16
  // Position 15 in column 6 means a window from 15 - 6 = 9, hence "9abcdefg", the characters 9 to
  // 16.
  fwt::post_key(plat::vk_left);  // column 0 with position 16 >= 8: column 7, then 15 / 6
  checkpoint();
  fwt::post_char(27);
  edit_field(ex, ey, 40, 0, mi_string, text);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].column, 0);
  EXPECT_EQ(views[0].text, "ghij");
  EXPECT_EQ(views[1].column, 6);
  EXPECT_EQ(views[1].text, "9abcdefg");
}

// One run of the editor: the text it starts with, the input, and the text Enter must store. A
// start text needs to fit the test's 41-byte buffer, since it is copied without a check.
struct edit_case {
  const char* name;
  const char* start;
  std::vector<int> keys;
  const char* stored;
};

class EditKeys : public Editor, public ::testing::WithParamInterface<edit_case> {};

TEST_P(EditKeys, StoreWhatTheKeysMade) {
  const edit_case& c = GetParam();
  char text[41];
  std::strcpy(text, c.start);
  for (int k : c.keys) {
    // Values from 0x800 up are virtual keys with 0x800 added, the rest are characters. Without the
    // offset a key such as vk_delete could not be told from the character with the same number.
    if (k >= 0x800)
      fwt::post_key(k - 0x800);
    else
      fwt::post_char(k);
  }
  fwt::post_char(13);
  EXPECT_EQ(edit_field(ex, ey, 40, 0, mi_string, text), 40) << c.name;
  EXPECT_STREQ(text, c.stored) << c.name;
}

constexpr int right = 0x800 + plat::vk_right, left = 0x800 + plat::vk_left,
              del = 0x800 + plat::vk_delete, end = 0x800 + plat::vk_end,
              home = 0x800 + plat::vk_home;

// The cursor starts at position 0 in every case. In the first, five steps right and Ctrl+U (21)
// remove "hello" and keep " world"; in the second, three times Ctrl+F (6) and Ctrl+K (11) leave
// "hel". 4 is Ctrl+D, which deletes under the cursor, and 8 is Backspace. 1026 is below 0x800, so
// it is posted as a character and must be ignored like the other codes there.
const edit_case edit_cases[] = {
    {"CtrlUKeepsTheRest", "hello world", {right, right, right, right, right, 21}, " world"},
    {"CtrlKCuts", "hello world", {6, 6, 6, 11}, "hel"},
    {"DeleteAtTheEndDoesNothing", "abc", {end, del, 4}, "abc"},
    {"DeleteUnderTheCursor", "abc", {right, del}, "ac"},
    {"BackspaceBeforeTheCursor", "abc", {end, 8, 8}, "a"},
    {"BackspaceAtTheStartDoesNothing", "abc", {8}, "abc"},
    {"InsertInTheMiddle", "ac", {right, 'b'}, "abc"},
    {"HomeThenType", "bc", {end, home, 'a'}, "abc"},
    {"RightStopsAtTheEnd", "ab", {right, right, right, right, 'c'}, "abc"},
    {"LeftStopsAtTheStart", "bc", {left, left, 'a'}, "abc"},
    {"ControlKeysIgnored", "ab", {7, 12, 0x800 + plat::vk_insert, 1026}, "ab"},
    {"Latin1Accepted", "", {0xE9, 'x'}, "\xE9x"},
};
// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EditKeys, ::testing::ValuesIn(edit_cases),
                         [](const auto& i) { return std::string(i.param.name); });

// The buffer has room for exactly five characters and the terminator, so one more stored byte
// would change the guard. Ctrl+K first removes "ab"; of the twelve letters typed, "abcde" is
// stored.
TEST_F(Editor, EnterStoresOnlyWidthCharactersAndNothingPastTheBuffer) {
  struct guarded_text {
    char text[6];
    char guard[8];
  } g;
  std::memset(&g, '#', sizeof g);
  std::strcpy(g.text, "ab");
  fwt::post_char(11);
  fwt::post_text("abcdefghijkl");
  fwt::post_char(13);
  EXPECT_EQ(edit_field(ex, ey, 5, 0, mi_string, g.text), 5);
  EXPECT_STREQ(g.text, "abcde");
  for (char c : g.guard) EXPECT_EQ(c, '#');
}

TEST_F(Editor, TextNeverGrowsPastTwoHundredFiftySixCharacters) {
  // 257 bytes hold 256 characters and the terminator. Of the 300 typed, a 257th stored would push
  // the terminator into the guard.
  struct guarded_text {
    char text[257];
    char guard[8];
  } g;
  std::memset(&g, '#', sizeof g);
  g.text[0] = 0;
  const std::string typed(300, 'x');
  fwt::post_text(typed.c_str());
  fwt::post_char(13);
  EXPECT_EQ(edit_field(ex, ey, 256, 0, mi_string, g.text), 256);
  EXPECT_EQ(std::strlen(g.text), 256u);
  for (char c : g.guard) EXPECT_EQ(c, '#');
}

TEST_F(Editor, LongValueIsReadBoundedAndFormattedWidthIsCut) {
  // A text value of 300 characters is shown from its first 256.
  std::string big(300, 'q');
  std::vector<char> value(big.begin(), big.end());
  value.push_back(0);
  fwt::post_char(13);
  EXPECT_EQ(edit_field(ex, ey, 299, 0, mi_string, value.data()), 299);
  EXPECT_EQ(std::strlen(value.data()), 256u);
  // With 3 decimals this prints as 301 digits before the point. The first 256 digits alone read
  // back as about 1e255, which explains the loose limit in the check.
  double d = 1e300;
  fwt::post_char(13);
  EXPECT_EQ(edit_field(ex, ey, 256, 3, mi_double, &d), 256);
  EXPECT_GT(d, 1e250);  // read back from the cut text
}

TEST_F(Editor, ConversionsAreAsLenientAsTheCLibrary) {
  int16_t s = 1;
  int i = 1;
  int32_t l = 1;
  float f = 0;
  double d = 0;
  char c = '?';
  // Ctrl+K can empty the field because the cursor starts at its first character. Enter then
  // converts the typed text: what follows a number is dropped, as in "-12x", text without a number
  // gives 0, and a char field takes the first character.
  auto edit = [](const char* typed, int type, void* v, int precision = 0) {
    fwt::post_char(11);  // Ctrl+K from the start: empty
    fwt::post_text(typed);
    fwt::post_char(13);
    return edit_field(ex, ey, 12, precision, type, v);
  };
  edit("abc", mi_short, &s);
  EXPECT_EQ(s, 0);
  edit("-12x", mi_int, &i);
  EXPECT_EQ(i, -12);
  edit("  77  ", mi_int, &i);
  EXPECT_EQ(i, 77);
  edit("2147483647", mi_long, &l);
  EXPECT_EQ(l, 2147483647);
  edit("2.5", mi_float, &f, 2);
  EXPECT_FLOAT_EQ(f, 2.5f);
  edit("1e3", mi_double, &d, 1);
  EXPECT_DOUBLE_EQ(d, 1000.0);
  edit("xyz", mi_char, &c);
  EXPECT_EQ(c, 'x');
}

// Cutting 70000 to 16 bits would give 70000 - 65536 = 4464, and 65000 would turn into -536. The
// rows with 32767 and -32768 check that the limits themselves still pass unchanged.
TEST_F(Editor, ANumberBeyondItsTypeStopsAtTheTypesLimit) {
  // Not its low bits: 65000 in a 16-bit field must not become some small number.
  struct {
    const char* typed;
    int type;
    double want;
  } cases[] = {
      {"65000", mi_short, 32767},          {"100000", mi_short, 32767},
      {"70000", mi_short, 32767},          {"-40000", mi_short, -32768},
      {"32767", mi_short, 32767},          {"-32768", mi_short, -32768},
      {"99999999999", mi_int, 2147483647}, {"-99999999999", mi_int, -2147483648.0},
      {"3000000000", mi_long, 2147483647}, {"-3000000000", mi_long, -2147483648.0},
      {"99999999999999999999999", mi_long, 2147483647},
      {"1e39", mi_float, 3.4028234663852886e38}, {"-1e39", mi_float, -3.4028234663852886e38},
  };
  for (const auto& c : cases) {
    // One address serves every type under test; the check below must read the member that belongs
    // to c.type. Comparing as double is exact for these integers and for a float widened to
    // double.
    union {
      int16_t s;
      int i;
      int32_t l;
      float f;
    } v{};
    fwt::post_char(11);
    fwt::post_text(c.typed);
    fwt::post_char(13);
    edit_field(ex, ey, 24, 0, c.type, &v);
    const double got = c.type == mi_short ? v.s : c.type == mi_int ? v.i
                       : c.type == mi_long ? v.l : static_cast<double>(v.f);
    EXPECT_EQ(got, c.want) << c.typed;
  }
}

// The precision sets the decimals and the width the blanks after them: "2.500" and three blanks
// make 8, "3.14" and two make 6.
TEST_F(Editor, FloatsAndDoublesStartWithTheirPrecision) {
  float f = 2.5f;
  double d = 3.14159;
  checkpoint();
  fwt::post_char(27);
  ui_settings.field_width = 20;
  edit_field(ex, ey, 8, 3, mi_float, &f);
  checkpoint();
  fwt::post_char(27);
  edit_field(ex, ey, 6, 2, mi_double, &d);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].text, "2.500   ");
  EXPECT_EQ(views[1].text, "3.14  ");
}

// No input is posted, so a call that started to edit would have nothing to end it. A zero width, a
// null value and the two types without editable text must return 0 before anything is drawn, which
// the snapshot taken beforehand proves.
TEST_F(Editor, NothingToEditReturnsZeroAtOnce) {
  int v = 3;
  choice_list c = {0, {"a", nullptr}};
  const plat::surface before = fwt::snapshot();
  EXPECT_EQ(edit_field(ex, ey, 0, 0, mi_int, &v), 0);
  EXPECT_EQ(edit_field(ex, ey, 5, 0, mi_int, nullptr), 0);
  EXPECT_EQ(edit_field(ex, ey, 5, 0, mi_action, &v), 0);
  EXPECT_EQ(edit_field(ex, ey, 5, 0, mi_choice, &c), 0);
  EXPECT_TRUE(fwt::same_pixels(before, fwt::snapshot()));
}

// Ctrl+C gives 0, where Escape gives -1; in both cases the typed text is not stored.
TEST_F(Editor, QuitEndsTheEditWithTheValueUnchanged) {
  int v = 12;
  fwt::post_text("34");
  fwt::post_char(3);
  EXPECT_EQ(edit_field(ex, ey, 6, 0, mi_int, &v), 0);
  EXPECT_EQ(v, 12);
}

// Clicks are tested in a dialog row, whose box the editor tests them against.
char name_text[41] = "";
int name_handled = 0;
// The handler returns 27, which ends run_menu, so a test that finishes the edit with Enter needs
// no Escape. The entry with null pointers closes the table.
menu_item name_dialog[] = {
    {"&Name :", name_text, mi_string, 40, 0, 1,
     [](void*) {
       ++name_handled;
       return 27;
     }},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr},
};
constexpr int dx = 40, dy = 100;

class EditorInDialog : public Editor {
 protected:
  // Runs after the base SetUp, which would otherwise put field_x and field_y back to the plain
  // field. name_text is refilled because the editor stores into it. The 7 is the length of "&Name
  // :", the '&' included.
  void SetUp() override {
    Editor::SetUp();
    std::strcpy(name_text, "0123456789abcdefghijklmnopqrstuvwxyz");
    name_handled = 0;
    field_x = dx + 4 + 7 * ui_settings.char_width;  // after "&Name :"
    field_y = dy + 1 + ui_settings.line_height;
  }
  static int row_y() { return dy + 1 + ui_settings.row_height / 2; }
};

TEST_F(EditorInDialog, ClickOnTheLabelScrollsLeftByHalfAField) {
  fwt::post_char('n');
  fwt::post_key(plat::vk_end);
  checkpoint();
  fwt::post_click(dx + 8, row_y());  // on the label, left of the field
  checkpoint();
  fwt::post_char(13);
  EXPECT_EQ(run_menu(dx, dy, name_dialog), 0);
  ASSERT_EQ(views.size(), 2u);
  const std::string all = "0123456789abcdefghijklmnopqrstuvwxyz";
  // After End the window starts at 36 - field/2; the click moves it back by field/2.
  ASSERT_FALSE(views[0].text.empty());
  // No character occurs twice in the text, so the place where the visible text is found is the
  // start of the window. After End that is 36 - 4 = 32, "wxyz"; after the click it is 28, "stu".
  const size_t start0 = all.find(views[0].text);
  const size_t start1 = all.find(views[1].text.substr(0, 3));
  ASSERT_NE(start0, std::string::npos);
  ASSERT_NE(start1, std::string::npos);
  EXPECT_EQ(views[1].column, 0);
  EXPECT_EQ(start0 - start1, static_cast<size_t>(ui_settings.field_width / 2));
  EXPECT_EQ(name_handled, 1);
  EXPECT_STREQ(name_text, "0123456789abcdefghijklmnopqrstuvwxyz");
}

TEST_F(EditorInDialog, ClickOnACharacterPutsTheCursorThere) {
  fwt::post_char('n');
  // Two pixels into the fourth cell is position 3, so the '-' lands before the '3'.
  fwt::post_click(field_x + 3 * ui_settings.char_width + 2, row_y());
  fwt::post_char('-');
  fwt::post_char(13);
  run_menu(dx, dy, name_dialog);
  EXPECT_STREQ(name_text, "012-3456789abcdefghijklmnopqrstuvwxyz");
}

// The click drops the typed '!' and skips the handler, so nothing has ended the menu yet; the
// posted Escape does that.
TEST_F(EditorInDialog, ClickOutsideTheRowGivesUpWithoutTheHandler) {
  fwt::post_char('n');
  fwt::post_char('!');
  fwt::post_click(dx + 8, dy + 3 * ui_settings.row_height);  // below the row, and the menu
  fwt::post_char(27);
  EXPECT_EQ(run_menu(dx, dy, name_dialog), 0);
  EXPECT_EQ(name_handled, 0);
  EXPECT_STREQ(name_text, "0123456789abcdefghijklmnopqrstuvwxyz");
}

}  // namespace
