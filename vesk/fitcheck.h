// The probe-fit check: the calibration stimulus plays continuously on output channel A, each
// finished buffer of averaged microphone signal is read back and shown (waveform, spectrum,
// level readouts, the ear-canal notch) while a small menu waits for the operator; the
// readout block of the calibration result; the patient and probe headers; the unit
// conversions of the readouts; and the probe settings as the measurements use them.
#pragma once
#include "dsp/spectrum_db.h"
#include "framework/menu.h"
#include "vesk/settings.h"

namespace vesk {

// State shared with the calibration run and the probe and cavity tests.
extern int fit_go_on;        // 1 when "&Continue" or "&Test..." closed the menu
extern int probe_mode;       // 1 while a probe or cavity test runs
extern int cavity_counter;   // cavities recorded so far in a probe test
extern int cavity_total;     // cavities the probe test records
extern float working_diameter;     // cm, of the probe tube
extern float working_temperature;  // deg C
extern float fz1;            // Hz, the notch of the latest buffer
extern double d10_phase;     // cycles at 10 kHz, unwrapped from buffer to buffer
extern double d10;           // microseconds, the phase delay at 10 kHz
extern char current_stim_name[stim_name_size];

// The latest averaged buffer, npts sums as floats (room for a channel's capacity).
float* check_buffer();

// The fit check's menu: "&Continue", "Space& Refresh", "Patient &Info...", "&Options...",
// "&Test..." (enabled by check_fit).
extern menu_item fitcheck_items[];
enum { fit_row_test = 4 };

// Runs the check; 1 = go on, 0 = left with Esc (or the menu closed otherwise).
int check_fit();
// The idle callback that acquires and draws while the menu waits.
void check_fit_idle();
// The live load impedance of the buffer in check_buffer(), when a Thevenin source is known:
// 1 with the frequency of the largest conductance between MinFz and MaxFz in *fz. Set at
// the start of each check when a source that fits is loaded (begin_live_load).
extern int (*live_load_hook)(double* fz);

// The readout blocks in the information box: the check's, and a calibration run's result.
void fit_readouts();
void cal_readouts();
// The probe-test header in the information box; the y below it.
int probe_header();
// One line at the bottom of the information box, in colour 12 on 7.
void show_calibration_message(const char* text);

// Readout conversions with the working sensitivities.
double to_disp_unit(double volts);  // mV, or mPa through the microphone
double to_db_spl(double volts);     // db20(volts / (MP p0))
using ::db20;

// Zeroes sum_a, sum_b and the first npts words of stim_buf.
void clear_sums();

// The [PROBE] settings as the measurements use them: npts, rate, the sweeps averaged per
// buffer (recorded_buffers := chk_swps), the probe tube, the cavities, the working
// sensitivities and the plot factors. 0 (after a message, nothing changed) when the size
// does not fit a channel's memory.
int apply_probe_settings();
// Loads the stimulus (the loader may have the operator retype its name into name), shows its
// name over the stimulus panels and draws it with its spectrum. 1 when it is loaded.
int show_cal_stimulus(char* name);

}  // namespace vesk
