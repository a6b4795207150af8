// The window stand-in: one window class, fixed-size captioned windows, a message queue
// and the messages the framework's window procedure handles. Two back ends behind the
// same calls: an X11 window when a display is reachable, and a headless window for tests
// and unattended runs (scripted input, a trace of drawn text, PNG screenshots).
#pragma once
#include <cstdint>

namespace plat {

struct window_rec;
using hwnd = window_rec*;  // nullptr: no window
using wparam = uintptr_t;
using lparam = intptr_t;
using lresult = intptr_t;
using window_proc = lresult (*)(hwnd, unsigned msg, wparam, lparam);

// Messages (the numbering of the original platform, so that message codes of the
// applications' own, such as the audio library's completion message, keep their values).
enum : unsigned {
  msg_create = 0x0001,
  msg_destroy = 0x0002,
  msg_size = 0x0005,
  msg_paint = 0x000F,
  msg_close = 0x0010,
  msg_quit = 0x0012,
  msg_keydown = 0x0100,
  msg_keyup = 0x0101,
  msg_char = 0x0102,
  msg_syskeydown = 0x0104,
  msg_syskeyup = 0x0105,
  msg_syschar = 0x0106,
  msg_mousemove = 0x0200,
  msg_lbuttondown = 0x0201,
  msg_rbuttondown = 0x0204,
  msg_user = 0x0400,
};

// Virtual-key codes of the keys the framework maps.
enum : int {
  vk_back = 0x08, vk_tab = 0x09, vk_return = 0x0D, vk_shift = 0x10, vk_control = 0x11,
  vk_menu = 0x12, vk_escape = 0x1B, vk_prior = 0x21, vk_next = 0x22, vk_end = 0x23,
  vk_home = 0x24, vk_left = 0x25, vk_up = 0x26, vk_right = 0x27, vk_down = 0x28,
  vk_insert = 0x2D, vk_delete = 0x2E, vk_f1 = 0x70, vk_f10 = 0x79, vk_f12 = 0x7B,
};

enum : int { show_normal = 1 };

struct rect {
  int left, top, right, bottom;  // right and bottom exclusive, as the platform's rectangles
};

struct message {
  hwnd window;
  unsigned msg;
  wparam wp;
  lparam lp;
};

// Which back end serves the windows of this process. Chosen once, at the first window
// call: headless when PLAT_HEADLESS=1 or a script is given (PLAT_SCRIPT), else X11 when
// DISPLAY is reachable, else none.
enum class backend { none, x11, headless };
backend window_backend();
// The reason there is no back end, for the program's message ("" when there is one).
const char* window_backend_problem();

bool register_class(const char* class_name, const char* icon_name, window_proc proc);
// A captioned window with a system menu and a minimise box (no sizing border, no
// maximise box), position chosen by the system, of the given outer size. Sends
// msg_create before it returns. nullptr when there is no back end.
hwnd create_window(const char* class_name, const char* caption, int outer_width,
                   int outer_height);
void destroy_window(hwnd w);  // sends msg_destroy; a second call does nothing
bool is_window(hwnd w);

// The desktop's client rectangle (headless: PLAT_DESKTOP="WxH", default 1280x1024).
void desktop_rect(rect& r);
void client_rect(hwnd w, rect& r);      // left = top = 0
void resize_window(hwnd w, int outer_width, int outer_height);  // keeps the position
void show_window(hwnd w, int show_command);
void update_window(hwnd w);             // sends msg_paint now when an area is invalid
void set_window_text(hwnd w, const char* text);
void invalidate_rect(hwnd w, const rect& r);  // without erasing

// Painting: inside msg_paint only.
void begin_paint(hwnd w, rect& area);   // the invalid area; validates it
void end_paint(hwnd w);

// The default window procedure: msg_close destroys the window; everything else,
// system keys included, does nothing and returns 0.
lresult default_window_proc(hwnd w, unsigned msg, wparam wp, lparam lp);

// The thread's message queue.
bool peek_message(message& m);       // a message is waiting; copies it without removing
bool get_message(message& m);        // blocking; false when it takes the quit message
// Blocks until a message waits (what peek_message would report) or timeout_ms of the
// platform clock have passed (< 0: no limit); takes nothing. True when a message waits.
bool wait_message(int64_t timeout_ms);
lresult dispatch_message(const message& m);
void post_quit_message(int exit_code);
bool post_message(hwnd w, unsigned msg, wparam wp, lparam lp);  // from any thread

// Key state at the time of the message being handled: the high bit (0x8000) is set
// while the key is down.
short key_state(int virtual_key);

}  // namespace plat
