/*
 * Measures while a menu waits: check_fit writes the transfer block and stimulus, starts the board
 * and opens the menu, and check_fit_idle, installed as the idle callback, collects finished
 * buffers, restarts the board and redraws the curves and readouts. Menu actions either refill and
 * restart the transfer or close the menu, with fit_go_on recording whether to go on.
 * apply_probe_settings and then show_cal_stimulus have to succeed before check_fit, which takes
 * npts and the loaded stimulus as it finds them. The readout conversions all go through
 * working_sensitivities.
 */
#include "vesk/fitcheck.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "platform/crt.h"
#include "vesk/layout.h"
#include "vesk/menus.h"
#include "vesk/options.h"
#include "vesk/plots.h"
#include "vesk/probe.h"
#include "vesk/spectrum.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"

namespace vesk {

int fit_go_on = 0;
int probe_mode = 0;
int cavity_counter = 0;
int cavity_total = 5;
float working_diameter = 0.8f;
float working_temperature = 25;
float fz1 = 0;
double d10_phase = 0;
double d10 = 0;
char current_stim_name[stim_name_size] = "";
int (*live_load_hook)(double* fz) = nullptr;

namespace {

constexpr int8_t on = 1;

// Whether the transfer block and stimulus of the check were written (a block that was
// refused is never started: the one in memory is some other test's).
bool transfer_armed = false;

int phase_continue(void*);
int phase_patient_info(void*);
int phase_options(void*);
int phase_test(void*);

// One line of the information box at (x, baseline y) in fg on 7, clipped to the box.
void info_line(int x, int y, int fg, const char* format, ...) __attribute__((format(printf, 4, 5)));
void info_line(int x, int y, int fg, const char* format, ...) {
  ui_box box = info_panel;
  box.fg = fg;
  box.bg = 7;
  va_list args;
  va_start(args, format);
  vbox_printf(box, x, y, format, args);
  va_end(args);
}

// The first line of a readout block: the probe header in a probe test, else the patient's.
int readout_top() { return probe_mode ? probe_header() : draw_patient() + 2; }

// The notch against the protocol menu's: a half-octave below it, and the change in octaves.
double hobl() { return reference_notch * 0.7071067811865; }
// Positive when the notch moved up: 12000 Hz against a reference of 6000 gives 1 octave. Both
// callers test reference_notch first, so only fz1 is guarded here.
double notch_change() { return fz1 > 0 ? std::log2(fz1 / reference_notch) : 0.0; }

// Steps 4 and 5 of the check: the transfer block and the stimulus on channel A, started.
void arm_transfer() {
  // The board is stopped before its block and samples are replaced and starts again once both are
  // in place. A refused block leaves it stopped.
  dsp_run(1);
  transfer_armed = dsp_setup(1, npts, probe_settings.chk_skps, 0) == 0;
  if (!transfer_armed) return;
  send_stim(0, stim_buf, npts);
  dsp_run(0);
}

// The stimulus of the check for the current npts into the output buffer: the stored one
// through the attenuation, or silence when it could not be loaded again for a new size.
int armed_points = 0;
// The sums and the output buffer are zeroed before the attenuation is applied, because clear_sums
// also wipes stim_buf; that same wipe is what gives silence after a failed load.
void fill_output() {
  bool loaded = true;
  if (npts != armed_points) loaded = show_cal_stimulus(probe_settings.Calibrate) != 0;
  clear_sums();
  if (loaded) set_attenuation();
  armed_points = npts;
}

// Emptying the name asks the following run for a new calibration. After the first cavity of a
// probe test the name belongs to the file still being filled, so it stays.
int phase_continue(void*) {
  if (!(probe_mode && cavity_counter > 0)) cal_file_name[0] = 0;
  fit_go_on = 1;
  return ev_escape;
}

// The idle callback is taken out while the dialog is open, so that check_fit_idle cannot draw over
// it, and put back before the box is repainted.
int phase_patient_info(void*) {
  const idle_callback saved = get_idle_callback();
  set_idle_callback(nullptr);
  info_menu();
  set_idle_callback(saved);
  draw_box(&info_panel);
  fit_readouts();
  // The buffer summed while the dialog was open missed segments: it starts afresh.
  if (transfer_armed) {
    dsp_run(1);
    dsp_run(0);
  }
  return ' ';
}

int phase_options(void*) {
  const idle_callback saved = get_idle_callback();
  set_idle_callback(nullptr);
  options_menu();
  set_idle_callback(saved);
  // Changed sizes, rates and sweep counts take effect at once; the attenuation stays.
  fill_output();
  // A whole new block is written rather than the old one restarted, since npts and chk_skps may
  // have changed in the dialog.
  arm_transfer();
  return ' ';
}

// Unlike phase_continue this keeps cal_file_name, so the calibration in force is used for the
// test.
int phase_test(void*) {
  fit_go_on = 1;
  return ev_escape;
}

}  // namespace

// The row order is fixed by fit_row_test = 4, which check_fit uses to enable "&Test..."; the null
// row ends the list.
menu_item fitcheck_items[] = {
    {"&Continue", nullptr, mi_action, 0, 0, on, phase_continue},
    {"Space& Refresh", nullptr, mi_action, 0, 0, on, refresh_plot},
    {"Patient &Info...", nullptr, mi_action, 0, 0, on, phase_patient_info},
    {"&Options...", nullptr, mi_action, 0, 0, on, phase_options},
    {"&Test...", nullptr, mi_action, 0, 0, on, phase_test},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// One buffer serves the fit check and the tone responses, so a new read overwrites the previous
// one. It is reallocated when buffer_capacity has grown, and older pointers are then invalid.
float* check_buffer() {
  static std::vector<float> buffer;
  if (buffer.size() < static_cast<size_t>(buffer_capacity))
    buffer.assign(static_cast<size_t>(buffer_capacity), 0.0f);
  return buffer.data();
}

void clear_sums() {
  const int n = std::clamp(npts, 0, buffer_capacity);
  if (sum_a) std::fill(sum_a, sum_a + n, 0.0f);
  if (sum_b) std::fill(sum_b, sum_b + n, 0.0f);
  if (stim_buf) std::fill(stim_buf, stim_buf + n, int16_t{0});
}

// With MP = 0.05, 0.001 V is 0.001 / 0.05 * 1000 = 20 mPa; as millivolts it is 1. A sensitivity of
// zero gives 0 instead of a division by zero.
double to_disp_unit(double volts) {
  if (display_units.at == 0) return volts * 1000;
  const double mp = working_sensitivities.MP;
  return mp > 0 ? volts / mp * 1000 : 0.0;
}

// The product mp * p0 is the voltage of 0 dB, so ten times that voltage gives 20 dB. Without a
// sensitivity the result is a very low -800.
double to_db_spl(double volts) {
  const double mp = working_sensitivities.MP;
  return mp > 0 ? db20(volts / (mp * p0)) : -800.0;
}

// cavity_counter holds the cavities already recorded, hence the + 1: with none recorded the line
// reads "1 / 5" for five cavities.
int probe_header() {
  const int x = info_panel.left + 4;
  const int lh = ui_settings.line_height;
  info_line(x, info_panel.top + lh, 9, "Probe Calibration:  cavity # %d / %d", cavity_counter + 1,
            cavity_total);
  info_line(x, info_panel.top + 2 * lh, 9, "D=%.2f cm, T=%.2fC", working_diameter,
            working_temperature);
  return info_panel.top + 3 * lh;
}

// The calls move y down inside their own arguments, so the lines depend on their order. The last
// readout reuses y to share the fz1 line, 120 pixels further right.
void fit_readouts() {
  const int x = info_panel.left + 4;
  const int lh = ui_settings.line_height;
  const char* unit = display_unit_text();
  const waveform_statistics& w = waveform_stats;
  int y = readout_top();
  info_line(x, y, 12, "Check Microphone Fit ..............");
  info_line(x, y += lh, 9, "Stimulus: %-13s Attenu: %4.1f dB ", current_stim_name, attenuation);
  info_line(x, y += lh, 9, "pk  = %6.2f%s = %5.1lf dB ppSPL ", to_disp_unit(w.pp), unit,
            to_db_spl(w.pp));
  info_line(x, y += lh, 9, "rms = %6.2f%s = %5.1lf dB SPL ", to_disp_unit(w.rms), unit,
            to_db_spl(w.rms));
  info_line(x, y += lh, 9, "min/max/dc = %5.1f/%5.1f/%5.1f%s ", to_disp_unit(w.min),
            to_disp_unit(w.max), to_disp_unit(w.mean), unit);
  info_line(x, y += lh, 9, "fz1 = %5.0f Hz ", fz1);
  if (probe_mode) info_line(x + 120, y, 9, "    d10 = %5.1f usec ", d10);
  else if (reference_notch > 0)
    info_line(x + 120, y, 9, " hobl = %5.0f chng=%5.2f ", hobl(), notch_change());
}

void cal_readouts() {
  const int x = info_panel.left + 4;
  const int lh = ui_settings.line_height;
  const double shown = to_disp_unit(waveform_stats.pp);
  int y = readout_top();
  // The precision shrinks as the value grows, to fit four characters: 0.5 prints as 0.50, 5 as 5.0
  // and 50 as 50.
  info_line(x, y, 9, "Measured Value: %5.1lf dB ppSPL = %4.*f%s ", to_db_spl(waveform_stats.pp),
            shown < 1 ? 2 : shown < 10 ? 1 : 0, shown, display_unit_text());
  info_line(x + 192, y += lh, 9, " fz1=%5.0f Hz", fz1);
  if (reference_notch > 0)
    info_line(x, y + lh, 9, "hobl = %5.0f Hz  chng=%5.2f oct  ", hobl(), notch_change());
}

void show_calibration_message(const char* text) {
  info_line(info_panel.left + 4, info_panel.bottom - 4, 12, "%s", text);
}

void check_fit_idle() {
  int16_t remaining = 1;
  bool complete = false;
  // Status reports that have piled up are taken in one go until one says that nothing remains;
  // until then the callback returns without drawing.
  while (!complete && dsp_poll() > 0) {
    dsp_status(&remaining);
    complete = remaining <= 0;
  }
  if (!complete) return;  // the menu's wait gives the processor back until the next look
  float* buffer = check_buffer();
  const int n = std::clamp(npts, 1, buffer_capacity);
  // A sum is 32 bits wide and the board is read in 16-bit words, so 2048 points need 4096 words.
  dsp_read(board_base + 2 * buffer_capacity, 2 * n, reinterpret_cast<uint16_t*>(buffer));
  // Restarting straight after the copy lets the next average build up while this one is being
  // plotted.
  dsp_run(1);
  dsp_run(0);
  for (int i = 0; i < n; ++i) {
    int32_t sum;
    // The integer is copied out before its own slot is overwritten with the float, so the
    // conversion needs no second buffer. memcpy avoids reading a float object as an integer.
    std::memcpy(&sum, buffer + i, sizeof sum);
    buffer[i] = static_cast<float>(sum);
  }
  const int m = scope_length();
  if (refresh_due()) refresh_plot();
  plot_colour = 15;
  set_text_colors(response_panel.fg, response_panel.bg);
  if (plot_waveform(recorded_buffers, buffer, m, plot_redraw, 0)) fit_readouts();
  if (response_spectrum(buffer, 1, 0)) {
    fz1 = static_cast<float>(
        notch_frequency(hearing_settings.MinFz, hearing_settings.MaxFz));
    if (probe_mode) {
      // The previous phase is passed in so that the unwrapping follows on from the last buffer.
      // Half a cycle at 10 kHz gives 0.5 * 1e6 / 10000 = 50 microseconds.
      d10_phase = unwrapped_phase(10000, d10_phase);
      d10 = d10_phase * 1e6 / 10000;
    }
    // With the load display on, a redraw is requested for the spectrum and again before the hook.
    // If the hook finds a frequency, it replaces the spectral notch in fz1.
    const bool load = checkfit_compute.at == 1;
    if (load) plot_redraw = 1;
    spectrum_plot(probe_settings.FFTkHz, probe_settings.FFTdB, probe_settings.FFTref, 15,
                  plot_redraw);
    if (load) {
      plot_redraw = 1;
      double fz = 0;
      if (live_load_hook && live_load_hook(&fz)) fz1 = static_cast<float>(fz);
    }
  }
  plot_redraw = 0;
}

int check_fit() {
  recorded_buffers = probe_settings.chk_swps;
  attenuation = probe_settings.Atten;
  // Unwrapping starts from zero again, so the phase of an earlier ear or cavity cannot carry over.
  d10_phase = 0;

  refresh_plot();
  const int H = screen_height;
  flush_lines();
  fill_rect(0, response_panel.bottom + 1, response_panel.right, H - 1, ui_settings.screen_bg);
  draw_rect(0, response_panel.bottom + 1, response_panel.right, H - 1, ui_settings.frame_color);
  draw_box(&info_panel);
  draw_box(&response_spectrum_panel);
  {
    // Colours and field width are global; they are saved around this one label and restored, so
    // that later text keeps its own.
    int fg, bg;
    get_text_colors(&fg, &bg);
    const int width = ui_settings.field_width;
    ui_settings.field_width = 5;
    set_text_colors(response_spectrum_panel.fg, response_spectrum_panel.bg);
    text_printf(response_spectrum_panel.left + 4, response_spectrum_panel.top +
                ui_settings.line_height, "Spec:");
    set_text_colors(fg, bg);
    ui_settings.field_width = width;
  }

  clear_sums();
  set_attenuation();
  armed_points = npts;
  arm_transfer();

  refresh_plot();
  begin_live_load();
  const idle_callback saved = get_idle_callback();
  set_idle_callback(check_fit_idle);
  // "&Test..." skips a new measurement, so it needs a calibration name already in force and is
  // closed to probe tests, which record their own cavities.
  fitcheck_items[fit_row_test].enabled = cal_file_name[0] != 0 && !probe_mode ? 1 : 0;
  // Cleared before the menu opens, so leaving with Esc returns 0 without any action having to say
  // so.
  fit_go_on = 0;
  run_menu(message_panel.left, message_panel.top, fitcheck_items);
  // The callback goes first and the board stops after it, so check_fit_idle can no longer restart
  // the run.
  set_idle_callback(saved);
  dsp_run(1);
  transfer_armed = false;
  return fit_go_on;
}

int apply_probe_settings() {
  const probe_settings_record& p = probe_settings;
  // The size is tested ahead of the first assignment, which is what keeps a refusal from changing
  // anything. The rate is taken over unchecked here; hearing_test looks at it afterwards.
  if (p.size < 1 || p.size > buffer_capacity) {
    char line[80];
    std::snprintf(line, sizeof line, "Size of Token %d: it must be 1 to %d samples.", p.size,
                  buffer_capacity);
    decide(0, 2, line, "The probe settings were not applied.");
    return 0;
  }
  npts = p.size;
  rate = p.rate;
  recorded_buffers = p.chk_swps;
  working_diameter = p.diacav;
  working_temperature = p.temp;
  cavity_total = p.Ncav;
  working_sensitivities = stored_sensitivities;
  set_plot_sensitivities(working_sensitivities.AD, working_sensitivities.MP);
  return 1;
}

int show_cal_stimulus(char* name) {
  // A result of 0 is ambiguous, so it counts as present only if name, length and polarity all
  // match the last stimulus loaded.
  const int loaded = load_stim(name, npts);
  // 0 also means the same stimulus is loaded already.
  const bool present = loaded > 0 || (std::strcmp(last_stim_name, name) == 0 &&
                                      last_stim_length == npts &&
                                      last_stim_polarity == stim_polarity);
  if (!present) return 0;
  show_stim_name(name);
  // Copied after the load has succeeded, so the readouts keep naming the stimulus that is really
  // in memory.
  plat::copy_text(current_stim_name, name);
  plot_redraw = 1;
  plot_colour = 15;
  show_stimulus(0, stim_copy, stimulus_int16);
  return 1;
}

}  // namespace vesk
