// A full redraw of a measurement screen: 4000 line segments and 60 text lines into the
// back buffer, flushed and shown in the window, on the headless back end at 1024 x 768.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "framework/framework.h"
#include "platform/crt.h"

namespace {

void full_redraw(benchmark::State& state) {
  int w = 0, h = 0;
  get_screen_size(&w, &h);
  ui_settings.field_width = 100;
  const uint64_t presents_before = plat::present_count(main_window());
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
  // Every redraw should reach the window once.
  state.counters["presents_per_redraw"] =
      static_cast<double>(plat::present_count(main_window()) - presents_before) /
      static_cast<double>(state.iterations());
  state.counters["width"] = w;
  state.counters["height"] = h;
}
BENCHMARK(full_redraw)->Unit(benchmark::kMillisecond);

// A program waiting for a key: get_event with nothing typed for 200 ms of real time (a
// key then arrives from another thread), without an idle callback (the menu bar) and with
// one (a measurement screen). cpu_share is the process's CPU time over the real time: an
// idle program must give the processor back; idle_calls_per_s is the callback's cadence.
int idle_calls = 0;
void count_idle() { ++idle_calls; }

void idle_wait(benchmark::State& state) {
  const bool with_idle = state.range(0) != 0;
  set_idle_callback(with_idle ? count_idle : nullptr);
  idle_calls = 0;
  double cpu_s = 0, real_s = 0;
  for (auto _ : state) {
    const std::clock_t cpu0 = std::clock();
    const auto t0 = std::chrono::steady_clock::now();
    std::thread typist([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      plat::post_message(main_window(), plat::msg_char, 'x', 0);
    });
    benchmark::DoNotOptimize(get_event());
    typist.join();
    cpu_s += static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
    real_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  set_idle_callback(nullptr);
  state.counters["cpu_share"] = cpu_s / real_s;
  state.counters["idle_calls_per_s"] = idle_calls / real_s;
}
BENCHMARK(idle_wait)->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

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
