// The threshold test's unit tests run inside WinMain on the headless window, as the
// program does, with its sample buffers allocated.
#include <gtest/gtest.h>

#include <cstdlib>

#include "framework/framework.h"
#include "platform/crt.h"
#include "vesk/startup.h"

namespace {
int test_result = 1;

int test_main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  open_graphics();
  vesk::alloc_buffers();
  test_result = RUN_ALL_TESTS();
  return test_result;
}
}  // namespace

int main(int argc, char** argv) {
  if (plat::env("PLAT_HEADLESS").empty()) setenv("PLAT_HEADLESS", "1", 1);
  if (plat::env("PLAT_DESKTOP").empty()) setenv("PLAT_DESKTOP", "1280x1024", 1);
  if (start_program(argc, argv, test_main) != 0) return 1;
  return test_result;
}
