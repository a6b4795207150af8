/*
 * Writes, reads, previews and re-saves HEARING text files, and runs the dialog that picks one.
 * Reading goes line by line through the shared line_buffer: lines that start with ';' pass through
 * header_key to handle_header and fill a hearing_contents, while longer other lines become
 * threshold points carrying the calibration and ear in force at that place. The viewer adjusts
 * those points from the calibrations, draws them, and leaves the path, the patient and file_viewed
 * set, which file_save needs to rewrite the patient lines. The dialog's rows share open_file_name,
 * open_folder and the list position; a choice is passed on by set_trailer and the result 27. Code
 * that opens a calibration here borrows the measurement's globals, so their values are saved
 * before and put back after.
 */
#include "vesk/hearing_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dsp/find_file.h"
#include "framework/events.h"
#include "framework/filedialog.h"
#include "framework/graphics.h"
#include "framework/menubar.h"
#include "platform/crt.h"
#include "vesk/audiogram.h"
#include "vesk/layout.h"
#include "vesk/options.h"
#include "vesk/plots.h"
#include "vesk/probe.h"
#include "vesk/settings.h"
#include "vesk/stimulus.h"
#include "vesk/tone.h"

namespace vesk {

// The first token of a file's first line must equal this exactly, case included.
const char hearing_signature[] = ";HEARING";
const char temp_data_name[] = "out.tth";
hearing_contents viewed_contents;
// Chooses what file_save does: 1 rewrites the viewed file's patient lines, 0 just tells where the
// data file is. Viewing a calibration sets it back to 0.
int file_viewed = 0;
// A copy of its own, because the viewer empties open_file_name and the dialog fills that again
// with a pattern.
char viewed_file_name[name_size] = "";
// Empty or ending in a separator, so a name or pattern can be appended to it directly.
char open_folder[name_size] = "";

namespace {

constexpr const char* press_any_key = "Press any key or mouse to continue";

// ---- lines and values ----

// The keys of the viewer's table, in its order.
enum viewer_key {
  // Starts at 1 because header_key uses 0 for an unknown key and -1 for an empty one. The order
  // must follow viewer_keys, and key_count also sizes the reader's seen array, so a new key goes
  // into both lists at the same place.
  key_sweeps = 1, key_stimulus, key_calibrate, key_list, key_last_name, key_first_name,
  key_id, key_ear, key_dob, key_comment, key_file_name, key_date, key_elapsed, key_accepted,
  key_thev_source, key_notch, key_fz1, key_other_ear, key_datfmt, key_count
};
// Keys count from 1, so "sweeps" is key_sweeps; the empty string closes the table.
const char* const viewer_keys[] = {"sweeps",   "stimulus",     "calibrate", "list",
                                   "LastName", "FirstName",    "ID",        "Ear",
                                   "DOB",      "Comment",      "FileName",  "Date",
                                   "Elapsed_Time", "Accepted", "Thev_Source", "Notch",
                                   "Fz1__",    "Other_Ear",    "DATfmt",    ""};
// The patient lines that File Save writes anew.
const char* const patient_keys[] = {"LastName", "FirstName", "Ear",         "ID",
                                    "Comment",  "DOB",       "Thev_source", ""};
// The entries of patient_keys before the closing empty string. It sizes file_save's dropped array,
// which is indexed by patient_key_of, so a key added above needs this raised too.
constexpr int patient_key_count = 7;

size_t content_length(const char* line) {
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  // "abc\r\n" gives 3, and a line of nothing but line ends gives 0.
  return n;
}

bool signature_in_line() {
  next_token(1);
  // A token too long to be held whole is refused, since its kept front alone could match.
  return !token_cut && std::strcmp(tokstr, hearing_signature) == 0;
}

// The key of the header line in line_buffer (its ';' becomes a blank, its line end goes):
// the key's index in the table, 0 for an unknown key, -1 for an empty one.
int header_key(const char* const* table) {
  line_buffer[content_length(line_buffer)] = 0;
  line_buffer[0] = ' ';
  next_token(1);
  // A bare ';' line ends here. The reader takes the -1 as a break between two plotted curves, so
  // it has to stay distinct from the 0 of an unknown key.
  if (tokstr[0] == 0) return -1;
  return token_cut ? 0 : match_keyword(tokstr, table);
}

std::string trimmed(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  // The front loses just blanks and tabs, but the end loses all control characters as well. The
  // unsigned cast in that test keeps characters above 127, which could be negative as plain char
  // and would then be cut.
  std::string v = text;
  while (!v.empty() && static_cast<unsigned char>(v.back()) <= ' ') v.pop_back();
  return v;
}

// The next token of the line, without trailing blanks; `cut` when it was longer than a
// token holds.
std::string value_token(bool* cut = nullptr) {
  next_token(0);
  if (cut) *cut = token_cut;
  return trimmed(tokstr);
}

// The rest of the line after the key and its separators. Its leading blanks go too: the
// writers put blanks before the values, and a File Save must give back what it read.
std::string rest_value() { return trimmed(rest_of_line()); }

void take_text(char* out, size_t capacity, size_t max_chars, const std::string& v) {
  // The limit is the smaller of the field and max_chars plus its terminator; longer text is cut.
  // With max_chars 12, at most 13 bytes are used.
  plat::copy_text(out, std::min(capacity, max_chars + 1), v.c_str());
}

// A name that does not fit is not taken: cut, it would name another file.
void take_name(char* out, size_t capacity, size_t max_chars, const std::string& v, bool cut) {
  if (!cut && v.size() <= max_chars && v.size() < capacity) plat::copy_text(out, capacity, v.c_str());
  else out[0] = 0;
}

int int_value(const std::string& v) {
  // Conversion stops at the first character that is no digit, so an elapsed time of "73.4" gives
  // 73 and text without a number gives 0. The clamp matters where long is wider than int: a huge
  // number becomes INT_MAX instead of wrapping.
  errno = 0;
  const long n = std::strtol(v.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX));
}

float float_value(const std::string& v) {
  // Text that is no number gives 0. strtod also accepts "inf" and "nan", which are turned into 0
  // here.
  const double d = std::strtod(v.c_str(), nullptr);
  return std::isfinite(d) ? static_cast<float>(d) : 0.0f;
}

// The drive and folder of a path with its final separator ("" for a plain name).
std::string folder_of(const std::string& path) {
  // The colon counts as a separator, so "C:a.tth" gives "C:" and "data/a.tth" gives "data/".
  const size_t slash = path.find_last_of("/\\:");
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The other half of folder_of: the two results joined give the path again.
std::string name_of(const std::string& path) {
  const size_t slash = path.find_last_of("/\\:");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A file that a line of a HEARING file names: a plain name, looked for beside that file.
std::string beside(const std::string& folder, const std::string& name) {
  // An empty result means there is no such file, and the callers test for it. Refusing names with
  // a folder part keeps a HEARING file from leading to files in other folders.
  if (name.empty() || name == "." || name == ".." || has_folder_part(name.c_str())) return "";
  return folder + name;
}

// Takes one known header line into out. The line's key has been read already, so value_token and
// rest_value go on from the tokenizer's place in line_buffer and must be called in the order of
// the text. The caller keeps seen and ear from line to line.
void handle_header(int key, const std::string& folder, hearing_contents& out,
                   bool (&seen)[key_count], char& ear) {
  // Has to be read before the key is marked as seen. Patient fields are taken from their first
  // line, so a later one cannot change who the patient is.
  const bool first = !seen[key];
  seen[key] = true;
  patient_record& p = out.patient;
  bool cut = false;
  switch (key) {
    case key_sweeps: out.sweeps = int_value(value_token()); break;
    case key_stimulus: take_text(out.stimulus, sizeof out.stimulus, 42, value_token()); break;
    case key_calibrate: {
      const std::string name = value_token(&cut);
      const std::string path = cut ? "" : beside(folder, name);
      // A calibration that is not there as a regular file is passed over and gets no number.
      if (path.empty() || plat::kind_of_path(path) != plat::path_kind::regular) break;
      // The count and calibration_paths grow together, so a point's calibration number is an index
      // into the paths. The names in ite have room for the first two; later calibrations are kept
      // by path.
      ++out.calibrations;
      out.calibration_paths.push_back(path);
      if (out.calibrations <= 2) {
        char* ite = out.ite[out.calibrations - 1];
        // A name over 39 characters leaves the slot empty, and the viewer and
        // draw_calibration_responses then pass over that slot.
        take_name(ite, sizeof out.ite[0], 39, name, false);
      }
      out.last_calibration = path;
      break;
    }
    case key_last_name:
      if (first) take_text(p.last_name, sizeof p.last_name, 12, rest_value());
      break;
    case key_first_name:
      if (first) take_text(p.first_name, sizeof p.first_name, 11, rest_value());
      break;
    case key_id:
      if (first) take_text(p.id, sizeof p.id, 11, rest_value());
      break;
    case key_dob:
      if (first) take_text(p.birth_date, sizeof p.birth_date, 11, rest_value());
      break;
    case key_ear: {
      const std::string v = value_token();
      // Just the first letter counts, in either case: "Right" gives R. An empty value or the "?"
      // that ear_text writes for an unset ear changes nothing.
      const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(v.empty() ? 0 : v[0])));
      if (c != 'L' && c != 'R') break;
      // The first Ear line is the patient's; later ones follow "&Other Ear".
      if (first) p.ear = c;
      ear = c;
      break;
    }
    case key_comment:
      // The first comment is the patient's, the next three go to comments, and further ones are
      // not kept.
      if (first) take_text(p.comment, sizeof p.comment, 81, rest_value());
      else if (out.comment_count < 3)
        take_text(out.comments[out.comment_count++], sizeof out.comments[0], 39, rest_value());
      break;
    case key_file_name: take_text(out.file_name, sizeof out.file_name, 127, value_token()); break;
    case key_date: take_text(out.date, sizeof out.date, 15, value_token()); break;
    case key_elapsed: out.elapsed = int_value(value_token()); break;
    case key_accepted: take_text(out.accepted, sizeof out.accepted, 15, rest_value()); break;
    case key_thev_source:
      if (first) {
        const std::string v = value_token(&cut);
        take_name(out.thevenin_source, sizeof out.thevenin_source, 39, v, cut);
      }
      break;
    case key_notch:
    case key_fz1:
      // These lines belong to the latest calibration above them. Before the first one, or from the
      // third on, there is no slot in the two-element arrays, so the value is not taken.
      if (out.calibrations >= 1 && out.calibrations <= 2) {
        float* values = key == key_notch ? out.notch : out.fz1;
        // With two calibrations read, the value goes to slot 1.
        values[out.calibrations - 1] = float_value(value_token());
      }
      break;
    case key_other_ear: {
      const std::string name = value_token(&cut);
      // Kept as a path beside this file; whether it can be opened is tested when the viewer comes
      // to it.
      if (!cut && name.size() <= 79) out.other_ear = beside(folder, name);
      break;
    }
    case key_datfmt: out.format = int_value(value_token()); break;
    // key_list ends here: the key is known, but nothing is taken from its line.
    default: break;
  }
}

// Turns line_buffer into a point and returns false when the line is not usable as data. The
// columns depend on the format, so the DATfmt line has to come before the data lines it describes.
bool read_point(int format, hearing_point& point) {
  double v[4] = {};
  const int want = format == 2 ? 4 : 3;
  // Format 2 needs frequency, SPL, SIL and FPL; other formats need three numbers. Columns after
  // the fourth are not looked at, so the level history does no harm.
  if (std::sscanf(line_buffer, "%lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3]) < want) return false;
  point.frequency = v[0];
  point.spl = v[1];
  if (format == 2) {
    point.sil = v[2];
    point.fpl = v[3];
  } else {
    // The third column here is a conductance level, from which SIL is worked out. The FPL of -400
    // marks that the file gave none; apply_calibration_conductances compares with exactly this
    // value, so the two must stay equal.
    point.g10 = v[2];
    point.sil = intensity_level(v[2], v[1]);
    point.fpl = -400;
  }
  // Numbers that are no numbers would put the plot anywhere.
  return std::isfinite(point.frequency) && point.frequency > 0 && std::isfinite(point.spl) &&
         std::isfinite(point.sil) && std::isfinite(point.fpl);
}

// ---- drawing ----

// One line of text in a panel, padded with blanks to the panel's width.
void panel_line(const ui_box& box, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The text is cut at 255 characters, then cut or padded to the panel. The colours and the field
// width are shared settings of the text drawing, so they are put back before returning.
void panel_line(const ui_box& box, int line, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A character width of 0 would divide by zero below, so 8 stands in.
  const int cw = ui_settings.char_width > 0 ? ui_settings.char_width : 8;
  // Six pixels are kept for the margins: a panel 326 pixels wide with 8-pixel characters holds 40
  // columns. The upper limit leaves room in text for the terminator.
  const int columns = std::clamp((box.right - box.left - 6) / cw, 1, static_cast<int>(sizeof text) - 1);
  const size_t len = strnlen(text, static_cast<size_t>(columns));
  // The blanks wipe what a longer earlier text left on the same line.
  std::memset(text + len, ' ', static_cast<size_t>(columns) - len);
  text[columns] = 0;
  int fg, bg;
  get_text_colors(&fg, &bg);
  const int width = ui_settings.field_width;
  ui_settings.field_width = columns;
  set_text_colors(box.fg, box.bg);
  text_printf(box.left + 4, box.top + line * ui_settings.line_height, "%s", text);
  set_text_colors(fg, bg);
  ui_settings.field_width = width;
}

void patient_preview(const patient_record& p, char (&lines)[5][100]) {
  // Any other value, the null of an empty record included, would print badly, so it shows as a
  // blank.
  const char ear = p.ear == 'L' || p.ear == 'R' ? p.ear : ' ';
  std::snprintf(lines[0], sizeof lines[0], "Last Name : %-14s", p.last_name);
  std::snprintf(lines[1], sizeof lines[1], "First Name: %-14s", p.first_name);
  std::snprintf(lines[2], sizeof lines[2], "Ear: %c, ID: %-14s", ear, p.id);
  std::snprintf(lines[3], sizeof lines[3], "Birthdate: %-15s", p.birth_date);
  std::snprintf(lines[4], sizeof lines[4], "Comment: %-17s", p.comment);
}

bool regular_file(const std::string& path) {
  return plat::kind_of_path(path) == plat::path_kind::regular;
}

// The responses of the first two calibrations a file names, each with its own plot factors,
// over each other in the stimulus panels (the measurement's values are put back after).
void draw_calibration_responses(const hearing_contents& c, const std::string& folder) {
  // Opening and reading a calibration overwrites these globals, and the loop sets the plot ones
  // itself. A global that a new step here changes has to join both this list and the restore at
  // the end.
  const int saved_npts = npts, saved_rate = rate, saved_buffers = recorded_buffers;
  const int saved_value = cal_signature_value, saved_sweeps = working_sweeps;
  const float saved_f1 = factor_f1, saved_f2 = factor_f2;
  const sensitivities saved_working = working_sensitivities;
  const double saved_ad = plot_ad, saved_mp = plot_mp;
  const int saved_redraw = plot_redraw, saved_colour = plot_colour;
  static constexpr int ite_colours[2] = {12, 11};
  int drawn = 0;
  for (int i = 0; i < 2; ++i) {
    if (!c.ite[i][0]) continue;
    const std::string cal = beside(folder, c.ite[i]);
    char message[cal_message_size];
    if (!cal.empty() && open_cal(cal.c_str(), message, 0) && read_cal_set(1)) {
      // The file's own sensitivities, just read, must be set before the drawing; otherwise its
      // response would be scaled with the measurement's factors.
      set_plot_sensitivities(working_sensitivities.AD, working_sensitivities.MP);
      // A calibration that reports no sweeps counts as one buffer, so the number is at least 1.
      recorded_buffers = std::max(working_sweeps, 1);
      plot_colour = ite_colours[i];
      // The first response that can be drawn starts the plot afresh and the second goes over it.
      // Counting drawn ones instead of using i keeps this right when the first file is missing.
      plot_redraw = drawn == 0 ? 1 : 0;
      show_stimulus(0, sum_a, stimulus_sums);
      ++drawn;
    }
    // Called after a failed open or read as well, before the next file is opened.
    close_cal();
  }
  // With no usable calibration the panels would still show the responses of an earlier file, so
  // their insides are cleared, one pixel within the frame.
  if (!drawn) {
    flush_lines();
    for (ui_box* b : {&stimulus_panel, &stimulus_spectrum_panel})
      fill_rect(b->left + 1, b->top + 1, b->right - 1, b->bottom - 1, b->bg);
  }
  npts = saved_npts;
  rate = saved_rate;
  recorded_buffers = saved_buffers;
  cal_signature_value = saved_value;
  working_sweeps = saved_sweeps;
  factor_f1 = saved_f1;
  factor_f2 = saved_f2;
  working_sensitivities = saved_working;
  set_plot_sensitivities(saved_ad, saved_mp);
  plot_redraw = saved_redraw;
  plot_colour = saved_colour;
}

// ---- the Open dialog ----

const char* const type_patterns[] = {"*.TTH", "*.CAL"};
// Indexed by type_index, as type_patterns is: a viewer and its pattern must keep the same place.
trailer_fn const type_viewers[] = {view_hearing_file, view_cal_file};
// Any choice other than 1 counts as 0, so the index stays within the two-element tables.
int type_index() { return file_type.at == 1 ? 1 : 0; }

constexpr int page_rows = 15;
constexpr int row_chars = 24;
// Indexes into the whole list of names, not rows on the screen. They outlive the picker, so
// opening it again on the same pattern returns to the same name.
int first_shown = 0;
int highlighted = 0;
std::string last_pattern;

// A name that does not fit, terminator included, leaves open_file_name as it was and gives false.
bool set_file_name(const std::string& text) {
  if (text.size() >= sizeof open_file_name) return false;
  plat::copy_text(open_file_name, text.c_str());
  return true;
}

void set_pattern_name() {
  const char* pattern = type_patterns[type_index()];
  // When folder and pattern together are too long, the pattern alone is used.
  if (!set_file_name(std::string(open_folder) + pattern)) set_file_name(pattern);
}

// Works out where run_menu puts the Open menu, so that the list can stand beside it. The left and
// top must agree with the position given in open_dialog.
ui_box dialog_box() {
  int widest = 0;
  const int rows = measure_menu(open_items, &widest);
  ui_box b;
  b.left = bar_entry_x(2);
  b.top = 3 * ui_settings.row_height;
  b.right = b.left + ui_settings.char_width * (widest + 1);
  b.bottom = b.top + 1 + rows * ui_settings.row_height;
  b.fg = ui_settings.row_fg;
  b.bg = ui_settings.row_bg;
  return b;
}

ui_box list_box() {
  const ui_box d = dialog_box();
  const int width = ui_settings.char_width * (row_chars + 2);
  ui_box b;
  // Stands 8 pixels right of the menu, but is pulled left when it would pass the screen's edge.
  // With 8-pixel characters the box is 26 * 8 = 208 wide, so on a 640-pixel screen its left is at
  // most 431.
  b.left = std::min(d.right + 8, screen_width - 1 - width);
  b.top = d.top;
  b.right = b.left + width;
  b.bottom = b.top + 2 + page_rows * ui_settings.row_height;
  b.fg = ui_settings.row_fg;
  b.bg = ui_settings.row_bg;
  return b;
}

ui_box preview_box() {
  const int rows = measure_menu(open_items, nullptr);
  ui_box b;
  b.left = bar_entry_x(2);
  // The menu begins at row 3 and is rows high, so this is the first row under it.
  b.top = (rows + 3) * ui_settings.row_height;
  b.right = b.left + ui_settings.char_width * 30;
  b.bottom = b.top + 6 * ui_settings.line_height;
  b.fg = ui_settings.row_fg;
  b.bg = ui_settings.row_bg;
  return b;
}

void draw_list(const ui_box& box, const std::vector<std::string>& names) {
  ui_box b = box;
  draw_box(&b);
  const int fg = ui_settings.text_fg, bg = ui_settings.text_bg;
  const int width = ui_settings.field_width;
  ui_settings.field_width = row_chars;
  for (int i = 0; i < page_rows; ++i) {
    const int index = first_shown + i;
    // The last page may hold fewer names than there are rows.
    if (index >= static_cast<int>(names.size())) break;
    if (index == highlighted) set_text_colors(ui_settings.hilite_fg, ui_settings.hilite_bg);
    else set_text_colors(box.fg, box.bg);
    const int y = box.top + 1 + i * ui_settings.row_height + ui_settings.line_height;
    // Padded and cut to 24 characters, so the highlight bar has one width and a long name stays in
    // the box.
    text_printf(box.left + 4, y, "%-*.*s", row_chars, row_chars, names[static_cast<size_t>(index)].c_str());
  }
  set_text_colors(fg, bg);
  ui_settings.field_width = width;
}

void draw_preview(const ui_box& box, const std::string& path) {
  char lines[5][100];
  // Opens the file anew at each call. A calibration that cannot be read gives 0 lines, which
  // leaves an empty box.
  const int n = preview_lines(path.c_str(), type_index() == 1, lines);
  ui_box b = box;
  draw_box(&b);
  for (int i = 0; i < n; ++i) panel_line(box, i + 1, "%s", lines[i]);
}

// Keeps the highlighted name on the page shown.
void keep_in_page(int count) {
  // Needs a count of at least 1, since std::clamp must not get an upper limit below the lower one;
  // open_file returns early on an empty list.
  highlighted = std::clamp(highlighted, 0, count - 1);
  first_shown = std::clamp(first_shown, 0, std::max(0, count - 1));
  if (highlighted < first_shown) first_shown = highlighted;
  // Scrolls just far enough to make the name the last row: with name 20 highlighted and the page
  // at 0, the page moves to 20 - 15 + 1 = 6.
  if (highlighted >= first_shown + page_rows) first_shown = highlighted - page_rows + 1;
}

// The picker's answer to one event: -1 to go on, else the row's result.
int picker_key(int e, const ui_box& box, const std::vector<std::string>& names, bool* chosen) {
  const int count = static_cast<int>(names.size());
  switch (e) {
    case ev_home: highlighted = first_shown; break;
    case ev_end: highlighted = std::min(first_shown + page_rows - 1, count - 1); break;
    case ev_up: highlighted = std::max(0, highlighted - 1); break;
    case ev_down: highlighted = std::min(count - 1, highlighted + 1); break;
    case ev_page_up:
      // Both may go below zero here; keep_in_page brings them back into range after the switch.
      first_shown -= page_rows;
      highlighted -= page_rows;
      break;
    case ev_page_down:
      // Stops at the last full page: with 20 names the page goes no further than 5, and the
      // highlight is limited to 19 by keep_in_page.
      first_shown = std::min(first_shown + page_rows, std::max(0, count - page_rows));
      highlighted += page_rows;
      break;
    case ev_ctrl_home: first_shown = highlighted = 0; break;
    case ev_ctrl_end:
      highlighted = count - 1;
      first_shown = std::max(0, count - page_rows);
      break;
    case ev_enter: *chosen = true; return 27;
    case ev_tab: return 'N';
    case ev_escape:
    case ev_quit: return 0;
    case ev_left_click: {
      int x, y;
      get_mouse(&x, &y);
      // A click outside the list closes the picker without a choice.
      if (x < box.left || x > box.right || y < box.top || y > box.bottom) return 0;
      // The rows begin one pixel below the top of the box, as in draw_list.
      const int row = (y - box.top - 1) / ui_settings.row_height;
      const int index = first_shown + row;
      // A click below the last name changes nothing and the picker goes on.
      if (row < 0 || row >= page_rows || index >= count) break;
      // The first click on a name highlights it, and a click on the highlighted name chooses it.
      if (index == highlighted) {
        *chosen = true;
        return 27;
      }
      highlighted = index;
      break;
    }
    default: break;
  }
  keep_in_page(count);
  return -1;
}

// ---- File Save ----

// The next line with every byte it holds, without its line end (LF, or CR LF); false at
// the end of the file. File Save copies lines so, whatever they hold.
bool read_whole_line(std::FILE* f, std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  // A last line without a line end is still given back; the end is reported at the call after it.
  if (c == EOF && line.empty()) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool write_all(std::FILE* f, const std::string& line) {
  return std::fwrite(line.data(), 1, line.size(), f) == line.size() && std::fputc('\n', f) != EOF;
}

// The index in patient_keys of a header line's key, or -1.
int patient_key_of(const std::string& line) {
  if (line.empty() || line[0] != ';') return -1;
  // header_key changes the buffer it works on, so it gets a copy; the caller's line stays whole
  // for writing out again.
  plat::copy_text(line_buffer, line.c_str());
  const int key = header_key(patient_keys);
  // The table's keys count from 1 and the result from 0; an unknown key and an empty one both
  // become -1.
  return key > 0 ? key - 1 : -1;
}

void write_patient_block(std::FILE* f) {
  const patient_record& p = patient;
  // The precision is the field's size, so printing stops at the end of the field even if no
  // terminator is in it.
  std::fprintf(f, ";LastName:  %.*s\n;FirstName: %.*s\n", static_cast<int>(sizeof p.last_name),
               p.last_name, static_cast<int>(sizeof p.first_name), p.first_name);
  std::fprintf(f, ";Ear: %5s\n;ID: %.*s\n", ear_text(p.ear), static_cast<int>(sizeof p.id), p.id);
  std::fprintf(f, ";DoB: %.*s\n", static_cast<int>(sizeof p.birth_date), p.birth_date);
  std::fprintf(f, ";Comment: %.*s\n", static_cast<int>(sizeof p.comment), p.comment);
  if (thevenin_source_name[0]) std::fprintf(f, ";Thev_source=%s\n", thevenin_source_name);
}

}  // namespace

const char* ear_text(char ear) { return ear == 'R' ? "Right" : ear == 'L' ? "Left" : "?"; }

// ---- writers ----------------------------------------------------------------------------

void write_hearing_header(std::FILE* f, const patient_record& p, const char* thevenin_source,
                          const char* dated_name, const char* level_ref) {
  std::fprintf(f, "%s\n;%s\n", hearing_signature, version_text);
  std::fprintf(f, ";LastName:  %.*s\n", static_cast<int>(sizeof p.last_name), p.last_name);
  std::fprintf(f, ";FirstName: %.*s\n", static_cast<int>(sizeof p.first_name), p.first_name);
  std::fprintf(f, ";Ear: %5s\n", ear_text(p.ear));
  std::fprintf(f, ";ID: %.*s\n", static_cast<int>(sizeof p.id), p.id);
  // The width of 12 puts blanks before the date; the reader trims them off again.
  std::fprintf(f, ";Dob: %12.*s\n", static_cast<int>(sizeof p.birth_date), p.birth_date);
  std::fprintf(f, ";Comment: %.*s\n", static_cast<int>(sizeof p.comment), p.comment);
  // Must stand above the data lines, because the reader splits their columns by the format known
  // at that moment.
  std::fprintf(f, ";DATfmt=%d\n", data_format_written);
  if (thevenin_source && thevenin_source[0]) std::fprintf(f, ";Thev_source=%s\n", thevenin_source);
  const char* d = dated_name ? dated_name : "";
  // The name starts with two year digits, a month letter from 'A' and two day digits: "24C15"
  // gives "15-", month_text(2) and "-24". A shorter name gets no Date line.
  if (strnlen(d, 5) == 5)
    std::fprintf(f, ";Date: %c%c-%s-%c%c\n", d[3], d[4], month_text(d[2] - 'A'), d[0], d[1]);
  std::fprintf(f, ";Level_Ref = %s\n", level_ref);
}

void write_calibration_lines(std::FILE* f, const char* cal_name, const char* stimulus,
                             double fz1) {
  // The Calibrate line has to come before Fz1__ and Notch, which the reader gives to the latest
  // calibration. The blank line in front is too short to be taken as data.
  std::fprintf(f, "\n;Calibrate=%s\n;Stimulus=%s\n;Fz1__=%5.0f Hz\n", cal_name, stimulus, fz1);
}

void write_run_header(std::FILE* f, int protocol, double frequency, const char* task,
                      const char* procedure) {
  if (protocol == 2) std::fprintf(f, ";F2=%5.0f Hz\n", frequency);
  else std::fprintf(f, ";Notch=%5.0f Hz\n", frequency);
  std::fprintf(f, "\n; Hearing Threshold Test (%s,%s)\n", task, procedure);
  // The bare ';' after the column titles makes the reader start a new curve, so two runs are not
  // joined by a line.
  std::fprintf(f, ";Freq    SPL   SIL   FPL   DBuV  TML   RET    sd"
                  "    ET    nT  Level History (SPL) ...\n;\n");
}

// The first four columns must stay frequency, SPL, SIL and FPL, as read_point expects for format
// 2. levels and answers must both hold at least trials entries.
void write_data_line(std::FILE* f, const threshold_values& v, bool two_afc, int trials,
                     const float* levels, const unsigned char* answers) {
  if (two_afc) {
    std::fprintf(f, "%7.1f %5.1f %5.1f %5.1f %5.1f %5.1f %6.1f %4.1f ", v.frequency, v.spl,
                 v.sil, v.fpl, v.dbuv, v.tml, v.ret, v.sd);
  } else {
    std::fprintf(f, "%7.1f %5.1f %5.1f %5.1f %5.1f %5.1f %5.1f %4.1f ", v.frequency, v.spl,
                 v.sil, v.fpl, v.dbuv, v.tml, v.ret, v.sd);
  }
  std::fprintf(f, "%5.1f %4d", v.seconds, trials);
  for (int i = 0; i < trials; ++i) {
    // The mark follows its level without a blank: a correct answer at 35 dB is written as "35c", a
    // "no" at 20 dB as "20n".
    const char mark = two_afc ? (answers[i] ? 'c' : 'w') : (answers[i] ? 'y' : 'n');
    std::fprintf(f, " %3.0f%c", static_cast<double>(levels[i]), mark);
  }
  std::fputc('\n', f);
}

// Reads back as an empty key, so the points before and after it are not joined.
void write_separator_line(std::FILE* f) { std::fputs(";\n", f); }

void write_run_end(std::FILE* f, double seconds) {
  std::fprintf(f, ";\n;Test_Time = %3.1f (sec)\n", seconds);
}

// Inside a file this changes the ear of the points that follow, while the patient's ear stays that
// of the first Ear line.
void write_ear_line(std::FILE* f, char ear) { std::fprintf(f, ";Ear: %5s\n", ear_text(ear)); }

void write_hearing_end(std::FILE* f, const char* file_name, double seconds) {
  std::fprintf(f, "\n;FileName: %s\n;Elapsed_Time = %3.1f (sec)\n", file_name, seconds);
}

// ---- reading ----------------------------------------------------------------------------

int is_hearing_file(const char* name, int report) {
  std::FILE* f = plat::open_regular_file(name);
  if (!f) {
    if (report) decide(0, 2, "Can't open file", press_any_key);
    return 0;
  }
  // Looks at the first line alone; the rest of the file may still hold nothing usable.
  const bool ok = read_line(f) && signature_in_line();
  std::fclose(f);
  if (!ok && report) decide(0, 3, "Not a HEARING file", ";HEARING signature missing", press_any_key);
  return ok ? 1 : 0;
}

int is_cal_file(const char* name) {
  // A check changes nothing of the working values.
  const int saved_npts = npts, saved_rate = rate, saved_value = cal_signature_value;
  char message[cal_message_size];
  const int ok = open_cal(name, message, 0);
  close_cal();
  npts = saved_npts;
  rate = saved_rate;
  cal_signature_value = saved_value;
  return ok;
}

// Returns hearing_read, hearing_cannot_open or hearing_no_signature. On the two failures out is
// left empty, because it is reset first. With header_only the reading stops at the first data
// line, so headers after it, such as the elapsed time at the file's end, are not taken.
int read_hearing_file(const char* path, hearing_contents& out, bool header_only) {
  out = hearing_contents{};
  std::FILE* f = plat::open_regular_file(path);
  if (!f) return hearing_cannot_open;
  if (!read_line(f) || !signature_in_line()) {
    std::fclose(f);
    return hearing_no_signature;
  }
  const std::string folder = folder_of(path);
  bool seen[key_count] = {};
  bool join = false;
  bool header = true;
  char ear = 0;
  while (read_line(f)) {
    if (line_buffer[0] == ';') {
      header = true;
      const int key = header_key(viewer_keys);
      // An empty key alone breaks the curve; other headers between two points leave them joined,
      // but still set after_header on the next point.
      if (key < 0) join = false;
      else if (key > 0) handle_header(key, folder, out, seen, ear);
      continue;
    }
    // Blank lines and others of up to 12 characters are not treated as data.
    if (content_length(line_buffer) <= 12) continue;
    if (header_only) break;
    hearing_point point{};
    // A line that cannot be read is passed over without breaking the curve.
    if (!read_point(out.format, point)) continue;
    point.joined = join;
    point.after_header = header;
    // The latest calibration above this line, or -1 when none has been found yet.
    point.calibration = static_cast<int>(out.calibration_paths.size()) - 1;
    point.ear = ear;
    out.points.push_back(point);
    join = true;
    header = false;
  }
  std::fclose(f);
  return hearing_read;
}

// Shows the conductance of the calibrations a file names and, when that option is on, works out
// SIL anew for points without a measured FPL. It changes the points, so it has to run before they
// are drawn.
void apply_calibration_conductances(hearing_contents& c) {
  char source[thev_name_size] = "";
  // Needs both the option and a probe source that can be read; otherwise the existing load files
  // are used as they are.
  const bool recompute = recompute_load && read_probe_fnf(source) > 0;
  int shown = 0;
  for (size_t i = 0; i < c.calibration_paths.size(); ++i) {
    const std::string& cal = c.calibration_paths[i];
    if (recompute) load_from_cal_file(cal.c_str(), source, 0);
    char thl[name_size];
    // A calibration made without a Thevenin source has no load file: nothing to show.
    if (!with_extension(cal.c_str(), "THL", thl, sizeof thl) || !regular_file(thl)) continue;
    // The number moves on even when showing fails, but not for a calibration skipped above.
    if (!show_conductance(cal.c_str(), shown++)) continue;
    if (conductance.at != 1) continue;
    // conductance_db is given just a frequency, so it is asked here, straight after this
    // calibration was shown. Points with an FPL from the file keep their SIL, and those of the
    // other ear's file have calibration -1 and match none.
    for (hearing_point& p : c.points)
      if (p.calibration == static_cast<int>(i) && p.fpl == -400)
        p.sil = intensity_level(conductance_db(p.frequency), p.spl);
  }
}

// Returns how many lines were filled: 5 for a patient, 1 for a message about a HEARING file, 0 for
// a calibration that cannot be read.
int preview_lines(const char* path, bool calibration, char (&lines)[5][100]) {
  if (calibration) {
    const int saved_npts = npts, saved_rate = rate, saved_value = cal_signature_value;
    char message[cal_message_size];
    patient_record r{};
    const bool ok = open_cal(path, message, 0) && read_cal_info(&r);
    close_cal();
    npts = saved_npts;
    rate = saved_rate;
    cal_signature_value = saved_value;
    if (!ok) return 0;
    patient_preview(r, lines);
    return 5;
  }
  hearing_contents c;
  const int result = read_hearing_file(path, c, true);
  if (result != hearing_read) {
    std::snprintf(lines[0], sizeof lines[0], "%-26s",
                  result == hearing_cannot_open ? "Can't open the file." : "Not a valid HEARING file");
    return 1;
  }
  patient_preview(c.patient, lines);
  return 5;
}

// ---- viewers ----------------------------------------------------------------------------

void show_file_info(int seconds, const char* date, int extra) {
  const std::string name = name_of(data_file_name);
  panel_line(message_panel, 1, "Filename: %s", name.c_str());
  panel_line(message_panel, 2, "Test Date: %s", date);
  panel_line(message_panel, 3, "Test Time: %d sec", seconds);
  if (extra > 0) panel_line(message_panel, 4, "           %d sec", extra);
}

int view_hearing_file() {
  char path[name_size];
  // open_file_name is emptied further down, while the path is needed to the end.
  plat::copy_text(path, open_file_name);
  // Tested before anything is drawn or stored, so a wrong file leaves the screen and the file
  // viewed before as they were.
  if (!is_hearing_file(path, 1)) return 0;
  hearing_contents c;
  if (read_hearing_file(path, c) != hearing_read) return 0;
  draw_layout();
  audiogram_frame();
  plat::copy_text(data_file_name, path);
  plat::copy_text(viewed_file_name, path);
  open_file_name[0] = 0;
  // File Save writes the patient lines from this global, so it must belong to the viewed file.
  patient = c.patient;
  plat::copy_text(thevenin_source_name, c.thevenin_source);
  draw_patient();
  for (int i = 0; i < c.comment_count; ++i) panel_line(info_panel, 4 + i, "%s", c.comments[i]);
  show_file_info(c.elapsed, c.date, 0);
  panel_line(message_panel, 5, "probe:  %s", thevenin_source_name);
  for (int i = 0; i < 2; ++i) {
    if (c.ite[i][0])
      panel_line(message_panel, 6 + i, "ite_%d:  %s  fnz=%5.0f %5.0f", i + 1, c.ite[i],
                 static_cast<double>(c.notch[i]), static_cast<double>(c.fz1[i]));
  }
  if (!c.other_ear.empty() && is_hearing_file(c.other_ear.c_str(), 1)) {
    panel_line(message_panel, 8, "Other_file:  %s", name_of(c.other_ear).c_str());
    hearing_contents other;
    if (read_hearing_file(c.other_ear.c_str(), other) == hearing_read) {
      bool first = true;
      // Copied by value, since the point is changed before it joins this file's list.
      for (hearing_point p : other.points) {
        // Without this the curve could run on from this file's last point into the other file's
        // first.
        if (first) p.joined = false;
        first = false;
        p.calibration = -1;  // the other file's calibrations are not this one's
        c.points.push_back(p);
      }
    }
  }
  apply_calibration_conductances(c);
  draw_hearing_points(c.points, false);
  draw_calibration_responses(c, folder_of(path));
  draw_meter();
  // Comes last because c is used up to here; afterwards it is moved from and must not be read.
  viewed_contents = std::move(c);
  file_viewed = 1;
  file_items[file_row_save].enabled = 1;
  return 1;
}

int view_cal_file() {
  char path[name_size];
  plat::copy_text(path, open_file_name);
  draw_layout();
  // The screen shows no HEARING file now: File Save must not rewrite the one shown before.
  file_viewed = 0;
  if (!view_thevenin(path)) return 0;
  file_items[file_row_save].enabled = 1;
  return 1;
}

// ---- the Open dialog --------------------------------------------------------------------

menu_item open_items[] = {
    {"&Open File", nullptr, mi_action, 0, 0, 1, open_file},
    {"File &Type =", &file_type, mi_choice, 11, 0, 1, file_type_hook},
    {"File &Name :=", open_file_name, mi_string, name_size - 1, 0, 1, file_name_hook},
    {"&Browse...", nullptr, mi_action, 0, 0, 1, browse_files},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

int open_dialog() {
  // Each opening starts from the folder last used and the pattern of the chosen type.
  set_pattern_name();
  run_menu(bar_entry_x(2), 3 * ui_settings.row_height, open_items);
  return 0;
}

int file_type_hook(void*) {
  set_pattern_name();
  return 0;
}

int file_name_hook(void*) {
  // Remembers the folder of a typed name, so a later change of type keeps looking there.
  plat::copy_text(open_folder, folder_of(open_file_name).c_str());
  return 0;
}

int browse_files(void*) {
  const int t = type_index();
  const char* pattern = type_patterns[t];
  char filter[128];
  const int head = std::snprintf(filter, sizeof filter, "%s Files (*%s)", file_type.list[t], pattern + 1);
  // The filter is a title and a pattern, each ended by a null, with one more null to close the
  // list. "*.TTH" has 5 characters, so tail is 7: six bytes go to head + 1 ... head + 6 and the
  // closing null to head + 7.
  const size_t tail = std::strlen(pattern) + 2;
  // snprintf returns the length it wanted, so this also catches a title that was cut.
  if (head < 0 || static_cast<size_t>(head) + 1 + tail > sizeof filter) return 0;
  std::memcpy(filter + head + 1, pattern, tail - 1);
  filter[static_cast<size_t>(head) + tail] = 0;
  char chosen[name_size];
  if (!open_file_dialog(chosen, sizeof chosen, filter)) return 0;
  plat::copy_text(open_folder, folder_of(chosen).c_str());
  plat::copy_text(open_file_name, chosen);
  set_trailer(type_viewers[t]);
  return 27;
}

int open_file(void*) {
  std::vector<std::string> names;
  try {
    names = plat::list_files(open_file_name);
  } catch (const std::bad_alloc&) {
    decide(0, 1, "Error allocating space for filename holder");
    return 0;
  }
  if (names.empty()) {
    decide(0, 2, "Warning, File not found!", press_any_key);
    return 'N';
  }
  // A different pattern gives a different list, in which the old position would mean nothing. With
  // the same pattern the position is kept, and keep_in_page corrects it if the list has become
  // shorter.
  if (last_pattern != open_file_name) {
    first_shown = highlighted = 0;
    last_pattern = open_file_name;
  }
  const int count = static_cast<int>(names.size());
  keep_in_page(count);
  ui_box list = list_box();
  ui_box preview = preview_box();
  const int saved_list = save_under_box(&list);
  const int saved_preview = save_under_box(&preview);
  int result = -1;
  bool chosen = false;
  while (result < 0) {
    draw_list(list, names);
    if (quit_requested()) {
      result = 0;
      break;
    }
    // The preview reads a file, so it is left out when an event is already waiting or the program
    // is to end.
    if (pause_for_event() == 0 && !quit_requested())
      draw_preview(preview, std::string(open_folder) + names[static_cast<size_t>(highlighted)]);
    result = picker_key(get_event(), list, names, &chosen);
    // The choice becomes open_file_name, which the viewer reads. If folder and name do not fit,
    // the choice is undone and the picker stays open.
    if (chosen && !set_file_name(std::string(open_folder) + names[static_cast<size_t>(highlighted)])) {
      decide(0, 2, "The file's name is too long:", names[static_cast<size_t>(highlighted)].c_str());
      chosen = false;
      result = -1;
    }
  }
  // Restored in the reverse order of saving, so that overlapping boxes would come back right; a
  // box that could not be saved is not restored.
  if (saved_preview) restore_under_box(&preview);
  if (saved_list) restore_under_box(&list);
  if (chosen) set_trailer(type_viewers[type_index()]);
  return result;
}

// ---- File Save --------------------------------------------------------------------------

int file_save() {
  if (!file_viewed) {
    decide(0, 2, "File is saved in", data_file_name);
    return 1;
  }
  const std::string path = viewed_file_name;
  std::FILE* in = plat::open_regular_file(path);
  if (!in) {
    decide(0, 3, "Can't open file", path.c_str(), press_any_key);
    return 0;
  }
  std::string line;
  // The file may have changed since it was viewed, so its signature is tested again. The check
  // works on a copy in line_buffer, and line keeps the full text for writing.
  const bool signed_file = read_whole_line(in, line) &&
                           (plat::copy_text(line_buffer, line.c_str()), signature_in_line());
  if (!signed_file) {
    std::fclose(in);
    decide(0, 3, "Not a HEARING file", ";HEARING signature missing", press_any_key);
    return 0;
  }
  // The file is written anew beside itself and replaces the old one only when whole.
  replacement_file out;
  if (!begin_replacement(out, path, true)) {
    std::fclose(in);
    decide(0, 3, "Can't open file", path.c_str(), press_any_key);
    return 0;
  }
  // The signature must stay the first line. The patient block follows at once, so its Ear line is
  // the first in the file, the one the reader takes as the patient's.
  bool ok = write_all(out.f, line);
  write_patient_block(out.f);
  // The first line of each patient key is the one written above; later ones (the Ear line
  // of "&Other Ear", further comments) stay where they are.
  bool dropped[patient_key_count] = {};
  while (ok && read_whole_line(in, line)) {
    const int key = patient_key_of(line);
    // With "Ear: Left" and further down "Ear: Right" in the old file, the first is dropped in
    // favour of the new block and the second is copied.
    if (key >= 0 && !dropped[key]) {
      dropped[key] = true;
      continue;
    }
    ok = write_all(out.f, line);
  }
  // A read error ends the loop just as the end of the file does. Without this test a copy cut
  // short would replace the whole file.
  ok = ok && !std::ferror(in);
  // Closed before the replacement, because some systems refuse to replace a file that is open.
  std::fclose(in);
  if (!ok || !commit_replacement(out)) {
    decide(0, 3, "Can't write file", path.c_str(), "The file was not changed");
    return 0;
  }
  decide(0, 2, "File is saved in", path.c_str());
  return 1;
}

}  // namespace vesk
