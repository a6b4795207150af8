// The DPOAE parameter list: reader, directive parser, condition parser, generator dialogs,
// generation, summary and writer, and the DP-frequency rule.
#include "kivo/paramlist.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "dsp/file_names.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "framework/menubar.h"
#include "kivo/layout.h"
#include "kivo/options.h"
#include "kivo/settings.h"
#include "kivo/startup.h"
#include "platform/crt.h"

namespace kivo {

// Head and tail of a singly linked list that this file owns. Both are null when the list is empty,
// and append_condition relies on the tail being the last record.
condition_record* condition_head = nullptr;
condition_record* condition_current = nullptr;
// During reading an Items directive may overwrite this. read_param_list then sets it from the
// number of records really stored.
int conditions = 0;
int repeats = 1;

dpoae_working_values dpoae_work;

char list_path[list_path_size] = "";
std::FILE* sweep_file = nullptr;
int (*list_file_picker)(void* value) = nullptr;

list_generator_values list_gen;

// Factors c1 and c2 of F1 and F2. With F1 = 1000 and F2 = 1200, {2, -1} gives 800, {-1, 2} gives
// 1400 and {-1, 1} gives 200. dpftype.at indexes the rows, so their order must match
// dp_freq_names.
dp_pair dp_freq_pairs[dp_freq_choices] = {{2, -1}, {3, -2}, {4, -3}, {-1, 2}, {-1, 1}};

namespace {

constexpr int8_t on = 1;

// Set by a directive line without a value or by the Fd generator. The next parse_condition call
// copies it into its record and clears it.
int group_pending = 0;  // the next condition starts a group
int stored = 0;         // records in the list (conditions may hold an Items value meanwhile)
// Set by bounded_items and store_full, cleared when make_param_list starts, and read there to tell
// the user that the list was cut.
bool generation_cut = false;  // the generator met the end of the record store

// ---- small rules -----------------------------------------------------------------------

// A name from a table of count names; the first for an index outside it.
const char* name_at(const char* const* names, int count, int i) {
  return names[i >= 0 && i < count ? i : 0];
}

const char* const reduction_names[] = {"DP+", "DPnr1", "DPnr2", ""};
const char* const level_unit_names[] = {"SPL", "SL", "V", "FPL", "SIL"};

// The cast matters because toupper is undefined for a negative char other than EOF.
int upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }

// The value token as an integer the way atoi reads it (leading blanks, a sign, digits; 0
// when it is no number). False when the number does not fit an int.
bool token_int(const char* s, int* out) {
  // strtol sets errno on failure but does not clear it on success, so an older ERANGE would look
  // like a refusal here.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s) {
    *out = 0;
    return true;
  }
  // ERANGE catches overflow where long is as narrow as int, and the two comparisons catch it where
  // long is wider. On refusal *out keeps its old value.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// The value token as a decimal number the way atof reads it (0 when it is no number).
// False when it is not a finite number that a float holds.
bool token_float(const char* s, float* out) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s) {
    *out = 0;
    return true;
  }
  // "1e999" becomes infinite and "1e39" is finite but above FLT_MAX; converting the latter to
  // float would be undefined. On refusal *out is left alone.
  if (!std::isfinite(v) || std::fabs(v) > FLT_MAX) return false;
  *out = static_cast<float>(v);
  return true;
}

bool fits_i16(int v) { return v >= INT16_MIN && v <= INT16_MAX; }

// The bin width rate / npts in integer division, as the F1 step limit takes it.
int whole_bin() { return npts > 0 ? sample_rate / npts : 0; }

// ---- directives ------------------------------------------------------------------------

enum directive_key {
  // The values count from 1 in the order of directive_keys, because match_keyword returns a
  // position from 1 and 0 for no match. A new key must go into both lists at the same place.
  dk_Limit = 1, dk_Abscissa, dk_Repeat, dk_Items, dk_DP_freq, dk_dpftype, dk_Signal,
  dk_NNSB, dk_Datafmt, dk_SaveBin, dk_Suppressor, dk_Octave, dk_F1_adjust, dk_Sweeps,
  dk_MinLevAbs, dk_MaxLevAbs, dk_MinLevOrd, dk_MaxLevOrd, dk_MinFrqOct, dk_MaxFrqOct,
  dk_RedThr, dk_NIC, dk_modcyc, dk_modper, dk_Units, dk_Level_Unit
};
const char* const directive_keys[] = {
    "Limit",     "Abscissa",  "Repeat",    "Items",     "DP_freq",   "dpftype.at",
    "Signal",    "NNSB",      "Datafmt",   "SaveBin",   "Suppressor", "Octave",
    "F1_adjust", "Sweeps",    "MinLevAbs", "MaxLevAbs", "MinLevOrd", "MaxLevOrd",
    "MinFrqOct", "MaxFrqOct", "RedThr",    "NIC",       "modcyc",    "modper",
    "Units",     "Level_Unit", ""};

// A choice set by keyword: the first entry that is a prefix of the value.
void set_by_keyword(int& at, const char* const* table) {
  // A value that matches no entry leaves the choice as it was. The position counts from 1 and the
  // choice from 0, hence the subtraction.
  int i = match_keyword(tokstr, table);
  if (i > 0) at = i - 1;
}

// A 16-bit value of the DP-gram ranges.
int set_i16(int16_t& field) {
  int v;
  if (!token_int(tokstr, &v) || !fits_i16(v)) return directive_refused_range;
  field = static_cast<int16_t>(v);
  return directive_applied;
}

// A count that must be above 0; others are refused (a count of 0 would divide by zero
// later).
int set_count(int& field) {
  int v;
  if (!token_int(tokstr, &v)) return directive_refused_range;
  if (v <= 0) return directive_refused_count;
  field = v;
  return directive_applied;
}

// Takes the value from tokstr, where parse_list_directive left it. Settings change at once, so a
// later directive overrides an earlier one, and a refused value leaves the earlier one in force.
int apply_directive(int key) {
  const char first = tokstr[0];
  int v = 0;
  switch (key) {
    case dk_Limit:
      return token_float(tokstr, &dpoae_work.artifact_limit) ? directive_applied
                                                             : directive_refused_range;
    case dk_Abscissa: set_by_keyword(display_type.at, display_type_keys); break;
    case dk_Repeat: return set_count(repeats);
    // This value is provisional: read_param_list replaces it with the count of stored records
    // after the file is read.
    case dk_Items: return set_count(conditions);
    case dk_DP_freq:
    case dk_dpftype: set_by_keyword(dpftype.at, dp_freq_names); break;
    case dk_Signal: set_by_keyword(dpoae_work.reduction_mode, reduction_names); break;
    case dk_NNSB:
      if (!token_int(tokstr, &v)) return directive_refused_range;
      // A value outside -8 .. 8 leaves the setting unchanged and is not reported as refused.
      if (v >= -8 && v <= 8) dpoae_work.nnsb = static_cast<int16_t>(v);
      break;
    case dk_Datafmt: {
      // The position of the letter is the choice index: N 0, H 1, E 2, M 3, S 4. dp_freq_index
      // depends on 1 to 3 being H, E and M.
      static const char letters[] = "NHEMS";
      // The test of first is needed because strchr also finds the terminating zero, which would
      // give index 5 for an empty value.
      const char* at = first ? std::strchr(letters, upper(first)) : nullptr;
      if (at) data_format.at = static_cast<int>(at - letters);
      break;
    }
    // Anything that does not start with Y or y, an empty value included, means No.
    case dk_SaveBin: save_binary.at = upper(first) == 'Y' ? 1 : 0; break;
    case dk_Suppressor:
      // The first letter decides: XBPN, BPN, Tone or None. A plain Yes also selects Tone, and
      // other letters keep the current choice.
      switch (upper(first)) {
        case 'X': suppressor.at = 3; break;
        case 'B': suppressor.at = 2; break;
        case 'T':
        case 'Y': suppressor.at = 1; break;
        case 'N': suppressor.at = 0; break;
        default: break;
      }
      break;
    case dk_Octave:
      if (!token_int(tokstr, &v)) return directive_refused_range;
      // Clamped rather than refused: -1 becomes 0 and 5 becomes 2.
      dpoae_work.dp_octave = v < 0 ? 0 : (v > 2 ? 2 : v);
      break;
    case dk_F1_adjust: adjust_f1.at = upper(first) == 'Y' ? 1 : 0; break;
    case dk_Sweeps: return set_count(dpoae_work.sweeps);
    case dk_MinLevAbs: return set_i16(dpoae_settings.MinLevAbs);
    case dk_MaxLevAbs: return set_i16(dpoae_settings.MaxLevAbs);
    case dk_MinLevOrd: return set_i16(dpoae_settings.MinLevOrd);
    case dk_MaxLevOrd: return set_i16(dpoae_settings.MaxLevOrd);
    case dk_MinFrqOct: return set_i16(dpoae_settings.MinFrqOct);
    case dk_MaxFrqOct: return set_i16(dpoae_settings.MaxFrqOct);
    case dk_RedThr:
      return token_float(tokstr, &dpoae_settings.RedThr) ? directive_applied
                                                         : directive_refused_range;
    case dk_NIC:
      if (!token_int(tokstr, &v)) return directive_refused_range;
      if (v > 0) set_input_channels(v);
      break;
    case dk_modcyc:
    case dk_modper: {
      if (!token_int(tokstr, &v) || !fits_i16(v)) return directive_refused_range;
      // Both keys share the check and differ in the target field. Zero and negative values pass
      // the range check but leave the field as it was.
      int16_t& field = key == dk_modcyc ? dpoae_work.modcyc : dpoae_work.modper;
      if (v > 0) field = static_cast<int16_t>(v);
      break;
    }
    case dk_Units:
    case dk_Level_Unit: level_unit.at = parse_level_unit(tokstr); break;
    default: return directive_other;
  }
  return directive_applied;
}

// ---- conditions ------------------------------------------------------------------------

bool all_finite(const condition_record& r) {
  // A new float field of condition_record has to be added here and in same_condition, or bad or
  // differing values in it would go unnoticed.
  const float v[] = {r.F2, r.F1, r.L2, r.L1, r.T, r.Noise, r.SNR,
                     r.F3, r.L3, r.F4, r.L4, r.F1_phase, r.spare};
  for (float x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// Compares exactly, field by field, and leaves out the next pointer. Since group_start counts, a
// condition that opens a group differs from an equal one that does not.
bool same_condition(const condition_record& a, const condition_record& b) {
  return a.F2 == b.F2 && a.F1 == b.F1 && a.L2 == b.L2 && a.L1 == b.L1 && a.T == b.T &&
         a.Noise == b.Noise && a.SNR == b.SNR && a.F3 == b.F3 && a.L3 == b.L3 &&
         a.F4 == b.F4 && a.L4 == b.L4 && a.F1_phase == b.F1_phase && a.spare == b.spare &&
         a.group_start == b.group_start;
}

// Copies the record to the heap, where free_conditions later deletes it. Callers check the store
// limit first, since this function does not.
void append_condition(const condition_record& r) {
  auto* record = new condition_record(r);
  record->next = nullptr;
  if (condition_current) condition_current->next = record;
  else condition_head = record;
  condition_current = record;
  ++stored;
}

// The characters of the line before its line end.
size_t visible_length(const char* line) {
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  return n;
}

// ---- panels ----------------------------------------------------------------------------

// Draws a panel afresh and keeps the caller's text colours and field width.
struct panel_text {
  int fg, bg, width;
  int x;
  explicit panel_text(ui_box& box) {
    // Read before draw_box, so that the destructor restores what the caller had and not what the
    // drawing set.
    get_text_colors(&fg, &bg);
    width = ui_settings.field_width;
    x = draw_box(&box);
  }
  ~panel_text() {
    ui_settings.field_width = width;
    set_text_colors(fg, bg);
  }
};

// The n-th text line of the condition panel (from 1).
int condition_line(int n) { return condition_panel.top + 1 + n * ui_settings.line_height; }

// ---- reading ---------------------------------------------------------------------------

// In PLAY BACK the list path is the one the recording ran: 128 bytes of the sweep file.
void read_recorded_path() {
  char field[list_path_size] = {};
  // Without a sweep file or a full field the path becomes empty, which read_param_list treats as a
  // list that was not found.
  if (!sweep_file || std::fread(field, 1, sizeof field, sweep_file) != sizeof field) {
    list_path[0] = 0;
    return;
  }
  field[sizeof field - 1] = 0;  // a damaged field without its end stays inside the buffer
  plat::copy_text(list_path, field);
}

// Writes the whole zero-filled field whatever the length of the path, so that read_recorded_path
// finds a field of the same size. The caller makes sure that sweep_file is not null.
void record_path() {
  char field[list_path_size] = {};
  plat::copy_text(field, list_path);
  std::fwrite(field, 1, sizeof field, sweep_file);
}

// A path with wildcards: the user picks the list, or presses Esc to generate one.
bool pick_list_file() {
  bool chosen = false;
  {
    // The inner block ends the panel's life before the picker runs, so the picker starts with the
    // caller's colours and field width.
    panel_text panel(condition_panel);
    text_printf(panel.x, condition_line(3), "Select list file and press enter.");
    text_printf(panel.x, condition_line(4), "Or press escape to generate a new list.");
  }
  plat::copy_text(o_file_name, list_path);
  // Without a picker the function returns false, and read_param_list then offers to generate a
  // list.
  if (list_file_picker && list_file_picker(nullptr) == 27) {
    plat::copy_text(list_path, o_file_name);
    chosen = true;
  }
  { panel_text redraw(condition_panel); }
  return chosen;
}

std::FILE* open_list(const char* path) {
  std::error_code ec;
  // On some platforms fopen succeeds on a directory and only reading fails, which would look like
  // an empty list. The error_code form does not throw; a missing path goes on to fopen, which
  // returns null.
  if (std::filesystem::is_directory(path, ec)) return nullptr;
  return std::fopen(path, "r");
}

void report_list_problems(const list_read_report& report) {
  if (report.refused_line) {
    char where[96];
    std::snprintf(where, sizeof where, "line %d: %s", report.refused_line,
                  report.refused_text);
    // The second argument of decide is the number of text strings that follow, so the two must be
    // changed together.
    decide(0, 5, "Parameter list", list_path, where,
           report.refused_reason == directive_refused_count
               ? "refused: the value must be a number above 0."
               : "refused: the value is out of range.",
           "Press any key to continue");
  }
  if (report.beyond_store) {
    char holds[64], used[64];
    std::snprintf(holds, sizeof holds, "holds more than %d conditions;", max_conditions);
    std::snprintf(used, sizeof used, "only the first %d are used.", max_conditions);
    decide(0, 5, "Parameter list", list_path, holds, used, "Press any key to continue");
  }
}

// ---- generator -------------------------------------------------------------------------

enum display_kind { dt_f2, dt_f1, dt_fd, dt_l2, dt_l1, dt_l3, dt_trial, display_kinds };

// Corrects display_type.at itself and not just the result, because other code here reads the field
// directly.
int current_display_type() {
  if (display_type.at < 0 || display_type.at >= display_kinds) display_type.at = 0;
  return display_type.at;
}

// Turns a computed count into 1 .. max_conditions, dropping the fraction: 3.9 gives 3. The negated
// test also sends NaN to 1.
int bounded_items(double n) {
  if (!(n >= 1)) return 1;
  if (n > max_conditions) {
    generation_cut = true;
    return max_conditions;
  }
  return static_cast<int>(n);
}

// Puts the end on whole steps of 1/p octave from the begin and counts the steps.
void octave_steps(float begin, float& end, int& points) {
  if (points < 1) points = 1;
  double k = 0;
  // 0.69314718 is ln 2, so k is the distance in steps, negative when the end lies below the begin.
  // From 1000 to 3000 with 2 points per octave, k is 3.17, giving 3 steps, an end of 2828.4 and 4
  // items.
  if (begin > 0 && end > 0) k = std::log(static_cast<double>(end) / begin) * points / 0.69314718;
  if (!std::isfinite(k)) k = 0;
  const double most = max_conditions;  // a longer list could not be stored anyway
  // Clamping before the rounding keeps a huge k from overflowing an int. At the limit, the added 1
  // below still exceeds max_conditions, so bounded_items marks the list as cut.
  if (k > most) k = most;
  if (k < -most) k = -most;
  const int steps = round_to_int(k);
  end = static_cast<float>(begin * std::pow(2.0, static_cast<double>(steps) / points));
  list_gen.items = bounded_items(std::abs(steps) + 1.0);
}

// The F1 step: its size on whole cycles per buffer, between one bin and half the rate.
void limit_f1_step() {
  // The size is taken because derive leaves a negative step for a falling range, and the dialog
  // may be opened again with it.
  double step = std::fabs(list_gen.F1_step);
  // With a rate of 48000 and 1024 points this is 46, not 46.875.
  const double low = whole_bin();
  const double high = sample_rate / 2;
  // Written as a negation so that a NaN step also falls back to the lower limit.
  if (!(step >= low)) step = low;
  if (step > high) step = high;
  list_gen.F1_step = static_cast<float>(snap_freq(step));
}

// Fills in what the dialog of this type does not ask for. Ends without a row are set to their
// begins, so the interpolation in generate holds those values constant.
void derive(int type) {
  list_generator_values& g = list_gen;
  switch (type) {
    case dt_f2:
      g.L1_end = g.L1_begin;
      g.L2_end = g.L2_begin;
      g.T_end = g.T_begin;
      // A step of 0 sends generate to the interpolating loop. A step left over from an F1 list
      // would send it to the F1 loop instead.
      g.F1_step = 0;
      // This must come before F1_end is computed, because it moves F2_end onto a whole step.
      octave_steps(g.F2_begin, g.F2_end, g.points_per_octave);
      g.F1_begin = g.F2_begin / g.ratio;
      g.F1_end = g.F2_end / g.ratio;
      break;
    case dt_f1: {
      limit_f1_step();
      g.L1_end = g.L1_begin;
      g.L2_end = g.L2_begin;
      g.F2_end = g.F2_begin;
      g.T_end = g.T_begin;
      g.F1_begin = static_cast<float>(snap_freq(g.F1_begin));
      g.F1_end = static_cast<float>(snap_freq(g.F1_end));
      // limit_f1_step has just made the step positive, so a falling range needs the sign turned.
      // The count then comes out positive: 2000 to 1000 by -250 gives -1000 / -250 + 1 = 5.
      if (g.F1_begin > g.F1_end) g.F1_step = -g.F1_step;
      // A step of 0 is left only without a bin width (no record length or rate).
      g.items = g.F1_step != 0 ? bounded_items((g.F1_end - g.F1_begin) / g.F1_step + 1) : 1;
      break;
    }
    case dt_fd:
      g.L1_end = g.L1_begin;
      g.L2_end = g.L2_begin;
      g.T_end = g.T_begin;
      g.F1_step = 0;
      // Here items counts the F2 values, not the conditions. generate_fd works out the F1 range
      // for each F2.
      octave_steps(g.F2_begin, g.F2_end, g.points_per_octave);
      break;
    // A trial list varies levels, frequencies and time together, so the ends stay as typed and the
    // number of items comes from the dialog.
    case dt_trial:
      g.F1_begin = g.F2_begin / g.ratio;
      g.F1_end = g.F2_end / g.ratio;
      g.F1_step = 0;
      g.items = bounded_items(g.conditions);
      break;
    default:  // the level lists
      g.F2_end = g.F2_begin;
      g.F1_begin = g.F2_begin / g.ratio;
      g.F1_end = g.F1_begin;
      g.T_end = g.T_begin;
      g.F1_step = 0;
      g.items = bounded_items(g.conditions);
      break;
  }
}

menu_item* dialog_of(int type) {
  switch (type) {
    case dt_f2: return list_f2_items;
    case dt_f1: return list_f1_items;
    case dt_fd: return list_fd_items;
    case dt_trial: return list_trial_items;
    default: return list_level_items;
  }
}

void run_dialogs() {
  const int x = bar_entry_x(2);
  const int y = 8 * ui_settings.row_height;
  // Acceptance through the Display Type row, Left and Right reopen the dialog of the then
  // current type; Esc, the exit key, a click outside or quit go on to the common dialog.
  for (;;) {
    // Kept from before the dialog, because the user may change the type in it, and derive must
    // treat the values by the rows that were edited.
    const int type = current_display_type();
    // The step is brought into range before the dialog shows it; derive limits it again after
    // editing.
    if (type == dt_f1) limit_f1_step();
    const int result = run_menu(x, y, dialog_of(type));
    derive(type);
    if (result == 0 || quit_requested()) break;
  }
  run_menu(x, y, list_common_items);
  // The list is written with the DP Octave choice; the run that follows uses the same.
  dpoae_work.dp_octave = dp_octave.at;
}

// A true result also marks the list as cut, so ask just when another condition is wanted. The
// loops test their own limit first, so a list that exactly fills the store is not reported as cut.
bool store_full() {
  if (stored < max_conditions) return false;
  generation_cut = true;
  return true;
}

// The current values of a condition at the begin values, with F1 as given.
void set_now(double F2, double F1) {
  // Parameters pass to parse_condition(0) through these _now fields, which must be set before each
  // call.
  list_generator_values& g = list_gen;
  g.F2_now = static_cast<float>(F2);
  g.F1_now = static_cast<float>(F1);
  g.L2_now = g.L2_begin;
  g.L1_now = g.L1_begin;
  g.T_now = g.T_begin;
}

// Walks F2 in equal ratios and, for each F2, walks F1 from the start ratio to the stop ratio of DP
// frequency to F2. Returns the number of conditions stored, which may be less than n times m.
int generate_fd() {
  list_generator_values& g = list_gen;
  const int n = g.items;
  // The ratio between neighbouring F2 values: 1000 to 2000 in 3 items gives 1.414, so 1000, 1414
  // and 2000. A single item would divide by zero, hence the 1.
  const double b = n > 1 ? std::pow(static_cast<double>(g.F2_end) / g.F2_begin, 1.0 / (n - 1)) : 1;
  const double bin = npts > 0 && sample_rate > 0 ? static_cast<double>(sample_rate) / npts : 0;
  if (g.f1_points_per_octave <= 1) g.f1_points_per_octave = 1;
  const int m = g.f1_points_per_octave;
  int added = 0;
  for (int p = 0; p < n && !store_full(); ++p) {
    // Each F2 opens a group, carried by the first F1 condition parsed for it.
    group_pending = 1;
    const double F2 = g.F2_begin * std::pow(b, p);
    // The F1 that puts the DP at the stop ratio. For 2F1-F2 with F2 = 2000 and a ratio of 0.5 it
    // is (1000 + 2000) / 2 = 1500.
    double last = f1_for_dp(g.fd_stop_ratio * F2, F2);
    double first = F2;
    if (bin > 0) {
      last = std::trunc(last / bin + 0.5) * bin;
      // One bin below F2, so that F1 does not start on F2 itself. With a bin of 50 and F2 = 2000
      // this is 1950.
      first = (std::trunc(F2 / bin + 0.5) - 1) * bin;
    }
    // Lowers the start when its DP lies above the start ratio. For 2F1-F2, F1 = 1950 and F2 = 2000
    // give 1900 / 2000 = 0.95; with a start ratio of 0.9, F1 becomes (1800 + 2000) / 2 = 1900.
    if (dp_freq(first, F2) / F2 > g.fd_start_ratio) first = f1_for_dp(g.fd_start_ratio * F2, F2);
    g.F1_begin = static_cast<float>(first);
    g.F1_end = static_cast<float>(last);
    // A single F1 uses the stop end, and the interpolation below would divide by m - 1 = 0.
    if (m == 1) {
      set_now(F2, last);
      added += parse_condition(0);
      continue;
    }
    for (int q = 0; q < m && !store_full(); ++q) {
      // Equal ratios that hit both ends: from 1900 to 1500 with m = 3, the middle value is 1688.2.
      set_now(F2, first * std::pow(last / first, static_cast<double>(q) / (m - 1)));
      added += parse_condition(0);
    }
  }
  return added;
}

// Needs the values derive has prepared. Returns the number of conditions stored, which can be
// below items because parse_condition refuses bad values and repeats.
int generate() {
  list_generator_values& g = list_gen;
  if (current_display_type() == dt_fd) return generate_fd();
  const int n = g.items;
  int added = 0;
  // One item takes the begin values. It also keeps the division by n - 1 further down from being
  // by zero.
  if (n <= 1) {
    set_now(g.F2_begin, g.F1_begin);
    return parse_condition(0);
  }
  if (g.F1_step != 0) {
    for (int i = 0; i < n && !store_full(); ++i) {
      // Computed from the begin each time, so rounding errors do not build up from step to step.
      set_now(g.F2_begin, g.F1_begin + static_cast<double>(i) * g.F1_step);
      added += parse_condition(0);
    }
    return added;
  }
  for (int p = 0; p < n && !store_full(); ++p) {
    const double t = static_cast<double>(p) / (n - 1);
    // Levels move in equal dB steps, frequencies and time in equal ratios. For 3 items, 40 to 60
    // dB passes 50, 1000 to 4000 Hz passes 2000, and 1 to 4 s passes 2. The ratios need begins
    // above 0, which the dialog hooks ensure.
    g.L1_now = static_cast<float>(g.L1_begin + (g.L1_end - g.L1_begin) * t);
    g.L2_now = static_cast<float>(g.L2_begin + (g.L2_end - g.L2_begin) * t);
    g.F1_now = static_cast<float>(g.F1_begin * std::pow(static_cast<double>(g.F1_end) / g.F1_begin, t));
    g.F2_now = static_cast<float>(g.F2_begin * std::pow(static_cast<double>(g.F2_end) / g.F2_begin, t));
    g.T_now = static_cast<float>(g.T_begin * std::pow(static_cast<double>(g.T_end) / g.T_begin, t));
    added += parse_condition(0);
  }
  return added;
}

// ---- writing ---------------------------------------------------------------------------

bool write_list_file(const char* path) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) return false;
  // The settings are written as directives that apply_directive understands, so reading the file
  // restores them. make_param_list has set items to the real count by now.
  std::fprintf(f, ";Items=%d\n", list_gen.items);
  std::fprintf(f, ";Repeat=%d\n", repeats);
  std::fprintf(f, ";Octave=%ld\n", static_cast<long>(dp_octave.at));
  std::fprintf(f, ";Abscissa=%s\n", name_at(display_type_keys, display_kinds, display_type.at));
  std::fprintf(f, ";DP_freq=%s\n", name_at(dp_freq_names, dp_freq_choices, dpftype.at));
  std::fprintf(f, ";NNSB=%d\n", dpoae_work.nnsb);
  std::fprintf(f, ";Signal=%s\n", name_at(reduction_names, 3, dpoae_work.reduction_mode));
  std::fprintf(f, ";Datafmt=%s\n", name_at(data_format.list, 5, data_format.at));
  std::fprintf(f, ";SaveBin=%s\n", name_at(save_binary.list, 2, save_binary.at));
  std::fprintf(f, ";Level_Unit=%s\n", name_at(level_unit_names, 5, level_unit.at));
  // The leading semicolon keeps the reader from taking the column titles for a condition.
  std::fprintf(f, ";  F2      F1      L2      L1       T    Noise    SNR\n");
  for (const condition_record* r = condition_head; r; r = r->next) {
    // A bare semicolon line is read back as a directive without a value, which marks the next
    // condition as a group start.
    if (r->group_start) std::fprintf(f, ";\n");
    // The columns follow the field order in parse_condition. F3 and later are left out; generated
    // records hold 0 there, and so do records read from a line without them.
    std::fprintf(f, "%7.2f %7.2f %7.2f %7.2f %7.2f %7.2f %7.2f\n", r->F2, r->F1, r->L2, r->L1,
                 r->T, r->Noise, r->SNR);
  }
  // ferror has to be asked before the file is closed. fclose flushes the last data, so a full disk
  // may show up only there, and both results count.
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) {
    // A list cut short would later run fewer conditions without a word.
    std::remove(path);
    return false;
  }
  return true;
}

}  // namespace

// ---- public ----------------------------------------------------------------------------

void free_conditions() {
  while (condition_head) {
    condition_record* next = condition_head->next;
    delete condition_head;
    condition_head = next;
  }
  // A tail left pointing at a deleted record would make the next append write into freed memory.
  condition_current = nullptr;
  stored = 0;
}

// Expects the line in line_buffer with its semicolon already blanked. The keyword must be matched
// before the second next_token, which replaces tokstr with the value.
int parse_list_directive() {
  next_token(1);
  const int key = match_keyword(tokstr, directive_keys);
  next_token(0);
  // Tested before the key, so a line with an unknown word and no value also marks a group start.
  if (tokstr[0] == 0) group_pending = 1;
  if (key == 0) return directive_other;
  return apply_directive(key);
}

// Builds one record from line_buffer or from the _now fields of list_gen, and appends it. Returns
// 1 when stored and 0 when dropped, so callers can add up the results.
int parse_condition(int from_line) {
  condition_record r{};
  r.group_start = static_cast<int16_t>(group_pending);
  group_pending = 0;
  if (from_line) {
    // Defaults for lines that stop early. "2000 1600 55 65 4" sets F2, F1, L2, L1 and T, keeps -99
    // and 99 here, and leaves the later fields at 0.
    r.Noise = -99;
    r.SNR = 99;
    float* fields[] = {&r.F2, &r.F1, &r.L2,  &r.L1,  &r.T,        &r.Noise, &r.SNR,
                       &r.F3, &r.L3, &r.F4, &r.L4, &r.F1_phase, &r.spare};
    const char* s = line_buffer;
    for (float* field : fields) {
      char* end = nullptr;
      const float v = std::strtof(s, &end);
      // The first text that is not a number ends the line, and the fields after it keep their
      // defaults.
      if (end == s) break;
      *field = v;
      s = end;
    }
  } else {
    const list_generator_values& g = list_gen;
    r.F2 = g.F2_now;
    r.F1 = g.F1_now;
    r.L2 = g.L2_now;
    r.L1 = g.L1_now;
    r.T = g.T_now;
    r.Noise = g.Noise;
    r.SNR = g.SNR;
  }
  // The frequencies and the time must be above 0; the levels may be negative. F3 and F4 may be 0.
  if (!all_finite(r) || !(r.F2 > 0) || !(r.F1 > 0) || !(r.T > 0)) return 0;
  if (stored >= max_conditions) return 0;
  r.F1 = static_cast<float>(snap_freq(r.F1));
  r.F2 = static_cast<float>(snap_freq(r.F2));
  r.F3 = static_cast<float>(snap_freq(r.F3));
  r.F4 = static_cast<float>(snap_freq(r.F4));
  // Checked again because snapping calculates with the rate and the buffer length and could yield
  // a value that is not finite.
  if (!all_finite(r)) return 0;
  // Close generated steps can snap to the same frequency and would repeat the condition. Just the
  // previous record is compared, and repeats in a list file are kept as written.
  if (!from_line && condition_current && same_condition(r, *condition_current)) return 0;
  append_condition(r);
  return 1;
}

int read_list_lines(std::FILE* file, list_read_report* report) {
  int added = 0;
  while (read_line(file)) {
    // Counts directives and skipped lines too, so the number reported matches the line in the
    // file.
    ++report->lines;
    if (line_buffer[0] == ';') {
      // The blank lets the tokenizer start at the keyword.
      line_buffer[0] = ' ';
      char text[sizeof report->refused_text];
      // Copied before parsing, so the report shows the line as it was even if the tokenizer
      // changes the buffer.
      plat::copy_text(text, line_buffer + 1);
      const int result = parse_list_directive();
      // The first refusal is kept for the report. Reading goes on, and later directives still
      // apply.
      if (result < 0 && report->refused_line == 0) {
        report->refused_line = report->lines;
        report->refused_reason = result;
        text[visible_length(text)] = 0;
        plat::copy_text(report->refused_text, text);
      }
      continue;
    }
    // Blank and very short lines are skipped without a report. A condition written by
    // write_list_file is at least 55 characters: seven fields of 7 and six blanks.
    if (visible_length(line_buffer) <= 16) continue;
    // Checked here as well as in parse_condition, so that lines beyond the store are counted apart
    // from invalid ones.
    if (stored >= max_conditions) {
      ++report->beyond_store;
      continue;
    }
    added += parse_condition(1);
  }
  return added;
}

// Replaces the current list and returns the number of conditions, 0 when there is none. With no
// readable file the user may generate a list instead.
int read_param_list() {
  group_pending = 0;
  conditions = 0;
  free_conditions();
  plat::copy_text(list_path, dpoae_settings.list);
  bool found = true;
  // 2 is PLAY BACK, where the recorded path overrides the setting, and wildcards in it are not
  // expanded.
  if (sweep_mode.at == 2) {
    read_recorded_path();
  } else if (std::strpbrk(list_path, "*?")) {
    found = pick_list_file();
  }
  if (list_path[0] == 0) found = false;
  // 1 is RECORD. The path is written even when it is empty or the file cannot be opened, so the
  // sweep file has this field in any case.
  if (sweep_mode.at == 1 && sweep_file) record_path();

  std::FILE* file = found ? open_list(list_path) : nullptr;
  if (!file) {
    if (decide(1, 3, "Parameter list file not found.", list_path,
               "Generate a new parameter list ?"))
      conditions = make_param_list();
    return conditions;
  }
  list_read_report report;
  read_list_lines(file, &report);
  std::fclose(file);
  // The stored count wins over an Items directive: a file that says 50 but has 12 valid conditions
  // gives 12.
  conditions = stored;
  report_list_problems(report);
  return conditions;
}

// Appends to the list as it stands; read_param_list has emptied it before the call. Returns the
// number of conditions added, whether or not the list is saved.
int make_param_list() {
  generation_cut = false;
  run_dialogs();
  // An Fd list needs a stop ratio below 1; otherwise there is no list and no question.
  if (current_display_type() == dt_fd && !(list_gen.fd_stop_ratio < 1)) return 0;
  const int added = generate();
  group_pending = 0;
  // From here on items is the number really stored. The summary and the file both print it, so
  // this must come first.
  list_gen.items = added;
  show_list_summary();
  if (generation_cut) {
    char most[64];
    std::snprintf(most, sizeof most, "A parameter list holds at most %d conditions;",
                  max_conditions);
    decide(0, 3, most, "the rest were not generated.", "Press any key to continue");
  }
  // Leaving the name field without saving comes back to this question. The loop ends on a saved
  // file, a No, or quit.
  while (!quit_requested()) {
    if (!decide(1, 1, "Do you want to save the parameter list ?")) {
      list_path[0] = 0;
      break;
    }
    if (write_param_list()) break;
  }
  return added;
}

void show_list_summary() {
  panel_text panel(condition_panel);
  const list_generator_values& g = list_gen;
  int n = 1;
  text_printf(panel.x, condition_line(n++), " Items=%d", g.items);
  text_printf(panel.x, condition_line(n++), " Repeat=%d", repeats);
  text_printf(panel.x, condition_line(n++), " Abscissa=%s",
              name_at(display_type_keys, display_kinds, display_type.at));
  text_printf(panel.x, condition_line(n++), " DP_freq=%s",
              name_at(dp_freq_names, dp_freq_choices, dpftype.at));
  text_printf(panel.x, condition_line(n++), " NNSB=%d", dpoae_work.nnsb);
  text_printf(panel.x, condition_line(n++), " Datafmt=%s",
              name_at(data_format.list, 5, data_format.at));
  text_printf(panel.x, condition_line(n++), " SaveBin=%s",
              name_at(save_binary.list, 2, save_binary.at));
}

// Asks for a name until the list is written, giving 1, or the user leaves the field, giving 0. The
// name is edited in list_path itself, so a saved list becomes the current one.
int write_param_list() {
  ui_box box = {bar_entry_x(2), 6 * ui_settings.row_height, bar_entry_x(2) + 319,
                7 * ui_settings.row_height, 5, 15};
  int fg, bg;
  get_text_colors(&fg, &bg);
  const int width = ui_settings.field_width;
  const int saved = save_under_box(&box);
  // Both exits go through here, so the screen under the box, the field width and the colours are
  // put back each time.
  auto leave = [&](int result) {
    if (saved) restore_under_box(&box);
    ui_settings.field_width = width;
    set_text_colors(fg, bg);
    return result;
  };
  constexpr char prompt[] = "File Name : ";
  const int prompt_length = static_cast<int>(sizeof prompt - 1);
  for (;;) {
    const int x = draw_box(&box);
    const int y = box.top + 1 + ui_settings.line_height;
    text_printf(x, y, "%s", prompt);
    // The prompt takes up part of the box line, so the edit field gets what is left.
    ui_settings.field_width -= prompt_length;
    // One less than the buffer leaves room for the terminating zero.
    const int edited = edit_field(x + prompt_length * ui_settings.char_width, y,
                                  list_path_size - 1, 0, mi_string, list_path);
    if (edited <= 0) return leave(0);  // Esc, or quit
    trim_trailing(list_path);
    if (list_path[0] == 0) {
      decide(0, 2, "You must input a valid file name", "Press and key to try again");
      continue;
    }
    if (plat::file_exists(list_path) &&
        !decide(1, 3, list_path, "already exist.", "Do you want to overwrite it ?"))
      continue;
    // Opening for writing replaces the file; when that fails the old one is still there.
    if (!write_list_file(list_path)) {
      decide(0, 2, "Sorry, cannot open the file", "Please try a different name");
      continue;
    }
    return leave(1);
  }
}

// Any result other than 0 would do for run_dialogs, which then opens the dialog of the type now
// chosen.
int display_type_hook(void*) { return 2161; }

// Infinity also becomes 1. The ratio is a divisor in derive, and the begins are divisors in
// generate, so these values must stay finite and above 0.
int positive_float_hook(void* value) {
  auto* v = static_cast<float*>(value);
  // Not a number (typed "nan") counts as not positive.
  if (!(*v > 0) || !std::isfinite(*v)) *v = 1;
  return 0;
}

// The chosen DP frequency counts for data formats 1 to 3. The others use row 0, which is 2F1-F2.
int dp_freq_index() {
  const int format = data_format.at;
  if (format < 1 || format > 3) return 0;
  return dpftype.at >= 0 && dpftype.at < dp_freq_choices ? dpftype.at : 0;
}

double dp_freq(double F1, double F2) {
  const dp_pair& p = dp_freq_pairs[dp_freq_index()];
  return p.c1 * F1 + p.c2 * F2;
}

// Solves dp_freq for F1. With {3, -2}, a DP of 800 and F2 = 1000 it gives (800 + 2000) / 3 =
// 933.3. The zero test guards the division should a row without F1 be added.
double f1_for_dp(double fdp, double F2) {
  const dp_pair& p = dp_freq_pairs[dp_freq_index()];
  return p.c1 == 0 ? 0 : (fdp - p.c2 * F2) / p.c1;
}

// ---- dialog tables ---------------------------------------------------------------------

namespace {
// The tables below hold addresses inside list_gen, so edits land there directly and stay from one
// dialog to the next.
list_generator_values& G = list_gen;

// Every type dialog begins with the Display Type row and has the Level Unit row.
constexpr menu_item display_type_row() {
  return {"D&isplay Type =", &display_type, mi_choice, 12, 0, on, display_type_hook};
}
constexpr menu_item level_unit_row() {
  return {"Level &Unit =", &level_unit, mi_choice, 3, 0, on, nullptr};
}
// Closes each table, so it must remain the last row.
constexpr menu_item end_row() { return {nullptr, nullptr, 0, 0, 0, 0, nullptr}; }
}  // namespace

// Levels and time have begin rows alone; derive copies them to the ends and works out F1 from the
// ratio.
menu_item list_f2_items[] = {
    display_type_row(),
    {"F2/F1 R&atio :", &G.ratio, mi_float, 6, 3, on, positive_float_hook},
    {"F2 Frequency &Begin (Hz) :", &G.F2_begin, mi_float, 8, 1, on, positive_float_hook},
    {"F2 Frequency &End (Hz) :", &G.F2_end, mi_float, 8, 1, on, positive_float_hook},
    {"&Points per Octave :", &G.points_per_octave, mi_int, 6, 0, on, positive_int_hook},
    {"L&1 Level (dB) :", &G.L1_begin, mi_float, 6, 1, on, nullptr},
    {"L&2 Level (dB) :", &G.L2_begin, mi_float, 6, 1, on, nullptr},
    level_unit_row(),
    {"Average &Time (sec) :", &G.T_begin, mi_float, 6, 1, on, positive_float_hook},
    end_row()};

// The step is typed as a positive size, and derive turns its sign when the end lies below the
// begin.
menu_item list_f1_items[] = {
    display_type_row(),
    {"F1 Frequency &Begin (Hz) :", &G.F1_begin, mi_float, 8, 1, on, positive_float_hook},
    {"F1 Frequency &End (Hz) :", &G.F1_end, mi_float, 8, 1, on, positive_float_hook},
    {"F1 Frequency &Step (Hz) :", &G.F1_step, mi_float, 8, 1, on, positive_float_hook},
    {"&F2 Frequency (Hz) :", &G.F2_begin, mi_float, 8, 1, on, positive_float_hook},
    {"L&1 Level (dB) :", &G.L1_begin, mi_float, 6, 1, on, nullptr},
    {"L&2 Level (dB) :", &G.L2_begin, mi_float, 6, 1, on, nullptr},
    level_unit_row(),
    {"Average &Time (sec) :", &G.T_begin, mi_float, 6, 1, on, positive_float_hook},
    end_row()};

// Shared by the L2, L1 and L3 list types. The levels have no hook because 0 and negative dB values
// are valid.
menu_item list_level_items[] = {
    display_type_row(),
    {"&F2 Frequency (Hz) :", &G.F2_begin, mi_float, 8, 1, on, positive_float_hook},
    {"F2/F1 R&atio :", &G.ratio, mi_float, 6, 3, on, positive_float_hook},
    {"L1 Level &Begin (dB) :", &G.L1_begin, mi_float, 6, 1, on, nullptr},
    {"L1 Level &End (dB) :", &G.L1_end, mi_float, 6, 1, on, nullptr},
    {"L2 Level Be&gin (dB) :", &G.L2_begin, mi_float, 6, 1, on, nullptr},
    {"L2 Level En&d (dB) :", &G.L2_end, mi_float, 6, 1, on, nullptr},
    level_unit_row(),
    {"Number of &Conditions :", &G.conditions, mi_int, 6, 0, on, positive_int_hook},
    {"Average &Time (sec) :", &G.T_begin, mi_float, 6, 1, on, positive_float_hook},
    end_row()};

menu_item list_trial_items[] = {
    display_type_row(),
    {"F2/F1 R&atio :", &G.ratio, mi_float, 6, 3, on, positive_float_hook},
    {"F2 Fre&quency Begin (Hz) :", &G.F2_begin, mi_float, 8, 1, on, positive_float_hook},
    {"F2 Freq&uency End (Hz) :", &G.F2_end, mi_float, 8, 1, on, positive_float_hook},
    {"L1 Level &Begin (dB) :", &G.L1_begin, mi_float, 6, 1, on, nullptr},
    {"L1 Level &End (dB) :", &G.L1_end, mi_float, 6, 1, on, nullptr},
    {"L2 Level Be&gin (dB) :", &G.L2_begin, mi_float, 6, 1, on, nullptr},
    {"L2 Level En&d (dB) :", &G.L2_end, mi_float, 6, 1, on, nullptr},
    level_unit_row(),
    {"Number of &Conditions :", &G.conditions, mi_int, 6, 0, on, positive_int_hook},
    {"Average &Time Begin (sec) :", &G.T_begin, mi_float, 6, 1, on, positive_float_hook},
    {"Average Ti&me End (sec) :", &G.T_end, mi_float, 6, 1, on, positive_float_hook},
    end_row()};

// There is no F1 frequency row: generate_fd finds F1 from the two ratios. make_param_list gives up
// without a list unless the stop ratio is below 1.
menu_item list_fd_items[] = {
    display_type_row(),
    {"F2 Frequency &Begin (Hz):", &G.F2_begin, mi_float, 8, 1, on, positive_float_hook},
    {"F2 Frequency &End (Hz) :", &G.F2_end, mi_float, 8, 1, on, positive_float_hook},
    {"F2 &Points per Octave :", &G.points_per_octave, mi_int, 6, 0, on, positive_int_hook},
    {"F1 Points per &Octave :", &G.f1_points_per_octave, mi_int, 6, 0, on, positive_int_hook},
    {"F&d/F2 Start Ratio :", &G.fd_start_ratio, mi_float, 6, 3, on, positive_float_hook},
    {"&Fd/F2 Stop Ratio :", &G.fd_stop_ratio, mi_float, 6, 3, on, positive_float_hook},
    {"L&1 Level (dB) :", &G.L1_begin, mi_float, 6, 1, on, nullptr},
    {"L&2 Level (dB) :", &G.L2_begin, mi_float, 6, 1, on, nullptr},
    level_unit_row(),
    {"Average &Time (sec) :", &G.T_begin, mi_float, 6, 1, on, positive_float_hook},
    end_row()};

// Shown once after the type dialogs, whatever the type. Several rows edit the same variables that
// the directives of a list file set.
menu_item list_common_items[] = {
    {"&Noise (dB) :", &G.Noise, mi_float, 6, 1, on, nullptr},
    {"&S/N Ratio (dB) :", &G.SNR, mi_float, 6, 1, on, nullptr},
    {"&Repeat :", &repeats, mi_int, 6, 0, on, positive_int_hook},
    {"NNS&B :", &dpoae_work.nnsb, mi_short, 6, 0, on, nullptr},
    {"Data &Format Type =", &data_format, mi_choice, 10, 0, on, nullptr},
    {"Save Response &Binary =", &save_binary, mi_choice, 3, 0, on, nullptr},
    {"&DP Octave =", &dp_octave, mi_choice, 1, 0, on, nullptr},
    end_row()};

}  // namespace kivo
