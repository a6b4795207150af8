// The program's top level of interaction: the menu bar, the Test pull-down that starts the
// tests, the global key hook, the status line in the menu-bar row, the refresh timers of
// the measurement screens, the device list and the About box.
#pragma once
#include "framework/menu.h"
#include "framework/menubar.h"

namespace kivo {

extern menu_bar_entry menu_bar[];
extern menu_item test_items[];
extern menu_item file_items[];

// Screen colours, the framework's graphics, the screen size and the key hook.
void ui_setup();

// Bar entries.
int file_menu();
int info_menu();
int view_menu();
int test_menu();

// Test rows: redraw the empty test screen and defer the row's test until the menus close.
int test_dpoae(void* unused);
int test_teoae(void* unused);
int test_probe(void* unused);
int test_cavity(void* unused);
int test_tone(void* unused);

// File rows of this program (the framework supplies the screen-dump rows).
int file_exit(void* unused);

// The key hook: Ctrl+W dumps the screen; Ctrl+A lets the menu bar go; F9 (and Alt+P)
// pause; F1 the About box; F2 the device list.
int hot_keys(int event);

// Draws the text in the status line (menu-bar row, x = 530) over what was there.
void show_status(const char* text);

int about_box(void* unused = nullptr);
int device_list();
// One line of the device list: '>' for the device in use, the number and the name, cut to
// the line's 84 bytes.
constexpr int device_line_bytes = 84;
void format_device_line(char* line, bool current, int number, const char* name);

// Timers of the measurement screens, in seconds; "due" is 0 while an event is pending or
// the time is not above 0.
extern float checkfit_time;   // "CheckFit Time (sec)"
extern float refresh_time;    // [SYSTEM] Refresh
void start_checkfit_timer();
void start_refresh_timer();
int checkfit_timer_due();
int refresh_timer_due();

}  // namespace kivo
