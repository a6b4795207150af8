// The software surface and its rasteriser. Every back end shows these pixels, so the
// rules here (line end points, rectangle edges, glyph cells) are what the user sees.
#include "platform/surface.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/font_table.h"
#include "platform/script.h"

namespace plat {

font_metrics font() { return {font_cell_height, font_cell_ascent, font_cell_width}; }

namespace {

// Sizes beyond this are refused: no screen is that large, and the buffer would not fit.
constexpr int max_side = 16384;

struct area {
  int x0, y0, x1, y1;  // x1, y1 exclusive
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};

area clip(area a, int w, int h) {
  return {std::max(a.x0, 0), std::max(a.y0, 0), std::min(a.x1, w), std::min(a.y1, h)};
}

bool overlaps(const area& a, const area& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// Cell i of a run lies at x + 8 i; 64-bit so that far-off coordinates do not wrap.
long long cell_x(int x, size_t i) { return static_cast<long long>(x) + 8LL * static_cast<long long>(i); }

// Splits a run into the pieces whose cells satisfy keep(cell area), preserving order.
template <class Keep>
void split_run(const surface::text_run& r, Keep keep, std::vector<surface::text_run>& out) {
  size_t i = 0;
  const size_t n = r.text.size();
  while (i < n) {
    while (i < n && !keep(cell_x(r.x, i), r.top)) ++i;
    size_t j = i;
    while (j < n && keep(cell_x(r.x, j), r.top)) ++j;
    if (j > i)
      out.push_back({static_cast<int>(cell_x(r.x, i)), r.top, r.text.substr(i, j - i)});
    i = j;
  }
}

bool cell_touches(long long cx, int top, const area& a) {
  return cx < a.x1 && a.x0 < cx + font_cell_width && top < a.y1 && a.y0 < top + font_cell_height;
}

bool cell_inside(long long cx, int top, const area& a) {
  return cx >= a.x0 && cx + font_cell_width <= a.x1 && top >= a.y0 &&
         top + font_cell_height <= a.y1;
}

}  // namespace

surface::surface(int width, int height, colorref fill_color) {
  w_ = std::clamp(width, 0, max_side);
  h_ = std::clamp(height, 0, max_side);
  px_.assign(static_cast<size_t>(w_) * static_cast<size_t>(h_), fill_color);
}

colorref surface::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return 0;
  return px_[static_cast<size_t>(y) * w_ + x];
}

void surface::set_pixel(int x, int y, colorref c) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  px_[static_cast<size_t>(y) * w_ + x] = c;
}

// The platform's line rule: from the first point, one pixel per step along the major
// axis, the minor coordinate being the nearest to the ideal line (a tie goes away from
// the first point), and the final point left out. In closed form so that a segment far
// outside the surface is clipped without walking it.
void surface::line(int x1, int y1, int x2, int y2, colorref c) {
  const long long dx = std::llabs(static_cast<long long>(x2) - x1);
  const long long dy = std::llabs(static_cast<long long>(y2) - y1);
  const int sx = x2 >= x1 ? 1 : -1, sy = y2 >= y1 ? 1 : -1;
  const bool x_major = dx >= dy;
  const long long major = x_major ? dx : dy, minor = x_major ? dy : dx;
  if (major == 0) return;  // a single point: its only pixel is the final one
  // The steps k (0 <= k < major) whose major coordinate lies on the surface.
  const long long m0 = x_major ? x1 : y1;
  const int ms = x_major ? sx : sy;
  const long long limit = x_major ? w_ : h_;
  long long k0 = 0, k1 = major;  // k1 exclusive
  if (ms > 0) {
    k0 = std::max(k0, -m0);
    k1 = std::min(k1, limit - m0);
  } else {
    k0 = std::max(k0, m0 - (limit - 1));
    k1 = std::min(k1, m0 + 1);
  }
  const long long n0 = x_major ? y1 : x1;
  const int ns = x_major ? sy : sx;
  const long long nlimit = x_major ? h_ : w_;
  for (long long k = k0; k < k1; ++k) {
    const long long off = (2 * k * minor + major) / (2 * major);
    const long long mc = m0 + ms * k, nc = n0 + ns * off;
    if (nc < 0 || nc >= nlimit) continue;
    if (x_major)
      px_[static_cast<size_t>(nc) * w_ + static_cast<size_t>(mc)] = c;
    else
      px_[static_cast<size_t>(mc) * w_ + static_cast<size_t>(nc)] = c;
  }
}

void surface::polyline(const point* pts, int n, colorref c) {
  if (!pts) return;
  for (int i = 1; i < n; ++i) line(pts[i - 1].x, pts[i - 1].y, pts[i].x, pts[i].y, c);
}

void surface::fill(const rect& r, colorref c) {
  const area a = clip({r.left, r.top, r.right, r.bottom}, w_, h_);
  if (a.empty()) return;
  for (int y = a.y0; y < a.y1; ++y)
    std::fill(px_.begin() + static_cast<size_t>(y) * w_ + a.x0,
              px_.begin() + static_cast<size_t>(y) * w_ + a.x1, c);
  forget_texts_in(a.x0, a.y0, a.x1, a.y1);
}

void surface::text(int x, int top, const char* s, int n, colorref fg, colorref bg) {
  if (!s || n <= 0) return;
  trace_text(x, top, s, n);
  const long long right = cell_x(x, static_cast<size_t>(n));
  const area drawn = {x, top, static_cast<int>(std::min<long long>(right, max_side * 2LL)),
                      top + font_cell_height};
  const area vis = clip(drawn, w_, h_);
  if (vis.empty()) return;
  for (int i = 0; i < n; ++i) {
    const long long cx = cell_x(x, i);
    if (cx >= w_) break;
    if (cx + font_cell_width <= 0) continue;
    const unsigned char* glyph = font_glyphs[static_cast<unsigned char>(s[i])];
    for (int row = 0; row < font_cell_height; ++row) {
      const int y = top + row;
      if (y < 0 || y >= h_) continue;
      colorref* line_px = px_.data() + static_cast<size_t>(y) * w_;
      for (int col = 0; col < font_cell_width; ++col) {
        const long long px = cx + col;
        if (px < 0 || px >= w_) continue;
        line_px[px] = (glyph[row] & (0x80 >> col)) ? fg : bg;
      }
    }
  }
  forget_texts_in(vis.x0, vis.y0, vis.x1, vis.y1);
  // Only whole cells on the surface count as visible text.
  text_run whole{x, top, std::string(s, static_cast<size_t>(n))};
  const area bounds{0, 0, w_, h_};
  split_run(whole, [&](long long cx, int t) { return cell_inside(cx, t, bounds); }, runs_);
}

void surface::blit(int dx, int dy, int w, int h, const surface& src, int sx, int sy) {
  if (w <= 0 || h <= 0) return;
  // Clip against the source, then the destination, keeping the two in step.
  long long ax = sx, ay = sy, bx = dx, by = dy, cw = w, ch = h;
  auto trim = [&](long long& a, long long& b, long long& len, long long a_limit,
                  long long b_limit) {
    if (a < 0) { b -= a; len += a; a = 0; }
    if (b < 0) { a -= b; len += b; b = 0; }
    len = std::min({len, a_limit - a, b_limit - b});
  };
  trim(ax, bx, cw, src.w_, w_);
  trim(ay, by, ch, src.h_, h_);
  if (cw <= 0 || ch <= 0) return;
  const int csx = static_cast<int>(ax), csy = static_cast<int>(ay);
  const int cdx = static_cast<int>(bx), cdy = static_cast<int>(by);
  const int cww = static_cast<int>(cw), chh = static_cast<int>(ch);

  // The source's runs wholly inside the copied block travel with it. A cell the block
  // only partly covers still shows its character when the destination already held the
  // same character in that very cell (a repaint of part of a line, as the paint area of
  // a pop-up often is); any other cut cell is no longer readable text.
  std::vector<text_run> carried;
  const area from{csx, csy, csx + cww, csy + chh};
  const int ddx = cdx - csx, ddy = cdy - csy;
  auto dest_has = [&](long long cx, int top, char c) {
    for (const text_run& d : runs_) {
      if (d.top != top || cx < d.x) continue;
      const long long off = cx - d.x;
      if (off % font_cell_width != 0) continue;
      const long long i = off / font_cell_width;
      if (i < static_cast<long long>(d.text.size()) && d.text[static_cast<size_t>(i)] == c)
        return true;
    }
    return false;
  };
  for (const text_run& r : src.runs_) {
    if (!overlaps({static_cast<int>(std::max<long long>(r.x, -max_side)), r.top,
                   static_cast<int>(std::min<long long>(cell_x(r.x, r.text.size()), max_side * 2LL)),
                   r.top + font_cell_height},
                  from))
      continue;
    std::vector<text_run> pieces;
    split_run(
        r,
        [&](long long cx, int t) {
          if (cell_inside(cx, t, from)) return true;
          if (!cell_touches(cx, t, from)) return false;
          const size_t i = static_cast<size_t>((cx - r.x) / font_cell_width);
          return dest_has(cx + ddx, t + ddy, r.text[i]);
        },
        pieces);
    for (text_run& p : pieces) {
      p.x += ddx;
      p.top += ddy;
      carried.push_back(std::move(p));
    }
  }

  if (&src == this) {
    // Overlapping copy within one surface: go through a copy of the block.
    std::vector<colorref> tmp(static_cast<size_t>(cww) * chh);
    for (int y = 0; y < chh; ++y)
      std::memcpy(tmp.data() + static_cast<size_t>(y) * cww,
                  px_.data() + static_cast<size_t>(csy + y) * w_ + csx, sizeof(colorref) * cww);
    for (int y = 0; y < chh; ++y)
      std::memcpy(px_.data() + static_cast<size_t>(cdy + y) * w_ + cdx,
                  tmp.data() + static_cast<size_t>(y) * cww, sizeof(colorref) * cww);
  } else {
    for (int y = 0; y < chh; ++y)
      std::memcpy(px_.data() + static_cast<size_t>(cdy + y) * w_ + cdx,
                  src.px_.data() + static_cast<size_t>(csy + y) * src.w_ + csx,
                  sizeof(colorref) * cww);
  }
  forget_texts_in(cdx, cdy, cdx + cww, cdy + chh);
  for (text_run& r : carried) runs_.push_back(std::move(r));
}

void surface::forget_texts_in(int x0, int y0, int x1, int y1) {
  const area a{x0, y0, x1, y1};
  // Most fills and texts touch no run: leave the list alone then.
  bool any = false;
  for (const text_run& r : runs_)
    if (r.top < a.y1 && r.top + font_cell_height > a.y0 && r.x < a.x1 &&
        cell_x(r.x, r.text.size()) > a.x0) {
      any = true;
      break;
    }
  if (!any) return;
  std::vector<text_run> kept;
  kept.reserve(runs_.size());
  for (text_run& r : runs_) {
    if (r.top >= a.y1 || r.top + font_cell_height <= a.y0) {
      kept.push_back(std::move(r));
      continue;
    }
    split_run(r, [&](long long cx, int t) { return !cell_touches(cx, t, a); }, kept);
  }
  runs_.swap(kept);
}

}  // namespace plat
