/*
 * Plays a sine tone on one output while the input is averaged, and shows the response's waveform,
 * spectrum and levels. tone_test() settles rate, buffer size and frequency and opens the menu;
 * from there start_tone() has play_tone() build and start the tone, then repeats tone_loop(),
 * which fetches finished sums and handles keys. Each fetched buffer updates last_levels, which the
 * readouts print and the voltage dialog uses to correct the working sensitivities. The level meter
 * at the end compares a buffer's peak with the artifact limit; meter_setup() must run before it is
 * drawn.
 */
#include "vesk/tone.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "dsp/dsp_xfer.h"
#include "dsp/file_names.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "framework/menubar.h"
#include "vesk/fitcheck.h"
#include "vesk/layout.h"
#include "vesk/menus.h"
#include "vesk/options.h"
#include "vesk/plots.h"
#include "vesk/settings.h"
#include "vesk/spectrum.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"

namespace vesk {

choice_list tone_channel = {0, {"A", "B", nullptr}};
choice_list tone_mode = {0, {"Repeated", "Once", nullptr}};
// Indexed by channel, 0 for A and 1 for B; tone_make() sets the entry that play_tone() then sends
// to the device.
double tone_gain[2] = {1.0, 1.0};
// RMS of the tone in output counts with the gain included. Divided by a DA sensitivity it gives
// the output voltage.
double tone_output_rms = 0;
float mic_volts = 1.0f;
float rec1_volts = 1.0f;
float rec2_volts = 1.0f;
// In volts at the input, except mean_mv; level_stats() fills it, and mic_volts_hook() overwrites
// rms with a typed reading.
level_values last_levels = {};
meter_geometry meter = {};

namespace {

constexpr int8_t on = 1;
constexpr int bar_colour = 11;
constexpr int marker_colour = 12;

// Whether the run of the tone was set up (a refused block is never started: the block in
// memory is some other test's).
bool tone_armed = false;
// The level asked for and the level the tone was made for, when the limit lowered it.
int level_was_cut = 0;
double asked_level = 0, made_level = 0;

// The fallback of 8 pixels keeps the layout usable while no character width is set.
int cw() { return ui_settings.char_width > 0 ? ui_settings.char_width : 8; }

void clear_panel(ui_box& box) {
  flush_lines();
  draw_box(&box);
}

void clear_response_panels() {
  clear_panel(response_panel);
  clear_panel(response_spectrum_panel);
  box_printf(response_spectrum_panel, response_spectrum_panel.left + 4,
           response_spectrum_panel.top + ui_settings.line_height, "Spec:");
}

// The readout panel: its first line tells of a lowered level, the readouts follow.
void clear_readouts() {
  clear_panel(message_panel);
  if (level_was_cut) show_level_cut(asked_level, made_level);
}

// One averaged buffer of the tone in check_buffer(): waveform, levels, spectrum.
void show_tone_buffer(float* buffer) {
  // The order matters: level_stats() and response_spectrum() come before the readouts, which print
  // last_levels and the spectrum's level at the tone's frequency. Both plots get the same
  // plot_redraw, so it is cleared after the second.
  plot_colour = 15;
  plot_waveform(recorded_buffers, buffer, scope_length(), plot_redraw, 0);
  level_stats(recorded_buffers, buffer, npts);
  const bool spectrum = response_spectrum(buffer, 1, 0) > 0;
  tone_readouts_full();
  if (spectrum)
    spectrum_plot(tone_settings.FFTkHz, tone_settings.FFTdB, probe_settings.FFTref, 15,
                  plot_redraw);
  plot_redraw = 0;
}

// The accumulated sums of the run into check_buffer() as floats.
float* read_sums() {
  float* buffer = check_buffer();
  const int n = std::clamp(npts, 1, buffer_capacity);
  // A sum takes two 16-bit words, so 2048 samples are read as 4096 words. They land in the float
  // buffer and are converted there, as both types have 4 bytes; memcpy reads the integer without
  // breaking the aliasing rules. Sums beyond 24 bits are rounded to float precision.
  dsp_read(board_base + 2 * buffer_capacity, 2 * n, reinterpret_cast<uint16_t*>(buffer));
  for (int i = 0; i < n; ++i) {
    int32_t sum;
    std::memcpy(&sum, buffer + i, sizeof sum);
    buffer[i] = static_cast<float>(sum);
  }
  return buffer;
}

bool inside(const ui_box& b, int x, int y) {
  return x >= b.left && x <= b.right && y >= b.top && y <= b.bottom;
}

// The buffers of one run in `duration` and the polls that split a run too long for the
// transfer's count.
void split_duration(double duration, int* polls, int* buffers) {
  // 1 s at 32000 Hz with 2048 samples is 15.625 buffers, rounded to 16 in one poll. 3000 s is
  // 46875 buffers: two polls of 23437.5, rounded to 23438 each. A negative or NaN duration gives 0
  // buffers.
  double c = duration * rate / std::max(npts, 1);
  if (!std::isfinite(c) || c < 0) c = 0;
  int p = 1;
  if (c >= 32000) {
    p = static_cast<int>(std::min(std::ceil(c / 32000), 32767.0));
    if (p < 2) p = 2;
    while (c / p > 32000 && p < 32767) ++p;
    c /= p;
  }
  *polls = p;
  *buffers = static_cast<int>(std::min(std::round(c), 65535.0));
}

}  // namespace

// The Frequency and Duration hooks rewrite the typed value to one that fits whole cycles or
// buffers. Level has no hook, as its limit is applied when tone_make() builds the tone. The row of
// nulls ends the table.
menu_item tone_run_items[] = {
    {"&Start Tone", nullptr, mi_action, 0, 0, on, start_tone},
    {"&Frequency (Hz) :", &tone_settings.frequency, mi_float, 8, 1, on, tone_freq_hook},
    {"&Level (dB SPL) :", &tone_settings.level, mi_float, 8, 2, on, nullptr},
    {"&Duration (sec) :", &tone_settings.duration, mi_float, 8, 1, on, tone_duration_hook},
    {"&Channel =", &tone_channel, mi_choice, 1, 0, on, nullptr},
    {"&Mode =", &tone_mode, mi_choice, 8, 0, on, nullptr},
    {"&Options...", nullptr, mi_action, 0, 0, on, tone_options},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// io_voltage_dialog() reaches the REC rows by the indices io_row_rec1 and io_row_rec2, so a new or
// moved row must keep those in step.
menu_item io_voltage_items[] = {
    {"&MIC (V)  :", &mic_volts, mi_float, 8, 4, on, mic_volts_hook},
    {"REC&1 (V) :", &rec1_volts, mi_float, 8, 4, on, rec1_volts_hook},
    {"REC&2 (V) :", &rec2_volts, mi_float, 8, 4, on, rec2_volts_hook},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

double snap_freq(double f) {
  if (npts <= 0 || rate <= 0) return f;
  return std::round(npts * f / rate) * rate / npts;
}

int tone_test() {
  if (dsp_init() != 0) return 0;
  show_status("Tone    ");
  working_sensitivities = stored_sensitivities;
  set_plot_sensitivities(working_sensitivities.AD, working_sensitivities.MP);
  // Checked before npts takes the value, since the later steps size their transfers by npts.
  if (tone_settings.size < 1 || tone_settings.size > buffer_capacity) {
    char line[80];
    std::snprintf(line, sizeof line, "Buffer Size %d: it must be 1 to %d samples.",
                  tone_settings.size, buffer_capacity);
    decide(0, 1, line);
    show_status("        ");
    return 0;
  }
  // Rate and size have to be settled first, because snap_freq() computes its grid from the globals
  // rate and npts.
  tone_settings.rate = nearest_rate(tone_settings.rate);
  rate = tone_settings.rate;
  npts = tone_settings.size;
  tone_settings.frequency = static_cast<float>(snap_freq(tone_settings.frequency));
  level_was_cut = 0;
  clear_response_panels();
  run_menu(pulldown_x(), next_menu_y(), tone_run_items);
  dsp_run(1);
  show_status("        ");
  return 0;
}

double tone_make(double f, int channel) {
  const int c = channel ? 1 : 0;
  const sensitivities& s = working_sensitivities;
  const double da = c ? s.DA2 : s.DA1;
  const double ls = c ? s.LS2 : s.LS1;
  // Peak counts of a 0 dB tone: 20 micropascal RMS times the square root of 2, times volts per
  // pascal (LS) and counts per volt (DA). With DA 16384 and LS 1 it is about 0.463, so 80 dB at
  // gain 1 needs about 4634 counts.
  const double zero_db_peak = 2e-5 * std::numbers::sqrt2 * da * ls;
  const double gain = dsp_max_gain();
  tone_gain[c] = gain;
  const tone_amplitude t = amplitude_for_level(tone_settings.level, zero_db_peak, gain, 1.0);
  level_was_cut = t.level_cut;
  asked_level = tone_settings.level;
  made_level = t.level;
  const int n = std::clamp(npts, 0, buffer_capacity);
  const double step = rate > 0 ? 2 * std::numbers::pi * f / rate : 0.0;
  // The phase is computed from i instead of being summed up, so rounding errors do not build up
  // along the buffer. The amplitude is at most 32767, so the rounded sample fits int16.
  for (int i = 0; i < n; ++i) {
    const double x = t.amplitude * std::sin(step * i);
    stim_buf[i] = std::isfinite(x) ? static_cast<int16_t>(std::lround(x)) : int16_t{0};
  }
  return gain * t.amplitude / std::numbers::sqrt2;
}

int play_tone() {
  // Comes first because dsp_setup() puts recorded_buffers into the transfer block.
  split_duration(tone_settings.duration, &polls_per_run, &recorded_buffers);
  refresh_plot();
  dsp_run(1);
  const int ramp = round_to_int(rate * static_cast<double>(tone_settings.ramp) / 1000);
  // The ramp is in samples, 160 for 5 ms at 32000 Hz. The setup precedes tone_make() because it
  // may change rate, and the sine has to be computed for the rate really used.
  tone_armed = dsp_setup(2, npts, tone_settings.skips, ramp) == 0;
  const int ch = tone_channel.at == 1 ? 1 : 0;
  tone_output_rms = tone_make(tone_settings.frequency, ch);
  if (tone_armed) {
    send_stim(ch, stim_buf, npts);
    dsp_set_out_gain(tone_gain[ch], ch);
  }
  clear_sums();
  // The run starts last, once the block, the gain, both channels' stimuli and the cleared sums are
  // in place.
  if (tone_armed) {
    send_stim(1 - ch, stim_buf, npts);
    dsp_run(0);
  }
  const sensitivities& s = working_sensitivities;
  if (ch == 0) rec1_volts = s.DA1 > 0 ? static_cast<float>(tone_output_rms / s.DA1) : 0.0f;
  else rec2_volts = s.DA2 > 0 ? static_cast<float>(tone_output_rms / s.DA2) : 0.0f;
  clear_readouts();
  return tone_armed ? 1 : 0;
}

int start_tone(void*) {
  // The run changes both counts, which other tests share, so they are put back at the end.
  const int saved_polls = polls_per_run;
  const int saved_buffers = recorded_buffers;
  play_tone();
  // tone_loop() returns 0 after a full set of polls, so the tone goes on until an event ends it.
  while (tone_loop() == 0 && !quit_requested()) {
  }
  dsp_run(1);
  tone_armed = false;
  polls_per_run = saved_polls;
  recorded_buffers = saved_buffers;
  return 0;
}

int tone_loop() {
  // The previous pass ended with the transfer stopped, so it is started again. When the block was
  // refused nothing runs, and the loop below just serves input until the operator leaves.
  if (tone_armed) dsp_run(0);
  int done = 0;
  while (done < polls_per_run) {
    if (tone_armed && dsp_poll() > 0) {
      // Starts at 1 so that a status call that stores nothing is not taken for a finished run.
      int16_t remaining = 1;
      dsp_status(&remaining);
      if (remaining <= 0) {
        // The sums are fetched before the restart, which would begin to fill them again. The next
        // poll runs while this buffer is drawn; after the last one the transfer stays stopped
        // until the next call.
        float* buffer = read_sums();
        dsp_run(1);
        if (done + 1 < polls_per_run) dsp_run(0);
        show_tone_buffer(buffer);
        ++done;
        continue;
      }
    }
    if (!poll_event()) {
      if (quit_requested()) return ev_quit;
      wait_input(1);  // until input comes or the next look at the transfer
      continue;
    }
    const int e = get_event();
    if (e == ev_quit || e == ev_escape) return e;
    if (e == ' ') {
      refresh_plot();
    } else if (e == 'v') {
      io_voltage_dialog();
      // Nothing was taken from the transfer while the dialog was open: the buffer it was
      // summing missed segments, so it is started afresh.
      if (tone_armed) {
        dsp_run(1);
        dsp_run(0);
      }
    } else if (e == ev_left_click) {
      int x, y;
      get_mouse(&x, &y);
      // A click within the response panel is ignored; one outside ends the tone.
      if (!inside(response_panel, x, y)) return e;
    }
  }
  return 0;
}

void tone_readouts_full() {
  const ui_box& b = message_panel;
  const int x = b.left + 4;
  const int lh = ui_settings.line_height;
  const char* unit = display_unit_text();
  const level_values& v = last_levels;
  // Each print advances y first, so the readouts begin on the second line and leave the first to
  // show_level_cut().
  int y = b.top + lh;
  box_printf(b, x, y += lh, "FFT lev = %-4.1f dBSPL ", spectrum_level_db(tone_settings.frequency));
  box_printf(b, x, y += lh, "P-P lev = %-4.1lf ppdBSPL ", to_db_spl(v.pp));
  box_printf(b, x, y += lh, "        = %-6.2f %s ", to_disp_unit(v.pp), unit);
  box_printf(b, x, y += lh, "DC val  = %-6.2f %s ", to_disp_unit(v.mean), unit);
  box_printf(b, x, y += lh, "RMS lev = %-4.1lf dBSPL", to_db_spl(v.rms));
  box_printf(b, x, y += lh, "RMS in  = %7.1f cnt ", working_sensitivities.AD * v.rms);
  box_printf(b, x, y += lh, "        = %-6.2f %s ", to_disp_unit(v.rms), unit);
  box_printf(b, x, y += lh, "RMS out = %7.1f cnt ", tone_output_rms);
}

int io_voltage_dialog() {
  const sensitivities& s = working_sensitivities;
  const int ch = tone_channel.at == 1 ? 1 : 0;
  // The fields open with the values computed so far, for the operator to replace by a voltmeter's
  // reading. Of the two outputs just the one that plays the tone can be edited.
  mic_volts = last_levels.rms;
  io_voltage_items[io_row_rec1].enabled = ch == 0 ? 1 : 0;
  io_voltage_items[io_row_rec2].enabled = ch == 1 ? 1 : 0;
  rec1_volts = s.DA1 > 0 ? static_cast<float>(tone_output_rms / s.DA1) : 0.0f;
  rec2_volts = s.DA2 > 0 ? static_cast<float>(tone_output_rms / s.DA2) : 0.0f;
  return run_menu(pulldown_x(), next_menu_y(), io_voltage_items);
}

int mic_volts_hook(void* value) {
  const float typed = *static_cast<float*>(value);
  const float measured = last_levels.rms;
  if (!(measured > 0 && typed > 0)) return 0;
  sensitivities& s = working_sensitivities;
  // Volts are counts divided by AD, so a measured 0.010 V typed as 0.020 V halves AD. Storing the
  // typed value as the new rms keeps a second entry from applying the first correction again. The
  // stored record is not changed.
  s.AD = s.AD * measured / typed;
  last_levels.rms = typed;
  set_plot_sensitivities(s.AD, s.MP);
  return 0;
}

namespace {
// A source's sensitivity from its measured output voltage: the pressure the microphone
// measured came from that voltage, and the output counted tone_output_rms for it.
void source_volts(float typed, float* ls, float* da) {
  // With 0.01 V measured and MP 0.05 V/Pa the pressure is 0.2 Pa; typing 1 V then gives LS = 5
  // V/Pa, and 5000 output counts give DA = 5000. The typed voltage cancels in LS x DA, the product
  // tone_make() uses, so the tone's level rests on the microphone alone. Without a positive
  // reading and entry nothing changes.
  const float measured = last_levels.rms;
  if (!(measured > 0 && typed > 0)) return;
  *ls = typed * working_sensitivities.MP / measured;
  *da = static_cast<float>(tone_output_rms / typed);
}
}  // namespace

int rec1_volts_hook(void* value) {
  // The tone being played stays as it is; the new values count from the next tone_make().
  source_volts(*static_cast<float*>(value), &working_sensitivities.LS1,
               &working_sensitivities.DA1);
  return 0;
}

int rec2_volts_hook(void* value) {
  source_volts(*static_cast<float*>(value), &working_sensitivities.LS2,
               &working_sensitivities.DA2);
  return 0;
}

int tone_freq_hook(void* value) {
  float* f = static_cast<float*>(value);
  *f = static_cast<float>(snap_freq(*f));
  return 0;
}

int tone_duration_hook(void* value) {
  float* d = static_cast<float*>(value);
  if (npts <= 0 || rate <= 0) return 0;
  // One buffer is the shortest duration: 2048 samples at 32000 Hz last 0.064 s. 1 s is 15.625
  // buffers and becomes 16, or 1.024 s; 0.01 s becomes 0.064 s.
  const double b = static_cast<double>(npts) / rate;
  *d = static_cast<float>(b > *d ? b : b * std::round(*d / b));
  return 0;
}

void level_stats(int a, const float* samples, int n) {
  // On unusable input last_levels keeps the values of the buffer before.
  if (n < 1 || a < 1 || !samples) return;
  const double ad = working_sensitivities.AD;
  if (!(ad > 0)) return;
  const value_summary d = summarise(samples, n);
  // The samples are sums of a buffers, so dividing by AD and by a gives the average in volts. With
  // 16 buffers and AD 4000000, a deviation of 640000 is 0.01 V. rms comes from the variance and so
  // leaves out the DC part, which mean reports.
  const double s = 1.0 / ad / a;
  last_levels.rms = d.variance > 0 ? static_cast<float>(std::sqrt(d.variance) * s) : 0.0f;
  last_levels.max = static_cast<float>(s * d.max);
  last_levels.min = static_cast<float>(s * d.min);
  last_levels.mean = static_cast<float>(s * d.mean);
  last_levels.mean_mv = last_levels.mean * 1000.0f;
  last_levels.pp = static_cast<float>(s * (d.max - d.min));
}

// ---- level meter -----------------------------------------------------------------------

namespace {
double counts_to_mpa(double counts) {
  // Counts over AD are volts, and volts over MP pascals. With AD 4000000 and MP 0.05, 2000 counts
  // are 10 mPa. Without both sensitivities the result is 0.
  const double k = static_cast<double>(working_sensitivities.AD) * working_sensitivities.MP;
  return k > 0 ? counts * 1000.0 / k : 0.0;
}
}  // namespace

void meter_setup(const char* label) {
  const ui_box& p = meter_panel;
  box_printf(p, p.left + 4, p.bottom - 1, "%s", label);
  // Fifteen characters are kept free before the bar: six for the label, the rest for the limit
  // that draw_meter() prints. The right edge stays at least one pixel further, so the bar's width
  // is positive. The limit is converted here, so a changed artifact_limit or sensitivity needs a
  // new setup.
  meter.left = p.left + 4 + 15 * cw();
  meter.right = std::max(meter.left + 1, p.right - 4);
  meter.bar_bottom = p.bottom - 2;
  meter.bar_top = std::max(p.top + 1, p.bottom - 19);
  meter.limit_mpa = counts_to_mpa(artifact_limit);
}

void draw_meter() {
  const ui_box& p = meter_panel;
  const double limit = meter.limit_mpa;
  box_printf(p, p.left + 4 + 6 * cw(), p.bottom - 1, "%4.*f mPa", limit < 100 ? 1 : 0, limit);
  flush_lines();
  fill_rect(meter.left, meter.bar_top, meter.right, meter.bar_bottom, p.bg);
  const double peak = counts_to_mpa(meter.peak);
  // The scale ends at the next multiple of 5 mPa above both values: peak 12 and limit 10 give 15,
  // and an exact 10 gives 15 too. It is at least 5, which keeps the division valid when both are
  // 0.
  const double full = 5 * std::floor(std::max(peak, limit) / 5) + 5;
  const double width = meter.right - meter.left;
  auto at = [&](double v) {
    const double x = meter.left + (std::isfinite(v) ? v : 0) / full * width;
    return static_cast<int>(std::clamp(x, double(meter.left), double(meter.right)));
  };
  meter.marker_x = at(limit);
  meter.bar_x = at(peak);
  if (meter.bar_x > meter.left)
    fill_rect(meter.left, meter.bar_top, meter.bar_x, meter.bar_bottom, bar_colour);
  // Drawn after the bar, so the limit stays visible when the peak has passed it.
  draw_line(meter.marker_x, meter.bar_top, meter.marker_x, meter.bar_bottom + 1, marker_colour);
  flush_lines();
}

int artifact_check(const float* samples) {
  const int n = std::clamp(npts, 0, buffer_capacity);
  double largest = 0;
  for (int i = 0; i < n; ++i) largest = std::max(largest, std::fabs(double(samples[i])));
  const int a = std::max(recorded_buffers, 1);
  // The samples are sums, so the limit is scaled up instead: 1000 counts and 16 buffers allow
  // 16000. A largest sum of 12000 passes and shows as a peak of 750. A value equal to the limit
  // still passes.
  const int result = largest > static_cast<double>(artifact_limit) * a ? 1 : 0;
  meter.peak = largest / a;
  draw_meter();
  return result;
}

}  // namespace vesk
