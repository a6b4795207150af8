// Every drawing goes into the back buffer and marks what it touched; the window procedure
// copies from the buffer on paint. Lines are collected into one polyline per colour so
// that a plot of thousands of segments costs one line call per 256 points.
#include "framework/graphics.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "framework/window.h"

// Filled by position, so fields and values must be reordered together. The row height 13, line
// height 10 and character width 8 hold only until open_graphics puts in the font's metrics.
ui_settings_block ui_settings = {
    0, 15, 15, 2, 7, 15, 8, 13, 10, 8, 34, 14, 1, 5, 15, 12, 1, 0, 15, 1, 8, 27,
};

namespace {

constexpr int cga[16][3] = {
    {0, 0, 0},      {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
    {170, 0, 0},    {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
    {85, 85, 85},   {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
    {255, 85, 85},  {255, 85, 255}, {255, 255, 85}, {255, 255, 255},
};

constexpr int max_points = 256;
constexpr int max_saved = 32;

struct saved_region {
  plat::surface pixels;
};

struct graphics_state {
  bool open = false;
  std::unique_ptr<plat::surface> back;
  int width = 0, height = 0;
  int pen_color = 0;
  // The colours draw_text uses, apart from the text colours in ui_settings; text_printf copies
  // those here before it draws.
  int dc_fg = 15, dc_bg = 0;
  plat::colorref realised[16] = {};
  int ascent = 11, font_height = 13;
  // The line being collected: each point is joined to the one before it. A count of 1 is a start
  // without a segment yet, which flush_lines drops undrawn.
  plat::point points[max_points];
  int point_count = 0;
  int line_color = 0;
  saved_region regions[max_saved];
  int region_count = 0;
  // The corners each box had when its region was saved: the region is put back where
  // it was taken, and no pointer to a caller's (possibly gone) record is kept.
  ui_box boxes[max_saved];
  int box_count = 0;
};

graphics_state g;

plat::hwnd window() { return main_window(); }

// Only notes the area as needing a repaint; the window procedure copies the pixels later. Empty or
// negative sizes are ignored, so callers with inclusive corners must add 1 to the difference.
void mark(int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  plat::hwnd wnd = window();
  if (wnd) plat::invalidate_rect(wnd, plat::rect{x, y, x + w, y + h});
}

}  // namespace

// The mask keeps the table index in range for every int: 17 gives colour 1 and -1 gives 15.
plat::colorref color_ref(int color) {
  const int* c = cga[color & 15];
  return plat::rgb(c[0], c[1], c[2]);
}

// Needs the main window and does nothing without it or when already open. The buffer takes the
// client area's size at this moment and keeps it until close_graphics.
void open_graphics() {
  if (g.open) return;
  plat::hwnd wnd = window();
  if (!wnd) return;
  plat::rect r;
  plat::client_rect(wnd, r);
  g.width = r.right - r.left;
  g.height = r.bottom - r.top;
  g.back = std::make_unique<plat::surface>(g.width, g.height, 0);
  g.pen_color = 0;
  g.point_count = 0;
  const plat::font_metrics fm = plat::font();
  g.ascent = fm.ascent;
  g.font_height = fm.height;
  ui_settings.char_width = fm.avg_width;
  // A font 13 pixels high gives lines of 16 and menu rows of 19.
  ui_settings.line_height = fm.height + 3;
  ui_settings.row_height = fm.height + 6;
  // The palette as the device stores it, so that read-back pixels compare equal.
  for (int i = 0; i < 16; ++i) {
    g.back->set_pixel(0, 0, color_ref(i));
    g.realised[i] = g.back->pixel(0, 0);
  }
  // Must be set before fill_screen, because fill_rect does nothing while graphics are closed.
  g.open = true;
  fill_screen(0);
}

void close_graphics() {
  if (!g.open) return;
  // Comes before the flag is cleared: once closed, flush_lines throws collected points away
  // instead of drawing them.
  flush_lines();
  g.open = false;
  g.back.reset();
  for (int i = 0; i < g.region_count; ++i) g.regions[i].pixels = plat::surface();
  g.region_count = 0;
  g.box_count = 0;
}

bool graphics_open() { return g.open; }

const plat::surface* back_buffer() { return g.open ? g.back.get() : nullptr; }

void get_screen_size(int* width, int* height) {
  if (width) *width = g.width;
  if (height) *height = g.height;
}

void flush_lines() {
  if (g.point_count < 2 || !g.open) {
    g.point_count = 0;
    return;
  }
  g.pen_color = g.line_color;
  g.back->polyline(g.points, g.point_count, color_ref(g.line_color));
  int x0 = g.points[0].x, x1 = x0, y0 = g.points[0].y, y1 = y0;
  for (int i = 1; i < g.point_count; ++i) {
    x0 = std::min(x0, g.points[i].x);
    x1 = std::max(x1, g.points[i].x);
    y0 = std::min(y0, g.points[i].y);
    y1 = std::max(y1, g.points[i].y);
  }
  // The extra 1 turns corner distances into pixel counts. A horizontal line from (3,5) to (10,5)
  // marks 8 by 1 pixels; without it the height would be 0 and mark would ignore the line.
  mark(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
  g.point_count = 0;
}

void flush_graphics(int) { flush_lines(); }

// Extends the collected line when the colour is the same and the segment starts where the last one
// ended; otherwise the old line is drawn first. (0,0)-(5,0) followed by (5,0)-(5,5) makes three
// points. Nothing reaches the buffer until a flush, so a caller must end its drawing with one or
// leave it to the event waits.
void draw_line(int x1, int y1, int x2, int y2, int color) {
  if (g.point_count > 0 &&
      (color != g.line_color || g.points[g.point_count - 1].x != x1 ||
       g.points[g.point_count - 1].y != y1))
    flush_lines();
  if (g.point_count == 0) {
    g.line_color = color;
    g.points[0] = {x1, y1};
    g.point_count = 1;
  }
  g.points[g.point_count++] = {x2, y2};
  if (g.point_count == max_points) {
    flush_lines();
    // The last point is carried over as the next start, so that a long plot continues without a
    // gap: 256 points hold 255 segments, and the next one begins at the 256th point.
    g.points[0] = {x2, y2};
    g.point_count = 1;
  }
}

// The sides run end to end, so they collect into a single line of five points that closes on its
// first corner.
void draw_rect(int x1, int y1, int x2, int y2, int color) {
  draw_line(x1, y1, x2, y1, color);
  draw_line(x2, y1, x2, y2, color);
  draw_line(x2, y2, x1, y2, color);
  draw_line(x1, y2, x1, y1, color);
  flush_lines();
}

// Corners may come in either order; the 1 added to the larger ones makes them inclusive, so
// (2,2)-(4,4) fills 3 by 3 pixels. Collected lines are not flushed here and would later land on
// top of the fill.
void fill_rect(int x1, int y1, int x2, int y2, int color) {
  if (!g.open) return;
  const plat::rect r{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) + 1,
                     std::max(y1, y2) + 1};
  g.back->fill(r, color_ref(color));
  // Shown with the next update, together with whatever else is drawn until then, so
  // that a redraw reaches the screen once.
  mark(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

void fill_screen(int color) { fill_rect(0, 0, g.width, g.height, color); }

void clear_screen() {
  // Lines collected before the clear must go into the buffer now, or they would reappear on the
  // cleared screen.
  flush_lines();
  fill_screen(ui_settings.screen_bg);
  flush_lines();
}

// Writes to the buffer without marking it: the pixel shows when something else marks the area, as
// the text drawn by text_printf does for its clip dots.
void put_pixel(int x, int y, int color) {
  if (g.open) g.back->set_pixel(x, y, color_ref(color));
}

// Compares with the colours as read back in open_graphics, not with the table. The result 0 can
// mean colour 0, a colour outside the palette or closed graphics.
int get_pixel_index(int x, int y) {
  if (!g.open) return 0;
  const plat::colorref v = g.back->pixel(x, y);
  for (int i = 0; i < 16; ++i)
    if (g.realised[i] == v) return i;
  return 0;
}

void invalidate_rect(int x, int y, int width, int height) { mark(x, y, width, height); }

void paint_from_buffer(plat::hwnd wnd, const plat::rect& area) {
  if (g.open && wnd) plat::present(wnd, *g.back, area);
}

void draw_text(int x, int y, const char* text) {
  if (!g.open || !text) return;
  const int n = static_cast<int>(std::strlen(text));
  // The text sits 3 pixels above y. With ascent 11 and height 13, y = 100 puts its top at 86 and
  // marks rows 86 to 101, which takes in the clip dots at row 100.
  const int top = y - g.ascent - 3;
  g.back->text(x, top, text, n, color_ref(g.dc_fg), color_ref(g.dc_bg));
  mark(x, top, n * ui_settings.char_width, g.font_height + 3);
}

void set_dc_colors(int fg, int bg) {
  g.dc_fg = fg;
  g.dc_bg = bg;
}

int set_text_colors(int fg, int bg) {
  ui_settings.text_fg = fg;
  ui_settings.text_bg = bg;
  return bg;
}

void get_text_colors(int* fg, int* bg) {
  if (fg) *fg = ui_settings.text_fg;
  if (bg) *bg = ui_settings.text_bg;
}

// Draws at most field_width characters, normally the width left by the last draw_box, and returns
// how many were drawn. A width of 0 or less draws nothing.
int text_printf(int x, int y, const char* format, ...) {
  ui_settings.char_advance = ui_settings.char_width;
  char buffer[260];
  va_list args;
  va_start(args, format);
  const int formatted = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (formatted < 0) buffer[0] = 0;
  const int w = ui_settings.field_width;
  if (w <= 0) return 0;
  int n = static_cast<int>(std::strlen(buffer));
  const int last_cell = x + (w - 1) * ui_settings.char_advance;
  // With a field of 10 and a text of 14 characters, the first 10 are drawn and the dots go under
  // the tenth cell.
  if (n > w) {
    buffer[w] = 0;
    n = w;
    draw_clip_dots(last_cell, y);
  } else if (n == w) {
    // Dots left by an earlier, longer text in this field must go.
    fill_rect(last_cell, y, x + w * ui_settings.char_advance - 1, y, ui_settings.text_bg);
  }
  set_dc_colors(ui_settings.text_fg, ui_settings.text_bg);
  draw_text(x, y, buffer);
  flush_lines();
  return n;
}

void draw_clip_dots(int x, int y) {
  put_pixel(x + 2, y, ui_settings.text_fg);
  put_pixel(x + 4, y, ui_settings.text_fg);
  put_pixel(x + 6, y, ui_settings.text_fg);
}

void underline_char(int x, int y) {
  draw_line(x, y + 1, x + ui_settings.char_advance, y + 1, ui_settings.text_fg);
}

void draw_cursor_cell(int x, int y, int color) {
  draw_rect(x, y - ui_settings.line_height + 2, x + 8, y, color);
}

// Covers exactly the area of draw_cursor_cell, so filling it in the background colour also removes
// the cursor's outline.
void fill_char_cell(int x, int y, int color) {
  fill_rect(x, y - ui_settings.line_height + 2, x + 8, y, color);
}

void set_box_colors(ui_box* box, int fg, int bg) {
  box->fg = fg;
  box->bg = bg;
}

int draw_box(ui_box* box) {
  set_text_colors(box->fg, box->bg);
  fill_rect(box->left, box->top, box->right, box->bottom, box->bg);
  draw_rect(box->left, box->top, box->right, box->bottom, ui_settings.frame_color);
  flush_lines();
  // Field width for the text_printf calls that follow: a box with right - left = 168 and a step of
  // 8 gives (168 - 7) / 8 = 20 characters. The test avoids a division by zero.
  if (ui_settings.char_advance > 0)
    ui_settings.field_width = (box->right - box->left - 7) / ui_settings.char_advance;
  return box->left + 4;
}

namespace {

// Corners are inclusive, so 10 to 19 is 10 pixels wide. Fails when 32 regions are held or graphics
// are closed, and then leaves the stack unchanged.
bool push_region(int x1, int y1, int x2, int y2) {
  if (g.region_count >= max_saved || !g.open) return false;
  const int w = x2 - x1 + 1, h = y2 - y1 + 1;
  plat::surface copy(std::max(w, 0), std::max(h, 0));
  copy.blit(0, 0, w, h, *g.back, x1, y1);
  g.regions[g.region_count++].pixels = std::move(copy);
  return true;
}

}  // namespace

void save_region(int x1, int y1, int x2, int y2) { push_region(x1, y1, x2, y2); }

void restore_region(int x, int y) {
  if (g.region_count == 0) return;
  saved_region& r = g.regions[--g.region_count];
  if (g.open) {
    const int w = r.pixels.width(), h = r.pixels.height();
    g.back->blit(x, y, w, h, r.pixels, 0, 0);
    mark(x, y, w, h);
  }
  r.pixels = plat::surface();
}

int saved_region_count() { return g.region_count; }

int save_under_box(ui_box* box) {
  if (g.box_count >= max_saved) return 0;
  // A box whose region could not be kept is not stacked, so that the two stacks stay
  // in step and a later restore puts back the right picture.
  if (!push_region(box->left, box->top, box->right, box->bottom)) return 0;
  g.boxes[g.box_count++] = *box;
  return 1;
}

// The argument is not looked at: the box saved last is put back. Boxes must therefore close in
// reverse order, and a save_region made after the box must be restored before it, since both use
// one region stack.
int restore_under_box(ui_box*) {
  if (g.box_count == 0) return 0;
  const ui_box& b = g.boxes[--g.box_count];
  restore_region(b.left, b.top);
  flush_lines();
  return 1;
}

int get_exit_key() { return ui_settings.exit_key; }

void begin_draw(int, int, int, int) {}
void end_output() {}
void begin_screen() {}
void set_palette_entry(int, plat::colorref) {}
