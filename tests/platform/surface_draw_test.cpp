#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <set>
#include <utility>

#include "platform/font_table.h"
#include "platform/surface.h"

namespace {

using plat::colorref;
using plat::surface;

constexpr colorref ink = plat::rgb(255, 255, 85);
constexpr colorref paper = plat::rgb(0, 0, 170);

std::set<std::pair<int, int>> lit(const surface& s, colorref c = ink) {
  std::set<std::pair<int, int>> p;
  for (int y = 0; y < s.height(); ++y)
    for (int x = 0; x < s.width(); ++x)
      if (s.pixel(x, y) == c) p.insert({x, y});
  return p;
}

TEST(SurfaceLine, KnownSegmentsLeaveOutTheirFinalPixel) {
  struct {
    int x1, y1, x2, y2;
    std::set<std::pair<int, int>> pixels;
  } cases[] = {
      {0, 0, 5, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
      {5, 2, 0, 0, {{5, 2}, {4, 2}, {3, 1}, {2, 1}, {1, 0}}},
      {2, 1, 2, 5, {{2, 1}, {2, 2}, {2, 3}, {2, 4}}},
      {6, 3, 1, 3, {{6, 3}, {5, 3}, {4, 3}, {3, 3}, {2, 3}}},
      {1, 1, 4, 4, {{1, 1}, {2, 2}, {3, 3}}},
      {0, 6, 2, 0, {{0, 6}, {0, 5}, {1, 4}, {1, 3}, {1, 2}, {2, 1}}},
  };
  for (const auto& c : cases) {
    surface s(10, 10, paper);
    s.line(c.x1, c.y1, c.x2, c.y2, ink);
    EXPECT_EQ(lit(s), c.pixels) << c.x1 << "," << c.y1 << " -> " << c.x2 << "," << c.y2;
  }
}

TEST(SurfaceLine, EveryOctantIsContinuousNearTheIdealLineAndOmitsTheEnd) {
  const int cx = 20, cy = 20;
  const int ends[][2] = {{13, 5},  {5, 13},  {-5, 13}, {-13, 5},  {-13, -5}, {-5, -13},
                         {5, -13}, {13, -5}, {9, 9},   {-9, 9},   {-9, -9},  {9, -9},
                         {17, 0},  {0, 17},  {-17, 0}, {0, -17}};
  for (const auto& e : ends) {
    surface s(41, 41, paper);
    const int x2 = cx + e[0], y2 = cy + e[1];
    s.line(cx, cy, x2, y2, ink);
    const auto p = lit(s);
    const int steps = std::max(std::abs(e[0]), std::abs(e[1]));
    SCOPED_TRACE(testing::Message() << "to " << e[0] << "," << e[1]);
    EXPECT_EQ(static_cast<int>(p.size()), steps);
    EXPECT_TRUE(p.count({cx, cy}));
    EXPECT_FALSE(p.count({x2, y2}));
    for (const auto& [x, y] : p) {
      // Within half a pixel of the ideal line, measured along the minor axis.
      const double t = std::abs(e[0]) >= std::abs(e[1]) ? double(x - cx) / e[0] : double(y - cy) / e[1];
      const double ix = cx + t * e[0], iy = cy + t * e[1];
      EXPECT_LE(std::abs(ix - x) + std::abs(iy - y), 0.5 + 1e-9);
      // Continuous: every pixel but the first has a lit 8-neighbour closer to the start.
      if (x == cx && y == cy) continue;
      bool linked = false;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if ((dx || dy) && p.count({x + dx, y + dy}) &&
              std::abs(x + dx - cx) + std::abs(y + dy - cy) < std::abs(x - cx) + std::abs(y - cy))
            linked = true;
      EXPECT_TRUE(linked) << x << "," << y;
    }
  }
}

TEST(SurfaceLine, SinglePointSegmentDrawsNothing) {
  surface s(5, 5, paper);
  s.line(2, 2, 2, 2, ink);
  EXPECT_TRUE(lit(s).empty());
}

TEST(SurfaceLine, ClosedPolylineDrawsTheWholeOutline) {
  surface s(8, 8, paper);
  const plat::point pts[] = {{1, 1}, {5, 1}, {5, 4}, {1, 4}, {1, 1}};
  s.polyline(pts, 5, ink);
  std::set<std::pair<int, int>> want;
  for (int x = 1; x <= 5; ++x) want.insert({x, 1}), want.insert({x, 4});
  for (int y = 1; y <= 4; ++y) want.insert({1, y}), want.insert({5, y});
  EXPECT_EQ(lit(s), want);
}

TEST(SurfaceLine, ClippedSegmentMatchesTheUnclippedOne) {
  // The same segment on a surface that holds it whole and on a small window onto it.
  const int off = 1000;
  const int segs[][4] = {{-1000, -500, 300, 200}, {50, -900, 20, 900}, {-700, 60, 900, 40},
                         {99, 99, -3000, -2999}};
  for (const auto& g : segs) {
    surface big(2200, 2200, paper), small(100, 100, paper);
    big.line(g[0] + off, g[1] + off, g[2] + off, g[3] + off, ink);
    small.line(g[0], g[1], g[2], g[3], ink);
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x)
        ASSERT_EQ(small.pixel(x, y), big.pixel(x + off, y + off)) << x << "," << y;
  }
  // Far-off end points are clipped, not walked.
  surface s(64, 64, paper);
  s.line(INT_MIN / 2, 10, INT_MAX / 2, 10, ink);
  s.line(10, INT_MIN + 1, 10, INT_MAX, ink);
  EXPECT_EQ(s.pixel(0, 10), ink);
  EXPECT_EQ(s.pixel(63, 10), ink);
  EXPECT_EQ(s.pixel(10, 0), ink);
}

TEST(SurfaceFill, RightAndBottomExclusiveAndClipped) {
  surface s(10, 8, paper);
  s.fill({2, 3, 5, 6}, ink);
  std::set<std::pair<int, int>> want;
  for (int y = 3; y < 6; ++y)
    for (int x = 2; x < 5; ++x) want.insert({x, y});
  EXPECT_EQ(lit(s), want);

  surface e(10, 8, paper);
  e.fill({-5, -5, 2, 100}, ink);   // over the top-left and bottom edges
  e.fill({8, 6, 50, 50}, ink);     // over the bottom-right corner
  e.fill({4, 4, 4, 7}, ink);       // empty
  e.fill({6, 2, 3, 5}, ink);       // inverted: empty
  std::set<std::pair<int, int>> want2;
  for (int y = 0; y < 8; ++y) want2.insert({0, y}), want2.insert({1, y});
  for (int y = 6; y < 8; ++y) want2.insert({8, y}), want2.insert({9, y});
  EXPECT_EQ(lit(e), want2);
  EXPECT_EQ(e.pixel(-1, 0), 0u);
  EXPECT_EQ(e.pixel(10, 0), 0u);
}

TEST(SurfaceText, CellsFollowTheFontTable) {
  const plat::font_metrics m = plat::font();
  EXPECT_EQ(m.avg_width, 8);
  EXPECT_EQ(m.height, 13);
  EXPECT_EQ(m.ascent, 11);
  surface s(40, 20, 0);
  s.text(3, 2, "A\xE9", 2, ink, paper);
  for (int i = 0; i < 2; ++i) {
    const unsigned char ch = i == 0 ? 'A' : 0xE9;
    for (int row = 0; row < 13; ++row)
      for (int col = 0; col < 8; ++col) {
        const bool on = plat::font_glyphs[ch][row] & (0x80 >> col);
        ASSERT_EQ(s.pixel(3 + 8 * i + col, 2 + row), on ? ink : paper) << i << " " << row << " " << col;
      }
  }
  // Opaque, and nothing outside the two cells.
  EXPECT_EQ(s.pixel(2, 2), 0u);
  EXPECT_EQ(s.pixel(19, 2), 0u);
  EXPECT_EQ(s.pixel(3, 15), 0u);
  // The glyph of 'A' has ink (the table is not empty).
  int on = 0;
  for (int row = 0; row < 13; ++row) on += __builtin_popcount(plat::font_glyphs['A'][row]);
  EXPECT_GT(on, 10);
}

TEST(SurfaceText, RunsKeepOnlyWholeCellsOnTheSurface) {
  surface s(40, 30, 0);
  s.text(-4, 0, "abcdef", 6, ink, paper);  // 'a' half off the left; 'f' half off the right
  s.text(0, 25, "xy", 2, ink, paper);      // cut at the bottom: not visible as text
  ASSERT_EQ(s.texts().size(), 1u);
  EXPECT_EQ(s.texts()[0].text, "bcde");
  EXPECT_EQ(s.texts()[0].x, 4);
  EXPECT_EQ(s.pixel(39, 5) != 0u, true);   // the cut cell's pixels are drawn
}

TEST(SurfaceText, FillsAndTextOverRunsRemoveTheirCells) {
  surface s(200, 40, 0);
  s.text(0, 0, "Hello world", 11, ink, paper);
  s.fill({17, 5, 18, 6}, paper);  // one pixel in the third cell
  ASSERT_EQ(s.texts().size(), 2u);
  EXPECT_EQ(s.texts()[0].text, "He");
  EXPECT_EQ(s.texts()[1].text, "lo world");
  EXPECT_EQ(s.texts()[1].x, 24);
  s.text(28, 3, "ZZ", 2, ink, paper);  // touches the cells at 24, 32 and 40
  ASSERT_EQ(s.texts().size(), 3u);
  EXPECT_EQ(s.texts()[0].text, "He");
  EXPECT_EQ(s.texts()[1].text, "world");
  EXPECT_EQ(s.texts()[1].x, 48);
  EXPECT_EQ(s.texts()[2].text, "ZZ");
  s.fill({0, 0, 200, 40}, 0);
  EXPECT_TRUE(s.texts().empty());
  s.line(0, 5, 100, 5, ink);  // lines leave text runs alone
  s.text(0, 0, "keep", 4, ink, paper);
  s.line(0, 5, 100, 5, ink);
  EXPECT_EQ(s.texts().size(), 1u);
}

TEST(SurfaceBlit, CopiesClippedBlocksAndCarriesWholeRuns) {
  surface src(64, 32, paper);
  src.text(0, 0, "abcdefgh", 8, ink, paper);
  for (int x = 0; x < 64; ++x) src.set_pixel(x, 20, plat::rgb(x, 0, 0));
  surface dst(64, 64, 0);
  dst.text(0, 40, "old text", 8, ink, paper);
  // Block x 12..43 of the source: cells 2..4 whole ('c' at 16, 'd' 24, 'e' 32), 'b' and 'f' cut.
  dst.blit(4, 30, 32, 24, src, 12, 0);
  for (int x = 0; x < 32; ++x) EXPECT_EQ(dst.pixel(4 + x, 50), plat::rgb(12 + x, 0, 0));
  bool found = false;
  for (const auto& r : dst.texts())
    if (r.text == "cde") {
      found = true;
      EXPECT_EQ(r.x, 8);
      EXPECT_EQ(r.top, 30);
    }
  EXPECT_TRUE(found);
  // The old run's cells under the block are gone, the others remain.
  for (const auto& r : dst.texts()) EXPECT_NE(r.text, "old text");

  // Negative source and destination corners are clipped in step.
  surface d2(16, 16, 0);
  d2.blit(-2, 3, 10, 4, src, 0, 18);
  EXPECT_EQ(d2.pixel(0, 5), plat::rgb(2, 0, 0));
  EXPECT_EQ(d2.pixel(7, 5), plat::rgb(9, 0, 0));
  EXPECT_EQ(d2.pixel(8, 5), 0u);
  surface d3(16, 16, 0);
  d3.blit(3, 3, 10, 10, src, -4, 16);
  EXPECT_EQ(d3.pixel(6, 7), 0u);                 // from outside the source: untouched
  EXPECT_EQ(d3.pixel(7, 4), paper);  // source (0, 17)
  EXPECT_EQ(d3.pixel(8, 7), plat::rgb(1, 0, 0));
}

// The runs of one line in order of position, joined.
std::string line_text(const surface& s) {
  std::vector<surface::text_run> runs = s.texts();
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
  std::string joined;
  for (const auto& r : runs) joined += r.text;
  return joined;
}

TEST(SurfaceBlit, PartlyCoveredCellKeepsTheSameCharacter) {
  // A repaint whose area cuts through a cell: the picture there still reads the same.
  surface back(80, 20, paper), window(80, 20, 0);
  back.text(0, 0, "View", 4, ink, paper);
  window.blit(0, 0, 80, 20, back, 0, 0);
  window.blit(10, 0, 3, 20, back, 10, 0);  // a sliver of the 'i' cell only
  EXPECT_EQ(line_text(window), "View");
  // A different character cut by the block is no longer readable text.
  back.text(8, 0, "x", 1, ink, paper);
  window.blit(10, 0, 3, 20, back, 10, 0);
  EXPECT_EQ(line_text(window), "Vew");
}

TEST(SurfaceBlit, OverlappingCopyWithinOneSurface) {
  surface s(20, 1, 0);
  for (int x = 0; x < 20; ++x) s.set_pixel(x, 0, static_cast<colorref>(x));
  s.blit(3, 0, 10, 1, s, 0, 0);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(s.pixel(3 + x, 0), static_cast<colorref>(x));
  surface t(20, 1, 0);
  for (int x = 0; x < 20; ++x) t.set_pixel(x, 0, static_cast<colorref>(x));
  t.blit(0, 0, 10, 1, t, 5, 0);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(t.pixel(x, 0), static_cast<colorref>(x + 5));
}

}  // namespace
