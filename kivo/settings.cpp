// The settings file, its tokenizer and keyword matcher, the defaults and the count file.
#include "kivo/settings.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dsp/count_file.h"
#include "dsp/file_names.h"
#include "dsp/find_file.h"
#include "framework/printer.h"
#include "framework/printer_keys.h"
#include "kivo/menus.h"
#include "kivo/options.h"
#include "platform/crt.h"

namespace kivo {

// ---- tokenizer -------------------------------------------------------------------------

char line_buffer[line_size];
// Holds one token at a time: each next_token call overwrites it, so a key has to be looked up
// before its value is fetched, and a text value copied before the next call.
char tokstr[token_size];

namespace {
// Both positions are offsets into line_buffer and are reset only by next_token with a nonzero
// argument. Reading a new line does not touch them, so that call has to follow each read_line
// before any other tokenizer function is used.
int cursor = 0;    // where the next token starts
int line_end = 0;  // the line's end (trailing separators cut)
// Belongs to the token now in tokstr. Text values are refused while it is set, because a shortened
// file name could name some other file.
bool token_cut = false;  // the current token lost its tail to the token buffer

bool is_blank(char c) { return c == ' '; }

// The cast matters because toupper is undefined for negative arguments, which a plain char above
// 127 can be.
int upper(char c) { return std::toupper(static_cast<unsigned char>(c)); }

// The word begins with the first n characters of entry, compared without regard to case.
bool begins_with(const char* word, const char* entry, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // The test for 0 stops at the end of a word shorter than the entry, so nothing is read past
    // its terminator. With n = 0 the loop does not run and the result is true, which is why
    // match_keyword never passes an empty entry.
    if (word[i] == 0 || upper(word[i]) != upper(entry[i])) return false;
  }
  return true;
}
}  // namespace

// A blank is deliberately not in this set: blanks inside a token are kept and only those around it
// are dropped, so a value such as "F2 frequency" arrives as one token.
int is_separator(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == '=' || c == ':';
}

// A nonzero argument starts on the line now in line_buffer, 0 goes on behind the token before. For
// "rate = 32000" the first call reads "rate " up to the '=' and trims it to "rate"; the second
// skips the '=' and the blank and gives "32000". When the line is used up, the result is an empty
// string, not null.
char* next_token(int first) {
  if (first) {
    // Makes the strlen below end inside the buffer whatever was put there.
    line_buffer[line_size - 1] = 0;
    cursor = 0;
    line_end = static_cast<int>(std::strlen(line_buffer));
  }
  while (cursor < line_end && is_separator(line_buffer[cursor])) ++cursor;
  while (cursor < line_end && is_blank(line_buffer[cursor])) ++cursor;
  // The cut is written into line_buffer itself, so rest_of_line, which goes by the terminator,
  // ends at the same place. Stopping at the cursor lets a line of nothing but separators give an
  // empty token.
  while (line_end > cursor && is_separator(line_buffer[line_end - 1])) {
    line_buffer[--line_end] = 0;
  }
  int n = 0;
  // An over-long token keeps its head; its tail is skipped so that it is not taken for
  // the next token (a key's tail read as its value).
  token_cut = false;
  while (cursor < line_end && !is_separator(line_buffer[cursor])) {
    // One place stays free for the terminator. The cursor moves on even when the character is not
    // stored, so the next call starts behind the whole token.
    if (n < token_size - 1) tokstr[n++] = line_buffer[cursor];
    else token_cut = true;
    ++cursor;
  }
  while (n > 0 && is_blank(tokstr[n - 1])) --n;
  tokstr[n] = 0;
  return tokstr;
}

// Gives what follows the current token without splitting it further and without moving the cursor.
// Separators in front are skipped but blanks are not: after the key of "Label: a:b" the result is
// " a:b". The pointer leads into line_buffer and is good only until the next line is read.
char* rest_of_line() {
  int i = cursor;
  while (i < line_end && is_separator(line_buffer[i])) ++i;
  char* rest = line_buffer + i;
  size_t n = std::strlen(rest);
  if (n > 0 && rest[n - 1] == '\n') rest[n - 1] = 0;
  return rest;
}

// Returns the 1-based position of the first entry that the word begins with, 0 for none. Since
// only the beginning counts, text may follow the keyword: "[TEOAE] ear" still matches "[TEOAE]".
// For the same reason an entry that is a prefix of another must stand after it, or the longer one
// is never reached. A null pointer or an empty string ends a table.
int match_keyword(const char* word, const char* const* table) {
  while (is_blank(*word)) ++word;
  for (int i = 0; table[i] != nullptr && table[i][0] != 0; ++i) {
    if (begins_with(word, table[i], std::strlen(table[i]))) return i + 1;
  }
  return 0;
}

// Keeps the newline in the buffer, where next_token cuts it as a trailing separator. False means
// end of file or a read error.
bool read_line(std::FILE* file) {
  if (!std::fgets(line_buffer, line_size, file)) {
    // Without this the line before would still be there, and a tokenizer call after the failed
    // read would take it for new input.
    line_buffer[0] = 0;
    return false;
  }
  size_t n = std::strlen(line_buffer);
  // A line longer than the buffer: the rest of it is no line of its own.
  if (n == static_cast<size_t>(line_size - 1) && line_buffer[n - 1] != '\n') {
    // An int, not a char, so that EOF stays distinct from a byte of value 255.
    int c;
    while ((c = std::fgetc(file)) != EOF && c != '\n') {
    }
  }
  return true;
}

// ---- records and their defaults --------------------------------------------------------

char settings_file_name[settings_name_size] = "kivo.ini";
int arg_count = 0;
char** arg_vector = nullptr;

io_sensitivity_record io_sensitivities = {5.0f, 0, 0, 0, 0, 5.0f, 5.0f, ""};
// A separate copy: sensitivities read from the settings file go to io_sensitivities and reach this
// record only through copy_sensitivities.
io_sensitivity_record work_sensitivities = io_sensitivities;
system_settings_record system_settings = {0.0f, "", 0, 0};
teoae_settings_record teoae_settings{};
dpoae_settings_record dpoae_settings{};
probe_settings_record probe_settings{};
tone_settings_record tone_settings{};

// The first member is the zero-based index of the chosen name, so 3 selects "+1 +1 +1 -3". The
// "mode" key accepts 0 to 5, the positions of these six names; a change of the list needs that
// range changed as well.
choice_list teoae_mode = {3, {"+1", "+1 -1", "+1 +1 -2", "+1 +1 +1 -3", "L R B",
                              "L R L R B*2", nullptr}};
choice_list dpftype = {0, {"2*F1-F2", "3*F1-2*F2", "4*F1-3*F2", "2*F2-F1", "F2-F1", nullptr}};
// The order has to agree with display_type_keys, because the position of the matched key becomes
// the index here: "L2" is the fourth key and gives index 3, "L2 level".
choice_list display_type = {0, {"F2 frequency", "F1 frequency", "Fd frequency", "L2 level",
                                "L1 level", "L3 level", "Trial sweep", nullptr}};
choice_list reduction_mode = {0, {"DP+", "DPnr1", "DPnr2", nullptr}};
// The order is tied to the letters "NHEMS" in dpoae_section: 'M' is at index 3 there and selects
// "Multi" here.
choice_list data_format = {0, {"Normal", "High Order", "Extended", "Multi", "SFOAE", nullptr}};
choice_list save_binary = {0, {"No", "Yes", nullptr}};
choice_list spec_range_type = {0, {"FIXED", "AUTO", nullptr}};
choice_list dp_octave = {0, {"0", "1", "2", nullptr}};
choice_list hpf_type = {1, {"FIXED", "AUTO", "OFF", nullptr}};
choice_list also_iterate = {0, {"Length only", "Length+T+D", "Length+R", nullptr}};
choice_list iterate_length = {1, {"No", "Yes", "Maybe", nullptr}};
choice_list crosstalk = {1, {"No", "Yes", nullptr}};
choice_list length_decrease = {0, {"No", "Yes", nullptr}};

// Keywords for the "DP_freq" key, in the order of dpftype. This table ends with an empty string,
// the choice lists with a null pointer; match_keyword stops at either.
const char* const dp_freq_names[] = {"2*F1-F2", "3*F1-2*F2", "4*F1-3*F2", "2*F2-F1", "F2-F1", ""};
const char* const display_type_keys[] = {"F2", "F1", "Fd", "L2", "L1", "L3", "Trial", ""};

int16_t display_fft_khz = 8;
int16_t display_fft_db = 80;
int filter_design_type = 1;
int filter_design_order = 3;

int teoae_counter = 0;
int dpoae_counter = 0;
int third_counter = 0;
int probe_counter = 0;
char count_file_name[128] = "kivo.cnt";

namespace {
// Values that set_defaults does not restore start as the compiled-in defaults and keep
// what the settings set until the program ends.
struct initial_values {
  // Runs during static initialisation, so the records are filled before main starts. Objects of
  // one source file are initialised in the order of their definitions, so the instance has to stay
  // below the records it fills.
  initial_values() {
    teoae_settings.Time1 = 6;
    // The window's falling ramp must end inside the default record (512 samples, 16 ms).
    teoae_settings.Time2 = 15;
    teoae_settings.Adjust = 'M';
    teoae_settings.Tolerance = 1.0f;
    teoae_settings.Trefresh = 0;
    teoae_settings.F1 = 2000;
    teoae_settings.F2 = 5656.9f;
    dpoae_settings.CalibratePhase = 1;
    dpoae_settings.scope = 8192;
    dpoae_settings.RedThr = 0;
    dpoae_settings.HPF_freq = 200;
    probe_settings.smooth = 0;
    probe_settings.write_txt = 1;
    set_defaults();
  }
};
const initial_values initial_values_instance;
}  // namespace

// Can be called again at run time to undo settings. The choice lists, the counters,
// MP_sensitivity, MP_transfer and the texts Target and thsf are left as they are.
void set_defaults() {
  // The settings file cannot produce a 0 here, since its sensitivity keys take only positive
  // values.
  io_sensitivities.AD_sensitivity = 0;
  io_sensitivities.DA1_sensitivity = 0;
  io_sensitivities.DA2_sensitivity = 0;
  io_sensitivities.LS1_sensitivity = 5.0f;
  io_sensitivities.LS2_sensitivity = 5.0f;

  teoae_settings_record& t = teoae_settings;
  t.rate = 32000;
  t.sweeps = 8;
  t.sets = 128;
  t.size = 512;
  plat::copy_text(t.stimulus, "~ssw");
  t.Limit = 1.0f;
  t.FFTkHz = 8;
  t.FFTdB = 40;
  t.FFTref = 0;
  plat::copy_text(t.Checkfit, "~ssw");
  t.chk_swps = 25;
  t.chk_atten = 10;
  t.HPF1 = 0;
  t.HPF2 = 0;

  dpoae_settings_record& d = dpoae_settings;
  // With 2048 samples per record, this rate gives records of 64 ms.
  d.rate = 32000;
  d.sweeps = 32;
  d.sets = 2;
  d.size = 2048;
  plat::copy_text(d.list, "param.lst");
  d.Limit = 2.0f;
  d.atten = 20;
  d.MinLevOrd = -40;
  d.MaxLevOrd = 80;
  d.FFTkHz = 8;
  d.FFTdB = 80;
  d.FFTref = 0;
  d.chk_swps = 4;
  d.chk_atten = 10;
  d.cal_swps = 16;
  d.nnsb = 0;
  d.skips = 1;
  d.ramp = 10;
  d.MinLevAbs = 10;
  d.MaxLevAbs = 100;
  d.MinFrqOct = -2;
  d.MaxFrqOct = 4;
  d.NIC = 1;
  plat::copy_text(d.calibrate, "~lsw");
  d.HPF1 = 0;
  d.HPF2 = 0;
  d.Level_Unit = 0;
  d.ContAv = 0;
  d.seed = 68131;
  d.NF_separation = 9.0f;
  d.NFSB = 0;
  d.modcyc = 0;
  d.modper = 0;
  // Has to come after rate, size and ramp are set, as it works from all three. It gets the
  // addresses of ramp and ramp_samples, so the ramp set above need not be the final one.
  apply_ramp_rule(d.rate, d.size, &d.ramp, &d.ramp_samples);

  probe_settings_record& p = probe_settings;
  p.FFTkHz = 10;
  p.FFTdB = 40;
  p.FFTref = 1;
  p.diacav = 0.8f;
  p.temp = 25;
  p.Niter = 100;
  p.Max_Len = 12;
  p.Ncav = 5;
  p.minres = -1000;
  p.f1_erf = 500;
  p.f2_erf = 8000;
  p.Nsrc = 2;
  p.surge = 8;

  tone_settings_record& n = tone_settings;
  n.rate = 32000;
  n.size = 2048;
  n.skips = 1;
  n.FFTkHz = 8;
  n.FFTdB = 80;
  n.FFTref = 0;
  n.frequency = 1000;
  n.level = 65;
  n.duration = 1;
  n.ramp = 10;
  n.HPF1 = 0;
  n.HPF2 = 0;
  apply_ramp_rule(n.rate, n.size, &n.ramp, &n.ramp_samples);

  display_fft_khz = 8;
  display_fft_db = 80;
  filter_design_type = 1;
  filter_design_order = 3;
}

// Copies the whole record, including the MP_transfer text, which is an array inside it.
void copy_sensitivities() {
  work_sensitivities = io_sensitivities;
}

// ---- value rules -----------------------------------------------------------------------

namespace {
// A value token is used only when it fits the field it goes to; a number that does not fit
// (or a text longer than its field) is refused like any value outside a key's rule, so no
// neighbouring value is overwritten and no value wraps around.
bool fits_int(double v) { return std::isfinite(v) && v > -2147483649.0 && v < 2147483648.0; }
bool fits_i16(double v) { return std::isfinite(v) && v > -32769.0 && v < 32768.0; }
// The limit is just below the largest float, so the conversion to float cannot overflow.
bool fits_float(double v) { return std::isfinite(v) && std::fabs(v) <= 3.4e38; }

// The rules are tested on the value as it would be stored (truncated toward zero for the
// integers), so that, for example, 0.5 sweeps is refused by "> 0" instead of storing 0.
bool any(double) { return true; }
bool positive(double x) { return x > 0; }
bool not_negative(double x) { return x >= 0; }
bool at_least_100(double x) { return x >= 100; }
// Both ends are excluded: 0 and 600 are refused and leave the time as it was.
bool below_600_s(double x) { return x > 0 && x < 600; }

// A refused value leaves the field unchanged and is not reported. The rule sees the truncated
// number: a rate of 99.9 becomes 99 and fails at_least_100.
template <class Rule>
void set_int(int& field, double v, Rule rule) {
  if (!fits_int(v)) return;
  int x = static_cast<int>(v);
  if (rule(x)) field = x;
}
// The narrower range is tested before anything is stored: 40000 sweeps are refused and do not wrap
// to a negative count.
template <class Rule>
void set_i16(int16_t& field, double v, Rule rule) {
  if (!fits_i16(v)) return;
  int x = static_cast<int>(v);
  if (rule(x)) field = static_cast<int16_t>(x);
}
// The rule is applied after narrowing to float, so a tiny number such as 1e-60, which becomes 0 as
// a float, is refused by "positive".
template <class Rule>
void set_float(float& field, double v, Rule rule) {
  if (!fits_float(v)) return;
  float x = static_cast<float>(v);
  if (rule(x)) field = x;
}
// N is the size of the field, taken from its type, so the longest text has N - 1 characters. The
// value has to be the current token, because token_cut describes only that one. An empty token is
// accepted and empties the field.
template <size_t N>
void set_text(char (&field)[N], const char* value) {
  if (token_cut || std::strlen(value) >= N) return;
  std::memcpy(field, value, std::strlen(value) + 1);
}
// The "Count" keys raise a counter.
void raise_counter(int& counter, double v) {
  if (fits_int(v) && static_cast<int>(v) > counter) counter = static_cast<int>(v);
}
char first_letter() { return tokstr[0]; }
char first_upper() { return static_cast<char>(upper(tokstr[0])); }
// A first letter from a list: its index, or -1.
int letter_index(char c, const char* letters) {
  // strchr also finds the terminator, so without this test an empty token would give the index 2
  // in "NY" and count as a valid choice.
  if (c == 0) return -1;
  const char* at = std::strchr(letters, c);
  return at ? static_cast<int>(at - letters) : -1;
}
// The letters must stand in the order of the choice list. An unknown letter or an empty token
// keeps the present choice.
void set_choice_by_letter(choice_list& choice, const char* letters, bool exact = false) {
  int i = letter_index(exact ? first_letter() : first_upper(), letters);
  if (i >= 0) choice.at = i;
}
// match_keyword counts from 1 and uses 0 for no match, hence the subtraction; without a match the
// choice stays.
void set_choice_by_keyword(choice_list& choice, const char* const* keywords) {
  int i = match_keyword(tokstr, keywords);
  if (i > 0) choice.at = i - 1;
}

// The value token as a decimal number, 0 when it is not one.
double token_number(const char* text) {
  const char* s = text;
  while (*s == ' ') ++s;
  const char* digits = s;
  if (*digits == '+' || *digits == '-') ++digits;
  if (!(std::isdigit(static_cast<unsigned char>(*digits)) || *digits == '.')) return 0;
  if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) return 0;
  return std::strtod(s, nullptr);
}

// The position, counted from 1, is the section number, which indexes key_tables and handlers; the
// three tables must keep the same order.
const char* const section_names[] = {"[SYSTEM]", "[PRINTER]", "[TEOAE]", "[DPOAE]",
                                     "[PROBE]",  "[TONE]",    ""};

// The values are the 1-based positions in system_keys, as match_keyword returns them. A key added
// or moved in one must be added or moved in the other, or values go to the wrong fields. The other
// key enumerations and their tables are tied in the same way.
enum system_key {
  sk_MP_sensitivity = 1, sk_AD_sensitivity, sk_DA1_sensitivity, sk_DA2_sensitivity,
  sk_LS1_sensitivity, sk_LS2_sensitivity, sk_Refresh, sk_VARN, sk_AD_type, sk_DSP_code,
  sk_DSP, sk_MP_transfer, sk_AD_chnoff, sk_DA_chnoff
};
// DSP_code comes before DSP, so that it is found under its own name.
const char* const system_keys[] = {
    "MP_sensitivity", "AD_sensitivity", "DA1_sensitivity", "DA2_sensitivity",
    "LS1_sensitivity", "LS2_sensitivity", "Refresh", "VARN", "AD_type", "DSP_code", "DSP",
    "MP_transfer", "AD_chnoff", "DA_chnoff", ""};

enum printer_key { pk_Port = 1, pk_Type, pk_Orient, pk_Label };
const char* const printer_keys[] = {"Port", "Type", "Orient", "Label", ""};

enum teoae_key {
  tk_rate = 1, tk_sweeps, tk_sets, tk_size, tk_mode, tk_stimulus, tk_Limit, tk_Time1,
  tk_Time2, tk_Target, tk_FFTkHz, tk_FFTdB, tk_FFTref, tk_Adjust, tk_Tolerance, tk_Checkfit,
  tk_chk_swps, tk_chk_atten, tk_Trefresh, tk_F1, tk_F2, tk_HPF1, tk_HPF2, tk_Count
};
const char* const teoae_keys[] = {
    "rate", "sweeps", "sets", "size", "mode", "stimulus", "Limit", "Time1", "Time2",
    "Target", "FFTkHz", "FFTdB", "FFTref", "Adjust", "Tolerance", "Checkfit", "chk_swps",
    "chk_atten", "Trefresh", "F1", "F2", "HPF1", "HPF2", "Count", ""};

enum dpoae_key {
  dk_rate = 1, dk_sweeps, dk_sets, dk_size, dk_checkfit, dk_CalibratePhase, dk_scope, dk_list,
  dk_Limit, dk_abscissa, dk_atten, dk_DP_freq, dk_FFTmin, dk_MinLevOrd, dk_FFTmax,
  dk_MaxLevOrd, dk_FFTkHz, dk_FFTdB, dk_FFTref, dk_chk_swps, dk_chk_atten, dk_cal_swps,
  dk_signal, dk_nnsb, dk_skips, dk_DataFmt, dk_SaveBin, dk_SpecFreqRange, dk_Octave, dk_ramp,
  dk_MinLevAbs, dk_MaxLevAbs, dk_MinFrqOct, dk_MaxFrqOct, dk_RedThr, dk_NIC, dk_calibrate,
  dk_HPF_type, dk_HPF_freq, dk_Count, dk_HPF1, dk_HPF2, dk_thsf, dk_Level_Unit, dk_ContAv,
  dk_seed
};
// CalibratePhase comes before calibrate, which is a prefix of it.
const char* const dpoae_keys[] = {
    "rate", "sweeps", "sets", "size", "checkfit", "CalibratePhase", "scope", "list", "Limit",
    "abscissa", "atten", "DP_freq", "FFTmin", "MinLevOrd", "FFTmax", "MaxLevOrd", "FFTkHz",
    "FFTdB", "FFTref", "chk_swps", "chk_atten", "cal_swps", "signal", "nnsb", "skips",
    "DataFmt", "SaveBin", "SpecFreqRange", "Octave", "ramp", "MinLevAbs", "MaxLevAbs",
    "MinFrqOct", "MaxFrqOct", "RedThr", "NIC", "calibrate", "HPF_type", "HPF_freq", "Count",
    "HPF1", "HPF2", "thsf", "Level_Unit", "ContAv", "seed", ""};

enum probe_key {
  rk_rate = 1, rk_sweeps, rk_sets, rk_size, rk_mode, rk_Calibrate, rk_limit, rk_Target,
  rk_chk_swps, rk_Atten, rk_chk_skps, rk_cal_skps, rk_cal_swps, rk_cal_sets, rk_scope,
  rk_seed, rk_FFTkHz, rk_FFTdB, rk_FFTref, rk_diacav, rk_temp, rk_Niter, rk_Ext_Iter,
  rk_Max_Len, rk_Ncav, rk_minres, rk_Iterate, rk_Crosstalk, rk_f1_erf, rk_f2_erf, rk_smooth,
  rk_write_txt, rk_dec_len, rk_Nsrc, rk_Count, rk_surge
};
// Keys without effect in probe_section, such as "rate" and "sweeps", still take up a position, so
// removing one here alone would shift the numbers of those behind it.
const char* const probe_keys[] = {
    "rate", "sweeps", "sets", "size", "mode", "Calibrate", "limit", "Target", "chk_swps",
    "Atten", "chk_skps", "cal_skps", "cal_swps", "cal_sets", "scope", "seed", "FFTkHz",
    "FFTdB", "FFTref", "diacav", "temp", "Niter", "Ext_Iter", "Max_Len", "Ncav", "minres",
    "Iterate", "Crosstalk", "f1_erf", "f2_erf", "smooth", "write_txt", "dec_len", "Nsrc",
    "Count", "surge", ""};

enum tone_key {
  nk_rate = 1, nk_size, nk_frequency, nk_level, nk_duration, nk_ramp, nk_HPF1, nk_HPF2
};
// The other fields of tone_settings that have defaults, skips and the three FFT values, have no
// key here.
const char* const tone_keys[] = {"rate", "size", "frequency", "level", "duration", "ramp",
                                 "HPF1", "HPF2", ""};

const char* const* const key_tables[] = {nullptr,     system_keys, printer_keys, teoae_keys,
                                         dpoae_keys,  probe_keys,  tone_keys};
using section_handler = void (*)(int, double);
// Entry 0 is null and is not called: find_key gives 0 for section 0, and read_settings calls a
// handler only for a nonzero key.
const section_handler handlers[] = {nullptr,       system_section, printer_section,
                                    teoae_section, dpoae_section,  probe_section,
                                    tone_section};
}  // namespace

// Works on the current token. The bracket in each name keeps an ordinary key from being taken for
// a header.
int find_section() { return match_keyword(tokstr, section_names); }

// The number has a meaning only together with its section: "size" is 4 in [TEOAE] but 2 in [TONE].
// The range test guards the table index.
int find_key(int section) {
  if (section < 1 || section > 6) return 0;
  return match_keyword(tokstr, key_tables[section]);
}

// Like the other handlers, this relies on the value still being in tokstr: v is only its numeric
// reading, and text keys take the token itself.
void system_section(int key, double v) {
  io_sensitivity_record& s = io_sensitivities;
  switch (key) {
    case sk_MP_sensitivity: set_float(s.MP_sensitivity, v, positive); break;
    case sk_AD_sensitivity: set_float(s.AD_sensitivity, v, positive); break;
    case sk_DA1_sensitivity: set_float(s.DA1_sensitivity, v, positive); break;
    case sk_DA2_sensitivity: set_float(s.DA2_sensitivity, v, positive); break;
    case sk_LS1_sensitivity: set_float(s.LS1_sensitivity, v, positive); break;
    case sk_LS2_sensitivity: set_float(s.LS2_sensitivity, v, positive); break;
    case sk_Refresh:
      set_float(system_settings.Refresh, v, below_600_s);
      // Copied whether or not the new value was accepted; after a refusal this passes on the value
      // already stored.
      refresh_time = system_settings.Refresh;
      break;
    case sk_DSP_code: set_text(system_settings.DSP_code, tokstr); break;
    case sk_MP_transfer: set_text(s.MP_transfer, tokstr); break;
    case sk_AD_chnoff: set_int(system_settings.AD_chnoff, v, any); break;
    case sk_DA_chnoff: set_int(system_settings.DA_chnoff, v, any); break;
    default: break;  // VARN, AD_type, DSP: no effect
  }
}

void printer_section(int key, double) {
  switch (key) {
    case pk_Port:
      if (tokstr[0] != 0 && !token_cut) set_print_port(tokstr);
      break;
    case pk_Type: set_print_type_by_name(tokstr); break;
    case pk_Orient: set_print_orientation_by_name(tokstr); break;
    case pk_Label: set_print_label(tokstr); break;
    default: break;
  }
}

void teoae_section(int key, double v) {
  teoae_settings_record& t = teoae_settings;
  switch (key) {
    case tk_rate: set_int(t.rate, v, at_least_100); break;
    case tk_sweeps: set_i16(t.sweeps, v, positive); break;
    case tk_sets: set_i16(t.sets, v, positive); break;
    case tk_size: set_i16(t.size, v, positive); break;
    case tk_mode: set_int(teoae_mode.at, v, [](int x) { return x >= 0 && x <= 5; }); break;
    case tk_stimulus: set_text(t.stimulus, tokstr); break;
    case tk_Limit: set_float(t.Limit, v, any); break;
    case tk_Time1: set_float(t.Time1, v, any); break;
    case tk_Time2: set_float(t.Time2, v, any); break;
    case tk_Target: set_text(t.Target, tokstr); break;
    case tk_FFTkHz: set_i16(t.FFTkHz, v, positive); break;
    case tk_FFTdB: set_i16(t.FFTdB, v, positive); break;
    case tk_FFTref: {
      // The letter is compared as written: 'S' stores 0, 'L' stores 1, and a lower-case letter
      // leaves the reference unchanged.
      int i = letter_index(first_letter(), "SL");
      if (i >= 0) t.FFTref = static_cast<int16_t>(i);
      break;
    }
    case tk_Adjust:
      // Stored in upper case, so 'a' in the file becomes 'A'.
      if (first_upper() == 'A' || first_upper() == 'M') t.Adjust = first_upper();
      break;
    case tk_Tolerance: set_float(t.Tolerance, v, positive); break;
    case tk_Checkfit: set_text(t.Checkfit, tokstr); break;
    case tk_chk_swps: set_i16(t.chk_swps, v, positive); break;
    case tk_chk_atten: set_float(t.chk_atten, v, not_negative); break;
    case tk_Trefresh: set_float(t.Trefresh, v, below_600_s); break;
    case tk_F1: set_float(t.F1, v, positive); break;
    case tk_F2: set_float(t.F2, v, positive); break;
    case tk_HPF1: set_float(t.HPF1, v, any); break;
    case tk_HPF2: set_float(t.HPF2, v, any); break;
    case tk_Count: raise_counter(teoae_counter, v); break;
    default: break;
  }
}

void dpoae_section(int key, double v) {
  dpoae_settings_record& d = dpoae_settings;
  switch (key) {
    case dk_rate: set_int(d.rate, v, at_least_100); break;
    case dk_sweeps: set_i16(d.sweeps, v, positive); break;
    case dk_sets: set_i16(d.sets, v, positive); break;
    case dk_size: set_i16(d.size, v, positive); break;
    case dk_CalibratePhase: {
      int i = letter_index(first_upper(), "NY");
      if (i >= 0) d.CalibratePhase = i;
      break;
    }
    case dk_scope: set_int(d.scope, v, positive); break;
    case dk_list: set_text(d.list, tokstr); break;
    case dk_Limit: set_float(d.Limit, v, any); break;
    case dk_abscissa: set_choice_by_keyword(display_type, display_type_keys); break;
    case dk_atten: set_float(d.atten, v, any); break;
    case dk_DP_freq: set_choice_by_keyword(dpftype, dp_freq_names); break;
    // Two names for one field; if a file has both, the later line wins. "FFTmax" and "MaxLevOrd"
    // share a field likewise.
    case dk_FFTmin:
    case dk_MinLevOrd: set_i16(d.MinLevOrd, v, any); break;
    case dk_FFTmax:
    case dk_MaxLevOrd: set_i16(d.MaxLevOrd, v, any); break;
    case dk_FFTkHz: set_i16(d.FFTkHz, v, positive); break;
    case dk_FFTdB: set_i16(d.FFTdB, v, positive); break;
    case dk_FFTref: {
      int i = letter_index(first_letter(), "SL");
      if (i >= 0) d.FFTref = static_cast<int16_t>(i);
      break;
    }
    case dk_chk_swps: set_i16(d.chk_swps, v, positive); break;
    case dk_chk_atten: set_float(d.chk_atten, v, not_negative); break;
    case dk_cal_swps: set_i16(d.cal_swps, v, positive); break;
    case dk_signal: {
      static const char* const names[] = {"DP+", "DPnr1", "DPnr2", ""};
      set_choice_by_keyword(reduction_mode, names);
      break;
    }
    // The bounds apply after truncation: 8.7 is stored as 8, while 9 is refused.
    case dk_nnsb: set_i16(d.nnsb, v, [](int x) { return x >= -8 && x <= 8; }); break;
    case dk_skips: set_i16(d.skips, v, not_negative); break;
    case dk_DataFmt: set_choice_by_letter(data_format, "NHEMS"); break;
    case dk_SaveBin: set_choice_by_letter(save_binary, "NY"); break;
    case dk_SpecFreqRange: set_choice_by_letter(spec_range_type, "FA"); break;
    case dk_Octave: set_int(dp_octave.at, v, [](int x) { return x >= 0 && x <= 2; }); break;
    case dk_ramp: set_float(d.ramp, v, positive); break;
    case dk_MinLevAbs: set_i16(d.MinLevAbs, v, any); break;
    case dk_MaxLevAbs: set_i16(d.MaxLevAbs, v, any); break;
    case dk_MinFrqOct: set_i16(d.MinFrqOct, v, any); break;
    case dk_MaxFrqOct: set_i16(d.MaxFrqOct, v, any); break;
    case dk_RedThr: set_float(d.RedThr, v, any); break;
    case dk_NIC: set_i16(d.NIC, v, any); break;
    case dk_calibrate: set_text(d.calibrate, tokstr); break;
    case dk_HPF_type:
      if (fits_int(v)) {
        int i = static_cast<int>(v);
        // Clamped to the list, not refused: 7 selects index 2, "OFF", and -1 selects index 0,
        // "FIXED".
        hpf_type.at = i < 0 ? 0 : (i > 2 ? 2 : i);
      }
      break;
    case dk_HPF_freq: set_float(d.HPF_freq, v, any); break;
    case dk_Count: raise_counter(dpoae_counter, v); break;
    case dk_HPF1: set_float(d.HPF1, v, any); break;
    case dk_HPF2: set_float(d.HPF2, v, any); break;
    case dk_thsf: set_text(d.thsf, tokstr); break;
    // Unlike most keys, this one does not keep the old value when the text is unknown, since
    // parse_level_unit then returns 0.
    case dk_Level_Unit: d.Level_Unit = static_cast<int16_t>(parse_level_unit(tokstr)); break;
    case dk_ContAv: {
      int i = letter_index(first_upper(), "NY");
      if (i >= 0) d.ContAv = static_cast<int16_t>(i);
      break;
    }
    case dk_seed: set_int(d.seed, v, any); break;
    default: break;  // checkfit: no effect
  }
}

void probe_section(int key, double v) {
  probe_settings_record& p = probe_settings;
  switch (key) {
    case rk_FFTkHz: set_i16(p.FFTkHz, v, positive); break;
    case rk_FFTdB: set_i16(p.FFTdB, v, positive); break;
    case rk_FFTref: {
      int i = letter_index(first_upper(), "SL");
      if (i >= 0) p.FFTref = static_cast<int16_t>(i);
      break;
    }
    case rk_diacav: set_float(p.diacav, v, positive); break;
    case rk_temp: set_float(p.temp, v, positive); break;
    case rk_Niter: set_i16(p.Niter, v, positive); break;
    case rk_Ext_Iter: {
      int i = letter_index(first_upper(), "TR");
      // letter_index returns -1 for a letter not in the list, and adding 1 turns that into index
      // 0. An unknown or empty value therefore resets the choice, where set_choice_by_letter would
      // keep it.
      also_iterate.at = i + 1;  // T 1, R 2, anything else 0
      break;
    }
    case rk_Max_Len: set_float(p.Max_Len, v, positive); break;
    case rk_Ncav: set_i16(p.Ncav, v, positive); break;
    case rk_minres: set_float(p.minres, v, any); break;
    case rk_Iterate: {
      int i = letter_index(first_upper(), "YM");
      iterate_length.at = i + 1;  // Y 1, M 2, anything else 0
      break;
    }
    // Any value not beginning with Y switches this to "No", an empty one included.
    case rk_Crosstalk: crosstalk.at = first_upper() == 'Y' ? 1 : 0; break;
    case rk_f1_erf: set_float(p.f1_erf, v, any); break;
    case rk_f2_erf: set_float(p.f2_erf, v, any); break;
    case rk_smooth: set_i16(p.smooth, v, any); break;
    case rk_write_txt: set_int(p.write_txt, v, any); break;
    case rk_dec_len: length_decrease.at = first_upper() == 'Y' ? 1 : 0; break;
    case rk_Nsrc: set_i16(p.Nsrc, v, positive); break;
    case rk_Count: raise_counter(probe_counter, v); break;
    case rk_surge: set_i16(p.surge, v, any); break;
    default: break;  // the acquisition keys of this section have no effect
  }
}

void tone_section(int key, double v) {
  tone_settings_record& n = tone_settings;
  switch (key) {
    case nk_rate: set_int(n.rate, v, positive); break;
    case nk_size: set_i16(n.size, v, positive); break;
    case nk_frequency: set_float(n.frequency, v, positive); break;
    case nk_level: set_float(n.level, v, positive); break;
    case nk_duration: set_float(n.duration, v, positive); break;
    case nk_ramp: set_float(n.ramp, v, positive); break;
    case nk_HPF1: set_float(n.HPF1, v, any); break;
    case nk_HPF2: set_float(n.HPF2, v, any); break;
    default: break;
  }
}

// The first letter decides, except for 'S', where the second does: "SPL" gives 0, "SL" gives 1 and
// "SIL" gives 4. Looking at text[1] stays inside the string, as it is at worst the terminator
// behind the 'S'.
int parse_level_unit(const char* text) {
  switch (text[0]) {
    case 'D': case 'd': return 0;
    case 'V': case 'v': return 2;
    case 'F': case 'f': return 3;
    case 'S':
      if (text[1] == 'P') return 0;
      if (text[1] == 'L') return 1;
      if (text[1] == 'I') return 4;
      return 0;
    default: return 0;
  }
}

// ---- reading ---------------------------------------------------------------------------

std::string program_folder_of_args() {
  // Passes null when no program arguments have been stored.
  return program_folder_of(arg_count > 0 && arg_vector ? arg_vector[0] : nullptr);
}

// Changes only what the file names, so the defaults must be in place before the call. When the
// file is not found or cannot be opened, it returns silently with the settings as they were.
void read_settings() {
  std::string from_env = plat::env("KIVO.INI");
  if (!from_env.empty()) {
    // A name that does not fit is not cut into the name of some other file.
    if (from_env.size() >= sizeof settings_file_name) {
      std::fprintf(stderr, "KIVO.INI names a file of more than %d characters; not read\n",
                   settings_name_size - 1);
      return;
    }
    plat::copy_text(settings_file_name, from_env.c_str());
  }
  std::string folder = program_folder_of_args();
  // The lookup gets the name buffer with its size, so the open below has to use the buffer as it
  // stands after this call.
  if (!find_file(settings_file_name, sizeof settings_file_name, folder.c_str())) return;
  // Only a regular file: a named pipe or a device would hang the start-up or never end.
  std::FILE* file = plat::open_regular_file(settings_file_name);
  if (!file) return;

  int section = 0;
  // Lines before the first known header are skipped, so keys standing there have no effect.
  while (section == 0 && read_line(file)) {
    next_token(1);
    section = find_section();
  }
  if (section == 0) {
    std::fclose(file);
    return;
  }
  while (read_line(file)) {
    next_token(1);
    // Headers are looked for first, on the same token that would otherwise be the key.
    int s = find_section();
    if (s != 0) {
      section = s;
      continue;
    }
    // Must come before next_token(0), which replaces the key in tokstr with the value. For "rate =
    // 44100" under [DPOAE] the section is 4 and the key 1, then the value 44100 reaches d.rate
    // through dpoae_section.
    int key = find_key(section);
    next_token(0);
    // A key without a value leaves an empty token, which reads as 0 and is then judged by the
    // key's rule.
    double value = token_number(tokstr);
    if (key != 0) handlers[section](key, value);
  }
  std::fclose(file);
  // Applied once all lines are read, because rate, size and ramp may come in any order and the
  // ramp depends on all of them.
  apply_ramp_rule(dpoae_settings.rate, dpoae_settings.size, &dpoae_settings.ramp,
                  &dpoae_settings.ramp_samples);
  apply_ramp_rule(tone_settings.rate, tone_settings.size, &tone_settings.ramp,
                  &tone_settings.ramp_samples);
}

// ---- count file ------------------------------------------------------------------------

void read_count_file() {
  // The presence test never finds the file, so the counters start each run at 0 and only
  // the "Count" keys raise them; the reader stays in place for the format it would read.
  if (file_present(count_file_name)) {
    int c[4] = {teoae_counter, dpoae_counter, third_counter, probe_counter};
    if (read_serials(count_file_name, c, 4)) {
      teoae_counter = c[0];
      dpoae_counter = c[1];
      third_counter = c[2];
      probe_counter = c[3];
    }
  }
  if (teoae_counter < 0) teoae_counter = 0;
  if (dpoae_counter < 0) dpoae_counter = 0;
  if (third_counter < 0) third_counter = 0;
  if (probe_counter < 0) probe_counter = 0;
}

int write_count_file() {
  // The order is the file's format and has to match the order in which read_count_file takes the
  // numbers back.
  const int c[4] = {teoae_counter, dpoae_counter, third_counter, probe_counter};
  return write_serials(count_file_name, c, 4);
}

}  // namespace kivo
