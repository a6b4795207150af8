// The settings file, its tokenizer, the defaults and the count file.
#include "vesk/settings.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dsp/count_file.h"
#include "dsp/file_names.h"
#include "dsp/find_file.h"
#include "framework/printer.h"
#include "framework/printer_keys.h"
#include "platform/crt.h"
#include "vesk/options.h"
#include "vesk/startup.h"

namespace vesk {

// ---- tokenizer -------------------------------------------------------------------------

char line_buffer[line_size];
// Every caller shares this one token: next_token overwrites it, and match tables, letter tests and
// section handlers read it. Anything needed from the current token has to be taken before the next
// call.
char tokstr[token_size];
// True when the last token was longer than tokstr can hold. It belongs to that token alone, since
// next_token clears it at each call.
bool token_cut = false;

namespace {
int cursor = 0;    // where the next token starts
int line_end = 0;  // the line's length, at most line_size

// A tab is not a blank here but a separator, and the difference matters: next_token lets spaces
// stand inside a value, while a tab ends it.
bool is_blank(char c) { return c == ' '; }
// The cast keeps characters above 127 from reaching toupper as negative numbers, for which it is
// undefined.
int upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }

// The loop ends at the shorter word, so both must have ended there: "rate" does not match "rates".
bool equal_ci(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (upper(*a) != upper(*b)) return false;
  }
  return *a == 0 && *b == 0;
}
}  // namespace

// The colon counts too, so a port given as "LPT1:" is read as "LPT1", and a value token cannot
// contain a colon or an equals sign.
int is_separator(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == '=' || c == ':';
}

// Cuts the line in place at the first semicolon or line end, then trims the blanks before it:
// "rate = 32000  ; x" becomes "rate = 32000". The trimming is needed because next_token(0) keeps
// spaces, which would otherwise end up in file names. A semicolon cannot be quoted.
void cut_comment(char* line) {
  size_t n = std::strcspn(line, ";\r\n");
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) --n;
  line[n] = 0;
}

// With reset set, starts at the head of line_buffer and ends the token at a space as well; without
// it, goes on from the cursor and keeps inner spaces. "list = my set.txt" thus gives "list", then
// "my set.txt". When nothing is left the token is empty.
char* next_token(int reset) {
  if (reset) {
    cursor = 0;
    // The length is measured only here, so the line must be in its final form, with its comment
    // cut, before the call with reset.
    line_end = static_cast<int>(strnlen(line_buffer, line_size - 1));
  }
  while (cursor < line_end &&
         (is_separator(line_buffer[cursor]) || is_blank(line_buffer[cursor]))) {
    ++cursor;
  }
  int n = 0;
  token_cut = false;
  // The cursor stops on the character that ended the token, not after it; rest_of_line relies on
  // that to find the separators.
  while (cursor < line_end && !is_separator(line_buffer[cursor]) &&
         !(reset && is_blank(line_buffer[cursor]))) {
    // An over-long token keeps its head; its tail is skipped so that it is not read as
    // the next token.
    if (n < token_size - 1) tokstr[n++] = line_buffer[cursor];
    else token_cut = true;
    ++cursor;
  }
  tokstr[n] = 0;
  return tokstr;
}

// Unlike a token, the rest keeps its separators: after the key of "Label=Room 2: left" it is "Room
// 2: left". The cursor does not move, and the result points into line_buffer, so it holds only
// until the next line is read.
char* rest_of_line() {
  int i = cursor;
  while (i < line_end && is_separator(line_buffer[i])) ++i;
  return line_buffer + i;
}

// Returns the position counted from 1, which leaves 0 for no match. The table must end with an
// empty string or a null pointer; an empty word matches nothing.
int match_keyword(const char* word, const char* const* table) {
  while (is_blank(*word)) ++word;
  for (int i = 0; table[i] != nullptr && table[i][0] != 0; ++i) {
    if (equal_ci(word, table[i])) return i + 1;
  }
  return 0;
}

bool read_line(std::FILE* file) {
  if (!std::fgets(line_buffer, line_size, file)) {
    line_buffer[0] = 0;
    return false;
  }
  const size_t n = std::strlen(line_buffer);
  // A full buffer without a newline means that the line was longer. Its remainder is read and
  // dropped, else it would come back as a line of its own and could be taken for a key.
  if (n == static_cast<size_t>(line_size - 1) && line_buffer[n - 1] != '\n') {
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
    }
  }
  return true;
}

// ---- records and their defaults --------------------------------------------------------

sensitivities stored_sensitivities = {0.5f, 0, 0, 0, 5.0f, 5.0f};
// Copied once at program start. The settings file and set_defaults change stored_sensitivities
// only, so later values do not reach this copy by themselves.
sensitivities working_sensitivities = stored_sensitivities;
hearing_settings_record hearing_settings{};
probe_settings_record probe_settings{};
tone_settings_record tone_settings{};
// 0 stands for no value from the file, as refresh_rule lets only values above 0 and below 600
// through.
float refresh_time = 0;
char dsp_code[dsp_code_size] = "ASIO";
// Largest size the [PROBE] and [TONE] sections accept. It is looked at when the key is read, so a
// change has no effect on sizes already stored.
int size_limit = 16384;

int serials[3] = {0, 0, 0};
const char count_file_name[] = "vesk.cnt";

namespace {
struct initial_values {
  initial_values() { set_defaults(); }
};
// Fills the records during static initialisation, so they hold defaults even when no settings file
// is found. It has to stay below the records, because objects of one source file are initialised
// in the order of their definition.
const initial_values initial_values_instance;
}  // namespace

// read_settings does not call this: a key that is absent or refused leaves its field as it was, so
// a fresh start needs the defaults set first and the file read after.
void set_defaults() {
  sensitivities& s = stored_sensitivities;
  s.AD = 0;
  s.DA1 = 0;
  s.DA2 = 0;
  s.LS1 = 5.0f;
  s.LS2 = 5.0f;

  hearing_settings_record& h = hearing_settings;
  h.Level_start = 40;
  h.Level_step = 5;
  h.Level_end = 5;
  h.Tone_duration = 0.5f;
  h.ramp = 10;
  h.Freq_start = 500;
  h.Freq_stop = 8000;
  h.Min_gap = 0.5f;
  h.Max_gap = 1.0f;
  h.Response_time = 2.0f;
  h.Min_sd = 3.0f;
  h.limit = 10;
  h.MinFz = 3000;
  h.MaxFz = 13000;
  h.MinLev = -60;
  h.MaxLev = 90;
  h.Obn_max = 4000;
  h.Per_octave = 1;
  h.Max_trials = 20;
  h.Protocol = 1;
  h.hfthr = 0;
  h.list[0] = 0;

  probe_settings_record& p = probe_settings;
  p.rate = 32000;
  p.size = 2048;
  p.FFTkHz = 10;
  p.FFTdB = 40;
  p.FFTref = 1;
  p.chk_skps = 0;
  p.chk_swps = 10;
  p.cal_skps = 2;
  p.cal_swps = 50;
  p.cal_sets = 10;
  p.Niter = 100;
  p.Ncav = 5;
  p.Atten = 10;
  p.temp = 25;
  p.diacav = 0.8f;
  p.Max_Len = 12;
  p.limit = 0;
  p.minres = 10;
  p.f1_erf = 500;
  p.f2_erf = 8000;
  p.seed = 68131;
  plat::copy_text(p.Calibrate, "~lsw");
  p.lentst = 6.04;
  p.scope = 2048;

  tone_settings_record& t = tone_settings;
  t.rate = 32000;
  t.size = 2048;
  t.skips = 1;
  t.FFTkHz = 8;
  t.FFTdB = 80;
  t.frequency = 1000;
  t.level = 65;
  t.duration = 1.0f;
  t.ramp = 10;

  refresh_time = 0;
  plat::copy_text(dsp_code, "ASIO");
  reset_choices();
}

// ---- section tables and rules ----------------------------------------------------------

namespace {
// Numbers the fields can hold: anything else (infinities, NaN, values beyond the field's
// range) is outside every key's rule.
bool finite_float(double v) { return std::isfinite(v) && std::fabs(v) <= 3.4e38; }
bool fits_int(double v) { return std::isfinite(v) && v > INT_MIN - 1.0 && v < INT_MAX + 1.0; }

// A refused value leaves the field unchanged. The range test comes before the cast, since
// converting a double beyond the float range is undefined.
void set_float(float& field, double v, bool (*rule)(double)) {
  if (finite_float(v) && rule(v)) field = static_cast<float>(v);
}
// The value truncated to an integer, when the rule holds for it and the field holds it.
template <class T>
void set_int(T& field, double v, bool (*rule)(long long), long long most = INT_MAX) {
  if (!fits_int(v)) return;
  // Truncation comes before the rule, so 20.7 is stored as 20, and 0.9 fails positive_int because
  // it has become 0.
  const long long x = static_cast<long long>(v);
  // A two-byte field gets the range of a 16-bit integer, so that the final cast cannot wrap: 40000
  // is refused there instead of turning negative.
  const long long least = sizeof(T) == 2 ? -32768 : INT_MIN;
  const long long top = sizeof(T) == 2 ? 32767 : INT_MAX;
  if (x < least || x > top || x > most || !rule(x)) return;
  field = static_cast<T>(x);
}
// N comes from the array itself, so field must be a real array, not a pointer. The value must be
// the current token, because token_cut speaks of that one.
template <size_t N>
void set_text(char (&field)[N], const char* value) {
  // A name that does not fit is refused: cut, it would name another file.
  if (token_cut || std::strlen(value) >= N) return;
  std::memcpy(field, value, std::strlen(value) + 1);
}

// Accepts each number that finite_float lets through, negative ones included, as levels in dB
// need.
bool any(double) { return true; }
bool positive(double v) { return v > 0; }
bool not_negative(double v) { return v >= 0; }
bool refresh_rule(double v) { return v > 0 && v < 600; }
bool any_int(long long) { return true; }
bool positive_int(long long x) { return x > 0; }
bool not_negative_int(long long x) { return x >= 0; }
bool at_least_100_int(long long x) { return x >= 100; }

// Looks at tokstr without regard to the token's length. Behind the terminating zero lie remains of
// earlier tokens, so callers test the earlier letters before asking for a later one.
char letter(int i) { return static_cast<char>(upper(tokstr[i])); }
// Only the first letter counts, in either case; an empty value or another word is a no.
bool yes() { return letter(0) == 'Y'; }

// The position, counted from 1, is the section number that also indexes key_tables and handlers,
// so the three lists must keep the same order. The brackets are part of the word.
const char* const section_names[] = {"[SYSTEM]", "[PRINTER]", "[HEARING]", "[PROBE]",
                                     "[TONE]", ""};

// In this and the following enumerations the values run from 1 in the order of the name table
// below, as match_keyword counts. A key added to one must go to the same place in the other, else
// each later name would act as its neighbour.
enum system_key {
  sk_MP = 1, sk_AD, sk_DA1, sk_DA2, sk_LS1, sk_LS2, sk_Refresh, sk_DSP_code, sk_VARN,
  sk_AD_TYPE, sk_DSP
};
const char* const system_keys[] = {
    "MP_sensitivity", "AD_sensitivity", "DA1_sensitivity", "DA2_sensitivity",
    "LS1_sensitivity", "LS2_sensitivity", "Refresh", "DSP_code", "VARN", "AD_TYPE", "DSP", ""};

enum printer_key { pk_Port = 1, pk_Type, pk_Orient, pk_Label };
const char* const printer_keys[] = {"Port", "Type", "Orient", "Label", ""};

enum hearing_key {
  hk_list = 1, hk_limit, hk_Level_start, hk_Level_step, hk_Level_end, hk_Freq_start,
  hk_Freq_stop, hk_Per_octave, hk_Tone_duration, hk_Min_gap, hk_Max_gap, hk_Response_time,
  hk_Max_trials, hk_Min_sd, hk_Simulate, hk_Algo, hk_Task, hk_Random, hk_Connect, hk_MinFz,
  hk_MaxFz, hk_Obn_max, hk_Cond_THL, hk_Protocol, hk_scope, hk_hfthr, hk_Freq_set,
  hk_MinLev, hk_MaxLev, hk_ramp
};
const char* const hearing_keys[] = {
    "list", "limit", "Level_start", "Level_step", "Level_end", "Freq_start", "Freq_stop",
    "Per_octave", "Tone_duration", "Min_gap", "Max_gap", "Response_time", "Max_trials",
    "Min_sd", "Simulate", "Algo", "Task", "Random", "Connect", "MinFz", "MaxFz", "Obn_max",
    "Cond_THL", "Protocol", "scope", "hfthr", "Freq_set", "MinLev", "MaxLev", "ramp", ""};

enum probe_key {
  rk_rate = 1, rk_sweeps, rk_sets, rk_size, rk_mode, rk_Calibrate, rk_limit, rk_Target,
  rk_FFTkHz, rk_FFTdB, rk_FFTref, rk_chk_swps, rk_Atten, rk_diacav, rk_temp, rk_Niter,
  rk_Ext_Iter, rk_Max_Len, rk_Ncav, rk_chk_skps, rk_cal_skps, rk_cal_swps, rk_cal_sets,
  rk_minres, rk_Iterate, rk_Crosstalk, rk_Debug, rk_f1_erf, rk_f2_erf, rk_lentst, rk_scope,
  rk_seed
};
const char* const probe_keys[] = {
    "rate", "sweeps", "sets", "size", "mode", "Calibrate", "limit", "Target", "FFTkHz",
    "FFTdB", "FFTref", "chk_swps", "Atten", "diacav", "temp", "Niter", "Ext_Iter", "Max_Len",
    "Ncav", "chk_skps", "cal_skps", "cal_swps", "cal_sets", "minres", "Iterate", "Crosstalk",
    "Debug", "f1_erf", "f2_erf", "lentst", "scope", "seed", ""};

enum tone_key { nk_rate = 1, nk_size, nk_frequency, nk_level, nk_duration, nk_ramp, nk_skips };
// The record's FFTkHz and FFTdB have no name here, so the settings file cannot change them.
const char* const tone_keys[] = {"rate", "size", "frequency", "level", "duration", "ramp",
                                 "skips", ""};

// Entry 0 is null because section numbers start at 1 and 0 means no section.
const char* const* const key_tables[] = {nullptr, system_keys, printer_keys, hearing_keys,
                                         probe_keys, tone_keys};
using section_handler = void (*)(int, double);
const section_handler handlers[] = {nullptr, system_section, printer_section,
                                    hearing_section, probe_section, tone_section};
}  // namespace

int find_section() { return match_keyword(tokstr, section_names); }

// Refuses numbers outside the five sections, which would read the null entry or go past the table.
int find_key(int section) {
  if (section < 1 || section > 5) return 0;
  return match_keyword(tokstr, key_tables[section]);
}

// As in the other handlers, v is the number read from the value and tokstr still holds its text.
// Text that is no number arrives as 0, which the rule positive refuses.
void system_section(int key, double v) {
  sensitivities& s = stored_sensitivities;
  switch (key) {
    case sk_MP: set_float(s.MP, v, positive); break;
    case sk_AD: set_float(s.AD, v, positive); break;
    case sk_DA1: set_float(s.DA1, v, positive); break;
    case sk_DA2: set_float(s.DA2, v, positive); break;
    case sk_LS1: set_float(s.LS1, v, positive); break;
    case sk_LS2: set_float(s.LS2, v, positive); break;
    case sk_Refresh: set_float(refresh_time, v, refresh_rule); break;
    case sk_DSP_code: set_text(dsp_code, tokstr); break;
    default: break;  // VARN, AD_TYPE, DSP: no effect
  }
}

void printer_section(int key, double) {
  switch (key) {
    case pk_Port:
      if (tokstr[0] != 0 && !token_cut) set_print_port(tokstr);
      break;
    case pk_Type: set_print_type_by_name(tokstr); break;
    case pk_Orient: set_print_orientation_by_name(tokstr); break;
    case pk_Label:
      // The value token has already been consumed, and it would have ended at a colon. Reading the
      // key again puts the cursor back behind it, so that the label is taken whole.
      next_token(1);
      set_print_label(rest_of_line());
      break;
    default: break;
  }
}

void hearing_section(int key, double v) {
  hearing_settings_record& h = hearing_settings;
  switch (key) {
    case hk_list: set_text(h.list, tokstr); break;
    case hk_limit: set_float(h.limit, v, any); break;
    case hk_Level_start: set_float(h.Level_start, v, any); break;
    case hk_MinLev: set_float(h.MinLev, v, any); break;
    case hk_MaxLev: set_float(h.MaxLev, v, any); break;
    // The staircase of next_level moves by this step: 0 would hold it at one level and a negative
    // step would reverse it.
    case hk_Level_step: set_float(h.Level_step, v, positive); break;
    case hk_Level_end: set_float(h.Level_end, v, positive); break;
    case hk_Freq_start: set_float(h.Freq_start, v, positive); break;
    case hk_Freq_stop: set_float(h.Freq_stop, v, positive); break;
    case hk_Tone_duration: set_float(h.Tone_duration, v, positive); break;
    case hk_Min_gap: set_float(h.Min_gap, v, positive); break;
    case hk_Max_gap: set_float(h.Max_gap, v, positive); break;
    case hk_Response_time: set_float(h.Response_time, v, positive); break;
    // next_trial stops once this exceeds the posterior's deviation. The first recorded trial still
    // sees the flat posterior over 151 hypotheses, with a deviation of sqrt((151 * 151 - 1) / 12),
    // about 43.6 dB, so a larger value ends a frequency after one trial.
    case hk_Min_sd: set_float(h.Min_sd, v, positive); break;
    case hk_MinFz: set_float(h.MinFz, v, positive); break;
    case hk_MaxFz: set_float(h.MaxFz, v, positive); break;
    case hk_Obn_max: set_float(h.Obn_max, v, positive); break;
    case hk_ramp: set_float(h.ramp, v, not_negative); break;
    case hk_Per_octave: set_int(h.Per_octave, v, positive_int); break;
    // With less than 1, next_trial would refuse even trial 0.
    case hk_Max_trials: set_int(h.Max_trials, v, positive_int); break;
    case hk_Protocol: set_int(h.Protocol, v, positive_int); break;
    // Goes to the same field as scope in [PROBE]; when both are given, the later line in the file
    // wins.
    case hk_scope: set_int(probe_settings.scope, v, positive_int); break;
    case hk_Simulate: simulate_listener.at = yes() ? 1 : 0; break;
    // The numbers are those of procedure_rule. ML and MEER share their first letter, so the second
    // decides; a word with another first letter leaves the choice as it was.
    case hk_Algo:
      if (letter(0) == 'M') procedure.at = letter(1) == 'L' ? 0 : 1;
      else if (letter(0) == 'U') procedure.at = 2;
      else if (letter(0) == 'A') procedure.at = 3;
      break;
    // "Y/N" gives task_yes_no; any other word, even an empty one, gives task_two_afc.
    case hk_Task: task.at = yes() ? 0 : 1; break;
    case hk_Random: random_order.at = yes() ? 1 : 0; break;
    case hk_Connect: connect.at = yes() ? 1 : 0; break;
    case hk_hfthr: h.hfthr = yes() ? 1 : 0; break;
    case hk_Cond_THL:
      // The third letter: TTH or THL (a shorter word has none).
      conductance.at = (tokstr[0] && tokstr[1] && letter(2) == 'H') ? 0 : 1;
      break;
    case hk_Freq_set:
      switch (letter(0)) {
        case 'C': frequency_set.at = 0; break;
        case 'N': frequency_set.at = 2; break;
        case 'W': frequency_set.at = 4; break;
        case 'O': frequency_set.at = 5; break;
        case 'S':
          if (letter(1) == 'T') frequency_set.at = 1;
          else if (letter(1) == 'I') frequency_set.at = 3;
          break;
        default: break;
      }
      break;
    default: break;
  }
}

void probe_section(int key, double v) {
  probe_settings_record& p = probe_settings;
  switch (key) {
    case rk_rate: set_int(p.rate, v, at_least_100_int); break;
    // Two names for one field, as with sets and cal_sets below; the later line wins.
    case rk_sweeps:
    case rk_cal_swps: set_int(p.cal_swps, v, positive_int); break;
    case rk_sets:
    case rk_cal_sets: set_int(p.cal_sets, v, positive_int); break;
    // A size above size_limit is refused, not reduced to the limit: with 16384, a value of 32768
    // leaves the old size.
    case rk_size: set_int(p.size, v, positive_int, size_limit); break;
    case rk_Calibrate: set_text(p.Calibrate, tokstr); break;
    case rk_limit: set_float(p.limit, v, any); break;
    case rk_FFTkHz: set_int(p.FFTkHz, v, positive_int); break;
    case rk_FFTdB: set_int(p.FFTdB, v, positive_int); break;
    // An unknown word changes nothing here, whereas in Ext_Iter and Iterate below it selects 0.
    case rk_FFTref:
      if (letter(0) == 'S') p.FFTref = 0;
      else if (letter(0) == 'L') p.FFTref = 1;
      break;
    case rk_chk_swps: set_int(p.chk_swps, v, positive_int); break;
    case rk_Atten: set_float(p.Atten, v, positive); break;
    case rk_diacav: set_float(p.diacav, v, positive); break;
    case rk_temp: set_float(p.temp, v, positive); break;
    case rk_Niter: set_int(p.Niter, v, positive_int); break;
    case rk_Ext_Iter:
      also_iterate.at = (letter(0) == 'Y' || letter(0) == 'T') ? 1 : letter(0) == 'S' ? 2 : 0;
      break;
    case rk_Max_Len: set_float(p.Max_Len, v, positive); break;
    case rk_Ncav: set_int(p.Ncav, v, positive_int); break;
    case rk_chk_skps: set_int(p.chk_skps, v, positive_int); break;
    case rk_cal_skps: set_int(p.cal_skps, v, positive_int); break;
    case rk_minres: set_float(p.minres, v, any); break;
    case rk_Iterate: iterate_length.at = yes() ? 1 : letter(0) == 'M' ? 2 : 0; break;
    case rk_Crosstalk: crosstalk.at = yes() ? 1 : 0; break;
    case rk_Debug: debug_output.at = yes() ? 1 : 0; break;
    case rk_f1_erf: set_float(p.f1_erf, v, any); break;
    case rk_f2_erf: set_float(p.f2_erf, v, any); break;
    case rk_lentst:
      // Set directly, with finiteness as the only condition, so zero and negative values pass.
      if (std::isfinite(v)) p.lentst = v;
      break;
    case rk_scope: set_int(p.scope, v, positive_int); break;
    case rk_seed: set_int(p.seed, v, any_int); break;
    default: break;  // mode, Target: no effect
  }
}

void tone_section(int key, double v) {
  tone_settings_record& t = tone_settings;
  switch (key) {
    case nk_rate: set_int(t.rate, v, at_least_100_int); break;
    case nk_size: set_int(t.size, v, positive_int, size_limit); break;
    case nk_frequency: set_float(t.frequency, v, positive); break;
    case nk_level: set_float(t.level, v, positive); break;
    case nk_duration: set_float(t.duration, v, positive); break;
    case nk_ramp: set_float(t.ramp, v, not_negative); break;
    // Zero is a valid count here, unlike the skips of the probe section, which must be positive.
    case nk_skips: set_int(t.skips, v, not_negative_int); break;
    default: break;
  }
}

// ---- reading ---------------------------------------------------------------------------

void read_settings() {
  // The search works on a copy: the name the user gave stays, so that File New looks for
  // it again the same way.
  char found[1024];
  plat::copy_text(found, settings_file_name);
  // Without a file the function returns silently and all values stay as they are.
  if (!find_file(found, sizeof found, program_folder.c_str())) return;
  std::FILE* file = plat::open_regular_file(found);
  if (!file) return;

  int section = 0;
  // Skips everything before the first known section name, since a key means nothing without its
  // section. At the end of the file section is still 0 and the second loop does not run.
  while (section == 0 && read_line(file)) {
    cut_comment(line_buffer);
    next_token(1);
    section = find_section();
  }
  while (section != 0 && read_line(file)) {
    cut_comment(line_buffer);
    next_token(1);
    if (tokstr[0] == 0) continue;
    // Section names are tried before keys, on the same token; sections may come in any order and
    // more than once.
    if (const int s = find_section()) {
      section = s;
      continue;
    }
    // The key must be looked up before the next call, which replaces tokstr with the value.
    const int key = find_key(section);
    next_token(0);
    // atof reads the leading number and ignores what follows, so "2000 Hz" gives 2000. Infinities
    // and NaN can come out of it too; the setters refuse them.
    const double value = std::atof(tokstr);
    if (key != 0) handlers[section](key, value);
  }
  std::fclose(file);
}

// ---- count file ------------------------------------------------------------------------

void read_count_file() {
  // The presence test never finds the file, so the serials start at 0 at every start and
  // the date-stamped names rely on skipping the names that exist.
  for (int& s : serials) s = 0;
  if (file_present(count_file_name)) read_serials(count_file_name, serials, 3);
}

// The 3 is the length of serials and must agree with the count in read_count_file.
void write_count_file() { write_serials(count_file_name, serials, 3); }

}  // namespace vesk
