// Program entry and the one window of the programs: its size rule, the window procedure
// and the caption.
#pragma once
#include "platform/window.h"

// The application's own main, called by WinMain with the program's arguments.
using app_main_fn = int (*)(int argc, char** argv);

// The run-time start-up code of this platform: remembers the argument vector and the
// application's main and enters WinMain. Without a window back end the program says so
// on the standard error stream and returns 1; otherwise WinMain's result (0).
int start_program(int argc, char** argv, app_main_fn app_main);

// The GUI entry point. The command line is not parsed here: the argument vector that
// start_program stored is passed on to main unchanged. Returns 0, whatever main returns;
// 1 only when no window could be created.
int WinMain(void* instance, void* previous_instance, char* command_line, int show_command);

// Applies the resolution option "-rWIDTH" of the arguments to the requested client size.
void parse_resolution_option(int argc, char** argv);

plat::lresult wnd_proc(plat::hwnd window, unsigned message, plat::wparam wp, plat::lparam lp);

void set_main_window(plat::hwnd window);
plat::hwnd main_window();
// The requested client size (what the window keeps).
void get_client_size(int* width, int* height);

// The caption; the applications pass their own names.
void set_title(const char* text);
void set_window_text(const char* text);
