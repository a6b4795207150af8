/*
 * Checks drawing by painting on the back buffer and reading colour numbers back with pixel().
 * Lines are held back as a pending polyline, so a test calls a flush before it reads them, or
 * reads early to show that they are still pending. The window itself is compared only after a
 * wait, since that is when the back buffer is presented. The tests change the global ui_settings,
 * the text colours and the stack of saved regions freely, because the fixture resets the framework
 * before and after each of them.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "fw_harness.h"

namespace {

using fwt::Fixture;
using fwt::pixel;

// The blank check samples every fifth column of every seventh row rather than all 307200 pixels.
TEST_F(Fixture, OpenGraphicsMeasuresTheFontAndBlanksTheScreen) {
  int w = 0, h = 0;
  get_screen_size(&w, &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  const plat::font_metrics fm = plat::font();
  EXPECT_EQ(ui_settings.char_width, fm.avg_width);
  EXPECT_EQ(ui_settings.line_height, fm.height + 3);
  EXPECT_EQ(ui_settings.row_height - ui_settings.line_height, 3);
  for (int y = 0; y < h; y += 7)
    for (int x = 0; x < w; x += 5) ASSERT_EQ(pixel(x, y), 0);
}

// Does not use the fixture, so it counts on ui_settings holding the start-up values, which reset()
// puts back when a fixture test ends.
TEST(Settings, BlockLayoutAndColourDefaults) {
  // The applications address the block by field; its order is fixed.
  EXPECT_EQ(offsetof(ui_settings_block, row_height), 7 * sizeof(int));
  EXPECT_EQ(offsetof(ui_settings_block, field_width), 10 * sizeof(int));
  EXPECT_EQ(offsetof(ui_settings_block, screen_bg), 16 * sizeof(int));
  EXPECT_EQ(offsetof(ui_settings_block, exit_key), 21 * sizeof(int));
  EXPECT_EQ(ui_settings.hilite_bg, 2);
  EXPECT_EQ(ui_settings.decide_fg, 5);
  EXPECT_EQ(ui_settings.cursor_color, 12);
  EXPECT_EQ(get_exit_key(), 27);
}

TEST_F(Fixture, PaletteReadsBack) {
  for (int c = 0; c < 16; ++c) {
    put_pixel(100 + c, 100, c);
    EXPECT_EQ(pixel(100 + c, 100), c);
  }
  EXPECT_EQ(color_ref(9), plat::rgb(85, 85, 255));
  EXPECT_EQ(color_ref(6), plat::rgb(170, 85, 0));
  // A colour that is not in the palette reads as 0.
  const_cast<plat::surface*>(back_buffer())->set_pixel(5, 5, plat::rgb(1, 2, 3));
  EXPECT_EQ(pixel(5, 5), 0);
}

TEST_F(Fixture, JoinedSegmentsOfOneColourStayBatched) {
  draw_line(10, 10, 20, 10, 14);
  draw_line(20, 10, 20, 20, 14);
  EXPECT_EQ(pixel(15, 10), 0);  // nothing drawn yet: one pending polyline
  flush_lines();
  EXPECT_EQ(pixel(10, 10), 14);
  EXPECT_EQ(pixel(20, 10), 14);  // the joint
  EXPECT_EQ(pixel(20, 19), 14);
  EXPECT_EQ(pixel(20, 20), 0);   // the platform leaves out the final pixel
}

TEST_F(Fixture, ColourChangeOrGapFlushesThePendingLine) {
  draw_line(10, 30, 20, 30, 14);
  draw_line(20, 30, 30, 30, 12);  // another colour
  EXPECT_EQ(pixel(15, 30), 14);
  EXPECT_EQ(pixel(25, 30), 0);
  draw_line(40, 30, 50, 30, 12);  // does not start at the last point
  EXPECT_EQ(pixel(25, 30), 12);
  EXPECT_EQ(pixel(45, 30), 0);
  flush_graphics(0);
  EXPECT_EQ(pixel(45, 30), 12);
}

// Even steps go up a row and odd steps down, so after 255 segments of two columns each the line
// ends at x = 510, y = 99. One segment fewer would leave everything pending and pixel(0, 100) at
// 0.
TEST_F(Fixture, TheTwoHundredFiftySixthPointFlushesAndDrawingGoesOnFromIt) {
  // A staircase of 255 segments: 256 points fill the buffer.
  int x = 0, y = 100;
  for (int i = 0; i < 255; ++i) {
    draw_line(x, y, x + 2, y + (i % 2 ? 1 : -1), 11);
    x += 2;
    y += i % 2 ? 1 : -1;
  }
  EXPECT_EQ(pixel(0, 100), 11);   // flushed by the full buffer
  EXPECT_EQ(pixel(x, y), 0);      // its final point is left out ...
  draw_line(x, y, x + 10, y, 11);
  flush_lines();
  EXPECT_EQ(pixel(x, y), 11);     // ... and drawn as the first point of the next one
  EXPECT_EQ(pixel(x + 9, y), 11);
}

TEST_F(Fixture, RectangleOutlineAndInclusiveFills) {
  draw_rect(10, 10, 20, 15, 9);
  EXPECT_EQ(pixel(10, 10), 9);
  EXPECT_EQ(pixel(20, 10), 9);
  EXPECT_EQ(pixel(20, 15), 9);
  EXPECT_EQ(pixel(10, 15), 9);
  EXPECT_EQ(pixel(15, 12), 0);
  fill_rect(40, 50, 30, 45, 4);  // corners in either order, both inclusive
  EXPECT_EQ(pixel(30, 45), 4);
  EXPECT_EQ(pixel(40, 50), 4);
  EXPECT_EQ(pixel(41, 50), 0);
  EXPECT_EQ(pixel(30, 51), 0);
  fill_rect(630, 470, 700, 500, 5);  // clipped at the edges
  EXPECT_EQ(pixel(639, 479), 5);
  ui_settings.screen_bg = 1;
  clear_screen();
  EXPECT_EQ(pixel(0, 0), 1);
  EXPECT_EQ(pixel(639, 479), 1);
}

TEST_F(Fixture, ARedrawReachesTheWindowInOnePresentAtTheNextWait) {
  const plat::hwnd w = main_window();
  // Uses up any present still due from the set-up, so that the count taken next belongs to this
  // redraw alone.
  poll_event();  // whatever the fixture drew is shown
  const uint64_t before = plat::present_count(w);
  clear_screen();
  fill_rect(100, 100, 110, 110, 10);
  ui_box box{200, 50, 400, 150, 14, 3};
  draw_box(&box);
  set_text_colors(15, 1);
  text_printf(20, 300, "%s", "redrawn");
  draw_line(0, 400, 600, 420, 12);
  flush_lines();
  EXPECT_EQ(plat::present_count(w), before);  // all of it still on the back buffer only
  poll_event();
  EXPECT_EQ(plat::present_count(w), before + 1);
  const plat::surface* shown = plat::window_surface(w);
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->pixel(105, 105), color_ref(10));
  EXPECT_EQ(shown->pixel(300, 100), color_ref(3));
  // None of the shapes above reaches (630, 10), so it shows that the cleared background was
  // presented along with them.
  EXPECT_EQ(shown->pixel(630, 10), color_ref(ui_settings.screen_bg));
}

TEST_F(Fixture, TextIsPlacedOnItsBaselineAndShownAfterAWait) {
  set_dc_colors(15, 1);
  draw_text(50, 100, "Hello");
  const auto& runs = back_buffer()->texts();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.back().text, "Hello");
  EXPECT_EQ(runs.back().x, 50);
  // draw_text takes the baseline, while the surface records the top of the run: the font's ascent
  // and 3 more pixels above it.
  EXPECT_EQ(runs.back().top, 100 - plat::font().ascent - 3);
  // Gives get_event() something to return; with an empty queue it would block until the watchdog
  // steps in.
  post_event(1);
  get_event();  // updates the window
  const plat::surface* shown = plat::window_surface(main_window());
  bool seen = false;
  for (const auto& r : shown->texts()) seen = seen || r.text == "Hello";
  EXPECT_TRUE(seen);
}

// One call of text_printf: the field width in characters, the text, how many characters must be
// drawn, and whether the clipping dots must show.
struct clip_case {
  int field;
  const char* text;
  int drawn;
  bool dots;
};

class TextPrintf : public Fixture, public ::testing::WithParamInterface<clip_case> {};

TEST_P(TextPrintf, ClipsAtTheFieldWidth) {
  const clip_case& c = GetParam();
  set_text_colors(15, 1);
  ui_settings.field_width = c.field;
  // A deliberately wrong value, so that the check after the call proves text_printf replaced it.
  ui_settings.char_advance = 3;  // text_printf takes the character width
  const int x = 40, y = 100;
  EXPECT_EQ(text_printf(x, y, "%s", c.text), c.drawn);
  EXPECT_EQ(ui_settings.char_advance, ui_settings.char_width);
  if (c.drawn == 0) {
    EXPECT_TRUE(fwt::screen_texts().empty());
    return;
  }
  ASSERT_FALSE(fwt::screen_texts().empty());
  EXPECT_EQ(fwt::screen_texts().back(), std::string(c.text).substr(0, c.drawn));
  // Left edge of the field's last cell: with a field of 10 that is 40 plus nine character widths.
  // The dots sit 2, 4 and 6 pixels into that cell, on the baseline row.
  const int last = x + (c.field - 1) * ui_settings.char_width;
  EXPECT_EQ(pixel(last + 2, y) == 15 && pixel(last + 4, y) == 15 && pixel(last + 6, y) == 15,
            c.dots);
}

const clip_case clip_cases[] = {
    {10, "twelve chars", 10, true},
    {10, "ten chars!", 10, false},
    {10, "short", 5, false},
    {0, "anything", 0, false},
    {-3, "anything", 0, false},
};
INSTANTIATE_TEST_SUITE_P(Cases, TextPrintf, ::testing::ValuesIn(clip_cases),
                         [](const auto& info) {
                           // Test names may not contain a minus sign, so a negative field is named
                           // as 0. The index keeps the names apart: fields 0 and -3 with
                           // "anything" would otherwise both be field0_length8.
                           return "field" + std::to_string(info.param.field < 0 ? 0 : info.param.field) +
                                  "_length" + std::to_string(std::strlen(info.param.text)) + "_" +
                                  std::to_string(info.index);
                         });

// The first text leaves dots in the last cell. The second fits exactly and needs none, so its
// whole last cell must be background again on the baseline row.
TEST_F(Fixture, TextOfExactlyTheFieldWidthClearsEarlierDots) {
  set_text_colors(15, 1);
  ui_settings.field_width = 10;
  const int x = 40, y = 100, last = x + 9 * ui_settings.char_width;
  text_printf(x, y, "%s", "much longer than ten");
  ASSERT_EQ(pixel(last + 4, y), 15);
  text_printf(x, y, "%s", "0123456789");
  for (int i = 0; i < ui_settings.char_width; ++i) EXPECT_EQ(pixel(last + i, y), 1) << i;
}

TEST_F(Fixture, FormattedTextIsCutAtTheBufferSize) {
  // Wider than the 305 characters formatted below, so the cut to 259 comes from the buffer and not
  // from the field.
  ui_settings.field_width = 400;
  const std::string long_text(300, 'x');
  EXPECT_EQ(text_printf(0, 200, "%s%d", long_text.c_str(), 12345), 259);
  EXPECT_EQ(text_printf(0, 220, "%d|%5.2f|%s", 42, 3.14159, "ok"), 11);
  EXPECT_EQ(fwt::screen_texts().back(), "42| 3.14|ok");
}

// With an advance of 8 the underline covers columns 100 to 107, but the filled cell and the cursor
// frame include their right edge, 208 and 308. The cursor is only an outline, so its middle keeps
// the colour beneath.
TEST_F(Fixture, CellHelpers) {
  ui_settings.text_fg = 14;
  ui_settings.char_advance = 8;
  underline_char(100, 50);
  flush_lines();
  EXPECT_EQ(pixel(100, 51), 14);
  EXPECT_EQ(pixel(107, 51), 14);
  EXPECT_EQ(pixel(108, 51), 0);
  fill_char_cell(200, 50, 3);
  EXPECT_EQ(pixel(200, 50 - ui_settings.line_height + 2), 3);
  EXPECT_EQ(pixel(208, 50), 3);
  EXPECT_EQ(pixel(200, 50 - ui_settings.line_height + 1), 0);
  draw_cursor_cell(300, 50, 12);
  EXPECT_EQ(pixel(300, 50), 12);
  EXPECT_EQ(pixel(308, 45), 12);
  EXPECT_EQ(pixel(304, 45), 0);
  draw_clip_dots(400, 60);
  EXPECT_EQ(pixel(402, 60), 14);
  EXPECT_EQ(pixel(403, 60), 0);
  EXPECT_EQ(pixel(406, 60), 14);
}

TEST_F(Fixture, DrawBoxFillsFramesAndSetsTheTextField) {
  ui_box b{100, 50, 300, 80, 0, 0};
  set_box_colors(&b, 14, 4);
  EXPECT_EQ(b.fg, 14);
  EXPECT_EQ(b.bg, 4);
  // Must be set before draw_box, which divides the inner width by it: (300 - 100 - 7) / 8 gives 24
  // characters. The returned 104 is the left edge plus 4.
  ui_settings.char_advance = 8;
  EXPECT_EQ(draw_box(&b), 104);
  EXPECT_EQ(ui_settings.field_width, (300 - 100 - 7) / 8);
  EXPECT_EQ(ui_settings.text_fg, 14);
  EXPECT_EQ(ui_settings.text_bg, 4);
  EXPECT_EQ(pixel(100, 50), ui_settings.frame_color);
  EXPECT_EQ(pixel(300, 80), ui_settings.frame_color);
  EXPECT_EQ(pixel(200, 65), 4);
}

// The first picture saved has colour 2 and the second colour 3, so the first restore must bring 3.
// Each is 10 by 10 pixels, which is why (59, 59) changes and (60, 60) does not.
TEST_F(Fixture, SavedRegionsComeBackLastInFirstOut) {
  fill_rect(0, 0, 99, 99, 2);
  save_region(10, 10, 19, 19);
  fill_rect(0, 0, 99, 99, 3);
  save_region(10, 10, 19, 19);
  fill_rect(0, 0, 99, 99, 4);
  EXPECT_EQ(saved_region_count(), 2);
  restore_region(50, 50);  // anywhere: the saved picture goes where it is asked
  EXPECT_EQ(pixel(50, 50), 3);
  EXPECT_EQ(pixel(59, 59), 3);
  EXPECT_EQ(pixel(60, 60), 4);
  restore_region(10, 10);
  EXPECT_EQ(pixel(15, 15), 2);
  EXPECT_EQ(saved_region_count(), 0);
  restore_region(0, 0);  // empty stack: nothing
  EXPECT_EQ(pixel(0, 0), 4);
}

TEST_F(Fixture, RegionStackHoldsThirtyTwo) {
  for (int i = 0; i < 32; ++i) {
    fill_rect(0, 0, 9, 9, i % 16);
    save_region(0, 0, 9, 9);
  }
  fill_rect(0, 0, 9, 9, 15);
  save_region(0, 0, 9, 9);  // ignored
  EXPECT_EQ(saved_region_count(), 32);
  restore_region(0, 0);
  EXPECT_EQ(pixel(5, 5), 31 % 16);
  while (saved_region_count()) restore_region(0, 0);
}

// The boxes overlap from 30 to 60. Restoring b brings back 7 there, then a covers it with 6, so
// outside a but inside b the 7 remains. Restoring in the opposite order of saving is what makes
// the pictures fit together.
TEST_F(Fixture, BoxesRestoreWhereTheyWereSaved) {
  fill_rect(0, 0, 200, 200, 6);
  ui_box a{10, 10, 60, 60, 0, 0}, b{30, 30, 90, 90, 0, 0};
  EXPECT_EQ(save_under_box(&a), 1);
  fill_rect(0, 0, 200, 200, 7);
  EXPECT_EQ(save_under_box(&b), 1);
  fill_rect(0, 0, 200, 200, 8);
  EXPECT_EQ(restore_under_box(&b), 1);
  EXPECT_EQ(pixel(90, 90), 7);
  EXPECT_EQ(pixel(91, 91), 8);
  EXPECT_EQ(pixel(29, 29), 8);
  EXPECT_EQ(restore_under_box(&a), 1);
  EXPECT_EQ(pixel(10, 10), 6);
  EXPECT_EQ(pixel(29, 29), 6);
  EXPECT_EQ(pixel(60, 60), 6);
  EXPECT_EQ(pixel(61, 61), 7);  // b's picture, put back before
  EXPECT_EQ(pixel(95, 95), 8);
  // Both boxes are off the stack by now, so a second restore of a finds nothing and reports 0.
  EXPECT_EQ(restore_under_box(&a), 0);
}

TEST_F(Fixture, BoxStackRefusesTheThirtyThird) {
  ui_box boxes[33];
  for (int i = 0; i < 33; ++i) boxes[i] = {i, i, i + 5, i + 5, 0, 0};
  for (int i = 0; i < 32; ++i) ASSERT_EQ(save_under_box(&boxes[i]), 1);
  EXPECT_EQ(save_under_box(&boxes[32]), 0);
  EXPECT_EQ(saved_region_count(), 32);
  // A null box takes whichever is on top, so 32 calls empty the stack and the next one returns 0.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(restore_under_box(nullptr), 1);
  EXPECT_EQ(restore_under_box(nullptr), 0);
}

// Plain regions fill the region stack while the box stack is still empty. The failed save must
// leave no box behind: otherwise the restore would succeed and take a region that belongs to
// someone else.
TEST_F(Fixture, BoxIsNotStackedWhenItsRegionCannotBeKept) {
  for (int i = 0; i < 32; ++i) save_region(0, 0, 3, 3);
  ui_box b{0, 0, 10, 10, 0, 0};
  EXPECT_EQ(save_under_box(&b), 0);
  EXPECT_EQ(restore_under_box(&b), 0);
  EXPECT_EQ(saved_region_count(), 32);
  while (saved_region_count()) restore_region(0, 0);
}

TEST_F(Fixture, TextColoursRoundTrip) {
  // The return value is the background just set, not the foreground.
  EXPECT_EQ(set_text_colors(3, 9), 9);
  int fg = 0, bg = 0;
  get_text_colors(&fg, &bg);
  EXPECT_EQ(fg, 3);
  EXPECT_EQ(bg, 9);
}

}  // namespace
