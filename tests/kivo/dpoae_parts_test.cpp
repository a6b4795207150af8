// The DPOAE test's parts inside the program's window: which conditions can be measured,
// the DP frequencies of each data format, the acceptance text, the DP-gram's axes, markers,
// legend and highlight, the plotter of a data file against the DP-gram of the same rows,
// the reproducibility, the averaging loop playing a recording back (sums, sync word, a
// recording cut short, an abort), the "Adjust F1" keys, the calibration's file names and
// the SFOAE extraction's cases.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/file_names.h"
#include "file_case_util.h"
#include "fw_harness.h"
#include "kivo/calfiles.h"
#include "kivo/dpgram.h"
#include "kivo/dpoae.h"
#include "kivo/dpoae_average.h"
#include "kivo/dpoae_files.h"
#include "kivo/fitcheck.h"
#include "kivo/incal.h"
#include "kivo/layout.h"
#include "kivo/options.h"
#include "kivo/patient.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/sfoae.h"
#include "kivo/spectrum.h"
#include "kivo/startup.h"
#include "platform/crt.h"
#include "window_fixture.h"

namespace {

using namespace kivo;

class Dpoae : public kt::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    npts = 512;
    sample_rate = 32000;
    sweeps_per_buffer = 4;
    data_format.at = 0;
    dpftype.at = 0;
    display_type.at = 0;
    dpoae_work = {};
    conditions = 3;
    repeats = 1;
    sweep_mode.at = 0;
    cal_mode = 0;
    condition_state = 0;
    f1_adjust_active = 0;
    work_sensitivities.AD_sensitivity = (1 << 23) - 1;
    work_sensitivities.MP_sensitivity = 0.05f;
    set_plot_sensitivities((1 << 23) - 1, 0.05);
    plat::copy_text(data_file_name, "Not Saved");
  }
  void TearDown() override {
    if (sweep_file) std::fclose(sweep_file);
    sweep_file = nullptr;
    sweep_mode.at = 0;
    dp_components[3] = {"2*F2-F1  ", -1, 2};
    dp_freq_pairs[3] = {-1, 2};
    free_conditions();
    WindowFixture::TearDown();
  }
};

std::string text_of(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---- conditions and DP frequencies -----------------------------------------------------

TEST_F(Dpoae, ConditionsOutsideTheBandAreNotMeasured) {
  struct c {
    double F1, F2, F3, F4;
    int modcyc;
    int invalid;
  } const cases[] = {
      {1000, 1200, 0, 0, 0, 0},      // 2F1 - F2 = 800 Hz
      {0, 1200, 0, 0, 0, 1},         // F1 not above 0
      {1000, 16000, 0, 0, 0, 1},     // F2 at half the rate
      {1000, 15999, 0, 0, 0, 1},     // DP below 0
      {1000, 1200, -1, 0, 0, 1},     // F3 negative
      {1000, 1200, 0, 16000, 0, 1},  // F4 at half the rate
      {1000, 2500, 0, 0, 0, 1},      // 2F1 - F2 = -500
      {1000, 2500, 0, 0, 4, 0},      // a modulated (SFOAE) list has no DP to check
      {1000, 1000, 0, 0, 0, 0},      // F1 = F2: the DP is the probe's frequency
  };
  for (const c& k : cases) {
    dpoae_work.modcyc = static_cast<int16_t>(k.modcyc);
    EXPECT_EQ(condition_invalid(k.F1, k.F2, k.F3, k.F4), k.invalid)
        << k.F1 << " " << k.F2 << " " << k.F3 << " " << k.F4 << " " << k.modcyc;
  }
  // rate / 2 in integer division: 16000 at 32001 Hz.
  sample_rate = 32001;
  EXPECT_EQ(condition_invalid(1000, 16000, 0, 0), 1);
  EXPECT_EQ(condition_invalid(1000, 1200, 0, 15999.5), 0);
}

TEST_F(Dpoae, BuffersInTimeAndPlannedPairs) {
  npts = 2048;
  EXPECT_DOUBLE_EQ(buffers_in_time(1.0), 32000.0 / 2048);
  npts = 0;
  EXPECT_EQ(buffers_in_time(1.0), 0);  // no record length: no buffers, no division by 0
}

TEST_F(Dpoae, DpFrequenciesOfEachFormat) {
  condition_record c{};
  c.F1 = 1000;
  c.F2 = 1200;
  c.F3 = 1500;
  c.F4 = 1700;
  float f[max_dp_groups];
  int shown = -1;
  data_format.at = 0;
  dpftype.at = 2;
  EXPECT_EQ(dp_frequency_set(c, f, &shown), 1);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(dpftype.at, 0);  // "Normal" resets the DP Frequency choice
  EXPECT_FLOAT_EQ(f[0], 800);

  data_format.at = 2;  // Extended, DP Octave 2: 11 groups
  dpoae_work.dp_octave = 2;
  dpftype.at = 3;
  ASSERT_EQ(dp_frequency_set(c, f, &shown), 11);
  EXPECT_EQ(shown, 3);
  const float extended[11] = {800, 600, 400, 1400, 200, 2400, 2000, 1600, 4800, 4000, 3200};
  for (int i = 0; i < 11; ++i) EXPECT_FLOAT_EQ(f[i], extended[i]) << i;

  data_format.at = 3;  // Multi: 0..4, 2F1-F3, 2F3-F1, 2F1-F4, 2F4-F1
  ASSERT_EQ(dp_frequency_set(c, f, &shown), 9);
  EXPECT_FLOAT_EQ(f[5], 500);
  EXPECT_FLOAT_EQ(f[6], 2000);
  EXPECT_FLOAT_EQ(f[7], 300);
  EXPECT_FLOAT_EQ(f[8], 2400);

  data_format.at = 4;  // SFOAE: sidebands of ModCyc cycles per buffer
  dpoae_work.modcyc = 8;
  ASSERT_EQ(dp_frequency_set(c, f, &shown), 4);
  const double fm = 8.0 * 32000 / 512;
  EXPECT_FLOAT_EQ(f[0], static_cast<float>(1200 - fm));
  EXPECT_FLOAT_EQ(f[3], static_cast<float>(1000 + fm));
  EXPECT_EQ(shown, 0);

  // "High Order" turns component 3 into 5F1 - 4F2 for good, the choice's DP with it.
  data_format.at = 1;
  dpoae_work.dp_octave = 0;
  ASSERT_EQ(dp_frequency_set(c, f, &shown), 5);
  EXPECT_FLOAT_EQ(f[3], 5 * 1000 - 4 * 1200);
  data_format.at = 2;
  dp_frequency_set(c, f, &shown);
  EXPECT_FLOAT_EQ(f[3], 200);
  dpftype.at = 3;
  EXPECT_DOUBLE_EQ(dp_freq(1000, 1200), 200);
}

TEST_F(Dpoae, AcceptedTextDropsItsCountsFromAThousandBuffers) {
  struct c {
    int accepted, read;
    const char* text;
  } const cases[] = {{998, 999, "100% (998/999)"}, {500, 1000, "50%"}, {0, 0, "0% (0/0)"},
                     {6, 8, "75% (6/8)"}};
  for (const c& k : cases) {
    char out[16];
    accepted_text(k.accepted, k.read, out);
    EXPECT_STREQ(out, k.text);
  }
}

// ---- the DP-gram -----------------------------------------------------------------------

// The marker of a series is at (x, y) in its colour.
bool marker_at(int x, int y, int series) {
  const int colour = dpgram_colours[series];
  if (fwt::pixel(x, y) != colour) return false;
  for (const auto& d : dpgram_marker[series])
    if (fwt::pixel(x + d[0], y + d[1]) != colour) return false;
  return true;
}

bool drew_text(const std::string& t) {
  for (const std::string& s : fwt::screen_texts())
    if (s.find(t) != std::string::npos) return true;
  return false;
}

int round_away(double x) { return static_cast<int>(x >= 0 ? std::floor(x + 0.5) : -std::floor(-x + 0.5)); }

TEST_F(Dpoae, OrdinateClampsToTheFrame) {
  reset_dpgram();
  const dpgram_frame f = dpgram_box;
  EXPECT_EQ(f.left, plot_panel.left + 30);
  EXPECT_EQ(f.bottom, plot_panel.bottom - ui_settings.line_height);
  dpoae_settings.MaxLevOrd = 80;
  dpoae_settings.MinLevOrd = -40;
  const double per_db = (f.bottom - f.top) / 120.0;
  EXPECT_EQ(dpgram_y(80), f.top);
  EXPECT_EQ(dpgram_y(95), f.top);      // above the maximum: on the top edge
  EXPECT_EQ(dpgram_y(-60), f.bottom);  // below the minimum: on the bottom edge
  EXPECT_EQ(dpgram_y(20.3), round_away(f.top + 59.7 * per_db));
  dpoae_settings.MinLevOrd = 80;  // no range: still a picture, nothing divides by 0
  EXPECT_GE(dpgram_y(10), f.top);
  EXPECT_LE(dpgram_y(10), f.bottom);
}

TEST_F(Dpoae, FrequencyAxisSpansTheOctavesAsked) {
  reset_dpgram();
  const dpgram_frame f = dpgram_box;
  const int w = f.right - f.left;
  struct c {
    int min_oct, max_oct;
    double fmin, fmax;
  } const cases[] = {{-12, -12, 1000.0 / 1024, 1000.0 / 512},
                     {-2, 14, 250, 1024000},
                     {-2, 4, 250, 16000},
                     {3, 1, 8000, 16000}};
  for (const c& k : cases) {
    dpoae_settings.MinFrqOct = static_cast<int16_t>(k.min_oct);
    dpoae_settings.MaxFrqOct = static_cast<int16_t>(k.max_oct);
    EXPECT_EQ(dpgram_frequency_x(k.fmin), f.left) << k.min_oct;
    EXPECT_EQ(dpgram_frequency_x(k.fmax), f.right) << k.max_oct;
    const double mid = std::sqrt(k.fmin * k.fmax);
    EXPECT_NEAR(dpgram_frequency_x(mid), f.left + w / 2.0, 0.51) << k.min_oct;
  }
}

TEST_F(Dpoae, MarkersLegendAndLines) {
  dpoae_settings.MinFrqOct = -2;
  dpoae_settings.MaxFrqOct = 4;
  reset_dpgram();
  const float first[dpgram_point_values] = {50, 60, 5, -20};
  const float second[dpgram_point_values] = {55, 65, 10, -25};
  draw_dpgram(2000, first, 0, 0, -1, 0, 0);
  draw_dpgram(4000, second, 1, 1, -1, 0, 1);
  for (int s = 0; s < 4; ++s) {
    EXPECT_TRUE(marker_at(dpgram_frequency_x(2000), dpgram_y(first[s]), s)) << s;
    EXPECT_TRUE(marker_at(dpgram_frequency_x(4000), dpgram_y(second[s]), s)) << s;
  }
  for (const char* t : {"L1", "L2", "Ld+", "Ld-", "F2 frequency", "kHz", "0.25", "0.5", "2"})
    EXPECT_TRUE(drew_text(t)) << t;
  // The line of series 2 between its two markers.
  const int x0 = dpgram_frequency_x(2000), x1 = dpgram_frequency_x(4000);
  const int xm = (x0 + x1) / 2;
  const double ym = dpgram_y(first[2]) + (dpgram_y(second[2]) - dpgram_y(first[2])) *
                                             static_cast<double>(xm - x0) / (x1 - x0);
  bool line = false;
  for (int y = static_cast<int>(ym) - 1; y <= static_cast<int>(ym) + 1; ++y)
    line = line || fwt::pixel(xm, y) == dpgram_colours[2];
  EXPECT_TRUE(line);
}

TEST_F(Dpoae, OctavePointsAndTheHighlight) {
  dp_octave.at = 2;
  dpoae_work.dp_octave = 2;
  reset_dpgram();
  float p[dpgram_point_values];
  for (int i = 0; i < 12; ++i) p[i] = static_cast<float>(60 - 7 * i);
  // Row 0, octave point 1 highlighted: a vertical line of colour 11 through its markers.
  draw_dpgram(1000, p, 0, 0, 1, 0, 0);
  for (int i = 0; i < 12; ++i) {
    const int x = dpgram_frequency_x(1000 * std::pow(2.0, i / 4));
    EXPECT_TRUE(marker_at(x, dpgram_y(p[i]), i % 4)) << i;
  }
  const int x1 = dpgram_frequency_x(2000), y1 = dpgram_y(p[4]);
  EXPECT_EQ(fwt::pixel(x1, y1 - 8), dpgram_highlight_colour);
  const int x0 = dpgram_frequency_x(1000), y0 = dpgram_y(p[0]);
  EXPECT_NE(fwt::pixel(x0, y0 - 8), dpgram_highlight_colour);
  // On a level abscissa only the four markers of the point itself.
  display_type.at = 3;
  reset_dpgram();
  draw_dpgram(1000, p, 0, 0, -1, 0, 0);
  const int xl = round_away(dpgram_box.left + (p[0] - dpoae_settings.MinLevAbs) *
                                                  (dpgram_box.right - dpgram_box.left) /
                                                  (dpoae_settings.MaxLevAbs - dpoae_settings.MinLevAbs));
  EXPECT_TRUE(marker_at(xl, dpgram_y(p[2]), 2));
  EXPECT_FALSE(marker_at(xl, dpgram_y(p[6]), 2));
  for (int x = dpgram_box.left; x <= dpgram_box.right; ++x)
    EXPECT_NE(fwt::pixel(x, dpgram_y(p[4]) - 8), dpgram_highlight_colour);
  dp_octave.at = 0;
}

TEST_F(Dpoae, TrialAxisStepsByTheNumberOfPoints) {
  display_type.at = 6;
  struct c {
    int items;
    int maximum;
  } const cases[] = {{3, 5}, {14, 15}, {6, 7}};
  for (const c& k : cases) {
    conditions = k.items;
    repeats = 1;
    reset_dpgram();
    const float p[dpgram_point_values] = {40, 50, 0, -20};
    draw_dpgram(0, p, 0, 0, -1, 0, 0);
    draw_dpgram(0, p, 1, 0, -1, 0, 1);
    const int w = dpgram_box.right - dpgram_box.left;
    EXPECT_TRUE(marker_at(round_away(dpgram_box.left + 2.0 * w / k.maximum), dpgram_y(0), 2))
        << k.items;
    EXPECT_TRUE(drew_text("Trial sweep"));
  }
}

TEST_F(Dpoae, NarrowFrameHasNoMinorTicksNorUnit) {
  const ui_box saved = plot_panel;
  plot_panel.right = plot_panel.left + 300;
  reset_dpgram();
  const float p[dpgram_point_values] = {40, 50, 0, -20};
  draw_dpgram(1000, p, 0, 0, -1, 0, 0);
  EXPECT_FALSE(drew_text("kHz"));
  // A label needs 8 pixels per character below the octave's spacing: 300/6 = 45 > 40,
  // so "0.125" cannot show, "0.25" (32) can.
  dpoae_settings.MinFrqOct = -3;
  dpoae_settings.MaxFrqOct = 3;
  reset_dpgram();
  draw_dpgram(1000, p, 0, 0, -1, 0, 0);
  EXPECT_TRUE(drew_text("0.125"));
  plot_panel.right = plot_panel.left + 30 + 6 * 40;  // spacing exactly 40: no "0.125"
  refresh_plot();
  reset_dpgram();
  draw_dpgram(1000, p, 0, 0, -1, 0, 0);
  EXPECT_FALSE(drew_text("0.125"));
  EXPECT_TRUE(drew_text("0.25"));
  plot_panel = saved;
}

TEST_F(Dpoae, EqualPrimariesDrawTheSuppressorSeries) {
  reset_dpgram();
  float p[dpgram_point_values] = {50, 60, 5, -20};
  p[12] = 70;
  draw_dpgram(1000, p, 0, 0, -1, 1, 0);
  for (const char* t : {"L3", "Lr+", "Lr-"}) EXPECT_TRUE(drew_text(t)) << t;
  EXPECT_TRUE(marker_at(dpgram_frequency_x(1000), dpgram_y(70), 0));
  EXPECT_FALSE(marker_at(dpgram_frequency_x(1000), dpgram_y(50), 0));
}

// ---- the plotter -----------------------------------------------------------------------

TEST_F(Dpoae, PlotterDrawsADataFileAsTheRunDrewIt) {
  const float rows[3][4] = {{2000, 1671.88f, 50.1f, 60.2f}, {3000, 2500, 55.3f, 64.9f},
                            {4000, 3328.12f, 45.0f, 55.0f}};
  const float dp[3][2] = {{6.6f, -18.9f}, {9.4f, -20.2f}, {2.1f, -21.3f}};
  {
    std::ofstream f("26C03D00.DAT");
    f << ";DPOAE\n;Abscissa=F2\n;Datafmt=Normal\n;F2 F1 ...\n";
    for (int i = 0; i < 3; ++i) {
      char line[160];
      std::snprintf(line, sizeof line, "%6.1f %6.1f %5.1f %5.1f %5.1f %6.1f %6.1f %6.1f %6.1f %5.1f\n",
                    rows[i][0], rows[i][1], rows[i][2], rows[i][3], 4.1, dp[i][0], dp[i][1],
                    100.0, 0.0, 0.1);
      f << line;
    }
    f << ";\n;FileName: 26C03D00.DAT\n";
  }
  reset_dpgram();
  for (int i = 0; i < 3; ++i) {
    const float p[dpgram_point_values] = {rows[i][2], rows[i][3], dp[i][0], dp[i][1]};
    draw_dpgram(rows[i][0], p, i, i, -1, 0, i);
  }
  const plat::surface run = fwt::snapshot();
  refresh_plot();
  EXPECT_EQ(kt::answered([] { return plot_dpoae_file("26C03D00.DAT", -1, 0); }), 3);
  const plat::surface plotted = fwt::snapshot();
  for (int y = plot_panel.top; y <= plot_panel.bottom; ++y)
    for (int x = plot_panel.left; x <= plot_panel.right; ++x)
      ASSERT_EQ(run.pixel(x, y), plotted.pixel(x, y)) << x << " " << y;
  EXPECT_STREQ(data_file_name, "26C03D00.DAT");
  // Without a binary file the selected row's own values are shown.
  EXPECT_EQ(kt::answered([] { return plot_dpoae_file("26C03D00.DAT", 1, 0); }), 3);
  EXPECT_TRUE(drew_text("condition 2/3"));
  EXPECT_TRUE(drew_text("F2/F1 = 3000/2500 = 1.200"));
  // A file that is no data file draws nothing.
  kt::write_file("other.txt", "not a data file\n");
  EXPECT_EQ(kt::answered([] { return plot_dpoae_file("other.txt", 0, 0); }), 0);
}

// ---- analysis --------------------------------------------------------------------------

TEST_F(Dpoae, ReproducibilityIsTheCosineOfThePhaseDifference) {
  sweep_sets = 1;
  sweeps_per_buffer = 1;
  const double f = 32000.0 * 40 / 512;
  for (double dphi : {0.0, 0.5, 1.2, M_PI / 2, 2.5}) {
    for (int i = 0; i < npts; ++i) {
      sum_a[i] = static_cast<int32_t>(std::lround(1e5 * std::sin(2 * M_PI * 40 * i / 512.0)));
      sum_b[i] = static_cast<int32_t>(std::lround(1e5 * std::sin(2 * M_PI * 40 * i / 512.0 + dphi)));
    }
    const float primaries[2] = {static_cast<float>(f * 0.8), static_cast<float>(f * 0.9)};
    const float dpf = static_cast<float>(f);
    float l[2], n[2], ph[2], dl, dn, dph;
    const float rep = analyse_condition(primaries, 2, &dpf, 1, l, n, ph, &dl, &dn, &dph, 0);
    EXPECT_NEAR(rep, 100 * std::fabs(std::cos(dphi)), 0.05) << dphi;
    // The DP's level: a tone of 1e5 counts peak, averaged with its copy.
    const double amp = 1e5 * std::fabs(std::cos(dphi / 2)) / ((1 << 23) - 1) / 0.05;
    EXPECT_NEAR(dl, 20 * std::log10(amp / std::sqrt(2.0) / 2e-5), 0.01) << dphi;
  }
  std::fill(sum_a, sum_a + npts, 0);
  std::fill(sum_b, sum_b + npts, 0);
  const float dpf = static_cast<float>(f);
  float l[1], n[1], ph[1], dl, dn, dph;
  EXPECT_EQ(analyse_condition(&dpf, 1, &dpf, 1, l, n, ph, &dl, &dn, &dph, 0), 0);
}

// ---- the loop in PLAY BACK -------------------------------------------------------------

struct recording {
  std::vector<std::vector<int32_t>> buffers;  // A, B, A, B ...
};

recording make_pairs(int pairs, int n, unsigned seed) {
  recording r;
  for (int b = 0; b < 2 * pairs; ++b) {
    std::vector<int32_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
      v[i] = static_cast<int32_t>(1000 + 50000 * std::sin(0.3 * i + b) + ((seed * 7919 + i * 31 + b * 17) % 201));
    r.buffers.push_back(v);
  }
  return r;
}

// The message box after the loop is answered and its screen recorded: the loop takes every
// key it polls but pumps one message a turn, so mouse moves first keep it busy until it
// ends (a playback turn per buffer).
void answer_after_loop(int turns) {
  for (int i = 0; i < turns + 4; ++i) fwt::post_move(i, 100);
  fwt::checkpoint();
  fwt::post_char(' ');
}

void write_condition(std::FILE* f, const recording& r, int32_t sync) {
  for (const auto& b : r.buffers) std::fwrite(b.data(), sizeof(int32_t), b.size(), f);
  std::fwrite(&sync, sizeof sync, 1, f);
}

std::vector<int32_t> centred_sum(const recording& r, int half) {
  std::vector<int32_t> s(r.buffers[0].size(), 0);
  for (size_t b = half; b < r.buffers.size(); b += 2) {
    double mean = 0;
    for (int32_t v : r.buffers[b]) mean += v;
    mean /= static_cast<double>(r.buffers[b].size());
    for (size_t i = 0; i < s.size(); ++i) s[i] += round_to_int(r.buffers[b][i] - mean);
  }
  return s;
}

class Playback : public Dpoae {
 protected:
  void SetUp() override {
    Dpoae::SetUp();
    sweep_mode.at = 2;
    npts = 128;
    set_input_channels(1);
    condition_record c{};
    c.F2 = 2000;
    c.F1 = 1666.67f;
    c.Noise = -99;
    c.SNR = 99;
    condition_head = condition_current = new condition_record(c);
  }
  // The recording of the conditions, opened for reading.
  void record(const std::vector<std::pair<recording, int32_t>>& conditions_recorded,
              long cut = -1) {
    std::FILE* f = std::fopen("rec.swp", "wb");
    ASSERT_NE(f, nullptr);
    for (const auto& c : conditions_recorded) write_condition(f, c.first, c.second);
    std::fclose(f);
    if (cut >= 0) {
      ASSERT_EQ(truncate("rec.swp", cut), 0);
    }
    sweep_file = std::fopen("rec.swp", "rb");
    ASSERT_NE(sweep_file, nullptr);
  }
};

TEST_F(Playback, SumsAreThoseOfTheRecordedPairs) {
  const recording r = make_pairs(2, npts, 1), next = make_pairs(3, npts, 2);
  record({{r, 2}, {next, 3}});
  clear_sums();
  sweep_sets = 5;  // planned; the recording's condition ends after its 2 pairs
  EXPECT_EQ(kt::answered(average_condition), 4);
  EXPECT_EQ(sweep_sets, 2);
  EXPECT_FALSE(kt::saw("Sync error"));
  EXPECT_EQ(std::vector<int32_t>(sum_a, sum_a + npts), centred_sum(r, 0));
  EXPECT_EQ(std::vector<int32_t>(sum_b, sum_b + npts), centred_sum(r, 1));
  // The next condition starts where this one's sync word ended.
  clear_sums();
  sweep_sets = 3;
  EXPECT_EQ(kt::answered(average_condition), 6);
  EXPECT_EQ(std::vector<int32_t>(sum_a, sum_a + npts), centred_sum(next, 0));
}

TEST_F(Playback, SyncWordThatDisagreesIsReported) {
  record({{make_pairs(2, npts, 3), 5}});
  sweep_sets = 2;
  answer_after_loop(4);
  average_condition();
  kt::discard_input();
  EXPECT_TRUE(kt::saw("Sync error in SWP file."));
}

TEST_F(Playback, NoPairsPlannedReadsOnlyTheSyncWord) {
  record({{recording{}, 0}, {make_pairs(1, npts, 4), 1}});
  sweep_sets = 0;
  EXPECT_EQ(kt::answered(average_condition), 0);
  EXPECT_FALSE(kt::saw("Sync error"));
  EXPECT_EQ(std::ftell(sweep_file), 4);
}

TEST_F(Playback, RecordingCutShortEndsTheCondition) {
  // One pair and half a buffer of the second pair.
  record({{make_pairs(2, npts, 5), 2}}, (3 * npts + npts / 2) * 4L);
  clear_sums();
  sweep_sets = 2;
  answer_after_loop(4);
  average_condition();
  kt::discard_input();
  EXPECT_EQ(sweep_sets, 1);
  EXPECT_TRUE(kt::saw("Sync error in SWP file."));
}

TEST_F(Playback, EscAbortsWithTheBuffersReadComplemented) {
  record({{make_pairs(4, npts, 6), 4}});
  sweep_sets = 4;
  fwt::checkpoint();
  post_event(ev_escape);
  const int rc = average_condition();
  kt::discard_input();
  // The key is taken after the first buffer: that one counts as read, no pair is kept.
  EXPECT_EQ(rc, ~1);
  EXPECT_EQ(sweep_sets, 0);
  EXPECT_FALSE(kt::saw("Sync error"));  // an aborted playback checks no sync word
}

// ---- continuous averaging --------------------------------------------------------------

TEST_F(Dpoae, ContinuousAveragingBeyondTheTransfersCountIsRefused) {
  condition_record c{};
  c.F2 = 2000;
  c.F1 = 1666.67f;
  c.Noise = -99;
  c.SNR = 99;
  condition_current = &c;
  continuous_averaging = 1;
  struct k {
    int sweeps, sets;
    bool refused;
  } const cases[] = {{6000, 3, true}, {8000, 2, false}, {32767, 1, true}};
  for (const k& x : cases) {
    kt::seen_texts().clear();
    sweeps_per_buffer = x.sweeps;
    sweep_sets = x.sets;
    // No transfer runs here: the loop waits for keys, and Esc ends it.
    fwt::checkpoint();
    if (x.refused) fwt::post_char(' ');
    fwt::post_key(0x1B, 27);
    const int rc = average_condition();
    kt::discard_input();
    EXPECT_EQ(rc, ~0) << x.sweeps;
    EXPECT_EQ(kt::saw("Continuous averaging:"), x.refused) << x.sweeps;
  }
  continuous_averaging = 0;
  condition_current = nullptr;
}

// ---- "Adjust F1" -----------------------------------------------------------------------

TEST_F(Dpoae, AdjustF1KeysClampTheLevelAndWrapThePhase) {
  condition_current = nullptr;  // no stimulus to make again
  f1_adjust_active = 1;
  f1_level_offset = 99;
  f1_phase_offset = 175;
  adjust_f1_keys(ev_up);
  adjust_f1_keys(ev_up);
  EXPECT_EQ(f1_level_offset, 100);
  adjust_f1_keys(ev_ctrl_right);
  EXPECT_EQ(f1_phase_offset, -175);
  adjust_f1_keys(ev_ctrl_left);
  adjust_f1_keys(ev_left);
  EXPECT_EQ(f1_phase_offset, 174);
  EXPECT_TRUE(drew_text("Adjust F1"));
  EXPECT_TRUE(drew_text("100 < 174"));
  adjust_f1_keys(' ');
  EXPECT_EQ(f1_adjust_active, 0);
  EXPECT_TRUE(drew_text("Artifact"));
}

// ---- calibration file names ------------------------------------------------------------

TEST_F(Dpoae, CalibrationNeverTakesTheNameOfAnExistingFile) {
  dpoae_counter = 0;
  char name[64];
  ASSERT_EQ(next_cal_name(name), 0);
  int month, day, year;
  date_parts(&month, &day, &year);
  char base[16];
  std::snprintf(base, sizeof base, "%02d%c%02dD", year, 'A' + month, day);
  EXPECT_EQ(std::string(name), std::string(base) + "00.CAL");
  kt::write_file(name, "the run's calibration");
  ASSERT_EQ(next_cal_name(name), 0);
  EXPECT_EQ(std::string(name), std::string(base) + "01.CAL");
  // The run saved, and a re-calibration in it: the next data file's name is taken by a
  // calibration already, so the calibration moves on to the next free name.
  kt::write_file(std::string(base) + "00.DAT", ";DPOAE\n");
  kt::write_file(std::string(base) + "01.CAL", "the re-calibration");
  ASSERT_EQ(next_cal_name(name), 0);
  EXPECT_EQ(std::string(name), std::string(base) + "02.CAL");
  EXPECT_EQ(text_of(std::string(base) + "00.CAL"), "the run's calibration");
  EXPECT_EQ(text_of(std::string(base) + "01.CAL"), "the re-calibration");
}

TEST_F(Dpoae, ReuseNeedsTheTransfersInMemory) {
  // A remembered name without transfers behind it (as a settings value could give) is no
  // calibration in force.
  for (auto& r : source_xfer) r = {};
  EXPECT_FALSE(sources_calibrated());
  for (auto& r : source_xfer) {
    r.bins = 4;
    r.rate = 32000;
    r.magnitude = static_cast<float*>(std::calloc(4, sizeof(float)));
    r.phase = static_cast<float*>(std::calloc(4, sizeof(float)));
  }
  EXPECT_TRUE(sources_calibrated());
  forget_calibration();
  EXPECT_FALSE(sources_calibrated());
  EXPECT_STREQ(cal_file_name, "");
}

// ---- SFOAE extraction ------------------------------------------------------------------

std::string extended_row(double f, double level, double noise, double phase) {
  char line[200];
  std::snprintf(line, sizeof line,
                "%8.2f %8.2f %6.2f %6.2f %5.1f %7.2f %7.2f %6.1f %7.2f %6.1f %7.2f %6.1f", f, f,
                40.0, 40.0, 0.1, level, noise, phase, -30.0, 0.0, -31.0, 0.0);
  return line;
}

// The numbers of a row.
std::vector<double> row_numbers(const std::string& line) {
  std::vector<double> v;
  std::istringstream in(line);
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

std::vector<std::string> data_lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(text_of(path));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != ';') out.push_back(line);
  return out;
}

TEST_F(Dpoae, SfoaeIsTheVectorDifferenceOfEachPair) {
  // The column titles: the first DP group's name at characters 41 to 47.
  std::string title = ";" + std::string(40, ' ') + "2*F1-F2   . .          3*F1-2*F2 . .";
  std::string renamed = title;
  renamed.replace(41, 7, "SFOAE  ");
  struct pair_case {
    double l1, n1, p1, l2, n2, p2;
    double level, noise, phase;  // expected
  } const cases[] = {
      // Equal level, opposite phase: twice the amplitude.
      {20, 0, 0, 20, 10, 180, 20 + 20 * std::log10(2.0), 10 * std::log10(5.5), 0},
      // Identical: nothing left.
      {30, -10, 45, 30, -10, 45, -400, -10, 0},
      // A quarter turn: 3 dB up, at -45 degrees.
      {0, -20, 0, 0, -20, 90, 10 * std::log10(2.0), -20, -45},
  };
  std::string text = ";DPOAE\n;Items=7\n" + title + "\n";
  for (const pair_case& k : cases) {
    text += extended_row(1000, k.l1, k.n1, k.p1) + "\n";
    text += extended_row(1000, k.l2, k.n2, k.p2) + "\n";
  }
  text += extended_row(1000, 10, -10, 0) + "\n";  // unpaired: not written
  text += ";FileName: 26C03d00.DAT\n";
  kt::write_file("26C03d00.DAT", text);
  char out[128], message[64] = "";
  ASSERT_EQ(extract_sfoae("26C03d00.DAT", out, sizeof out, message, sizeof message), 1) << message;
  EXPECT_STREQ(out, "26C03S00.DAT");
  const std::string written = text_of(out);
  EXPECT_NE(written.find(";Items=3\n"), std::string::npos);
  EXPECT_NE(written.find(renamed + "\n"), std::string::npos);
  const std::vector<std::string> rows = data_lines(out);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::vector<double> v = row_numbers(rows[i]);
    ASSERT_EQ(v.size(), 12u);
    EXPECT_NEAR(v[5], cases[i].level, 0.006) << i;
    EXPECT_NEAR(v[6], cases[i].noise, 0.006) << i;
    EXPECT_NEAR(v[7], cases[i].phase, 0.06) << i;
  }
  // The layout of the source row: the same widths and decimals.
  EXPECT_EQ(rows[0].size(), extended_row(1000, 0, 0, 0).size());
  EXPECT_EQ(rows[2].substr(0, 17), extended_row(1000, 0, 0, 0).substr(0, 17));
}

TEST_F(Dpoae, SfoaeRefusesWhatItCannotExtract) {
  kt::write_file("26C03D00.DAT", ";DPOAE\n" + extended_row(1000, 1, 1, 1) + "\n" +
                                     "  2000.00  1666.67  50.00  60.00   0.1    5.00  -20.00  "
                                     "10.0  -30.00    0.0  -31.00    0.0\n");
  kt::write_file("26C03S00.DAT", "an earlier extraction\n");
  char out[128], message[64];
  EXPECT_EQ(extract_sfoae("26C03D00.DAT", out, sizeof out, message, sizeof message), 0);
  EXPECT_STREQ(message, "Error: f1 != f2.");
  EXPECT_EQ(text_of("26C03S00.DAT"), "an earlier extraction\n");
  int leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator("."))
    if (e.path().filename().string().find(".~") != std::string::npos) ++leftovers;
  EXPECT_EQ(leftovers, 0);

  EXPECT_EQ(extract_sfoae("26C03T00.DAT", out, sizeof out, message, sizeof message), 0);
  EXPECT_STREQ(message, "Not a DPOAE file.");
  EXPECT_EQ(extract_sfoae("Not Saved", out, sizeof out, message, sizeof message), 0);
  EXPECT_STREQ(message, "Not a DPOAE file.");
  EXPECT_EQ(extract_sfoae("26C03D09.DAT", out, sizeof out, message, sizeof message), 0);
  EXPECT_STREQ(message, "Can't open input file.");
  mkdir("ro", 0555);
  kt::write_file("ro/26C03D00.DAT", ";DPOAE\n");
  if (geteuid() != 0) {
    EXPECT_EQ(extract_sfoae("ro/26C03D00.DAT", out, sizeof out, message, sizeof message), 0);
    EXPECT_STREQ(message, "Can't open output file.");
  }
}

TEST_F(Dpoae, SfoaeFromTheBinarySums) {
  // Two records of a 1000 Hz tone: the second of half the amplitude at the same phase; the
  // text's levels and phases are wrong on purpose.
  npts = 512;
  sample_rate = 32000;
  std::FILE* b = std::fopen("26C03D00.BIN", "wb");
  ASSERT_NE(b, nullptr);
  conditions = 2;
  repeats = 1;
  sweeps_per_buffer = 4;
  set_input_channels(1);
  write_bin_header(b);
  const double k = 16;  // 1000 Hz on the 16th bin
  for (int r = 0; r < 2; ++r) {
    const double amp = r == 0 ? 4e5 : 2e5;
    for (int i = 0; i < npts; ++i) {
      sum_a[i] = sum_b[i] = static_cast<int32_t>(std::lround(amp * std::cos(2 * M_PI * k * i / npts)));
    }
    condition_record c{};
    c.F2 = c.F1 = 1000;
    write_bin_record(b, c, 2);
  }
  std::fclose(b);
  kt::write_file("26C03D00.DAT", ";DPOAE\n;Items=2\n" + extended_row(1000, 90, -30, 33) + "\n" +
                                     extended_row(1000, 90, -30, -33) + "\n");
  char out[128], message[64] = "";
  ASSERT_EQ(extract_sfoae("26C03D00.DAT", out, sizeof out, message, sizeof message), 1) << message;
  const std::vector<std::string> rows = data_lines(out);
  ASSERT_EQ(rows.size(), 1u);
  const std::vector<double> v = row_numbers(rows[0]);
  // The difference: a tone of 2e5 counts peak over 2 pairs of 4 sweeps.
  const double pa = 2e5 / 8 / ((1 << 23) - 1) / 0.05;
  EXPECT_NEAR(v[5], 20 * std::log10(pa / std::sqrt(2.0) / 2e-5), 0.01);
  EXPECT_NEAR(v[7], 0, 0.1);
}

}  // namespace
