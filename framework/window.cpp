// The programs' one window: fixed size from the desktop and the -r option, created,
// shown, handed to the application's main and destroyed when main returns.
#include "framework/window.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/events.h"
#include "framework/graphics.h"
#include "platform/crt.h"

namespace {

// Widths above this are refused like those below 640: the back buffer of a larger
// window could not be allocated and the program would die at start-up.
constexpr long max_client_width = 8192;

// The client size is the drawing area the program works with; the outer size is what resize_window
// must be given to obtain it, larger by the window's frame.
int client_width = 640, client_height = 480;
int outer_width = 640, outer_height = 480;
plat::hwnd the_window = nullptr;

int program_argc = 0;
char** program_argv = nullptr;
app_main_fn program_main = nullptr;

// Set while wnd_proc resizes the window itself, so that a size message arriving during that call
// does not start another resize.
bool undoing_resize = false;

// atoi's reading of the digits after "-r", without its undefined overflow.
long option_width(const char* text) { return std::strtol(text, nullptr, 10); }

const char* program_name() {
  if (program_argc < 1 || !program_argv || !program_argv[0]) return "program";
  const char* slash = std::strrchr(program_argv[0], '/');
  return slash ? slash + 1 : program_argv[0];
}

// The program as it was started, as a word of a command line the user can run again.
std::string program_word() {
  const std::string path =
      (program_argc < 1 || !program_argv || !program_argv[0]) ? "program" : program_argv[0];
  // A path made only of these characters needs no quoting; one with a space, such as "/opt/my
  // app/run", goes through shell_quote.
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./+-,:=@%") == std::string::npos;
  return plain ? path : plat::shell_quote(path);
}

void say_no_window() {
  // A null or empty problem text is left out together with its colon.
  const char* problem = plat::window_backend_problem();
  std::fprintf(stderr,
               "%s: cannot open its window%s%s.\n"
               "Run it on a desktop, or under a virtual X server (Debian packages xvfb and "
               "xauth):\n  xvfb-run -a %s\n"
               "or on the headless window with PLAT_SCRIPT naming a script of its input "
               "(platform/README.md).\n",
               program_name(), (problem && *problem) ? ": " : "",
               (problem && *problem) ? problem : "", program_word().c_str());
}

}  // namespace

// The number must follow "-r" directly: "-r1000" gives 1000 by 750. A width out of range, or no
// digits (read as 0), keeps the size set before, and the last valid option wins.
void parse_resolution_option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!a || a[0] != '-' || a[1] != 'r') continue;
    const long w = option_width(a + 2);
    if (w >= 640 && w <= max_client_width) {
      client_width = static_cast<int>(w);
      client_height = client_width * 3 / 4;
    }
  }
}

plat::lresult wnd_proc(plat::hwnd w, unsigned msg, plat::wparam wp, plat::lparam lp) {
  switch (msg) {
    case plat::msg_create:
      return 0;
    // The input layer is told of the closing first, then the quit message is posted to end the
    // message loop.
    case plat::msg_destroy:
      translate_input(msg, wp, lp);
      plat::post_quit_message(0);
      return 0;
    case plat::msg_size: {
      // The window keeps its size: whatever changed it is undone at once.
      plat::rect r;
      plat::client_rect(w, r);
      // Compares the client area, not the outer size, because the drawing code counts on exactly
      // client_width by client_height.
      if (!undoing_resize &&
          (r.right - r.left != client_width || r.bottom - r.top != client_height)) {
        undoing_resize = true;
        plat::resize_window(w, outer_width, outer_height);
        undoing_resize = false;
      }
      return 0;
    }
    // Repaints come from the back buffer, so the application need not redraw when part of the
    // window is uncovered.
    case plat::msg_paint: {
      plat::rect area;
      plat::begin_paint(w, area);
      paint_from_buffer(w, area);
      plat::end_paint(w);
      return 0;
    }
    case plat::msg_keydown:
    case plat::msg_char:
    case plat::msg_lbuttondown:
    case plat::msg_rbuttondown:
    case plat::msg_mousemove:
      translate_input(msg, wp, lp);
      return 0;
    default:
      return plat::default_window_proc(w, msg, wp, lp);
  }
}

void set_main_window(plat::hwnd w) { the_window = w; }
plat::hwnd main_window() { return the_window; }

// Either pointer may be null when only one dimension is wanted.
void get_client_size(int* width, int* height) {
  if (width) *width = client_width;
  if (height) *height = client_height;
}

// Does nothing until set_main_window has stored a window; a null text clears the title.
void set_window_text(const char* text) {
  if (the_window) plat::set_window_text(the_window, text ? text : "");
}

void set_title(const char* text) { set_window_text(text); }

// Sizes, creates and shows the window, then runs the application inside it. The order matters: the
// desktop gives a default size, the option may override it, and only then is the window made.
int WinMain(void*, void*, char*, int show_command) {
  plat::rect desk;
  plat::desktop_rect(desk);
  // The comparisons are strict, so the default stays narrower than a desktop of 1024 or 800: a
  // 1024-pixel desktop gets 800 by 600.
  if (desk.right > 1024) {
    client_width = 1024;
    client_height = 768;
  } else if (desk.right > 800) {
    client_width = 800;
    client_height = 600;
  } else {
    client_width = 640;
    client_height = 480;
  }
  parse_resolution_option(program_argc, program_argv);
  // Provisional values, in case a size message arrives before the frame has been measured below.
  outer_width = client_width;
  outer_height = client_height;

  plat::register_class("wmenu", "MENU", wnd_proc);
  plat::hwnd w = plat::create_window("wmenu", "wmenu", client_width, client_height);
  if (!w) {
    say_no_window();
    return 1;
  }
  plat::rect got;
  plat::client_rect(w, got);
  // The window was created at the client size, so the frame is client_width minus the width got.
  // Adding it back gives the outer width: 800 requested and 784 got make 1600 - 784 = 816.
  outer_width = 2 * client_width - (got.right - got.left);
  outer_height = 2 * client_height - (got.bottom - got.top);
  plat::resize_window(w, outer_width, outer_height);

  plat::show_window(w, show_command);
  plat::update_window(w);
  // The window is registered and any earlier quit cleared before the application starts, since it
  // may use main_window and test for quit from its first step.
  set_main_window(w);
  clear_quit();
  if (program_main) program_main(program_argc, program_argv);
  plat::destroy_window(w);
  return 0;
}

// Stores the arguments first, because WinMain and say_no_window both read them from these
// variables. Without a window backend it reports the problem and returns 1 without trying to
// create a window.
int start_program(int argc, char** argv, app_main_fn app_main) {
  program_argc = argc;
  program_argv = argv;
  program_main = app_main;
  if (plat::window_backend() == plat::backend::none) {
    say_no_window();
    return 1;
  }
  return WinMain(nullptr, nullptr, nullptr, plat::show_normal);
}
