#include "kivo/tone.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "dsp/fft.h"
#include "dsp/file_names.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "framework/menubar.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/menus.h"
#include "kivo/mictrans.h"
#include "kivo/options.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/source_transfer.h"
#include "kivo/spectrum.h"
#include "kivo/startup.h"
#include "kivo/stimulus.h"

namespace kivo {

choice_list tone_channel = {0, {"A", "B", nullptr}};
choice_list tone_remove_dc = {1, {"No", "Yes", nullptr}};
choice_list tone_mode = {0, {"Repeated", "Once", nullptr}};

float mic_reading = 0;
float rec_reading[2] = {0, 0};
int tone_stop = 0;
int tone_sets = 1;
double tone_output_rms = 0;

namespace {
constexpr int8_t on = 1;
constexpr double full_scale = 2147483647.0;  // the 32-bit output's full scale
constexpr int most_buffers = 32000;          // buffers of one transfer at most

// The channel whose tone was made last: its D/A and source sensitivities are the ones a
// reading of the output voltage corrects.
int playing_channel = 0;

// The last values of the tone rows that were taken, put back when an entry is refused.
float accepted_frequency = 1000;
float accepted_level = 65;
float accepted_duration = 1;
// What the I/O voltage rows showed when the dialog opened, put back when a reading is
// refused.
float mic_shown = 0;
float rec_shown[2] = {0, 0};

void message(const char* a, const char* b) { decide(0, 3, a, b, "Press any key to continue"); }

// The drawing state that a panel's texts change, put back afterwards.
class text_state {
 public:
  text_state() : width_(ui_settings.field_width) { get_text_colors(&fg_, &bg_); }
  ~text_state() {
    set_text_colors(fg_, bg_);
    ui_settings.field_width = width_;
  }
  text_state(const text_state&) = delete;
  text_state& operator=(const text_state&) = delete;

 private:
  int width_, fg_, bg_;
};

void clear_panel(ui_box& panel) {
  const text_state keep;
  draw_box(&panel);
}

// Clears the waveform panel: the traces of the buffers overlay until then.
void refresh_plot() { clear_panel(plot_panel); }

float da_of(int channel) {
  return channel == 0 ? work_sensitivities.DA1_sensitivity : work_sensitivities.DA2_sensitivity;
}
float ls_of(int channel) {
  return channel == 0 ? work_sensitivities.LS1_sensitivity : work_sensitivities.LS2_sensitivity;
}

double to_db_spl(double volts) {
  return db20(volts / work_sensitivities.MP_sensitivity / p0);
}

// The mean of the sums taken out, each value rounded.
void remove_dc(int count, int32_t* x) {
  if (count <= 0) return;
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += x[i];
  const double mean = sum / count;
  for (int i = 0; i < count; ++i) x[i] = static_cast<int32_t>(round_to_int(x[i] - mean));
}

// Starts the transfer from the block; false when it could not start (asked again, the
// layer tells whether one runs).
bool start_transfer() {
  dsp_run(0);
  return dsp_run(0) != 0;
}

// Lets the output fade out over the ramp, then looks at the device once more.
void ramped_stop() {
  dsp_request_stop();
  sleep_ms(static_cast<int>(tone_settings.ramp + 0.5f));
  dsp_check_progress();
}

// The sums of the finished transfer out of board memory.
void read_sums(int32_t* sums) {
  std::vector<uint16_t> words(2 * static_cast<size_t>(npts));
  dsp_read(xfer_image.word[dsp_bw_acc], 2 * npts, words.data());
  for (int i = 0; i < npts; ++i)
    sums[i] = static_cast<int32_t>(words[2 * i] | static_cast<uint32_t>(words[2 * i + 1]) << 16);
}

// The spectrum of the mean sweep (the sums over the sweeps of the buffer), with the power
// step; its level at f in dB SPL.
double mean_sweep_level(const int32_t* sums, double f) {
  if (spectrum_buffers(1) == 0 || sweeps_per_buffer <= 0) return floor_db;
  const int n = spectrum_length();
  const double d = sweeps_per_buffer;
  for (int i = 0; i < n; ++i) spec_work[i] = static_cast<float>(sums[i] / d);
  std::fill(spec_work + n, spec_work + fft_size + 2, 0.0f);
  fast(spec_work, fft_size);
  power_spectrum();
  return spectrum_level_db(f);
}

// A reading that can stand for a voltage.
bool usable_reading(float v) { return std::isfinite(v) && v > 0; }
bool usable_sensitivity(double s) { return std::isfinite(s) && s > 0; }

int refuse_reading(float* value, float shown) {
  *value = shown;
  message("A reading must be a voltage above 0 V:", "nothing was changed.");
  return 0;
}

// Whether a level was measured for a reading to be compared with; says so when not.
bool measured() {
  if (last_waveform.rms > 0) return true;
  message("No level has been measured yet:", "nothing was changed.");
  return false;
}

int mic_voltage_hook(void* value) {
  float* v = static_cast<float*>(value);
  if (!usable_reading(*v)) return refuse_reading(v, mic_shown);
  if (!measured()) {
    *v = mic_shown;
    return 0;
  }
  // The AD sensitivity that makes the measured rms the reading.
  const double ratio = last_waveform.rms / *v;
  const double ad = ratio * work_sensitivities.AD_sensitivity;
  if (!usable_sensitivity(ad) || ad > 3e38) return refuse_reading(v, mic_shown);
  work_sensitivities.AD_sensitivity = static_cast<float>(ad);
  set_plot_sensitivities(ad, work_sensitivities.MP_sensitivity);
  // The values measured so far, as the new sensitivity reads them: a reading of the output
  // in the same dialog goes by the corrected microphone level.
  waveform_values& w = last_waveform;
  const float k = static_cast<float>(1.0 / ratio);
  w.pp *= k;
  w.rms = *v;
  w.max *= k;
  w.min *= k;
  w.mean *= k;
  w.mean_milli *= k;
  mic_shown = *v;
  return 0;
}

int rec_voltage_hook(int channel, float* v) {
  if (!usable_reading(*v)) return refuse_reading(v, rec_shown[channel]);
  if (!measured()) {
    *v = rec_shown[channel];
    return 0;
  }
  if (channel != playing_channel || !(tone_output_rms > 0)) {
    *v = rec_shown[channel];
    message("No tone is playing on this channel:", "nothing was changed.");
    return 0;
  }
  const double ls = *v * work_sensitivities.MP_sensitivity / last_waveform.rms;
  const double da = tone_output_rms / *v;
  if (!usable_sensitivity(ls) || !usable_sensitivity(da) || ls > 3e38 || da > 3e38)
    return refuse_reading(v, rec_shown[channel]);
  (channel == 0 ? work_sensitivities.LS1_sensitivity : work_sensitivities.LS2_sensitivity) =
      static_cast<float>(ls);
  (channel == 0 ? work_sensitivities.DA1_sensitivity : work_sensitivities.DA2_sensitivity) =
      static_cast<float>(da);
  rec_shown[channel] = *v;
  return 0;
}
int rec1_voltage_hook(void* value) { return rec_voltage_hook(0, static_cast<float*>(value)); }
int rec2_voltage_hook(void* value) { return rec_voltage_hook(1, static_cast<float*>(value)); }

tone_settings_record& N = tone_settings;

// The synthesis takes the tone's amplitude in volts: the Level Unit "V" while it runs, the
// DPOAE test's own unit put back afterwards.
class volts_unit {
 public:
  volts_unit() : saved_(level_unit.at) { level_unit.at = 2; }
  ~volts_unit() { level_unit.at = saved_; }
  volts_unit(const volts_unit&) = delete;
  volts_unit& operator=(const volts_unit&) = delete;

 private:
  int saved_;
};
}  // namespace

menu_item tone_run_items[] = {
    {"&Start Tone", nullptr, mi_action, 0, 0, on, start_tone},
    {"Tone &Frequency (Hz) :", &N.frequency, mi_float, 10, 3, on, tone_freq_hook},
    {"Sound &Level (dBSPL) :", &N.level, mi_float, 6, 1, on, tone_level_hook},
    {"&Duration (sec) :", &N.duration, mi_float, 8, 3, on, tone_duration_hook},
    {"&Channel =", &tone_channel, mi_choice, 1, 0, on, nullptr},
    {"&Remove DC =", &tone_remove_dc, mi_choice, 3, 0, on, nullptr},
    {"&Mode =", &tone_mode, mi_choice, 8, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item io_voltage_items[] = {
    {"&MIC (V)  :", &mic_reading, mi_float, 10, 6, on, mic_voltage_hook},
    {"REC&1 (V) :", &rec_reading[0], mi_float, 10, 6, on, rec1_voltage_hook},
    {"REC&2 (V) :", &rec_reading[1], mi_float, 10, 6, on, rec2_voltage_hook},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// ---- rules ------------------------------------------------------------------------------

tone_plan plan_tone(double duration, int n, int rate) {
  if (n <= 0 || rate <= 0 || !(duration > 0)) return {1, 1};
  double buffers = duration / n * rate;
  const double most = static_cast<double>(most_buffers) * INT_MAX;
  if (!(buffers <= most)) buffers = most;  // a tone of ages plays as long as a count can say
  double sets = 1;
  if (buffers >= most_buffers) sets = std::max(2.0, std::ceil(buffers / most_buffers));
  const int sweeps = std::clamp(round_to_int(buffers / sets), 1, most_buffers);
  return {static_cast<int>(sets), sweeps};
}

double snap_duration(double d, int n, int rate) {
  if (n <= 0 || rate <= 0) return d;
  const double T = static_cast<double>(n) / rate;
  return d >= T ? T * std::floor(d / T + 0.5) : T;
}

engineering_value engineering(double volts, bool pressure, double mp) {
  static const char* const units[2][5] = {{"pV ", "nV ", "uV ", "mV ", " V "},
                                          {"pPa", "nPa", "uPa", "mPa", " Pa"}};
  const double value = pressure ? volts / mp : volts;
  const double a = std::fabs(value);
  double scale = 1.0;
  int index = 4;
  if (a < 1e-9) {
    scale = 1e-12;
    index = 0;
  } else if (a < 1e-6) {
    scale = 1e-9;
    index = 1;
  } else if (a < 1e-3) {
    scale = 1e-6;
    index = 2;
  } else if (a < 1) {
    scale = 1e-3;
    index = 3;
  }
  const double m = a / scale;
  const int decimals = m < 10 ? 3 : m < 100 ? 2 : m < 1000 ? 1 : 0;
  return {value / scale, decimals, units[pressure ? 1 : 0][index]};
}

// ---- hooks ------------------------------------------------------------------------------

int tone_freq_hook(void* value) {
  float* f = static_cast<float*>(value);
  const double snapped = snap_freq(*f);
  if (!(snapped > 0 && snapped < sample_rate / 2)) {
    char b[64];
    std::snprintf(b, sizeof b, "and below %d Hz, half the rate.", sample_rate / 2);
    *f = accepted_frequency;
    message("The tone frequency must lie above 0 Hz", b);
    return 0;
  }
  *f = static_cast<float>(snapped);
  accepted_frequency = *f;
  return 0;
}

int tone_level_hook(void* value) {
  float* l = static_cast<float*>(value);
  if (!std::isfinite(*l)) {
    *l = accepted_level;
    message("The level must be a number of dB SPL:", "nothing was changed.");
    return 0;
  }
  accepted_level = *l;
  return 0;
}

int tone_duration_hook(void* value) {
  float* d = static_cast<float*>(value);
  if (!std::isfinite(*d)) {
    *d = accepted_duration;
    message("The duration must be a number of seconds:", "nothing was changed.");
    return 0;
  }
  *d = static_cast<float>(snap_duration(*d, npts, sample_rate));
  accepted_duration = *d;
  return 0;
}

// ---- the test ---------------------------------------------------------------------------

void load_tone_settings() {
  npts = std::min<int>(N.size, buffer_capacity);
  // Before a device is chosen there is no rate to move to; the start of the test moves it.
  const int rate = near_rate(N.rate);
  if (rate > 0) N.rate = rate;
  sample_rate = N.rate;
  // The table is built for this test's record length and rate.
  set_mic_transfer(io_sensitivities.MP_transfer);
  copy_sensitivities();
  set_plot_sensitivities(work_sensitivities.AD_sensitivity, work_sensitivities.MP_sensitivity);
  display_fft_khz = N.FFTkHz;
  display_fft_db = N.FFTdB;
  apply_ramp_rule(sample_rate, static_cast<int16_t>(npts), &N.ramp, &N.ramp_samples);
  set_input_channels(1);
  const float corners[2] = {N.HPF1, N.HPF2};
  set_filters(filter_design_type, filter_design_order, corners, sample_rate);
}

int tone_test() {
  if (dsp_init() != 0) return 0;
  show_status("Tone       ");
  load_tone_settings();
  N.frequency = static_cast<float>(snap_freq(N.frequency));
  accepted_frequency = N.frequency;
  accepted_level = N.level;
  accepted_duration = N.duration;
  clear_panel(spectrum_panel);
  clear_panel(condition_panel);
  run_menu(pulldown_x(), next_menu_y(), tone_run_items);
  show_status("           ");
  dsp_run(1);
  return 0;
}

int synth_tone(double f, int channel) {
  if (channel < 0 || channel > 1) return 0;
  const char name = static_cast<char>('A' + channel);
  const double da = da_of(channel), ls = ls_of(channel);
  char a[96], b[96];
  if (!usable_sensitivity(da) || !usable_sensitivity(ls)) {
    std::snprintf(a, sizeof a, "Channel %c cannot play a calibrated tone:", name);
    message(a, "its D/A or source sensitivity is not known.");
    return 0;
  }
  const double snapped = snap_freq(f);
  if (!(snapped > 0 && snapped < sample_rate / 2)) {
    std::snprintf(b, sizeof b, "and below %d Hz, half the rate.", sample_rate / 2);
    message("The tone frequency must lie above 0 Hz", b);
    return 0;
  }
  const double level = N.level;
  const double a0 = std::sqrt(2.0) * p0 * std::pow(10.0, level / 20) * da * ls * full_scale / 32767;
  const double gain = dsp_max_gain();
  double amplitude = a0 / gain;
  if (!(amplitude <= full_scale)) {
    std::snprintf(a, sizeof a, "A tone of %.1f dB SPL on channel %c would drive", level, name);
    std::snprintf(b, sizeof b, "the output beyond full scale (at most %.1f dB SPL).",
                  level - db20(amplitude / full_scale));
    message(a, b);
    return 0;
  }
  if (amplitude < 1) amplitude = 1;  // a tone below one output step keeps one step
  int made;
  {
    const volts_unit in_volts;
    made = synth_stim(snapped, amplitude * 32767 / (full_scale * da), 0, channel, 0, 0, 0);
  }
  out_gain[channel] = gain;
  if (!made) {
    tone_output_rms = 0;
    return 0;
  }
  double sum2 = 0;
  for (int i = 0; i < npts; ++i) sum2 += static_cast<double>(stim32[i]) * stim32[i];
  tone_output_rms = npts > 0 ? std::sqrt(sum2 / npts) * 32767 / full_scale * gain : 0;
  playing_channel = channel;
  return 1;
}

int start_tone(void*) {
  const int saved_sets = tone_sets;
  const int saved_sweeps = sweeps_per_buffer;
  const tone_plan plan = plan_tone(N.duration, npts, sample_rate);
  tone_sets = plan.sets;
  sweeps_per_buffer = plan.sweeps;
  auto restore = [&] {
    tone_sets = saved_sets;
    sweeps_per_buffer = saved_sweeps;
  };
  refresh_plot();
  dsp_run(1);
  dsp_setup(2, npts, N.skips, N.ramp_samples, plan.sweeps);
  // A buffer the board cannot hold was refused with a message: nothing plays.
  if (npts > max_segment()) {
    restore();
    return 0;
  }
  const int channel = tone_channel.at == 1 ? 1 : 0;
  if (!synth_tone(N.frequency, channel)) {
    restore();
    return 0;
  }
  send_stim(channel, 1, out_gain[channel], 1);
  dsp_clear_acc();
  std::fill(stim32, stim32 + npts, 0);
  send_stim(1 - channel, 1, 1.0, 1);
  clear_panel(averaging_panel);
  tone_stop = 0;
  for (int i = 1;; ++i) {
    char status[24];
    std::snprintf(status, sizeof status, "Tone %3d ", i);
    show_status(status);
    run_tone_once();
    show_status("Tone Off   ");
    if (tone_stop || tone_mode.at == 1 || quit_requested()) break;
  }
  restore();
  return 0;
}

void run_tone_once() {
  std::vector<int32_t> sums(static_cast<size_t>(std::max(npts, 1)));
  plot_color = 15;
  auto not_started = [] {
    tone_stop = 1;
    message("The tone could not be started:", "the audio device did not run.");
  };
  if (!start_transfer()) {
    not_started();
    return;
  }
  int completed = 0;
  bool leave = false;
  while (completed < tone_sets && !leave) {
    if (dsp_poll() > 0) {
      int16_t remaining = 0;
      dsp_status(&remaining);
      if (remaining <= 0) {
        ramped_stop();
        dsp_run(1);
        read_sums(sums.data());
        ++completed;
        if (completed < tone_sets && !start_transfer()) {
          not_started();
          leave = true;
        }
        show_tone_buffer(sums.data());
        continue;
      }
    }
    if (quit_requested()) {
      tone_stop = 1;
      break;
    }
    if (!poll_event()) {
      wait_input(1);
      continue;
    }
    const int e = get_event();
    switch (e) {
      case ev_quit:
      case ev_escape:
        tone_stop = 1;
        leave = true;
        break;
      case ' ':
        refresh_plot();
        break;
      case 'v': {
        // The transfer does not wait for a dialog: it starts again when the dialog closes.
        const int was = dsp_run(1);
        io_voltage_dialog();
        if (was) start_transfer();
        break;
      }
      case ev_left_click:
      case ev_right_click: {
        int x, y;
        get_mouse(&x, &y);
        const ui_box& p = plot_panel;
        if (x < p.left || x > p.right || y < p.top || y > p.bottom) {
          tone_stop = 1;
          leave = true;
        }
        break;
      }
      default:
        break;
    }
  }
  ramped_stop();
  dsp_run(1);
}

void show_tone_buffer(int32_t* sums) {
  if (tone_remove_dc.at == 1) remove_dc(npts, sums);
  ui_box& p = plot_panel;
  current_plot_panel = &p;
  const int bottom = p.bottom;
  p.bottom -= ui_settings.line_height;
  plot_average(sweeps_per_buffer, sums, npts, 1);
  p.bottom = bottom;
  if (sample_rate > 0) draw_x_labels(0, npts * 1000.0 / sample_rate, 0, "ms");
  // The level is read before the spectrum plot turns the powers into dB values.
  show_tone_levels(mean_sweep_level(sums, N.frequency));
  plot_spectrum_db(10, 80, 0, 15, 1);
}

void show_tone_levels(double level_db) {
  ui_box& p = averaging_panel;
  const text_state keep;
  draw_box(&p);
  set_text_colors(p.fg, p.bg);
  ui_settings.field_width = (p.right - p.left) / 8;
  const int x = p.left + 4;
  const int lh = ui_settings.line_height;
  int y = p.top;
  const bool pressure = display_units.at == 1;
  const char* kind = pressure ? "pressure" : "voltage";
  const double mp = work_sensitivities.MP_sensitivity;
  const waveform_values& w = last_waveform;
  auto eng_line = [&](double volts) {
    const engineering_value e = engineering(volts, pressure, mp);
    text_printf(x, y += lh, "  %-6.*f %s", e.decimals, e.number, e.unit);
  };
  text_printf(x, y += lh, "Spectral Level");
  text_printf(x, y += lh, " %-5.1f dBSPL ", level_db);
  text_printf(x, y += lh, "P-P Level:");
  text_printf(x, y += lh, " %-5.1f ppdBSPL", to_db_spl(w.pp));
  eng_line(w.pp);
  text_printf(x, y += lh, "RMS %s:", kind);
  if (pressure) text_printf(x, y += lh, " %-5.1f dBSPL", to_db_spl(w.rms));
  else eng_line(w.rms);
  text_printf(x, y += lh, "DC %s:", kind);
  eng_line(w.mean);
}

int io_voltage_dialog() {
  mic_reading = last_waveform.rms;
  for (int c = 0; c < 2; ++c) {
    const double da = da_of(c);
    rec_reading[c] = da > 0 ? static_cast<float>(tone_output_rms / da) : 0;
    rec_shown[c] = rec_reading[c];
  }
  mic_shown = mic_reading;
  io_voltage_items[1].enabled = playing_channel == 0 ? 1 : 0;
  io_voltage_items[2].enabled = playing_channel == 1 ? 1 : 0;
  run_menu(pulldown_x(), 0, io_voltage_items);
  return 0;
}

}  // namespace kivo
