// Drawing into the back buffer (the window is repainted from it), the colour and metric
// settings the applications share with the framework, text, boxes and saved regions.
#pragma once
#include "platform/surface.h"

// Colours are numbers 0-15 of the 16-colour CGA palette.
plat::colorref color_ref(int color);

// A screen rectangle (all edges inclusive) with its colours.
struct ui_box {
  int left, top, right, bottom;
  int fg, bg;
};

// The framework's settings block: 22 ints in this order; the applications read and
// write the fields directly.
struct ui_settings_block {
  int row_fg;         // normal menu row
  int row_bg;
  int hilite_fg;      // highlighted row, selected bar entry, dump label
  int hilite_bg;
  int disabled_fg;
  int disabled_bg;
  int frame_color;    // frames of boxes and rows, separators of the message box
  int row_height;     // font height + 6 once graphics are open
  int line_height;    // font height + 3 once graphics are open
  int char_width;     // the font's character width once graphics are open
  int field_width;    // characters text_printf draws before it clips
  int edit_fg;        // inside the field editor
  int edit_bg;
  int decide_fg;      // message box
  int decide_bg;
  int cursor_color;   // outline of the editor's cursor cell
  int screen_bg;      // the whole screen and the cleared menu-bar row
  int mono_option;    // an application's monochrome switch; not read here
  int text_fg;        // current text colours of text_printf, underlines, clip dots
  int text_bg;
  int char_advance;   // character step of cells, cursors and underlines
  int exit_key;       // the event that closes a menu
};
static_assert(sizeof(ui_settings_block) == 22 * sizeof(int));
extern ui_settings_block ui_settings;

// Set-up.
void open_graphics();
void close_graphics();
bool graphics_open();
void get_screen_size(int* width, int* height);

// Lines (batched into one polyline per colour) and areas.
void draw_line(int x1, int y1, int x2, int y2, int color);
void flush_lines();
void flush_graphics(int any);
void draw_rect(int x1, int y1, int x2, int y2, int color);
void fill_rect(int x1, int y1, int x2, int y2, int color);  // both corners inclusive
void fill_screen(int color);
void clear_screen();
void put_pixel(int x, int y, int color);
int get_pixel_index(int x, int y);
void invalidate_rect(int x, int y, int width, int height);
void paint_from_buffer(plat::hwnd window, const plat::rect& area);
// The back buffer itself (nullptr before open_graphics), for the screen dump and tests.
const plat::surface* back_buffer();

// Text; y is the baseline.
void draw_text(int x, int y, const char* text);
void set_dc_colors(int fg, int bg);
int set_text_colors(int fg, int bg);
void get_text_colors(int* fg, int* bg);
int text_printf(int x, int y, const char* format, ...) __attribute__((format(printf, 3, 4)));
void draw_clip_dots(int x, int y);
void underline_char(int x, int y);
void draw_cursor_cell(int x, int y, int color);
void fill_char_cell(int x, int y, int color);

// Boxes and saved regions (strictly last in, first out; 32 of each at most).
void set_box_colors(ui_box* box, int fg, int bg);
int draw_box(ui_box* box);
void save_region(int x1, int y1, int x2, int y2);
void restore_region(int x, int y);
int save_under_box(ui_box* box);
int restore_under_box(ui_box* box);
int saved_region_count();

int get_exit_key();

// Fixed points where other platforms hook in; nothing to do here.
void begin_draw(int x1, int y1, int x2, int y2);
void end_output();
void begin_screen();
void set_palette_entry(int color, plat::colorref value);
