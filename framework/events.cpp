// One event slot, written by the window procedure and by post_event; the waits pump
// messages only while the slot is empty, so typed keys wait in the platform's queue.
#include "framework/events.h"

#include "framework/graphics.h"
#include "framework/window.h"
#include "platform/clock.h"

namespace {

// While an idle callback is installed and nothing arrives, the wait gives the processor
// back for at most this many clock ticks between two calls of the callback.
constexpr int idle_interval_ticks = 1;

int slot = 0;
// Stays set until clear_quit. With an empty slot get_event then returns ev_quit without waiting,
// and pump_message no longer calls the key hook.
int quit_flag = 0;
int mouse_x = 0, mouse_y = 0;
// Sampled at each key-down message and kept for the character message that follows, where
// Shift+Tab is told from Tab.
bool control_down = false, shift_down = false;
idle_callback idle = nullptr;
key_hook hook = nullptr;

int take_slot() {
  const int e = slot;
  slot = 0;
  return e;
}

void show_drawing() {
  flush_lines();
  if (plat::hwnd w = main_window()) plat::update_window(w);
}

// Gives 0 for keys without an event of their own, so that translate_input leaves the slot alone
// and the character message can fill it. Control is tested before Shift, so Ctrl+Shift+Left counts
// as Ctrl+Left.
int map_key(int vk) {
  switch (vk) {
    case plat::vk_prior: return ev_page_up;
    case plat::vk_next: return ev_page_down;
    case plat::vk_end: return control_down ? ev_ctrl_end : ev_end;
    case plat::vk_home: return control_down ? ev_ctrl_home : ev_home;
    case plat::vk_left:
      return control_down ? ev_ctrl_left : shift_down ? ev_shift_left : ev_left;
    case plat::vk_up: return ev_up;
    case plat::vk_right:
      return control_down ? ev_ctrl_right : shift_down ? ev_shift_right : ev_right;
    case plat::vk_down: return ev_down;
    case plat::vk_insert: return ev_insert;
    case plat::vk_delete: return ev_delete;
    default:
      // The key codes run in step with the events: F3 is two past F1 and gives 2107 + 2 = 2109.
      if (vk >= plat::vk_f1 && vk <= plat::vk_f10) return ev_f1 + (vk - plat::vk_f1);
      return 0;
  }
}

}  // namespace

void translate_input(unsigned msg, plat::wparam wp, plat::lparam lp) {
  switch (msg) {
    case plat::msg_keydown: {
      control_down = (plat::key_state(plat::vk_control) & 0x8000) != 0;
      shift_down = (plat::key_state(plat::vk_shift) & 0x8000) != 0;
      const int code = map_key(static_cast<int>(wp));
      if (code) slot = code;
      break;
    }
    case plat::msg_char: {
      const int c = static_cast<int>(wp);
      slot = c;
      if (c == 3) quit_flag = 1;
      if (c == 9 && shift_down) slot = ev_shift_tab;
      break;
    }
    case plat::msg_lbuttondown:
      slot = ev_left_click;
      break;
    case plat::msg_rbuttondown:
      slot = ev_right_click;
      break;
    // A move changes the position but not the slot, so a pending key survives it. The low 16 bits
    // are x and the next 16 are y: 0x00320064 is x = 100, y = 50.
    case plat::msg_mousemove:
      mouse_x = static_cast<int>(lp & 0xFFFF);
      mouse_y = static_cast<int>((lp >> 16) & 0xFFFF);
      break;
    case plat::msg_destroy:
      slot = ev_quit;
      quit_flag = 1;
      break;
    default:
      break;
  }
}

int pump_message() {
  plat::message m;
  if (!plat::get_message(m)) {
    slot = ev_quit;
    return slot;
  }
  plat::dispatch_message(m);
  // The hook also runs when the message left the slot empty. get_event and poll_event ignore its
  // result and read the slot, so a hook changes the event they see through post_event.
  if (!quit_flag && hook) return hook(slot);
  return slot;
}

int get_event() {
  show_drawing();
  if (slot) return take_slot();
  while (!quit_flag) {
    plat::message m;
    if (plat::peek_message(m)) {
      pump_message();
    } else if (idle) {
      idle();
      // The callback may have posted an event or asked to quit; waiting then would only delay it.
      if (!slot && !quit_flag) plat::wait_message(idle_interval_ticks);
    } else {
      plat::wait_message(-1);
    }
    if (slot) return take_slot();
  }
  slot = 0;
  return ev_quit;
}

int poll_event() {
  show_drawing();
  if (slot) return slot;
  plat::message m;
  if (plat::peek_message(m)) pump_message();
  return slot;
}

int peek_event() { return slot; }

int post_event(int code) {
  slot = code;
  return code;
}

int wait_event_timed(int ticks) {
  const int64_t start = plat::clock_ms();
  if (ticks <= 0) return 0;
  for (;;) {
    if (poll_event()) return get_event();
    // Messages that yield no event do not extend the time, since what is left is counted from the
    // start: of 50 ticks with 30 gone, the next wait lasts at most 20.
    const int64_t left = ticks - (plat::clock_ms() - start);
    if (left <= 0) return 0;
    plat::wait_message(left);
  }
}

void wait_input(int ticks) { plat::wait_message(ticks < 0 ? -1 : ticks); }

int quit_requested() { return quit_flag; }
void request_quit() { quit_flag = 1; }
void clear_quit() { quit_flag = 0; }

void set_idle_callback(idle_callback callback) { idle = callback; }
idle_callback get_idle_callback() { return idle; }
void set_key_hook(key_hook h) { hook = h; }

void get_mouse(int* x, int* y) {
  if (x) *x = mouse_x;
  if (y) *y = mouse_y;
}

void sleep_ms(int milliseconds) { plat::sleep_ms(milliseconds); }
