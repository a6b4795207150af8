/*
 * Takes a TEOAE test from its settings to the start of the recording. Settings are turned into
 * sample counts first, as the buffer size and rate fix everything later; then probe-fit check and
 * stimulus calibration repeat until the calibration is accepted. While the calibration menu is up,
 * an idle routine reads each finished buffer, splits it into total and derived response, measures
 * the peak-to-peak level and, in automatic mode, sets a new attenuation. Attenuation divisor,
 * accumulated correction and reference spectrum are shared state: whenever the divisor changes,
 * the transfer is restarted first and the reference computed after it.
 */
#include "kivo/teoae.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dsp/dsp_xfer.h"
#include "dsp/fft.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "kivo/fitcheck.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/menus.h"
#include "kivo/mictrans.h"
#include "kivo/options.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/source_transfer.h"
#include "kivo/startup.h"
#include "kivo/stimulus.h"
#include "kivo/teoae_run.h"
#include "platform/crt.h"

namespace kivo {

// Window start, end and ramp are counted in samples; load_teoae_settings replaces these defaults
// with values derived from the settings in milliseconds.
int teoae_sets = 128;
int window_start = 192;
int window_end = 480;
int window_ramp = 32;
float filter_high_pass = 2000;
float filter_low_pass = 5656.9f;
int16_t spectrum_khz = 8, spectrum_db = 40, spectrum_ref = 0;
// Volts peak-to-peak at the microphone input, whatever unit the user typed. At a sensitivity of 1
// V per pascal, 0.3162 V is about 84 dB ppSPL.
double target_level = 0.3162;
int level_off_target = 0;
// Volts peak-to-peak of the last calibration buffer; 0 means nothing is measured yet, which
// switches off the output check in target_problem.
double measured_pp = 0;
choice_list correction_choice = {0, {"Off", "On", nullptr}};

namespace {
constexpr int8_t on = 1;

teoae_settings_record& T = teoae_settings;

// The reference spectrum of the output stimulus and the two work spectra of the
// correction (fft_buffer layout of 512 points).
float reference[correction_fft + 2];
// Total response here, derived response in work_d. The two extra floats hold the real and
// imaginary part of bin correction_fft / 2.
float work_t[correction_fft + 2];
float work_d[correction_fft + 2];

// The target text of the settings read last, and the sensitivity it was read with.
char parsed_target_text[token_size] = "";
// Kept beside the text because the same pressure or dB target means other volts at another
// sensitivity and must then be parsed again.
float parsed_target_sensitivity = 0;

void message(const char* a, const char* b) { decide(0, 3, a, b, "Press any key to continue"); }

// A sensitivity that is not positive counts as 1 V per pascal, so callers can divide by the
// result.
double mp_sensitivity() {
  const double s = work_sensitivities.MP_sensitivity;
  return s > 0 ? s : 1.0;
}

const presentation_mode& current_mode() {
  const int m = std::clamp(teoae_mode.at, 0, presentation_mode_count - 1);
  return presentation_modes[m];
}

// The smallest attenuation divisor with which every sub-buffer of the presentation mode
// stays within the 16-bit output.
double least_divisor() {
  const presentation_mode& m = current_mode();
  // Both channels are scanned because one divisor serves them both.
  int largest = 1;
  for (int c = 0; c < 2; ++c)
    for (int j = 0; j < m.count; ++j) largest = std::max(largest, std::abs(m.factor[c][j]));
  const double peak = peak_abs(stim16, npts);
  // With a stimulus peak of 20000 and a largest factor of 3, the divisor must reach 60000 / 32767
  // = 1.83, unless the mode's table minimum is higher.
  return std::max<double>(m.min_divisor, peak * largest / 32767.0);
}

// Why a target of that many volts peak-to-peak cannot be played, or null.
const char* target_problem(double volts) {
  // Zeros make the input check drop out if no full scale is reported. Output example: 0.5 V
  // measured at divisor 4 and a target of 2 V need divisor 4 * 0.5 / 2 = 1, which is refused if
  // least_divisor() is 1.83.
  float ad[2] = {0, 0}, da[2] = {0, 0};
  dsp_full_scale(ad, da);
  // Full scale is a one-sided amplitude, the target peak-to-peak, hence the factor 2.
  if (ad[0] > 0 && volts > 2.0 * ad[0]) return "beyond the input's full scale.";
  // The level measured at the present divisor scales with its inverse.
  if (calibration_phase && measured_pp > 0 && out_divisor > 0 &&
      out_divisor * measured_pp / volts < least_divisor())
    return "an output beyond full scale.";
  return nullptr;
}

// Null gives an empty string. The casts to unsigned char keep characters with negative values
// valid for isspace.
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// A number at the start of the text (blanks skipped); false when there is none.
bool leading_number(const std::string& s, double* x) {
  const char* begin = s.c_str();
  char* end = nullptr;
  const double v = std::strtod(begin, &end);
  // An unmoved end pointer means no digits were found; text after the number is ignored, so "65
  // dB" gives 65. Infinities and NaN are rejected as well.
  if (end == begin || !std::isfinite(v)) return false;
  *x = v;
  return true;
}

// Installed as phase_restart while the calibration menu runs. The reference comes last because
// starting the transfer can raise the divisor it is computed with.
void restart_calibration() {
  load_show_stim(T.stimulus);
  start_mode_transfer();
  stim_reference();
}

// Taper of the correction records: rising over the first, falling over the last samples.
double taper(int i) {
  // The rise starts at exactly 0; the fall ends one step above it, at 1 / correction_taper.
  if (i < correction_taper) return static_cast<double>(i) / correction_taper;
  if (i >= correction_record - correction_taper)
    return static_cast<double>(correction_record - i) / correction_taper;
  return 1.0;
}

// Every sub-buffer of the mode (n x npts samples) fits one buffer of the board.
bool mode_fits() {
  // Widened to long before multiplying. Four sub-buffers of 512 points, for example, need 2048
  // samples.
  const long k = static_cast<long>(current_mode().count) * npts;
  if (k >= 2 && k <= max_segment()) return true;
  char a[96], b[96];
  std::snprintf(a, sizeof a, "Mode \"%s\" with a buffer size of %d needs %ld samples:",
                teoae_mode.list[std::clamp(teoae_mode.at, 0, presentation_mode_count - 1)], npts,
                k);
  std::snprintf(b, sizeof b, "at most %d fit. Lower the buffer size or change the mode.",
                max_segment());
  message(a, b);
  return false;
}
}  // namespace

// The correction choice has no callback: start_mode_transfer and cal_stim_idle read its state
// themselves. The last entry has no label and supplies the key handler.
menu_item stimcal_items[] = {
    {"&Continue", nullptr, mi_action, 0, 0, on, phase_continue},
    {"& Refresh", nullptr, mi_action, 0, 0, on, refresh_plot},
    {"Patient &Info...", nullptr, mi_action, 0, 0, on, phase_patient_info},
    {"&Options...", nullptr, mi_action, 0, 0, on, phase_options},
    {"&Set Target...", nullptr, mi_action, 0, 0, on, set_target},
    {"&Auto/Manual=", &teoae_settings.Adjust, mi_char, 0, 0, on, toggle_auto},
    {"Co&rrection", &correction_choice, mi_choice, 3, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, limit_key_handler}};

// ---- settings --------------------------------------------------------------------------

void load_teoae_settings() {
  set_mic_transfer(io_sensitivities.MP_transfer);
  copy_sensitivities();
  set_plot_sensitivities(work_sensitivities.AD_sensitivity, work_sensitivities.MP_sensitivity);
  if (T.size > buffer_capacity) T.size = static_cast<int16_t>(buffer_capacity);
  if (T.size < 1) T.size = 1;
  npts = T.size;
  teoae_sets = T.sets;
  if (T.rate > 0) sample_rate = T.rate;
  // The fallback of 1 only protects the divisions below from a rate of zero.
  const int rate = sample_rate > 0 ? sample_rate : 1;
  // Record length in milliseconds: 512 points at 25000 Hz last 20.48 ms.
  const float top = static_cast<float>(npts * 1000.0 / rate);
  // The negated comparison also turns a NaN into 0, which a plain "less than 0" would let through.
  for (float* t : {&T.Time1, &T.Time2, &teoae_ramp_ms})
    if (!(*t >= 0)) *t = 0;
    else if (*t > top) *t = top;
  const auto samples = [&](float ms) { return static_cast<int>(std::trunc(ms * rate / 1000.0)); };
  const auto ms_of = [&](int n) { return static_cast<float>(n * 1000.0 / rate); };
  // Times are cut down to whole samples; a ramp shorter than one sample still counts as 1.
  int s = samples(T.Time1), e = samples(T.Time2), r = std::max(1, samples(teoae_ramp_ms));
  // The ramps lie inside the record: r <= s and e + r <= npts, so that tapering never
  // reaches beyond the derived response. A time moved by this rule is shown as used.
  if (r > npts / 2) {
    r = std::max(1, npts / 2);
    teoae_ramp_ms = ms_of(r);
  }
  // A ramp of 32 samples moves a start at sample 10 to 32, and the setting then shows the time of
  // sample 32.
  if (s < r) {
    s = r;
    T.Time1 = ms_of(s);
  }
  if (e > npts - r) {
    e = npts - r;
    T.Time2 = ms_of(e);
  }
  if (e < s) {
    e = s;
    T.Time2 = ms_of(e);
  }
  window_start = s;
  window_end = e;
  window_ramp = r;
  spectrum_khz = T.FFTkHz;
  spectrum_db = T.FFTdB;
  spectrum_ref = T.FFTref;
  artifact_limit = T.Limit;
  filter_high_pass = T.F1;
  filter_low_pass = T.F2;
  set_input_channels(1);
  const float corners[2] = {T.HPF1, T.HPF2};
  // The design depends on sample_rate, so it has to follow the rate assignment above.
  set_filters(filter_design_type, filter_design_order, corners, sample_rate);
  // Parsing only on a change lets a target typed in set_target survive a reload of unchanged
  // settings, since set_target does not alter T.Target.
  if (T.Target[0] && (std::strcmp(T.Target, parsed_target_text) != 0 ||
                      parsed_target_sensitivity != work_sensitivities.MP_sensitivity)) {
    // Remembered before parsing, so that a refused text does not bring up its message again at
    // every load.
    plat::copy_text(parsed_target_text, T.Target);
    parsed_target_sensitivity = work_sensitivities.MP_sensitivity;
    parse_target(T.Target);
  }
}

// ---- the test --------------------------------------------------------------------------

int teoae_test() {
  if (dsp_init() != 0) return 0;
  running_test = running_teoae;
  probe_mode = 0;
  layout_screen();
  show_status("TEOAE      ");
  // The rate is moved to a supported one before the settings are loaded, because window positions
  // and filters are derived from it. A result of 0 leaves the setting as it is.
  const int rate = near_rate(T.rate);
  if (rate > 0) T.rate = rate;
  load_teoae_settings();
  enable_test_options(0, 1, 0);
  draw_box(&averaging_panel);
  set_file_save_enabled(0);
  set_atten(T.chk_atten);
  bool record = mode_fits();
  // Result 0 of cal_stim accepts the calibration; any other result goes back to the fit check.
  // After a quit request this extra round ends at the check_fit test, which clears record.
  while (record) {
    load_show_stim(T.Checkfit);
    if (!check_fit() || quit_requested()) {
      record = false;
      break;
    }
    refresh_plot();
    plat::copy_text(current_stim_name, T.stimulus);
    if (cal_stim() == 0) break;
  }
  // The fit of the mode is tested again because menus have run since the first test.
  if (record && !quit_requested() && mode_fits()) {
    sweeps_per_buffer = std::max<int>(T.sweeps, 1);
    start_teoae_run();
  }
  enable_test_options(1, 1, 1);
  show_status("           ");
  dsp_run(1);
  return 0;
}

int start_mode_transfer() {
  const int mode = std::clamp(teoae_mode.at, 0, presentation_mode_count - 1);
  const int n = presentation_modes[mode].count;
  // The order matters: the transfer is stopped, the block laid out for all sub-buffers, the
  // stimuli written, and only then is it started again.
  dsp_run(1);
  dsp_setup(2, n * npts, 0, 0, sweeps_per_buffer);
  // Set before make_subbuffers, which subtracts the correction while this flag is on.
  correction_on = correction_choice.at == 1 ? 1 : 0;
  int ok = 1;
  for (int channel = 0; channel < 2; ++channel) {
    // Called for each channel because it also rebuilds input16, where sending a stimulus may leave
    // its own 16-bit copy. A divisor raised for channel 0 passes for channel 1, but ok stays 0.
    if (!mode_headroom(mode)) ok = 0;
    if (!make_subbuffers(channel, mode)) ok = 0;
  }
  dsp_run(0);
  // 0 reports a raised divisor or a silenced channel; the transfer runs in either case.
  return ok;
}

// ---- stimulus calibration --------------------------------------------------------------

int cal_stim() {
  load_show_stim(T.stimulus);
  draw_box(&condition_panel);
  sweeps_per_buffer = std::max<int>(T.sweeps, 1);
  // Correction and measurement start from nothing, so no result of an earlier calibration enters
  // this one.
  clear_correction();
  measured_pp = 0;
  level_off_target = 0;
  start_mode_transfer();
  stim_reference();
  panel_foot("You can calibrate the stimulus, now...");
  draw_meter_labels("Artifact", "Limit");
  draw_artifact_meter();
  plot_clear = 1;
  calibration_phase = 1;
  phase_restart = restart_calibration;
  int rc = run_phase_menu(stimcal_items, cal_stim_idle);
  phase_restart = nullptr;
  calibration_phase = 0;
  // The recording makes its own transfer; nothing plays between the phases.
  dsp_run(1);
  // Returning 1 keeps a quit from being taken as an accepted calibration.
  if (quit_requested()) return 1;
  // Continuing with a level outside the tolerance needs a yes, which keeps 0; any other answer
  // gives 1 and so a new fit check.
  if (rc == 0 && level_off_target && !probe_mode) {
    char line[64];
    std::snprintf(line, sizeof line, "by more than %.0f dB ppSPL",
                  static_cast<double>(T.Tolerance));
    rc = decide(1, 3, "Warning: Measured level differs from target level", line,
                "Do you still want to continue") == 1
             ? 0
             : 1;
  }
  return rc;
}

void cal_stim_idle() {
  if (refresh_timer_due()) refresh_plot();
  if (!dsp_buffer_done()) return;
  const int k = current_mode().count * npts;
  // Stopped while the sums are read, then restarted at once so that the next buffer is collected
  // during the processing.
  dsp_run(1);
  // Each sum is 32 bits wide and the read counts 16-bit words, hence 2 * k: 2048 samples take 4096
  // words.
  dsp_read(xfer_image.word[dsp_bw_acc], 2 * k, reinterpret_cast<uint16_t*>(input32));
  dsp_run(0);
  remove_dc(k, input32);
  // From here on the first npts values of input32 are the total response and the next npts the
  // derived one.
  const int W = combine_subbuffers();
  // Must precede the band-pass, which overwrites the derived response in place.
  if (correction_choice.at == 1) stim_correction(input32, npts);
  int32_t* derived = input32 + npts;
  teoae_bandpass(derived, npts);
  stimulus_pp(derived);
  if (current_plot_panel) draw_box(current_plot_panel);
  if (!plot_average(W * sweeps_per_buffer, input32, npts, 1)) return;
  draw_x_labels(0, npts * 1000.0 / sample_rate, 1, "ms");
  if (running_test == running_teoae) stim_panel();
  if (T.Adjust != 'A' || !(target_level > 0)) return;
  // The level varies inversely with the divisor: twice the target at divisor 1 gives divisor 2,
  // about 6 dB.
  double divisor = static_cast<float>(last_waveform.pp / target_level) * out_divisor;
  // 100000 is 100 dB, the upper limit of set_atten. The negated test also catches infinity and
  // NaN.
  if (!(divisor <= 100000)) divisor = 100000;
  set_atten(db20(divisor));
  // 0 here usually means the presentation mode needed more attenuation than the target allows.
  const int kept = start_mode_transfer();
  panel_foot(!kept && level_off_target ? "Warning: Target level can't be reached"
                                       : "Stimulus level has been adjusted      ");
  stim_reference();
}

int stim_panel() {
  int y = draw_patient();
  const char* u = disp_unit_text();
  const double t = to_disp_unit(target_level);
  y = panel_line(y, "Target Value: %5.1lf dB ppSPL = %4.*f%s", to_db_spl(target_level),
                 readout_precision(t), t, u);
  // Not just display: target_problem uses this value to predict the divisor a new target would
  // need.
  measured_pp = last_waveform.pp;
  const double m = to_disp_unit(measured_pp);
  y = panel_line(y, "Measured Value: %5.1lf dB ppSPL = %4.*f%s ", to_db_spl(measured_pp),
                 readout_precision(m), m, u);
  const double r = to_disp_unit(stimulus_peak);
  y = panel_line(y, "Atten: %5.1lf dB  Resid: %4.*f%s ", static_cast<double>(out_atten_db),
                 readout_precision(r), r, u);
  // The deviation counts in both directions: with a tolerance of 3 dB, a target of 0.3162 V
  // accepts about 0.224 to 0.447 V.
  level_off_target =
      target_level > 0 && std::fabs(db20(measured_pp / target_level)) > T.Tolerance ? 1 : 0;
  return y;
}

int toggle_auto(void*) {
  // Any value other than 'A' switches to automatic; cal_stim_idle reads the setting at the next
  // finished buffer.
  T.Adjust = T.Adjust == 'A' ? 'M' : 'A';
  return 32;
}

int set_target(void*) {
  // Without its idle callback the calibration cannot redraw or readjust during the prompt. It is
  // reinstalled below after a cancelled entry too.
  set_idle_callback(nullptr);
  char line[128];
  std::snprintf(line, sizeof line, "Target p-p Stimulus = %.3fV, %.3fPas, %.1fdB SPL ",
                target_level, target_level / mp_sensitivity(), to_db_spl(target_level));
  char text[21] = "";
  if (prompt_edit(line, "Enter your value with units (V, Pas, dB): ", 20, text) > 0)
    parse_target(text);
  set_idle_callback(cal_stim_idle);
  return 32;
}

int parse_target(const char* text) {
  // Returns 1 when the target is set, 0 for unusable text and -1 for a level that cannot be
  // played; the old target stays in the last two cases. "250 mV" gives 0.25 V, while "65" and "65
  // dB" both mean a level.
  const std::string s = trimmed(text);
  std::string lower = s;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double multiplier = 0;  // volts per unit of the number; 0: a level in dB
  double prefix = 1;
  std::string number = s;
  if (lower.find("db") == std::string::npos) {
    // Searched from the end, so the last unit letter decides and everything before it is the
    // number with its optional prefix. In "100 mPas" that leaves "100 m", hence 100 * 1e-3
    // pascals.
    for (size_t i = lower.size(); i-- > 0;) {
      const char c = lower[i];
      // "SPL" names a level, not pascals.
      const bool pascal = c == 'p' && !(i > 0 && lower[i - 1] == 's');
      if (c != 'v' && !pascal) continue;
      multiplier = c == 'v' ? 1.0 : mp_sensitivity();
      number = trimmed(s.substr(0, i).c_str());
      if (!number.empty() && (number.back() == 'm' || number.back() == 'u')) {
        prefix = number.back() == 'm' ? 1e-3 : 1e-6;
        number.pop_back();
      }
      break;
    }
  }
  double x = 0;
  // Levels of 0 dB and below are refused here too.
  if (!leading_number(number, &x) || !(x > 0)) return 0;
  double volts;
  // 2e-5 Pa is the reference of dB SPL. At 1 V per pascal, 65 dB gives 1778 * 2e-5 = 0.0356 V.
  if (multiplier == 0) volts = std::pow(10.0, x / 20) * 2e-5 * mp_sensitivity();
  else volts = x * prefix * multiplier;
  if (!std::isfinite(volts) || !(volts > 0)) return 0;
  if (const char* why = target_problem(volts)) {
    char a[96];
    std::snprintf(a, sizeof a, "Target of %.4g V p-p refused: it would need", volts);
    message(a, why);
    return -1;
  }
  target_level = volts;
  return 1;
}

// ---- stimulus correction ---------------------------------------------------------------

void complex_divide(const float* a, const float* b, float* out) {
  // The squared magnitude of b is floored, so an empty bin gives a finite quotient instead of a
  // division by zero.
  const double m =
      std::max(static_cast<double>(b[0]) * b[0] + static_cast<double>(b[1]) * b[1], 1e-9);
  const double re = (a[0] * static_cast<double>(b[0]) + a[1] * static_cast<double>(b[1])) / m;
  const double im = (a[1] * static_cast<double>(b[0]) - a[0] * static_cast<double>(b[1])) / m;
  out[0] = static_cast<float>(re);
  out[1] = static_cast<float>(im);
}

// Both parts are computed before out is written, so out may be one of the operands.
void complex_multiply(const float* a, const float* b, float* out) {
  const double re = static_cast<double>(a[0]) * b[0] - static_cast<double>(a[1]) * b[1];
  const double im = static_cast<double>(a[0]) * b[1] + static_cast<double>(a[1]) * b[0];
  out[0] = static_cast<float>(re);
  out[1] = static_cast<float>(im);
}

void stim_reference() {
  // Samples past the record stay zero and pad the transform.
  std::fill(std::begin(reference), std::end(reference), 0.0f);
  const double d = out_divisor > 0 ? out_divisor : 1.0;
  // The output stimulus as the rescaling makes it from the loaded one.
  for (int i = 0; i < correction_record && i < npts; ++i)
    reference[i] = static_cast<float>(std::trunc(stim16[i] / d + 0.5));
  fast(reference, correction_fft);
}

void stim_correction(const int32_t* total, int count) {
  // Reference divided by total response is the factor from recorded to output units in each bin.
  // Applied to the derived response, it tells what to subtract from the output to cancel that
  // remainder.
  std::fill(std::begin(work_t), std::end(work_t), 0.0f);
  std::fill(std::begin(work_d), std::end(work_d), 0.0f);
  for (int i = 0; i < correction_record && i < count; ++i) {
    work_t[i] = static_cast<float>(total[i] * taper(i));
    // The derived response follows the total one, so the caller must supply 2 * count values.
    work_d[i] = static_cast<float>(total[count + i] * taper(i));
  }
  fast(work_t, correction_fft);
  fast(work_d, correction_fft);
  for (int k = 0; k < correction_bins; ++k) {
    float h[2], dh[2];
    complex_divide(reference + 2 * k, work_t + 2 * k, h);
    complex_multiply(work_d + 2 * k, h, dh);
    work_d[2 * k] = 2 * dh[0];
    work_d[2 * k + 1] = 2 * dh[1];
  }
  // Bins above the corrected range are cleared, so the inverse transform returns a band-limited
  // correction.
  for (int k = correction_bins; k <= correction_fft / 2; ++k) work_d[2 * k] = work_d[2 * k + 1] = 0;
  fsst(work_d, correction_fft);
  // Only the first correction_length samples are kept. They add to the earlier sum, so successive
  // buffers refine the correction rather than replace it.
  for (int i = 0; i < correction_length; ++i) {
    const float v = static_cast<float>(correction_sum[i]) + work_d[i];
    // Clamped as a double first, because converting an out-of-range value to int32_t is undefined.
    correction_sum[i] =
        static_cast<int32_t>(std::clamp(std::trunc(static_cast<double>(v)), -2147483648.0,
                                        2147483647.0));
  }
}

void clear_correction() {
  for (int32_t& c : correction_sum) c = 0;
}

}  // namespace kivo
