// The audiogram: where each threshold lies in the four scales (checked against the axis
// formulas worked out here, not the plot's own), the ear markers, which points are joined,
// and a file drawn by the audiogram and by the viewer.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "screen_test_util.h"
#include "vesk/audiogram.h"
#include "vesk/calfiles.h"
#include "vesk/hearing_file.h"
#include "vesk/listener.h"

namespace {

using namespace vesk;

class Audiogram : public vt::Screen {
 protected:
  void SetUp() override {
    vt::Screen::SetUp();
    audiogram_frame();
  }
  void TearDown() override {
    file_viewed = 0;
    file_items[file_row_save].enabled = 0;
    vt::Screen::TearDown();
  }
  // The pixel a threshold must take: a log axis from 250 Hz at the left edge to 16 kHz at
  // the right, -10 ... 90 dB from the bottom up (HL from the top down).
  static void expected(double f, double value, bool downward, int* x, int* y) {
    const ui_box& b = audiogram_box;
    const double v = std::fmin(std::fmax(value, -10.0), 90.0);
    const double fx = std::log(f / 250.0) / std::log(64.0);
    *x = static_cast<int>(std::lround(b.left + fx * (b.right - b.left)));
    const double fy = (v + 10) / 100;
    *y = static_cast<int>(std::lround(downward ? b.top + fy * (b.bottom - b.top)
                                               : b.bottom - fy * (b.bottom - b.top)));
  }
  // The marker of the kind at (x, y) in the colour: its five pixels.
  static bool marker_at(int x, int y, int kind, int colour) {
    static const int offsets[3][5][2] = {{{0, 0}, {1, -1}, {1, 1}, {-1, 1}, {-1, -1}},
                                         {{0, 0}, {0, -1}, {1, 0}, {0, 1}, {-1, 0}},
                                         {{0, 0}, {0, -1}, {1, 1}, {0, 1}, {-1, 1}}};
    flush_lines();
    for (const auto& d : offsets[kind])
      if (fwt::pixel(x + d[0], y + d[1]) != colour) return false;
    return true;
  }
};

TEST_F(Audiogram, ThresholdsLieWhereTheScaleSays) {
  struct {
    int reference;
    double f, spl, sil, fpl;
    double value;  // on the reference's scale, before clamping
  } cases[] = {
      {level_ref_spl, 1000, 30, 99, 99, 30},
      {level_ref_spl, 250, 100, 0, 0, 100},      // above the top: drawn at 90, left edge
      {level_ref_spl, 16000, -25, 0, 0, -25},    // below the bottom: at -10, right edge
      {level_ref_hl, 1000, 25.5, 0, 0, 20},      // 25.5 - RET 5.5
      {level_ref_hl, 1250, -12.5, 0, 0, -20},    // RET 7.5: -20 dB HL shows at the top
      {level_ref_hl, 4000, 75, 0, 0, 60},
      {level_ref_sil, 2000, 99, 42, 99, 42},
      {level_ref_fpl, 3000, 99, 99, 7, 7},
  };
  for (const auto& c : cases) {
    level_reference.at = c.reference;
    audiogram_frame();
    audiogram_pixel at{};
    ASSERT_TRUE(threshold_position(c.f, c.spl, c.sil, c.fpl, &at));
    int x, y;
    expected(c.f, c.value, c.reference == level_ref_hl, &x, &y);
    EXPECT_NEAR(at.x, x, 1) << c.f << " Hz, scale " << c.reference;
    EXPECT_NEAR(at.y, y, 1) << c.f << " Hz, scale " << c.reference;
    plot_ear = 'R';
    plot_threshold(c.f, c.spl, c.sil, c.fpl, 0);
    EXPECT_TRUE(marker_at(at.x, at.y, marker_right, right_ear_colour)) << c.f;
  }
  level_reference.at = level_ref_spl;
  audiogram_pixel edge{};
  ASSERT_TRUE(threshold_position(250, 0, 0, 0, &edge));
  EXPECT_EQ(edge.x, audiogram_box.left);
  ASSERT_TRUE(threshold_position(16000, 0, 0, 0, &edge));
  EXPECT_EQ(edge.x, audiogram_box.right);
  ASSERT_TRUE(threshold_position(125, 0, 0, 0, &edge));
  EXPECT_LT(edge.x, audiogram_box.left);
  EXPECT_FALSE(threshold_position(1000, std::nan(""), 0, 0, &edge));
  EXPECT_FALSE(threshold_position(0, 10, 0, 0, &edge));
}

TEST_F(Audiogram, AxesFollowTheScale) {
  for (int reference : {level_ref_spl, level_ref_hl}) {
    level_reference.at = reference;
    audiogram_frame();
    plot_ear = 0;
    plot_threshold(1000, 40, 40, 40, 0);
    const char* name = reference == level_ref_hl ? "HL" : "SPL";
    EXPECT_TRUE(fwt::screen_has_text(name)) << name;
    for (const char* label : {"250", "500", "1000", "2000", "4000", "8000", "16K"})
      EXPECT_TRUE(fwt::screen_has_text(label)) << label;
    // The ticks' values: 0 ... 80 from the bottom (SPL) or from the top (HL); dotted lines
    // at the values divisible by 20.
    for (int level = 0; level <= 80; level += 10) {
      int x, y;
      expected(1000, level, reference == level_ref_hl, &x, &y);
      const ui_box& b = audiogram_box;
      flush_lines();
      EXPECT_EQ(fwt::pixel(b.left + 2, y), b.fg) << level;  // the tick at the left
      const bool dotted = fwt::pixel(b.left + 3 + 3 * 40, y) == b.fg;
      EXPECT_EQ(dotted, level % 20 == 0) << level;
    }
  }
}

TEST_F(Audiogram, MarkersShowTheEar) {
  const struct { char ear; int kind, colour; } ears[] = {
      {'L', marker_left, left_ear_colour}, {'R', marker_right, right_ear_colour},
      {0, marker_none, no_ear_colour}};
  double f = 500;
  for (const auto& e : ears) {
    plot_ear = e.ear;
    plot_threshold(f, 50, 50, 50, 0);
    audiogram_pixel at{};
    ASSERT_TRUE(threshold_position(f, 50, 50, 50, &at));
    EXPECT_TRUE(marker_at(at.x, at.y, e.kind, e.colour)) << e.ear;
    f *= 2;
  }
}

TEST_F(Audiogram, FileSeriesAreJoinedUntilAHeaderLine) {
  // The octave part and the notch part of a run are separated by ";": the first notch
  // point is not joined to the last octave point.
  vt::write_file("a.tth",
                 ";HEARING\n;DATfmt=2\n;Ear: Left\n"
                 "  500.0  20.0  21.0  22.0   0.0  20.0   9.5  2.5   1.0    3  40y  35y  30n\n"
                 " 2000.0  40.0  41.0  42.0   0.0  40.0  11.5  2.5   1.0    3  40y  35y  30n\n"
                 ";\n"
                 " 8000.0  60.0  61.0  62.0   0.0  60.0  15.0  2.5   1.0    3  40y  35y  30n\n");
  connect.at = 1;
  level_reference.at = level_ref_spl;
  ASSERT_EQ(audiogram("a.tth"), 1);
  audiogram_pixel p[3];
  const double f[3] = {500, 2000, 8000}, spl[3] = {20, 40, 60};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(threshold_position(f[i], spl[i], 0, 0, &p[i]));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(marker_at(p[i].x, p[i].y, marker_left, left_ear_colour));
  auto midpoint = [&](int a, int b) {
    flush_lines();
    return fwt::pixel((p[a].x + p[b].x) / 2, (p[a].y + p[b].y) / 2);
  };
  EXPECT_EQ(midpoint(0, 1), left_ear_colour) << "the octave points are joined";
  EXPECT_NE(midpoint(1, 2), left_ear_colour) << "the notch part starts a series";
  // Without Connect nothing is joined.
  connect.at = 0;
  ASSERT_EQ(audiogram("a.tth"), 1);
  EXPECT_NE(midpoint(0, 1), left_ear_colour);
}

TEST_F(Audiogram, FormatOneDerivesTheIntensityLevel) {
  // Without ";DATfmt=2" a line holds frequency, SPL and the conductance level G10:
  // SIL = 10 log10(40 / area) + G10 + SPL, the area that of the probe's 0.8 cm tube.
  vt::write_file("old.tth", ";HEARING\n;Ear: Right\n"
                            " 1000.0  30.0   -8.0   5.5  2.5 0.20 0.05 0.95   1.0    2  40y  35n\n");
  level_reference.at = level_ref_sil;
  ASSERT_EQ(audiogram("old.tth"), 1);
  audiogram_pixel at{};
  const double area = std::acos(-1.0) * 0.8 * 0.8 / 4;
  ASSERT_TRUE(threshold_position(1000, 0, 10 * std::log10(40.0 / area) - 8 + 30, 0, &at));
  EXPECT_TRUE(marker_at(at.x, at.y, marker_right, right_ear_colour));
}

TEST_F(Audiogram, FormatOneTakesTheEarsConductanceWithTHL) {
  // The calibration a format-1 file names has a load file: a load of 100 acoustic ohms,
  // a conductance level of 10 log10(1/100) = -20 dB, which replaces the file's G10 of -8
  // when the Conductance choice is THL.
  vt::write_file("ear.cal", "");
  const acoustic::spectrum z(1025, acoustic::cplx(100, 0)), p(1025, acoustic::cplx(1, 0));
  ASSERT_EQ(write_load_thev("ear.cal", "probe.ths", z, p, p, 1025), 0);
  vt::write_file("old.tth", ";HEARING\n;Calibrate=ear.cal\n;Ear: Right\n"
                            " 1000.0  30.0   -8.0   5.5  2.5 0.20 0.05 0.95   1.0    2  40y  35n\n");
  level_reference.at = level_ref_sil;
  for (int choice : {1, 0}) {
    conductance.at = choice;  // THL, then TTH (the file's own G10)
    ASSERT_EQ(audiogram("old.tth"), 1);
    audiogram_pixel at{};
    const double g10 = choice == 1 ? -20 : -8;
    // Through the probe's area: 0.8 cm across.
    const double area = std::acos(-1.0) * 0.8 * 0.8 / 4;
    ASSERT_TRUE(threshold_position(1000, 0, 10 * std::log10(40.0 / area) + g10 + 30, 0, &at));
    EXPECT_TRUE(marker_at(at.x, at.y, marker_right, right_ear_colour)) << choice;
  }
  EXPECT_TRUE(fwt::screen_has_text("Conductance:"));
}

TEST_F(Audiogram, ViewerDrawsTheFileAndItsOtherEar) {
  vt::write_file("left.tth", ";HEARING\n;DATfmt=2\n;Ear: Left\n"
                             " 1000.0  10.0  10.0  10.0   0.0  10.0   5.5  2.5   1.0    1  40y\n");
  vt::write_file("right.tth", ";HEARING\n;DATfmt=2\n;Ear: Right\n;Other_Ear: left.tth\n"
                              " 4000.0  30.0  30.0  30.0   0.0  30.0  15.0  2.5   1.0    1  40y\n");
  level_reference.at = level_ref_spl;
  plat::copy_text(open_file_name, "right.tth");
  ASSERT_EQ(view_hearing_file(), 1);
  audiogram_pixel r{}, l{};
  ASSERT_TRUE(threshold_position(4000, 30, 30, 30, &r));
  ASSERT_TRUE(threshold_position(1000, 10, 10, 10, &l));
  EXPECT_TRUE(marker_at(r.x, r.y, marker_right, right_ear_colour));
  EXPECT_TRUE(marker_at(l.x, l.y, marker_left, left_ear_colour));
  EXPECT_TRUE(fwt::screen_has_text("Other_file:  left.tth"));
}

TEST_F(Audiogram, DamagedFilesDrawNothing) {
  vt::write_file("bad.tth", "HEARING\n 1000.0 10 10 10\n");
  // The message box waits for a key: one is posted for it.
  fwt::post_char(' ');
  EXPECT_EQ(audiogram("bad.tth"), 0);
  fwt::post_char(' ');
  EXPECT_EQ(audiogram("missing.tth"), 0);
  // Lines that are too short or hold no numbers are skipped.
  vt::write_file("junk.tth", ";HEARING\n;DATfmt=2\n 1000\nnot numbers at all here\n"
                             " nan nan nan nan nan nan nan\n");
  EXPECT_EQ(audiogram("junk.tth"), 1);
}

}  // namespace
