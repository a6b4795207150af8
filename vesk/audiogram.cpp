#include "vesk/audiogram.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "framework/menu.h"
#include "framework/text_scope.h"
#include "vesk/layout.h"
#include "vesk/listener.h"
#include "vesk/options.h"

namespace vesk {

ui_box audiogram_box = {30, 100, 400, 400, 15, 7};
char plot_ear = 0;

namespace {

constexpr double lowest_shown = -10, highest_shown = 90;  // dB
constexpr double left_frequency = 250, right_frequency = 16000;  // Hz

// The previous point of the series and its marker.
int prev_x = 0, prev_y = 0, prev_kind = marker_none;
// The axes are drawn once in a frame: drawn again they would cover the markers of the
// series before that lie on the box's edges.
bool axes_drawn = false;

// A Level Reference's scale: the value at the top of the box and the signed span from the
// top to the bottom (negative: the values grow downward).
struct level_scale {
  const char* name;
  double top_value;
  double span;
};

level_scale current_scale() {
  switch (level_reference.at) {
    case level_ref_hl: return {"HL", highest_shown, -100};
    case level_ref_sil: return {"SIL", lowest_shown, 100};
    case level_ref_fpl: return {"FPL", lowest_shown, 100};
    default: return {"SPL", lowest_shown, 100};
  }
}

const ui_box& box() { return audiogram_box; }

// Pixels are kept within a range that any line routine takes.
int pixel(double v) { return static_cast<int>(std::lround(std::clamp(v, -30000.0, 30000.0))); }

int x_of(double f) {
  const ui_box& b = box();
  return pixel(log_freq(f) * (b.right - b.left) / log_freq(right_frequency) + b.left);
}

int y_of(double value, const level_scale& s) {
  const ui_box& b = box();
  return pixel((s.top_value - value) * (b.bottom - b.top) / s.span + b.bottom);
}

// Text in the plot panel's colours.
void panel_text(int x, int y, const char* text) {
  const ui_box& b = box();
  text_scope scope(b.fg, b.bg, 8);
  text_printf(x, y, "%s", text);
}

void draw_legend() {
  const ui_box& b = box();
  const int y = b.bottom - ui_settings.line_height / 2;
  draw_marker(b.left + 12, y, marker_left, marker_colour(marker_left));
  panel_text(b.left + 20, b.bottom - 3, "L");
  draw_marker(b.left + 36, y, marker_right, marker_colour(marker_right));
  panel_text(b.left + 44, b.bottom - 3, "R");
}

void draw_axes() {
  const ui_box& b = box();
  const level_scale s = current_scale();
  panel_text(b.left - 26, b.top + ui_settings.line_height, s.name);
  for (int i = 1; i <= 9; ++i) {
    const int level = static_cast<int>(std::lround(i * s.span / 10 + s.top_value));
    level_tick(y_of(level, s), level);
  }
  for (double lo = left_frequency; lo < right_frequency; lo *= 2) {
    freq_tick(x_of(lo), lo);
    for (int j = 1; j <= 9; ++j) minor_tick(x_of(lo * (1 + j / 10.0)));
  }
  freq_tick(x_of(right_frequency), right_frequency);
  // The labels below the box are drawn in whole cells: the frame goes over them again.
  flush_lines();
  draw_rect(b.left, b.top, b.right, b.bottom, b.fg);
  draw_legend();
  flush_lines();
}

}  // namespace

double log_freq(double f) { return std::log10(f / left_frequency); }

void audiogram_frame() {
  // The plot panel reaches the foot of the screen; the box leaves room for the labels.
  const ui_box& p = response_panel;
  const int foot = screen_height - 1;
  flush_lines();
  fill_rect(p.left, p.top, p.right, foot, p.bg);
  audiogram_box = ui_box{p.left + 30, p.top, p.right, foot - ui_settings.line_height, p.fg, p.bg};
  const ui_box& b = audiogram_box;
  draw_rect(b.left, b.top, b.right, b.bottom, b.fg);
  axes_drawn = false;
}

bool threshold_position(double f, double spl, double sil, double fpl, audiogram_pixel* at) {
  double value = spl;
  switch (level_reference.at) {
    case level_ref_hl: value = spl - ret_spl(f); break;
    case level_ref_sil: value = sil; break;
    case level_ref_fpl: value = fpl; break;
    default: break;
  }
  if (!std::isfinite(value) || !(f > 0) || !std::isfinite(f)) return false;
  at->value = std::clamp(value, lowest_shown, highest_shown);
  at->x = x_of(f);
  at->y = y_of(at->value, current_scale());
  return true;
}

void plot_threshold(double f, double spl, double sil, double fpl, int connect) {
  audiogram_pixel at;
  if (!threshold_position(f, spl, sil, fpl, &at)) return;
  if (!connect && !axes_drawn) draw_axes();
  axes_drawn = true;
  const int kind = marker_kind(plot_ear);
  const int colour = marker_colour(kind);
  if (connect) {
    draw_line(prev_x, prev_y, at.x, at.y, colour);
    draw_marker(prev_x, prev_y, prev_kind, marker_colour(prev_kind));
  }
  draw_marker(at.x, at.y, kind, colour);
  flush_lines();
  prev_x = at.x;
  prev_y = at.y;
  prev_kind = kind;
}

void draw_hearing_points(const std::vector<hearing_point>& points, bool break_at_headers) {
  bool series = false;
  for (const hearing_point& p : points) {
    const bool joined = break_at_headers ? !p.after_header : p.joined;
    plot_ear = p.ear;
    plot_threshold(p.frequency, p.spl, p.sil, p.fpl, series && joined ? 1 : 0);
    series = connect.at == 1;
  }
}

int audiogram(const char* name) {
  if (!is_hearing_file(name, 1)) return 0;
  hearing_contents c;
  if (read_hearing_file(name, c) != hearing_read) {
    decide(0, 2, "Can't open file", "Press any key or mouse to continue");
    return 0;
  }
  audiogram_frame();
  draw_patient();
  apply_calibration_conductances(c);
  draw_hearing_points(c.points, true);
  return 1;
}

int marker_kind(char ear) {
  return ear == 'L' ? marker_left : ear == 'R' ? marker_right : marker_none;
}

int marker_colour(int kind) {
  return kind == marker_left ? left_ear_colour : kind == marker_right ? right_ear_colour
                                                                      : no_ear_colour;
}

void draw_marker(int x, int y, int kind, int colour) {
  static constexpr int offsets[3][4][2] = {
      {{1, -1}, {1, 1}, {-1, 1}, {-1, -1}},  // left: an X
      {{0, -1}, {1, 0}, {0, 1}, {-1, 0}},    // right: a plus
      {{0, -1}, {1, 1}, {0, 1}, {-1, 1}}};   // no ear
  const int k = kind >= 0 && kind <= 2 ? kind : marker_none;
  flush_lines();
  put_pixel(x, y, colour);
  for (const auto& d : offsets[k]) put_pixel(x + d[0], y + d[1], colour);
  invalidate_rect(x - 1, y - 1, 3, 3);
}

void freq_tick(int x, double f) {
  const ui_box& b = box();
  draw_line(x, b.top, x, b.top + 4, b.fg);
  draw_line(x, b.bottom, x, b.bottom - 4, b.fg);
  char label[16];
  if (f <= 8000) std::snprintf(label, sizeof label, "%d", static_cast<int>(f));
  else std::snprintf(label, sizeof label, "%dK", static_cast<int>(f / 1000));
  const int cw = ui_settings.char_width > 0 ? ui_settings.char_width : 8;
  const int width = static_cast<int>(std::strlen(label)) * cw;
  // Centred under the tick, but never past the panel's right edge.
  const int x0 = std::min(x - width / 2, response_panel.right - width);
  flush_lines();
  panel_text(x0, b.bottom + ui_settings.line_height - 3, label);
}

void minor_tick(int x) {
  const ui_box& b = box();
  draw_line(x, b.top, x, b.top + 2, b.fg);
  draw_line(x, b.bottom, x, b.bottom - 2, b.fg);
}

void level_tick(int y, int level) {
  const ui_box& b = box();
  draw_line(b.left, y, b.left + 4, y, b.fg);
  draw_line(b.right, y, b.right - 4, y, b.fg);
  if (level % 20 == 0) {
    flush_lines();
    for (int x = b.left + 3; x < b.right; x += 3) put_pixel(x, y, b.fg);
    invalidate_rect(b.left, y, b.right - b.left, 1);
  }
  char label[16];
  std::snprintf(label, sizeof label, "%2d", level);
  flush_lines();
  panel_text(b.left - 26, y + 4, label);
}

}  // namespace vesk
