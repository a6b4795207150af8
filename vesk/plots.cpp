#include "vesk/plots.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "framework/events.h"
#include "framework/plot_scale.h"
#include "framework/text_scope.h"
#include "vesk/layout.h"
#include "vesk/menus.h"
#include "vesk/options.h"
#include "vesk/settings.h"
#include "vesk/spectrum.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"

namespace vesk {

int plot_redraw = 1;
int plot_colour = 15;
int stimulus_display = 0;
int spectrum_mode = 0;
double vertical_full_scale = 0;
int spectrum_top_level = 0;
waveform_statistics waveform_stats = {};

namespace {

int label_per_hz = 1;  // the reference of the spectrum being drawn: 1 per hertz, 0 per bin

// Texts in a panel's colours within a field of the given width; the drawing state is put
// back afterwards.
struct panel_text : text_scope {
  panel_text(const ui_box& p, int width) : text_scope(p.fg, p.bg, width) {}
};

int centre_of(const ui_box& p) { return (p.top + p.bottom) / 2; }

// Marks of the given length at both edges of the panel at height y.
void edge_marks(const ui_box& p, int y, int length) {
  draw_line(p.left, y, p.left + length, y, p.fg);
  draw_line(p.right - length, y, p.right, y, p.fg);
}

// Ticks along the top and the bottom every pitch pixels from the left, every tenth longer.
void axis_ticks(const ui_box& p, double pitch) {
  if (!(pitch >= 2)) return;
  for (int j = 1;; ++j) {
    const int x = p.left + 1 + static_cast<int>(j * pitch);
    if (x >= p.right) break;
    const int length = j % 10 == 0 ? 8 : 4;
    draw_line(x, p.top, x, p.top + length, p.fg);
    draw_line(x, p.bottom, x, p.bottom - length, p.fg);
  }
}

// Lines from value to value: x of value k at left + 1 + k * hscale (at most right - 1), y
// from the value by the function, kept inside the panel.
template <class T, class Y>
void trace(const ui_box& p, const T* values, int first, int n, double hscale, Y&& y_of) {
  auto x_of = [&](int k) { return std::min(p.left + 1 + static_cast<int>(k * hscale), p.right - 1); };
  auto clip = [&](double y) {
    if (!(y > p.top + 1)) return p.top + 1;  // NaN too
    if (y > p.bottom - 1) return p.bottom - 1;
    return static_cast<int>(y);
  };
  if (n - first < 2) return;
  int px = x_of(first), py = clip(y_of(values[first]));
  for (int k = first + 1; k < n; ++k) {
    const int x = x_of(k), y = clip(y_of(values[k]));
    draw_line(px, py, x, y, plot_colour);
    px = x;
    py = y;
  }
}

// The statistics of m values at v volts per count; the largest magnitude in counts.
template <class T>
double measure(const T* data, int m, double v, double removed_mean, bool mean_removed) {
  const value_summary d = summarise(data, m);
  waveform_stats.rms = d.variance > 0 ? static_cast<float>(std::sqrt(d.variance) * v) : 0.0f;
  waveform_stats.mean = static_cast<float>((mean_removed ? removed_mean : d.mean) * v);
  waveform_stats.max = static_cast<float>(d.max * v);
  waveform_stats.min = static_cast<float>(d.min * v);
  waveform_stats.pp = static_cast<float>((d.max - d.min) * v);
  return std::max(std::fabs(d.min), std::fabs(d.max));
}

// The scale of the last autoscaled waveform as its labels show it.
double label_full = 0;   // display units over the panel height
double label_tick = 0;   // display units between ticks
double label_pitch = 0;  // pixels between ticks
ui_box label_box = {};   // the panel it was drawn in

bool same_box(const ui_box& a, const ui_box& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The full scale at the top right and the tick value beside the first tick above the
// centre; drawn after the traces, so that a trace never hides them.
void waveform_labels(const ui_box& p) {
  if (!(label_full > 0) || !same_box(p, label_box)) return;
  const double factor = scale_label(label_full);
  const double t = label_tick * factor;
  if (label_pitch > 1 && std::isfinite(label_pitch) && t < 1000) {
    panel_text text(p, 8);
    const int y = static_cast<int>(centre_of(p) - label_pitch) + ui_settings.line_height / 2;
    text_printf(p.left + 6, y, "%.*f", t <= 0.1 ? 2 : t <= 1 ? 1 : 0, t);
  }
}

// The waveform part of both plots: the scale (new with redraw) and its ticks, the trace,
// the centre marks, the millisecond ticks and the labels.
template <class T>
void draw_waveform(const T* data, int m, double v, int redraw, double amax, double least) {
  const ui_box& p = *current_panel;
  const int centre = centre_of(p);
  const int H = p.bottom - p.top;
  const int W = p.right - p.left;
  if (redraw == 1 || !(vertical_full_scale > 0)) {
    double full_volts = v;
    double range = std::max(2 * amax, least);
    label_tick = nice_scale(&full_volts, &range);
    vertical_full_scale = full_volts;
    label_full = full_volts * display_factor();
    label_pitch = label_tick / label_full * H;
    label_box = p;
    if (label_pitch > 1 && std::isfinite(label_pitch))
      for (double d = label_pitch; d <= H / 2.0; d += label_pitch) {
        edge_marks(p, centre - static_cast<int>(d), 4);
        edge_marks(p, centre + static_cast<int>(d), 4);
      }
  }
  // Counts per pixel from the kept full scale, so that a later trace of other sums
  // overlays this one in volts.
  const double counts_per_pixel = vertical_full_scale / v / H;
  trace(p, data, 0, m, static_cast<double>(W) / m,
        [&](T x) { return centre - static_cast<double>(x) / counts_per_pixel; });
  edge_marks(p, centre, 8);
  axis_ticks(p, static_cast<double>(W) / m * rate / 1000.0);
  flush_lines();
  waveform_labels(p);
}

// The box a spectrum is drawn in: the stimulus spectrum panel, or the response spectrum
// panel below its "Spec:" row.
ui_box spectrum_box() {
  if (stimulus_display) return stimulus_spectrum_panel;
  ui_box b = response_spectrum_panel;
  b.top += ui_settings.row_height;
  return b;
}

}  // namespace

double display_factor() {
  if (display_units.at == 1) return plot_mp > 0 ? 1000.0 / plot_mp : 1000.0;
  return 1000.0;
}

const char* display_unit_text() { return display_units.at == 1 ? "mPa" : "mV"; }

double nice_scale(double* v, double* range) {
  double counts = std::max(1.0, std::trunc(*range));
  if (!std::isfinite(counts)) counts = 1;
  const double tick = plot_scale::amplitude_step(v, &counts, display_factor());
  *range = counts;
  return tick;
}

double scale_label(double x) {
  static const char* const units[2][3] = {{"uV ", "mV ", " V "}, {"uPa", "mPa", " Pa"}};
  const plot_scale::amplitude_unit u = plot_scale::unit_for(x);
  if (current_panel) {
    const ui_box& p = *current_panel;
    panel_text text(p, 10);
    text_printf(p.right - 60, p.top + ui_settings.row_height, "%4.*f%s", u.decimals,
                x * u.factor, units[display_units.at == 1 ? 1 : 0][u.magnitude]);
  }
  return u.factor;
}

int plot_waveform(int navg, float* data, int m, int redraw, int remove_mean) {
  if (m < 1 || navg < 1 || !data || !current_panel || !(plot_ad > 0)) return 0;
  double mean = 0;
  if (remove_mean) {
    double s = 0;
    for (int i = 0; i < m; ++i) s += data[i];
    mean = s / m;
    const float fm = static_cast<float>(mean);
    for (int i = 0; i < m; ++i) data[i] -= fm;
  }
  const double v = 1.0 / (navg * plot_ad);
  const double amax = measure(data, m, v, mean, remove_mean != 0);
  draw_waveform(data, m, v, redraw, amax, 0.0);
  return 1;
}

int plot_int16(const int16_t* data, int n, int redraw, int a, int b) {
  if (n < 1 || !data || !current_panel) return 0;
  if (spectrum_mode) {
    const ui_box& p = *current_panel;
    const int range = std::max(a, 1);
    const int H = p.bottom - p.top;
    const int W = p.right - p.left;
    const int centre = centre_of(p);
    if (redraw == 1) {
      spectrum_top_level = *std::max_element(data, data + n);
      {
        panel_text text(p, 8);
        text_printf(p.right - 68, p.top - 3, label_per_hz ? "%3ddBLps" : "%3ddBSPL",
                    spectrum_top_level);
      }
      const double pitch = H * 10.0 / range;
      if (pitch >= 2)
        for (double d = pitch; p.top + d < p.bottom; d += pitch) {
          const int y = p.top + static_cast<int>(d);
          draw_line(p.left, y, p.left + 4, y, p.fg);
          draw_line(p.right - 4, y, p.right, y, p.fg);
        }
      edge_marks(p, centre, 8);
    }
    const double base = spectrum_top_level - range / 2;
    const double per_db = static_cast<double>(H) / range;
    trace(p, data, 1, n, static_cast<double>(W) / n,
          [&](int16_t x) { return centre - (x - base) * per_db; });
    axis_ticks(p, static_cast<double>(W) / std::max(b, 1));
    flush_lines();
    return 1;
  }
  if (!(plot_ad > 0)) return 0;
  const double v = 1.0 / plot_ad;
  const double amax = measure(data, n, v, 0, false);
  if (!(waveform_stats.pp > 0)) waveform_stats.pp = 1e-30f;
  draw_waveform(data, n, v, redraw, amax, 1.0);
  return 1;
}

int refresh_plot(void*) {
  if (current_panel) {
    const ui_box& p = *current_panel;
    flush_lines();
    fill_rect(p.left + 1, p.top + 1, p.right - 1, p.bottom - 1, p.bg);
  }
  restart_refresh();
  plot_redraw = 1;
  return ev_up;
}

int scope_length() {
  int m = npts / 8;
  if (probe_settings.scope >= m) m = std::min(probe_settings.scope, npts);
  return m;
}

void show_stim_name(const char* name) {
  const int rh = ui_settings.row_height;
  ui_box head = stimulus_panel;
  head.top = rh + 1;
  head.bottom = 2 * rh;
  ui_box spec = stimulus_spectrum_panel;
  spec.top = rh + 1;
  spec.bottom = 2 * rh;
  draw_box(&head);
  draw_box(&spec);
  const int cw = ui_settings.char_width > 0 ? ui_settings.char_width : 8;
  {
    panel_text text(head, std::max(1, (head.right - head.left - 4) / cw));
    text_printf(head.left + 4, 2 * rh - 3, "Stim: %s", name);
  }
  panel_text text(spec, 5);
  text_printf(spec.left + 4, 2 * rh - 3, "Spec:");
}

int show_stimulus(int keep, void* buffer, int type) {
  if (!buffer || (type != stimulus_int16 && type != stimulus_sums)) return 0;
  flush_lines();
  if (plot_redraw)
    for (ui_box* b : {&stimulus_panel, &stimulus_spectrum_panel})
      fill_rect(b->left + 1, b->top + 1, b->right - 1, b->bottom - 1, b->bg);
  const int m = scope_length();
  ui_box* const saved = current_panel;
  current_panel = &stimulus_panel;
  int half = 0;
  if (type == stimulus_sums) {
    float* sums = static_cast<float*>(buffer);
    plot_waveform(recorded_buffers, sums, m, plot_redraw, 1);
    half = float_spectrum(sums, 1);
    if (half) power_phase();
    if (keep && kept_average) std::copy(sums, sums + npts, kept_average);
  } else {
    const int16_t* samples = static_cast<const int16_t*>(buffer);
    plot_int16(samples, m, plot_redraw, 1, 1);
    half = spectrum_int16(samples, 0);
  }
  current_panel = saved;
  if (half) {
    stimulus_display = 1;
    spectrum_plot(probe_settings.FFTkHz, probe_settings.FFTdB, probe_settings.FFTref, plot_colour,
                  plot_redraw);
    stimulus_display = 0;
  }
  return half;
}

void draw_spectrum_values(const int16_t* values, int count, int khz, int db_range, int per_hz,
                          int redraw) {
  label_per_hz = per_hz;
  ui_box box = spectrum_box();
  if (redraw > 0) {
    flush_lines();
    fill_rect(box.left + 1, box.top + 1, box.right - 1, box.bottom - 1, box.bg);
  }
  if (count < 1) return;
  ui_box* const saved = current_panel;
  current_panel = &box;
  spectrum_mode = 1;
  plot_int16(values, count, redraw, db_range, khz);
  spectrum_mode = 0;
  current_panel = saved;
}

}  // namespace vesk
