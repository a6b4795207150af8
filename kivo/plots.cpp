#include "kivo/plots.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/file_names.h"
#include "dsp/spectrum_db.h"
#include "framework/plot_scale.h"
#include "framework/text_scope.h"
#include "kivo/layout.h"
#include "kivo/options.h"
#include "kivo/spectrum.h"
#include "kivo/measure.h"
#include "kivo/startup.h"

namespace kivo {

int plot_color = 15;
int plot_clear = 0;
int spectrum_mode = 0;
int plot_per_hz = 0;
ui_box* recal_spectrum_panel = nullptr;
int spectrum_forced_clear = 0;
waveform_values last_waveform = {};
double plot_ad_sensitivity = 1.0;
double plot_mp_sensitivity = 1.0;

namespace {

// Kept from the last autoscaled plot, so that a second trace overlays the first.
double last_full_scale = 1.0;  // display units over the panel height
double last_vscale = 1.0;      // pixels per count (or per dB)
double last_hscale = 1.0;      // pixels per sample
int spectrum_top = 0;          // dB at the top of the spectrum panel

// Texts of a plot in the panel's colours; the drawing state is put back afterwards.
struct panel_text : text_scope {
  explicit panel_text(const ui_box& p) : text_scope(p.fg, p.bg, 40) {}
};

bool pascal_display() { return display_units.at == 1; }

// Display units (mV or mPa) per volt.
double unit_factor() { return pascal_display() ? 1000.0 / plot_mp_sensitivity : 1000.0; }

int clip(int y, const ui_box& p) { return std::clamp(y, p.top + 1, p.bottom - 1); }

// A dotted line: a point every gap pixels.
void dotted_line(int x0, int x1, int y, int gap, int color) {
  for (int x = x0; x <= x1; x += gap) put_pixel(x, y, color);
}

// Tick marks (or dotted grid lines) every step pixels above and below the middle, up to half
// the height.
void amplitude_ticks(const ui_box& p, int middle, double step, bool grid) {
  if (!(step >= 1)) return;
  const int half = (p.bottom - p.top) / 2;
  for (double d = step; d <= half; d += step) {
    for (int y : {middle - static_cast<int>(d), middle + static_cast<int>(d)}) {
      if (grid) {
        dotted_line(p.left + 2, p.right - 2, y, 16, p.fg);
      } else {
        draw_line(p.left, y, p.left + 4, y, p.fg);
        draw_line(p.right - 4, y, p.right, y, p.fg);
      }
    }
  }
}

// Ticks of 4 pixels at the top and the bottom every step pixels from the left.
void x_ticks(const ui_box& p, double step) {
  if (!(step >= 1)) return;
  for (double d = step; p.left + 1 + d < p.right; d += step) {
    const int x = p.left + 1 + static_cast<int>(d);
    draw_line(x, p.top, x, p.top + 4, p.fg);
    draw_line(x, p.bottom, x, p.bottom - 4, p.fg);
  }
}

// The marks at the middle of both edges and the bottom line.
void frame_marks(const ui_box& p, int middle) {
  draw_line(p.left, middle, p.left + 8, middle, p.fg);
  draw_line(p.right - 8, middle, p.right, middle, p.fg);
  draw_line(p.left, p.bottom, p.right, p.bottom, ui_settings.frame_color);
}

// The pixels of one segment under the platform's line rule (from the first point, one
// pixel per step along the major axis, the minor coordinate the nearest to the ideal line
// with ties away from the first point, the final point left out), handed over as runs of
// one column: column, first row, last row.
template <class Run>
void segment_runs(int x1, int y1, int x2, int y2, Run run) {
  const long long dx = std::llabs(static_cast<long long>(x2) - x1);
  const long long dy = std::llabs(static_cast<long long>(y2) - y1);
  const int sx = x2 >= x1 ? 1 : -1, sy = y2 >= y1 ? 1 : -1;
  const bool x_major = dx >= dy;
  const long long major = x_major ? dx : dy, minor = x_major ? dy : dx;
  if (major == 0) return;
  if (x_major) {
    // The row offset of step k, (2 k minor + major) / (2 major), as quotient and remainder.
    const long long den = 2 * major, inc = 2 * minor;
    long long off = 0, rem = major;
    for (long long k = 0; k < major; ++k) {
      const int y = static_cast<int>(y1 + sy * off);
      run(static_cast<int>(x1 + sx * k), y, y);
      rem += inc;
      if (rem >= den) rem -= den, ++off;
    }
    return;
  }
  // Steep: the steps k whose offset is j, 2 major j - major <= 2 k minor < 2 major j + major,
  // make one run of column x1 + sx j.
  const auto first_step = [&](long long j) {
    if (minor == 0) return j == 0 ? 0LL : major;
    const long long num = 2 * major * j - major;  // the least k with 2 k minor >= num
    const long long k = num <= 0 ? 0 : (num + 2 * minor - 1) / (2 * minor);
    return std::min(k, major);
  };
  for (long long j = 0; j <= minor; ++j) {
    const long long k0 = first_step(j), k1 = first_step(j + 1);
    if (k1 <= k0) continue;
    const int a = static_cast<int>(y1 + sy * k0), b = static_cast<int>(y1 + sy * (k1 - 1));
    run(static_cast<int>(x1 + sx * j), std::min(a, b), std::max(a, b));
  }
}
}  // namespace

int draw_trace_points(const plat::point* pts, int n, int colour) {
  if (!pts || n < 2) return 0;
  int x0 = pts[0].x, x1 = pts[0].x;
  for (int i = 1; i < n; ++i) {
    x0 = std::min(x0, pts[i].x);
    x1 = std::max(x1, pts[i].x);
  }
  const long long columns = static_cast<long long>(x1) - x0 + 1;
  // Each column's pixels must be one run (a trace drawn from left to right gives that);
  // otherwise, or for a trace wider than any screen, the polyline is drawn as it is.
  bool runs_only = columns <= 65536;
  static std::vector<int> lo, hi;
  if (runs_only) {
    lo.assign(static_cast<size_t>(columns), INT_MAX);
    hi.assign(static_cast<size_t>(columns), INT_MIN);
    for (int i = 1; i < n && runs_only; ++i)
      segment_runs(pts[i - 1].x, pts[i - 1].y, pts[i].x, pts[i].y, [&](int x, int a, int b) {
        int& l = lo[static_cast<size_t>(x - x0)];
        int& h = hi[static_cast<size_t>(x - x0)];
        if (l > h) {
          l = a;
          h = b;
        } else if (b < l - 1 || a > h + 1) {
          runs_only = false;
        } else {
          l = std::min(l, a);
          h = std::max(h, b);
        }
      });
  }
  flush_lines();  // what was drawn before the trace stays under it
  if (!runs_only) {
    for (int i = 1; i < n; ++i) draw_line(pts[i - 1].x, pts[i - 1].y, pts[i].x, pts[i].y, colour);
    flush_lines();
    return 0;
  }
  // A column run walks the back buffer a row at a time, so the pixels go out a band of 16
  // columns (a cache line of pixels) at a time, row by row: each band's columns as bits,
  // switched on at their first row and off after their last.
  constexpr int band = 16;
  static std::vector<uint16_t> flips;
  for (long long c0 = 0; c0 < columns; c0 += band) {
    const int c1 = static_cast<int>(std::min<long long>(columns, c0 + band));
    int top = INT_MAX, bottom = INT_MIN;
    for (int c = static_cast<int>(c0); c < c1; ++c)
      if (lo[c] <= hi[c]) {
        top = std::min(top, lo[c]);
        bottom = std::max(bottom, hi[c]);
      }
    if (top > bottom) continue;
    flips.assign(static_cast<size_t>(bottom - top) + 2, 0);
    for (int c = static_cast<int>(c0); c < c1; ++c)
      if (lo[c] <= hi[c]) {
        const uint16_t bit = static_cast<uint16_t>(1u << (c - c0));
        flips[static_cast<size_t>(lo[c] - top)] ^= bit;
        flips[static_cast<size_t>(hi[c] - top) + 1] ^= bit;
      }
    unsigned on = 0;
    for (int y = top; y <= bottom; ++y) {
      on ^= flips[static_cast<size_t>(y - top)];
      for (unsigned m = on; m; m &= m - 1)
        put_pixel(x0 + static_cast<int>(c0) + __builtin_ctz(m), y, colour);
    }
  }
  return 1;
}

namespace {

template <class T>
void trace(const ui_box& p, const T* values, int count, double offset, double vscale,
           double hscale, bool stems) {
  const int middle = (p.top + p.bottom) / 2;
  auto point_y = [&](int i) {
    return clip(static_cast<int>(middle - (values[i] - offset) * vscale), p);
  };
  static std::vector<plat::point> pts;
  pts.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    pts[i] = {i == 0 ? p.left + 1 : p.left + 1 + static_cast<int>(i * hscale), point_y(i)};
  draw_trace_points(pts.data(), count, plot_color);
  if (stems)
    for (int i = 0; i < count; ++i) {
      const int x = p.left + 1 + static_cast<int>(i * hscale);
      draw_line(x, p.bottom - 8, x, point_y(i), plot_color);
    }
}

// The statistics of a waveform of count values at e volts per count.
template <class T>
void measure(const T* values, int count, double e, int64_t* lo, int64_t* hi) {
  int64_t mn = values[0], mx = values[0];
  double sum = 0, sum2 = 0;
  for (int i = 0; i < count; ++i) {
    const int64_t v = values[i];
    mn = std::min(mn, v);
    mx = std::max(mx, v);
    sum += static_cast<double>(v);
    sum2 += static_cast<double>(v) * static_cast<double>(v);
  }
  last_waveform.mean = static_cast<float>(sum / count * e);
  last_waveform.mean_milli = last_waveform.mean * 1000.0f;
  last_waveform.rms = static_cast<float>(std::sqrt(sum2 / count) * e);
  last_waveform.max = static_cast<float>(mx * e);
  last_waveform.min = static_cast<float>(mn * e);
  last_waveform.pp = mx > mn ? static_cast<float>((mx - mn) * e) : 1e-30f;
  *lo = mn;
  *hi = mx;
}

// A waveform at e volts per count into the current panel: with autoscale a new scale with
// edge ticks (or grid lines), else the scale of the plot before.
template <class T>
int plot_waveform(const T* values, int count, double e, int autoscale, bool grid) {
  if (count <= 0 || !current_plot_panel) return 0;
  const ui_box& p = *current_plot_panel;
  int64_t mn, mx;
  measure(values, count, e, &mn, &mx);
  const int middle = (p.top + p.bottom) / 2;
  const int H = p.bottom - p.top;
  panel_text text(p);
  if (autoscale) {
    const int64_t big = std::max(mn < 0 ? -mn : mn, mx < 0 ? -mx : mx);
    int n = static_cast<int>(std::clamp<int64_t>(2 * big, 1, INT_MAX / 2));
    double scale = e;
    const double step = amp_scale_step(&scale, &n);
    last_full_scale = scale * unit_factor();
    if (step <= 10) {
      const int decimals = step > 0.5 ? 0 : step > 0.05 ? 1 : step > 0.005 ? 2 : 3;
      text_printf(p.left + 4, p.top + ui_settings.line_height, "%.*f", decimals, step);
    }
    amplitude_ticks(p, middle, nice_pixel_step(H * step / last_full_scale), grid);
    last_vscale = static_cast<double>(H) / n;
  }
  amp_label(last_full_scale);
  const double hscale = static_cast<double>(p.right - p.left) / count;
  last_hscale = hscale;
  frame_marks(p, middle);
  x_ticks(p, nice_pixel_step(sample_rate * hscale / 1000.0));
  trace(p, values, count, 0.0, last_vscale, hscale, false);
  flush_lines();
  invalidate_rect(p.left, p.top, p.right - p.left + 1, p.bottom - p.top + 1);
  return 1;
}

// dB values into the current panel, spanning level_range dB below the top level; the
// panel's width spans `span` values, of which the first count are drawn.
int plot_levels(const int16_t* values, int count, int span, int axes, int level_range,
                int x_range) {
  if (!current_plot_panel || count <= 0 || span <= 0) return 0;
  const ui_box& p = *current_plot_panel;
  const int R = std::max(level_range, 1);
  const int middle = (p.top + p.bottom) / 2;
  const int H = p.bottom - p.top;
  if (axes > 0) {
    spectrum_top = *std::max_element(values, values + count) + 6;
    {
      panel_text text(p);
      text_printf(p.right - 9 * ui_settings.char_width, p.top + ui_settings.line_height,
                  plot_per_hz ? "%3ddBLps" : "%3ddBSPL", spectrum_top);
    }
    const double grid = nice_pixel_step(H * 10.0 / R);
    if (grid >= 1)
      for (double d = grid; p.top + d < p.bottom; d += grid)
        dotted_line(p.left + 2, p.right - 2, p.top + static_cast<int>(d), 16, p.fg);
    frame_marks(p, middle);
    dotted_line(p.left + 2, p.right - 2, middle, 4, p.fg);
  }
  last_vscale = static_cast<double>(H) / R;
  const double hscale = static_cast<double>(p.right - p.left) / span;
  last_hscale = hscale;
  x_ticks(p, nice_pixel_step(static_cast<double>(p.right - p.left) / std::max(x_range, 1)));
  if (count > 0) trace(p, values, count, spectrum_top - R / 2, last_vscale, hscale, axes < 0);
  flush_lines();
  invalidate_rect(p.left, p.top, p.right - p.left + 1, p.bottom - p.top + 1);
  return 1;
}

}  // namespace

void set_plot_sensitivities(double ad, double mp) {
  // A sensitivity still to be taken from the sound card (0) would make every scale infinite.
  if (std::isfinite(ad) && ad > 0) plot_ad_sensitivity = ad;
  if (std::isfinite(mp) && mp > 0) plot_mp_sensitivity = mp;
}

double nice_pixel_step(double x) { return tick_pixel_step(x, screen_width); }

double amp_scale_step(double* scale, int* n) { return amplitude_step(scale, n, unit_factor()); }

void amp_label(double x) {
  if (!current_plot_panel) return;
  const ui_box& p = *current_plot_panel;
  static const char* const units[2][3] = {{"uV ", "mV ", " V "}, {"uPa", "mPa", " Pa"}};
  const plot_scale::amplitude_unit u = plot_scale::unit_for(x);
  panel_text text(p);
  text_printf(p.right - 9 * ui_settings.char_width, p.top + ui_settings.line_height, "%5.*f%s",
              u.decimals, x * u.factor, units[pascal_display() ? 1 : 0][u.magnitude]);
}

int max_abs4(int a, int b, int c, int d) { return std::max(std::max(a, b), std::max(c, d)); }

int plot_average(int divisor, const int32_t* sums, int count, int autoscale) {
  if (count <= 0 || divisor == 0) return 0;
  return plot_waveform(sums, count, 1.0 / (static_cast<double>(divisor) * plot_ad_sensitivity),
                       autoscale, false);
}

int plot_trace16(const int16_t* values, int count, int axes, int level_range, int x_range) {
  if (count <= 0) return 0;
  if (spectrum_mode) return plot_levels(values, count, count, axes, level_range, x_range);
  return plot_waveform(values, count, 1.0 / plot_ad_sensitivity, axes > 0, true);
}

void plot_spectrum_db(int range_khz, int level_range, int per_hz, int colour, int clear) {
  const int N = fft_size;
  if (N < 2 || sample_rate <= 0) return;
  plot_per_hz = per_hz;
  plot_color = colour;
  plot_clear = clear;
  // Entries 0 .. N/2 hold powers; each dB value goes in place over entries already read.
  int16_t* values = reinterpret_cast<int16_t*>(spec_work);
  const double L = spectrum_length();
  int converted, span;
  if (range_khz < 3) {
    const double offset = per_hz ? 10.0 * std::log10(L / sample_rate) : 0.0;
    converted = N / 2 + 1;
    for (int i = 0; i < converted; ++i)
      values[i] = db16(i == 0 ? 1e-20 : spec_work[i], offset);
    span = round_to_int(range_khz * 1000.0 * N / sample_rate);
  } else {
    const double offset = per_hz ? 10.0 * std::log10(L / 2 / sample_rate) : 0.0;
    converted = N / 4;
    for (int i = 0; i < N / 2; i += 2)
      values[i / 2] =
          db16(i == 0 ? 1e-20 : static_cast<double>(spec_work[i]) + spec_work[i + 1], offset);
    span = round_to_int(range_khz * 1000.0 * (N / 2) / sample_rate);
  }
  // Never past the values that hold levels (a range beyond Nyquist stops there).
  const int count = std::min(span, converted);

  ui_box* panel = recal_spectrum_panel ? recal_spectrum_panel : &spectrum_panel;
  if (clear > 0) fill_rect(panel->left + 1, panel->top + 1, panel->right - 1, panel->bottom - 1,
                           panel->bg);
  if (spectrum_forced_clear) plot_clear = 1;
  ui_box* saved_panel = current_plot_panel;
  current_plot_panel = panel;
  spectrum_mode = 1;
  const int bottom = panel->bottom;
  panel->bottom -= ui_settings.line_height;
  if (span > 0) plot_levels(values, count, span, plot_clear, level_range, range_khz);
  panel->bottom = bottom;
  draw_x_labels(0, range_khz, 0, "kHz");
  flush_lines();
  current_plot_panel = saved_panel;
  spectrum_mode = 0;
  plot_clear = 0;
}

void draw_x_labels(double start, double span, int from_origin, const char* unit) {
  if (!current_plot_panel) return;
  const ui_box& p = *current_plot_panel;
  const int cw = ui_settings.char_width;
  const int y = p.bottom - 1;
  panel_text text(p);
  const int unit_x = p.right - cw / 2 - static_cast<int>(std::strlen(unit)) * cw;
  text_printf(unit_x, y, "%s", unit);
  if (!(span > 0)) return;
  const int digits = span < 20 ? 1 : span < 200 ? 2 : 3;
  const double b = (p.right - p.left) / span;
  const double m = label_step(b, cw, digits);
  for (int j = from_origin ? 0 : 1;; ++j) {
    const double v = start + j * m;
    if (v > start + span + 1e-9) break;
    const int centre = p.left + 1 + static_cast<int>((v - start) * b);
    char label[32];
    int len = std::snprintf(label, sizeof label, "%.*f", m < 1 ? 1 : 0, v);
    auto fits = [&] { return centre + len * cw / 2 <= unit_x - cw / 2; };
    if (!fits()) len = std::snprintf(label, sizeof label, "%.0f", v);
    if (!fits()) break;
    text_printf(std::max(p.left + 2, centre - len * cw / 2), y, "%s", label);
  }
}

}  // namespace kivo
