// Drawing: 32-bit pixel buffers (the back buffer, saved screen regions, and each window's
// own picture) with the platform's line, fill, pixel, text and block-copy rules, and the
// one fixed-pitch bitmap font.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/window.h"

namespace plat {

// A platform colour value: red in the low byte, green in the second, blue in the third.
using colorref = uint32_t;
constexpr colorref rgb(int r, int g, int b) {
  return static_cast<colorref>((r & 255) | ((g & 255) << 8) | ((b & 255) << 16));
}

struct point {
  int x, y;
};

struct font_metrics {
  int height;     // cell height in pixels
  int ascent;     // baseline offset from the cell's top
  int avg_width;  // cell width (fixed pitch)
};
font_metrics font();

class surface {
 public:
  surface() = default;
  surface(int width, int height, colorref fill = 0);
  int width() const { return w_; }
  int height() const { return h_; }
  colorref pixel(int x, int y) const;            // 0 outside
  void set_pixel(int x, int y, colorref c);      // ignored outside
  // Lines leave out the final pixel of each segment, as the platform's line drawing does.
  void line(int x1, int y1, int x2, int y2, colorref c);
  void polyline(const point* pts, int n, colorref c);
  // Fills left..right-1, top..bottom-1 (the platform's rectangle rule), clipped.
  void fill(const rect& r, colorref c);
  // Opaque text in the fixed font with the cell's top-left at (x, top).
  void text(int x, int top, const char* s, int n, colorref fg, colorref bg);
  // Copies a w x h block from src at (sx, sy) to this surface at (dx, dy), clipped.
  void blit(int dx, int dy, int w, int h, const surface& src, int sx, int sy);
  const colorref* data() const { return px_.data(); }

  // The text runs drawn on this surface and still visible (fills, text and blits over
  // them remove or carry them), for the headless back end's waits and trace.
  struct text_run {
    int x, top;
    std::string text;
  };
  const std::vector<text_run>& texts() const { return runs_; }

 private:
  // Drops the parts of runs whose cells touch the area (x1, y1 exclusive).
  void forget_texts_in(int x0, int y0, int x1, int y1);

  int w_ = 0, h_ = 0;
  std::vector<colorref> px_;
  std::vector<text_run> runs_;
};

// Copies an area of a surface into the window's picture (what the user sees).
void present(hwnd w, const surface& src, const rect& area);
// The window's picture itself, for drawing on the window directly.
surface* window_surface(hwnd w);
// How many times the window's picture was presented to (tests and benchmarks).
uint64_t present_count(hwnd w);

// Writes a surface as a PNG file; false on failure.
bool write_png(const surface& s, const std::string& path);

}  // namespace plat
