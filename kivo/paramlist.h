// The DPOAE parameter list: the text file of directive lines and condition lines that a
// DPOAE test runs, its reader, the directive parser that the DPOAE data-file readers also
// apply to their ";" lines, the generator that builds a list from ranges in dialogs, its
// writer, and the DP-frequency rule that all the DPOAE code shares.
#pragma once
#include <cstdint>
#include <cstdio>

#include "framework/menu.h"
#include "kivo/measure.h"   // npts, sample_rate
#include "kivo/stimulus.h"  // snap_freq

namespace kivo {

// ---- conditions ------------------------------------------------------------------------

// One condition: a pair of primaries with an averaging time and stopping criteria, and
// optionally a third and a fourth tone.
struct condition_record {
  float F2;        // primary 2, Hz
  float F1;        // primary 1, Hz
  float L2;        // level of primary 2, dB in the Level Unit
  float L1;        // level of primary 1
  float T;         // averaging time, s
  float Noise;     // noise criterion, dB (-99 when a list line does not give it)
  float SNR;       // S/N criterion, dB (99 when not given)
  float F3, L3;    // third tone (0 when not given)
  float F4, L4;    // fourth tone
  float F1_phase;  // degrees
  float spare;
  int16_t group_start;  // 1: the first condition of a group (a new line of the DP-gram)
  condition_record* next;
};

// The list never holds more conditions than this: a longer list file is cut there (with a
// message) and the generator stops there.
constexpr int max_conditions = 8192;

// The conditions in file order. While a list is built the current pointer is its last
// record; the DPOAE test then walks the list with it.
extern condition_record* condition_head;
extern condition_record* condition_current;
extern int conditions;  // the number in the list (the Items directive sets it until then)
extern int repeats;     // passes over the list ("&Repeat :", the Repeat directive), >= 1

// Frees every record; head and current become null, conditions 0.
void free_conditions();

// ---- working values of a DPOAE test that directives set --------------------------------

// The DPOAE test's settings loader fills these from the settings at every test start; the
// list directives (and the data-file readers through them) change them afterwards. The
// Level Unit is the `level_unit` choice, the other choices those of the settings.
struct dpoae_working_values {
  float artifact_limit = 2.0f;  // mPa
  int reduction_mode = 0;       // 0 DP+, 1 DPnr1, 2 DPnr2
  int16_t nnsb = 0;             // -8 .. 8
  int dp_octave = 0;            // 0 .. 2
  int sweeps = 32;              // sweeps per buffer, > 0
  int16_t modcyc = 0;           // modulation cycles per buffer (SFOAE lists)
  int16_t modper = 0;           // modulation depth, percent
};
extern dpoae_working_values dpoae_work;



// ---- list file -------------------------------------------------------------------------

constexpr int list_path_size = 128;
// The file the test reads: the [DPOAE] list setting, copied at each read; empty after a
// generated list was not saved (the test then runs the list from memory).
extern char list_path[list_path_size];

// The sweep file of the running DPOAE test (the test opens and closes it): in PLAY BACK
// the list path is read from it, in RECORD written into it, 128 bytes at the reader's
// place in the file.
extern std::FILE* sweep_file;

// The file picker of the Open dialog, run without preview on a list path with wildcards
// (it is handed a null value and returns 27 when a file was chosen into o_file_name).
// Until the File menu installs it, a path with wildcards counts as not found.
extern int (*list_file_picker)(void* value);

// Reads the list named by the [DPOAE] list setting (or, in PLAY BACK, by the sweep file);
// when there is none, offers to generate one. The number of conditions in the list.
int read_param_list();

// What reading a list file met besides its conditions.
struct list_read_report {
  int lines = 0;            // lines read
  int refused_line = 0;     // the first directive line whose value was refused (from 1)
  char refused_text[64] = "";  // that line, cut to fit
  int refused_reason = 0;   // a directive_* result
  int beyond_store = 0;     // condition lines past max_conditions, not taken
};
// Reads every line of an open list file into the condition list (appended to what is
// there), without any dialog. The number of conditions added.
int read_list_lines(std::FILE* file, list_read_report* report);

// Results of parse_list_directive.
enum {
  directive_refused_count = -2,  // a count that must be above 0 was not (Repeat, Items, Sweeps)
  directive_refused_range = -1,  // the value does not fit the value it goes to
  directive_other = 0,           // no directive keyword (a group line, a header key)
  directive_applied = 1,
};
// Applies line_buffer (its ";" already replaced by a blank) as a directive. A line whose
// value token is empty makes the next condition a group start.
int parse_list_directive();

// Adds one condition: from_line != 0 reads up to 13 numbers of line_buffer (F2 F1 L2 L1 T
// Noise SNR F3 L3 F4 L4 F1-phase spare); 0 takes the generator's current values. 1 when a
// record was added; 0 when it was dropped (F2, F1 or T not a positive number, any value
// not finite, a generated duplicate of the last record, the list full).
int parse_condition(int from_line);

// ---- generator -------------------------------------------------------------------------

// The generator's values, kept between uses (so a second generation starts from the last
// ranges). The current values are those of the condition being generated.
struct list_generator_values {
  float L1_begin = 60, L2_begin = 50, F1_begin = 6689, F2_begin = 8000, T_begin = 32;
  float L1_end = 30, L2_end = 25, F1_end = 391, F2_end = 500, T_end = 32;
  float Noise = -30;           // dB
  float SNR = 60;              // dB
  float ratio = 1.2f;          // F2/F1
  int points_per_octave = 3;   // of F2
  int conditions = 3;          // of the level and trial lists
  float F1_step = 0;           // Hz; negative when F1 falls
  float fd_start_ratio = 0.9f; // Fd/F2 of the first F1 of an Fd list
  float fd_stop_ratio = 0.5f;  // Fd/F2 of its last F1
  int f1_points_per_octave = 16;
  int items = 0;               // computed: the conditions to generate, then generated
  float F2_now = 0, F1_now = 0, L2_now = 0, L1_now = 0, T_now = 0;
};
extern list_generator_values list_gen;

// The dialogs of the five Display Types and the common one.
extern menu_item list_f2_items[];
extern menu_item list_f1_items[];
extern menu_item list_level_items[];
extern menu_item list_trial_items[];
extern menu_item list_fd_items[];
extern menu_item list_common_items[];

// Runs the generator's dialogs, generates the list into the condition list, shows its
// summary and offers to save it. The number of conditions generated.
int make_param_list();
// Asks for a file name (over list_path) and writes the generator's list to it: 1 written,
// 0 abandoned.
int write_param_list();
// The list's summary in the condition panel.
void show_list_summary();

// Dialog hooks: the Display Type row closes its dialog with acceptance (so the generator
// reopens the dialog of the newly chosen type); a float that is not a positive number
// becomes 1.
int display_type_hook(void* value);
int positive_float_hook(void* value);

// ---- DP frequency ----------------------------------------------------------------------

// The coefficient pairs of the DP Frequency choices: fdp = c1 x F1 + c2 x F2.
struct dp_pair {
  int c1, c2;
};
constexpr int dp_freq_choices = 5;
extern dp_pair dp_freq_pairs[dp_freq_choices];

// The DP Frequency choice when the Data Format Type is High Order, Extended or Multi,
// else 0 (so Normal and SFOAE always use 2*F1-F2).
int dp_freq_index();
double dp_freq(double F1, double F2);
// The F1 whose DP with F2 is fdp; 0 when c1 is 0.
double f1_for_dp(double fdp, double F2);

}  // namespace kivo
