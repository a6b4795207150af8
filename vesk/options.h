// The Options pull-down: dialogs that edit the settings records in place, their value
// hooks, and the choice lists that the settings file, the command line and the dialogs
// set.
#pragma once
#include "framework/menu.h"

namespace vesk {

// Bar entry "&Options".
int options_menu();
// Rows of the Options pull-down and their sub-dialogs.
int system_options(void* unused);
int io_sensitivity_options(void* unused);
int hearing_options(void* unused);
int probe_options(void* unused);
int tone_options(void* unused);

extern menu_item options_items[];
extern menu_item system_items[];
extern menu_item io_sensitivity_items[];
extern menu_item hearing_options_items[];
extern menu_item tone_frequencies_items[];
extern menu_item tone_levels_items[];
extern menu_item tone_shape_items[];
extern menu_item timing_items[];
extern menu_item stopping_rules_items[];
extern menu_item threshold_items[];
extern menu_item probe_items[];
extern menu_item probe_cal_items[];
extern menu_item thevenin_items[];
extern menu_item tone_items[];

// Choices (index: text).
extern choice_list file_type;          // HEARING, CALIBRATION (the Open dialog)
extern choice_list frequency_set;      // Std+Notch, Standard, Notch, Single, Wide, Optional
extern choice_list protocol_set;       // F2, F1, Fd, "F2,F1,Fd" (protocol 2)
extern choice_list ear_choice;         // Left, Right
extern choice_list display_units;      // mV, mPa
extern choice_list level_reference;    // SPL, HL, SIL, FPL
extern choice_list conductance;        // TTH, THL
extern choice_list simulate_listener;  // No, Yes
extern choice_list procedure;          // ML, MEER, UPDN, ANSI
extern choice_list task;               // Y/N, 2AFC
extern choice_list random_order;       // No, Yes
extern choice_list connect;            // No, Yes
extern choice_list high_frequency;     // No, Yes (loaded from hfthr by the Hearing dialog)
extern choice_list crosstalk;          // No, Yes
extern choice_list iterate_length;     // No, Yes, Maybe
extern choice_list also_iterate;       // None, Temp+Diam, Src.Rfl.
extern choice_list debug_output;       // Off, On
extern choice_list checkfit_compute;   // No, Yes
enum { level_ref_spl = 0, level_ref_hl = 1, level_ref_sil = 2, level_ref_fpl = 3 };

// The choices that the settings and the command line set, back to their start values.
void reset_choices();

// Protocol-2 values and the notch frequency of the hearing test's protocol menus.
extern float protocol_f2;     // Hz
extern float protocol_ratio;
extern float reference_notch; // Hz, the notch frequency of the protocol menus; 0 none

// Value hooks, each returning 0.
int positive_int_hook(void* value);    // int16: below 1 becomes 1
int positive_float_hook(void* value);  // float: 0 or less becomes 1.0
int probe_rate_hook(void* value);      // no change
int tone_rate_hook(void* value);       // no change

}  // namespace vesk
