// The DPOAE test: Test > DPOAE checks the probe fit, calibrates both sources in the ear (or
// plays a recorded sweep file back), runs every condition of the parameter list for its
// repeats with the averaging loop, writes the data file and the binary sums file as it
// goes, grows the DP-gram condition by condition, and offers to save the recording under
// one dated base name. Also File > "Create List File" and the DPOAE settings loader.
#pragma once
#include <cstdio>

#include "kivo/paramlist.h"

namespace kivo {

// The recording that PLAY BACK plays ("" plays "out.swp"); the Open dialog's DPSWP type
// sets it, a saved RECORD run names its own file here.
constexpr int sweep_name_size = 128;
extern char sweep_file_name[sweep_name_size];

// The Test menu's deferred action; the result is not used.
int dpoae_test();
// The conditions of the list: 1 when the list ran (saved or not), 0 when it could not
// start.
int run_dpoae();
// 1 when a condition cannot be measured at the working rate.
int condition_invalid(double F1, double F2, double F3, double F4);
// Buffers of npts samples in that many seconds at the working rate.
double buffers_in_time(double seconds);
// The working values of a DPOAE test from the [DPOAE] settings.
void load_dpoae_settings();
// File > "Create List File": the generator's dialogs, the list written where the user says.
int create_list_file();
// Closes the sweep file (not in REAL TIME).
void close_sweep_file();
// PLAY BACK: the recording and its calibration; otherwise the in-ear calibration, and in
// RECORD the new sweep file. 0 when the test cannot go on.
int open_sweep_file();
// Once per run: the transfer block (or, in PLAY BACK, the recording's record length and
// sweeps per buffer). 0 when the recording cannot be played.
int start_condition_io();

// The DP frequencies a condition is analysed at under the Data Format Type (w of them, in
// the data file's group order) and the index shown; w.
int dp_frequency_set(const condition_record& c, float* freqs, int* shown);

// The summary's acceptance: "%.0f%% (%d/%d)" of the buffers accepted and read, without the
// counts from 1000 buffers read on.
void accepted_text(int accepted, int read, char out[16]);

// Panel texts of the running test.
void show_condition_header(const condition_record& c);
void show_condition_panel(int d, int pass);
// The level readout: levels and noise of F1 and F2, the DP's, and its frequency; type as
// the DP-gram's (0 normal, 1 F1 = F2, 2 SFOAE).
void show_level_readout(const float levels[2], const float noise[2], float dp_level,
                        float dp_noise, double fdp, int type);

// Whether F2 belongs to the running DPOAE condition (its re-calibration key) rather than
// to the program's hot keys.
bool dpoae_takes_f2();

}  // namespace kivo
