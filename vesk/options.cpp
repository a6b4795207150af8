// The Options dialogs: static tables of rows that edit the settings records in place.
#include "vesk/options.h"

#include "framework/menubar.h"
#include "vesk/fitcheck.h"
#include "vesk/settings.h"

namespace vesk {

// Each list starts with the chosen index, followed by its texts and a closing null pointer. Other
// code tests the index, not the text: the plots take display_units.at == 1 as mPa, so reordering
// the texts changes what an index means.
choice_list file_type = {0, {"HEARING", "CALIBRATION", nullptr}};
choice_list frequency_set = {0, {"Std+Notch", "Standard", "Notch", "Single", "Wide",
                                 "Optional", nullptr}};
choice_list protocol_set = {3, {"F2", "F1", "Fd", "F2,F1,Fd", nullptr}};
// info_menu stores the first letter of the chosen text as patient.ear, so the texts must go on
// starting with L and R, in this order.
choice_list ear_choice = {0, {"Left", "Right", nullptr}};
choice_list display_units = {1, {"mV", "mPa", nullptr}};
// The order matches the level_ref_ constants in the header; both must change together.
choice_list level_reference = {0, {"SPL", "HL", "SIL", "FPL", nullptr}};
choice_list conductance = {1, {"TTH", "THL", nullptr}};
choice_list simulate_listener = {0, {"No", "Yes", nullptr}};
choice_list procedure = {0, {"ML", "MEER", "UPDN", "ANSI", nullptr}};
choice_list task = {0, {"Y/N", "2AFC", nullptr}};
choice_list random_order = {1, {"No", "Yes", nullptr}};
choice_list connect = {1, {"No", "Yes", nullptr}};
choice_list high_frequency = {0, {"No", "Yes", nullptr}};
choice_list crosstalk = {1, {"No", "Yes", nullptr}};
choice_list iterate_length = {1, {"No", "Yes", "Maybe", nullptr}};
choice_list also_iterate = {0, {"None", "Temp+Diam", "Src.Rfl.", nullptr}};
choice_list debug_output = {0, {"Off", "On", nullptr}};
choice_list checkfit_compute = {1, {"No", "Yes", nullptr}};

float protocol_f2 = 1000;
float protocol_ratio = 1.2f;
float reference_notch = 0;

// These values repeat the initialisers above and must be kept in step with them. A reset leaves
// file_type, protocol_set, ear_choice and high_frequency as they are, and the three protocol
// values too.
void reset_choices() {
  frequency_set.at = 0;
  display_units.at = 1;
  level_reference.at = level_ref_spl;
  conductance.at = 1;
  simulate_listener.at = 0;
  procedure.at = 0;
  task.at = 0;
  random_order.at = 1;
  connect.at = 1;
  crosstalk.at = 1;
  iterate_length.at = 1;
  also_iterate.at = 0;
  debug_output.at = 0;
  checkfit_compute.at = 1;
}

// ---- value hooks -----------------------------------------------------------------------

int positive_int_hook(void* value) {
  // The hook gets an untyped address, so it fits rows of int16_t values only; on a float or a long
  // it would read and write the wrong bytes.
  auto* v = static_cast<int16_t*>(value);
  if (*v < 1) *v = 1;
  return 0;
}

int positive_float_hook(void* value) {
  auto* v = static_cast<float*>(value);
  // Written as a negation so that NaN, for which > is false, also becomes 1.0. The replacement is
  // not a minimum: 0.25 stays 0.25 while 0 jumps to 1.0.
  if (!(*v > 0)) *v = 1.0f;
  return 0;
}

int probe_rate_hook(void*) { return 0; }
int tone_rate_hook(void*) { return 0; }

// ---- tables ----------------------------------------------------------------------------

namespace {
constexpr int8_t on = 1;

// A dialog below the menu that opened it.
int sub_dialog(menu_item* table) {
  // The result of run_menu is dropped: however the dialog ends, the row that opened it gets 0 and
  // not the 27 of the rows that defer a test.
  run_menu(pulldown_x(), next_menu_y(), table);
  return 0;
}

int tone_frequencies_dialog(void*) { return sub_dialog(tone_frequencies_items); }
int tone_levels_dialog(void*) { return sub_dialog(tone_levels_items); }
int tone_shape_dialog(void*) { return sub_dialog(tone_shape_items); }
int timing_dialog(void*) { return sub_dialog(timing_items); }
int stopping_rules_dialog(void*) { return sub_dialog(stopping_rules_items); }
int threshold_dialog(void*) { return sub_dialog(threshold_items); }

int probe_dialog(menu_item* table) {
  sub_dialog(table);
  // Runs after the dialog closes, even if nothing was changed. A nested Calibration or Thevenin
  // dialog applies the settings when it closes, and the enclosing Probe dialog applies them again.
  apply_probe_settings();
  return 0;
}
int probe_cal_options(void*) { return probe_dialog(probe_cal_items); }
int thevenin_options(void*) { return probe_dialog(thevenin_items); }

// Short names for the global records, by reference and not by copy: a table row that holds
// &H.Freq_start edits hearing_settings itself.
hearing_settings_record& H = hearing_settings;
probe_settings_record& P = probe_settings;
tone_settings_record& N = tone_settings;
sensitivities& S = stored_sensitivities;
}  // namespace

// In these tables an action row has no value address and names a handler, a value row gives the
// address it edits and perhaps a hook, and the all-null row marks the end, so new rows go before
// it.
menu_item options_items[] = {
    {"&System Options...", nullptr, mi_action, 0, 0, on, system_options},
    {"&Hearing Options...", nullptr, mi_action, 0, 0, on, hearing_options},
    {"&Probe Options...", nullptr, mi_action, 0, 0, on, probe_options},
    {"&Tone Options...", nullptr, mi_action, 0, 0, on, tone_options},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item system_items[] = {
    {"Display &Units (mV or mPa) =", &display_units, mi_choice, 3, 0, on, nullptr},
    {"I/O &Sensitivity ...", nullptr, mi_action, 0, 0, on, io_sensitivity_options},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item io_sensitivity_items[] = {
    {"&AD (cnt/V) :", &S.AD, mi_float, 6, 1, on, nullptr},
    {"DA&1 (cnt/V):", &S.DA1, mi_float, 6, 0, on, nullptr},
    {"DA&2 (cnt/V):", &S.DA2, mi_float, 6, 0, on, nullptr},
    {"&MP (V/Pa)  :", &S.MP, mi_float, 6, 3, on, nullptr},
    {"&LS1 (V/Pa) :", &S.LS1, mi_float, 6, 3, on, nullptr},
    {"L&S2 (V/Pa) :", &S.LS2, mi_float, 6, 3, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item hearing_options_items[] = {
    {"Tone &Frequencies ...", nullptr, mi_action, 0, 0, on, tone_frequencies_dialog},
    {"Tone &Levels ...", nullptr, mi_action, 0, 0, on, tone_levels_dialog},
    {"Tone &Shape ...", nullptr, mi_action, 0, 0, on, tone_shape_dialog},
    {"&Timing ...", nullptr, mi_action, 0, 0, on, timing_dialog},
    {"Stopping &Rules ...", nullptr, mi_action, 0, 0, on, stopping_rules_dialog},
    {"T&hreshold ...", nullptr, mi_action, 0, 0, on, threshold_dialog},
    {"Le&vel Reference =", &level_reference, mi_choice, 3, 0, on, nullptr},
    {"&Conductance =", &conductance, mi_choice, 3, 0, on, nullptr},
    {"Si&muluate Listener =", &simulate_listener, mi_choice, 3, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item tone_frequencies_items[] = {
    {"Frequency &Begin (Hz) :", &H.Freq_start, mi_float, 10, 3, on, positive_float_hook},
    {"Frequency &End (Hz) :", &H.Freq_stop, mi_float, 10, 3, on, positive_float_hook},
    {"Points per &Octave :", &H.Per_octave, mi_short, 4, 0, on, positive_int_hook},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// Because of the hook a level or step of 0 or less is not kept: entering -5 for the start level
// leaves 1.0.
menu_item tone_levels_items[] = {
    {"&Start Level (dB) :", &H.Level_start, mi_float, 6, 2, on, positive_float_hook},
    {"&Initial Step Size (dB) :", &H.Level_step, mi_float, 6, 2, on, positive_float_hook},
    {"&Final Step Size (dB):", &H.Level_end, mi_float, 6, 2, on, positive_float_hook},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// The ramp belongs to the hearing settings, but the skipped sweeps are the same tone_settings
// field that the Tone Options dialog edits, so a change in either place shows in both.
menu_item tone_shape_items[] = {
    {"Tone &Duration (sec) :", &H.Tone_duration, mi_float, 6, 2, on, positive_float_hook},
    {"&Ramp Time (ms) :", &H.ramp, mi_float, 6, 2, on, nullptr},
    {"S&kipped Sweeps :", &N.skips, mi_short, 3, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item timing_items[] = {
    {"&Min Delay Between Tones (sec): ", &H.Min_gap, mi_float, 10, 1, on, positive_float_hook},
    {"Max &Delay Between Tones (sec): ", &H.Max_gap, mi_float, 10, 1, on, positive_float_hook},
    {"Response &Timeout (sec): ", &H.Response_time, mi_float, 10, 1, on, positive_float_hook},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item stopping_rules_items[] = {
    {"&Maximum of Trials :", &H.Max_trials, mi_short, 4, 0, on, positive_int_hook},
    {"&Std. Dev. of Level (dB):", &H.Min_sd, mi_float, 6, 2, on, positive_float_hook},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// These rows set choice lists, not fields of the record; the High Frequency choice reaches
// hearing_settings.hfthr when hearing_options copies it, after the outer Hearing dialog has
// closed.
menu_item threshold_items[] = {
    {"&Procedure =", &procedure, mi_choice, 4, 0, on, nullptr},
    {"&Task =", &task, mi_choice, 4, 0, on, nullptr},
    {"&Random =", &random_order, mi_choice, 4, 0, on, nullptr},
    {"&Connect =", &connect, mi_choice, 4, 0, on, nullptr},
    {"&High Frequency =", &high_frequency, mi_choice, 4, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item probe_items[] = {
    {"&Size of Token :", &P.size, mi_short, 10, 0, on, nullptr},
    {"&Rate of Clock (Hz) :", &P.rate, mi_long, 10, 0, on, probe_rate_hook},
    {"&Checkfit Sweeps :", &P.chk_swps, mi_short, 10, 0, on, positive_int_hook},
    {"Spectrum Frequency Range (kH&z) :", &P.FFTkHz, mi_short, 4, 0, on, nullptr},
    {"Spectrum Level Range (d&B) :", &P.FFTdB, mi_short, 6, 0, on, nullptr},
    {"C&alibration...", nullptr, mi_action, 0, 0, on, probe_cal_options},
    {"&Thevenin Computation...", nullptr, mi_action, 0, 0, on, thevenin_options},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// The stimulus name is an array, so its row takes no &; the limit of stim_name_size - 1 leaves a
// place for the terminating zero.
menu_item probe_cal_items[] = {
    {"&Sweeps per Set :", &P.cal_swps, mi_short, 10, 0, on, positive_int_hook},
    {"S&weep Sets :", &P.cal_sets, mi_short, 10, 0, on, nullptr},
    {"&Stimulus File :", P.Calibrate, mi_string, stim_name_size - 1, 0, on, nullptr},
    {"&Attenuation :", &P.Atten, mi_float, 5, 0, on, nullptr},
    {"&Number of Cavities to Test :", &P.Ncav, mi_short, 4, 0, on, positive_int_hook},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// Five rows edit choice lists, which reset_choices puts back; the two frequency rows and the
// temperature edit probe_settings, which it does not touch.
menu_item thevenin_items[] = {
    {"&Compute Crosstalk :", &crosstalk, mi_choice, 3, 0, on, nullptr},
    {"&Iterate Length :", &iterate_length, mi_choice, 5, 0, on, nullptr},
    {"&Also Iterate :", &also_iterate, mi_choice, 9, 0, on, nullptr},
    {"&Debug :", &debug_output, mi_choice, 3, 0, on, nullptr},
    {"f&1_erf (Hz) :", &P.f1_erf, mi_float, 6, 0, on, nullptr},
    {"f&2_erf (Hz) :", &P.f2_erf, mi_float, 6, 0, on, nullptr},
    {"Te&mperatue (deg C) :", &P.temp, mi_float, 5, 1, on, nullptr},
    {"Compute for Chec&kfit :", &checkfit_compute, mi_choice, 3, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item tone_items[] = {
    {"&Rate of Clock (Hz) :", &N.rate, mi_long, 10, 0, on, tone_rate_hook},
    {"&Buffer Size :", &N.size, mi_short, 10, 0, on, nullptr},
    {"&Ramp Time (ms) :", &N.ramp, mi_float, 6, 2, on, nullptr},
    {"&Skipped Sweeps :", &N.skips, mi_short, 3, 0, on, nullptr},
    {"Spectrum &Frequency Range (kHz) :", &N.FFTkHz, mi_short, 4, 0, on, nullptr},
    {"Spectrum &Level Range (dB) :", &N.FFTdB, mi_short, 6, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// ---- dialogs ---------------------------------------------------------------------------

int options_menu() { return run_menu(pulldown_x(), next_menu_y(), options_items); }

int system_options(void*) { return sub_dialog(system_items); }

int io_sensitivity_options(void*) { return sub_dialog(io_sensitivity_items); }

int hearing_options(void*) {
  // The flag must be loaded before the dialog and stored after it, as the Threshold sub-dialog
  // edits the choice in between. Any nonzero hfthr shows as Yes and is written back as 1, so a 2
  // becomes 1 even if nothing is changed.
  high_frequency.at = hearing_settings.hfthr ? 1 : 0;
  sub_dialog(hearing_options_items);
  hearing_settings.hfthr = static_cast<int16_t>(high_frequency.at);
  return 0;
}

int probe_options(void*) { return probe_dialog(probe_items); }

int tone_options(void*) { return sub_dialog(tone_items); }

}  // namespace vesk
