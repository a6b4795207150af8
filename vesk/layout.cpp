/*
 * Computes the screen's panels from its size and the text metrics, then draws text inside them.
 * draw_layout fills the shared boxes, which draw_patient and the box printers read, so it must run
 * first and again after a size or metric change. Text goes through box_printf to vbox_printf,
 * which sets the box's colours and a column limit for the duration of one call.
 */
#include "vesk/layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/text_scope.h"
#include "vesk/menus.h"
#include "vesk/tone.h"

namespace vesk {

ui_box stimulus_panel;
ui_box stimulus_spectrum_panel;
ui_box info_panel;
ui_box response_panel;
ui_box response_spectrum_panel;
ui_box message_panel;
ui_box meter_panel;
// Points at the global box itself, which draw_layout overwrites in place, so the pointer stays
// valid across layouts.
ui_box* current_panel = &response_panel;

int screen_width = 640;
int screen_height = 480;

double plot_ad = 0;
double plot_mp = 0.5;

namespace {
void set_box(ui_box& b, int left, int top, int right, int bottom, int fg, int bg) {
  b = ui_box{left, top, right, bottom, fg, bg};
}

}  // namespace

void draw_layout() {
  const int W = screen_width;
  const int H = screen_height;
  const int rh = ui_settings.row_height;
  const int lh = ui_settings.line_height;

  const int stim_top = 2 * rh + 1;
  const int stim_bottom = stim_top + 1 + 7 * lh;
  set_box(stimulus_panel, 0, stim_top, W / 4, stim_bottom, 14, 3);
  set_box(stimulus_spectrum_panel, W / 4 + 1, stim_top, 7 * W / 16, stim_bottom, 14, 3);
  set_box(info_panel, 7 * W / 16 + 1, rh + 1, W - 1, stim_bottom, 9, 7);
  // Response panels take the upper half of what is left below the stimulus row; the message panel
  // and the meter share the right column under them.
  const int response_top = stim_bottom + 1;
  const int response_bottom = (H + response_top) / 2 - 1;
  set_box(response_panel, 0, response_top, 2 * W / 3 - 1, response_bottom, 15, 7);
  set_box(response_spectrum_panel, 2 * W / 3, response_top, W - 1, response_bottom, 14, 2);
  // The level meter takes the foot of the right column.
  const int meter_top = H - rh - 10;
  set_box(meter_panel, 2 * W / 3, meter_top, W - 1, H - 1, 14, 6);
  set_box(message_panel, 2 * W / 3, response_bottom + 1, W - 1, meter_top - 1, 15, 1);

  for (ui_box* b : {&stimulus_panel, &stimulus_spectrum_panel, &info_panel, &response_panel,
                    &response_spectrum_panel, &message_panel, &meter_panel}) {
    draw_box(b);
  }
  const ui_box& s = response_spectrum_panel;
  box_printf(s, s.left + 4, s.top + lh, "Spec:");
  const ui_box& m = meter_panel;
  box_printf(m, m.left + 4, m.top + lh - 2, "Artifact");
  meter_setup("Limit");
  current_panel = &response_panel;
}

// The text is cut at 255 characters, then at the whole columns left of the box's right edge. At
// least one column is allowed, even when x lies at or past that edge.
void vbox_printf(const ui_box& box, int x, int y, const char* format, va_list args) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  const int cw = ui_settings.char_width > 0 ? ui_settings.char_width : 8;
  text_scope scope(box.fg, box.bg, std::max(1, (box.right - x) / cw));
  text_printf(x, y, "%s", text);
}

void box_printf(const ui_box& box, int x, int y, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vbox_printf(box, x, y, format, args);
  va_end(args);
}

ui_box prompt_box() {
  const int bottom = screen_height - ui_settings.row_height;
  return ui_box{100, bottom - 7 * ui_settings.line_height, screen_width - 100, bottom, 5, 15};
}

int draw_patient() {
  const ui_box& box = info_panel;
  const int cw = ui_settings.char_width > 0 ? ui_settings.char_width : 8;
  // With a width of 640 the box spans 281 to 639, so 8-pixel characters give 359 / 8 - 1 = 43
  // columns. The cap of 81 keeps the padding and its terminator inside the 128-byte lines.
  const int field = std::clamp((box.right - box.left + 1) / cw - 1, 1, 81);
  const char ear = patient.ear ? patient.ear : ' ';
  char lines[3][128];
  std::snprintf(lines[0], sizeof lines[0], "Name:  %s, %s", patient.last_name,
                patient.first_name);
  std::snprintf(lines[1], sizeof lines[1], "Ear: %c, ID: %s, DOB: %s", ear, patient.id,
                patient.birth_date);
  std::snprintf(lines[2], sizeof lines[2], "Comments: %s", patient.comment);
  // The comment line is padded and cut ten columns earlier, leaving the end of its row untouched.
  const int widths[3] = {field, field, std::max(1, field - 10)};
  const int x = box.left + 4;
  int y = box.top;
  for (int i = 0; i < 3; ++i) {
    // Padded with blanks so that a shorter text covers a longer one drawn before.
    const int w = widths[i];
    // The length stops at w, so a longer text is cut and the fill count cannot go negative; 14
    // characters in 43 columns get 29 blanks.
    const size_t len = strnlen(lines[i], static_cast<size_t>(w));
    std::memset(lines[i] + len, ' ', static_cast<size_t>(w) - len);
    lines[i][w] = 0;
    y += ui_settings.line_height;
    box_printf(box, x, y, "%s", lines[i]);
  }
  return y;
}

void set_plot_sensitivities(double ad, double mp) {
  plot_ad = ad;
  plot_mp = mp;
}

}  // namespace vesk
