// A small program on the framework for the tests that need a process of their own: it
// reports its window's size and arguments and, with --events, echoes every event code
// with the mouse position until quit.
#include <cstdio>
#include <cstring>

#include "framework/framework.h"

namespace {

void report_client() {
  plat::rect r;
  plat::client_rect(main_window(), r);
  std::printf("client %d %d\n", r.right - r.left, r.bottom - r.top);
  std::fflush(stdout);
}

bool has_arg(int argc, char** argv, const char* a) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], a) == 0) return true;
  return false;
}

int probe_main(int argc, char** argv) {
  set_title("FWPROBE");
  report_client();
  int w, h;
  get_client_size(&w, &h);
  std::printf("requested %d %d\nargs %d", w, h, argc - 1);
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  std::fflush(stdout);
  if (has_arg(argc, argv, "--close-self")) {
    // As the system menu's Close does: the default procedure destroys the window.
    plat::post_message(main_window(), plat::msg_close, 0, 0);
  }
  if (!has_arg(argc, argv, "--events") && !has_arg(argc, argv, "--close-self")) return 0;
  open_graphics();
  clear_screen();
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    const int e = get_event();
    int x, y;
    get_mouse(&x, &y);
    std::printf("event %d %d %d\n", e, x, y);
    if (e == 's') report_client();
    std::fflush(stdout);
    if (e == 3) break;
  }
  std::printf("quit %d\n", quit_requested());
  std::printf("after %d\n", get_event());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return start_program(argc, argv, probe_main); }
