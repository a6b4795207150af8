// Inside the window stand-in: the window record and message queue shared by the core
// (window.cpp), the X11 back end (x11.cpp) and the scripted input (script.cpp).
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/surface.h"
#include "platform/window.h"

namespace plat {

// Modifier keys held at the time of an input message.
enum : uint8_t { key_bit_shift = 1, key_bit_control = 2, key_bit_alt = 4 };

struct queued_message {
  message m;
  bool has_keys;  // input messages carry the modifier state of their moment
  uint8_t keys;
};

// One thread's queue. Other threads post into it; only its thread takes from it.
struct message_queue {
  message_queue();
  ~message_queue();
  message_queue(const message_queue&) = delete;
  message_queue& operator=(const message_queue&) = delete;
  void push(const queued_message& q);
  void wake();       // makes a blocked get_message look again
  void drain_wake();
  std::mutex mu;
  std::deque<queued_message> items;
  int wake_fd = -1;
};

struct x11_window;  // the X11 back end's part of a window

struct window_rec {
  window_proc proc = nullptr;
  std::string class_name, caption;
  int width = 0, height = 0;  // the client size; the outer size is the same here
  bool alive = true;
  bool shown = false;
  bool has_invalid = false;
  rect invalid{0, 0, 0, 0};
  surface picture;            // what the user sees
  uint64_t picture_changes = 0;
  uint64_t presents = 0;      // calls of present()
  bool picture_handed_out = false;  // drawn on directly: the screen must be told
  std::shared_ptr<message_queue> queue;
  std::thread::id owner;
  x11_window* x = nullptr;
};

// Core services for the back ends and the script.
void post_input(window_rec* w, unsigned msg, wparam wp, lparam lp, uint8_t keys);
// The window manager (or anyone) gave the window another client size.
void window_was_resized(window_rec* w, int width, int height);
// The process's main window: the first window created that is still alive.
window_rec* first_live_window();
lparam pack_point(int x, int y);

// The X11 back end (x11.cpp).
bool x11_open(std::string& problem);
void x11_desktop(rect& r);
bool x11_create(window_rec* w);
void x11_destroy(window_rec* w);
void x11_resize(window_rec* w);
void x11_show(window_rec* w, bool show);
void x11_caption(window_rec* w);
void x11_put(window_rec* w, const rect& area);  // shows that part of the picture
void x11_pump();      // turns the pending X events into messages; never blocks
int x11_fd();         // the connection, for a blocked get_message to wait on

// Scripted input of the headless back end (script.cpp).
// Reads PLAT_SCRIPT when set; false (with the reason) when the script cannot be used.
bool script_start_from_environment(bool& started, std::string& problem);
// The program asks for a message and its queue is empty: the script may release a step.
void script_program_waits(window_rec* main);
// How long a blocked get_message may sleep before asking the script again (-1: no limit).
int script_poll_interval_ms();

}  // namespace plat
