// The plots of the measurement screen: rounded scales and their labels, the waveform
// statistics, traces kept inside their panels, overlays on the kept scale, the plot length
// from the scope setting, the stimulus panels and the spectrum's frequency range.
#include <gtest/gtest.h>

#include <numeric>

#include "screen_test_util.h"

namespace {

using namespace vesk;

class Plots : public vt::Screen {
 protected:
  // The top row of the box holding a pixel of the colour.
  static int topmost(const ui_box& b, int colour) {
    flush_lines();
    for (int y = b.top + 1; y < b.bottom; ++y)
      for (int x = b.left + 1; x < b.right; ++x)
        if (fwt::pixel(x, y) == colour) return y;
    return b.bottom;
  }
};

TEST_F(Plots, ScalesRoundTheFullScaleUp) {
  display_units.at = 0;  // mV
  struct { double millivolts, tick, full; } cases[] = {
      {3.7, 0.5, 3.7}, {0.26, 0.05, 0.26}, {7.1, 1.0, 7.1}, {1.5, 0.2, 1.5},
      {2.468, 0.5, 2.5}, {9.71, 1.0, 9.8}, {0.0213, 0.005, 0.022}};
  for (const auto& c : cases) {
    double v = 1e-9;  // volts per count
    double range = c.millivolts * 1e6;
    EXPECT_NEAR(nice_scale(&v, &range), c.tick, 1e-12) << c.millivolts;
    EXPECT_NEAR(v * 1000, c.full, 1e-9) << c.millivolts;
    EXPECT_EQ(range, std::round(range)) << "the range is a whole count";
    EXPECT_NEAR(range, c.full * 1e6, 1) << c.millivolts;
  }
  // In pascals through 0.05 V/Pa, a range of 1 mV is 20 mPa.
  display_units.at = 1;
  set_plot_sensitivities(working_sensitivities.AD, 0.05);
  double v = 1e-6, range = 1000;
  nice_scale(&v, &range);
  EXPECT_NEAR(v * display_factor(), 20.0, 1e-9);
  EXPECT_STREQ(display_unit_text(), "mPa");
  current_panel = &response_panel;
  EXPECT_EQ(scale_label(20.0), 1.0);
  EXPECT_TRUE(fwt::screen_has_text("  20mPa"));
  struct { double x, factor; const char* text; } labels[] = {
      {0.26, 1000, "260uPa"}, {3.7, 1, " 3.7mPa"}, {1500, 0.001, " 1.5 Pa"}, {0.00042, 1000, "0.42uPa"}};
  for (const auto& l : labels) {
    draw_box(&response_panel);
    EXPECT_EQ(scale_label(l.x), l.factor) << l.x;
    EXPECT_TRUE(fwt::screen_has_text(l.text)) << l.text;
  }
}

TEST_F(Plots, FlatZeroBufferIsACentredLine) {
  std::vector<float> zeros(256, 0.0f);
  const ui_box& p = response_panel;
  draw_box(&response_panel);
  plot_colour = 14;
  ASSERT_EQ(plot_waveform(1, zeros.data(), 256, 1, 0), 1);
  EXPECT_EQ(waveform_stats.pp, 0.0f);
  EXPECT_EQ(waveform_stats.rms, 0.0f);
  const int centre = (p.top + p.bottom) / 2;
  EXPECT_GT(marked({p.left, centre - 1, p.right, centre + 1, 0, 0}, 14), (p.right - p.left) / 2);
  EXPECT_EQ(marked(p, 14), marked({p.left, centre - 1, p.right, centre + 1, 0, 0}, 14));
  std::vector<int16_t> silence(256, 0);
  ASSERT_EQ(plot_int16(silence.data(), 256, 1, 1, 1), 1);
  EXPECT_FLOAT_EQ(waveform_stats.pp, 1e-30f);
  // Nothing to draw, nothing drawn.
  EXPECT_EQ(plot_waveform(1, zeros.data(), 0, 1, 0), 0);
  EXPECT_EQ(plot_waveform(0, zeros.data(), 10, 1, 0), 0);
  EXPECT_EQ(plot_int16(silence.data(), 0, 1, 1, 1), 0);
}

TEST_F(Plots, StatisticsOfTheDrawnSamples) {
  // 2 V/count sums of 4 buffers: counts / (4 AD) volts; the mean is 3 counts.
  recorded_buffers = 4;
  std::vector<float> x = {3, 7, -1, 3, 3, 5, 1, 3};
  const double v = 1.0 / (4 * plot_ad);
  ASSERT_EQ(plot_waveform(4, x.data(), 8, 1, 0), 1);
  EXPECT_NEAR(waveform_stats.pp, 8 * v, 1e-12);
  EXPECT_NEAR(waveform_stats.max, 7 * v, 1e-12);
  EXPECT_NEAR(waveform_stats.min, -1 * v, 1e-12);
  EXPECT_NEAR(waveform_stats.mean, 3 * v, 1e-12);
  EXPECT_NEAR(waveform_stats.rms, std::sqrt(5.0) * v, 1e-12);  // about the mean
  ASSERT_EQ(plot_waveform(4, x.data(), 8, 1, 1), 1);  // the mean removed in place
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_NEAR(waveform_stats.max, 4 * v, 1e-12);
  EXPECT_NEAR(waveform_stats.mean, 3 * v, 1e-12) << "the mean that was removed";
  // Only the plotted part counts.
  std::vector<float> y = {1, 1, 9, 9};
  plot_waveform(1, y.data(), 2, 1, 0);
  EXPECT_EQ(waveform_stats.pp, 0.0f);
}

TEST_F(Plots, OverlayKeepsTheScaleAndStaysInsideThePanel) {
  const ui_box& p = response_panel;
  draw_box(&response_panel);
  std::vector<float> small(512), big(512);
  for (int i = 0; i < 512; ++i) {
    small[i] = static_cast<float>(1000 * std::sin(i * 0.05));
    big[i] = 50 * small[i];
  }
  plot_colour = 14;
  plot_waveform(1, small.data(), 512, 1, 0);
  const double scale = vertical_full_scale;
  EXPECT_NEAR(scale, 2000 / plot_ad, 2000 / plot_ad * 0.1);
  plot_colour = 12;
  plot_waveform(1, big.data(), 512, 0, 0);
  EXPECT_EQ(vertical_full_scale, scale) << "redraw 0 keeps the scale";
  // The bigger trace is clipped to the inside: it reaches the rows next to the frame.
  EXPECT_GT(marked({p.left, p.top, p.right, p.top + 2, 0, 0}, 12), 10);
  EXPECT_GT(marked({p.left, p.bottom - 2, p.right, p.bottom, 0, 0}, 12), 10);
  for (int x = p.left; x <= p.right; ++x) {
    EXPECT_NE(fwt::pixel(x, p.top - 1), 12);
    EXPECT_NE(fwt::pixel(x, p.bottom + 1), 12);
  }
  // The same sums of twice the buffers overlay at half the height.
  refresh_plot();
  EXPECT_EQ(plot_redraw, 1);
  plot_colour = 14;
  plot_waveform(1, small.data(), 512, 1, 0);
  plot_colour = 11;
  plot_waveform(2, small.data(), 512, 0, 0);
  EXPECT_NEAR(vertical_full_scale, scale, 1e-12);
  const int centre = (p.top + p.bottom) / 2;
  EXPECT_NEAR(centre - topmost(p, 11), (centre - topmost(p, 14)) / 2.0, 2);
}

TEST_F(Plots, RefreshClearsThePanelAndAsksForANewScale) {
  const ui_box& p = response_panel;
  std::vector<float> x(100, 500.0f);
  plot_colour = 14;
  plot_waveform(1, x.data(), 100, 1, 0);
  ASSERT_GT(marked(p, 14), 0);
  plot_redraw = 0;
  EXPECT_EQ(refresh_plot(), 2120);
  EXPECT_EQ(plot_redraw, 1);
  EXPECT_EQ(marked(p, 14), 0);
}

TEST_F(Plots, ScopeSettingSetsThePlotLength) {
  struct { int npts, scope, m; } cases[] = {
      {2048, 2, 256}, {2048, 1000, 1000}, {2048, 5000, 2048}, {2048, 2048, 2048},
      {1500, 100, 187}, {7, 1, 1}};
  for (const auto& c : cases) {
    npts = c.npts;
    probe_settings.scope = c.scope;
    EXPECT_EQ(scope_length(), c.m) << c.npts << " " << c.scope;
  }
}

TEST_F(Plots, StimulusPanelsShowTheStimulusAndItsSpectrum) {
  show_stim_name("~lsw");
  EXPECT_TRUE(fwt::screen_has_text("Stim: ~lsw"));
  draw_box(&response_panel);
  for (int i = 0; i < npts; ++i)
    stim_buf[i] = static_cast<int16_t>(std::lround(20000 * std::sin(2 * std::numbers::pi * 64 * i / npts)));
  plot_colour = 13;
  plot_redraw = 1;
  EXPECT_EQ(show_stimulus(0, stim_buf, stimulus_int16), 1024);
  EXPECT_GT(marked(stimulus_panel, 13), 50);
  EXPECT_GT(marked(stimulus_spectrum_panel, 13), 20);
  EXPECT_EQ(marked(response_panel, 13), 0);
  EXPECT_EQ(current_panel, &response_panel) << "the current panel is put back";
  // Float sums, kept: the mean is removed and the buffer copied into the kept average.
  recorded_buffers = 3;
  std::vector<float> sums = tone_sums(0.1, 500, 3);
  for (float& s : sums) s += 1e4f;
  std::fill(kept_average, kept_average + npts, -1.0f);
  EXPECT_EQ(show_stimulus(1, sums.data(), stimulus_sums), 1024);
  EXPECT_NEAR(kept_average[10], sums[10], 1e-3);
  EXPECT_NEAR(std::accumulate(kept_average, kept_average + npts, 0.0) / npts, 0, 1);
  EXPECT_EQ(show_stimulus(0, sums.data(), 4), 0) << "no such type";
}

TEST_F(Plots, SpectrumShowsItsFrequencyRangeAndReference) {
  // Tones of 80 dB SPL at 2 kHz and 9.5 kHz inside the 10 kHz of the plot, one at 12 kHz
  // beyond it: the peaks stand at 2/10 and 9.5/10 of the width, each value two bins.
  std::vector<float> x = tone_sums(0.2, 2000, 1);
  for (double f : {9500.0, 12000.0}) {
    const std::vector<float> y = tone_sums(0.2, f, 1);
    for (int i = 0; i < npts; ++i) x[i] += y[i];
  }
  ASSERT_GT(response_spectrum(x.data(), 1, 0), 0);
  ui_box box = response_spectrum_panel;
  box.top += ui_settings.row_height;
  spectrum_plot(10, 40, 1, 10, 1);
  EXPECT_TRUE(fwt::screen_has_text(" 65dBLps")) << "80 dB less 14.95 dB per hertz";
  EXPECT_EQ(spectrum_top_level, 65);
  const int W = box.right - box.left;
  // Columns where the trace reaches the top twentieth of the plot: the two peaks.
  std::vector<int> peaks;
  flush_lines();
  for (int cx = box.left + 1; cx < box.right; ++cx)
    for (int y = box.top + 1; y < box.top + (box.bottom - box.top) / 20; ++y)
      if (fwt::pixel(cx, y) == 10) {
        peaks.push_back(cx);
        break;
      }
  ASSERT_FALSE(peaks.empty());
  EXPECT_NEAR(peaks.front(), box.left + 1 + 64 * W / 320.0, 2);
  EXPECT_NEAR(peaks.back(), box.left + 1 + 304 * W / 320.0, 2);
  // Per bin: no offset, and the label says so.
  ASSERT_GT(response_spectrum(x.data(), 1, 0), 0);
  spectrum_plot(10, 40, 0, 10, 1);
  EXPECT_TRUE(fwt::screen_has_text(" 80dBSPL"));
  EXPECT_EQ(spectrum_top_level, 80);
  // A range beyond the spectrum's half rate shows the values there are.
  ASSERT_GT(response_spectrum(x.data(), 1, 0), 0);
  spectrum_plot(40, 40, 0, 10, 1);
  EXPECT_LE(rightmost(box, 10), box.right - 1);
}

}  // namespace
