// The program's top level of interaction: the menu bar with its File, Info and Test
// pull-downs, the patient record that the Info dialog edits, the key hook, the About box,
// the status field in the menu-bar row and the clock routines of the test screens.
#pragma once
#include <cstdint>

#include "framework/menu.h"
#include "framework/menubar.h"

namespace vesk {

// The patient record, stored byte for byte in the calibration files ("info"); texts are
// zero-terminated and zero-filled.
#pragma pack(push, 1)
struct patient_record {
  char comment[82];
  char last_name[13];
  char first_name[12];
  char ear;            // 'L', 'R' or 0
  char id[12];
  char birth_date[12];
};
#pragma pack(pop)
static_assert(sizeof(patient_record) == 132);
extern patient_record patient;
// The Thevenin source file named in "probe.fnf" (the Info dialog's "&Probe cal.:").
extern char thevenin_source_name[42];

extern menu_bar_entry menu_bar[];
extern menu_item file_items[];
extern menu_item patient_items[];
extern menu_item test_items[];
enum { file_row_save = 4 };  // "File &Save": enabled once a file or calibration was shown

// Colours and metrics, the framework's graphics, the screen size and the key hook.
void ui_setup();

// Bar entries.
int file_menu();
int info_menu();
int test_menu();

// Test rows: each defers its test until the menus have closed.
int test_probe(void* unused);
int test_cavity(void* unused);
int test_hearing(void* unused);
int test_tone(void* unused);
// Info rows.
int name_hook(void* value);

// The key hook: Ctrl+W dumps the screen; F9 (and Alt+P) pause; F1 the About box.
int hot_keys(int event);
int about_box(void* unused = nullptr);
// The four banner lines on the standard error stream.
void print_banner();

// Draws the text in the status field of the menu-bar row (x = 530), then polls once.
void show_status(const char* text);
constexpr int status_color = 7;

// Clock routines (milliseconds).
void restart_refresh();   // the refresh deadline := now + refresh_time
int refresh_due();        // 0 while an event is pending or without a refresh time
void wait_seconds(double seconds);  // until the time is up or an event is pending
int pause_for_event();    // the pending event within 333 ms, else 0 (never consumed)
// Waits, without consuming it, until an event is pending (or the program ends).
void wait_for_pending_event();

}  // namespace vesk
