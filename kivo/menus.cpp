/*
 * Puts up the pull-downs, answers the global keys and times the measurement screens. A Test row
 * does not run its test: start_test redraws the screen, hands the test function to set_trailer and
 * answers 27. ui_setup installs hot_keys, which stops a running transfer, shows a box and restarts
 * the transfer; a guard flag keeps a key pressed inside such a box from opening another. The two
 * timers are plain deadlines on the platform clock, so each has to be started before its due
 * answer means anything.
 */
#include "kivo/menus.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "dsp/about_text.h"
#include "dsp/dsp_xfer.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "framework/printer.h"
#include "kivo/dpoae.h"
#include "kivo/filemenu.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/options.h"
#include "kivo/paramlist.h"
#include "kivo/settings.h"
#include "kivo/sfoae.h"
#include "kivo/startup.h"
#include "kivo/teoae.h"
#include "kivo/tone.h"
#include "platform/clock.h"

namespace kivo {

namespace {
constexpr int8_t on = 1;
constexpr int8_t off = 0;

// What a row of a test or a screen that is not part of this build says.
int not_in_this_build(const char* what) {
  decide(0, 2, what, "not in this build.");
  return 0;
}

// The deferred tests; each later test replaces its line here.
int probe_test() { return not_in_this_build("Probe test:"); }
int cavity_test() { return not_in_this_build("Cavity test:"); }

// The test is only registered here, so it does not run on top of the open menu. The status text
// stands while set_trailer is called and is then blanked. The result 27 is the Esc code, which
// file_exit returns as well.
int start_test(const char* status, trailer_fn test) {
  layout_screen();
  show_status(status);
  set_trailer(test);
  show_status("     ");
  return 27;
}

// File rows whose work comes with the load impedance.
int create_list_row(void*) { return create_list_file(); }
int create_load_file(void*) { return not_in_this_build("Create Load File:"); }
int file_extract_sfoae(void*) { return extract_sfoae_menu(); }

// hot_keys clears this before it opens a box and sets it again at its end. Keys pressed in the box
// can enter hot_keys again; that inner call stops at the guard and leaves transfer_was_running
// alone.
int hook_guard = 1;       // 0 while a hook action runs
int transfer_was_running = 0;
bool about_shown = false;  // F1 does nothing while the About box is on the screen

int64_t checkfit_deadline = 0;
int64_t refresh_deadline = 0;

// A pending event answers 0 first, so key handling goes ahead of timed work. The time test is
// written as a negation so that a NaN is refused along with 0 and negative values.
int timer_due(float seconds, int64_t deadline) {
  if (peek_event() != 0 || !(seconds > 0)) return 0;
  return plat::clock_ms() > deadline ? 1 : 0;
}
// Turns seconds into a clock deadline: 2.5 s gives now + 2500 ms. A NaN fails the first comparison
// and becomes 1e12 ms, and a negative time becomes 0, so the cast to an integer is defined for any
// input.
int64_t deadline_after(float seconds) {
  double ms = seconds * 1000.0;
  if (!(ms < 1e12)) ms = 1e12;  // a typed time of ages must not overflow the clock
  if (!(ms > 0)) ms = 0;
  return plat::clock_ms() + static_cast<int64_t>(ms);
}
}  // namespace

menu_bar_entry menu_bar[] = {{"&File", file_menu},
                             {"&Info", info_menu},
                             {"&Options", options_menu},
                             {"&View", view_menu},
                             {"&Test", test_menu},
                             {nullptr, nullptr}};

menu_item test_items[] = {{"&DPOAE", nullptr, mi_action, 0, 0, on, test_dpoae},
                          {"&TEOAE", nullptr, mi_action, 0, 0, on, test_teoae},
                          {"&Probe", nullptr, mi_action, 0, 0, on, test_probe},
                          {"&Cavity", nullptr, mi_action, 0, 0, on, test_cavity},
                          {"Ton&e", nullptr, mi_action, 0, 0, on, test_tone},
                          {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item file_items[] = {
    {"&Open...", nullptr, mi_action, 0, 0, on, file_open},
    {"&New", nullptr, mi_action, 0, 0, on, file_new},
    {"Change &Directory...", nullptr, mi_action, 0, 0, on, change_directory},
    {"&Print Screen  (^P)", nullptr, mi_action, 0, 0, on, menu_print_screen},
    {"P&rinter Setup...", nullptr, mi_action, 0, 0, on, menu_printer_setup},
    {"File &Save", nullptr, mi_action, 0, 0, off, file_save},
    {"&Create List File", nullptr, mi_action, 0, 0, on, create_list_row},
    {"Create &Load File", nullptr, mi_action, 0, 0, on, create_load_file},
    {"&Extract SFOAE", nullptr, mi_action, 0, 0, on, file_extract_sfoae},
    {"&About KIVO... (F1)", nullptr, mi_action, 0, 0, on, about_box},
    {"E&xit          (^C)", nullptr, mi_action, 0, 0, on, file_exit},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

float checkfit_time = 0;
float refresh_time = 0;

void ui_setup() {
  default_menu_colors();
  default_edit_colors();
  open_graphics();
  get_screen_size(&screen_width, &screen_height);
  set_key_hook(hot_keys);
  // A parameter-list path with wildcards is chosen in the Open dialog's picker.
  list_file_picker = open_file;
  begin_screen();
}

int file_menu() { return run_menu(0, ui_settings.row_height, file_items); }

int view_menu() {
  show_status("VIEW ");
  not_in_this_build("View:");
  show_status("     ");
  return 0;
}

int test_menu() { return run_menu(pulldown_x(), next_menu_y(), test_items); }

int test_dpoae(void*) { return start_test("DPOAE ", dpoae_test); }
int test_teoae(void*) { return start_test("TEOAE ", teoae_test); }
int test_probe(void*) { return start_test("Probe ", probe_test); }
int test_cavity(void*) { return start_test("Cavity", cavity_test); }
int test_tone(void*) { return start_test("Tone  ", tone_test); }

int file_exit(void*) {
  request_quit();
  return 27;
}

int hot_keys(int event) {
  if (event == 23) {  // Ctrl+W, also from inside the hook's own boxes
    post_event(0);
    print_screen();
  }
  // Tested ahead of the guard because the About box also opens from the File menu, where
  // hook_guard is still 1; without this a second F1 would stack another box on the first.
  if (event == ev_f1 && about_shown) {
    post_event(0);
    return 0;
  }
  if (!hook_guard) return 0;
  switch (event) {
    case 1:  // Ctrl+A
      leave_menu_bar();
      break;
    case ev_alt_p:
    case ev_f1 + 8:  // F9
      transfer_was_running = dsp_run(1);
      post_event(0);
      hook_guard = 0;
      decide(0, 2, "Program paused", "Press any key to continue");
      break;
    case ev_f1 + 1:  // F2; during a DPOAE condition it asks for a re-calibration
      // When the DPOAE test takes the key, nothing has been stopped yet and transfer_was_running
      // is still 0, so leaving the switch restarts nothing.
      if (dpoae_takes_f2()) break;
      [[fallthrough]];
    case ev_f1:
      transfer_was_running = dsp_run(1);
      if (!transfer_was_running) {
        post_event(27);
        dsp_init();  // opens the audio device, so that its name is known
      }
      post_event(0);
      hook_guard = 0;
      if (event == ev_f1) about_box();
      else device_list();
      break;
    default:
      break;
  }
  if (transfer_was_running) {
    dsp_run(0);
    transfer_was_running = 0;
  }
  hook_guard = 1;
  return 0;
}

// Colours and field width are shared drawing state, so both are saved and put back. The width is
// set to the text's length plus one: "DPOAE " has six characters and gets a field of 7.
void show_status(const char* text) {
  int fg, bg;
  get_text_colors(&fg, &bg);
  const int width = ui_settings.field_width;
  set_text_colors(7, ui_settings.screen_bg);
  ui_settings.field_width = static_cast<int>(std::strlen(text)) + 1;
  text_printf(530, ui_settings.line_height, "%s", text);
  ui_settings.field_width = width;
  set_text_colors(fg, bg);
}

int about_box(void*) {
  const audio_about_lines audio = audio_about();
  about_shown = true;
  decide(0, 4, version_text, "Otoacoustic emission averager", audio.library, audio.device);
  about_shown = false;
  return 0;
}

void format_device_line(char* line, bool current, int number, const char* name) {
  // A long device name is cut to the line, never written past it.
  std::snprintf(line, device_line_bytes, "%c%2d: %s", current ? '>' : ' ', number, name);
}

// Row 0 is the title and the first device stands in row 1, so decide is told n + 1 lines. The list
// ends at the first null name or after 20 devices. Only the keys 1 to 9 choose; later devices are
// shown but have no key.
int device_list() {
  constexpr int max_listed = 20;
  char lines[max_listed][device_line_bytes];
  const char* shown[max_listed + 1] = {"Device List:"};
  char current[96];
  std::snprintf(current, sizeof current, "%s", dsp_device_name());
  int n = 0;
  for (int i = 0; i < max_listed; ++i) {
    const char* name = dsp_device_name_at(i);
    if (!name) break;
    format_device_line(lines[n], std::strcmp(name, current) == 0, i + 1, name);
    shown[n + 1] = lines[n];
    ++n;
  }
  // The call below passes all 21 pointers whatever n is, so the unused ones need a valid string.
  for (int i = n + 1; i <= max_listed; ++i) shown[i] = "";
  int event = decide(0, n + 1, shown[0], shown[1], shown[2], shown[3], shown[4], shown[5],
                     shown[6], shown[7], shown[8], shown[9], shown[10], shown[11], shown[12],
                     shown[13], shown[14], shown[15], shown[16], shown[17], shown[18],
                     shown[19], shown[20]);
  if (event >= '1' && event <= '9') {
    system_settings.DSP_code[0] = static_cast<char>(event);
    system_settings.DSP_code[1] = 0;
  }
  return 0;
}

// A timer that has become due stays due until it is started again; the due functions change
// nothing.
void start_checkfit_timer() { checkfit_deadline = deadline_after(checkfit_time); }
void start_refresh_timer() { refresh_deadline = deadline_after(refresh_time); }
int checkfit_timer_due() { return timer_due(checkfit_time, checkfit_deadline); }
int refresh_timer_due() { return timer_due(refresh_time, refresh_deadline); }

}  // namespace kivo
