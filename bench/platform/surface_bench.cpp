// The rasteriser on the work of one screen: a plot's polylines, a panel of text lines,
// a full repaint into the window's picture, and the same with the text runs kept.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/surface.h"
#include "platform/window.h"

namespace {

constexpr int W = 1024, H = 768;

void BM_Polyline256(benchmark::State& state) {
  plat::surface s(W, H, 0);
  std::vector<plat::point> pts(256);
  for (int i = 0; i < 256; ++i)
    pts[i] = {i * 4, static_cast<int>(384 + 300 * std::sin(i * 0.1))};
  for (auto _ : state) {
    s.polyline(pts.data(), 256, plat::rgb(255, 255, 85));
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * 255);
}
BENCHMARK(BM_Polyline256);

void BM_TextScreen(benchmark::State& state) {
  // 55 lines of 120 characters: a full screen of text, drawn over itself.
  plat::surface s(W, H, 0);
  const std::string line(120, 'M');
  for (auto _ : state) {
    for (int y = 0; y + 13 <= H; y += 14)
      s.text(4, y, line.c_str(), static_cast<int>(line.size()), plat::rgb(255, 255, 255),
             plat::rgb(0, 0, 170));
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * 54 * 120);
}
BENCHMARK(BM_TextScreen);

void BM_MenuRowsOverText(benchmark::State& state) {
  // A menu's rows filled and written over a screen full of text runs.
  plat::surface s(W, H, 0);
  for (int y = 0; y + 13 <= H; y += 14) s.text(0, y, std::string(128, 'x').c_str(), 128, 1, 0);
  for (auto _ : state) {
    for (int r = 0; r < 20; ++r) {
      s.fill({100, 100 + 19 * r, 400, 119 + 19 * r}, plat::rgb(255, 255, 255));
      s.text(104, 103 + 19 * r, "&Menu entry =   1234", 20, 0, plat::rgb(255, 255, 255));
    }
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(BM_MenuRowsOverText);

void BM_PresentFullScreen(benchmark::State& state) {
  setenv("PLAT_HEADLESS", "1", 1);
  plat::register_class("bench", nullptr, plat::default_window_proc);
  plat::hwnd w = plat::create_window("bench", "bench", W, H);
  plat::surface back(W, H, plat::rgb(0, 0, 170));
  for (int y = 0; y + 13 <= H; y += 14) back.text(0, y, std::string(100, 'a').c_str(), 100, 1, 0);
  for (auto _ : state) {
    plat::present(w, back, {0, 0, W, H});
    benchmark::DoNotOptimize(plat::window_surface(w)->data());
  }
  plat::destroy_window(w);
}
BENCHMARK(BM_PresentFullScreen);

}  // namespace
