/*
 * Plots the levels of a DPOAE test as a DP-gram against frequency, level or trial number, and
 * analyses single conditions for the spectrum, condition and level displays. plot_dpoae_file lays
 * out the frame, then hands each row of a data file to draw_dpgram, which joins it to the row
 * before. The highlighted row also goes through show_bin_condition, which loads its sums from the
 * binary file for analyse_condition. The frame, the trial counter and the previous marker
 * positions are shared state, so reset_dpgram must run before the first row, and rows must come in
 * order from row 0.
 */
#include "kivo/dpgram.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dsp/file_names.h"
#include "framework/graphics.h"
#include "kivo/calfiles.h"
#include "kivo/dpoae.h"
#include "kivo/fitcheck.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/options.h"
#include "kivo/paramlist.h"
#include "kivo/patient.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/spectrum.h"
#include "kivo/startup.h"
#include "platform/crt.h"

namespace kivo {

dpgram_frame dpgram_box;

// Pixel offsets from the marker's centre, y growing downward: a cross, a diamond, a triangle
// pointing down and one pointing up. The centre itself is not in the table; marker() puts it.
const int dpgram_marker[4][12][2] = {
    {{-2, 2}, {2, 2}, {-1, 1}, {0, 1}, {1, 1}, {-1, 0}, {1, 0}, {-1, -1}, {0, -1}, {1, -1},
     {-2, -2}, {2, -2}},
    {{0, 2}, {-1, 1}, {0, 1}, {1, 1}, {-2, 0}, {-1, 0}, {1, 0}, {2, 0}, {-1, -1}, {0, -1},
     {1, -1}, {0, -2}},
    {{0, 2}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {0, -1}, {1, -1}, {-2, -2}, {-1, -2}, {0, -2},
     {1, -2}, {2, -2}},
    {{-2, 2}, {-1, 2}, {0, 2}, {1, 2}, {2, 2}, {-1, 1}, {0, 1}, {1, 1}, {-1, 0}, {1, 0}, {0, -1},
     {0, -2}},
};

namespace {

// The order is that of abscissa_titles and of the values of display_type. The three frequency
// kinds must stay first, since kind <= kind_fd selects the frequency axis.
enum { kind_f2, kind_f1, kind_fd, kind_l2, kind_l1, kind_l3, kind_trial };

// Counted up by draw_dpgram on the trial axis only, and zeroed by reset_dpgram.
int trial_counter = 0;
// Where the last row's markers were put, for the joining lines: four series at up to three octave
// points.
int prev_x[12] = {}, prev_y[12] = {};

const char* const abscissa_titles[7] = {"F2 frequency", "F1 frequency", "Fd frequency",
                                        "L2 level",     "L1 level",     "L3 level",
                                        "Trial sweep"};
// Rows follow dpgram_type. The columns are in legend order, which swaps the first two series of
// the plot: series 0 is L2, series 1 is L1.
const char* const legend_labels[3][4] = {
    {"L1", "L2", "Ld+", "Ld-"}, {"L1", "L3", "Lr+", "Lr-"}, {"L1", "L2", "Ls+", "Ls-"}};

// Clamped because the result indexes abscissa_titles.
int abscissa_kind() { return std::clamp(display_type.at, 0, 6); }
// Must not exceed 2: draw_dpgram uses 4 x (octaves + 1) entries of arrays that hold 12.
int octave_count() { return dp_octave_in_use(); }

// The ordinate: its top level and its range in dB (a range of 0 counts as 1 dB, so that
// nothing divides by it).
int ordinate_max() { return dpoae_settings.MaxLevOrd; }
int ordinate_range() {
  const int r = dpoae_settings.MaxLevOrd - dpoae_settings.MinLevOrd;
  return r > 0 ? r : 1;
}
// A frame 200 pixels high over a range of 80 dB gives 2.5.
double pixels_per_db() {
  return static_cast<double>(dpgram_box.bottom - dpgram_box.top) / ordinate_range();
}

// The frequency axis: octaves lo .. hi around 1 kHz.
void octave_span(int* lo, int* hi) {
  *lo = std::clamp<int>(dpoae_settings.MinFrqOct, -10, 9);
  *hi = *lo + 1 > dpoae_settings.MaxFrqOct ? *lo + 1 : std::min<int>(dpoae_settings.MaxFrqOct, 10);
}

// The level axis MinLevAbs .. MaxLevAbs (at least 1 dB wide).
double level_axis_start() { return dpoae_settings.MinLevAbs; }
double level_axis_span() {
  const double s = static_cast<double>(dpoae_settings.MaxLevAbs) - dpoae_settings.MinLevAbs;
  return s > 0 ? s : 1;
}

int width() { return dpgram_box.right - dpgram_box.left; }

// Values that are not finite go to the left edge. The clamp comes before the rounding, so that a
// far-off position never has to fit an int.
int clamp_x(double x) {
  if (!std::isfinite(x)) x = dpgram_box.left;
  return round_to_int(std::clamp<double>(x, dpgram_box.left, dpgram_box.right));
}

// Logarithmic axis, not limited to the frame, so callers pass the result through clamp_x. With
// octaves -1 .. 3 the axis starts at 500 Hz, and 2000 Hz lies 2 of 4 octaves along, at half the
// width. A frequency that is zero, negative or NaN gives the left edge.
double frequency_position(double f) {
  int lo, hi;
  octave_span(&lo, &hi);
  const double fmin = 1000 * std::pow(2.0, lo);
  if (!(f > 0)) return dpgram_box.left;
  return dpgram_box.left + std::log10(f / fmin) * width() / ((hi - lo) * std::log10(2.0));
}

// Linear axis; like frequency_position it can return a place outside the frame.
double level_position(double v) {
  return dpgram_box.left + (v - level_axis_start()) * width() / level_axis_span();
}

// The trial axis: its maximum and label step for n points.
void trial_axis(int n, int* maximum, int* step) {
  // The maximum is the smallest multiple of the step above n - 1, and at least 5. For n = 12 the
  // step is 2 and the maximum (11 + 2) - 11 % 2 = 12; for n = 31 the step is 10 and the maximum
  // 40.
  int s;
  if (n < 5) {
    n = 5;
    s = 1;
  } else if (n <= 7) {
    s = 1;
  } else if (n <= 14) {
    s = 2;
  } else if (n <= 30) {
    s = 5;
  } else if (n <= 70) {
    s = 10;
  } else if (n <= 140) {
    s = 20;
  } else if (n <= 300) {
    s = 50;
  } else {
    s = 100;
  }
  *step = s;
  *maximum = (n - 1 + s) - ((n - 1) % s);
}

// The mask keeps any shape number within the four of the table.
void marker(int x, int y, int shape, int colour) {
  put_pixel(x, y, colour);
  for (const auto& d : dpgram_marker[shape & 3]) put_pixel(x + d[0], y + d[1], colour);
}

// A label centred on x below the frame, when it fits the spacing.
void axis_label(int x, const char* text, double spacing) {
  // The fit is judged at 8 pixels a character whatever char_width is: "0.125" needs a spacing
  // above 40 pixels, or it is left out.
  const int len = static_cast<int>(std::strlen(text));
  if (!(len * 8 < spacing)) return;
  const int cw = ui_settings.char_width;
  text_printf(x - len * cw / 2, dpgram_box.bottom + ui_settings.line_height - 1, "%s", text);
}

// Right-aligned on the line of the axis labels, ending half a character inside the frame's right
// edge.
void unit_label(const char* text) {
  const int len = static_cast<int>(std::strlen(text));
  const int cw = ui_settings.char_width;
  text_printf(dpgram_box.right - len * cw - cw / 2, dpgram_box.bottom + ui_settings.line_height - 1,
              "%s", text);
}

// Ticks are drawn at the bottom and the top edge, both pointing into the frame.
void major_tick(int x, int colour) {
  draw_line(x, dpgram_box.bottom, x, dpgram_box.bottom - 4, colour);
  draw_line(x, dpgram_box.top, x, dpgram_box.top + 4, colour);
}
void minor_tick(int x, int colour) {
  draw_line(x, dpgram_box.bottom, x, dpgram_box.bottom - 2, colour);
  draw_line(x, dpgram_box.top, x, dpgram_box.top + 2, colour);
}

// trial_max and trial_step matter only for the trial axis. The field width is a shared setting, so
// it is saved here and put back at the end.
void draw_axes(int kind, int trial_max, int trial_step) {
  const dpgram_frame& f = dpgram_box;
  const int frame = ui_settings.frame_color;
  const int cw = ui_settings.char_width, lh = ui_settings.line_height;
  const int field = ui_settings.field_width;
  ui_settings.field_width = 25;
  // Ordinate.
  const int range = ordinate_range(), top_level = ordinate_max();
  // Steps of 20 dB when there is less than one pixel per dB, so that the labels do not crowd.
  const int step = f.bottom - f.top < range ? 20 : 10;
  // Distance from the top to the first labelled level: a top of 75 with step 10 gives 5, hence the
  // label 70. A top of 80 would give 0 and is moved on to 10, so the top edge itself carries no
  // label.
  int offset = top_level % step;
  if (offset == 0) offset = step;
  for (; offset < range; offset += step) {
    const int y = round_to_int(f.top + offset * pixels_per_db());
    draw_line(f.left, y, f.left - cw / 2, y, frame);
    draw_line(f.right, y, f.right - cw / 2, y, frame);
    const int level = top_level - offset;
    text_printf(f.left - 28, y + lh / 2, "%3d", level);
    // Every labelled multiple of 20 dB also gets a dotted line across the frame, one pixel in
    // four.
    if (level % 20 == 0)
      for (int x = f.left + 2; x < f.right - 4; x += 4) put_pixel(x, y, frame);
  }
  // Abscissa.
  const bool wide = width() >= 320;
  if (kind <= kind_fd) {
    int lo, hi;
    octave_span(&lo, &hi);
    const double fmin = 1000 * std::pow(2.0, lo), fmax = 1000 * std::pow(2.0, hi);
    const double spacing = round_to_int(static_cast<double>(width()) / (hi - lo));
    // One major tick per octave, the last octave edge excluded: 500 to 8000 Hz gives ticks at 500,
    // 1000, 2000 and 4000. The small tolerance keeps rounding from adding a tick at the right
    // edge.
    for (double v = fmin; v < fmax * (1 - 1e-9); v *= 2) {
      const int x = clamp_x(frequency_position(v));
      major_tick(x, frame);
      char text[16];
      const int hz = round_to_int(v);
      // These octaves need their own text, since whole kHz would print 125 and 250 Hz as 0.
      if (hz == 125) std::snprintf(text, sizeof text, "0.125");
      else if (hz == 250) std::snprintf(text, sizeof text, "0.25");
      else if (hz == 500) std::snprintf(text, sizeof text, "0.5");
      else std::snprintf(text, sizeof text, "%d", round_to_int(v / 1000));
      axis_label(x, text, spacing);
      // A factor of the square root of 2 is half an octave, midway between two major ticks.
      if (wide) minor_tick(clamp_x(frequency_position(v * std::sqrt(2.0))), frame);
    }
    if (wide) unit_label("kHz");
  } else {
    const bool trial = kind == kind_trial;
    const double start = trial ? 0 : level_axis_start();
    const double end = trial ? trial_max : start + level_axis_span();
    // Level axes are labelled every 10 dB, the trial axis by the step from trial_axis.
    const double s = trial ? trial_step : 10;
    const double span = end - start;
    const double spacing = round_to_int(s * width() / span);
    auto pos = [&](double v) {
      return clamp_x(trial ? f.left + v * width() / trial_max : level_position(v));
    };
    // Labels count from the start of the axis, not from round numbers: a start of -5 gives -5, 5,
    // 15. The end is left out, and a wide plot gets minor ticks at each unit between.
    for (double v = start; v < end; v += s) {
      major_tick(pos(v), frame);
      char text[16];
      std::snprintf(text, sizeof text, "%d", round_to_int(v));
      axis_label(pos(v), text, spacing);
      if (wide)
        for (double u = v + 1; u < v + s && u < end; u += 1) minor_tick(pos(u), frame);
    }
    if (!trial && wide) unit_label("dB");
  }
  ui_settings.field_width = field;
  flush_lines();
}

void draw_title_and_legend(int kind, int type) {
  const dpgram_frame& f = dpgram_box;
  const int cw = ui_settings.char_width, lh = ui_settings.line_height;
  const int y = f.bottom - 4;
  const int field = ui_settings.field_width;
  const char* title = abscissa_titles[kind];
  ui_settings.field_width = 25;
  text_printf(f.right - static_cast<int>(std::strlen(title)) * cw - cw / 2, y, "%s", title);
  const int x0 = f.left + 12;
  if (x0 < f.right) {
    // The legend may use the characters that fit the frame; both limits to 1 guard against a zero
    // character width and an empty field.
    ui_settings.field_width = std::max(1, (width() - cw) / std::max(cw, 1));
    // Puts L1 before L2 while each keeps the marker and colour it has in the plot.
    const int series[4] = {1, 0, 2, 3};
    const int at[4] = {0, 5, 10, 16};
    const int my = y - 1 - lh / 2;
    for (int k = 0; k < 4; ++k) {
      marker(x0 + at[k] * cw, my, series[k], dpgram_colours[series[k]]);
      text_printf(x0 + (at[k] + 1) * cw, y, "%s", legend_labels[std::clamp(type, 0, 2)][k]);
    }
  }
  ui_settings.field_width = field;
}

// Text in the condition panel's colours from x, clipped to the panel.
void cond_text(int x, int y, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Text beyond 159 characters is cut. Colours and field width are shared settings, so both are
// restored before returning.
void cond_text(int x, int y, const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  int fg, bg;
  get_text_colors(&fg, &bg);
  const int field = ui_settings.field_width;
  set_text_colors(9, 7);
  const int cw = std::max(ui_settings.char_width, 1);
  ui_settings.field_width = std::max(1, (condition_panel.right - x - 2) / cw);
  text_printf(x, y, "%s", text);
  ui_settings.field_width = field;
  set_text_colors(fg, bg);
}

}  // namespace

// ---- the DP-gram -----------------------------------------------------------------------

void reset_dpgram() {
  // The margins hold the axis text: 30 pixels on the left for the levels, which draw_axes writes
  // from 28 pixels left of the frame, and one text line below for the abscissa.
  dpgram_box.left = plot_panel.left + 30;
  dpgram_box.top = plot_panel.top;
  dpgram_box.right = plot_panel.right;
  dpgram_box.bottom = plot_panel.bottom - ui_settings.line_height;
  trial_counter = 0;
  free_conditions();
  // show_bin_condition falls back on this count when the binary header's own does not divide the
  // sweeps.
  sweeps_per_buffer = std::max<int>(dpoae_settings.sweeps, 1);
  sweep_sets = dpoae_settings.sets;
}

// Selects the legend row: format 4 takes precedence and gives 2, equal primaries give 1 (L3 is
// then plotted in place of L2), anything else 0.
int dpgram_type(double F1, double F2) {
  if (data_format.at == 4) return 2;
  return F1 == F2 ? 1 : 0;
}

// Levels outside the ordinate are held at the top or bottom edge, and NaN goes to the bottom. With
// a top of 80, a range of 100 dB and 200 pixels, level 30 lies 50 dB down, 100 pixels below the
// top.
int dpgram_y(double level) {
  const double d = std::clamp(ordinate_max() - level, 0.0, static_cast<double>(ordinate_range()));
  return round_to_int(dpgram_box.top + (std::isfinite(d) ? d : ordinate_range()) * pixels_per_db());
}

int dpgram_frequency_x(double f) { return clamp_x(frequency_position(f)); }

// points holds four values per octave point (L2, L1, distortion level, noise), with L3 at index
// 12. x is used on the frequency axes only. call_count 0 redraws the panel, row 0 draws axes and
// legend, and row_in_group 0 starts a new curve that is not joined to the row before.
void draw_dpgram(double x, const float* points, int row, int row_in_group, int highlight,
                 int type, int call_count) {
  const int kind = abscissa_kind();
  const int octaves = octave_count();
  int n_markers = 4;
  int xs[12], ys[12];
  int trial_max = 5, trial_step = 1;
  if (kind == kind_trial) {
    trial_axis(conditions * std::max(repeats, 1) + 1, &trial_max, &trial_step);
    // Raised before use, so the first trial is plotted at 1 and not on the left edge.
    ++trial_counter;
  }
  if (kind <= kind_fd) {
    n_markers = 4 * (octaves + 1);
    // The integer division is wanted: marker i belongs to octave point i / 4 and series i % 4.
    // Marker 6 is thus series 2 of the first octave up, at twice x.
    for (int i = 0; i < n_markers; ++i) xs[i] = clamp_x(frequency_position(x * std::pow(2.0, i / 4)));
  } else {
    double px;
    if (kind == kind_trial) {
      px = dpgram_box.left + static_cast<double>(trial_counter) * width() / trial_max;
    } else {
      // On a level axis the row is placed by its own level; its four markers share one abscissa,
      // and octave points are not drawn.
      const float v = kind == kind_l2 ? points[0] : kind == kind_l1 ? points[1] : points[12];
      px = level_position(v);
    }
    for (int i = 0; i < 4; ++i) xs[i] = clamp_x(px);
  }
  for (int i = 0; i < n_markers; ++i) ys[i] = dpgram_y(i == 0 && type == 1 ? points[12] : points[i]);

  int fg, bg;
  get_text_colors(&fg, &bg);
  set_text_colors(15, 5);
  if (call_count == 0) {
    // The current panel is switched for this one call and then put back, so the caller's choice
    // survives.
    ui_box* saved = current_plot_panel;
    current_plot_panel = &plot_panel;
    refresh_plot();
    current_plot_panel = saved;
    draw_rect(dpgram_box.left, dpgram_box.top, dpgram_box.right, dpgram_box.bottom,
              ui_settings.frame_color);
  }
  if (row == 0) draw_axes(kind, trial_max, trial_step);
  // Must come before the marker loop, which overwrites the previous positions. On row 0 those
  // still belong to an earlier plot.
  if (row != 0 && row_in_group != 0)
    for (int i = 0; i < n_markers; ++i)
      draw_line(prev_x[i], prev_y[i], xs[i], ys[i], dpgram_colours[i % 4]);
  flush_lines();
  for (int i = 0; i < n_markers; ++i) {
    // highlight numbers the points row by row, octave points included: with 2 octaves, 7 means row
    // 2, octave point 1. A negative value highlights nothing.
    if (highlight >= 0 && row == highlight / (octaves + 1) && i / 4 == highlight % (octaves + 1)) {
      const int y0 = std::max(ys[i] - 8, dpgram_box.top), y1 = std::min(ys[i] + 8, dpgram_box.bottom);
      draw_line(xs[i], y0, xs[i], y1, dpgram_highlight_colour);
      flush_lines();
    }
    marker(xs[i], ys[i], i % 4, dpgram_colours[i % 4]);
    prev_x[i] = xs[i];
    prev_y[i] = ys[i];
  }
  if (row == 0) draw_title_and_legend(kind, type);
  set_text_colors(fg, bg);
  // The panel's right and bottom edges are inclusive, hence the + 1.
  invalidate_rect(plot_panel.left, plot_panel.top, plot_panel.right - plot_panel.left + 1,
                  plot_panel.bottom - plot_panel.top + 1);
}

// ---- one condition ---------------------------------------------------------------------

float analyse_condition(const float* primary_freqs, int n_primaries, const float* dp_freqs,
                        int n_dp, float* primary_level, float* primary_noise,
                        float* primary_phase, float* dp_level, float* dp_noise, float* dp_phase,
                        int channel) {
  // With a single primary F2 equals F1, and with none both are 0.
  const double F1 = n_primaries > 0 ? primary_freqs[0] : 0;
  const double F2 = n_primaries > 1 ? primary_freqs[1] : F1;
  // Span in kHz: 1.2 times F2 plus 1, truncated. F2 = 4000 Hz gives 5.8, so 5.
  const int span = spec_range_type.at == 1 ? static_cast<int>(std::trunc(F2 * 0.0012 + 1))
                                           : dpoae_settings.FFTkHz;
  const int second = channel != 0 && nchan >= 2 ? 1 : 0;
  const int sets = std::max(sweep_sets, 1);
  // The level and bin functions below take no spectra as arguments but work on what this call
  // leaves. They must all run before the second ab_spectra call replaces it.
  ab_spectra(sum_a, sum_b, 1, sets, 1, second);
  const double spacing = F2 - F1;
  for (int i = 0; i < n_dp; ++i)
    dp_level_noise(dp_freqs[i], dpoae_work.nnsb, dpoae_work.reduction_mode, spacing, &dp_level[i],
                   &dp_noise[i], &dp_phase[i]);
  for (int i = 0; i < n_primaries; ++i)
    dp_level_noise(primary_freqs[i], dpoae_work.nnsb, dpoae_work.reduction_mode, spacing,
                   &primary_level[i], &primary_noise[i], &primary_phase[i]);
  // Stay zero when there is no distortion frequency, which makes the function return 0.
  float are = 0, aim = 0, bre = 0, bim = 0;
  if (n_dp > 0) ab_bin_values(dp_freqs[0], &are, &aim, &bre, &bim);
  plot_spectrum_db(span, dpoae_settings.FFTdB, dpoae_settings.FFTref, 11, 1);
  ab_spectra(sum_a, sum_b, 0, sets, 1, second);
  plot_spectrum_db(span, dpoae_settings.FFTdB, dpoae_settings.FFTref, 13, 0);
  const double ma = std::hypot(static_cast<double>(are), aim);
  const double mb = std::hypot(static_cast<double>(bre), bim);
  // Also catches NaN; a half without signal gives 0 instead of a division by zero.
  if (!(ma > 0) || !(mb > 0)) return 0;
  // Agreement of the A and B halves at the first distortion frequency, in percent: the size of the
  // cosine of the angle between the two complex values. A = 3 + 4i and B = 4 + 3i give 100 x 24 /
  // 25 = 96; equal and opposite phases both give 100.
  const double r = 100.0 * std::fabs(static_cast<double>(are) * bre + static_cast<double>(aim) * bim) /
                   (ma * mb);
  return std::isfinite(r) ? static_cast<float>(r) : 0.0f;
}

void show_condition_info(int row, int octave_point, const bin_record& rec) {
  draw_box(&condition_panel);
  const int lh = ui_settings.line_height;
  const int x = condition_panel.left + 4;
  int y = condition_panel.top + lh;
  cond_text(x, y, "condition %d/%d:  ", row + 1, std::max(repeats, 1) * conditions);
  if (octave_count() > 0)
    cond_text(condition_panel.left + 164, y, "octave=%d/%d", octave_point, octave_count());
  y += lh;
  // Equal primaries have no useful ratio, so the third tone is shown instead.
  if (rec.F1 == rec.F2) {
    cond_text(x, y, "F2 = F1 = %.0f            ", static_cast<double>(rec.F1));
    cond_text(x, y += lh, ": F3 =%5.0f ", static_cast<double>(rec.F3));
    cond_text(x, y += lh, ": L3 =%5.0f ", static_cast<double>(rec.L3));
  } else {
    cond_text(x, y, "F2/F1 = %.0f/%.0f = %.3f  ", static_cast<double>(rec.F2),
              static_cast<double>(rec.F1), rec.F1 != 0 ? static_cast<double>(rec.F2 / rec.F1) : 0.0);
  }
  // The primaries' levels appear only for a record that carries a time.
  if (rec.seconds != 0) {
    y += lh;
    cond_text(x, y, "L1-L2 = %.0f-%.0f = %.0f, time = %d sec  ", static_cast<double>(rec.L1),
              static_cast<double>(rec.L2), static_cast<double>(rec.L1 - rec.L2), rec.seconds);
    cond_text(condition_panel.left + 244, y += lh, ": F3 =%5.0f ", static_cast<double>(rec.F3));
    cond_text(condition_panel.left + 244, y += lh, ": L3 =%5.0f ", static_cast<double>(rec.L3));
  }
}

// Returns 0 when the binary file beside the data file cannot be opened or lacks the row, so that
// the caller can show the data row instead. octave_point affects only the text; the analysis is at
// the record's own F1 and F2.
int show_bin_condition(const char* data_path, int row, int octave_point, int channel) {
  char path[data_file_name_size];
  plat::copy_text(path, data_path);
  set_extension(path, "BIN");
  bin_header h;
  std::FILE* f = open_bin_file(path, &h, 0);
  if (!f) return 0;
  // From here on the working state is the binary file's, and it is not put back, even when the
  // record cannot be read.
  conditions = h.items;
  repeats = 1;
  npts = h.npts;
  sample_rate = static_cast<int>(h.rate);
  // The header keeps the sensitivities as reciprocals.
  work_sensitivities.AD_sensitivity = 1.0f / h.ad_inverse;
  work_sensitivities.MP_sensitivity = 1.0f / h.mp_inverse;
  set_input_channels(h.nchan);
  bin_record rec;
  if (!read_bin_condition(f, h, row, &rec, sum_a, sum_b, 0)) {
    std::fclose(f);
    return 0;
  }
  std::fclose(f);
  // Splits the sweeps so that sweeps per buffer times sets equals the record's total: 64 sweeps
  // with 16 in the header make 4 sets. If neither the header's count nor the working one divides
  // the total, each sweep counts as a set.
  const int total = rec.sweeps;
  if (h.sweeps != 0 && total % h.sweeps == 0) {
    sweeps_per_buffer = h.sweeps;
    sweep_sets = total / h.sweeps;
  } else if (sweeps_per_buffer > 0 && total % sweeps_per_buffer == 0) {
    sweep_sets = total / sweeps_per_buffer;
  } else {
    sweeps_per_buffer = 1;
    sweep_sets = total;
  }
  const float primaries[2] = {rec.F1, rec.F2};
  const float fd = static_cast<float>(dp_freq(rec.F1, rec.F2));
  float level[2], noise[2], phase[2], dl, dn, dph;
  analyse_condition(primaries, 2, &fd, 1, level, noise, phase, &dl, &dn, &dph, channel);
  show_condition_info(row, octave_point, rec);
  show_level_readout(level, noise, dl, dn, fd, dpgram_type(rec.F1, rec.F2));
  return 1;
}

// ---- a data file -----------------------------------------------------------------------

int plot_dpoae_file(const char* path, int highlight, int channel) {
  if (!check_dpoae_file(path, 1)) return 0;
  char name[data_file_name_size];
  // Copied to a local first, so that path may itself point at data_file_name.
  plat::copy_text(name, path);
  plat::copy_text(data_file_name, name);
  o_file_name[0] = 0;
  // Restored after the read, whatever it made of them; the row handler looks at their values
  // during the read.
  const int saved_dp = dpftype.at, saved_format = data_format.at;
  dpoae_work.dp_octave = 0;
  reset_dpgram();
  int row_in_group = 0;
  float F3 = 0, L3 = 0;  // the suppressor's columns, kept from row to row
  dat_handlers h;
  // A header starts a new group, so no line joins rows across it. The handlers refer to this
  // function's locals and are valid only while it runs.
  h.header = [&](char*) { row_in_group = 0; };
  h.row = [&](const dat_row& r, int row) {
    const int octaves = octave_count();
    const bool grouped = data_format.at >= 1 && data_format.at <= 3;
    // Formats 1 to 3 let dpftype choose the distortion group, limited to those the row has; the
    // others use the first. The inner maximum keeps the clamp's bounds in order when a row has no
    // groups.
    const int k = grouped ? std::clamp(dpftype.at, 0, std::max(r.groups - 1, 0)) : 0;
    float p[dpgram_point_values] = {};
    p[0] = r.L2;
    p[1] = r.L1;
    p[2] = r.level[k];
    p[3] = r.noise[k];
    for (int o = 1; o <= octaves && o <= 2; ++o) {
      // Octave point 1 uses groups 5 to 7 and point 2 groups 8 to 10; the noise is that of the
      // third group. Points beyond max_dp_groups stay zero.
      const int g = 3 * o + 2;
      if (g + 2 >= max_dp_groups) break;
      p[4 * o] = r.level[g];
      p[4 * o + 1] = r.level[g + 1];
      p[4 * o + 2] = r.level[g + 2];
      p[4 * o + 3] = r.noise[g + 2];
    }
    if (suppressor.at != 0 && data_format.at != 0) {
      F3 = r.F3;
      L3 = r.L3;
    }
    p[12] = L3;
    const int kind = abscissa_kind();
    const double x = kind == kind_f1 ? r.F1 : kind == kind_fd ? dp_freq(r.F1, r.F2) : r.F2;
    const int type = dpgram_type(r.F1, r.F2);
    // The row number also serves as call count, so row 0 clears the panel before the axes are
    // drawn.
    draw_dpgram(x, p, row, row_in_group, highlight, type, row);
    if (highlight >= 0 && row == highlight / (octaves + 1)) {
      const int o = highlight % (octaves + 1);
      // The binary file's analysis leaves its working values; the next rows need the file's.
      if (!show_bin_condition(name, row, o, channel)) {
        bin_record rec;
        rec.F2 = r.F2;
        rec.F1 = r.F1;
        rec.F3 = F3;
        rec.L3 = L3;
        show_condition_info(row, o, rec);
        float levels[2], noise[2], dl, dn;
        if (o == 0) {
          levels[0] = r.L1;
          levels[1] = r.L2;
          noise[0] = r.N1;
          noise[1] = r.N2;
          dl = r.level[0];
          dn = r.noise[0];
        } else {
          const int g = 3 * o + 2;
          levels[0] = r.level[g];
          levels[1] = r.level[g + 1];
          noise[0] = r.noise[g];
          noise[1] = r.noise[g + 1];
          dl = r.level[g + 2];
          dn = r.noise[g + 2];
        }
        show_level_readout(levels, noise, dl, dn, dp_freq(r.F1, r.F2), type);
        // Without the binary file there are no sums to make a spectrum from, so the panel gets
        // only its box.
        draw_box(&spectrum_panel);
      }
    }
    // Raised after drawing, so the first row after a header is seen as 0.
    ++row_in_group;
  };
  const int rows = read_dat_file(name, 0, h);
  dpftype.at = saved_dp;
  data_format.at = saved_format;
  return rows > 0 ? rows : 0;
}

}  // namespace kivo
