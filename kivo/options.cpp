// The Options dialogs: static tables of rows that edit the settings records in place.
#include "kivo/options.h"

#include <cmath>

#include "dsp/dsp_xfer.h"
#include "dsp/file_names.h"
#include "framework/menubar.h"
#include "kivo/dpoae.h"
#include "kivo/measure.h"
#include "kivo/menus.h"
#include "kivo/settings.h"
#include "kivo/startup.h"
#include "kivo/teoae.h"
#include "kivo/tone.h"

namespace kivo {

// The number before the names is the selected index, so this list starts on Pa; a null pointer
// ends the names.
choice_list display_units = {1, {"V", "Pa", nullptr}};
choice_list sweep_mode = {0, {"REAL TIME", "RECORD", "PLAY BACK", nullptr}};
choice_list suppressor = {0, {"None", "Tone", "BPN", "XBPN", nullptr}};
choice_list adjust_f1 = {0, {"No", "Yes", nullptr}};
// The index itself is the stored setting: dpoae_options copies it to and from Level_Unit. FPL is
// 3, so changing the order of the names changes what a stored 3 means.
choice_list level_unit = {0, {"SPL", "SL", "V", "FPL", "SIL", nullptr}};
choice_list z_cav = {0, {"0", "1", nullptr}};

float teoae_ramp_ms = 1.0f;
float rejection_threshold = 1.0f;

// ---- value hooks -----------------------------------------------------------------------

int positive_short_hook(void* value) {
  // The hook gets the address of the row's field untyped, so it belongs on mi_short rows; on an
  // mi_long field it would see and correct only half of the value.
  auto* v = static_cast<int16_t*>(value);
  if (*v <= 0) *v = 1;
  return 0;
}

int positive_int_hook(void* value) {
  auto* v = static_cast<int32_t*>(value);
  if (*v <= 0) *v = 1;
  return 0;
}

// Holds the size between 128 and buffer_capacity: 100 becomes 128. A size between the limits stays
// as typed, with no rounding to a power of two.
int buffer_size_hook(void* value) {
  auto* v = static_cast<int16_t*>(value);
  if (*v < 128) *v = 128;
  if (*v > buffer_capacity) *v = static_cast<int16_t>(buffer_capacity);
  return 0;
}

// Takes the ramp through samples and back, so that the stored milliseconds match a whole number of
// samples. 1.5 ms at 44100 Hz is 66.15 samples, rounded to 66, and is stored as about 1.4966 ms. A
// rate of 0 or less changes nothing, since the last step divides by it.
void apply_ramp_rule(int rate, int16_t size, float* ramp_ms, int16_t* ramp_samples) {
  if (rate <= 0) return;
  double x = static_cast<double>(rate) * *ramp_ms / 1000.0;
  int n = round_to_int(x);
  // At least 16 samples: 1 ms at 8000 Hz is 8, raised to 16 and stored as 2 ms. The lower limit is
  // tested first; buffer_size_hook keeps a typed size at 128 or more, so 16 fits in it.
  if (n <= 15) n = 16;
  else if (n > size) n = size;
  *ramp_samples = static_cast<int16_t>(n);
  *ramp_ms = static_cast<float>(n * 1000.0 / rate);
}

int set_dpoae_ramp(void*) {
  apply_ramp_rule(dpoae_settings.rate, dpoae_settings.size, &dpoae_settings.ramp,
                  &dpoae_settings.ramp_samples);
  return 0;
}

int set_tone_ramp(void*) {
  apply_ramp_rule(tone_settings.rate, tone_settings.size, &tone_settings.ramp,
                  &tone_settings.ramp_samples);
  return 0;
}

// A typed rate is replaced by the one the audio layer names as nearest: 44000 becomes 44100 if
// that is its answer. A result of 0 or less means that no rate is known and leaves the typed
// value.
int tone_rate_hook(void* value) {
  auto* v = static_cast<int32_t*>(value);
  int near = dsp_nearest_rate(*v);
  // No device chosen yet: choosing it tells its rates (without a device at all the typed
  // rate stays, and no test can start).
  if (near <= 0 && dsp_init() == 0) near = dsp_nearest_rate(*v);
  if (near > 0) *v = near;
  return 0;
}

int rejection_threshold_hook(void* value) {
  teoae_settings.Limit = *static_cast<float*>(value);
  return 0;
}

// ---- tables ----------------------------------------------------------------------------

namespace {
constexpr int8_t on = 1;

// A sub-dialog below the menu that opened it.
int sub_dialog(menu_item* table) {
  // The menu's answer is dropped and the caller gets 0, so the key that closed this dialog is not
  // passed up as the result of the row that opened it.
  run_menu(pulldown_x(), next_menu_y(), table);
  return 0;
}

int dpoae_stimuli_options(void*) { return sub_dialog(dpoae_stimuli_items); }
int dpoae_display_options(void*) { return sub_dialog(dpoae_display_items); }
int dpoae_spectrum_options(void*) { return sub_dialog(dpoae_spectrum_items); }
int dpoae_datafile_options(void*) { return sub_dialog(dpoae_datafile_items); }
int dpoae_hpf_options(void*) { return sub_dialog(dpoae_hpf_items); }
int dpoae_noise_options(void*) { return sub_dialog(dpoae_noise_items); }

// The input filters of a test's settings: its pair of corners at its rate.
void apply_filters(float hpf1, float hpf2, int rate) {
  const float corners[2] = {hpf1, hpf2};
  set_filters(filter_design_type, filter_design_order, corners, rate);
}

// The filters are set when the dialog closes, changed or not. The calibration and Thevenin rows
// enter this function again from inside probe_options, so the filters are set after the inner
// dialog and once more after the outer one.
int probe_dialog(menu_item* table) {
  sub_dialog(table);
  // The probe settings are applied here once the probe and cavity tests are in; the probe
  // tests filter their input as the DPOAE settings say.
  apply_filters(dpoae_settings.HPF1, dpoae_settings.HPF2, dpoae_settings.rate);
  return 0;
}
int probe_cal_options(void*) { return probe_dialog(probe_cal_items); }
int thevenin_options(void*) { return probe_dialog(thevenin_items); }

// Short names for the settings records. The tables take addresses through them, so a row edits the
// record itself and there is no copy to apply or discard when a dialog closes.
dpoae_settings_record& D = dpoae_settings;
teoae_settings_record& T = teoae_settings;
probe_settings_record& P = probe_settings;
tone_settings_record& N = tone_settings;
io_sensitivity_record& S = io_sensitivities;
}  // namespace

menu_item options_items[] = {
    {"&System...", nullptr, mi_action, 0, 0, on, system_options},
    {"&DPOAE...", nullptr, mi_action, 0, 0, on, dpoae_options},
    {"&TEOAE...", nullptr, mi_action, 0, 0, on, teoae_options},
    {"&PROBE...", nullptr, mi_action, 0, 0, on, probe_options},
    {"TON&E...", nullptr, mi_action, 0, 0, on, tone_options},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item system_items[] = {
    {"Display &Units (V or Pa) =", &display_units, mi_choice, 2, 0, on, nullptr},
    {"I/O &Sensitivity ...", nullptr, mi_action, 0, 0, on, io_sensitivity_options},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// These rows edit the stored sensitivities, not the working copy that mic_lookup reads. No hook
// refuses a 0, which card_sensitivities takes as a request for a figure from the card's full-scale
// volts.
menu_item io_sensitivity_items[] = {
    {"&AD Sensitivity (cnt/V) :", &S.AD_sensitivity, mi_float, 8, 0, on, nullptr},
    {"DA&1 Sensitivity (cnt/V) :", &S.DA1_sensitivity, mi_float, 6, 0, on, nullptr},
    {"DA&2 Sensitivity (cnt/V) :", &S.DA2_sensitivity, mi_float, 6, 0, on, nullptr},
    {"MP &Transfer :", S.MP_transfer, mi_string, 32, 0, on, nullptr},
    {"&MP Sensitivity (V/Pa)  :", &S.MP_sensitivity, mi_float, 8, 2, on, nullptr},
    {"&LS1 Sensitivity (V/Pa) :", &S.LS1_sensitivity, mi_float, 6, 3, on, nullptr},
    {"L&S2 Sensitivity (V/Pa) :", &S.LS2_sensitivity, mi_float, 6, 3, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item dpoae_items[] = {
    {"&Buffer Size :", &D.size, mi_short, 6, 0, on, buffer_size_hook},
    {"&Rate of Clock (Hz) :", &D.rate, mi_long, 6, 0, on, positive_int_hook},
    {"S&weeps per Set :", &D.sweeps, mi_short, 6, 0, on, positive_short_hook},
    {"DP &Frequency =", &dpftype, mi_choice, 9, 0, on, nullptr},
    {"&Input Mode =", &sweep_mode, mi_choice, 9, 0, on, nullptr},
    {"&Stimuli...", nullptr, mi_action, 0, 0, on, dpoae_stimuli_options},
    {"&Display...", nullptr, mi_action, 0, 0, on, dpoae_display_options},
    {"S&pectrum...", nullptr, mi_action, 0, 0, on, dpoae_spectrum_options},
    {"D&ata File...", nullptr, mi_action, 0, 0, on, dpoae_datafile_options},
    {"&High-Pass Filter...", nullptr, mi_action, 0, 0, on, dpoae_hpf_options},
    {"&Noise...", nullptr, mi_action, 0, 0, on, dpoae_noise_options},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// The stimulus name may have 42 characters, which with the closing zero makes the 43 bytes that
// load_stim asks for. CheckFit Time edits the global that start_checkfit_timer and
// checkfit_timer_due read; 0 turns that timer off.
menu_item dpoae_stimuli_items[] = {
    {"&Calibration Stimulus :", D.calibrate, mi_string, 42, 0, on, nullptr},
    {"Calibration &Attenuation :", &D.atten, mi_float, 5, 0, on, nullptr},
    {"&Suppressor =", &suppressor, mi_choice, 4, 0, on, nullptr},
    {"A&djust F1 =", &adjust_f1, mi_choice, 3, 0, on, nullptr},
    {"&Ramp Time (ms) :", &D.ramp, mi_float, 6, 1, on, set_dpoae_ramp},
    {"CheckFit &Time (sec) :", &checkfit_time, mi_float, 4, 0, on, nullptr},
    {"&Protocol File :", D.list, mi_string, 42, 0, on, nullptr},
    {"Level &Unit =", &level_unit, mi_choice, 3, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item dpoae_display_items[] = {
    {"M&aximum Ordinate Level (dB) :", &D.MaxLevOrd, mi_short, 6, 0, on, nullptr},
    {"M&inimum Ordinate Level (dB) :", &D.MinLevOrd, mi_short, 6, 0, on, nullptr},
    {"Ma&ximum Abscissa Level (dB) :", &D.MaxLevAbs, mi_short, 6, 0, on, nullptr},
    {"Mi&nimum Abscissa Level (dB) :", &D.MinLevAbs, mi_short, 6, 0, on, nullptr},
    {"&Maximum Frequency (oct) :", &D.MaxFrqOct, mi_short, 6, 0, on, nullptr},
    {"Minimum &Frequency (oct) :", &D.MinFrqOct, mi_short, 6, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item dpoae_spectrum_items[] = {
    {"Spec. Freq. Range &Type =", &spec_range_type, mi_choice, 5, 0, on, nullptr},
    {"Spec. &Frequency Range (kHz) :", &D.FFTkHz, mi_short, 6, 0, on, nullptr},
    {"Spec. &Level Range (dB) :", &D.FFTdB, mi_short, 6, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item dpoae_datafile_items[] = {
    {"Data &Format Type =", &data_format, mi_choice, 10, 0, on, nullptr},
    {"Save Response &Binary =", &save_binary, mi_choice, 3, 0, on, nullptr},
    {"&DP Octave =", &dp_octave, mi_choice, 1, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// The dialog edits HPF_freq, which is a different field from the HPF1 and HPF2 that probe_dialog
// passes on to set_filters.
menu_item dpoae_hpf_items[] = {
    {"HPF &Frequency (Hz) :", &D.HPF_freq, mi_float, 10, 1, on, nullptr},
    {"HPF &Type =", &hpf_type, mi_choice, 5, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item dpoae_noise_items[] = {
    {"N&NSB :", &D.nnsb, mi_short, 6, 0, on, nullptr},
    {"N&FSB :", &D.NFSB, mi_short, 6, 0, on, nullptr},
    {"NF &separation (dB) :", &D.NF_separation, mi_float, 6, 0, on, nullptr},
    {"Reduction &Mode =", &reduction_mode, mi_choice, 5, 0, on, nullptr},
    {"Reduction &Threshold :", &D.RedThr, mi_float, 4, 2, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// The clock rate has no hook here; teoae_options runs the settings loader after the dialog, and
// teoae_filter_options takes the rate over only when it is positive.
menu_item teoae_items[] = {
    {"&Buffer Size :", &T.size, mi_short, 10, 0, on, buffer_size_hook},
    {"&Rate of Clock (Hz) :", &T.rate, mi_long, 10, 0, on, nullptr},
    {"S&weeps per Set :", &T.sweeps, mi_short, 10, 0, on, positive_short_hook},
    {"&Number of Sweep Sets :", &T.sets, mi_short, 10, 0, on, nullptr},
    {"Stimulus &Presentation Mode =", &teoae_mode, mi_choice, 11, 0, on, nullptr},
    {"Stimulus &File :", T.stimulus, mi_string, 42, 0, on, nullptr},
    {"Check&Fit Stimulus :", T.Checkfit, mi_string, 42, 0, on, nullptr},
    {"&Artifact Rejection and Response Filter...", nullptr, mi_action, 0, 0, on,
     teoae_filter_options},
    {"Spectrum Frequency Range (kH&z) :", &T.FFTkHz, mi_short, 6, 0, on, nullptr},
    {"Spectrum Level Range (d&B) :", &T.FFTdB, mi_short, 6, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item teoae_filter_items[] = {
    {"&Hi Pass Filter Frequency (Hz) :", &T.F1, mi_float, 10, 3, on, nullptr},
    {"&Lo Pass Filter Frequency (Hz) :", &T.F2, mi_float, 10, 3, on, nullptr},
    {"Rejection &Threshold (mPa) :", &rejection_threshold, mi_float, 10, 3, on,
     rejection_threshold_hook},
    {"&Start time (ms) :", &T.Time1, mi_float, 10, 3, on, nullptr},
    {"&End time (ms) :", &T.Time2, mi_float, 10, 3, on, nullptr},
    {"&Ramp time (ms) :", &teoae_ramp_ms, mi_float, 10, 3, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// Buffer size and rate are the DPOAE record's fields, so a change here also shows in the DPOAE
// dialog. The spectrum ranges are the probe's own.
menu_item probe_items[] = {
    {"&Buffer Size :", &D.size, mi_short, 6, 0, on, buffer_size_hook},
    {"&Rate of Clock (Hz) :", &D.rate, mi_long, 6, 0, on, positive_int_hook},
    {"Spectrum Frequency Range (&kHz) :", &P.FFTkHz, mi_short, 4, 0, on, nullptr},
    {"Spectrum Level Range (&dB) :", &P.FFTdB, mi_short, 6, 0, on, nullptr},
    {"&Calibration...", nullptr, mi_action, 0, 0, on, probe_cal_options},
    {"&Thevenin Computation...", nullptr, mi_action, 0, 0, on, thevenin_options},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// The stimulus file and attenuation are the same fields as in the DPOAE stimuli dialog. The hook
// keeps sweeps, cavities and sources at 1 or more; the number of sweep sets is stored as typed.
menu_item probe_cal_items[] = {
    {"&Sweeps per Set :", &D.cal_swps, mi_short, 10, 0, on, positive_short_hook},
    {"&Number of Sweep Sets :", &D.sets, mi_short, 10, 0, on, nullptr},
    {"Stimulus &File :", D.calibrate, mi_string, 42, 0, on, nullptr},
    {"&Attenuation :", &D.atten, mi_float, 5, 0, on, nullptr},
    {"Number of &Cavities to Test :", &P.Ncav, mi_short, 4, 0, on, positive_short_hook},
    {"Number of Sou&rces to Test :", &P.Nsrc, mi_short, 4, 0, on, positive_short_hook},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item thevenin_items[] = {
    {"&Compute Crosstalk =", &crosstalk, mi_choice, 3, 0, on, nullptr},
    {"&Iterate Length =", &iterate_length, mi_choice, 5, 0, on, nullptr},
    {"&Also Iterate :", &also_iterate, mi_choice, 11, 0, on, nullptr},
    {"&Smooth :", &P.smooth, mi_short, 5, 0, on, nullptr},
    {"f&1_erf (Hz) :", &P.f1_erf, mi_float, 6, 0, on, nullptr},
    {"f&2_erf (Hz) :", &P.f2_erf, mi_float, 6, 0, on, nullptr},
    {"Te&mperature (deg C) :", &P.temp, mi_float, 5, 1, on, nullptr},
    {"&Diameter (cm) :", &P.diacav, mi_float, 5, 1, on, nullptr},
    {"Min.&Res. (ohm) :", &P.minres, mi_float, 5, 1, on, nullptr},
    {"&Z_cav =", &z_cav, mi_choice, 1, 0, on, nullptr},
    {"&Length decrease =", &length_decrease, mi_choice, 3, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// The ramp hook works with the rate and size in the record at that moment, so a ramp typed after
// the rate is fitted to the rate that tone_rate_hook has stored.
menu_item tone_items[] = {
    {"&Buffer Size :", &N.size, mi_short, 10, 0, on, buffer_size_hook},
    {"&Rate of Clock (Hz) :", &N.rate, mi_long, 10, 0, on, tone_rate_hook},
    {"Ramp &Time (ms) :", &N.ramp, mi_float, 6, 1, on, set_tone_ramp},
    {"&Skipped Sweeps :", &N.skips, mi_short, 3, 0, on, nullptr},
    {"Spectrum &Frequency Range (kHz) :", &N.FFTkHz, mi_short, 4, 0, on, nullptr},
    {"Spectrum &Level Range (dB) :", &N.FFTdB, mi_short, 6, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// ---- dialogs ---------------------------------------------------------------------------

int options_menu() {
  return run_menu(pulldown_x(), ui_settings.row_height, options_items);
}

int system_options(void*) { return sub_dialog(system_items); }

int io_sensitivity_options(void*) { return sub_dialog(io_sensitivity_items); }

int dpoae_options(void*) {
  // The settings loader first, so that the dialog shows the working choices; the Level Unit
  // choice starts from the setting, so that leaving the dialog does not replace the setting
  // by a stale choice.
  level_unit.at = dpoae_settings.Level_Unit;
  load_dpoae_settings();
  sub_dialog(dpoae_items);
  // The unit is picked two dialogs down, under Stimuli, and reaches the record only here, once the
  // DPOAE dialog has closed; choosing SIL stores 4.
  dpoae_settings.Level_Unit = static_cast<int16_t>(level_unit.at);
  return 0;
}

// Loads twice: before the dialog so that it shows the working choices, and after it so that an
// edited size and rate reach the values the loader sets, such as sample_rate.
int teoae_options(void*) {
  load_teoae_settings();
  sub_dialog(teoae_items);
  load_teoae_settings();
  return 0;
}

int teoae_filter_options(void*) {
  rejection_threshold = teoae_settings.Limit;
  sub_dialog(teoae_filter_items);
  // The rate may have been typed in the TEOAE dialog that is still open, before its closing load
  // runs; a rate of 0 or less leaves sample_rate alone.
  if (teoae_settings.rate > 0) sample_rate = teoae_settings.rate;
  return 0;
}

int probe_options(void*) { return probe_dialog(probe_items); }

int tone_options(void*) {
  load_tone_settings();
  sub_dialog(tone_items);
  load_tone_settings();
  return 0;
}

}  // namespace kivo
