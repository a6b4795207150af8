// The main of a benchmark of drawing code: the registered benchmarks run inside the
// framework's entry on the headless window (as the programs do), after the program's own
// set-up.
#pragma once
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "framework/framework.h"
#include "platform/crt.h"

namespace window_bench {

inline void (*program_setup)() = nullptr;

inline int run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (program_setup) program_setup();
  set_key_hook(nullptr);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Call from main with the set-up of the program under test.
inline int main(int argc, char** argv, void (*setup)()) {
  if (plat::env("PLAT_HEADLESS").empty()) setenv("PLAT_HEADLESS", "1", 1);
  if (plat::env("PLAT_DESKTOP").empty()) setenv("PLAT_DESKTOP", "1280x1024", 1);
  program_setup = setup;
  return start_program(argc, argv, run);
}

}  // namespace window_bench
