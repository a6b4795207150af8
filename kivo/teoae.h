// The TEOAE test: its working values from the [TEOAE] settings, the probe-fit check, the
// stimulus calibration in the ear (target level, automatic adjustment, the correction of
// the derived stimulus residual) and the hand-over to the recording (teoae_run.h).
#pragma once
#include <cstdint>

#include "framework/menu.h"

namespace kivo {

// ---- working values (teoae_settings) ---------------------------------------------------

extern int teoae_sets;     // buffer pairs wanted
// The analysis window in samples: start s, end e (exclusive) and ramp r, with
// 1 <= r, r <= s and e + r <= npts (e below s: an empty window).
extern int window_start;
extern int window_end;
extern int window_ramp;
extern float filter_high_pass;  // F_hp, Hz (0: no high pass)
extern float filter_low_pass;   // F_lp, Hz (0: no low pass)
extern int16_t spectrum_khz, spectrum_db, spectrum_ref;  // the TEOAE spectrum settings

// Target level in volts peak-to-peak at the microphone output.
extern double target_level;
// Set by the stimulus readout when the measured level is off the target by more than the
// tolerance.
extern int level_off_target;
// The measured peak-to-peak (volts) of the last calibration buffer; 0 before one.
extern double measured_pp;
extern choice_list correction_choice;  // "Off", "On"

int teoae_test();
// The working values from the [TEOAE] settings (the settings record itself is
// teoae_settings): sensitivities, record size, rate, window, limit, filters, target.
void load_teoae_settings();

// ---- stimulus calibration --------------------------------------------------------------

// 0 go on to the recording, other: repeat the fit check.
int cal_stim();
void cal_stim_idle();
// The target, measured and residual readouts under the patient header; the next free line.
int stim_panel();
extern menu_item stimcal_items[];
int toggle_auto(void* unused);
int set_target(void* unused);
// Reads a target text: volts ("V", "mV"), pascals ("Pa", "Pas", "mPa") or a level in dB
// peak-to-peak SPL ("dB", or a bare number). 1 when the target changed, 0 when the text
// holds no positive value, -1 when the target was refused (it would need an output beyond
// full scale): a message says so and the target stays.
int parse_target(const char* text);
// The presentation mode's transfer: n sub-buffers of npts samples on both channels with
// their headroom, sweeps_per_buffer sweeps per buffer, started. 0 when a channel's
// sub-buffers had to be played silent or a sub-buffer had to be attenuated further (the
// headroom raised the divisor), 1 otherwise.
int start_mode_transfer();

// ---- stimulus correction ---------------------------------------------------------------

constexpr int correction_record = 125;  // samples
constexpr int correction_taper = 25;
constexpr int correction_bins = 170;    // bins 0 .. 169 of 512
constexpr int correction_fft = 512;
void stim_reference();
void stim_correction(const int32_t* total, int count);
void clear_correction();
// a / b as a * conj(b) / max(|b|^2, 1e-9); a * b.
void complex_divide(const float* a, const float* b, float* out);
void complex_multiply(const float* a, const float* b, float* out);

}  // namespace kivo
