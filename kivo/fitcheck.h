// What every test's screen shares around its measurement: the probe-fit check with its
// phase menus and readouts, the patient header, the artifact meter with its limit keys,
// the stimulus stability, the stimulus display in the upper panels, the display units of
// the readouts, the end-of-run summary panel and the Options rows a running test leaves
// enabled.
#pragma once
#include <cstdint>

#include "framework/menu.h"

namespace kivo {

// ---- which test runs -------------------------------------------------------------------

// The test that runs the fit check: the fit check, the artifact test and the meter behave
// by it (the TEOAE test analyses its window, the others the whole record).
enum { running_teoae = 0, running_dpoae = 1, running_probe = 2 };
extern int running_test;
// A probe or cavity test runs (its fit check offers no "&Test" row and no level question).
// The fit check's "&Continue" clears the calibration in force (cal_file_name, calfiles.h)
// during a DPOAE test outside probe mode, so that the sources are calibrated again.
extern int probe_mode;

// ---- phase menus -----------------------------------------------------------------------

// Set by the phase rows: 1 go on ("&Continue", "&Test", "&File"), 0 leave.
extern int accept_flag;
// Set by "&File": take the calibration from a file.
extern int file_flag;
// 1 only while the TEOAE stimulus calibration runs.
extern int calibration_phase;

extern menu_item fitcheck_items[];        // TEOAE
extern menu_item fitcheck_probe_items[];  // DPOAE, probe and cavity tests
constexpr int fitcheck_test_row = 4;      // "&Test" of fitcheck_probe_items

int phase_continue(void* unused);
int phase_test(void* unused);
int phase_file(void* unused);
// The Options menu (phase_options) and the Info menu (phase_patient_info) with the idle
// callback suspended; both return 32. After Options the running phase's transfer is made
// again when the record length, the rate or the presentation mode changed.
int phase_options(void* unused);
int phase_patient_info(void* unused);
// Clears the current plot panel, restarts the refresh timer and asks for a cleared next
// plot; returns 2120.
int refresh_plot(void* unused = nullptr);
// What the TEOAE stimulus calibration installs for phase_options to call when the
// presentation mode, the record length or the rate changed during it (null otherwise).
extern void (*phase_restart)();

// The run_menu of a phase at the averaging panel's corner, the idle callback installed
// while it runs. Left and Right close a framework menu; here they move the artifact limit
// and the menu goes on. The menu's result.
int run_phase_menu(menu_item* table, void (*idle)());

// ---- the fit check ---------------------------------------------------------------------

// The running transfer has summed its whole buffer.
bool dsp_buffer_done();

// The probe-fit check: the loaded stimulus on channel 1 (silence on channel 2), one buffer
// of npts samples after another, the response and its spectrum drawn live. accept_flag.
int check_fit();
void check_fit_idle();
// The readout of the fit check: cavity length with notch and peak during a DPOAE, probe or
// cavity test; the patient header and the measured values of the last plot otherwise.
void fit_readout();
// The cavity length (cm) from the response (npts sums) and the 16-bit stimulus through the
// attenuation divisor, at the speed of sound c (cm/s); 0 when it cannot be estimated.
double cavity_length_from_fit(const int32_t* response, const int16_t* stimulus, double c);

// ---- stimulus display ------------------------------------------------------------------

// The name of the stimulus shown last (what load_show_stim loaded).
extern char current_stim_name[43];
// Loads the stimulus and draws it with its spectrum in the upper panels; a name that cannot
// be read is retyped in place (name holds at least 43 bytes).
void load_show_stim(char* name);
void show_stim_name(const char* name);
// The waveform in the stimulus panel over the fit check's plot length and its spectrum
// in the stimulus-spectrum panel: a 16-bit stimulus (its spectrum through the attenuation
// divisor), or sums to be divided by divisor.
void draw_buffer(const int16_t* samples);
void draw_buffer(const int32_t* sums, int divisor);
// The fit check's plot length: the [DPOAE] scope during a DPOAE, probe or cavity test,
// else the window start; at least npts / 8 and at most npts.
int fit_plot_length();

// ---- readouts --------------------------------------------------------------------------

// Patient header lines in the condition panel; the baseline of the next free line.
int draw_patient();
// Volts at the microphone as the readouts show them: mV, or mPa in the pascal display.
double to_disp_unit(double volts);
const char* disp_unit_text();
double to_db_spl(double volts);
// Two decimals below 1, one below 10, else none.
int readout_precision(double value);
// One line of the condition panel at x = left + 4 and baseline y (blanks to the panel's
// width); the next line's baseline.
int panel_line(int y, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A line at the foot of the condition panel.
void panel_foot(const char* text);

// ---- artifact meter --------------------------------------------------------------------

extern float artifact_limit;   // L, mPa
extern double artifact_meter;  // the last tested buffer's peak per sweep, in counts
// 1 reject, 0 accept: the peak of the range (the TEOAE window, or the whole record in the
// other tests) against the limit of reps sweeps; redraws the meter.
int artifact_test(const int32_t* x);
// The limit in counts per sweep, and as the 16-bit field of the files (saturated).
double limit_counts_per_sweep();
int16_t limit_count16();
// The level bar and the limit mark in the meter's bar (layout.h draws its panel).
void draw_artifact_meter();
// Default key handler of the phase menus and the averaging loops: moves L by the keys.
int limit_keys(int key);
int limit_key_handler(void* key);

// ---- stability -------------------------------------------------------------------------

// Correlation in percent of x with ref over max(count, npts / 8) values; shown at the top
// right of the stimulus panel when show is set.
double stim_stability(int show, const int32_t* x, const int32_t* ref, int count);

// ---- end of a run ----------------------------------------------------------------------

// The three texts of a run's summary, each at most 15 characters and its terminator.
struct test_summary {
  char date[16];
  char accepted[16];
  char sweeps[16];
};
// Enables File > "File &Save" and writes the summary in the averaging panel.
void show_test_summary(int seconds, const test_summary& texts);
void set_file_save_enabled(int enabled);
// The enabled flags of the Options rows "&DPOAE...", "&TEOAE..." and "&PROBE...".
void enable_test_options(int dpoae, int teoae, int probe);

}  // namespace kivo
