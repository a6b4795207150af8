// The emission averager's tests that draw run inside WinMain, like the program, on the
// headless window, with the program's screen set-up.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/framework.h"
#include "kivo/menus.h"
#include "platform/crt.h"

namespace {
int test_result = 1;

int test_main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  kivo::ui_setup();
  set_key_hook(nullptr);
  test_result = RUN_ALL_TESTS();
  return test_result;
}
}  // namespace

int main(int argc, char** argv) {
  // An 800-pixel desktop gives the 640 x 480 screen.
  if (plat::env("PLAT_HEADLESS").empty()) setenv("PLAT_HEADLESS", "1", 1);
  if (plat::env("PLAT_DESKTOP").empty()) setenv("PLAT_DESKTOP", "800x600", 1);
  if (start_program(argc, argv, test_main) != 0) return 1;
  return test_result;
}
