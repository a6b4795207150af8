#include "kivo/startup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dsp/file_names.h"
#include "framework/framework.h"
#include "kivo/layout.h"
#include "kivo/menus.h"
#include "kivo/settings.h"
#include "platform/crt.h"

namespace kivo {

const char version_text[] = "KIVO  version 4.02, 22-Sep-2026";

char list_option_name[128] = "";
char batch_list_name[128] = "";
int batch_print = 0;
char o_file_name[128] = "";

int board_base = 0;
int xfer_address = 0;
int buffer_capacity = 16384;
int nchan = 1;
dsp_xfer_block xfer_image = {};

void* (*sample_block_alloc)(size_t bytes) = nullptr;
int32_t* sum_a = nullptr;
int32_t* sum_b = nullptr;
int16_t* input16 = nullptr;
int32_t* input32 = nullptr;
int16_t* stim16 = nullptr;
int32_t* stim32 = nullptr;

namespace {
constexpr int min_capacity = 16384;

void* zeroed_block(size_t bytes) { return std::calloc(bytes, 1); }

void* sums_block = nullptr;
void* input_block = nullptr;
void* stim_block = nullptr;

int batch_serial = 0;      // the temporary list's own serial, never saved
bool lists_pending = false;  // the lists of the last command-line parse have not run yet

// The batch log "kivo.log": opened at the first file of a batch run that is no KIVO file
// and kept open until the run ends. One run covers both lists of a main-loop turn, so the
// second list does not wipe what the first one logged.
std::FILE* batch_log = nullptr;
bool log_tried = false;
bool in_batch_step = false;

// A command-line name that does not fit its buffer is refused (a cut name would name some
// other file); the message is shown once the screen is up.
std::string pending_notice;
std::string pending_name;

int16_t& allocated_channels() { return reinterpret_cast<int16_t&>(xfer_image.word[dsp_bw_inputs]); }
int16_t& stim_word_mode() { return reinterpret_cast<int16_t&>(xfer_image.word[dsp_bw_word_size]); }
int16_t& board_type() { return reinterpret_cast<int16_t&>(xfer_image.word[dsp_bw_board]); }

void free_sample_buffers() {
  std::free(sums_block);
  std::free(input_block);
  std::free(stim_block);
  sums_block = input_block = stim_block = nullptr;
}

void notice(const char* what, const char* name) {
  std::fprintf(stderr, "%s: %s\n", what, name);
  if (graphics_open()) {
    decide(0, 3, what, name, "Press any key to continue");
  } else if (pending_notice.empty()) {
    pending_notice = what;
    pending_name = name;
  }
}

void close_log() {
  if (batch_log) std::fclose(batch_log);
  batch_log = nullptr;
  log_tried = false;
}

void log_open_error(const char* name) {
  if (!batch_log && !log_tried) {
    log_tried = true;
    batch_log = std::fopen("kivo.log", "w");
  }
  if (batch_log) std::fprintf(batch_log, "Open error:  %s is not a valid KIVO file\n", name);
}

// A listed file is shown by the first kind that claims it, tried in this order: a TEOAE
// token file, a DPOAE data file, a calibration file. Each kind is a check (without
// messages) and the handler that shows the file; the kinds come with the file viewers.
struct listed_kind {
  int (*check)(const char* name, int report);
  void (*show)();
};
const listed_kind listed_kinds[] = {
    {nullptr, nullptr},
};

bool show_listed_file(const char* name) {
  for (const listed_kind& kind : listed_kinds) {
    if (!kind.check) break;
    if (kind.check(name, 0)) {
      kind.show();
      return true;
    }
  }
  return false;
}

// The next line of the list, without its line end; false at the end of the list.
bool next_list_line(std::FILE* list, std::string& line) {
  line.clear();
  char chunk[256];
  bool any = false;
  while (std::fgets(chunk, sizeof chunk, list)) {
    any = true;
    line += chunk;
    if (!line.empty() && line.back() == '\n') break;
  }
  if (!any) return false;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();  // a list written as text elsewhere
  return true;
}
}  // namespace

void print_banner() {
  std::fprintf(stderr, "KIVO - Otoacoustic Emission Averager\n%s\nCorvalen\n", version_text);
}

void alloc_sample_buffers() {
  const int m = stim_word_mode() == 2 ? 2 : 1;
  const int k = allocated_channels() == 2 ? 2 : 1;
  int cap = (xfer_address - board_base) / (2 * (k + m));
  if (cap < min_capacity) cap = min_capacity;
  buffer_capacity = cap;
  const size_t n = static_cast<size_t>(cap);
  void* (*alloc)(size_t) = sample_block_alloc ? sample_block_alloc : zeroed_block;
  sums_block = alloc(n * m * 8);
  input_block = sums_block ? alloc(n * m * 8) : nullptr;
  stim_block = input_block ? alloc(n * 8) : nullptr;
  if (!stim_block) {
    print_banner();
    std::fputs("Not enough memory!  Program aborted!\n", stderr);
    // A run that could not even start must not look like a success to whoever started it.
    std::exit(1);
  }
  sum_a = static_cast<int32_t*>(sums_block);
  sum_b = sum_a + n * m;
  input16 = static_cast<int16_t*>(input_block);
  input32 = static_cast<int32_t*>(input_block);
  stim16 = static_cast<int16_t*>(stim_block);
  stim32 = reinterpret_cast<int32_t*>(static_cast<char*>(stim_block) + n * 4);
}

void init_board() {
  allocated_channels() = 1;
  stim_word_mode() = 2;
  board_type() = static_cast<int16_t>(dsp_set_board(3));
  switch (board_type()) {
    case 1: board_base = 0xC400; xfer_address = 0xFF00; break;
    case 2: board_base = 0; xfer_address = 0x10000; break;
    case 3: board_base = 0; xfer_address = 0x18000; break;
    case 4: board_base = 0; xfer_address = 0x1FF80; break;
    default: break;
  }
  alloc_sample_buffers();
}

void set_input_channels(int n) {
  nchan = n < 2 ? 1 : 2;
  if (nchan != allocated_channels()) {
    allocated_channels() = static_cast<int16_t>(nchan);
    free_sample_buffers();
    alloc_sample_buffers();
  }
}

void parse_command_line() {
  std::FILE* list = nullptr;
  bool list_tried = false;
  for (int i = 1; i < arg_count; ++i) {
    const char* a = arg_vector[i];
    if (a[0] == '-') {
      switch (a[1]) {
        case 'f':
          if (i + 1 < arg_count) {
            const char* name = arg_vector[++i];
            if (std::strlen(name) < sizeof list_option_name) {
              std::strcpy(list_option_name, name);
            } else {
              notice("List file name too long:", name);
            }
          }
          break;
        case 'i':
          if (i + 1 < arg_count) {
            const char* name = arg_vector[++i];
            if (std::strlen(name) < sizeof settings_file_name) {
              std::strcpy(settings_file_name, name);
            } else {
              notice("Settings file name too long:", name);
            }
          }
          break;
        case 'p': batch_print = 1; break;
        case 'v':
          print_banner();
          // Nothing of this run stays behind.
          if (list) {
            std::fclose(list);
            std::remove(batch_list_name);
          }
          std::exit(0);
        default: break;
      }
    } else if (!std::strpbrk(a, "*?")) {
      if (!list_tried) {
        list_tried = true;
        if (batch_list_name[0]) list = std::fopen(batch_list_name, "w");
      }
      if (list) std::fprintf(list, "%s\n", a);
    }
  }
  if (list) std::fclose(list);
  else batch_list_name[0] = 0;
  lists_pending = true;
}

void batch_files(const char* list_name) {
  std::FILE* list = std::fopen(list_name, "r");
  if (!list) return;
  show_status("Batching");
  std::string line;
  bool stop = false;
  while (!stop && next_list_line(list, line)) {
    const char* name = line.c_str();
    bool shown = false;
    if (line.size() < sizeof o_file_name) {
      std::strcpy(o_file_name, name);
      shown = show_listed_file(o_file_name);
    }
    if (!shown) {
      if (batch_print) log_open_error(name);
      else decide(0, 3, "Open error:", name, "is not a valid KIVO file.");
      continue;
    }
    if (batch_print) {
      print_screen();
      if (poll_event()) {
        int e = get_event();
        if (e == 3 || e == 27) stop = true;
      }
    } else {
      for (;;) {
        int e = get_event();
        if (e == ' ') break;
        if (e == 3 || e == 27) {
          stop = true;
          break;
        }
      }
    }
  }
  std::fclose(list);
  if (!in_batch_step) close_log();
}

void run_batch_lists() {
  if (!lists_pending) return;
  lists_pending = false;
  if (!list_option_name[0] && !batch_list_name[0]) return;
  in_batch_step = true;
  if (list_option_name[0]) batch_files(list_option_name);
  if (batch_list_name[0]) {
    batch_files(batch_list_name);
    std::remove(batch_list_name);
  }
  in_batch_step = false;
  close_log();
  show_status("Finished");
  while (!poll_event() && !quit_requested()) wait_input(-1);
  show_status("        ");
}

void exit_program() {
  close_graphics();
  dsp_run(1);
  // A TEOAE token file that a test still holds open is closed here once that test is in.
  if (batch_list_name[0] && plat::file_exists(batch_list_name)) std::remove(batch_list_name);
}

int main(int argc, char** argv) {
  arg_count = argc;
  arg_vector = argv;
  set_defaults();
  set_title("KIVO");
  set_print_title("KIVO");
  init_board();
  batch_serial = 0;
  if (dated_file_name("B", "TMP", batch_list_name, &batch_serial) != 0) batch_list_name[0] = 0;
  teoae_counter = 0;
  read_count_file();
  read_settings();
  parse_command_line();
  copy_sensitivities();
  ui_setup();
  set_menu_bar(menu_bar);
  dsp_run(1);
  if (!pending_notice.empty()) {
    decide(0, 3, pending_notice.c_str(), pending_name.c_str(), "Press any key to continue");
    pending_notice.clear();
  }
  while (!quit_requested()) {
    clear_screen();
    set_text_colors(ui_settings.row_fg, ui_settings.row_bg);
    layout_screen();
    draw_menu_bar(nullptr);
    run_batch_lists();
    run_menu_bar();
  }
  exit_program();
  return 0;
}

}  // namespace kivo
