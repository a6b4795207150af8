// The plots against the samples they show: where the trace lies in its panel for the
// pressure or voltage put in, the scale labels, the ticks' labels, the measured values, and
// a measurement screen dumped to PostScript and rendered back by Ghostscript.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dump_reader.h"
#include "fw_harness.h"
#include "kivo/layout.h"
#include "kivo/mictrans.h"
#include "kivo/plots.h"
#include "kivo/spectrum.h"
#include "kivo/measure.h"
#include "kivo/startup.h"
#include "kivo_test_util.h"
#include "platform/crt.h"

namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kTrace = 12;  // a colour the layout does not use

class Plots : public fwt::Fixture {
 protected:
  void SetUp() override {
    fwt::Fixture::SetUp();
    kt::startup_values().restore();
    get_screen_size(&kivo::screen_width, &kivo::screen_height);
    saved_npts = kivo::npts;
    saved_rate = kivo::sample_rate;
    saved_units = kivo::display_units.at;
    kivo::npts = 2048;
    kivo::sample_rate = 32000;
    kivo::display_units.at = 0;
    kivo::set_plot_sensitivities(1e6, 0.05);
    kivo::layout_screen();
    kivo::current_plot_panel = &kivo::plot_panel;
    kivo::plot_color = kTrace;
  }
  void TearDown() override {
    kivo::spectrum_buffers(0);
    kivo::npts = saved_npts;
    kivo::sample_rate = saved_rate;
    kivo::display_units.at = saved_units;
    kivo::recal_spectrum_panel = nullptr;
    kt::startup_values().restore();
    fwt::Fixture::TearDown();
  }
  // Whether the trace colour lies within rows y - 1 .. y + 1 of column x.
  static bool trace_near(int x, int y) {
    for (int d = -1; d <= 1; ++d)
      if (fwt::pixel(x, y + d) == kTrace) return true;
    return false;
  }
  // No trace-coloured pixel outside the box's inside.
  static int trace_outside(const ui_box& b) {
    int outside = 0;
    for (int y = 0; y < kivo::screen_height; ++y)
      for (int x = 0; x < kivo::screen_width; ++x)
        if (fwt::pixel(x, y) == kTrace && !(x > b.left && x < b.right && y > b.top && y < b.bottom))
          ++outside;
    return outside;
  }
  static int rightmost_trace(const ui_box& b) {
    int right = -1;
    for (int x = b.left; x <= b.right; ++x)
      for (int y = b.top; y <= b.bottom; ++y)
        if (fwt::pixel(x, y) == kTrace) right = x;
    return right;
  }
  int saved_npts = 0, saved_rate = 0, saved_units = 0;
};

// Four cycles of a sine of 1.23 mV per sweep, summed over 8 sweeps: the scale becomes the
// next round full range, 2.5 mV over the panel height.
TEST_F(Plots, AveragedSumsFillTheirPanelOnARoundScale) {
  const int count = 512, sweeps = 8;
  const double peak_v = 1.23e-3, ad = 1e6;
  std::vector<int32_t> sums(count);
  for (int i = 0; i < count; ++i)
    sums[i] = static_cast<int32_t>(std::lround(sweeps * peak_v * ad * std::sin(2 * kPi * 4 * i / count)));
  ASSERT_EQ(kivo::plot_average(sweeps, sums.data(), count, 1), 1);
  kivo::draw_x_labels(0, count * 1000.0 / kivo::sample_rate, 1, "ms");
  const ui_box& p = kivo::plot_panel;
  const double full_scale = 2.5e-3;  // volts over the panel's height
  const int middle = (p.top + p.bottom) / 2, H = p.bottom - p.top;
  for (int i = 0; i < count; i += 7) {
    const int x = p.left + 1 + i * (p.right - p.left) / count;
    const double v = sums[i] / (sweeps * ad);
    const int y = static_cast<int>(middle - v / full_scale * H);
    if (y > p.bottom - ui_settings.line_height) continue;  // under the time labels
    EXPECT_TRUE(trace_near(x, y)) << "sample " << i << " at " << x << "," << y;
  }
  EXPECT_EQ(trace_outside(p), 0);
  EXPECT_TRUE(fwt::screen_has_text("  2.5mV "));
  EXPECT_TRUE(fwt::screen_has_text("0.5"));  // the tick step, mV
  for (const char* label : {"ms", "0", "5", "10", "15"}) EXPECT_TRUE(fwt::screen_has_text(label)) << label;
  EXPECT_NEAR(kivo::last_waveform.max, peak_v, 1e-8);
  EXPECT_NEAR(kivo::last_waveform.min, -peak_v, 1e-8);
  EXPECT_NEAR(kivo::last_waveform.pp, 2 * peak_v, 1e-8);
  EXPECT_NEAR(kivo::last_waveform.rms, peak_v / std::sqrt(2.0), 1e-8);
  EXPECT_NEAR(kivo::last_waveform.mean, 0.0, 1e-9);
}

TEST_F(Plots, SecondTraceOverlaysOnTheFirstScale) {
  const int count = 400;
  std::vector<int32_t> a(count), b(count);
  for (int i = 0; i < count; ++i) {
    a[i] = static_cast<int32_t>(std::lround(3000 * std::sin(2 * kPi * i / count)));
    b[i] = a[i] / 3;
  }
  kivo::plot_average(1, a.data(), count, 1);
  const ui_box& p = kivo::plot_panel;
  const int x = p.left + 1 + 100 * (p.right - p.left) / count;  // the peak, sample 100
  int ya = -1;
  for (int y = p.top; y <= p.bottom && ya < 0; ++y)
    if (fwt::pixel(x, y) == kTrace) ya = y;
  draw_box(&kivo::plot_panel);
  kivo::plot_average(1, b.data(), count, 0);
  int yb = -1;
  for (int y = p.top; y <= p.bottom && yb < 0; ++y)
    if (fwt::pixel(x, y) == kTrace) yb = y;
  const int middle = (p.top + p.bottom) / 2;
  ASSERT_GT(ya, p.top);
  EXPECT_NEAR(middle - yb, (middle - ya) / 3.0, 1.5);
  // Autoscaled, B would fill the panel as A did.
  draw_box(&kivo::plot_panel);
  kivo::plot_average(1, b.data(), count, 1);
  EXPECT_FALSE(trace_near(x, yb));
}

TEST_F(Plots, IdenticalSamplesGiveTheSmallestScale) {
  std::vector<int32_t> zeros(300, 0);
  kivo::plot_average(1, zeros.data(), 300, 1);
  EXPECT_EQ(kivo::last_waveform.pp, 1e-30f);
  // One count at 1e6 counts per volt: 1 uV.
  EXPECT_TRUE(fwt::screen_has_text("  1.0uV "));
  EXPECT_EQ(kivo::plot_average(0, zeros.data(), 300, 1), 0);
  EXPECT_EQ(kivo::plot_average(1, zeros.data(), 0, 1), 0);
}

TEST_F(Plots, PascalDisplayScalesThroughTheMicrophone) {
  kivo::display_units.at = 1;
  std::vector<int16_t> v(256);
  // 1.23 mV peak = 24.6 mPa at 0.05 V/Pa; 49.2 mPa peak to peak rounds up to 50 mPa.
  for (int i = 0; i < 256; ++i) v[i] = static_cast<int16_t>(std::lround(1230 * std::sin(2 * kPi * i / 64)));
  ASSERT_EQ(kivo::plot_trace16(v.data(), 256, 1, 0, 0), 1);
  EXPECT_TRUE(fwt::screen_has_text("   50mPa"));
  EXPECT_NEAR(kivo::last_waveform.rms, 1.23e-3 / std::sqrt(2.0), 1e-6);
  const ui_box& p = kivo::plot_panel;
  const int middle = (p.top + p.bottom) / 2, H = p.bottom - p.top;
  const int x = p.left + 1 + 16 * (p.right - p.left) / 256;  // a peak
  EXPECT_TRUE(trace_near(x, static_cast<int>(middle - 24.6 / 50 * H)));
  EXPECT_EQ(kivo::plot_trace16(v.data(), 0, 1, 0, 0), 0);
}

// A tone of known pressure, plotted from the spectrum workspace in the large panel.
class SpectrumPlot : public Plots {
 protected:
  void SetUp() override {
    Plots::SetUp();
    kivo::work_sensitivities.AD_sensitivity = 1e7f;
    kivo::work_sensitivities.MP_sensitivity = 0.05f;
    kivo::set_mic_transfer("");
    kivo::swap_panels();  // the spectrum panel takes the large area
  }
  // Tones of peak pressure a (Pa) on the given bins of 2048 at 32 kHz.
  static void analyse(std::vector<int> bins, double a) {
    std::vector<int16_t> v(2048);
    for (int t = 0; t < 2048; ++t) {
      double x = 0;
      for (int k : bins) x += a * 0.05 * 1e7 * std::sin(2 * kPi * k * t / 2048);
      v[t] = static_cast<int16_t>(std::lround(x));
    }
    ASSERT_EQ(kivo::spectrum_int16(v.data(), 0), 1024);
  }
  static std::string top_label(double level, const char* unit) {
    char s[32];
    std::snprintf(s, sizeof s, "%3d%s", static_cast<int>(std::trunc(level + 0.5)) + 6, unit);
    return s;
  }
  // The trace's highest point in column x (or -1).
  static int peak_y(int x) {
    const ui_box& p = kivo::spectrum_panel;
    for (int y = p.top; y <= p.bottom; ++y)
      if (fwt::pixel(x, y) == kTrace) return y;
    return -1;
  }
  const double level = 20 * std::log10(0.02 / (std::sqrt(2.0) * 20e-6));
};

TEST_F(SpectrumPlot, ToneSitsAtItsFrequencyAndLevel) {
  analyse({256}, 0.02);  // 4 kHz
  kivo::plot_spectrum_db(8, 40, 0, kTrace, 1);
  const ui_box& p = kivo::spectrum_panel;
  EXPECT_TRUE(fwt::screen_has_text(top_label(level, "dBSPL")));
  for (const char* label : {"kHz", "1", "4", "7"}) EXPECT_TRUE(fwt::screen_has_text(label)) << label;
  // The panel spans 40 dB from the top level down over its height less the label row.
  const int top_level = static_cast<int>(std::trunc(level + 0.5)) + 6;
  const int H = p.bottom - ui_settings.line_height - p.top;
  const int x = p.left + 1 + static_cast<int>(4000.0 / 8000 * (p.right - p.left));
  int best = 1 << 30;
  for (int dx = -2; dx <= 2; ++dx)
    if (peak_y(x + dx) >= 0) best = std::min(best, peak_y(x + dx));
  EXPECT_NEAR(best, p.top + (top_level - level) / 40 * H, 2.0);
  EXPECT_EQ(trace_outside(p), 0);
  EXPECT_EQ(kivo::current_plot_panel, &kivo::plot_panel);  // put back
  EXPECT_EQ(kivo::spectrum_mode, 0);
  EXPECT_EQ(kivo::plot_clear, 0);
}

// From 3 kHz on, each shown value sums a pair of bins: two equal tones in one pair read 3 dB
// more; at 2 kHz every bin stands alone.
TEST_F(SpectrumPlot, WideRangesSumBinPairs) {
  analyse({256, 257}, 0.02);
  kivo::plot_spectrum_db(8, 40, 0, kTrace, 1);
  EXPECT_TRUE(fwt::screen_has_text(top_label(level + 10 * std::log10(2.0), "dBSPL")));
  analyse({64, 65}, 0.02);
  kivo::plot_spectrum_db(2, 40, 0, kTrace, 1);
  EXPECT_TRUE(fwt::screen_has_text(top_label(level, "dBSPL")));
  const ui_box& p = kivo::spectrum_panel;
  const int x = p.left + 1 + static_cast<int>(1000.0 / 2000 * (p.right - p.left));
  EXPECT_GE(std::max(peak_y(x), peak_y(x + 1)), 0);
}

TEST_F(SpectrumPlot, PerHertzReference) {
  analyse({256}, 0.02);
  kivo::plot_spectrum_db(8, 40, 1, kTrace, 1);
  // Per hertz: 10 log10(bin pair width) lower, over pairs of 2 x 15.625 Hz.
  EXPECT_TRUE(fwt::screen_has_text(top_label(level - 10 * std::log10(31.25), "dBLps")));
}

TEST_F(SpectrumPlot, StemsIntoTheAxesThere) {
  analyse({256}, 0.02);
  kivo::plot_spectrum_db(8, 40, 0, kTrace, 1);
  analyse({256}, 0.02);
  kivo::plot_color = 0;
  kivo::plot_spectrum_db(8, 40, 0, 13, -1);
  const ui_box& p = kivo::spectrum_panel;
  const int x = p.left + 1 + static_cast<int>(4000.0 / 8000 * (p.right - p.left));
  const int y = p.bottom - ui_settings.line_height - 20;  // low in the panel, above the base
  bool stem = false;
  for (int dx = -2; dx <= 2; ++dx) stem = stem || fwt::pixel(x + dx, y) == 13;
  EXPECT_TRUE(stem);
}

// A range beyond Nyquist shows the levels up to Nyquist and nothing past them.
TEST_F(SpectrumPlot, RangeBeyondNyquistStopsAtNyquist) {
  analyse({900}, 0.02);
  kivo::plot_spectrum_db(20, 80, 0, kTrace, 1);
  const ui_box& p = kivo::spectrum_panel;
  EXPECT_LE(rightmost_trace(p), p.left + 1 + 16000.0 / 20000 * (p.right - p.left) + 2);
  EXPECT_EQ(trace_outside(p), 0);
}

TEST_F(SpectrumPlot, RecalibrationPanelTakesTheSpectrum) {
  ui_box small = kivo::stimulus_spectrum_panel;
  kivo::recal_spectrum_panel = &small;
  analyse({256}, 0.02);
  kivo::plot_spectrum_db(8, 40, 0, kTrace, 1);
  EXPECT_EQ(trace_outside(small), 0);
  EXPECT_GT(rightmost_trace(small), small.left);
}

TEST(PlotScales, TickSpacingOnA640PixelScreen) {
  struct Case {
    double x, want;
  } cases[] = {{0.001, 6}, {0.01, 10}, {0.03, 6}, {3, 6}, {7, 7}, {50, 10}, {100, 10}, {300, 300}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(kivo::tick_pixel_step(c.x, 640), c.want) << c.x;
}

TEST(PlotScales, AmplitudeStepsRoundTheRangeUp) {
  // 2468 counts of 1 uV: 2.468 mV rounds up to 2.5 mV, ticks every 0.5 mV.
  double scale = 1e-6;
  int n = 2468;
  EXPECT_DOUBLE_EQ(kivo::amplitude_step(&scale, &n, 1000), 0.5);
  EXPECT_EQ(n, 2500);
  EXPECT_NEAR(scale, 2.5e-3, 1e-15);
  // In pascals at 0.05 V/Pa: 49.36 mPa rounds to 50, ticks every 5.
  scale = 1e-6;
  n = 2468;
  EXPECT_DOUBLE_EQ(kivo::amplitude_step(&scale, &n, 1000 / 0.05), 5.0);
  EXPECT_EQ(n, 2500);
  // 7.1 mV: ticks of 1 mV; 1.5 mV: ticks of 0.2.
  scale = 1e-6;
  n = 7100;
  EXPECT_DOUBLE_EQ(kivo::amplitude_step(&scale, &n, 1000), 1.0);
  EXPECT_EQ(n, 7100);
  scale = 1e-6;
  n = 1500;
  EXPECT_NEAR(kivo::amplitude_step(&scale, &n, 1000), 0.2, 1e-12);
}

TEST(PlotScales, LabelSteps) {
  EXPECT_EQ(kivo::label_step(32.4, 8, 1), 1);    // 16 ms over 519 pixels
  EXPECT_EQ(kivo::label_step(3, 8, 1), 10);
  EXPECT_EQ(kivo::label_step(0.3, 8, 1), 100);
  EXPECT_EQ(kivo::label_step(130, 8, 1), 0.5);
  EXPECT_EQ(kivo::label_step(10, 8, 2), 5);
}

// A measurement screen (panels, a waveform, a spectrum, texts) dumped as colour EPS and
// rendered by Ghostscript: every pixel of the screen comes back in its printed colour.
std::string find_gs() {
  for (const auto& d : plat::split_path_list(plat::env("PATH"))) {
    const fs::path p = fs::path(d) / "gs";
    if (!d.empty() && fs::exists(p)) return p.string();
  }
  return "";
}

// The printed colour of a screen colour: the dark half prints as paper.
uint32_t printed_rgb(int n) {
  static const char* const ink[8] = {"000", "009", "080", "064", "900", "606", "840", "333"};
  if (n < 8) return 0xFFFFFF;
  auto v = [](char h) { return (h >= 'A' ? h - 'A' + 10 : h - '0') * 17; };
  const char* t = ink[n - 8];
  return v(t[0]) | (v(t[1]) << 8) | (v(t[2]) << 16);
}

TEST_F(SpectrumPlot, MeasurementScreenDumpRendersInGhostscript) {
  const std::string gs = find_gs();
  if (gs.empty()) GTEST_SKIP() << "Ghostscript (gs) is not installed";
  kivo::layout_screen();
  ui_box& cond = kivo::condition_panel;
  set_text_colors(cond.fg, cond.bg);
  ui_settings.field_width = 40;
  text_printf(cond.left + 4, cond.top + ui_settings.line_height, "F2/F1 = 4000/3333 = 1.200");
  std::vector<int32_t> sums(2048);
  for (int i = 0; i < 2048; ++i) sums[i] = static_cast<int32_t>(20000 * std::sin(2 * kPi * 12 * i / 2048));
  kivo::plot_color = 14;
  kivo::plot_average(4, sums.data(), 2048, 1);
  kivo::draw_x_labels(0, 64, 1, "ms");
  analyse({256, 400}, 0.02);
  kivo::plot_spectrum_db(8, 40, 0, 15, 1);
  flush_lines();

  const std::string dir = fwt::temp_dir();
  const std::string eps = dir + "/screen.eps", ppm = dir + "/screen.ppm";
  set_print_orientation(0);
  write_eps_color(eps.c_str());
  const double dpi = 64;
  const std::string cmd = plat::shell_quote(gs) +
                          " -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -dDEVICEWIDTHPOINTS=612"
                          " -dDEVICEHEIGHTPOINTS=792 -dFIXEDMEDIA -dInterpolateControl=0 -r64"
                          " -sOutputFile=" + plat::shell_quote(ppm) + " " + plat::shell_quote(eps) +
                          " > nul";
  ASSERT_EQ(plat::run_command(cmd), 0) << cmd;
  fwt::ppm_image img;
  ASSERT_TRUE(fwt::read_ppm(ppm, img));
  const int W = kivo::screen_width, H = kivo::screen_height;
  const double k = dpi / 72.0;
  int bad = 0, inked = 0;
  for (int x = 0; x < W; ++x)
    for (int y = 0; y < H; ++y) {
      // Landscape: the screen turned a quarter and fitted into the page's margins.
      const double u = (H - 1 - y + 0.5) / H, v = 1 - (x + 0.5) / W;
      const int dx = static_cast<int>(std::floor((36 + 540 * u) * k));
      const int dy = static_cast<int>(std::floor((792 - (36 + 720 * v)) * k));
      const uint32_t want = printed_rgb(fwt::pixel(x, y));
      inked += want != 0xFFFFFF;
      if (img.at(dx, dy) != want && ++bad < 5)
        ADD_FAILURE() << "screen " << x << "," << y << " colour " << fwt::pixel(x, y);
    }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(inked, 1000);  // traces, frames and texts did print
  fs::remove_all(dir);
}

}  // namespace
