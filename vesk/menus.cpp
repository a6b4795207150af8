/*
 * Connects the menu tables to the work behind them: a bar entry runs its table of rows, and a row
 * either edits a global value in place or calls a handler. Handlers that open a file or start a
 * test leave the job to set_trailer and return 27. ui_setup has to run before any menu, since it
 * fills ui_settings, opens the graphics and installs hot_keys. The waiting routines sleep between
 * checks for an event or a quit request, while restart_refresh and refresh_due share one deadline.
 */
#include "vesk/menus.h"

#include <cstdio>
#include <cstring>

#include "dsp/about_text.h"
#include "dsp/dsp_xfer.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "framework/printer.h"
#include "platform/clock.h"
#include "vesk/fitcheck.h"
#include "vesk/hearing.h"
#include "vesk/hearing_file.h"
#include "vesk/layout.h"
#include "vesk/options.h"
#include "vesk/probe.h"
#include "vesk/settings.h"
#include "vesk/startup.h"
#include "vesk/tone.h"

namespace vesk {

patient_record patient = {};
char thevenin_source_name[42] = "";

namespace {
constexpr int8_t on = 1;
constexpr int8_t off = 0;

int file_open(void*) {
  // The dialog is left for after the menus have closed, as with the test rows below; the save row
  // calls its job at once.
  set_trailer(open_dialog);
  return 27;
}
int file_save_row(void*) {
  file_save();
  return 27;
}
int file_new_row(void*) { return file_new(); }
int file_exit_row(void*) { return file_exit(); }

int hook_guard = 1;  // 0 while the pause box or the About box is up

int64_t refresh_deadline = 0;
}  // namespace

menu_bar_entry menu_bar[] = {{"&File", file_menu},
                             {"&Info", info_menu},
                             {"&Options", options_menu},
                             {"&Test", test_menu},
                             {nullptr, nullptr}};

// File &Save starts disabled and is found by position: file_row_save is 4, its index here, so a
// row added above it needs that constant raised.
menu_item file_items[] = {
    {"&Open...", nullptr, mi_action, 0, 0, on, file_open},
    {"&New", nullptr, mi_action, 0, 0, on, file_new_row},
    {"&Print Screen ( ^W )", nullptr, mi_action, 0, 0, on, menu_print_screen},
    {"P&rinter Setup...", nullptr, mi_action, 0, 0, on, menu_printer_setup},
    {"File &Save", nullptr, mi_action, 0, 0, off, file_save_row},
    {"&About VESK... ( F1 )", nullptr, mi_action, 0, 0, on, about_box},
    {"E&xit ( ^C )", nullptr, mi_action, 0, 0, on, file_exit_row},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// The numbers after mi_string stay below the array sizes so that the terminating zero fits: 12 for
// last_name[13], 81 for comment[82].
menu_item patient_items[] = {
    {"&Last Name :", patient.last_name, mi_string, 12, 0, on, name_hook},
    {"&First Name:", patient.first_name, mi_string, 11, 0, on, name_hook},
    {"&Ear [R/L] =", &ear_choice, mi_choice, 5, 0, on, nullptr},
    {"&ID :", patient.id, mi_string, 11, 0, on, nullptr},
    {"&Date of Birth :", patient.birth_date, mi_string, 11, 0, on, nullptr},
    {"&Comment   :", patient.comment, mi_string, 81, 0, on, nullptr},
    {"&Probe cal.:", thevenin_source_name, mi_string, 40, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item test_items[] = {{"&Probe", nullptr, mi_action, 0, 0, on, test_probe},
                          {"&Cavity", nullptr, mi_action, 0, 0, on, test_cavity},
                          {"&Hearing", nullptr, mi_action, 0, 0, on, test_hearing},
                          {"&Tone", nullptr, mi_action, 0, 0, on, test_tone},
                          {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

void ui_setup() {
  ui_settings.row_fg = 0;
  ui_settings.row_bg = 15;
  ui_settings.hilite_fg = 15;
  ui_settings.hilite_bg = 2;
  ui_settings.disabled_fg = 7;
  ui_settings.disabled_bg = 15;
  ui_settings.frame_color = 8;
  ui_settings.row_height = 13;
  ui_settings.line_height = 10;
  ui_settings.char_width = 8;
  ui_settings.field_width = 34;
  ui_settings.edit_fg = 14;
  ui_settings.edit_bg = 1;
  ui_settings.cursor_color = 12;
  ui_settings.screen_bg = 1;
  ui_settings.mono_option = 0;
  open_graphics();
  get_screen_size(&screen_width, &screen_height);
  // Monochrome folds entries 1 to 7 into one colour and 8 to 15 into another; the highlight pair,
  // 15 on 2, still takes one from each group.
  if (mono_request) {
    for (int c = 1; c <= 7; ++c) set_palette_entry(c, color_ref(0));
    for (int c = 8; c <= 15; ++c) set_palette_entry(c, color_ref(7));
    ui_settings.mono_option = 1;
  }
  set_key_hook(hot_keys);
  begin_screen();
}

int file_menu() { return run_menu(0, ui_settings.row_height, file_items); }

int info_menu() {
  // Anything but 'L', the 0 of an empty record included, is shown as Right. The first letter of
  // the chosen text is stored afterwards, so just opening and closing the dialog turns a 0 into
  // 'R'.
  ear_choice.at = patient.ear == 'L' ? 0 : 1;
  const int result = run_menu(pulldown_x(), next_menu_y(), patient_items);
  patient.ear = ear_choice.list[ear_choice.at][0];
  draw_patient();
  return result;
}

int test_menu() {
  run_menu(pulldown_x(), next_menu_y(), test_items);
  return 0;
}

int test_probe(void*) {
  set_trailer(probe_test);
  return 27;
}
int test_cavity(void*) {
  set_trailer(cavity_test);
  return 27;
}
int test_hearing(void*) {
  set_trailer(hearing_test);
  return 27;
}
int test_tone(void*) {
  set_trailer(tone_test);
  return 27;
}

int name_hook(void*) {
  cal_file_name[0] = 0;
  return 0;
}

int hot_keys(int event) {
  if (event == 23) {  // Ctrl+W, also while the pause or About box is up
    post_event(0);
    print_screen();
    return 0;
  }
  // A box waits for keys itself, and F1 or F9 pressed there would open another box on top; with
  // the guard at 0 they do nothing here.
  if (!hook_guard) return 0;
  if (event == ev_f1 + 8 || event == ev_alt_p) {  // F9
    post_event(0);
    hook_guard = 0;
    decide(0, 2, "Program paused", "Press any key or mouse to continue");
    hook_guard = 1;
  } else if (event == ev_f1) {
    post_event(0);
    hook_guard = 0;
    about_box();
    hook_guard = 1;
  }
  return 0;
}

namespace {
const char title_line[] = "VESK - Hearing Threshold Test";
const char legal_line[] = "Copyright (c) 2020-2026, all rights reserved";
const char maker_line[] = "Corvalen";
}  // namespace

void print_banner() {
  std::fprintf(stderr, "%s\n%s\n%s\n%s\n", title_line, version_text, legal_line, maker_line);
}

int about_box(void*) {
  const audio_about_lines audio = audio_about();
  // The 6 is the number of texts that follow and must change with them.
  decide(0, 6, title_line, version_text, legal_line, maker_line, audio.library, audio.device);
  return 0;
}

void show_status(const char* text) {
  int fg, bg;
  get_text_colors(&fg, &bg);
  const int width = ui_settings.field_width;
  ui_settings.field_width = static_cast<int>(std::strlen(text));
  set_text_colors(status_color, ui_settings.screen_bg);
  text_printf(530, ui_settings.line_height, "%s", text);
  ui_settings.field_width = width;
  set_text_colors(fg, bg);
  poll_event();
}

// ---- clock routines --------------------------------------------------------------------

namespace {
// Gives the processor back until input comes or the clock reaches the end (no end: -1).
void idle_until(int64_t end) {
  if (end < 0) {
    wait_input(-1);
    return;
  }
  const int64_t left = end - plat::clock_ms();
  // The wait takes an int, so long ones are cut to 1000000 ms and the callers' loops simply wait
  // again. A deadline already past gives 0, since a negative value would wait without end.
  wait_input(left <= 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left));
}
}  // namespace

void restart_refresh() {
  double ms = refresh_time * 1000.0;
  // A NaN or negative time counts as 0, and the cap keeps the conversion to int64_t in range.
  if (!(ms > 0)) ms = 0;
  if (ms > 1e12) ms = 1e12;
  refresh_deadline = plat::clock_ms() + static_cast<int64_t>(ms);
}

int refresh_due() {
  // Pending input wins over a refresh; the event is only peeked at, so the caller can still read
  // it.
  if (peek_event() != 0 || !(refresh_time > 0)) return 0;
  return refresh_deadline < plat::clock_ms() ? 1 : 0;
}

void wait_seconds(double seconds) {
  const int64_t start = plat::clock_ms();
  double ms = seconds * 1000.0;
  if (!(ms > 0)) ms = 0;
  if (ms > 1e12) ms = 1e12;
  const int64_t end = start + static_cast<int64_t>(ms);
  while (plat::clock_ms() < end && !poll_event() && !quit_requested()) idle_until(end);
}

int pause_for_event() {
  const int64_t end = plat::clock_ms() + 333;
  while (plat::clock_ms() < end) {
    if (const int e = poll_event()) return e;
    if (quit_requested()) return 0;
    idle_until(end);
  }
  return 0;
}

void wait_for_pending_event() {
  while (!poll_event() && !quit_requested()) idle_until(-1);
}

}  // namespace vesk
