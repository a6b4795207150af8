// The Options pull-down: dialogs that edit the settings for the current run, and the value
// hooks that keep the edited values in range and derive dependent values.
#pragma once
#include <cstdint>

#include "framework/menu.h"

namespace kivo {

// Bar entry "&Options" (also the "&Options..." rows of the TEOAE phase menus).
int options_menu();

// Sub-dialogs (row handlers; each opens below the menu that opened it).
int system_options(void* unused);
int io_sensitivity_options(void* unused);
int dpoae_options(void* unused);
int teoae_options(void* unused);
int teoae_filter_options(void* unused);
int probe_options(void* unused);
int tone_options(void* unused);

extern menu_item options_items[];
extern menu_item system_items[];
extern menu_item io_sensitivity_items[];
extern menu_item dpoae_items[];
extern menu_item dpoae_stimuli_items[];
extern menu_item dpoae_display_items[];
extern menu_item dpoae_spectrum_items[];
extern menu_item dpoae_datafile_items[];
extern menu_item dpoae_hpf_items[];
extern menu_item dpoae_noise_items[];
extern menu_item teoae_items[];
extern menu_item teoae_filter_items[];
extern menu_item probe_items[];
extern menu_item probe_cal_items[];
extern menu_item thevenin_items[];
extern menu_item tone_items[];

// Rows of options_items that the tests enable and disable while they run.
enum { options_row_dpoae = 1, options_row_teoae = 2, options_row_probe = 3 };

// Choices that only the dialogs set.
extern choice_list display_units;   // 0 V, 1 Pa: the unit of the plots and readouts
extern choice_list sweep_mode;      // Input Mode: REAL TIME, RECORD, PLAY BACK
extern choice_list suppressor;      // None, Tone, BPN, XBPN
extern choice_list adjust_f1;       // No, Yes
extern choice_list level_unit;      // SPL, SL, V, FPL, SIL (the DPOAE test's working unit)
extern choice_list z_cav;           // 0, 1

extern float teoae_ramp_ms;         // the TEOAE window ramp time (no settings key)
extern float rejection_threshold;   // the edited copy of [TEOAE] Limit

// Value hooks: each gets the row's value pointer and returns 0.
int positive_short_hook(void* value);   // int16: <= 0 becomes 1
int positive_int_hook(void* value);     // int32: <= 0 becomes 1
int buffer_size_hook(void* value);      // int16: into 128 .. buffer_capacity
int set_dpoae_ramp(void* value);
int set_tone_ramp(void* value);
int tone_rate_hook(void* value);
int rejection_threshold_hook(void* value);

// The ramp rule: n := round(rate x ramp ms / 1000); 16 when n <= 15, else at most the
// buffer size; the ramp time becomes the time of the n whole samples.
void apply_ramp_rule(int rate, int16_t size, float* ramp_ms, int16_t* ramp_samples);

}  // namespace kivo
