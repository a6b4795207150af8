// The in-ear calibration of both sources: after the probe-fit check each source plays the
// calibration stimulus alone, its averaged response gives the source's transfer (pressure
// per unit of drive per spectrum bin), and the accepted calibration is written to a dated
// calibration file; or a calibration file is loaded instead. The same sequence serves the
// probe's cavities, one pass per cavity, and a DPOAE run's re-calibration.
#pragma once

namespace kivo {

// The calibration file a successful in-ear calibration of a DPOAE test left, remembered
// across tests (the [DPOAE] calibrate setting names the calibration stimulus only); the
// next DPOAE test reuses it until the fit check's "&Continue", File > New or a patient
// change clears cal_file_name.
extern char remembered_cal_file[128];
// Cavities to calibrate (1 for the DPOAE test) and the in-test flag (a DPOAE or probe
// test runs).
extern int cal_cavities;
extern int in_test;
// Sources calibrated in each cavity (2 for the DPOAE test; the probe tests may test one).
extern int cal_sources;

// The whole sequence: 1 when a calibration is in force afterwards, 0 otherwise.
int calibrate_cavities();
// One cavity: 1 accepted (or reused, or loaded), 0 declined or file missing, -1 aborted.
int calibrate_sources(int cavity);
// One source measured: 1, or 0 when aborted (or nothing could be read).
int calibrate_source(int source);
// The stimulus on one source, silence on the other, the transfer started.
void cal_stim_output(int source);
void show_cal_panel(int cavity);
// Plots a source's response (sum_a for source 0, sum_b for source 1) and fills its
// transfer record.
void derive_source_transfer(int source);
// Plots a response and its spectrum: the number of spectrum bins (N/2).
int show_source_response(int colour, int clear, const int* response);
// The re-calibration during a run (condition_state -2).
void recalibrate();
// The text in the condition panel's status line; the pending event (0 when none).
int show_panel_status(const char* text);

// A calibration loaded from a file: the source transfers derived from the two responses
// it holds (at its own record length, rate and attenuation). 1 when both were derived.
int use_calibration_file(const char* path);
// No calibration in force: the transfers and the name cleared.
void forget_calibration();
// Whether both sources have a transfer in memory.
bool sources_calibrated();
// The free dated name for the next calibration file: the next data file's name with the
// extension CAL, or, when that file exists, the first free dated CAL name after it (a
// calibration never replaces an earlier file). name holds 64 bytes; 0, or 1 when none is
// free (the name then reads "##").
int next_cal_name(char* name);

}  // namespace kivo
