// Keyboard and mouse input reduced to one event code in a single slot (no queue), the
// waits on it, the quit flag, the idle callback and the key hook.
#pragma once
#include "platform/window.h"

// Event codes the framework produces or that handlers post.
enum : int {
  ev_none = 0,
  ev_quit = 3,            // Ctrl+C, the window destroyed, the quit message
  ev_backspace = 8,
  ev_tab = 9,
  ev_enter = 13,
  ev_escape = 27,
  ev_shift_left = 52,     // '4'
  ev_shift_right = 54,    // '6'
  ev_left_click = 1025,
  ev_right_click = 1026,
  ev_shift_tab = 2063,
  ev_alt_p = 2073,        // never produced by input; the key hooks compare against it
  ev_f1 = 2107,           // F1 ... F10 are 2107 ... 2116
  ev_f10 = 2116,
  ev_home = 2119,
  ev_up = 2120,
  ev_page_up = 2121,
  ev_left = 2123,
  ev_right = 2125,
  ev_end = 2127,
  ev_down = 2128,
  ev_page_down = 2129,
  ev_insert = 2130,
  ev_delete = 2131,
  ev_accept = 2161,       // never produced by input; accepts and closes a menu
  ev_ctrl_left = 2163,
  ev_ctrl_right = 2164,
  ev_ctrl_end = 2165,
  ev_ctrl_home = 2167,
  ev_extended = 0x800,    // extended keys are this plus the PC scan code
};

using idle_callback = void (*)();
using key_hook = int (*)(int event);

// Called by the window procedure for key down, character, button and mouse-move
// messages and for destroy.
void translate_input(unsigned message, plat::wparam wp, plat::lparam lp);
// Takes one message (blocking), dispatches it and runs the key hook.
int pump_message();

int get_event();                  // blocking; consumes the event; 3 once quit is set
int poll_event();                 // handles at most one message; does not consume
int peek_event();                 // the slot, untouched
int post_event(int code);         // replaces the slot; 0 discards a pending event
int wait_event_timed(int ticks);  // the event (consumed) or 0 when the time ran out
// Blocks until a message waits to be handled or the clock ticks have passed (ticks < 0:
// no limit); takes nothing. Loops that look with poll_event wait here instead of spinning.
void wait_input(int ticks);

int quit_requested();
void request_quit();
void clear_quit();

void set_idle_callback(idle_callback callback);
idle_callback get_idle_callback();
void set_key_hook(key_hook hook);

void get_mouse(int* x, int* y);  // the last mouse-move position
void sleep_ms(int milliseconds);
