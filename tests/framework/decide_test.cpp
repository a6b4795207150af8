#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fw_harness.h"

namespace {

// The box as it was on the screen at a checkpoint (a mouse move on the bottom row).
struct shown_box {
  int left = -1, right = -1, top = -1, bottom = -1;
  std::vector<plat::surface::text_run> texts;
  int separator_y = -1;
};
int dots = 0;
std::vector<shown_box> seen;

shown_box find_box(int top) {
  shown_box b;
  b.top = top;
  const int frame = ui_settings.frame_color;
  for (int x = 0; x < 640; ++x)
    if (fwt::pixel(x, top) == frame) {
      if (b.left < 0) b.left = x;
      b.right = x;
    }
  if (b.left >= 0)
    for (int y = top; y < 480; ++y)
      if (fwt::pixel(b.left, y) == frame) b.bottom = y;
  // A separator: a frame-coloured row inside the box, across it.
  if (b.left >= 0)
    for (int y = top + 1; y < b.bottom; ++y)
      if (fwt::pixel(b.left + 2, y) == frame && fwt::pixel(b.right - 2, y) == frame)
        b.separator_y = y;
  b.texts = back_buffer()->texts();
  // Clip dots of a line cut in the 79th cell of a line starting at 320 - 60 x 8.
  const int cell = 320 - 60 * 8 + 78 * 8, base = top + ui_settings.line_height;
  dots = 0;
  for (int k = 2; k <= 6; k += 2) dots += fwt::pixel(cell + k, base) == ui_settings.decide_fg;
  return b;
}

int box_top = 60;  // 480 / 8
int field_while_shown = -1;
void record() {
  seen.push_back(find_box(box_top));
  field_while_shown = ui_settings.field_width;
}
using fwt::checkpoint;

class Decide : public fwt::Fixture {
 protected:
  void SetUp() override {
    fwt::Fixture::SetUp();
    seen.clear();
    box_top = 60;
    ui_settings.screen_bg = 1;
    clear_screen();
    fwt::watch_checkpoints(record);
  }
  static bool has_text(const shown_box& b, const std::string& t, int x = -1) {
    for (const auto& r : b.texts)
      if (r.text == t && (x < 0 || r.x == x)) return true;
    return false;
  }
};

TEST_F(Decide, MessageBoxIsAtLeastTenCharactersWideAndReturnsTheEvent) {
  checkpoint();
  fwt::post_char('x');
  EXPECT_EQ(decide(0, 2, "abc", "abcde"), 'x');
  ASSERT_EQ(seen.size(), 1u);
  const shown_box& b = seen[0];
  EXPECT_EQ(b.right - b.left, 10 * ui_settings.char_width);
  EXPECT_EQ(b.left, 320 - 5 * ui_settings.char_width);
  EXPECT_EQ(b.bottom, 60 + 2 * ui_settings.row_height);
  EXPECT_EQ(b.separator_y, -1);
  // Lines centred, one row apart.
  const int top0 = 60 + ui_settings.line_height - plat::font().ascent - 3;
  bool line0 = false, line1 = false;
  for (const auto& r : b.texts) {
    line0 = line0 || (r.text == "abc" && r.x == 320 - 12 && r.top == top0);
    line1 = line1 || (r.text == "abcde" && r.x == 320 - 20 && r.top == top0 + ui_settings.row_height);
  }
  EXPECT_TRUE(line0);
  EXPECT_TRUE(line1);
}

TEST_F(Decide, LinesAreClippedAtTheBoxWidthInCharacters) {
  // The field is the whole box, frame cells included, so that a line as wide as the box
  // (possible once the box is not cut by the screen edge) keeps its last character.
  struct {
    std::vector<const char*> lines;
    int field;
  } cases[] = {
      {{"abc", "abcde"}, 10},
      {{"twenty characters ok"}, 22},
      {{"a line of well over eighty characters, which is cut to the width of the screen "
        "and then some more"},
       639 / 8},
  };
  for (const auto& c : cases) {
    field_while_shown = -1;
    checkpoint();
    fwt::post_char('x');
    if (c.lines.size() == 2)
      decide(0, 2, c.lines[0], c.lines[1]);
    else
      decide(0, 1, c.lines[0]);
    EXPECT_EQ(field_while_shown, c.field) << c.lines[0];
  }
}

TEST_F(Decide, QuestionBoxIsOneRowTallerWithYesAndNo) {
  checkpoint();
  fwt::post_char('y');
  EXPECT_EQ(decide(1, 2, "abc", "abcde"), 1);
  ASSERT_EQ(seen.size(), 1u);
  const shown_box& b = seen[0];
  EXPECT_EQ(b.bottom, 60 + 3 * ui_settings.row_height);
  EXPECT_EQ(b.separator_y, b.bottom - ui_settings.row_height);
  const int half = 5 * ui_settings.char_width;
  EXPECT_EQ(fwt::pixel(0, 0), 1);  // the screen is back
  EXPECT_TRUE(has_text(b, "Yes", b.left + 4));
  EXPECT_TRUE(has_text(b, "No", b.left + 4 + half));
}

TEST_F(Decide, QuestionTakesOnlyItsAnswers) {
  const int left = 320 - 40, half = 40;
  const int answer_y = 60 + 2 * ui_settings.row_height + 3;
  struct answer_case {
    std::vector<int> keys;  // characters; 1025 is followed by its position
    int x, y;
    int expected;
  };
  const answer_case cases[] = {
      {{27, 13, 'q', 'n'}, 0, 0, 0},
      {{'N'}, 0, 0, 0},
      {{'Y'}, 0, 0, 1},
      {{1025}, left + 10, answer_y, 1},
      {{1025}, left + half, answer_y, 0},       // on the divider
      {{1025}, left + half + 5, answer_y, 0},
      {{1025, 'y'}, left + 10, 60 + 5, 1},      // on the text: ignored
      {{1025, 'n'}, left - 3, answer_y, 0},     // beside the box: ignored
  };
  for (const auto& c : cases) {
    for (int k : c.keys) {
      if (k == 1025)
        fwt::post_click(c.x, c.y);
      else
        fwt::post_char(k);
    }
    EXPECT_EQ(decide(1, 2, "abc", "abcde"), c.expected) << c.keys[0] << " at " << c.x;
    EXPECT_EQ(peek_event(), 0);
  }
}

TEST_F(Decide, LongLineIsCutWithDotsAndTheBoxStopsAtTheScreenEdge) {
  const std::string line(120, 'L');
  checkpoint();
  fwt::post_char(' ');
  decide(0, 1, line.c_str());
  ASSERT_EQ(seen.size(), 1u);
  const shown_box& b = seen[0];
  EXPECT_EQ(b.left, 1);
  EXPECT_EQ(b.right, 639);  // the right edge is past the screen
  // The line starts left of the screen (centred on 320) and is cut after 79 characters,
  // the field of the box: clip dots in the 79th cell, nothing after it.
  EXPECT_EQ(dots, 3);
  int rightmost = -1;
  for (const auto& r : b.texts)
    if (r.text.find("LLLL") == 0) rightmost = r.x + static_cast<int>(r.text.size()) * 8;
  EXPECT_EQ(rightmost, 320 - 60 * 8 + 79 * 8);
}

TEST_F(Decide, PercentSignsAreShownLiterally) {
  checkpoint();
  fwt::post_char(' ');
  decide(0, 1, "50% %s %d done");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(has_text(seen[0], "50% %s %d done"));
}

int idle_calls = 0;

TEST_F(Decide, TimedBoxGivesZeroWithoutTheIdleCallback) {
  idle_calls = 0;
  set_idle_callback([] { ++idle_calls; });
  testing::internal::CaptureStderr();
  EXPECT_EQ(decide(-50, 1, "vanishing"), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[DEBUG] decide: waiting for event\n"), std::string::npos);
  EXPECT_EQ(idle_calls, 0);
  EXPECT_NE(get_idle_callback(), nullptr);  // put back
  fwt::post_char('k');
  EXPECT_EQ(decide(-60000, 1, "taken"), 'k');
}

TEST_F(Decide, EverythingItChangedIsPutBack) {
  set_text_colors(3, 6);
  ui_settings.field_width = 17;
  text_printf(300, 80, "%s", "behind the box");
  const plat::surface before = fwt::snapshot();
  fwt::post_char('n');
  decide(1, 1, "Really?");
  EXPECT_TRUE(fwt::same_pixels(before, fwt::snapshot()));
  int fg, bg;
  get_text_colors(&fg, &bg);
  EXPECT_EQ(fg, 3);
  EXPECT_EQ(bg, 6);
  EXPECT_EQ(ui_settings.field_width, 17);
  EXPECT_EQ(saved_region_count(), 0);
}

TEST_F(Decide, QuitSetDrawsNothing) {
  const plat::surface before = fwt::snapshot();
  request_quit();
  EXPECT_EQ(decide(1, 1, "?"), 0);
  EXPECT_EQ(decide(0, 1, "?"), 0);
  EXPECT_TRUE(fwt::same_pixels(before, fwt::snapshot()));
}

TEST_F(Decide, QuitWhileAskingAnswersNo) {
  fwt::post_char(3);
  EXPECT_EQ(decide(1, 1, "?"), 0);
  EXPECT_EQ(quit_requested(), 1);
}

TEST_F(Decide, OffsetMovesTheBox) {
  set_decide_offset(-100, 40);
  box_top = 100;
  checkpoint();
  fwt::post_char(' ');
  decide(0, 1, "moved");
  set_decide_offset(0, 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].left, 220 - 40);
  EXPECT_EQ(seen[0].top, 100);
}

TEST_F(Decide, NoLinesGivesTheNarrowestBox) {
  checkpoint();
  fwt::post_char(' ');
  fwt::post_char('y');
  EXPECT_EQ(decide(1, 0), 1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].right - seen[0].left, 10 * ui_settings.char_width);
  EXPECT_EQ(seen[0].bottom, 60 + ui_settings.row_height);
}

}  // namespace
