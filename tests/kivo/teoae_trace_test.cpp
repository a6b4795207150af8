// The dense traces of the TEOAE (and every other) screen are written column band by column
// band: the pixels must be exactly those of the platform's polyline through the same
// points, for traces of every kind, on and off the screen.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kivo/plots.h"
#include "window_fixture.h"

namespace {

using points = std::vector<plat::point>;

class Trace : public kt::WindowFixture {};

// The screen after the points went through draw_trace_points, and after the plain
// polyline; 1 when the columns were used.
int compare(const points& p, int colour, const std::string& what) {
  fill_screen(1);
  const int by_columns = kivo::draw_trace_points(p.data(), static_cast<int>(p.size()), colour);
  flush_lines();
  const plat::surface drawn = fwt::snapshot();
  fill_screen(1);
  for (size_t i = 1; i < p.size(); ++i) draw_line(p[i - 1].x, p[i - 1].y, p[i].x, p[i].y, colour);
  flush_lines();
  const plat::surface polyline = fwt::snapshot();
  EXPECT_TRUE(fwt::same_pixels(drawn, polyline)) << what;
  return by_columns;
}

TEST_F(Trace, ColumnsDrawThePolylinesPixels) {
  int w = 0, h = 0;
  get_screen_size(&w, &h);
  std::mt19937 gen(11);
  int by_columns = 0;
  // Waveforms as the plots make them: x from left to right, several points per column or
  // several columns per point, amplitudes within, up to and beyond the screen.
  for (int n : {2, 3, 17, 300, 2048, 6000})
    for (double amplitude : {0.0, 3.0, 40.0, h * 0.45, h * 2.0})
      for (int left : {0, 5, -30}) {
        const int width = w - left - 3;
        std::normal_distribution<double> noise(0, 0.3 * amplitude + 1e-9);
        points p;
        for (int i = 0; i < n; ++i) {
          const double v = amplitude * std::sin(0.37 * i) + noise(gen);
          p.push_back({left + 1 + static_cast<int>(i * static_cast<double>(width) / n),
                       h / 2 + static_cast<int>(v)});
        }
        by_columns += compare(p, 14, "n " + std::to_string(n) + " amplitude " +
                                         std::to_string(amplitude) + " left " +
                                         std::to_string(left));
      }
  // Single segments of every slope and direction, with ties on the way.
  const int c[2] = {w / 2, h / 2};
  for (int dx = -9; dx <= 9; ++dx)
    for (int dy = -9; dy <= 9; ++dy) {
      by_columns += compare({{c[0], c[1]}, {c[0] + dx * 7, c[1] + dy * 5}}, 12,
                            "segment " + std::to_string(dx) + " " + std::to_string(dy));
      by_columns += compare({{c[0], c[1]}, {c[0] + dx, c[1] + dy * 30}, {c[0] + dx + 1, c[1]}},
                            10, "zigzag " + std::to_string(dx) + " " + std::to_string(dy));
    }
  // Repeated points, vertical stacks and points far off the screen.
  by_columns += compare({{10, 10}, {10, 10}, {10, 10}}, 15, "one point");
  by_columns += compare({{20, 5}, {20, h - 5}, {20, 40}, {21, 40}, {21, 2}}, 15, "stacks");
  by_columns += compare({{-500, -40}, {w / 3, h + 900}, {w + 300, -7}}, 13, "off the screen");
  // A trace that comes back over its columns is drawn as the polyline.
  points back;
  for (int i = 0; i < 200; ++i) back.push_back({w / 2 + ((i * 37) % 101) - 50, (i * 53) % h});
  EXPECT_EQ(compare(back, 11, "back and forth"), 0);
  EXPECT_GT(by_columns, 400) << "the column bands were not used";
}

}  // namespace
