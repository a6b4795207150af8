#include "kivo/startup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/file_names.h"
#include "dsp/list_file.h"
#include "framework/framework.h"
#include "kivo/layout.h"
#include "kivo/menus.h"
#include "kivo/plots.h"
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
int sweeps_per_buffer = 32;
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

// A batch run: one call of batch_files, or both lists of a main-loop turn, so that the
// second list does not wipe what the first one logged. With -p, the log "kivo.log" is
// created at the first file of the run that is no KIVO file and kept open until the run
// ends; a log left by an earlier run is removed when the run starts, so that it cannot
// pass for this run's.
constexpr char batch_log_name[] = "kivo.log";
struct batch_run_state {
  std::FILE* log = nullptr;
  bool log_tried = false;
  bool log_failed = false;
  std::string log_problem;         // why the log could not be written
  bool stale_log = false;          // an earlier run's log is still there
  std::string stale_problem;       // why it could not be removed
  std::vector<std::string> cut;    // lists read only up to the bound
};
batch_run_state batch;
bool in_batch_step = false;

// Messages given before the screen is up, shown once it is.
struct pending_notice {
  std::string what, name;
  std::vector<std::string> more;
};
std::vector<pending_notice> pending_notices;

int16_t& allocated_channels() { return reinterpret_cast<int16_t&>(xfer_image.word[dsp_bw_inputs]); }
int16_t& stim_word_mode() { return reinterpret_cast<int16_t&>(xfer_image.word[dsp_bw_word_size]); }
int16_t& board_type() { return reinterpret_cast<int16_t&>(xfer_image.word[dsp_bw_board]); }

void free_sample_buffers() {
  std::free(sums_block);
  std::free(input_block);
  std::free(stim_block);
  sums_block = input_block = stim_block = nullptr;
}

// A message about a file: the text (ending in ':'), the name and up to two more lines,
// whole on the standard error stream and in a message box (once the screen is up), where
// the name is cut to fit.
void show_notice(const pending_notice& n) {
  const std::string shown = name_for_box(n.name);
  const char* const key = "Press any key to continue";
  switch (n.more.size()) {
    case 0: decide(0, 3, n.what.c_str(), shown.c_str(), key); break;
    case 1: decide(0, 4, n.what.c_str(), shown.c_str(), n.more[0].c_str(), key); break;
    default:
      decide(0, 5, n.what.c_str(), shown.c_str(), n.more[0].c_str(), n.more[1].c_str(), key);
      break;
  }
}

void notice(const char* what, const std::string& name, std::vector<std::string> more = {}) {
  std::string text = std::string(what) + " " + name;
  for (const std::string& m : more) text += " " + m;
  std::fprintf(stderr, "%s\n", text.c_str());
  pending_notice n{what, name, std::move(more)};
  if (graphics_open())
    show_notice(n);
  else
    pending_notices.push_back(std::move(n));
}

void show_pending_notices() {
  std::vector<pending_notice> notices;
  notices.swap(pending_notices);
  for (const pending_notice& n : notices) show_notice(n);
}

void fail_log(int error) {
  if (batch.log_failed) return;
  batch.log_failed = true;
  batch.log_problem = std::strerror(error);
}

void begin_batch_run() {
  batch = batch_run_state{};
  if (!batch_print) return;
  if (plat::kind_of_path(batch_log_name) == plat::path_kind::regular &&
      std::remove(batch_log_name) != 0) {
    batch.stale_log = true;
    batch.stale_problem = std::strerror(errno);
  }
}

void log_open_error(const char* name) {
  if (!batch.log_tried) {
    batch.log_tried = true;
    batch.log = std::fopen(batch_log_name, "w");
    if (!batch.log) {
      fail_log(errno);
    } else {
      // Line by line, so that a full disk is noticed at the line it cuts.
      std::setvbuf(batch.log, nullptr, _IOLBF, 0);
      batch.stale_log = false;  // truncated: from now on it is this run's
    }
  }
  if (batch.log && !batch.log_failed &&
      (std::fprintf(batch.log, "Open error:  %s is not a valid KIVO file\n", name) < 0 ||
       std::ferror(batch.log)))
    fail_log(errno);
  // Nothing of the run is lost: what the log cannot take goes to the error stream.
  if (batch.log_failed)
    std::fprintf(stderr, "Open error:  %s is not a valid KIVO file\n", name);
}

void end_batch_run() {
  if (batch.log) {
    if (std::fclose(batch.log) != 0) fail_log(errno);
    batch.log = nullptr;
  }
  if (batch.log_failed) {
    std::vector<std::string> more = {batch.log_problem + ": its lines went to the error stream."};
    if (batch.stale_log) more.push_back("The kivo.log there is from an earlier run.");
    notice("The batch log could not be written:", batch_log_name, more);
  } else if (batch.stale_log) {
    notice("The batch log of an earlier run could not be removed:", batch_log_name,
           {batch.stale_problem});
  }
  for (const std::string& list : batch.cut)
    notice("Batch list too long:", list,
           {"Only its first " + std::to_string(batch_list_limit) + " bytes were read."});
  batch = batch_run_state{};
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

}  // namespace

// 76 characters fit the message box on the smallest screen.
std::string name_for_box(const std::string& name) { return plat::fit_text(name, 76); }

std::FILE* open_batch_list(const char* name) { return plat::open_regular_file(name); }

int next_list_line(std::FILE* list, std::string& line, long& left) {
  return read_list_line(list, line, &left);
}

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
    // The loaded stimulus outlives the new allocation: the stimulus cache still names it.
    std::vector<int16_t> stimulus;
    if (stim16) stimulus.assign(stim16, stim16 + 2 * static_cast<size_t>(buffer_capacity));
    free_sample_buffers();
    alloc_sample_buffers();
    const size_t keep = std::min(stimulus.size(), 2 * static_cast<size_t>(buffer_capacity));
    std::copy(stimulus.begin(), stimulus.begin() + keep, stim16);
  }
}

void parse_command_line() {
  name_list list{batch_list_name};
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
          name_list_discard(list);  // nothing of this run stays behind
          std::exit(0);
        default: break;
      }
    } else if (!std::strpbrk(a, "*?")) {
      name_list_add(list, a);
    }
  }
  if (name_list_close(list) < 0) {
    // The names given would vanish without a word.
    notice("The list of the file names given could not be written:", batch_list_name,
           {std::strerror(list.error), "Those files are not shown."});
    batch_list_name[0] = 0;
  } else if (!list.tried) {
    batch_list_name[0] = 0;
  }
  lists_pending = true;
}

void batch_files(const char* list_name) {
  std::FILE* list = open_batch_list(list_name);
  if (!list) return;
  const bool own_run = !in_batch_step;
  if (own_run) begin_batch_run();
  show_status("Batching");
  std::string line;
  bool stop = false;
  long left = batch_list_limit;
  int got = 0;
  while (!stop && (got = next_list_line(list, line, left)) > 0) {
    const char* name = line.c_str();
    bool shown = false;
    if (line.size() < sizeof o_file_name) {
      std::strcpy(o_file_name, name);
      shown = show_listed_file(o_file_name);
    }
    if (!shown) {
      if (batch_print) log_open_error(name);
      else decide(0, 3, "Open error:", name_for_box(line).c_str(), "is not a valid KIVO file.");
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
  if (got < 0) batch.cut.push_back(list_name);
  std::fclose(list);
  if (own_run) end_batch_run();
}

void run_batch_lists() {
  if (!lists_pending) return;
  lists_pending = false;
  if (!list_option_name[0] && !batch_list_name[0]) return;
  begin_batch_run();
  in_batch_step = true;
  if (list_option_name[0]) batch_files(list_option_name);
  if (batch_list_name[0]) {
    batch_files(batch_list_name);
    std::remove(batch_list_name);
  }
  in_batch_step = false;
  end_batch_run();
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
  set_plot_sensitivities(work_sensitivities.AD_sensitivity, work_sensitivities.MP_sensitivity);
  ui_setup();
  set_menu_bar(menu_bar);
  dsp_run(1);
  show_pending_notices();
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
