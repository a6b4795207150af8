#include "vesk/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dsp/file_names.h"
#include "dsp/find_file.h"
#include "dsp/list_file.h"
#include "framework/framework.h"
#include "platform/crt.h"
#include "vesk/layout.h"
#include "vesk/menus.h"
#include "vesk/options.h"
#include "vesk/settings.h"
#include "vesk/stimulus.h"

namespace vesk {

const char version_text[] = "VESK version 2.39, 20-Aug-20";

char settings_file_name[name_size] = "vesk.ini";
char data_file_name[name_size] = "";
char list_file_name[name_size] = "";
char batch_list_name[name_size] = "";
char open_file_name[name_size] = "";
char cal_file_name[name_size] = "";
std::string program_folder;

int mono_request = 0;
int print_each = 0;
int recompute_load = 0;
int arg_count = 0;
char** arg_vector = nullptr;

dsp_xfer_block xfer_image = {};
int board_base = 0;
int xfer_address = 0x10000;
int buffer_capacity = 16384;
int view_offset = 8192;

void* (*sample_block_alloc)(size_t bytes) = nullptr;
int16_t* stim_buf = nullptr;
int16_t* stim_buf2 = nullptr;
int16_t* stim_copy = nullptr;
float* kept_average = nullptr;
float* work_buf = nullptr;
float* sum_a = nullptr;
float* sum_b = nullptr;

namespace {
void* zeroed_block(size_t bytes) { return std::calloc(bytes, 1); }

// A command-line name that does not fit its buffer is refused (cut, it would name some
// other file); the messages wait until the screen is up.
std::vector<std::pair<std::string, std::string>> pending_notices;

void notice(const char* what, const char* name) {
  std::fprintf(stderr, "%s %s\n", what, name);
  if (graphics_open()) decide(0, 3, what, name, "Press any key or mouse to continue");
  else pending_notices.emplace_back(what, name);
}

void take_name(char (&field)[name_size], const char* name, const char* what) {
  if (std::strlen(name) < sizeof field) std::memcpy(field, name, std::strlen(name) + 1);
  else notice(what, name);
}

// A listed file is shown by the first kind that claims it: a HEARING file, then a
// calibration file. Each kind is a check (without messages) and the viewer that shows the
// file; the kinds come with the file viewers.
struct listed_kind {
  int (*check)(const char* name);
  void (*show)(const char* name);
};
const listed_kind listed_kinds[] = {
    {nullptr, nullptr},
};

bool show_listed_file(const char* name) {
  for (const listed_kind& kind : listed_kinds) {
    if (!kind.check) break;
    if (kind.check(name)) {
      kind.show(name);
      return true;
    }
  }
  return false;
}

int16_t& board_type_word() { return reinterpret_cast<int16_t&>(xfer_image.word[dsp_bw_board]); }
}  // namespace

int sample_buffer_words() { return 4 * buffer_capacity; }

void alloc_buffers() {
  board_type_word() = static_cast<int16_t>(dsp_set_board(2));
  xfer_image.word[dsp_bw_inputs] = 1;
  xfer_image.word[dsp_bw_word_size] = 1;
  switch (board_type_word()) {
    case 0: board_base = 0xE000; xfer_address = 0xFF00; view_offset = 1024; break;
    case 1: board_base = 0xC400; xfer_address = 0xFF00; view_offset = 4096; break;
    case 2: board_base = 0; xfer_address = 0x10000; view_offset = 8192; break;
    default: view_offset = 0; break;
  }
  const int a = xfer_image.word[dsp_bw_inputs] == 2 ? 1 : 0;
  const int b = xfer_image.word[dsp_bw_word_size] == 2 ? 2 : 1;
  buffer_capacity = (xfer_address - board_base) / (2 * (a + 1 + b));
  size_limit = buffer_capacity;
  const size_t bytes = static_cast<size_t>(buffer_capacity) * 2 * 4;
  void* (*alloc)(size_t) = sample_block_alloc ? sample_block_alloc : zeroed_block;
  void* stim = alloc(bytes);
  void* copy = stim ? alloc(bytes) : nullptr;
  void* work = copy ? alloc(bytes) : nullptr;
  if (!work) {
    print_banner();
    std::fputs("Not enough memory!  Program aborted!\n", stderr);
    // A run that could not even start must not look like a success to whoever started it.
    std::exit(1);
  }
  stim_buf = static_cast<int16_t*>(stim);
  stim_buf2 = stim_buf + view_offset;
  stim_copy = static_cast<int16_t*>(copy);
  kept_average = reinterpret_cast<float*>(static_cast<char*>(copy) + 2 * view_offset);
  work_buf = static_cast<float*>(work);
  sum_a = work_buf;
  sum_b = work_buf + view_offset;
}

void parse_command_line() {
  program_folder = program_folder_of(arg_count > 0 && arg_vector ? arg_vector[0] : nullptr);
  name_list list{batch_list_name};
  for (int i = 1; i < arg_count; ++i) {
    const char* a = arg_vector[i];
    if (a[0] == '-') {
      const char* word = a + 1;
      if (std::strcmp(word, "HL") == 0) level_reference.at = level_ref_hl;
      else if (std::strcmp(word, "SPL") == 0) level_reference.at = level_ref_spl;
      else if (std::strcmp(word, "SIL") == 0) level_reference.at = level_ref_sil;
      else switch (word[0]) {
        case 'f':
          if (i + 1 < arg_count) take_name(list_file_name, arg_vector[++i], "List file name too long:");
          break;
        case 'i':
          if (i + 1 < arg_count) take_name(settings_file_name, arg_vector[++i], "Settings file name too long:");
          break;
        case 'm': mono_request = 1; break;
        case 'p': print_each = 1; break;
        case 'r': recompute_load = 1; break;
        case 'v':
          print_banner();
          name_list_discard(list);  // nothing of this run stays behind
          std::exit(0);
        default: break;
      }
    } else if (!std::strpbrk(a, "*?")) {
      name_list_add(list, a);
    }
  }
  const int written = name_list_close(list);
  // A list that was not written whole would show only some of the names.
  if (written < 0) notice("Could not write the list of files", batch_list_name);
  if (written <= 0) batch_list_name[0] = 0;
}

int batch_line_name(const std::string& line, bool has_nul, char (&name)[name_size]) {
  std::string text(line.c_str());  // up to a NUL byte
  cut_comment(text.data());
  text.resize(std::strlen(text.c_str()));
  if (text.empty() && !has_nul) return list_line_empty;
  // A line with a NUL byte or a name longer than the File Name field names no file that can
  // be opened; it is not cut into another name.
  if (has_nul) return list_line_bad;
  if (text.size() >= sizeof name) return list_line_too_long;
  std::memcpy(name, text.c_str(), text.size() + 1);
  return list_line_name;
}

int batch_files(const char* list_name) {
  // A pipe would hold the program until someone writes to it, a device feed it for ever.
  std::FILE* list = plat::open_regular_file(list_name);
  if (!list) return 0;
  show_status("Batching");
  std::string line;
  bool has_nul = false;
  bool stop = false;
  long left = list_byte_limit;
  int got = 0;
  while (!stop && !quit_requested() && (got = read_list_line(list, line, &left, &has_nul)) > 0) {
    const int kind = batch_line_name(line, has_nul, open_file_name);
    if (kind == list_line_empty) continue;
    const bool shown = kind == list_line_name && show_listed_file(open_file_name);
    if (!shown && !print_each) {
      // The name as far as it can be shown: up to a NUL byte, without its comment.
      line.resize(std::strlen(line.c_str()));
      cut_comment(line.data());
      if (kind == list_line_too_long) {
        decide(0, 3, line.c_str(), "Not a valid HEARING file", "(the name is too long)");
      } else {
        decide(0, 2, line.c_str(), "Not a valid HEARING file");
      }
    }
    if (print_each) {
      print_screen();
      wait_seconds(2);
      if (poll_event()) {
        const int e = get_event();
        if (e == 27 || e == 3) stop = true;
      }
    } else {
      for (;;) {
        const int e = get_event();
        if (e == ' ') break;
        if (e == 27 || e == 3) {
          stop = true;
          break;
        }
      }
    }
  }
  if (got < 0) {
    decide(0, 3, "The list is longer than it may be:", list_name,
           ("Only its first " + std::to_string(list_byte_limit) + " bytes were read.").c_str());
  }
  std::fclose(list);
  return 1;
}

void run_batch_lists() {
  int shown = 0;
  if (list_file_name[0]) shown += batch_files(list_file_name);
  if (batch_list_name[0]) shown += batch_files(batch_list_name);
  if (!shown) return;
  show_status("Finished");
  wait_for_pending_event();
  show_status("        ");
}

int file_exit(void*) {
  // A calibration file still open for writing is closed here once the calibrations are in.
  if (batch_list_name[0]) std::remove(batch_list_name);
  close_graphics();
  dsp_run(1);
  request_quit();
  return 0;
}

int file_new(void*) {
  set_defaults();
  read_settings();
  parse_command_line();
  working_sensitivities = stored_sensitivities;
  set_plot_sensitivities(working_sensitivities.AD, working_sensitivities.MP);
  patient.comment[0] = 0;
  patient.last_name[0] = 0;
  patient.first_name[0] = 0;
  patient.id[0] = 0;
  patient.birth_date[0] = 0;
  cal_file_name[0] = 0;
  leave_menu_bar();
  set_trailer(nullptr);
  return 27;
}

int main(int argc, char** argv) {
  arg_count = argc;
  arg_vector = argv;
  set_defaults();
  set_title("VESK");
  set_print_title("VESK");
  alloc_buffers();
  read_count_file();
  char scratch[64];
  dated_file_name("P", "CAL", scratch, &serials[serial_probe_cal]);
  dated_file_name("H", "CAL", scratch, &serials[serial_hearing_cal]);
  dated_file_name("H", "TTH", scratch, &serials[serial_hearing_data]);
  plat::copy_text(batch_list_name, "batch.fnf");
  // The settings are read under the default name; a -i name serves File New.
  program_folder = program_folder_of(argc > 0 ? argv[0] : nullptr);
  read_settings();
  parse_command_line();
  working_sensitivities = stored_sensitivities;
  set_plot_sensitivities(working_sensitivities.AD, working_sensitivities.MP);
  ui_setup();
  set_menu_bar(menu_bar);
  dsp_run(1);
  for (const auto& [what, name] : pending_notices) {
    decide(0, 3, what.c_str(), name.c_str(), "Press any key or mouse to continue");
  }
  pending_notices.clear();
  while (!quit_requested()) {
    clear_screen();
    set_text_colors(ui_settings.row_fg, ui_settings.row_bg);
    draw_layout();
    draw_menu_bar(nullptr);
    run_batch_lists();
    run_menu_bar();
  }
  file_exit();
  return 0;
}

}  // namespace vesk
