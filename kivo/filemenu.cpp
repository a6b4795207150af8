/*
 * Runs the File and Info menus: choosing a file with a preview of its patient, changing the
 * working folder, starting afresh, saving the last test and editing the patient record.
 * o_file_name holds a pattern while the Open dialog is up and the chosen path afterwards, for the
 * type's handler to read. filetypes.at selects the name, pattern and handler of a type together.
 * The Open hooks defer a dialog or handler through set_trailer instead of calling it from inside
 * the menu. A TEOAE save writes a fresh file beside its target, so a failed one keeps the earlier
 * file.
 */
#include "kivo/filemenu.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "dsp/file_names.h"
#include "dsp/token_file.h"
#include "framework/events.h"
#include "framework/filedialog.h"
#include "framework/graphics.h"
#include "framework/menubar.h"
#include "kivo/calfiles.h"
#include "kivo/dpoae_files.h"
#include "kivo/file_commit.h"
#include "kivo/fitcheck.h"
#include "kivo/measure.h"
#include "kivo/menus.h"
#include "kivo/patient.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/startup.h"
#include "kivo/teoae_run.h"
#include "platform/crt.h"

namespace kivo {

namespace {

constexpr int8_t on = 1;
constexpr const char press_any_key[] = "Press any key to continue";
constexpr const char not_saved[] = "Not Saved";

// What the Open dialog shows for a type whose viewer is not part of this build.
int viewer_not_in_this_build() {
  char what[48];
  std::snprintf(what, sizeof what, "%s files:", filetypes.list[current_open_type()]);
  decide(0, 3, what, name_for_box(o_file_name).c_str(), "cannot be shown: not in this build.");
  return 0;
}

// The folder part of a path with its final separator, split where the file lister splits
// a pattern ("" for a plain name).
std::string folder_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// size is that of the whole array, so one place is kept for the ending null: 79 characters fit an
// array of 80, 80 do not.
bool fits(const std::string& text, size_t size) { return text.size() < size; }

void name_too_long(const char* what, const std::string& name, size_t size, const char* then) {
  char limit[64];
  std::snprintf(limit, sizeof limit, "It has more than %zu characters.", size - 1);
  decide(0, 4, what, name_for_box(name).c_str(), limit, then);
}

// Stops at size, because a field copied straight from a file may be full and have no ending null.
std::string field_text(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}
template <size_t N>
std::string field_text(const char (&field)[N]) {
  return field_text(field, N);
}

// At most n characters of the text into the field (which holds more than n).
template <size_t N>
void take_text(char (&field)[N], const char* text, size_t n) {
  static_assert(N > 0);
  // The N - 1 bound holds even if a caller's n is too large, so the ending null stays inside the
  // field.
  const size_t len = std::min({std::strlen(text), n, N - 1});
  std::memcpy(field, text, len);
  field[len] = 0;
}

}  // namespace

// ---- file types ------------------------------------------------------------------------

choice_list filetypes = {1, {"TEOAE", "DPOAE", "DPSWP", "DPCAL", "PROBE", nullptr}};
// Indexed like filetypes.list and open_handlers, so a new type needs an entry at the same place in
// all three. browse_files relies on each pattern starting with "*".
const char* const open_patterns[open_type_count] = {"*.TOK", "*.DAT", "*.SWP", "*.CAL",
                                                     "*.PRB"};
trailer_fn open_handlers[open_type_count] = {viewer_not_in_this_build, viewer_not_in_this_build,
                                             viewer_not_in_this_build, viewer_not_in_this_build,
                                             viewer_not_in_this_build};

// Writes a corrected index back, so that the menu row and the tables agree. Code that indexes by
// type should get the index here rather than from filetypes.at.
int current_open_type() {
  if (filetypes.at < 0 || filetypes.at >= open_type_count) filetypes.at = 0;
  return filetypes.at;
}

// ---- trace log -------------------------------------------------------------------------

void trace_log(const char* format, ...) {
  // Never a pipe or a device in the log's place: the trace must not wait on anything.
  const plat::path_kind kind = plat::kind_of_path(trace_log_name);
  // A missing log passes too, since opening for append creates it.
  if (kind != plat::path_kind::none && kind != plat::path_kind::regular) return;
  std::FILE* f = std::fopen(trace_log_name, "a");
  if (!f) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
  std::fputc('\n', f);
  std::fflush(f);
  // Opened and closed for each line, so that lines already written are not lost if the program
  // stops later.
  std::fclose(f);
}

// ---- Open dialog -----------------------------------------------------------------------

char open_dir[open_dir_size] = "";
// Kept apart from o_file_name, so that a refused entry can be replaced by the last accepted name.
char open_name_text[open_name_text_size] = "";

namespace {
// The Open File row's value: the picker is handed it, which asks for the preview and the
// deferred handler (the parameter list's chooser hands it null).
char open_row_marker = 0;

// o_file_name := open_dir + the type's pattern. A folder too long for that gives way to the
// current folder, with a message.
void name_the_pattern() {
  const char* pattern = open_patterns[current_open_type()];
  if (!fits(std::string(open_dir) + pattern, sizeof o_file_name)) {
    // The pattern's length is taken off, and name_too_long takes one more for the null: with an
    // array of 80 and "*.DAT" the limit shown for the folder is 74 characters.
    name_too_long("The folder's name is too long for the file name:", open_dir,
                  sizeof o_file_name - std::strlen(pattern),
                  "The current folder is listed instead.");
    open_dir[0] = 0;
  }
  plat::copy_text(o_file_name, (std::string(open_dir) + pattern).c_str());
  // The File Name row shows the same pattern; a name typed there earlier is replaced.
  plat::copy_text(open_name_text, o_file_name);
}
}  // namespace

menu_item open_items[] = {
    {"&Open File", &open_row_marker, mi_action, 0, 0, on, open_file},
    {"File &Type =", &filetypes, mi_choice, 0, 0, on, file_type_hook},
    // The row edits more than o_file_name holds, so that a longer name is refused whole
    // rather than cut by the editor into the name of some other file.
    {"File &Name :=", open_name_text, mi_string, open_name_text_size - 1, 0, on, file_name_hook},
    {"&Browse...", nullptr, mi_action, 0, 0, on, browse_files},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

int file_open(void*) {
  set_trailer(open_dialog);
  return 27;
}

int open_dialog() {
  // Each opening starts from the pattern again, not from the file chosen last; the folder in
  // open_dir is kept.
  name_the_pattern();
  run_menu(bar_entry_x(2), 2 * ui_settings.row_height, open_items);
  return 0;
}

int file_type_hook(void*) {
  name_the_pattern();
  return 0;
}

int file_name_hook(void*) {
  const std::string typed = open_name_text;
  if (!fits(typed, sizeof o_file_name)) {
    name_too_long("File name too long:", typed, sizeof o_file_name, "The name was not taken.");
    // Puts the last accepted name back in the row, so that what is shown is what would be opened.
    plat::copy_text(open_name_text, o_file_name);
    return 0;
  }
  plat::copy_text(o_file_name, typed.c_str());
  plat::copy_text(open_dir, folder_of(typed).c_str());
  return 0;
}

int browse_files(void*) {
  const int t = current_open_type();
  const char* pattern = open_patterns[t];
  // "DPOAE Files (*.DAT)", its pattern, and the empty text that ends the list.
  char filter[64] = {};
  const int head =
      std::snprintf(filter, sizeof filter, "%s Files (*%s)", filetypes.list[t], pattern + 1);
  // The pattern starts just after the first text's null. For DPOAE head is 19, so "*.DAT" takes
  // bytes 20 to 24 with its null at 25, and the zero fill of filter supplies the empty text at 26.
  std::memcpy(filter + head + 1, pattern, std::strlen(pattern) + 1);
  char chosen[512];
  // When the dialog gives no file, the folder, the names and the trailer all stay as they were.
  if (!open_file_dialog(chosen, sizeof chosen, filter)) return 0;
  std::string path = chosen;
  // The working folder changes below: a relative answer is made whole first.
  if (std::filesystem::path(path).is_relative()) {
    std::error_code ec;
    const std::string whole = std::filesystem::absolute(path, ec).string();
    if (!ec) path = whole;
  }
  // Checked before anything shared is changed, so a refused path leaves the working folder and
  // o_file_name alone.
  if (!fits(path, sizeof o_file_name)) {
    name_too_long("File name too long:", path, sizeof o_file_name, "The file was not opened.");
    return 0;
  }
  const std::string folder = folder_of(path);
  // The folder without its final separator, the root folder as itself.
  const std::string dir_text = folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
  plat::copy_text(current_dir_text, dir_text.c_str());
  // set_directory ignores its argument and works from current_dir_text, which must therefore be
  // filled first.
  set_directory(nullptr);
  // Keeps the final separator, because name_the_pattern puts the pattern directly behind it.
  plat::copy_text(open_dir, folder.c_str());
  plat::copy_text(o_file_name, path.c_str());
  set_trailer(open_handlers[t]);
  return 27;
}

// ---- picker ----------------------------------------------------------------------------

picker_memory picker_place;

// Gives the text of one row, at most max(chars, 7) characters long. A name that fits is returned
// whole; a longer one is shown from its start or from just before the place where it departs from
// its neighbours. The index must be inside names.
std::string picker_row_text(const std::vector<std::string>& names, int index, int chars) {
  const std::string& name = names[static_cast<size_t>(index)];
  // At least 7, so that room - 6 below leaves one character between the two runs of dots.
  const size_t room = static_cast<size_t>(std::max(chars, 7));
  if (name.size() <= room) return name;
  // Where the name first differs from the neighbour it is most like: the row must show
  // that place, or two rows could read the same.
  auto common = [&](int other) -> size_t {
    // The first and last rows have only one neighbour; the absent one counts as sharing nothing.
    if (other < 0 || other >= static_cast<int>(names.size())) return 0;
    const std::string& o = names[static_cast<size_t>(other)];
    const size_t n = std::min(name.size(), o.size());
    size_t i = 0;
    while (i < n && name[i] == o[i]) ++i;
    return i;
  };
  // Only the rows directly above and below are compared, so this works best when similar names
  // stand together in the list.
  const size_t differs = std::max(common(index - 1), common(index + 1));
  if (differs < (room - 3) / 2) return plat::fit_text(name, room);  // its start shows it
  // Starts four characters before the difference to give it some context. With room 20 and a
  // 40-character name differing at 30, the text is "..." and the last 14 characters; differing at
  // 20, it is "..." with characters 16 to 29 and "..." again, exactly 20.
  const std::string from = name.substr(differs > 4 ? differs - 4 : 0);
  if (from.size() + 3 <= room) return "..." + from;
  return "..." + from.substr(0, room - 6) + "...";
}

namespace {

const char* const preview_keys[] = {"LastName", "FirstName", "Ear",     "ID",
                                    "DOB",      "Threshold", "Comment", ""};
// match_keyword's answer is compared with these values, with 0 for no match, so they must keep the
// order of preview_keys.
enum { pk_last = 1, pk_first, pk_ear, pk_id, pk_dob, pk_threshold, pk_comment };

// The patient lines of a DPOAE data file; null, or why the file shows none.
const char* dpoae_patient(const std::string& path, patient_record& p) {
  std::FILE* f = plat::open_regular_file(path);
  if (!f) return "Can't open the file.";
  // The first token of the first line decides whether the file is accepted.
  if (!read_line(f) || std::strcmp(next_token(1), ";DPOAE") != 0) {
    std::fclose(f);
    return "Not a valid DPOAE file.";
  }
  bool comment_seen = false;
  while (read_line(f)) {
    if (line_buffer[0] != ';') continue;
    // The token would otherwise include the semicolon: ";LastName" has to be read as "LastName" to
    // match. read_line, next_token and rest_of_line share line_buffer, so a line must be finished
    // with before the next is read.
    line_buffer[0] = ' ';
    const int key = match_keyword(next_token(1), preview_keys);
    if (key == 0) continue;
    const char* value = rest_of_line();
    while (*value == ' ') ++value;
    char text[line_size];
    // Trimmed in a copy, as value points to const text. A key that appears twice keeps its last
    // value, except Comment, which keeps its first.
    plat::copy_text(text, value);
    trim_trailing(text);
    switch (key) {
      case pk_last: take_text(p.last_name, text, 12); break;
      case pk_first: take_text(p.first_name, text, 11); break;
      case pk_ear: {
        // The cast keeps toupper defined for characters above 127. An empty value gives a null
        // here, so the ear is left unset.
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        if (c == 'L' || c == 'R') p.ear = c;
        break;
      }
      case pk_id: take_text(p.id, text, 11); break;
      case pk_dob: take_text(p.dob, text, 11); break;
      case pk_threshold: take_text(p.threshold, text, 11); break;
      case pk_comment:
        if (!comment_seen) take_text(p.comment, text, 26);
        comment_seen = true;
        break;
      default: break;
    }
  }
  std::fclose(f);
  return nullptr;
}

// The patient record of a TEOAE token file; null, or why the file shows none.
const char* teoae_patient(const std::string& path, patient_record& p) {
  // A pipe or a device in a file's place could block the picker.
  if (plat::kind_of_path(path) != plat::path_kind::regular) return "Can't open the file.";
  tfile* t = topen(path.c_str());
  if (!t) return "Can't open the file.";
  // The length is tested before strcmp, which would run past the field if the type had no ending
  // null.
  const bool teoae = t->header.magic2 == tfile_magic2 &&
                     strnlen(t->header.type, sizeof t->header.type) < sizeof t->header.type &&
                     std::strcmp(t->header.type, "TEOAE") == 0;
  // Copied before tclose, while the directory is still there to read. The record starts at the
  // offset that rewrite_token_patient writes to, and its texts may lack a null, hence field_text
  // in preview_lines.
  if (teoae) std::memcpy(&p, reinterpret_cast<const char*>(&t->dir) + 26, sizeof p);
  tclose(t);
  return teoae ? nullptr : "Not a valid TEOAE file.";
}

}  // namespace

void preview_lines(const std::string& path, int type, char (&lines)[6][27]) {
  // Blank lines of full width come first, so a type without a preview returns six empty lines and
  // a failure message stands above five.
  for (auto& line : lines) std::snprintf(line, sizeof line, "%-26s", "");
  if (type != open_dpoae && type != open_teoae) return;
  patient_record p{};
  const char* failure = type == open_dpoae ? dpoae_patient(path, p) : teoae_patient(path, p);
  if (failure) {
    std::snprintf(lines[0], sizeof lines[0], "%-26s", failure);
    return;
  }
  const char ear = p.ear == 'L' || p.ear == 'R' ? p.ear : ' ';
  char text[6][128];
  std::snprintf(text[0], sizeof text[0], "Last Name : %-14s", field_text(p.last_name).c_str());
  std::snprintf(text[1], sizeof text[1], "First Name: %-14s", field_text(p.first_name).c_str());
  std::snprintf(text[2], sizeof text[2], "Ear: %c, ID: %-14s", ear, field_text(p.id).c_str());
  std::snprintf(text[3], sizeof text[3], "Birthdate: %-15s", field_text(p.dob).c_str());
  std::snprintf(text[4], sizeof text[4], "Threshold: %-15s", field_text(p.threshold).c_str());
  std::snprintf(text[5], sizeof text[5], "Comment: %-17s", field_text(p.comment).c_str());
  // Pads and cuts to exactly 26 characters, which with the null fill a line. "Comment: " takes 9
  // of them, so 17 characters of a long comment are seen.
  for (int i = 0; i < 6; ++i) std::snprintf(lines[i], sizeof lines[i], "%-26.26s", text[i]);
}

namespace {

// One opening of the picker: the names that match, the visible part, the boxes.
struct picker_view {
  std::vector<std::string> names;
  std::string folder;  // the pattern's folder, put before the chosen name
  int count = 0;
  // After settle, 0 <= first <= selected < end <= count holds; drawing and the keys rely on it.
  int first = 0, selected = 0, end = 1;  // end: one past the last visible index
  int chars = picker_row_chars;          // characters of a row
  size_t longest = 0;
  bool with_preview = false, with_whole = false;
  ui_box list{}, preview{}, whole{};
  int whole_lines = 0, whole_chars = 0;

  // Keeps first, end and the selection inside the list and each other.
  void settle() {
    // Needs count of at least 1, because clamp requires its lower bound not to exceed the upper;
    // open_file returns before this when no name matches. The order matters: end follows from
    // first, and the selection from both.
    first = std::clamp(first, 0, count - 1);
    end = std::min(first + picker_rows, count);
    selected = std::clamp(selected, first, end - 1);
  }
  std::string chosen() const { return folder + names[static_cast<size_t>(selected)]; }
};

void set_box(ui_box& b, int left, int top, int right, int bottom, int fg, int bg) {
  b.left = left;
  b.top = top;
  b.right = right;
  b.bottom = bottom;
  b.fg = fg;
  b.bg = bg;
}

// Places the boxes; with_preview and longest must be set first. Decides with_whole, which the
// saving and drawing in open_file depend on.
void lay_out(picker_view& v) {
  int screen_w = 0, screen_h = 0;
  get_screen_size(&screen_w, &screen_h);
  // Never 0, since it is a divisor below.
  const int cw = std::max(ui_settings.char_width, 1);
  const int lh = ui_settings.line_height;
  const int left = bar_entry_x(2);
  const int top = 6 * ui_settings.row_height;
  // Rows grow with the longest name as far as the screen (and the preview beside the list)
  // allows; when a name is longer still, a box under the list shows the selected name whole.
  const int max_right = screen_w - 1 - (v.with_preview ? 20 + 28 * cw : 0);
  // The 3 matches the spare characters in the list's width below. With a screen 800 wide,
  // characters 8 wide, left at 80 and a preview, max_right is 555 and 475 / 8 - 3 gives 56
  // characters. picker_row_chars is the least, even on a narrower screen.
  const int room = std::max((max_right - left) / cw - 3, picker_row_chars);
  v.chars = static_cast<int>(
      std::clamp<size_t>(v.longest, picker_row_chars, static_cast<size_t>(room)));
  set_box(v.list, left, top, left + (v.chars + 3) * cw, top + picker_rows * lh,
          ui_settings.hilite_fg, ui_settings.hilite_bg);
  set_box(v.preview, v.list.right + 20, top, v.list.right + 20 + 28 * cw, top + 6 * lh,
          ui_settings.row_fg, ui_settings.row_bg);
  v.with_whole = v.longest > static_cast<size_t>(v.chars);
  if (v.with_whole) {
    const int wtop = v.list.bottom + 4;
    const int wright = std::max(screen_w - 1, left + 10 * cw);
    v.whole_chars = std::max((wright - left - 8) / cw, 1);
    // Division rounded up: a longest name of 130 at 60 characters a line needs (130 + 59) / 60 = 3
    // lines.
    const int needed = static_cast<int>((v.longest + v.whole_chars - 1) / v.whole_chars);
    // Only the lines that the screen has left under the list, but at least one; draw_names
    // shortens a name that needs more.
    const int fit = std::max((screen_h - 1 - wtop - 4) / std::max(lh, 1), 1);
    v.whole_lines = std::clamp(needed, 1, fit);
    set_box(v.whole, left, wtop, wright, wtop + v.whole_lines * lh + 4, ui_settings.row_fg,
            ui_settings.row_bg);
  }
}

// Text in the colours, clipped at `chars` characters, and the drawing state put back.
void draw_cells(int x, int y, int chars, int fg, int bg, const std::string& text) {
  int old_fg, old_bg;
  get_text_colors(&old_fg, &old_bg);
  const int width = ui_settings.field_width;
  // field_width is shared by all text drawing, so it is changed just for this call and restored
  // below.
  ui_settings.field_width = chars + 1;
  set_text_colors(fg, bg);
  // Padded to chars, so that a shorter text wipes out what stood in the row before.
  text_printf(x, y, "%-*s", chars, text.c_str());
  set_text_colors(old_fg, old_bg);
  ui_settings.field_width = width;
}

void draw_names(const picker_view& v) {
  const int lh = ui_settings.line_height;
  for (int i = 0; i < picker_rows; ++i) {
    const int index = v.first + i;
    const bool shown = index < v.end;
    const bool sel = index == v.selected;
    // Rows past the end of a short list are drawn blank, and the names are not indexed for them.
    // The selected row has the row colours in place of the highlight ones.
    draw_cells(v.list.left + 4, v.list.top + (i + 1) * lh, v.chars,
               sel ? ui_settings.row_fg : ui_settings.hilite_fg,
               sel ? ui_settings.row_bg : ui_settings.hilite_bg,
               shown ? picker_row_text(v.names, index, v.chars) : "");
  }
  if (!v.with_whole) return;
  // The selected name whole: some rows cannot show theirs.
  const std::string text = plat::fit_text(v.names[static_cast<size_t>(v.selected)],
                                          static_cast<size_t>(v.whole_chars * v.whole_lines));
  for (int i = 0; i < v.whole_lines; ++i) {
    const size_t at = static_cast<size_t>(i * v.whole_chars);
    // The test on at also guards substr, which throws when it starts beyond the end of the text.
    draw_cells(v.whole.left + 4, v.whole.top + (i + 1) * lh, v.whole_chars, v.whole.fg, v.whole.bg,
               at < text.size() ? text.substr(at, static_cast<size_t>(v.whole_chars)) : "");
  }
}

void draw_preview(const picker_view& v, const char (*lines)[27]) {
  ui_box b = v.preview;
  draw_box(&b);
  // Null lines mean an empty box, shown while no preview is ready for the selection.
  if (!lines) return;
  for (int i = 0; i < 6; ++i)
    draw_cells(b.left + 4, b.top + (i + 1) * ui_settings.line_height, 26, b.fg, b.bg, lines[i]);
}

enum { acpt_tab = -2, acpt_cancel = -1, acpt_quit = 0, acpt_chosen = 1 };

// The picker's answer to one event: an acpt_ value to leave with, or 2 to go on.
int picker_key(picker_view& v, int e) {
  const int last = v.end - 1;
  switch (e) {
    case ev_home: v.selected = v.first; break;
    case ev_end: v.selected = last; break;
    case ev_up:
      if (v.selected > v.first) {
        --v.selected;
      } else {
        // At the top row the list scrolls by one and the selection stays on the top row.
        v.first = std::max(0, v.first - 1);
        v.settle();
        v.selected = v.first;
      }
      break;
    case ev_page_up:
      if (v.selected > v.first) {
        // The first press goes to the top of the visible part; only a press made there turns the
        // page.
        v.selected = v.first;
      } else {
        v.first -= picker_rows;
        v.settle();
        v.selected = v.first;
      }
      break;
    case ev_down:
    case ev_page_down:
      if (v.selected < last) {
        v.selected = e == ev_down ? v.selected + 1 : last;
      } else {
        // Capped at count so that the last page is full. With 10 rows and 25 names, paging down
        // from the last row of 0-9 gives end 20 and shows 10-19; from 19 it gives end 25 and shows
        // 15-24.
        const int end = std::min(v.end + (e == ev_down ? 1 : picker_rows), v.count);
        // Negative when the list has fewer names than rows; settle brings it back to 0.
        v.first = end - picker_rows;
        v.settle();
        v.selected = v.end - 1;
      }
      break;
    case ev_ctrl_home:
      v.first = v.selected = 0;
      v.settle();
      break;
    case ev_ctrl_end:
      v.first = v.count - picker_rows;
      v.selected = v.count - 1;
      // Must follow both assignments: it raises a negative first to 0 and renews end, against
      // which the selection is clamped.
      v.settle();
      break;
    case ev_left_click: {
      int x, y;
      get_mouse(&x, &y);
      const ui_box& b = v.list;
      // A click outside the list cancels, also one on the preview or on the box with the whole
      // name.
      if (x < b.left || x > b.right || y < b.top || y > b.bottom) return acpt_cancel;
      const int line = v.first + (y - b.top) / std::max(ui_settings.line_height, 1);
      // A click on a blank row does nothing. This also covers the bottom edge itself, where the
      // division gives one row too many.
      if (line >= v.end) break;
      // Clicking the selected row chooses it; another row is only selected by its first click.
      if (line == v.selected) return acpt_chosen;
      v.selected = line;
      break;
    }
    case ev_enter: return acpt_chosen;
    case ev_escape: return acpt_cancel;
    case ev_tab: return acpt_tab;
    case ev_quit: return acpt_quit;
    default: break;
  }
  return 2;
}

}  // namespace

// Lets the user pick one of the files matching the pattern in o_file_name, and replaces that
// pattern by the chosen path. Any other way out leaves o_file_name as it was, so the picker can be
// opened again on the same pattern.
int open_file(void* value) {
  picker_view v;
  v.with_preview = value != nullptr;
  const std::string pattern = o_file_name;
  v.folder = folder_of(pattern);
  try {
    v.names = plat::list_files(pattern);
  } catch (const std::bad_alloc&) {
    decide(0, 2, "Error allocating space for filename holder", press_any_key);
    return 0;
  }
  if (v.names.empty()) {
    decide(0, 3, "Warning: File not found!", name_for_box(pattern).c_str(), press_any_key);
    return 78;
  }
  v.count = static_cast<int>(v.names.size());
  for (const std::string& n : v.names) v.longest = std::max(v.longest, n.size());
  // The place is remembered for one pattern only; with the same pattern the list opens where it
  // was left.
  if (picker_place.pattern != pattern) picker_place = {pattern, 0, 0};
  v.first = picker_place.first;
  v.selected = picker_place.selected;
  // Files may have gone since the last opening, so the remembered place is fitted to the present
  // list before it is used.
  v.settle();
  lay_out(v);

  // Each box's background is saved before anything is drawn over it. A 0 here means there is
  // nothing to restore at the end.
  const int saved_list = save_under_box(&v.list);
  const int saved_preview = v.with_preview ? save_under_box(&v.preview) : 0;
  const int saved_whole = v.with_whole ? save_under_box(&v.whole) : 0;
  ui_box list = v.list;
  draw_box(&list);
  if (v.with_preview) draw_preview(v, nullptr);
  if (v.with_whole) {
    ui_box whole = v.whole;
    draw_box(&whole);
  }

  int acpt = acpt_quit;
  int previewed = -1;  // the index whose preview is on the screen
  for (;;) {
    draw_names(v);
    int e;
    if (v.with_preview) {
      // Another file's patient must not stand beside the new selection.
      if (previewed >= 0 && previewed != v.selected) {
        draw_preview(v, nullptr);
        previewed = -1;
      }
      // The file is read only after a wait without any event, so moving quickly through the list
      // is not held up by previews.
      e = wait_event_timed(333);
      if (e == 0 && !quit_requested()) {
        char lines[6][27];
        preview_lines(v.chosen(), current_open_type(), lines);
        draw_preview(v, lines);
        previewed = v.selected;
        // With the preview up there is nothing more to do until a real event comes.
        e = get_event();
      }
    } else {
      e = get_event();
    }
    // A quit request overrides whatever event was just read, so the loop ends on this pass.
    if (quit_requested()) e = ev_quit;
    acpt = picker_key(v, e);
    // A path too long for o_file_name is refused whole and the picker stays open, with the
    // selection where it was.
    if (acpt == acpt_chosen && !fits(v.chosen(), sizeof o_file_name)) {
      name_too_long("File name too long:", v.chosen(), sizeof o_file_name, "Choose another file.");
      continue;
    }
    if (acpt != 2) break;
  }
  // Kept on every way out of the loop, so cancelling also returns to this place next time.
  picker_place.first = v.first;
  picker_place.selected = v.selected;

  // Restored in the reverse order of saving, so that boxes which overlap would still give back the
  // right background.
  if (saved_whole) restore_under_box(&v.whole);
  if (saved_preview) restore_under_box(&v.preview);
  if (saved_list) restore_under_box(&v.list);

  trace_log("open_file: acpt=%d ptr=%d start=%d", acpt, v.selected, v.first);
  int result = acpt == acpt_tab ? 78 : 0;
  if (acpt == acpt_chosen) {
    plat::copy_text(o_file_name, v.chosen().c_str());
    trace_log("open_file: trimmed o_file_name='%s'", o_file_name);
    if (v.with_preview) {
      trace_log("open_file: calling set_trailer. filetypes.at=%d", current_open_type());
      // Only the Open File row starts a handler; a caller that passed null just gets the name in
      // o_file_name.
      set_trailer(open_handlers[current_open_type()]);
    }
    result = 27;
  }
  trace_log("open_file: returning %d", result);
  return result;
}

// ---- Change Directory ------------------------------------------------------------------

char current_dir_text[current_dir_text_size] = "";

// The text holds every name the editor can give it (256 characters), so nothing typed is
// ever cut.
menu_item chdir_items[] = {
    {"&Current Directory =", current_dir_text, mi_string, current_dir_text_size - 1, 0, on,
     set_directory},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

namespace {
void read_working_folder() {
  std::error_code ec;
  const std::string here = std::filesystem::current_path(ec).string();
  if (ec) {
    current_dir_text[0] = 0;
    decide(0, 2, "The current directory cannot be read:", ec.message().c_str());
  } else if (!fits(here, sizeof current_dir_text)) {
    // Left empty rather than cut, since a shortened path could name some other folder.
    current_dir_text[0] = 0;
    name_too_long("The current directory's name is too long to be shown:", here,
                  sizeof current_dir_text, "Type the directory to change to.");
  } else {
    plat::copy_text(current_dir_text, here.c_str());
  }
}
}  // namespace

int change_directory(void*) {
  // Fills the row before the menu shows it, as the working folder may have been changed elsewhere,
  // for one by browse_files.
  read_working_folder();
  run_menu(bar_entry_x(3), 3 * ui_settings.row_height, chdir_items);
  return 27;
}

int set_directory(void*) {
  std::error_code ec;
  // The error_code form reports a failure instead of throwing, so a mistyped folder ends in a
  // message.
  std::filesystem::current_path(std::filesystem::path(current_dir_text), ec);
  if (ec)
    decide(0, 3, "Can't change the directory to", name_for_box(current_dir_text).c_str(),
           ec.message().c_str());
  // Read back in both cases: after a success a relative entry such as "data" turns into the full
  // path, and after a failure the row shows the folder still in use.
  read_working_folder();
  return 0;
}

// ---- New -------------------------------------------------------------------------------

int file_new(void*) {
  // The order sets the precedence: defaults first, then the settings, then the command line, so
  // that a later source can override an earlier one.
  set_defaults();
  read_settings();
  parse_command_line();
  copy_sensitivities();
  set_plot_sensitivities(work_sensitivities.AD_sensitivity, work_sensitivities.MP_sensitivity);
  // The ear outlives the reset; all other patient fields return to their initial values.
  const char ear = patient.ear;
  patient = patient_record{};
  patient.ear = ear;
  cal_file_name[0] = 0;
  char silence[short_text] = "";
  load_stim(silence, 0, npts);
  leave_menu_bar();
  // Drops any handler still waiting from an earlier dialog.
  set_trailer(nullptr);
  return 27;
}

// ---- File Save -------------------------------------------------------------------------

int rewrite_token_patient(const char* source, const char* target) {
  // Writes a copy of source, with the current patient record put in, as target; the two may be the
  // same file. Returns 0 when done, 1 when source cannot be read or is too short, 2 when it is not
  // a token file and 3 when target was not written. Each failure has shown its message already, so
  // callers add none.
  const std::string shown = name_for_box(source);
  if (plat::kind_of_path(source) != plat::path_kind::regular) {
    decide(0, 3, "Can't open file", shown.c_str(), press_any_key);
    return 1;
  }
  tfile* t = topen(source);
  if (!t) {
    decide(0, 3, "Not a token file:", shown.c_str(), press_any_key);
    return 2;
  }
  // The patient record lies over bytes 26-157 of the directory, in block D + 1.
  const long at = (t->header.data_blocks + 1L) * tfile_block + 26;
  tclose(t);
  std::vector<char> bytes;
  bool read_ok = false;
  // The whole file is held in memory and closed before any writing, which is what allows target to
  // be source.
  if (std::FILE* in = std::fopen(source, "rb")) {
    char chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
      bytes.insert(bytes.end(), chunk, chunk + n);
    // fread returns 0 both at the end and on an error; ferror tells them apart, so a partly read
    // file is not taken for a whole one.
    read_ok = std::ferror(in) == 0;
    std::fclose(in);
  }
  // The record must lie wholly inside the bytes read, or the copy below would write past the end
  // of the vector.
  if (!read_ok || static_cast<long>(bytes.size()) < at + static_cast<long>(sizeof patient)) {
    decide(0, 3, "Can't read file", shown.c_str(), press_any_key);
    return 1;
  }
  std::memcpy(bytes.data() + at, &patient, sizeof patient);
  // Written whole beside the target, which it replaces only then.
  const std::string temp = fresh_name_beside(target);
  std::FILE* out = create_private_file(temp);
  bool ok = out != nullptr;
  if (out) {
    ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // fclose comes first so that it runs even after a short write. Its result counts because
    // buffered data may fail to reach the disk only then, as on a full disk.
    ok = std::fclose(out) == 0 && ok;
  }
  // commit_file runs only after a complete write and close, so a partial file never takes the
  // target's name.
  if (!ok || commit_file(temp, target) != 0) {
    if (!temp.empty()) std::remove(temp.c_str());
    decide(0, 3, "The TEOAE file was not saved:", name_for_box(target).c_str(),
           "it could not be written.");
    return 3;
  }
  return 0;
}

namespace {

bool save_teoae() {
  terminate_patient_texts();
  // A data file that already has a name is rewritten in place with the edited patient; otherwise
  // the test is still in the temporary token file and gets a dated name.
  if (std::strcmp(data_file_name, not_saved) != 0) {
    if (rewrite_token_patient(data_file_name, data_file_name) != 0) return false;
  } else {
    char dated[64];
    int serial = teoae_counter;
    if (dated_file_name("T", "TOK", dated, &serial) != 0) {
      decide(0, 3, "The TEOAE file was not saved:", "every serial of today's names is taken.",
             "It stays in out.tok.");
      return false;
    }
    if (rewrite_token_patient(token_temp_name, dated) != 0) return false;
    std::remove(token_temp_name);  // all of it is in the dated file now
    // Moved on only after the file is written, so a failed save uses up no number. It counts from
    // serial, which dated_file_name may have changed.
    teoae_counter = serial + 1;
    write_count_file();
    // From now on the test has a name, so saving again rewrites this file instead of making
    // another.
    plat::copy_text(data_file_name, dated);
  }
  decide(0, 2, "TEOAE file saved as", data_file_name);
  return true;
}

bool save_dpoae() {
  terminate_patient_texts();
  if (!save_dpoae_data(data_file_name)) return false;
  decide(0, 2, "DPOAE file saved as", data_file_name);
  // Set before the call, since the handler finds its file through o_file_name.
  plat::copy_text(o_file_name, data_file_name);
  open_handlers[open_dpoae]();
  return true;
}

}  // namespace

int file_save(void*) {
  switch (last_test_type) {
    // 27 follows a successful save and 0 a failed one; a test of any other type writes nothing and
    // also gives 27.
    case last_teoae: return save_teoae() ? 27 : 0;
    case last_dpoae: return save_dpoae() ? 27 : 0;
    default: return 27;
  }
}

// ---- Info ------------------------------------------------------------------------------

choice_list ear_choice = {1, {"Left", "Right", nullptr}};

// The text rows edit the patient record in place, so there is no way back to the earlier values
// here. The ear is a single letter and goes through ear_choice, which info_menu fills before the
// menu and reads after it.
menu_item patient_items[] = {
    {"&Last Name :", patient.last_name, mi_string, 12, 0, on, name_hook},
    {"&First Name:", patient.first_name, mi_string, 11, 0, on, name_hook},
    {"&Ear [R/L] =", &ear_choice, mi_choice, 0, 0, on, nullptr},
    {"&ID :", patient.id, mi_string, 11, 0, on, nullptr},
    {"&Birthdate :", patient.dob, mi_string, 11, 0, on, nullptr},
    {"&Threshold :", patient.threshold, mi_string, 11, 0, on, nullptr},
    {"&Comment   :", patient.comment, mi_string, 69, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// The menu rows and the savers treat these fields as C strings. A field filled to its last byte
// loses that character; shorter texts are unchanged.
void terminate_patient_texts() {
  patient.comment[sizeof patient.comment - 1] = 0;
  patient.threshold[sizeof patient.threshold - 1] = 0;
  patient.last_name[sizeof patient.last_name - 1] = 0;
  patient.first_name[sizeof patient.first_name - 1] = 0;
  patient.id[sizeof patient.id - 1] = 0;
  patient.dob[sizeof patient.dob - 1] = 0;
}

int name_hook(void*) {
  // Only the two name rows have this hook, so editing the ear or the ID leaves the calibration
  // file name in place.
  cal_file_name[0] = 0;
  return 0;
}

int info_menu() {
  terminate_patient_texts();
  // Anything but 'L', an unset ear included, is offered as Right and stored as 'R' afterwards.
  ear_choice.at = patient.ear == 'L' ? 0 : 1;
  const int result = run_menu(pulldown_x(), next_menu_y(), patient_items);
  if (ear_choice.at < 0 || ear_choice.at > 1) ear_choice.at = 0;
  // Stores the first letter of the chosen word, so the entries of ear_choice must begin with L and
  // R.
  patient.ear = ear_choice.list[ear_choice.at][0];
  draw_patient();
  return result;
}

}  // namespace kivo
