// What the emission averager's file-reader targets share: a failed property stops the run
// at once, and the program's sample buffers exist before the first input, as after its
// start-up.
#pragma once
#include "kivo/startup.h"

inline void fuzz_check(bool ok) {
  if (!ok) __builtin_trap();
}

inline void fuzz_program_started() {
  static const bool started = [] {
    kivo::init_board();
    return true;
  }();
  (void)started;
}
