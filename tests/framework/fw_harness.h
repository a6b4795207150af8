// Test harness of the framework: the whole test binary runs inside WinMain on the
// headless window, as an application would; input is posted to the window's queue
// before the code under test waits for it, and a watchdog types Ctrl+C if a test ever
// waits for input it was not given.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/framework.h"

namespace fwt {

// Puts the framework back into its state after start-up (graphics open, screen black,
// settings as open_graphics left them, no pending input, no quit).
void reset();

// Input, queued in order on the window's message queue.
void post_char(int c);
void post_text(const char* text);
// A key press without modifiers: its key down, the character it types if any, and the
// key up. (Posted messages carry no modifier state; keys with Shift or Control held are
// typed by the platform's scripted input in the application tests.)
void post_key(int virtual_key, int character = 0);
void post_move(int x, int y);
void post_click(int x, int y, bool right = false);
void drain_queue();

// A watchdog for each test: when the test has not finished after a generous time (it
// waits for input it was not given), it types Ctrl+C so that every wait ends, and the
// test fails.
void start_watchdog();
void stop_watchdog();

// Checkpoints: a mouse move to (n, 479), posted between keys, that the code under test
// dispatches while it waits; the key hook then calls on_checkpoint, when everything typed
// before it has been handled and drawn.
void watch_checkpoints(void (*on_checkpoint)());
void checkpoint();

// The pixels as colour numbers, and what text is on the screen.
int pixel(int x, int y);
std::vector<std::string> screen_texts();
bool screen_has_text(const std::string& text);
// A snapshot of the back buffer, pending lines drawn.
plat::surface snapshot();
bool same_pixels(const plat::surface& a, const plat::surface& b);

// A unique empty folder for the test's files.
std::string temp_dir();

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    start_watchdog();
  }
  void TearDown() override {
    stop_watchdog();
    reset();
  }
};

}  // namespace fwt
