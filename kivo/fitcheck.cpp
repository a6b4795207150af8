/*
 * Runs the live probe-fit check and supplies the readouts, artifact meter and menu helpers around
 * a measurement. check_fit starts a transfer and hands control to run_phase_menu; while the menu
 * waits, check_fit_idle collects a finished buffer, starts the next one and draws waveform,
 * readout and spectrum. The menu rows report back through accept_flag and file_flag, and
 * phase_restart lets the Options row rebuild the transfer when its dimensions change. Drawing goes
 * through shared globals such as current_plot_panel and recal_spectrum_panel, so helpers that
 * redirect them put the old values back. The artifact limit is kept in mPa, the measured peak in
 * counts per sweep.
 */
#include "kivo/fitcheck.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "dsp/fft.h"
#include "dsp/thevenin.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "kivo/calfiles.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/menus.h"
#include "kivo/options.h"
#include "kivo/patient.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/source_transfer.h"
#include "kivo/spectrum.h"
#include "kivo/startup.h"
#include "kivo/stimulus.h"
#include "kivo/teoae.h"
#include "kivo/teoae_run.h"
#include "platform/crt.h"

namespace kivo {

int running_test = running_teoae;
int probe_mode = 0;
int accept_flag = 0;
int file_flag = 0;
int calibration_phase = 0;
// Also set by check_fit, to restart_fit_check, for as long as its menu runs. Null tells
// phase_options that there is no transfer to rebuild.
void (*phase_restart)() = nullptr;
char current_stim_name[43] = "";
float artifact_limit = 1.0f;
double artifact_meter = 0;

namespace {
constexpr int8_t on = 1;

// Texts in a panel's colours, clipped to its width; the drawing state is put back.
class panel_writer {
 public:
  // Reads the old colours and field width before setting the panel's own, so the destructor can
  // restore them. With columns 0 the field is the whole panel width.
  explicit panel_writer(const ui_box& p, int columns = 0) {
    get_text_colors(&fg_, &bg_);
    field_ = ui_settings.field_width;
    set_text_colors(p.fg, p.bg);
    ui_settings.field_width = columns > 0 ? columns : panel_columns(p);
  }
  ~panel_writer() {
    set_text_colors(fg_, bg_);
    ui_settings.field_width = field_;
  }
  panel_writer(const panel_writer&) = delete;
  panel_writer& operator=(const panel_writer&) = delete;
  // Eight pixels of the width are kept free of text, and a missing character width counts as 8,
  // which avoids a division by zero. A panel 208 pixels wide with 8-pixel characters gives (208 -
  // 8) / 8 = 25 columns; a very narrow one still gives 1.
  static int panel_columns(const ui_box& p) {
    const int cw = ui_settings.char_width > 0 ? ui_settings.char_width : 8;
    return std::max(1, (p.right - p.left - 8) / cw);
  }

 private:
  int fg_, bg_, field_;
};

// A line padded with blanks to `columns` characters (the text cut there).
void padded_line(const ui_box& p, int y, int columns, const char* text) {
  panel_writer w(p, columns);
  // The same number is minimum width and precision: the blanks overwrite what a longer earlier
  // text left on the line, and the precision stops a long text at the panel's edge.
  text_printf(p.left + 4, y, "%-*.*s", columns, columns, text);
}

double ad_sensitivity() { return work_sensitivities.AD_sensitivity; }
double mp_sensitivity() {
  // The readouts divide by this value, so a missing sensitivity becomes 1 instead of a division by
  // zero.
  const double s = work_sensitivities.MP_sensitivity;
  return s > 0 ? s : 1.0;
}
// Counts per pascal; 1 when a sensitivity is missing.
double counts_per_pascal() {
  const double s = work_sensitivities.AD_sensitivity * work_sensitivities.MP_sensitivity;
  return s > 0 ? s : 1.0;
}


}  // namespace

bool dsp_buffer_done() {
  if (dsp_poll() <= 0) return false;
  // Starts at 1 so that the buffer counts as unfinished unless dsp_status reports that nothing
  // remains.
  int16_t remaining = 1;
  dsp_status(&remaining);
  return remaining <= 0;
}

namespace {

// The fit check's transfer: one buffer of npts samples, the loaded stimulus on channel 1
// through the attenuation, silence on channel 2.
void start_fit_transfer() {
  // The whole setup stands between dsp_run(1) and dsp_run(0), so the transfer starts with its sums
  // cleared and both channels loaded. clear_input has to precede the first send_stim, which sends
  // the cleared staging buffer as the silence of channel 2.
  dsp_run(1);
  dsp_setup(1, npts, 0, 0, sweeps_per_buffer);
  clear_sums();
  clear_input();
  send_stim(1, 1, 1.0, 0);  // the cleared staging buffer
  mode_headroom(0);
  send_stim(0, 1, 1.0, 0);
  dsp_run(0);
}

void restart_fit_check() {
  // The stimulus is loaded again first because it is read for npts samples, and npts may just have
  // changed.
  load_show_stim(current_stim_name);
  start_fit_transfer();
}

// spec_work := the power spectrum of sums / divisor.
void spectrum_of_sums(const int32_t* sums, double divisor) {
  if (spectrum_buffers(1) == 0 || divisor == 0) return;
  const int n = spectrum_length();
  for (int i = 0; i < n; ++i) spec_work[i] = static_cast<float>(sums[i] / divisor);
  // Clears the tail after the n samples, so nothing from an earlier spectrum enters the transform.
  // The two floats beyond fft_size are there because a real transform of N points yields N / 2 + 1
  // complex values, which is N + 2 floats.
  std::fill(spec_work + n, spec_work + fft_size + 2, 0.0f);
  fast(spec_work, fft_size);
  power_spectrum();
}

// The spectrum left in the workspace, drawn in the stimulus-spectrum panel.
void plot_upper_spectrum() {
  // The old pointer may be null, and check_fit tests it for null to decide whether to draw
  // spectrum_panel, so it must be put back exactly as it was.
  ui_box* saved = recal_spectrum_panel;
  recal_spectrum_panel = &stimulus_spectrum_panel;
  plot_spectrum_db(spectrum_khz, spectrum_db, spectrum_ref, 14, 1);
  recal_spectrum_panel = saved;
}

// The waveform drawer into the stimulus panel, the plot panel current again afterwards.
template <class Draw>
void upper_waveform(Draw draw) {
  // Redirects the plotting globals to the stimulus panel, lets draw plot m samples, and labels the
  // time axis if draw reports success. The axis ends at m * 1000 / sample_rate, so 441 samples at
  // 44100 Hz give 10 ms.
  ui_box* saved = current_plot_panel;
  const int colour = plot_color;
  current_plot_panel = &stimulus_panel;
  draw_box(&stimulus_panel);
  plot_color = 14;
  const int m = fit_plot_length();
  if (draw(m)) draw_x_labels(0, m * 1000.0 / sample_rate, 1, "ms");
  plot_color = colour;
  current_plot_panel = saved;
}
}  // namespace

// ---- phase menus -----------------------------------------------------------------------

menu_item fitcheck_items[] = {
    {"&Continue", nullptr, mi_action, 0, 0, on, phase_continue},
    {"& Refresh", nullptr, mi_action, 0, 0, on, refresh_plot},
    {"Patient &Info...", nullptr, mi_action, 0, 0, on, phase_patient_info},
    {"&Options...", nullptr, mi_action, 0, 0, on, phase_options},
    {nullptr, nullptr, 0, 0, 0, 0, limit_key_handler}};

// check_fit switches "&Test" on and off by its index, so a row added or moved above it requires a
// new fitcheck_test_row. The row with the null label ends the table and carries the handler for
// the limit keys.
menu_item fitcheck_probe_items[] = {
    {"&Continue", nullptr, mi_action, 0, 0, on, phase_continue},
    {"& Refresh", nullptr, mi_action, 0, 0, on, refresh_plot},
    {"Patient &Info...", nullptr, mi_action, 0, 0, on, phase_patient_info},
    {"&Options...", nullptr, mi_action, 0, 0, on, phase_options},
    {"&Test", nullptr, mi_action, 0, 0, on, phase_test},
    {"&File", nullptr, mi_action, 0, 0, on, phase_file},
    {nullptr, nullptr, 0, 0, 0, 0, limit_key_handler}};

int phase_continue(void*) {
  accept_flag = 1;
  // A new calibration follows unless the user chose to test with the one in force.
  if (running_test == running_dpoae && !probe_mode) cal_file_name[0] = 0;
  // Returning the exit key closes the menu, after which check_fit hands accept_flag to its caller.
  return ui_settings.exit_key;
}

// Accepts the fit like phase_continue but leaves cal_file_name alone, so the test goes on with the
// calibration in force.
int phase_test(void*) {
  accept_flag = 1;
  return ui_settings.exit_key;
}

int phase_file(void*) {
  accept_flag = 1;
  // Set together with accept_flag, so the caller of check_fit must look at file_flag to tell this
  // row from "&Continue".
  file_flag = 1;
  return ui_settings.exit_key;
}

int phase_options(void*) {
  const idle_callback idle = get_idle_callback();
  // With the idle callback left in place, check_fit_idle would go on drawing over the dialogs and
  // would read buffers by an npts that the user may be changing.
  set_idle_callback(nullptr);
  // Copies taken before options_menu, which works on these same globals; they are what the new
  // values are compared with.
  const int mode = teoae_mode.at, length = npts, rate = sample_rate;
  options_menu();
  // A transfer made for another record length, rate or mode would be read wrongly.
  if (phase_restart && !quit_requested() &&
      (mode != teoae_mode.at || length != npts || rate != sample_rate))
    phase_restart();
  // Reinstalled after the restart, so the first idle call already meets the transfer with the new
  // dimensions.
  set_idle_callback(idle);
  return 32;
}

int phase_patient_info(void*) {
  const idle_callback idle = get_idle_callback();
  set_idle_callback(nullptr);
  info_menu();
  // The panel is cleared of its old header after the dialog. In the other tests it holds the
  // cavity readout instead of the patient lines, and the next buffer writes that again.
  draw_box(&condition_panel);
  if (running_test == running_teoae) draw_patient();
  set_idle_callback(idle);
  return 32;
}

int refresh_plot(void*) {
  if (current_plot_panel) draw_box(current_plot_panel);
  start_refresh_timer();
  plot_clear = 1;
  return ev_up;
}

int run_phase_menu(menu_item* table, void (*idle)()) {
  for (;;) {
    set_idle_callback(idle);
    const int rc = run_menu(averaging_panel.left, averaging_panel.top, table);
    set_idle_callback(nullptr);
    // The check for a quit request lets the loop end when the program is closing, even if the menu
    // came back with an arrow key.
    if ((rc == ev_left || rc == ev_right) && !quit_requested()) {
      limit_keys(rc);
      continue;
    }
    return rc;
  }
}

// ---- fit check -------------------------------------------------------------------------

int fit_plot_length() {
  // With npts 512, a scope of 20 is raised to 512 / 8 = 64 and a scope of 600 is cut to 512. The
  // inner max keeps the upper bound of clamp at 1 or more, since clamp requires that it not lie
  // below the lower bound.
  int m = running_test != running_teoae ? std::min(dpoae_settings.scope, npts) : window_start;
  m = std::max(m, npts / 8);
  return std::clamp(m, 1, std::max(npts, 1));
}

int check_fit() {
  refresh_plot();
  // Must be settled before start_fit_transfer, which passes it to dsp_setup; check_fit_idle later
  // divides the sums by the same number.
  sweeps_per_buffer =
      running_test != running_teoae ? dpoae_settings.chk_swps : teoae_settings.chk_swps;
  if (sweeps_per_buffer < 1) sweeps_per_buffer = 1;
  if (running_test == running_teoae) draw_box(&condition_panel);
  if (!recal_spectrum_panel) draw_box(&spectrum_panel);
  start_fit_transfer();
  refresh_plot();
  menu_item* table = fitcheck_items;
  if (running_test != running_teoae) {
    table = fitcheck_probe_items;
    // Testing without a new calibration needs the name of one in force. The row is set on each
    // entry because phase_continue may have cleared that name since.
    table[fitcheck_test_row].enabled = cal_file_name[0] != 0 && !probe_mode ? 1 : 0;
  }
  // Cleared before the menu opens, so leaving it by any way other than an accepting row returns 0.
  accept_flag = 0;
  file_flag = 0;
  start_checkfit_timer();
  phase_restart = restart_fit_check;
  run_phase_menu(table, check_fit_idle);
  phase_restart = nullptr;
  dsp_run(1);
  return accept_flag;
}

void check_fit_idle() {
  // Posts the hot key of "&Continue", so the check goes on by itself once its timer is due.
  if (checkfit_timer_due()) post_event('C');
  if (refresh_timer_due()) refresh_plot();
  if (!dsp_buffer_done()) return;
  // A sum has 32 bits and the transfer counts 16-bit words, hence 2 * npts. The sums are fetched
  // before the restart below, as the next buffer uses the same place.
  dsp_read(xfer_image.word[dsp_bw_acc], 2 * npts, reinterpret_cast<uint16_t*>(input32));
  dsp_run(1);
  dsp_run(0);
  remove_dc(npts, input32);
  const int m = fit_plot_length();
  // Each buffer replaces the last, so that the screen follows the probe live.
  if (current_plot_panel) draw_box(current_plot_panel);
  // The readout depends on the values this plot leaves in last_waveform, so it is skipped when
  // nothing was plotted.
  if (plot_average(sweeps_per_buffer, input32, m, 1)) {
    draw_x_labels(0, m * 1000.0 / sample_rate, 1, "ms");
    fit_readout();
  }
  response_spectrum(input32, 1, 0);
  plot_spectrum_db(spectrum_khz, spectrum_db, spectrum_ref, 15, 1);
}

void fit_readout() {
  if (running_test != running_teoae) {
    const double t = probe_settings.temp;
    // Speed of sound in cm/s, linear in the probe temperature: 34723 at 26.85, and ten degrees
    // more give 34723 * 1.0166, about 35299.
    const double c = 34723 * (1 + 0.00166 * (t - 26.85));
    const double L = cavity_length_from_fit(input32, stim16, c);
    const int lh = ui_settings.line_height;
    int y = condition_panel.top + 6 * lh;
    if (L > 0) {
      y = panel_line(y, "cavity length = %5.1f cm  ", L);
      // The notch lies where the cavity is a quarter wavelength long and the peak where it is half
      // a wavelength. For L = 2.5 cm and c = 34723 this shows 3472 and 6945 Hz.
      panel_line(y, " notch & peak = %5.0f %5.0f Hz  ", c / (4 * L), c / (2 * L));
    } else {
      y = panel_line(y, "cavity length =   ---      ");
      // A blank line replaces the notch and peak of an earlier buffer, which would otherwise stay
      // on the screen.
      panel_line(y, " ");
    }
    return;
  }
  const waveform_values& w = last_waveform;
  const char* u = disp_unit_text();
  int y = draw_patient();
  y = panel_line(y, "Checking Microphone Fit ..............");
  y = panel_line(y, "Stimulus: %-13s Attenu: %4.1f dB ", current_stim_name,
                 static_cast<double>(out_atten_db));
  y = panel_line(y, "Measured Value: %5.1lf dB ppSPL = %6.2f%s ", to_db_spl(w.pp),
                 to_disp_unit(w.pp), u);
  y = panel_line(y, "rms = %5.1lf dB SPL = %6.2f%s ", to_db_spl(w.rms), to_disp_unit(w.rms), u);
  panel_line(y, "min = %5.1f%s max = %5.1f%s dc =%5.1f%s ", to_disp_unit(w.min), u,
             to_disp_unit(w.max), u, to_disp_unit(w.mean), u);
}

// Transforms response and stimulus, takes their ratio as the pressure spectrum and derives the
// length from the echo in it. It works in vectors of its own, zero beyond the n samples, and
// leaves the input arrays unchanged.
double cavity_length_from_fit(const int32_t* response, const int16_t* stimulus, double c) {
  const int N = spectrum_buffers(1);
  if (N < 4 || sample_rate <= 0) return 0;
  const int n = spectrum_length();
  std::vector<float> r(static_cast<size_t>(N) + 2, 0.0f), s(static_cast<size_t>(N) + 2, 0.0f);
  // The stimulus is scaled to what leaves the attenuator, so the ratio does not shift with the
  // attenuation setting. A divisor that is not positive counts as 1.
  const double d = out_divisor > 0 ? out_divisor : 1.0;
  for (int i = 0; i < n; ++i) {
    r[i] = static_cast<float>(response[i]);
    s[i] = static_cast<float>(stimulus[i] / d);
  }
  fast(r.data(), N);
  fast(s.data(), N);
  const acoustic::spectrum p = acoustic::pressure_ratio(r.data(), s.data(), N / 2, 1.0, 1e-20);
  const double L = acoustic::echo_length(p, N / 2, c, sample_rate, probe_settings.diacav,
                                         probe_settings.Max_Len);
  // A NaN, infinite or negative estimate also becomes 0, which fit_readout shows as dashes.
  return std::isfinite(L) && L > 0 ? L : 0;
}

// ---- stimulus display ------------------------------------------------------------------

void show_stim_name(const char* name) {
  const char* base = std::strrchr(name, '/');
  base = base ? base + 1 : name;
  int fg, bg;
  get_text_colors(&fg, &bg);
  const int field = ui_settings.field_width;
  // The name is written at the panel's top edge on the screen background, so the colours are set
  // and restored here by hand; panel_writer would use the panel's own.
  set_text_colors(7, ui_settings.screen_bg);
  const int columns = panel_writer::panel_columns(stimulus_panel);
  ui_settings.field_width = columns;
  char text[64];
  std::snprintf(text, sizeof text, "Stim: %s", base);
  text_printf(stimulus_panel.left + 4, stimulus_panel.top - 3, "%-*.*s", columns, columns, text);
  ui_settings.field_width = field;
  set_text_colors(fg, bg);
}

void load_show_stim(char* name) {
  show_stim_name(name);
  // load_stim may replace the name in place, so the old one is kept to find out whether the title
  // must be written again.
  char before[43];
  plat::copy_text(before, name);
  load_stim(name, 1, npts);
  if (std::strcmp(before, name) != 0) show_stim_name(name);
  // restart_fit_check passes current_stim_name itself; the test avoids copying the buffer onto
  // itself.
  if (name != current_stim_name) plat::copy_text(current_stim_name, name);
  draw_buffer(stim16);
}

void draw_buffer(const int16_t* samples) {
  upper_waveform([&](int m) { return plot_trace16(samples, m, 1, 0, 0); });
  if (spectrum_int16(samples, 1) > 0) plot_upper_spectrum();
}

void draw_buffer(const int32_t* sums, int divisor) {
  upper_waveform([&](int m) { return plot_average(divisor, sums, m, 1); });
  spectrum_of_sums(sums, divisor);
  plot_upper_spectrum();
}

// ---- readouts --------------------------------------------------------------------------

int panel_line(int y, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  // Text beyond 255 characters is dropped here, and padded_line then fits the rest to the panel.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  padded_line(condition_panel, y, panel_writer::panel_columns(condition_panel), text);
  return y + ui_settings.line_height;
}

void panel_foot(const char* text) {
  padded_line(condition_panel, condition_panel.bottom - 4,
              panel_writer::panel_columns(condition_panel), text);
}

int draw_patient() {
  const patient_record& p = patient;
  const ui_box& box = condition_panel;
  const int columns = panel_writer::panel_columns(box);
  const int lh = ui_settings.line_height;
  int y = box.top + lh;
  char text[256];
  // The precision limits each read to the field's size, because a record read from a file may fill
  // a field to its end without a terminator.
  std::snprintf(text, sizeof text, "Name:  %.*s, %.*s", static_cast<int>(sizeof p.last_name),
                p.last_name, static_cast<int>(sizeof p.first_name), p.first_name);
  padded_line(box, y, columns, text);
  y += lh;
  // A zero ear code is shown as a blank; written as a character it would end the string and hide
  // the ID and date of birth.
  std::snprintf(text, sizeof text, "Ear: %c, ID: %.*s, DOB: %.*s", p.ear ? p.ear : ' ',
                static_cast<int>(sizeof p.id), p.id, static_cast<int>(sizeof p.dob), p.dob);
  padded_line(box, y, columns, text);
  y += lh;
  std::snprintf(text, sizeof text, "Threshold: %.*s", static_cast<int>(sizeof p.threshold),
                p.threshold);
  padded_line(box, y, std::max(1, columns - 10), text);
  y += lh;
  std::snprintf(text, sizeof text, "Comment: %.*s", static_cast<int>(sizeof p.comment),
                p.comment);
  padded_line(box, y, std::max(1, columns - 10), text);
  return y + lh;
}

double to_disp_unit(double volts) {
  // Volts divided by volts per pascal give pascals, and 1000 turns either unit into thousandths.
  // At 0.05 V/Pa, 0.001 V shows as 20 mPa, or as 1 mV in the other display.
  return display_units.at == 1 ? volts / mp_sensitivity() * 1000 : volts * 1000;
}

const char* disp_unit_text() { return display_units.at == 1 ? "mPa" : "mV"; }

// Decibels relative to 2e-5 Pa, the usual reference for sound in air: 0.05 V at 0.05 V/Pa is 1 Pa,
// about 94 dB.
double to_db_spl(double volts) { return db20(volts / mp_sensitivity() / 2e-5); }

int readout_precision(double value) {
  const double a = std::fabs(value);
  return a < 1 ? 2 : a < 10 ? 1 : 0;
}

// ---- artifact meter --------------------------------------------------------------------

double limit_counts_per_sweep() {
  // The limit goes from mPa to Pa and then to counts, with the fraction dropped. 50 mPa at 6553.6
  // counts per volt and 0.05 V/Pa give 16.384, so 16 counts.
  return std::trunc(artifact_limit * 0.001 * ad_sensitivity() * mp_sensitivity());
}

int16_t limit_count16() {
  const double c = limit_counts_per_sweep();
  // Clamped while still a double, because converting a value outside the int16_t range would not
  // be defined.
  return static_cast<int16_t>(std::clamp(c, 0.0, 32767.0));
}

int artifact_test(const int32_t* x) {
  int lo = 0, hi = npts;
  if (running_test == running_teoae) {
    lo = std::max(window_start, 0);
    hi = std::min(window_end, npts);
  }
  // The peak is held in 64 bits because the magnitude of the lowest 32-bit value does not fit in
  // 32.
  const int64_t peak = peak_magnitude(x, lo, hi);
  const int reps = std::max(sweeps_per_buffer, 1);
  artifact_meter = static_cast<double>(peak) / reps;
  // The buffer is a sum over reps sweeps, so the limit is multiplied up rather than the peak
  // rounded down. With 16 counts per sweep and 8 sweeps the limit is 128: a peak of 128 passes,
  // 129 is rejected.
  const double limit = limit_counts_per_sweep() * reps;
  draw_artifact_meter();
  return static_cast<double>(peak) > limit ? 1 : 0;
}

void draw_artifact_meter() {
  const ui_box& bar = meter_bar_box;
  const double level = artifact_meter * 1000 / counts_per_pascal();
  // The scale leaves a tenth of headroom above the larger of level and limit and is rounded up to
  // a multiple of 5. Level 12 and limit 20 give 22, so a full scale of 25; the limit mark then
  // stands at 80 percent of the bar.
  double full = std::ceil(1.1 * std::max<double>(level, artifact_limit) / 5) * 5;
  if (!(full > 0) || !std::isfinite(full)) full = 5;
  const int left = bar.left + 1, right = bar.right - 1, width = right - left;
  fill_rect(left, bar.top + 1, right, bar.bottom - 1, 6);
  if (level > 0) {
    // Limited to the right edge while still a double, before the conversion to int.
    const int end = std::min<double>(right, left + level / full * width);
    if (end >= left) fill_rect(left, bar.top + 1, end, bar.bottom - 1, 10);
  }
  const int mark = left + static_cast<int>(artifact_limit / full * width);
  draw_line(mark, bar.top + 1, mark, bar.bottom, 12);
  flush_lines();
  panel_writer w(meter_panel, 10);
  text_printf(meter_panel.right - 11 * ui_settings.char_width, meter_panel.bottom - 4,
              "%4.*f mPa", artifact_limit < 100 ? 1 : 0, static_cast<double>(artifact_limit));
  invalidate_rect(meter_panel.left, meter_panel.top, meter_panel.right - meter_panel.left + 1,
                  meter_panel.bottom - meter_panel.top + 1);
}

int limit_keys(int key) {
  if (!(key & ev_extended)) return key == ev_escape ? ev_accept : 0;
  const double level = artifact_meter * 1000 / counts_per_pascal();
  // The same scale as in draw_artifact_meter, so one step moves the mark by a hundredth of the
  // bar: 0.25 mPa at a full scale of 25, and 2.5 with Ctrl.
  const double full = std::ceil(1.1 * std::max<double>(level, artifact_limit) / 5) * 5;
  const double step = 0.01 * (full > 0 ? full : 5);
  double L = artifact_limit;
  switch (key) {
    // Home puts the limit below the last measured peak and End right at it, both taken from the
    // last buffer that artifact_test saw.
    case ev_home: L = 0.8 * level; break;
    case ev_end: L = level; break;
    case ev_left: L -= step; break;
    case ev_right: L += step; break;
    case ev_ctrl_left: L -= 10 * step; break;
    case ev_ctrl_right: L += 10 * step; break;
    default: break;
  }
  // Written as a negated comparison so that a NaN also ends up at 0.1. The floor keeps the limit
  // above zero however often Left is pressed.
  if (!(L >= 0.1)) L = 0.1;
  if (L > 1e9) L = 1e9;
  artifact_limit = static_cast<float>(L);
  draw_artifact_meter();
  return 0;
}

int limit_key_handler(void* key) { return limit_keys(menu_key_of(key)); }

// ---- stability -------------------------------------------------------------------------

double stim_stability(int show, const int32_t* x, const int32_t* ref, int count) {
  // The lower bound of npts / 8 matches fit_plot_length; with npts 512, a count of 20 becomes 64
  // values.
  const int m = std::min(std::max(count, npts / 8), npts);
  double sx = 0, sr = 0, sxx = 0, srr = 0, sxr = 0;
  for (int i = 0; i < m; ++i) {
    const double a = x[i], b = ref[i];
    sx += a;
    sr += b;
    sxx += a * a;
    srr += b * b;
    sxr += a * b;
  }
  double r = 0;
  if (m > 0) {
    // Sums of squares and products with the means taken out. The scale cancels in the quotient, so
    // x and ref may be sums over different numbers of sweeps.
    const double vx = sxx - sx * sx / m, vr = srr - sr * sr / m, cov = sxr - sx * sr / m;
    // A constant record has no variance and would divide by zero, so it reads 0. A negative
    // correlation, as from a reversed polarity, also reads 0.
    if (vx > 0 && vr > 0 && cov > 0) r = 100 * cov / std::sqrt(vx * vr);
  }
  if (show) {
    panel_writer w(stimulus_panel, 5);
    text_printf(stimulus_panel.right - 5 * ui_settings.char_width,
                stimulus_panel.top + 2 * ui_settings.line_height, "%3.0f%%", r);
  }
  return r;
}

// ---- end of a run ----------------------------------------------------------------------

void set_file_save_enabled(int enabled) {
  // The row is found by its exact label, so changing that text in file_items also requires
  // changing it here. The scan relies on the null label that ends the table.
  for (menu_item* row = file_items; row->label; ++row)
    if (std::strcmp(row->label, "File &Save") == 0) row->enabled = enabled ? 1 : 0;
}

void enable_test_options(int dpoae, int teoae, int probe) {
  options_items[options_row_dpoae].enabled = dpoae ? 1 : 0;
  options_items[options_row_teoae].enabled = teoae ? 1 : 0;
  options_items[options_row_probe].enabled = probe ? 1 : 0;
}

void show_test_summary(int seconds, const test_summary& texts) {
  set_file_save_enabled(1);
  ui_box& p = averaging_panel;
  draw_box(&p);
  const char* name = std::strrchr(data_file_name, '/');
  name = name ? name + 1 : data_file_name;
  char date[16], accepted[16], sweeps[16];
  plat::copy_text(date, texts.date);
  plat::copy_text(accepted, texts.accepted);
  plat::copy_text(sweeps, texts.sweeps);
  const int lh = ui_settings.line_height;
  int y = p.top + lh;
  // Created after draw_box; its colours and field width hold for the lines below until the
  // function returns.
  panel_writer w(p);
  const int x = p.left + 4;
  text_printf(x, y, "Filename:");
  // The increment inside the argument list moves the baseline down one line before the text is
  // written there.
  text_printf(x, y += lh, " %s", name);
  text_printf(x, y += lh, "Test Date:");
  text_printf(x, y += lh, " %s", date);
  text_printf(x, y += lh, "Test Time:");
  text_printf(x, y += lh, " %d sec", seconds);
  text_printf(x, y += lh, "Accepted:");
  text_printf(x, y += lh, " %s", accepted);
  text_printf(x, y += lh, " %s", sweeps);
}

}  // namespace kivo
