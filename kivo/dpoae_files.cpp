/*
 * Reads and writes the files of a DPOAE run: the text data file, the binary file of summed buffers
 * and the sweep file of raw buffers. Writers and readers come in pairs that must agree field by
 * field, since the binary formats have no field tags and the columns of a data row follow from the
 * current settings. Readers check a header before handing anything to the caller and leave the
 * reason for a refusal in the shared refuse object. During a run the files have temporary names;
 * the save functions at the end give them dated ones and advance the day's counter.
 */
#include "kivo/dpoae_files.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/file_names.h"
#include "framework/framework.h"
#include "kivo/calfiles.h"
#include "kivo/file_commit.h"
#include "kivo/measure.h"
#include "kivo/options.h"
#include "kivo/patient.h"
#include "kivo/settings.h"
#include "kivo/startup.h"
#include "kivo/stimulus.h"
#include "platform/crt.h"

namespace kivo {

// The position in this table is the group number that dp_groups hands out, so rows must not be
// reordered: 11 to 14 involve the suppressors and 15 to 18 the modulation sidebands. Names are
// padded to nine characters to keep the column titles aligned.
dp_component dp_components[dp_component_count] = {
    {"2*F1-F2  ", 2, -1}, {"3*F1-2*F2", 3, -2}, {"4*F1-3*F2", 4, -3}, {"2*F2-F1  ", -1, 2},
    {"F2-F1    ", -1, 1}, {"2*F2     ", 0, 2},  {"2*F1     ", 2, 0},  {"4*F2-2*F1", 4, -2},
    {"4*F2     ", 0, 4},  {"4*F1     ", 4, 0},  {"8*F2-4*F1", 8, -4}, {"2*F1-F3  ", 0, 0},
    {"2*F3-F1  ", 0, 0},  {"2*F1-F4  ", 0, 0},  {"2*F4-F1  ", 0, 0},  {"F2-Fm    ", 0, 0},
    {"F2+Fm    ", 0, 0},  {"F1-Fm    ", 0, 0},  {"F1+Fm    ", 0, 0},
};

// Above zero, the data file gains the FPL, SIL and RFL columns, though not in the SFOAE format.
int level_correction_points = 0;

namespace {

// Holds the reason for the last refusal. The openers clear it first, so an old reason cannot be
// taken for a new one.
refusal refuse;

void message3(const char* a, const char* b, const char* c) { decide(0, 3, a, b, c); }

// The data formats, by the Data Format Type's index.
enum { fmt_normal = 0, fmt_high_order = 1, fmt_extended = 2, fmt_multi = 3, fmt_sfoae = 4 };

bool with_suppressor() { return suppressor.at != 0; }
bool with_corrections() { return level_correction_points > 0 && data_format.at != fmt_sfoae; }

const char* choice_text(const choice_list& c) {
  // The list ends at its first null entry, and an index outside it gives an empty text instead of
  // a read past the end.
  int n = 0;
  while (n <= max_choices && c.list[n]) ++n;
  return c.at >= 0 && c.at < n ? c.list[c.at] : "";
}

// A text field of a record, which need not end inside its array.
template <size_t N>
std::string field_text(const char (&text)[N]) {
  // strnlen stops at the array's size, so a field filled to its last character is not read beyond.
  return std::string(text, strnlen(text, N));
}

const char* ear_text() { return patient.ear == 'R' ? "Right" : patient.ear == 'L' ? "Left" : "?"; }

// One line of a text file into line (without its line end): false at the end of the file.
// A line longer than limit is refused (too_long set) rather than cut.
bool read_text_line(std::FILE* f, std::string& line, size_t limit, bool* too_long) {
  // An empty line still counts as a line, as does a last one without a line end; false means that
  // nothing was left to read.
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (line.size() >= limit) {
      // The rest of the line is still consumed, so the next call starts at a true line start. With
      // a null too_long the caller simply gets the first limit characters.
      if (too_long) *too_long = true;
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  return any;
}

// Drops blanks and control characters, among them the carriage return of files with two-character
// line ends. The unsigned cast keeps letters above 127 from counting as negative and being cut.
void trim_end(std::string& s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) s.pop_back();
}

// The first token of a text by the program's tokenizer (line_buffer is used).
std::string first_token(const std::string& text) {
  // What line_buffer held is lost, so a caller that still needs it must fill it again.
  plat::copy_text(line_buffer, text.c_str());
  return next_token(1);
}

bool equal_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
  // Both texts must end together, so a key does not match a longer word that merely starts with
  // it.
  return *a == *b;
}

// Turns away a null path, and also directories, which some systems let fopen open.
bool regular_file(const char* path) { return path && plat::kind_of_path(path) == plat::path_kind::regular; }

// Values are stored in the machine's own byte order and size. The type named at the call decides
// how many bytes are moved, so writer and reader must name the same one.
template <class T>
bool read_value(std::FILE* f, T* v) {
  return std::fread(v, sizeof *v, 1, f) == 1;
}
template <class T>
void write_value(std::FILE* f, T v) {
  std::fwrite(&v, sizeof v, 1, f);
}

// isfinite comes with the comparison because infinity would pass x > 0 alone.
bool positive_finite(float x) { return std::isfinite(x) && x > 0; }

}  // namespace

const char* dpoae_file_problem() { return refuse.text(); }

// ---- DP components ---------------------------------------------------------------------

int dp_octave_in_use() { return std::clamp(dpoae_work.dp_octave, 0, 2); }

int dp_groups(int* groups) {
  // groups needs room for max_dp_groups entries. The order chosen here is the column order of the
  // data file, for writing and for reading.
  int w = 0;
  switch (data_format.at) {
    case fmt_high_order:
    case fmt_extended:
      // The octave setting adds three groups a step: 0 gives groups 0 to 4, 1 gives 0 to 7 and 2
      // gives 0 to 10.
      for (int i = 0; i < 3 * dp_octave_in_use() + 5; ++i) groups[w++] = i;
      break;
    case fmt_multi:
      for (int i = 0; i <= 4; ++i) groups[w++] = i;
      for (int i = 11; i <= 14; ++i) groups[w++] = i;
      break;
    case fmt_sfoae:
      for (int i = 15; i <= 18; ++i) groups[w++] = i;
      break;
    default:
      groups[w++] = 0;
      break;
  }
  return w;
}

// ---- data file: writing ----------------------------------------------------------------

void dat_date_text(const char* name, char* text) {
  static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The date is taken from the name's first five characters: two for the year, a letter from A for
  // the month, two for the day. "24C15" becomes "15-Mar-24", a shorter name gives an empty text,
  // and a letter beyond L shows question marks for the month.
  const size_t len = strnlen(name, 8);
  if (len < 5) {
    text[0] = 0;
    return;
  }
  const int m = name[2] - 'A';
  std::snprintf(text, 16, "%c%c-%s-%c%c", name[3], name[4], m >= 0 && m < 12 ? months[m] : "\?\?\?",
                name[0], name[1]);
}

void write_dat_header(std::FILE* f, const char* date_text) {
  // Header lines start with ";" and a key, which is how read_dat_file tells them from rows. The
  // format and octave are among them because the columns of the rows depend on both.
  const int format = data_format.at;
  if (format == fmt_high_order) plat::copy_text(dp_components[3].name, "5*F1-4*F2");
  std::fprintf(f, ";DPOAE\n");
  std::fprintf(f, ";LastName:  %s\n", field_text(patient.last_name).c_str());
  std::fprintf(f, ";FirstName: %s\n", field_text(patient.first_name).c_str());
  std::fprintf(f, ";Ear: %5s\n", ear_text());
  std::fprintf(f, ";ID: %s\n", field_text(patient.id).c_str());
  std::fprintf(f, ";Dob: %12s\n", field_text(patient.dob).c_str());
  std::fprintf(f, ";Threshold: %s\n", field_text(patient.threshold).c_str());
  std::fprintf(f, ";Comment: %s\n", field_text(patient.comment).c_str());
  std::fprintf(f, ";Date: %s\n", date_text);
  std::fprintf(f, ";Sweeps=%d\n", sweeps_per_buffer);
  std::fprintf(f, ";List=%s\n", list_path);
  std::fprintf(f, ";Stimulus=%s\n", dpoae_settings.calibrate);
  std::fprintf(f, ";Calibrate=%s\n", cal_file_name);
  std::fprintf(f, ";Version=%s\n", version_text);
  std::fprintf(f, ";Items=%d\n", conditions);
  std::fprintf(f, ";Repeat=%d\n", repeats);
  std::fprintf(f, ";Octave=%d\n", dp_octave_in_use());
  // The index is held within 0 to 6 because it selects directly from display_type_keys.
  const int abscissa = std::clamp(display_type.at, 0, 6);
  std::fprintf(f, ";Abscissa=%s\n", display_type_keys[abscissa]);
  std::fprintf(f, ";NNSB=%d (A%sB)\n", dpoae_work.nnsb, dpoae_work.nnsb > 0 ? "+" : "-");
  static const char* const signals[3] = {"DP+", "DPnr1", "DPnr2"};
  std::fprintf(f, ";Signal=%s\n", signals[std::clamp(dpoae_work.reduction_mode, 0, 2)]);
  std::fprintf(f, ";RedThr=%.2f\n", static_cast<double>(dpoae_settings.RedThr));
  std::fprintf(f, ";Datafmt=%s\n", choice_text(data_format));
  std::fprintf(f, ";SaveBin=%s\n", choice_text(save_binary));
  std::fprintf(f, ";CalibratePhase=%s\n", dpoae_settings.CalibratePhase ? "Yes" : "No");
  std::fprintf(f, ";Suppressor=%s\n", choice_text(suppressor));
  std::fprintf(f, ";F1_adjust=%s\n", choice_text(adjust_f1));
  std::fprintf(f, ";MP_sensitivity=%.4g\n", static_cast<double>(work_sensitivities.MP_sensitivity));
  std::fprintf(f, ";MP_transfer=%s\n",
               field_text(io_sensitivities.MP_transfer).c_str());
  std::fprintf(f, ";Level_Unit=%s\n", choice_text(level_unit));
  if (level_unit.at == 3) std::fprintf(f, ";THS_File=%s\n", dpoae_settings.thsf);
  if (format == fmt_sfoae) {
    // The same modulation frequency that separates the sideband from F2 in the averaging loop;
    // with npts at zero it is written as 0.
    const double fm = npts > 0 ? static_cast<double>(dpoae_work.modcyc) * sample_rate / npts : 0;
    std::fprintf(f, ";ModCyc=%d (%.0f Hz)\n;ModPer=%d\n", dpoae_work.modcyc, fm, dpoae_work.modper);
  } else {
    std::fprintf(f, ";DP_freq=%s\n", choice_text(dpftype));
  }

  // This format has one group and a fixed title line; the others build two title lines from the
  // groups and options in use.
  if (format == fmt_normal) {
    std::fprintf(f, ";F2     F1      L2    L1     T    Ldp    Ndp    Rep    <dp    AvT\n");
    return;
  }
  const bool supp = with_suppressor(), corr = with_corrections();
  int groups[max_dp_groups];
  const int w = dp_groups(groups);
  std::string one = "; . . . . .                          ";
  // The first title line carries one word for a column, with a dot where a column has no title of
  // its own: a group's name and two dots cover its level, noise and phase.
  for (int i = 0; i < w; ++i) one += std::string("    ") + dp_components[groups[i]].name + " . .      ";
  if (format != fmt_sfoae) {
    // The underscore keeps this title a single word, so that the words still line up with the
    // columns.
    one += "    Stimulus_Noise  .  .  .     ";
    if (supp)
      for (int i = 0; i < 2; ++i) one += "  .       .       .       .     ";
    one += " Set  .    ";
    if (supp) one += ".    .    ";
    one += " VdB     .      ";
    if (supp) one += " .       .      ";
    if (corr)
      for (const char* t : {" FPL     .      ", " SIL     .      ", " RFL     .      "}) {
        one += t;
        if (supp) one += " .       .      ";
      }
  }
  std::fprintf(f, "%s\n", one.c_str());

  // The second title line names the quantities in the order write_dat_line prints them. A column
  // added there has to be added here too, and the offsets in parse_dat_row follow the same order.
  std::string two = ";   F2      F1      L2     L1      T     ";
  for (int i = 0; i < w; ++i) two += "Ldp     Ndp     <dp    ";
  two += "N1      <1     N2      <2    ";
  if (supp) two += "  F3      L3      N3      <3      F4      L4      N4      <4    ";
  two += "L1   L2   ";
  if (supp) two += "L3   L4   ";
  two += " V1      V2     ";
  if (supp) two += " V3      V4     ";
  if (corr) {
    two += " L1      L2     ";
    if (supp) two += " L3      L4     ";
    two += " L1      L2     ";
    if (supp) two += " L3      L4     ";
    two += " R1      R2     ";
    if (supp) two += " R3      R4     ";
  }
  std::fprintf(f, "%s\n", two.c_str());
}

void write_dat_line(std::FILE* f, const condition_record& c, const condition_result& r) {
  // The time the accepted pairs stand for: 10 pairs of 10 sweeps of 4096 points at 48000 Hz give 2
  // * 4096 * 10 * 10 / 48000 = 17.07 seconds. It goes into the normal format, which also prints
  // the measured seconds last.
  const double T = sample_rate > 0 ? 2.0 * npts * r.pairs * sweeps_per_buffer / sample_rate : 0;
  if (data_format.at == fmt_normal) {
    std::fprintf(f, "%6.1f %6.1f %5.1f %5.1f %5.1f %6.1f %6.1f %6.1f %6.1f %5.1f\n",
                 static_cast<double>(c.F2), static_cast<double>(c.F1),
                 static_cast<double>(r.level[1]), static_cast<double>(r.level[0]), T,
                 static_cast<double>(r.dp_level[0]), static_cast<double>(r.dp_noise[0]),
                 static_cast<double>(r.reproducibility), static_cast<double>(r.dp_phase[0]),
                 static_cast<double>(r.seconds));
    // Flushing after a row hands it to the system at once, so finished conditions do not wait in
    // the program's buffer for the end of the run.
    std::fflush(f);
    return;
  }
  auto d = [](float x) { return static_cast<double>(x); };
  const bool supp = with_suppressor();
  // F2 and its level are printed before F1's although index 0 belongs to F1. The fifth column
  // holds the measured seconds here, not the computed time of the normal format.
  std::fprintf(f, "%8.2f %8.2f %6.2f %6.2f %5.1f ", d(c.F2), d(c.F1), d(r.level[1]), d(r.level[0]),
               d(r.seconds));
  // The count comes with the result and has to match dp_groups, because parse_dat_row works out
  // the later columns from that.
  const int w = std::clamp(r.w, 0, max_dp_groups);
  for (int i = 0; i < w; ++i)
    std::fprintf(f, "%7.2f %7.2f %6.1f ", d(r.dp_level[i]), d(r.dp_noise[i]), d(r.dp_phase[i]));
  // From here on F1 comes before F2, unlike at the start of the row.
  std::fprintf(f, "%7.2f %6.1f ", d(r.noise[0]), d(r.phase[0]));
  std::fprintf(f, "%7.2f %6.1f ", d(r.noise[1]), d(r.phase[1]));
  if (supp) {
    std::fprintf(f, "%8.2f %7.2f %7.2f %6.1f ", d(c.F3), d(r.level[2]), d(r.noise[2]), d(r.phase[2]));
    std::fprintf(f, "%8.2f %7.2f %7.2f %6.1f ", d(c.F4), d(r.level[3]), d(r.noise[3]), d(r.phase[3]));
  }
  // These are the levels the condition asked for; the measured ones stand at the start of the row.
  std::fprintf(f, "%4.0f %4.0f ", d(c.L1), d(c.L2));
  if (supp) std::fprintf(f, "%4.0f %4.0f ", d(c.L3), d(c.L4));
  std::fprintf(f, "%7.2f %7.2f ", voltage_levels[0], voltage_levels[1]);
  if (supp) std::fprintf(f, "%7.2f %7.2f ", voltage_levels[2], voltage_levels[3]);
  if (with_corrections())
    for (const float* v : {r.fpl, r.sil, r.rfl}) {
      std::fprintf(f, "%7.2f %7.2f ", d(v[0]), d(v[1]));
      if (supp) std::fprintf(f, "%7.2f %7.2f ", d(v[2]), d(v[3]));
    }
  std::fprintf(f, "\n");
  std::fflush(f);
}

void write_group_line(std::FILE* f) {
  // A lone ";" separates groups of rows and reads back as an empty header line, so it does not
  // count as a row.
  std::fprintf(f, ";\n");
  std::fflush(f);
}

void write_dat_trailer(std::FILE* f, const char* file_name, int seconds, const char* accepted) {
  std::fprintf(f, ";FileName: %s\n;Time: %d\n;Accepted: %s\n", file_name, seconds, accepted);
  std::fprintf(f, ";limit: %f\n", static_cast<double>(dpoae_work.artifact_limit));
  // Without a list file the conditions came from the generator, so its ranges are noted here as
  // the record of what was run.
  if (list_path[0] == 0) {
    const list_generator_values& g = list_gen;
    std::fprintf(f, ";Comment F1: %.0f/%.0f  L1: %.0f/%.0f\n", static_cast<double>(g.F1_begin),
                 static_cast<double>(g.F1_end), static_cast<double>(g.L1_begin),
                 static_cast<double>(g.L1_end));
    std::fprintf(f, ";Comment F2: %.0f/%.0f  L2: %.0f/%.0f\n", static_cast<double>(g.F2_begin),
                 static_cast<double>(g.F2_end), static_cast<double>(g.L2_begin),
                 static_cast<double>(g.L2_end));
    std::fprintf(f, ";Comment conditions=%d   repeat=%d\n", conditions, repeats);
  }
  std::fflush(f);
}

// ---- data file: reading ----------------------------------------------------------------

int parse_dat_row(const char* text, dat_row* row) {
  int count = 0;
  const char* p = text;
  // Reading stops at the first word that is no plain number or at dat_row_numbers values. The
  // FLT_MAX test keeps the later conversion to float in range.
  while (count < dat_row_numbers) {
    while (*p == ' ' || *p == '\t') ++p;
    if (static_cast<unsigned char>(*p) < ' ') break;
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p || !std::isfinite(v) || std::fabs(v) > FLT_MAX) break;
    // A word such as "12abc" ends the row here, although strtod would have taken its 12.
    if (static_cast<unsigned char>(*end) > ' ') break;  // a word that only starts as a number
    row->v[count++] = v;
    p = end;
  }
  row->count = count;
  // Fields beyond the numbers found keep what they held before, so row->count tells a handler
  // which ones this line has set.
  auto take = [&](int i, float* to) {
    if (i < count) *to = static_cast<float>(row->v[i]);
  };
  take(0, &row->F2);
  take(1, &row->F1);
  take(2, &row->L2);
  take(3, &row->L1);
  take(4, &row->T);
  // Columns 7 and 9, the reproducibility and the averaging time, get no field of their own and are
  // reached through row->v. The -99 marks the suppressor levels as absent.
  if (data_format.at == fmt_normal) {
    row->groups = 1;
    take(5, &row->level[0]);
    take(6, &row->noise[0]);
    take(8, &row->phase[0]);
    row->L3 = row->L4 = -99;
    return count;
  }
  // data_format and the octave must already be those of the file, since they decide how many
  // groups are expected in front of the later columns.
  int groups[max_dp_groups];
  const int n = dp_groups(groups);
  row->groups = n;
  for (int i = 0; i < n; ++i) {
    take(5 + 3 * i, &row->level[i]);
    take(6 + 3 * i, &row->noise[i]);
    take(7 + 3 * i, &row->phase[i]);
  }
  // The offsets count from the end of the groups: with five of them N1 is number 20, counted from
  // zero, and N2 is number 22. F3 is number 24 where the suppressor columns are written.
  take(3 * n + 5, &row->N1);
  take(3 * n + 7, &row->N2);
  take(3 * n + 9, &row->F3);
  take(3 * n + 10, &row->L3);
  take(3 * n + 13, &row->F4);
  take(3 * n + 14, &row->L4);
  return count;
}

int check_dpoae_file(const char* name, int report) {
  std::FILE* f = regular_file(name) ? std::fopen(name, "r") : nullptr;
  if (!f) {
    if (report) message3("Can't open file", name ? name : "", "Press any key to continue");
    return 0;
  }
  std::string line;
  // The limit lets the line fit into line_buffer, where first_token copies it.
  const bool got = read_text_line(f, line, line_size - 1, nullptr);
  std::fclose(f);
  if (!got || first_token(line) != ";DPOAE") {
    if (report) message3("Not a DPOAE file", ";DPOAE signature missing", "Press any key to continue");
    return 0;
  }
  return 1;
}

int read_dat_file(const char* path, int report, const dat_handlers& h) {
  // The signature check opens and closes the file itself, so reading below starts again at the
  // first line. A return of -1 means no file was read, while 0 means it held no rows.
  if (!check_dpoae_file(path, report)) return -1;
  std::FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  std::string line;
  dat_row row;
  int rows = 0;
  // Far beyond any line the writer makes; what lies past it cannot be a number of a row.
  constexpr size_t longest = 65536;
  while (read_text_line(f, line, longest, nullptr)) {
    if (!line.empty() && line[0] == ';') {
      plat::copy_text(line_buffer, line.c_str());
      // Blanking the ";" leaves the key as the first word for the directive parser.
      line_buffer[0] = ' ';
      parse_list_directive();
      // Parsing may have changed line_buffer, so the line is copied afresh before the header
      // handler sees it.
      plat::copy_text(line_buffer, line.c_str());
      line_buffer[0] = ' ';
      if (h.header) h.header(line_buffer);
    } else if (line.size() > 12) {
      parse_dat_row(line.c_str(), &row);
      if (h.row) h.row(row, rows);
      ++rows;
    }
  }
  std::fclose(f);
  return rows;
}

namespace {
// The header's own patient lines, which a save writes afresh: a ";" line whose first token
// is one of the keys itself (the trailer's ";Comment F1: ..." lines are not).
bool patient_line(const std::string& line) {
  if (line.empty() || line[0] != ';') return false;
  // The work is done on a copy because the line itself must reach the new file unchanged.
  std::string blanked = line;
  blanked[0] = ' ';
  const std::string token = first_token(blanked);
  // Case is ignored because the date of birth is written as ";Dob" in a new file and as ";DoB"
  // after a rewrite; both must be recognised or the line would double.
  for (const char* key : {"LastName", "FirstName", "Ear", "ID", "Comment", "DOB", "Threshold"})
    if (equal_nocase(token.c_str(), key)) return true;
  return false;
}
}  // namespace

int rewrite_dat_patient(const char* source, const char* target) {
  // Returns 1 when the source cannot be opened, 2 when it is no DPOAE file and 3 when the result
  // was not saved. Source and target may be the same file.
  std::FILE* in = regular_file(source) ? std::fopen(source, "r") : nullptr;
  if (!in) {
    message3("Can't open file", source ? source : "", "Press any key to continue");
    return 1;
  }
  // Lines of any length the writer makes are copied whole; one beyond this is no data line.
  constexpr size_t longest = 1 << 20;
  std::string first;
  read_text_line(in, first, longest, nullptr);
  trim_end(first);
  if (first_token(first) != ";DPOAE") {
    std::fclose(in);
    message3("Not a DPOAE file", ";DPOAE signature missing", "Press any key to continue");
    return 2;
  }
  // The new text is built in a file beside the target and put in its place at the end, so a
  // failure on the way leaves the existing data untouched.
  const std::string temp = fresh_name_beside(target);
  std::FILE* out = create_private_file(temp);
  if (!out) {
    std::fclose(in);
    message3("Can't open file", target, "Press any key to continue");
    return 3;
  }
  // The signature line has to stay first, so the current patient data goes directly after it and
  // the remaining lines follow in their old order.
  std::fprintf(out, "%s\n", first.c_str());
  std::fprintf(out, ";LastName:  %s\n;FirstName: %s\n", field_text(patient.last_name).c_str(), field_text(patient.first_name).c_str());
  std::fprintf(out, ";Ear: %5s\n;ID: %s\n", ear_text(), field_text(patient.id).c_str());
  std::fprintf(out, ";DoB: %s\n", field_text(patient.dob).c_str());
  std::fprintf(out, ";Threshold: %s\n", field_text(patient.threshold).c_str());
  std::fprintf(out, ";Comment: %s\n", field_text(patient.comment).c_str());
  std::string line;
  bool too_long = false;
  while (read_text_line(in, line, longest, &too_long)) {
    trim_end(line);
    if (!patient_line(line)) std::fprintf(out, "%s\n", line.c_str());
  }
  // A line that was cut counts as a failed read, because saving it would silently lose measured
  // values.
  const bool read_ok = std::ferror(in) == 0 && !too_long;
  std::fclose(in);
  // The error flag must be asked for before fclose ends the stream, and fclose can still fail when
  // it writes out the last buffered text.
  const bool written = std::ferror(out) == 0;
  const bool closed = std::fclose(out) == 0;
  // commit_file is reached only when reading, writing and closing all succeeded. After a failure
  // the temporary file is removed, not left beside the data.
  if (!read_ok || !written || !closed || commit_file(temp, target) != 0) {
    std::remove(temp.c_str());
    message3("The data file was not saved:", target,
             !read_ok ? "a line of it could not be read whole." : "it could not be written.");
    return 3;
  }
  return 0;
}

int save_dpoae_data(char* name) {
  // A recording that already has a name is rewritten in place with the current patient data; "Not
  // Saved" marks one that is still in the temporary file.
  if (std::strcmp(name, "Not Saved") != 0) return rewrite_dat_patient(name, name) == 0 ? 1 : 0;
  char dated[64];
  int serial = dpoae_counter;
  // serial goes in as the day's counter and comes back as the one used, so the counter continues
  // after it.
  if (dated_file_name("D", "DAT", dated, &serial) != 0) {
    message3("The data file was not saved:", "every serial of today's names is taken.",
             "It stays in out.dat.");
    return 0;
  }
  if (rewrite_dat_patient(dat_temp_name, dated) != 0) return 0;
  std::remove(dat_temp_name);  // every line of it is in the dated file now
  dpoae_counter = serial + 1;
  write_count_file();
  // name receives the dated name and must have room for data_file_name_size characters. On the
  // failure paths it still reads "Not Saved", so the save can be tried again.
  plat::copy_text(name, data_file_name_size, dated);
  return 1;
}

// ---- binary sums file ------------------------------------------------------------------

int bin_sum_values(const bin_header& h) { return h.npts * (h.nchan >= 2 ? 2 : 1); }

void write_bin_header(std::FILE* f) {
  // The fields add up to 32 bytes and must be read back in this order by open_bin_file.
  // Sensitivities are stored as their inverses.
  write_value<uint16_t>(f, static_cast<uint16_t>(repeats * conditions));
  write_value<uint16_t>(f, static_cast<uint16_t>(npts));
  write_value<float>(f, static_cast<float>(sample_rate));
  write_value<float>(f, 1.0f / work_sensitivities.AD_sensitivity);
  write_value<float>(f, 1.0f / work_sensitivities.MP_sensitivity);
  write_value<uint16_t>(f, static_cast<uint16_t>(sweeps_per_buffer));
  write_value<uint16_t>(f, static_cast<uint16_t>(nchan));
  const char reserved[12] = {};
  std::fwrite(reserved, 1, sizeof reserved, f);
  std::fflush(f);
}

void write_bin_record(std::FILE* f, const condition_record& c, int pairs) {
  write_value<float>(f, c.F2);
  write_value<float>(f, c.L2);
  write_value<float>(f, c.F1);
  write_value<float>(f, c.L1);
  // Stored as sweeps, not pairs: 20 pairs of 50 sweeps give 1000. A condition without accepted
  // pairs stores 0, which read_bin_condition refuses.
  write_value<uint16_t>(f, static_cast<uint16_t>(pairs * sweeps_per_buffer));
  write_value<uint16_t>(f, static_cast<uint16_t>(round_to_int(c.T)));
  write_value<float>(f, c.F3);
  write_value<float>(f, c.L3);
  // F4 and L4 are rounded to whole numbers here, unlike F3 and L3, which keeps the fields in front
  // of the sums at 32 bytes.
  write_value<int16_t>(f, static_cast<int16_t>(round_to_int(c.F4)));
  write_value<int16_t>(f, static_cast<int16_t>(round_to_int(c.L4)));
  const size_t m = static_cast<size_t>(npts) * (nchan >= 2 ? 2 : 1);
  std::fwrite(sum_a, sizeof(int32_t), m, f);
  std::fwrite(sum_b, sizeof(int32_t), m, f);
  std::fflush(f);
}

std::FILE* open_bin_file(const char* path, bin_header* h, int report) {
  refuse.clear();
  std::FILE* f = regular_file(path) ? std::fopen(path, "rb") : nullptr;
  // A missing file gives no message and no reason, so a caller can tell it from a file that was
  // refused.
  if (!f) return nullptr;
  bin_header b;
  unsigned char reserved[12];
  // The fields are read one at a time in the writer's order, and the first short read ends the
  // chain.
  bool ok = read_value(f, &b.items) && read_value(f, &b.npts) && read_value(f, &b.rate) &&
            read_value(f, &b.ad_inverse) && read_value(f, &b.mp_inverse) &&
            read_value(f, &b.sweeps) && read_value(f, &b.nchan) &&
            std::fread(reserved, 1, sizeof reserved, f) == sizeof reserved;
  if (!ok)
    refuse("it is shorter than its header");
  else if (b.items == 0)
    refuse("it holds no conditions");
  else if (b.npts == 0 || b.npts > buffer_capacity)
    refuse("%d points per record (1 .. %d can be held)", b.npts, buffer_capacity);
  else if (b.nchan < 1 || b.nchan > 2)
    refuse("%d input channels (1 or 2)", b.nchan);
  else if (!(b.rate >= 1 && b.rate < 1e7f))
    refuse("a sample rate of %g Hz", static_cast<double>(b.rate));
  else if (!positive_finite(b.ad_inverse) || !positive_finite(b.mp_inverse))
    refuse("its sensitivities are no positive numbers");
  // The checks above are written so that a NaN rate or sensitivity fails them. The caller's header
  // is filled in only after this point.
  if (!refuse.empty()) {
    std::fclose(f);
    if (report) message3("Can't use binary file", path, refuse.text());
    return nullptr;
  }
  *h = b;
  return f;
}

int read_bin_condition(std::FILE* f, const bin_header& h, int row, bin_record* r, int32_t* a,
                       int32_t* b, int report) {
  refuse.clear();
  const int m = bin_sum_values(h);
  // Conditions have equal length, so a row is found by multiplication. With 4096 points and one
  // channel a record takes 32 + 8 * 4096 = 32800 bytes, which puts row 2 at 32 + 2 * 32800 =
  // 65632.
  const int64_t at = bin_header_bytes + static_cast<int64_t>(row) * (bin_record_bytes + 8LL * m);
  bin_record rec;
  bool ok = row >= 0 && std::fseek(f, static_cast<long>(at), SEEK_SET) == 0 &&
            read_value(f, &rec.F2) && read_value(f, &rec.L2) && read_value(f, &rec.F1) &&
            read_value(f, &rec.L1) && read_value(f, &rec.sweeps) && read_value(f, &rec.seconds) &&
            read_value(f, &rec.F3) && read_value(f, &rec.L3) && read_value(f, &rec.F4) &&
            read_value(f, &rec.L4);
  // Read into a copy first: a short record leaves the caller's sums as they were.
  std::vector<int32_t> sums(2 * static_cast<size_t>(m));
  ok = ok && std::fread(sums.data(), sizeof(int32_t), sums.size(), f) == sums.size();
  if (!ok) {
    refuse("it ends before condition %d", row + 1);
  } else if (rec.sweeps == 0) {
    refuse("condition %d holds no sweeps", row + 1);
  }
  // On refusal r, a and b are unchanged. On success a and b each receive bin_sum_values(h)
  // numbers, so both must have that much room.
  if (!refuse.empty()) {
    if (report) {
      char line[64];
      std::snprintf(line, sizeof line, "condition %d of the binary file", row + 1);
      message3("Can't use", line, refuse.text());
    }
    return 0;
  }
  *r = rec;
  std::copy(sums.begin(), sums.begin() + m, a);
  std::copy(sums.begin() + m, sums.end(), b);
  return 1;
}

// ---- sweep file ------------------------------------------------------------------------

namespace {
// open_recorded_sweeps tells the two header layouts apart by these eight bytes; a file without
// them has no channel field.
const char sweep_mark[8] = {'D', 'P', 'S', 'W', '1', 0, 0, 0};

// A recording's record length, channels and sweeps checked against the buffers.
bool usable_record(int points, int channels, int sweeps) {
  // The tests run in this order because the buffer check depends on the channel count.
  if (channels < 1 || channels > 2) {
    refuse("%d input channels (1 or 2)", channels);
    return false;
  }
  if (!record_fits_buffers(points, channels)) {
    refuse("%d points per record of %d channel%s (the buffers hold fewer)", points, channels,
           channels == 1 ? "" : "s");
    return false;
  }
  if (sweeps < 1) {
    refuse("%d sweeps per buffer", sweeps);
    return false;
  }
  return true;
}
}  // namespace

bool record_fits_buffers(int points, int channels) {
  const int64_t cap = buffer_capacity;
  // Room is needed for A and B of each channel and one difference. With a capacity of 8192, two
  // channels need 5 * points <= 32768, so 6553 points fit; one channel is bounded by the capacity
  // itself. The 64-bit arithmetic keeps large values from overflowing.
  return points >= 1 && points <= cap && (2LL * channels + 1) * points <= 4 * cap;
}

void sweep_write_header(std::FILE* f, const sweep_header& h) {
  std::fwrite(sweep_mark, 1, sizeof sweep_mark, f);
  write_value<int16_t>(f, static_cast<int16_t>(h.npts));
  write_value<int16_t>(f, static_cast<int16_t>(h.sweeps));
  write_value<int32_t>(f, h.rate);
  write_value<int16_t>(f, static_cast<int16_t>(h.nchan));
  write_value<float>(f, h.mp_sensitivity);
  write_value<float>(f, h.ad_sensitivity);
  // The name goes into a zero-filled field of fixed size, so the first run starts at the same
  // offset whatever the name's length.
  char name[sweep_name_bytes] = {};
  plat::copy_text(name, h.cal_file);
  std::fwrite(name, 1, sizeof name, f);
  std::fflush(f);
}

std::FILE* open_recorded_sweeps(const char* path, sweep_header* out, int report) {
  refuse.clear();
  std::FILE* f = regular_file(path) ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    if (report) message3("Can't open file", path ? path : "", "Press any key to continue");
    return nullptr;
  }
  sweep_header h;
  char mark[8];
  // An older header does not give the channels, so the 1 set here stands for them.
  int16_t points = 0, sweeps = 0, channels = 1;
  int32_t rate = 0;
  bool ok = std::fread(mark, 1, sizeof mark, f) == sizeof mark;
  // The eight bytes are consumed in both layouts, and the fields that follow begin right after
  // them.
  h.older = ok && std::strncmp(mark, sweep_mark, sizeof mark) != 0;
  ok = ok && read_value(f, &points) && read_value(f, &sweeps) && read_value(f, &rate) &&
       (h.older || read_value(f, &channels)) && read_value(f, &h.mp_sensitivity) &&
       read_value(f, &h.ad_sensitivity);
  char name[sweep_name_bytes];
  ok = ok && std::fread(name, 1, sizeof name, f) == sizeof name;
  if (!ok) {
    refuse("it is shorter than its header");
  } else if (usable_record(points, channels, sweeps)) {
    if (!(rate >= 1 && rate < 10000000))
      refuse("a sample rate of %d Hz", rate);
    else if (!positive_finite(h.mp_sensitivity) || !positive_finite(h.ad_sensitivity))
      refuse("its sensitivities are no positive numbers");
  }
  if (!refuse.empty()) {
    std::fclose(f);
    if (report) message3("Can't play back sweep file", path, refuse.text());
    return nullptr;
  }
  // Ending the field has to come before the copy, which looks for the end of the text.
  name[sizeof name - 1] = 0;  // a damaged name field without its end stays inside it
  plat::copy_text(h.cal_file, name);
  h.npts = points;
  h.sweeps = sweeps;
  h.rate = rate;
  h.nchan = channels;
  *out = h;
  return f;
}

void sweep_write_run(std::FILE* f, int points, int sweeps) {
  // A run may use a record length of its own, so these two numbers stand in front of its buffers
  // and sweep_read_run must take them before the first one is played.
  write_value<int16_t>(f, static_cast<int16_t>(points));
  write_value<int16_t>(f, static_cast<int16_t>(sweeps));
  std::fflush(f);
}

int sweep_read_run(std::FILE* f, int channels, int* points, int* sweeps, int report) {
  refuse.clear();
  // The caller's values change only when the pair was read and fits the buffers, with the channel
  // count taken from the file's header.
  int16_t p = 0, s = 0;
  if (!read_value(f, &p) || !read_value(f, &s))
    refuse("it ends before the run's record length");
  else
    usable_record(p, channels, s);
  if (!refuse.empty()) {
    if (report) message3("Can't play back the sweep file:", refuse.text(), "Press any key to continue");
    return 0;
  }
  *points = p;
  *sweeps = s;
  return 1;
}

long sweep_write_words(std::FILE* f, const int16_t* words, int count) {
  if (count <= 0) return 0;
  const size_t n = std::fwrite(words, sizeof(int16_t), static_cast<size_t>(count), f);
  std::fflush(f);
  // Returns bytes, not words, because sweep_unwrite_pair moves the file position by that amount.
  return static_cast<long>(n * sizeof(int16_t));
}

int sweep_read_words(std::FILE* f, int16_t* words, int count) {
  if (count <= 0) return 1;
  // A partly filled buffer counts as none: the caller then ends the condition instead of using it.
  return std::fread(words, sizeof(int16_t), static_cast<size_t>(count), f) ==
                 static_cast<size_t>(count)
             ? 1
             : 0;
}

void sweep_unwrite_pair(std::FILE* f, long buffer_bytes) {
  // A pair is two buffers of equal size: 4096 points of one channel make 8192 words or 16384
  // bytes, so the position moves back 32768 bytes.
  if (buffer_bytes > 0) std::fseek(f, -2 * buffer_bytes, SEEK_CUR);
}

int sweep_sync_ahead(std::FILE* f, int accepted) {
  int32_t v = 0;
  // This is a look ahead: the position is restored on both paths, so that the same bytes can still
  // be read as a buffer or by sweep_read_sync.
  const long at = std::ftell(f);
  if (!read_value(f, &v)) {
    std::clearerr(f);
    std::fseek(f, at, SEEK_SET);
    return 1;  // nothing more was recorded: the condition ends here
  }
  std::fseek(f, at, SEEK_SET);
  // Only the low 16 bits are compared with the count: after 20 accepted pairs the condition ends
  // if they hold 20.
  return (v & 0xFFFF) == accepted ? 1 : 0;
}

void sweep_write_sync(std::FILE* f, int pairs) {
  // Written as 32 bits, the width that sweep_sync_ahead and sweep_read_sync take back.
  write_value<int32_t>(f, pairs);
  std::fflush(f);
}

int sweep_read_sync(std::FILE* f, int* pairs) {
  int32_t v = 0;
  if (!read_value(f, &v)) return 0;
  *pairs = v;
  return 1;
}

// ---- saving a run ----------------------------------------------------------------------

int save_dpoae_recording(const char* name, int with_bin, int with_swp) {
  // Returns 0 after the message, so a failing step can report and leave in one statement.
  auto not_saved = [](const char* why, const char* what) {
    decide(0, 4, "The recording was not saved:", why, what,
           "Its files keep their temporary names (out.dat ...).");
    return 0;
  };
  // An empty name or one that still contains "##" means no free serial was found for today.
  if (!name || !*name || std::strstr(name, "##"))
    return not_saved("every serial of today's names is taken.", "");
  const char* sources[3] = {dat_temp_name, bin_temp_name, swp_temp_name};
  const char* extensions[3] = {"DAT", "BIN", "SWP"};
  const bool wanted[3] = {true, with_bin != 0, with_swp != 0};
  char targets[3][data_file_name_size];
  // The files of a recording share one base name and differ in the extension alone. The data file
  // is wanted in every case, the other two on request.
  for (int i = 0; i < 3; ++i) {
    plat::copy_text(targets[i], name);
    set_extension(targets[i], extensions[i]);
  }
  // Sources and targets are checked before the first rename, so the usual obstacles are reported
  // while nothing has been moved.
  for (int i = 0; i < 3; ++i)
    if (wanted[i] && !plat::file_exists(sources[i])) return not_saved(sources[i], "is missing.");
  for (int i = 0; i < 3; ++i)
    if (wanted[i] && plat::file_exists(targets[i])) return not_saved(targets[i], "exists already.");
  for (int i = 0; i < 3; ++i) {
    if (!wanted[i] || plat::rename_file(sources[i], targets[i]) == 0) continue;
    // Files renamed before the failure get their temporary names back: if the SWP rename fails,
    // BIN and then DAT are returned, so a recording is not left half saved.
    for (int j = i - 1; j >= 0; --j)
      if (wanted[j]) plat::rename_file(targets[j], sources[j]);
    return not_saved(sources[i], "could not be renamed.");
  }
  // The serial is used up only after the wanted files have their names, so a failed save can try
  // the same one again.
  ++dpoae_counter;
  write_count_file();
  return 1;
}

}  // namespace kivo
