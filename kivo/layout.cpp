/*
 * Computes the panel rectangles from the screen size and the text metrics, draws them and sets the
 * menu and edit colours. The screen size and ui_settings must be set before layout_screen, which
 * calls draw_meter_labels for the meter. current_plot_panel points at a panel object rather than a
 * copy, so it follows a swap or a new layout.
 */
#include "kivo/layout.h"

#include <utility>

namespace kivo {

ui_box prompt_panel;
ui_box stimulus_panel;
ui_box stimulus_spectrum_panel;
ui_box condition_panel;
ui_box plot_panel;
ui_box meter_panel;
ui_box averaging_panel;
ui_box spectrum_panel;
ui_box* current_plot_panel = &plot_panel;
ui_box meter_bar_box;

int screen_width = 640;
int screen_height = 480;

namespace {
void set_box(ui_box& b, int left, int top, int right, int bottom, int fg, int bg) {
  b = ui_box{left, top, right, bottom, fg, bg};
}

// The artifact meter takes three rows at the foot of the right column.
constexpr int meter_rows = 3;
}  // namespace

void layout_screen() {
  const int W = screen_width;
  const int H = screen_height;
  const int rh = ui_settings.row_height;
  const int lh = ui_settings.line_height;
  // The strip at the top takes a fifth of the height but at least 7 text lines, the averaging
  // panel a quarter but at least 9. With lines of 16, a height of 480 gives 112 and 144, and 1080
  // gives 216 and 270.
  const int c = H > 35 * lh ? H / 5 : 7 * lh;
  const int d = H > 36 * lh ? H / 4 : 9 * lh;

  set_box(prompt_panel, 100, H - rh - c, W - 100, H - rh, 5, 15);
  const int stim_top = 2 * rh + 1;
  const int stim_bottom = 2 * rh + c + 2;
  // At a width of 640 the three upper panels span 0 to 160, 161 to 280 and 281 to 639.
  set_box(stimulus_panel, 0, stim_top, W / 4, stim_bottom, 14, 3);
  set_box(stimulus_spectrum_panel, W / 4 + 1, stim_top, W * 7 / 16, stim_bottom, 14, 3);
  set_box(condition_panel, W * 7 / 16 + 1, rh + 1, W - 1, stim_bottom, 9, 7);
  set_box(plot_panel, 0, stim_bottom + 1, W * 13 / 16 - 1, H - 1, 15, 5);
  const int column = plot_panel.right + 1;
  set_box(meter_panel, column, H - 1 - meter_rows * rh, W - 1, H - 1, 14, 6);
  set_box(averaging_panel, column, stim_bottom + 1, W - 1, stim_bottom + d + 9, 15, 1);
  // Fills what is left between its two neighbours, so both must be set first. One row stays free
  // above the meter.
  set_box(spectrum_panel, column, averaging_panel.bottom + 1, W - 1, meter_panel.top - rh - 1,
          14, 2);

  draw_box(&stimulus_panel);
  draw_box(&stimulus_spectrum_panel);
  draw_box(&condition_panel);
  draw_box(&plot_panel);
  draw_box(&averaging_panel);
  draw_box(&spectrum_panel);
  draw_meter_labels("Artifact", "Limit");
  current_plot_panel = &plot_panel;
}

void draw_meter_labels(const char* above, const char* below) {
  const int rh = ui_settings.row_height;
  const int lh = ui_settings.line_height;
  int fg, bg;
  // The caller's text colours are saved before the box is drawn and put back at the end.
  get_text_colors(&fg, &bg);
  const int x = draw_box(&meter_panel);
  const int top = meter_panel.top;
  text_printf(x, top + lh, "%s", above);
  // The bar's frame fills the middle row, a pixel inside the panel's frame row on each side.
  set_box(meter_bar_box, x, top + rh + 2, meter_panel.right - 4, top + 2 * rh - 2,
          meter_panel.fg, meter_panel.bg);
  draw_rect(meter_bar_box.left, meter_bar_box.top, meter_bar_box.right, meter_bar_box.bottom,
            meter_panel.fg);
  text_printf(x, top + 2 * rh + lh, "%s", below);
  set_text_colors(fg, bg);
}

void swap_panels() {
  // The swap moves the colours along with the rectangles, so both pairs are set again. Nothing is
  // redrawn, and a second call returns the first arrangement.
  std::swap(plot_panel, spectrum_panel);
  set_box_colors(&plot_panel, 15, 5);
  set_box_colors(&spectrum_panel, 14, 2);
}

void default_menu_colors() {
  ui_settings.row_fg = 0;
  ui_settings.row_bg = 15;
  ui_settings.hilite_fg = 15;
  ui_settings.hilite_bg = 2;
  ui_settings.disabled_fg = 7;
  ui_settings.disabled_bg = 15;
  ui_settings.frame_color = 8;
}

void default_edit_colors() {
  ui_settings.field_width = 34;
  ui_settings.edit_fg = 14;
  ui_settings.edit_bg = 1;
  ui_settings.cursor_color = 12;
  ui_settings.screen_bg = 1;
  ui_settings.mono_option = 0;
}

}  // namespace kivo
