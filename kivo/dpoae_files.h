// The files of a DPOAE run: the data file (text, ";DPOAE" header, one line per measured
// condition), the binary sums file (the A and B sums of every condition) and the sweep file
// (the raw accepted buffers, marked "DPSW1", recorded and played back). A run writes them
// under the temporary names below; saving gives all three one dated base name.
//
// The writers are called by the DPOAE test as it runs; the readers serve the playback, the
// file viewers, the SFOAE extraction and the File menu's save. A reader checks what a file
// claims against the buffers it goes to and refuses what does not fit; the reason is kept
// for the message (dpoae_file_problem), which the reader shows itself when asked to report.
// All binary fields are little-endian, floats IEEE single precision.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>

#include "kivo/paramlist.h"

namespace kivo {

constexpr const char dat_temp_name[] = "out.dat";
constexpr const char bin_temp_name[] = "out.bin";
constexpr const char swp_temp_name[] = "out.swp";

// Why the last read of a result file was refused ("" when it was not).
const char* dpoae_file_problem();

// ---- DP components ---------------------------------------------------------------------

// The distortion products a condition is analysed at: fdp = c1 F1 + c2 F2 for components
// 0 .. 10; 11 .. 18 ("2*F1-F3" ... "F1+Fm") are computed from F3, F4 and the modulation
// instead. The names are the column titles of the data file. A "High Order" data file
// relabels component 3 "5*F1-4*F2" for the rest of the program's life (its coefficients
// become 5, -4 at the same time: the test sets them when it builds the DP frequencies).
struct dp_component {
  char name[10];
  int c1, c2;
};
constexpr int dp_component_count = 19;
extern dp_component dp_components[dp_component_count];

constexpr int max_dp_groups = 11;  // "Extended" at DP Octave 2
// The working DP Octave within 0 .. 2 (negative counts as 0).
int dp_octave_in_use();
// The components of the data file's DP column groups under the Data Format Type in force
// ("Normal" 0; "High Order" and "Extended" 0 .. 3 x octave + 4; "Multi" 0 .. 4 and 11 .. 14;
// "SFOAE" 15 .. 18) into groups (max_dp_groups entries); the number of groups.
int dp_groups(int* groups);

// ---- data file: writing ----------------------------------------------------------------

// The analysis of one condition that its data line holds, as the test fills it after the
// averaging: levels and noise in dB SPL and phases in the spectral analysis's unit, for the
// DP groups (in dp_groups order) and for the primaries F1, F2, F3, F4 (in that order).
struct condition_result {
  int pairs = 0;              // A/B pairs accepted
  float seconds = 0;          // wall-clock seconds the condition took
  float reproducibility = 0;  // percent
  int w = 0;                  // DP groups filled
  float dp_level[max_dp_groups] = {}, dp_noise[max_dp_groups] = {}, dp_phase[max_dp_groups] = {};
  float level[4] = {}, noise[4] = {}, phase[4] = {};
  // The primaries' forward-pressure and intensity levels and reflectance values, written
  // while an FPL/SIL correction is in force (level_correction_points > 0).
  float fpl[4] = {}, sil[4] = {}, rfl[4] = {};
};

// The length of the FPL/SIL correction in force for the run (0: none), which adds the FPL,
// SIL and RFL columns. The test sets it from the level corrections at its start.
extern int level_correction_points;

// "DD-Mon-YY" from a dated name: its characters 3 and 4, the month of character 2 ('A' is
// "Jan"), characters 0 and 1 (text holds 16 bytes; empty for a name shorter than that).
void dat_date_text(const char* name, char* text);

// The header and the column titles, from the working state (patient record, settings,
// choices, list, calibration). Under "High Order" component 3 is relabelled first.
void write_dat_header(std::FILE* file, const char* date_text);
// One data line of the condition (its nominal values from the record, the rest from the
// result, the voltage levels of the stimulus output and the data format, suppressor and
// correction in force); flushed.
void write_dat_line(std::FILE* file, const condition_record& c, const condition_result& r);
// The line ";" that starts a group of the DP-gram.
void write_group_line(std::FILE* file);
// ";FileName:", ";Time:", ";Accepted:", ";limit:" and, for a list generated and not saved
// (empty list path), the generator's ranges as ";Comment" lines.
void write_dat_trailer(std::FILE* file, const char* file_name, int seconds, const char* accepted);

// ---- data file: reading ----------------------------------------------------------------

constexpr int dat_row_numbers = 128;  // numbers read from one row at most
// One data row as the viewers read it under the Data Format Type and Suppressor in force.
// Fields a row is too short for keep what they held (parse into the same record row after
// row).
struct dat_row {
  int count = 0;                   // numbers read
  double v[dat_row_numbers] = {};  // the numbers in order
  float F2 = 0, F1 = 0, L2 = 0, L1 = 0, T = 0;
  int groups = 0;                  // DP groups of the layout
  float level[max_dp_groups] = {}, noise[max_dp_groups] = {}, phase[max_dp_groups] = {};
  float N1 = 0, N2 = 0;            // noise at F1 and F2 (not in "Normal" rows)
  // The third and fourth tone's frequency and measured level from the suppressor columns,
  // read from their places whatever the Suppressor (as the DPOAE viewer takes them); levels
  // -99 in "Normal" rows.
  float F3 = 0, L3 = 0, F4 = 0, L4 = 0;
};
// Reads the numbers of a row (they end at the first word that is no finite number) into
// the record by its layout; returns the count.
int parse_dat_row(const char* text, dat_row* row);

// 1 when the file opens as text and the first token of its first line is exactly ";DPOAE".
// With report the failures are shown: "Can't open file" or "Not a DPOAE file".
int check_dpoae_file(const char* name, int report);

// What read_dat_file hands on: every ";" line (its ";" blanked, already applied as a list
// directive; in line_buffer, as long as it fits) and every data row (longer than 12
// characters) with its index from 0.
struct dat_handlers {
  std::function<void(char* line)> header;
  std::function<void(const dat_row& row, int index)> row;
};
// Reads a data file line by line. Directives change the working values as the parameter
// list's do; callers that must keep them save and restore them. The rows read, or -1 when
// the file is no DPOAE data file (reported as check_dpoae_file does).
int read_dat_file(const char* path, int report, const dat_handlers& handlers);

// Writes target from the data file source with the current patient information: its first
// line, the patient lines, then every other line of the source (the header's own patient
// lines left out, each line otherwise whole). The new file replaces target only once it is
// complete, so source and target may be the same file. 0 done; otherwise a message box said
// why and target is as it was (1 source unreadable, 2 no DPOAE file, 3 not writable).
int rewrite_dat_patient(const char* source, const char* target);
// File > Save of a DPOAE recording: name "Not Saved" takes the next dated name (the
// DPOAE counter raised and the count file written once the file exists) and the last run's
// "out.dat" goes to it; any other name is rewritten in place. The name (128 bytes) holds the
// saved name afterwards. 1 saved, 0 not (a message said why; nothing was lost).
int save_dpoae_data(char* name);

// ---- binary sums file ------------------------------------------------------------------

struct bin_header {
  uint16_t items = 0;     // repeats x conditions planned (low 16 bits)
  uint16_t npts = 0;
  float rate = 0;         // Hz
  float ad_inverse = 0;   // volts per count
  float mp_inverse = 0;   // pascal per volt
  uint16_t sweeps = 0;    // sweeps per buffer
  uint16_t nchan = 0;     // input channels
};
struct bin_record {
  float F2 = 0, L2 = 0, F1 = 0, L1 = 0;  // nominal
  uint16_t sweeps = 0;    // pairs accepted x sweeps per buffer (low 16 bits)
  uint16_t seconds = 0;   // the condition's averaging time T, rounded
  float F3 = 0, L3 = 0;
  int16_t F4 = 0, L4 = 0;  // rounded
};
constexpr int bin_header_bytes = 32;
constexpr int bin_record_bytes = 32;
// Values per sum of one record: npts, doubled for two input channels.
int bin_sum_values(const bin_header& h);

// The header of the run from the working state (conditions x repeats, npts, rate,
// sensitivities, sweeps per buffer, nchan); flushed.
void write_bin_header(std::FILE* file);
// A condition's record and its sums sum_a, sum_b (npts x nchan values each); flushed.
void write_bin_record(std::FILE* file, const condition_record& c, int pairs);

// Opens a binary sums file and reads its header: null when it is missing (silently) or
// refused (no conditions, a record length the buffers cannot hold, a channel count other
// than 1 or 2, a rate or sensitivity that is no positive number; reported with report).
std::FILE* open_bin_file(const char* path, bin_header* header, int report);
// Condition row's record and its sums into a and b (bin_sum_values each, which must fit
// them). 0 when the file ends before them or the record holds no sweeps (which every scale
// divides by); reported with report.
int read_bin_condition(std::FILE* file, const bin_header& h, int row, bin_record* record,
                       int32_t* a, int32_t* b, int report);

// ---- sweep file ------------------------------------------------------------------------

constexpr int sweep_header_bytes = 154;        // up to the list path
constexpr int older_sweep_header_bytes = 152;  // without nchan
constexpr int sweep_name_bytes = 128;
struct sweep_header {
  int npts = 0;
  int sweeps = 0;   // sweeps per buffer when the file was created
  int rate = 0;     // Hz
  int nchan = 1;
  float mp_sensitivity = 0;  // V/Pa
  float ad_sensitivity = 0;  // counts per volt
  char cal_file[sweep_name_bytes] = "";
  bool older = false;        // the layout without "DPSW1" and nchan
};

// Whether npts points of nchan channels fit the sample buffers: the A and B buffers of
// npts x nchan values and their difference of npts values in input32.
bool record_fits_buffers(int npts, int nchan);

// The header at the start of a new file (the name cut to 127 characters); flushed.
void sweep_write_header(std::FILE* file, const sweep_header& h);
// Opens a recording for playback and reads its header (positioned at the list path after
// it): null when the file is missing or the header refused (a record the buffers cannot
// hold, a channel count other than 1 or 2, no sweeps per buffer, a rate or sensitivity that
// is no positive number); reported with report.
std::FILE* open_recorded_sweeps(const char* path, sweep_header* h, int report);
// The record length and sweeps per buffer of the run, after the list path; flushed.
void sweep_write_run(std::FILE* file, int npts, int sweeps);
// Reads them back and checks them as the header's (with its channel count): 1, or 0 when
// refused (reported with report).
int sweep_read_run(std::FILE* file, int nchan, int* npts, int* sweeps, int report);
// One buffer of raw 16-bit words appended; flushed. The bytes written, for
// sweep_unwrite_pair.
long sweep_write_words(std::FILE* file, const int16_t* words, int count);
// One buffer back: 1, or 0 when the recording ends before it.
int sweep_read_words(std::FILE* file, int16_t* words, int count);
// Back by the two buffers of a rejected pair, so that the next pair overwrites them.
void sweep_unwrite_pair(std::FILE* file, long buffer_bytes);
// Whether the condition ends here: the next 4 bytes (peeked, the position kept) hold the
// pairs accepted so far in their low 16 bits, or the recording ends.
int sweep_sync_ahead(std::FILE* file, int accepted);
// The sync word after a condition (its pairs accepted); flushed.
void sweep_write_sync(std::FILE* file, int pairs);
// Reads it: 1, or 0 when the recording ends first.
int sweep_read_sync(std::FILE* file, int* pairs);

// ---- saving a run ----------------------------------------------------------------------

// Gives "out.dat" (and "out.bin", "out.swp" when with_bin, with_swp) the dated name of the
// data file (its base with the extensions DAT, BIN and SWP), raises the DPOAE counter and
// writes the count file. All or nothing: a name with no free serial ("##"), a missing
// temporary file, a dated file that exists already or a rename that fails leaves every file
// under its temporary name and the counter as it was, and says so. 1 saved, 0 not. The
// files must be closed.
int save_dpoae_recording(const char* name, int with_bin, int with_swp);

}  // namespace kivo
