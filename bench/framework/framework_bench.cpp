// A full redraw of a measurement screen: 4000 line segments and 60 text lines into the
// back buffer, flushed and shown in the window, on the headless back end at 1024 x 768.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "framework/framework.h"
#include "platform/crt.h"

namespace {

void full_redraw(benchmark::State& state) {
  int w = 0, h = 0;
  get_screen_size(&w, &h);
  ui_settings.field_width = 100;
  for (auto _ : state) {
    clear_screen();
    // 40 traces of 100 segments each, as a screen of waveforms and spectra has.
    for (int t = 0; t < 40; ++t) {
      const int base = 40 + t * (h - 80) / 40;
      int x = 0, y = base;
      for (int i = 0; i < 100; ++i) {
        const int nx = (i + 1) * (w - 1) / 100;
        const int ny = base + ((i * 37 + t * 11) % 17) - 8;
        draw_line(x, y, nx, ny, 8 + t % 8);
        x = nx;
        y = ny;
      }
    }
    set_text_colors(15, 1);
    for (int i = 0; i < 60; ++i)
      text_printf(8, 20 + i * 12, "Line %2d  F2 %7.2f  L2 %6.1f dB  noise %6.1f", i, 1000.0 + i,
                  65.0 - i * 0.1, -10.0 + i * 0.2);
    flush_lines();
    plat::update_window(main_window());  // the paint copies the back buffer to the window
    benchmark::DoNotOptimize(back_buffer()->data());
  }
  state.counters["width"] = w;
  state.counters["height"] = h;
}
BENCHMARK(full_redraw)->Unit(benchmark::kMillisecond);

int result = 0;
int bench_main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  open_graphics();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (plat::env("PLAT_HEADLESS").empty()) setenv("PLAT_HEADLESS", "1", 1);
  if (plat::env("PLAT_DESKTOP").empty()) setenv("PLAT_DESKTOP", "1280x1024", 1);
  return start_program(argc, argv, bench_main);
}
