/*
 * Runs a DPOAE test from its settings to the saved recording. dpoae_test loads the settings and
 * calls open_sweep_file, which calibrates live or takes the values of a recorded sweep file's
 * header; run_dpoae then walks the condition list once per pass, and for each condition it can
 * measure it stimulates, averages, analyses, writes a row and draws a marker group. The steps hand
 * data on through globals such as npts, sample_rate, sweep_sets, sweeps_per_buffer and
 * condition_current, so their order matters. condition_state carries requests into the loop: 1 is
 * running, 2 asks for a redrawn panel, and negative values ask for a step back. Output goes to
 * temporary files that get the final name only when the user agrees to save.
 */
#include "kivo/dpoae.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dsp/dsp_xfer.h"
#include "dsp/file_names.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "framework/menu.h"
#include "kivo/calfiles.h"
#include "kivo/dpgram.h"
#include "kivo/dpoae_average.h"
#include "kivo/dpoae_files.h"
#include "kivo/fitcheck.h"
#include "kivo/incal.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/menus.h"
#include "kivo/mictrans.h"
#include "kivo/options.h"
#include "kivo/patient.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/source_transfer.h"
#include "kivo/spectrum.h"
#include "kivo/startup.h"
#include "kivo/stimulus.h"
#include "platform/clock.h"
#include "platform/crt.h"

namespace kivo {

// The recording that PLAY BACK opens; while it is empty, open_sweep_file takes the temporary sweep
// file instead. A saved run that recorded its sweeps puts its own name here.
char sweep_file_name[sweep_name_size] = "";

namespace {

// A reference, not a copy: values limited or rounded through D change the settings record itself.
dpoae_settings_record& D = dpoae_settings;

// The values are compared with sweep_mode.at, so they must keep the order of that choice list.
enum { real_time = 0, record_mode = 1, play_back = 2 };
enum { fmt_normal = 0, fmt_high_order = 1, fmt_extended = 2, fmt_multi = 3, fmt_sfoae = 4 };

bool playing_back() { return sweep_mode.at == play_back; }
// At least 1, because the result is used as a divisor and as a factor of measuring times.
int reps() { return std::max(sweeps_per_buffer, 1); }

// The number given to decide counts the text lines including the key prompt, so it is 4 with the
// third text and 3 without it.
void message(const char* a, const char* b, const char* c = nullptr) {
  if (c) decide(0, 4, a, b, c, "Press any key to continue");
  else decide(0, 3, a, b, "Press any key to continue");
}

// The n-th text line of the condition panel (from 1).
int panel_y(int n) { return condition_panel.top + n * ui_settings.line_height; }

// A text at x in the condition panel's colours, clipped to the panel.
void panel_text_at(int x, int y, const char* format, ...) __attribute__((format(printf, 3, 4)));
void panel_text_at(int x, int y, const char* format, ...) {
  char text[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  int fg, bg;
  get_text_colors(&fg, &bg);
  // Colours and field width are shared by other text output, so both are saved here and put back
  // after the text is drawn.
  const int field = ui_settings.field_width;
  set_text_colors(condition_panel.fg, condition_panel.bg);
  const int cw = std::max(ui_settings.char_width, 1);
  // The characters that fit between x and the panel's right edge, less 2 pixels: with x = 300,
  // right = 500 and 8-pixel characters, 198 / 8 gives 24. The lower bound of 1 covers an x at or
  // beyond the edge.
  ui_settings.field_width = std::max(1, (condition_panel.right - x - 2) / cw);
  text_printf(x, y, "%s", text);
  ui_settings.field_width = field;
  set_text_colors(fg, bg);
}

// Counts the entries up to the null one, so that a selected index outside the list gives an empty
// text instead of a stray pointer.
const char* choice_name(const choice_list& c) {
  int n = 0;
  while (n <= max_choices && c.list[n]) ++n;
  return c.at >= 0 && c.at < n ? c.list[c.at] : "";
}

// The calibration's two responses in the upper panels, source 1 over source 2.
void plot_calibration_responses() {
  // The plot functions draw into whatever panels these two globals name, so they are redirected
  // for the calibration display and restored at the end.
  ui_box* saved = current_plot_panel;
  ui_box* saved_spectrum = recal_spectrum_panel;
  const int sets = std::max(sweep_sets, 1);
  // Uses the sets and sweeps per buffer the calibration left behind, for example 2 * 4 * 2 = 16
  // for 4 sets of 2 sweeps. run_dpoae replaces both values, so this display has to come before it.
  const int divisor = 2 * sets * reps();
  const int m = fit_plot_length();
  current_plot_panel = &stimulus_panel;
  recal_spectrum_panel = &stimulus_spectrum_panel;
  draw_box(&stimulus_panel);
  plot_color = 12;
  // The second response and the time axis are drawn only if the first could be plotted. The axis
  // ends at m samples in ms: 2048 points at 48000 Hz give 42.7.
  if (plot_average(divisor, sum_a, m, 1)) {
    plot_color = 9;
    plot_average(divisor, sum_b, m, 0);
    draw_x_labels(0, m * 1000.0 / std::max(sample_rate, 1), 1, "ms");
  }
  if (response_spectrum(sum_a, sets, 0) > 0)
    plot_spectrum_db(D.FFTkHz, D.FFTdB, D.FFTref, 12, 1);
  if (response_spectrum(sum_b, sets, 0) > 0)
    plot_spectrum_db(D.FFTkHz, D.FFTdB, D.FFTref, 9, 0);
  current_plot_panel = saved;
  recal_spectrum_panel = saved_spectrum;
}

// The frequency of DP component id of a condition (11 .. 18 from F3, F4 and the
// modulation).
double component_frequency(int id, const condition_record& c, double fm) {
  // Identifiers 11 to 18 have formulas of their own; other values are limited to the component
  // table and combined as c1 * F1 + c2 * F2. With the pair 5, -4 that dp_frequency_set puts in
  // component 3, F1 = 1000 and F2 = 1200 give 5000 - 4800 = 200 Hz.
  switch (id) {
    case 11: return 2.0 * c.F1 - c.F3;
    case 12: return 2.0 * c.F3 - c.F1;
    case 13: return 2.0 * c.F1 - c.F4;
    case 14: return 2.0 * c.F4 - c.F1;
    case 15: return c.F2 - fm;
    case 16: return c.F2 + fm;
    case 17: return c.F1 - fm;
    case 18: return c.F1 + fm;
    default: {
      const dp_component& k = dp_components[std::clamp(id, 0, dp_component_count - 1)];
      return static_cast<double>(k.c1) * c.F1 + static_cast<double>(k.c2) * c.F2;
    }
  }
}

// The run's files and the state the save needs.
struct run_files {
  std::FILE* dat = nullptr;
  std::FILE* bin = nullptr;
  // Once set, a failure flag stays set for the run, and either one keeps the recording from being
  // saved.
  bool dat_failed = false;
  bool bin_failed = false;
};

// A null file is no failure, because the binary file is optional.
void note(std::FILE* f, bool* failed) {
  if (f && std::ferror(f)) *failed = true;
}

// Does nothing for a file that is not open. The result of fclose counts as a write result, since
// buffered data may reach the disk only then.
void close_file(std::FILE** f, bool* failed) {
  if (!*f) return;
  if (std::ferror(*f) || std::fclose(*f) != 0) *failed = true;
  *f = nullptr;
}

// The list and the run's data are given up (a run that cannot start).
void free_run() {
  // The count is cleared together with the list, so that it does not describe conditions already
  // released.
  free_conditions();
  conditions = 0;
  level_correction_points = 0;
}

// Walks the list from its head; index 0 is the first condition, and an index past the end gives
// null, which ends the caller's loop.
condition_record* condition_at(int index) {
  condition_record* c = condition_head;
  for (int i = 0; c && i < index; ++i) c = c->next;
  return c;
}

}  // namespace

// ---- working values --------------------------------------------------------------------

double buffers_in_time(double seconds) {
  // 2 seconds at 48000 Hz with 2048 points are 96000 / 2048 = 46.875 buffers; the caller does the
  // rounding. Without a record length the result is 0, which avoids the division.
  return npts > 0 ? static_cast<double>(sample_rate) * seconds / npts : 0;
}

// F1 and F2 must lie strictly between 0 and half the sample rate: at 48000 Hz, 24000 is already
// refused. F3 and F4 may also be 0. The distortion product gets the same limits as F1 and F2, but
// only when modcyc is 0.
int condition_invalid(double F1, double F2, double F3, double F4) {
  const int half = sample_rate / 2;
  if (F1 <= 0 || F1 >= half || F2 <= 0 || F2 >= half) return 1;
  if (F3 < 0 || F3 >= half || F4 < 0 || F4 >= half) return 1;
  if (dpoae_work.modcyc != 0) return 0;
  const double fdp = dp_freq(F1, F2);
  return fdp <= 0 || fdp >= half ? 1 : 0;
}

void load_dpoae_settings() {
  copy_sensitivities();
  set_plot_sensitivities(work_sensitivities.AD_sensitivity, work_sensitivities.MP_sensitivity);
  // The size is limited in the settings record too, so npts and D.size agree in what follows.
  if (D.size > buffer_capacity) D.size = static_cast<int16_t>(buffer_capacity);
  if (D.size < 1) D.size = 1;
  npts = D.size;
  if (D.rate > 0) sample_rate = D.rate;
  // The microphone's table is built on the bins of this record length and rate.
  set_mic_transfer(io_sensitivities.MP_transfer);
  sweep_sets = D.sets;
  dpoae_work.reduction_mode = reduction_mode.at;
  dpoae_work.nnsb = D.nnsb;
  dpoae_work.dp_octave = dp_octave.at;
  dpoae_work.sweeps = std::max<int>(D.sweeps, 1);
  dpoae_work.artifact_limit = D.Limit;
  // The working fields have 16 bits, so the values are limited before the cast: 40000 becomes
  // 32767, where a bare cast would wrap to a negative number.
  dpoae_work.modcyc = static_cast<int16_t>(std::clamp(D.modcyc, -32768, 32767));
  dpoae_work.modper = static_cast<int16_t>(std::clamp(D.modper, -32768, 32767));
  artifact_limit = D.Limit;
  cal_cavities = 1;
  cal_sources = 2;
  // Takes the ramp fields by address, so it can adjust them to the rate and size;
  // start_condition_io later passes ramp_samples to the DSP.
  apply_ramp_rule(sample_rate, D.size, &D.ramp, &D.ramp_samples);
  spectrum_range_khz = D.FFTkHz;
  continuous_averaging = D.ContAv;
  set_input_channels(D.NIC);
  const float corners[2] = {D.HPF1, D.HPF2};
  set_filters(filter_design_type, filter_design_order, corners, sample_rate);
  plat::srand(static_cast<unsigned>(D.seed));
}

int create_list_file() {
  plat::copy_text(list_path, D.list);
  load_dpoae_settings();
  free_conditions();
  // The condition records are released before and after the list is made; only the count returned
  // stays, in conditions.
  conditions = make_param_list();
  free_conditions();
  return 0;
}

// 45 of 50 gives "90% (45/50)". From 1000 buffers read the counts are dropped to fit the 16
// characters, so 900 of 1200 gives "75%". With nothing read the share is 0.
void accepted_text(int accepted, int read, char out[16]) {
  const double p = read > 0 ? 100.0 * accepted / read : 0;
  if (read >= 1000) std::snprintf(out, 16, "%.0f%%", p);
  else std::snprintf(out, 16, "%.0f%% (%d/%d)", p, accepted, read);
}

// ---- panels ----------------------------------------------------------------------------

void show_condition_header(const condition_record& c) {
  char text[96];
  std::snprintf(text, sizeof text, "-> F1,F2=%.0f,%.0f  L1,L2=%.0f,%.0f   ",
                static_cast<double>(c.F1), static_cast<double>(c.F2), static_cast<double>(c.L1),
                static_cast<double>(c.L2));
  panel_foot(text);
}

void show_condition_panel(int d, int pass) {
  // State 2 is set after a re-calibration, which is when the panel needs its box drawn again
  // before the lines are written; the state then goes back to plain running.
  if (condition_state == 2) {
    draw_box(&condition_panel);
    condition_state = 1;
  }
  const condition_record* c = condition_current;
  if (!c) return;
  int y = panel_y(1);
  panel_line(y, "completed condition %d/%d, pass %d/%d:   ", d, conditions, pass, repeats);
  panel_line(y = panel_y(2), "F2/F1 = %.0f/%.0f = %.3f     ", static_cast<double>(c->F2),
             static_cast<double>(c->F1), c->F1 != 0 ? static_cast<double>(c->F2 / c->F1) : 0.0);
  // Each set is one A and one B buffer, hence the 2: 10 sets of 2 sweeps with 2048 points at 48000
  // Hz last 81920 / 48000 = 1.7 s. It is shown beside the time the condition asked for.
  const double seconds =
      sample_rate > 0 ? 2.0 * npts * sweep_sets * reps() / sample_rate : 0;
  panel_line(y = panel_y(3), "L1-L2 = %.0f-%.0f = %.0f, time = %.1f/%.1f sec   ",
             static_cast<double>(c->L1), static_cast<double>(c->L2),
             static_cast<double>(c->L1 - c->L2), seconds, static_cast<double>(c->T));
  // modcyc counts cycles per record, so 8 cycles in 2048 points at 48000 Hz are an offset of 187.5
  // Hz. dp_frequency_set derives its modulation frequency the same way.
  if (data_format.at == fmt_sfoae)
    panel_line(y = panel_y(4), "Fsb = F2-%.0f Hz    ",
               npts > 0 ? static_cast<double>(dpoae_work.modcyc) * sample_rate / npts : 0.0);
  if (suppressor.at != 0) {
    const int x = condition_panel.left + 244;
    panel_text_at(x, panel_y(1), ": F3 =%5.0f ", static_cast<double>(c->F3));
    panel_text_at(x, panel_y(2), ": L3 =%5.0f ", static_cast<double>(c->L3));
    panel_text_at(x, panel_y(3), ": F4 =%5.0f ", static_cast<double>(c->F4));
    panel_text_at(x, panel_y(4), ": L4 =%5.0f ", static_cast<double>(c->L4));
  }
}

void show_level_readout(const float levels[2], const float noise[2], float dp_level,
                        float dp_noise, double fdp, int type) {
  const char* head;
  if (type == 2) {
    head = "        1     2    sb   ";
  } else if (type == 1) {
    head = "        1     2    res  ";
  } else {
    panel_line(panel_y(4), "Fd = %s = %.0f Hz    ", choice_name(dpftype), fdp);
    head = "        1     2     dp  ";
  }
  panel_line(panel_y(5), "%s", head);
  panel_line(panel_y(6), "A+B: %5.1f %5.1f %5.1f dB SPL ", static_cast<double>(levels[0]),
             static_cast<double>(levels[1]), static_cast<double>(dp_level));
  panel_line(panel_y(7), "A-B: %5.1f %5.1f %5.1f dB SPL ", static_cast<double>(noise[0]),
             static_cast<double>(noise[1]), static_cast<double>(dp_noise));
}

// A negative state is a step back that run_dpoae has not handled yet, and 0 means no condition
// loop is running; F2 is refused in both cases, as it is while recording or playing back.
bool dpoae_takes_f2() { return condition_state > 0 && sweep_mode.at == real_time && in_test; }

// ---- DP frequencies --------------------------------------------------------------------

int dp_frequency_set(const condition_record& c, float* freqs, int* shown) {
  // Besides filling freqs this changes shared choices: the normal format resets the DP Frequency
  // choice to 0, and the high-order format redefines component 3 for whatever uses the table
  // afterwards.
  const int format = data_format.at;
  if (format == fmt_normal) dpftype.at = 0;
  if (format == fmt_high_order) {
    dp_components[3].c1 = 5;
    dp_components[3].c2 = -4;
    // The DP Frequency choice of that component names the same product from now on.
    dp_freq_pairs[3] = {5, -4};
  }
  int groups[max_dp_groups];
  const int w = dp_groups(groups);
  const double fm = npts > 0 ? static_cast<double>(dpoae_work.modcyc) * sample_rate / npts : 0;
  for (int i = 0; i < w; ++i) freqs[i] = static_cast<float>(component_frequency(groups[i], c, fm));
  // shown is an index into freqs and into the result arrays built from them, so the user's choice
  // is limited to the w frequencies present.
  if (format == fmt_normal || format == fmt_sfoae) *shown = 0;
  else *shown = std::clamp(dpftype.at, 0, w - 1);
  return w;
}

// ---- the sweep file --------------------------------------------------------------------

void close_sweep_file() {
  // In real time there is no sweep file to close. The pointer is cleared, so the second call after
  // a saved recording does nothing.
  if (playing_back() || sweep_mode.at == record_mode) {
    if (sweep_file) std::fclose(sweep_file);
    sweep_file = nullptr;
  }
}

int open_sweep_file() {
  // Both branches return 0 when the test cannot go on, and dpoae_test then skips the run. PLAY
  // BACK takes length, rate, channels and sensitivities from the header; the live branch gets its
  // calibration by measuring.
  if (playing_back()) {
    // The recording's header first: its sensitivities scale the stimulus display too.
    const char* name = sweep_file_name[0] ? sweep_file_name : swp_temp_name;
    sweep_header h;
    sweep_file = open_recorded_sweeps(name, &h, 1);
    if (!sweep_file) return 0;
    work_sensitivities.MP_sensitivity = h.mp_sensitivity;
    work_sensitivities.AD_sensitivity = h.ad_sensitivity;
    load_show_stim(D.calibrate);
    draw_box(&plot_panel);
    draw_meter_labels("Artifact", "Limit");
    draw_artifact_meter();
    draw_box(&condition_panel);
    set_input_channels(h.nchan);
    plat::copy_text(cal_file_name, h.cal_file);
    // The recording's voltages come from its calibration; without it they are unknown.
    if (!cal_file_name[0] || !use_calibration_file(cal_file_name)) {
      // The name is copied in again after the calibration is given up, so the run can still report
      // which calibration the recording named.
      forget_calibration();
      plat::copy_text(cal_file_name, h.cal_file);
    }
    // The run's own record length and sweeps per buffer follow the list path (read at the
    // run's start); sweeps_per_buffer keeps the calibration's for its display until then.
    npts = h.npts;
    sample_rate = h.rate;
    // Set after the calibration file has been read, so that the header's sensitivities are the
    // ones in force for the analysis.
    work_sensitivities.MP_sensitivity = h.mp_sensitivity;
    work_sensitivities.AD_sensitivity = h.ad_sensitivity;
    set_plot_sensitivities(h.ad_sensitivity, h.mp_sensitivity);
    set_input_channels(h.nchan);
    poll_event();
    return 1;
  }
  const int result = calibrate_cavities();
  // Only a successful calibration in record mode goes on to create the sweep file.
  if (sweep_mode.at != record_mode || result == 0) return result;
  sweep_file = std::fopen(swp_temp_name, "wb");
  // Failing to open the file does not stop the test: sweep_file stays null, and the later
  // recording steps check for that.
  if (!sweep_file) {
    message("Can't open .SWP for writing:", swp_temp_name, "The test runs without recording.");
    return result;
  }
  // Filled in after the calibration, so the header carries the name and sensitivities that
  // playback will need.
  sweep_header h;
  h.npts = npts;
  h.sweeps = sweeps_per_buffer;
  h.rate = sample_rate;
  h.nchan = nchan;
  h.mp_sensitivity = work_sensitivities.MP_sensitivity;
  h.ad_sensitivity = work_sensitivities.AD_sensitivity;
  plat::copy_text(h.cal_file, cal_file_name);
  sweep_write_header(sweep_file, h);
  return result;
}

int start_condition_io() {
  // The two branches mirror each other: recording writes the run's record length and sweeps per
  // buffer once, and playback reads them back into the same globals, overriding what the settings
  // or the list gave.
  if (playing_back()) {
    int points = 0, sweeps = 0;
    if (!sweep_file || !sweep_read_run(sweep_file, nchan, &points, &sweeps, 1)) return 0;
    npts = points;
    sweeps_per_buffer = sweeps;
    return 1;
  }
  dsp_run(1);
  dsp_setup(2, npts, D.skips, D.ramp_samples, reps());
  if (sweep_mode.at == record_mode && sweep_file) sweep_write_run(sweep_file, npts, reps());
  return 1;
}

// ---- the run ---------------------------------------------------------------------------

int run_dpoae() {
  // reset_dpgram releases the condition list, so it must come before read_param_list builds the
  // new one. The function returns 0 when the run could not start, and 1 once the conditions were
  // run, even if the user aborted.
  reset_dpgram();
  if (read_param_list() == 0 || quit_requested()) {
    free_run();
    return 0;
  }
  artifact_limit = dpoae_work.artifact_limit;
  // The list's DP Octave is the run's: the stimulus and the analysis use the same.
  const int chosen_octave = dp_octave.at;
  dp_octave.at = dp_octave_in_use();
  // The destructor restores the user's choice on each return path below, so the early exits need
  // no code of their own for it.
  struct octave_back {
    int at;
    ~octave_back() { dp_octave.at = at; }
  } put_back{chosen_octave};

  // In PLAY BACK the recording says how long its buffers are: the headers carry its values.
  if (playing_back() && !start_condition_io()) {
    free_run();
    return 0;
  }
  if (level_unit.at == 3 || level_unit.at == 4) {
    message("Level Unit FPL and SIL need the probe's level corrections,",
            "which this build does not compute: choose SPL, SL or V.");
    free_run();
    return 0;
  }
  level_correction_points = 0;
  if (level_unit.at == 1) forget_thresholds();
  // In PLAY BACK start_condition_io has already set this from the recording, and the list's value
  // must not replace it.
  if (!playing_back()) sweeps_per_buffer = std::max(dpoae_work.sweeps, 1);
  // Checked only now, because the list or the recording may have changed npts. The segment limit
  // concerns live output, so playback is held to the buffer size alone.
  if (!record_fits_buffers(npts, nchan) || (!playing_back() && npts > max_segment())) {
    char line[96];
    std::snprintf(line, sizeof line, "%d points of %d channel%s do not fit the buffers.", npts,
                  nchan, nchan == 1 ? "" : "s");
    message("DPOAE test not started:", line, "Lower the buffer size.");
    free_run();
    return 0;
  }

  draw_box(&condition_panel);
  draw_box(&spectrum_panel);
  limit_keys(0);
  // The F1 adjustment is offered only without octave points, and starts from zero offsets for each
  // run. Otherwise the same place shows the artifact meter.
  if (adjust_f1.at == 1 && dp_octave_in_use() == 0) {
    f1_adjust_active = 1;
    f1_level_offset = f1_phase_offset = f1_applied_level = f1_applied_phase = 0;
    draw_adjust_f1();
  } else {
    f1_adjust_active = 0;
    draw_meter_labels("Artifact", "Limit");
    draw_artifact_meter();
  }

  run_files files;
  files.dat = std::fopen(dat_temp_name, "w");
  if (!files.dat) {
    decide(0, 4, "Can't open .DAT for writing", dat_temp_name, "DPOAE test aborted!",
           "Press any key to continue");
    free_run();
    return 0;
  }
  // Tells the save whether this run wrote a binary file, since the user may choose to go on
  // without one.
  bool have_bin = false;
  if (save_binary.at == 1) {
    files.bin = std::fopen(bin_temp_name, "wb");
    if (!files.bin) {
      if (decide(1, 3, "Can't open .BIN for writing", bin_temp_name, "Abort DPOAE test ?") == 1) {
        free_run();
        std::fclose(files.dat);
        close_sweep_file();
        return 0;
      }
    } else {
      write_bin_header(files.bin);
      have_bin = true;
    }
  }
  char name[64];
  // A copy goes to dated_file_name, so the counter itself moves on only when the recording is
  // saved.
  int serial = dpoae_counter;
  dated_file_name("D", "DAT", name, &serial);
  test_summary texts{};
  dat_date_text(name, texts.date);
  write_dat_header(files.dat, texts.date);

  cal_mode = 0;
  if (!playing_back()) start_condition_io();
  const int64_t t0 = plat::clock_ms();
  // Time of the previous row. Each row's seconds therefore include whatever passed since then,
  // such as a refused condition or a pause.
  int64_t reference = t0;
  condition_state = 1;

  // group counts the rows of the current line and returns to 0 to start a new one; points counts
  // over all passes, and its 0 makes the first draw_dpgram call clear the panel.
  int accepted_buffers = 0, buffers_read = 0, group = 0, points = 0;
  bool aborted = false;
  for (int pass = 1; pass <= repeats && !aborted; ++pass) {
    condition_record* c = condition_head;
    // The index of c in the list. Both must move together, because a step back finds its condition
    // through d.
    int d = 0;
    while (c) {
      condition_current = c;
      if (c->group_start == 1 && conditions > 1) {
        write_group_line(files.dat);
        group = 0;
      }
      bool measured = false;
      if (!condition_invalid(c->F1, c->F2, c->F3, c->F4)) {
        if (hpf_type.at == 1) artifact_hpf = c->F2 * 0.5;
        else if (hpf_type.at == 0) artifact_hpf = D.HPF_freq;
        else artifact_hpf = 0;
        // The automatic range follows F2 in whole kHz: 4000 * 0.0012 + 1 = 5.8 is cut to 5.
        spectrum_range_khz =
            spec_range_type.at == 1 ? static_cast<int>(std::trunc(c->F2 * 0.0012 + 1)) : D.FFTkHz;
        // Half the time is used because each set has an A and a B buffer. For T = 4 s, 2048 points
        // at 48000 Hz and 2 sweeps, 46.875 / 2 = 23.4 gives 23 + 1 = 24 sets; adding 1 also keeps
        // a very short time from giving none.
        sweep_sets = static_cast<int>(std::trunc(buffers_in_time(c->T * 0.5) / reps())) + 1;
        // The values are positional, with F2 before F1 and L2 before L1, unlike the primaries
        // array further down.
        const condition_stimulus st{c->F2, c->F1, c->L2, c->L1, c->F3, c->L3, c->F4, c->L4,
                                    c->F1_phase, dpoae_work.modcyc, dpoae_work.modper};
        if (stimulate_condition(st)) {
          measured = true;
        } else if (sweep_mode.at == record_mode && sweep_file) {
          // A refused condition is recorded empty, so that its playback stays in step.
          sweep_write_sync(sweep_file, 0);
        }
      }
      if (measured) {
        show_condition_header(*c);
        const int rc = average_condition();
        accepted_buffers += 2 * sweep_sets;
        // A negative result means aborted and holds the buffers read as a complement, so that an
        // abort before the first buffer can be told from 0: -1 stands for 0 and -13 for 12.
        buffers_read += rc < 0 ? ~rc : rc;
        if (rc < 0) aborted = true;
        // An aborted condition that still has pairs gets its row and markers before the loop is
        // left.
        if (sweep_sets > 0) {
          show_condition_panel(d + 1, pass);
          if (files.bin) {
            write_bin_record(files.bin, *c, sweep_sets);
            note(files.bin, &files.bin_failed);
          }
          condition_result r;
          float dpf[max_dp_groups] = {};
          int shown = 0;
          r.w = dp_frequency_set(*c, dpf, &shown);
          r.pairs = sweep_sets;
          const float primaries[4] = {c->F1, c->F2, c->F3, c->F4};
          r.reproducibility = analyse_condition(primaries, 4, dpf, r.w, r.level, r.noise, r.phase,
                                                r.dp_level, r.dp_noise, r.dp_phase, 0);
          const int type = dpgram_type(c->F1, c->F2);
          show_level_readout(r.level, r.noise, r.dp_level[shown], r.dp_noise[shown], dpf[shown],
                             type);
          const int64_t now = plat::clock_ms();
          r.seconds = static_cast<float>((now - reference) / 1000.0);
          reference = now;
          write_dat_line(files.dat, *c, r);
          note(files.dat, &files.dat_failed);
          float p[dpgram_point_values] = {};
          // The analysis orders levels as F1, F2, F3, F4, while the markers expect L2 first, hence
          // the swap.
          p[0] = r.level[1];
          p[1] = r.level[0];
          p[2] = r.dp_level[shown];
          p[3] = r.dp_noise[shown];
          const int octave = dp_octave_in_use();
          for (int o = 1; o <= octave; ++o) {
            // Octave point o takes three consecutive products from index 3 * o + 2: point 1 uses 5
            // to 7 and fills p[4] to p[7], the last being the noise of product 7. Points whose
            // products were not computed stay 0.
            const int g = 3 * o + 2;
            if (g + 2 >= r.w) break;
            p[4 * o] = r.dp_level[g];
            p[4 * o + 1] = r.dp_level[g + 1];
            p[4 * o + 2] = r.dp_level[g + 2];
            p[4 * o + 3] = r.dp_noise[g + 2];
          }
          p[12] = r.level[2];
          p[13] = r.level[3];
          const int kind = std::clamp(display_type.at, 0, 6);
          const double x = kind == 1 ? c->F1 : kind == 2 ? dpf[0] : c->F2;
          draw_dpgram(x, p, points, group, -1, type, points);
          ++group;
          ++points;
        }
      }
      if (aborted) break;
      // A negative state repeats the condition before the one just handled, or the first one again
      // if there is none before it. State -2 asks about a re-calibration first. Rows already
      // written stay in the data file.
      if (condition_state < 0) {
        if (d > 0) --d;
        c = condition_at(d);
        if (condition_state == -2) {
          if (decide(1, 2, "Program paused for re-calibration",
                     "Do you want to re-calibrate (Y/N)?") == 1) {
            recalibrate();
            condition_state = 2;
            // Notes the new calibration between the rows, so that a reader of the file can see
            // where it took effect.
            if (cal_file_name[0]) std::fprintf(files.dat, ";Calibrate=%s\n", cal_file_name);
          } else {
            condition_state = 1;
          }
        } else {
          condition_state = 1;
        }
      } else {
        c = c->next;
        ++d;
      }
    }
    if (aborted) break;
    // With display type 6 the passes are not parted, so the repeats of a single condition continue
    // one line of the DP-gram.
    if (display_type.at != 6) {
      write_group_line(files.dat);
      group = 0;
    }
  }
  close_file(&files.bin, &files.bin_failed);
  condition_state = 0;
  if (aborted) decide(0, 2, "DPOAE test aborted!", "Press any key to continue");
  const int seconds = static_cast<int>((plat::clock_ms() - t0) / 1000);

  char accepted[16];
  accepted_text(accepted_buffers, buffers_read, accepted);
  plat::copy_text(texts.accepted, accepted);
  // The limit in force at the end of the test is put back before the trailer is written.
  dpoae_work.artifact_limit = artifact_limit;
  write_dat_trailer(files.dat, name, seconds, accepted);
  char sweeps[64];
  std::snprintf(sweeps, sizeof sweeps, "%d sweeps", reps());
  plat::copy_text(texts.sweeps, sweeps);
  // Closed before the question about saving, so the failure flag also covers the last buffered
  // lines.
  close_file(&files.dat, &files.dat_failed);

  // Worked out before close_sweep_file clears the pointer, because the save and the names below
  // still need to know.
  const bool with_swp = sweep_mode.at == record_mode && sweep_file != nullptr;
  char cal_name[64];
  plat::copy_text(cal_name, name);
  set_extension(cal_name, "CAL");
  bool saved = false;
  if (accepted_buffers > 0 && decide(1, 2, "Save the file", name) == 1) {
    if (with_swp) close_sweep_file();
    if (files.dat_failed || files.bin_failed) {
      decide(0, 4, "The recording could not be written completely (disk full?):",
             "nothing was saved; what was written stays in", "out.dat, out.bin and out.swp.",
             "Press any key to continue");
    } else {
      // The larger value is kept, so that a save cannot set the counter back.
      dpoae_counter = std::max(dpoae_counter, serial);
      saved = save_dpoae_recording(name, have_bin, with_swp) == 1;
    }
  }
  if (saved) {
    plat::copy_text(data_file_name, name);
    if (with_swp) {
      plat::copy_text(sweep_file_name, name);
      set_extension(sweep_file_name, "SWP");
    }
    plat::copy_text(o_file_name, cal_file_name);
  } else {
    // A calibration named after this unsaved run is shown as not saved; any other keeps its file
    // name.
    plat::copy_text(o_file_name, std::strcmp(cal_name, cal_file_name) == 0 ? "Not Saved"
                                                                             : cal_file_name);
    plat::copy_text(data_file_name, "Not Saved");
  }

  last_test_type = last_dpoae;
  show_test_summary(seconds, texts);
  panel_line(panel_y(1), "Fd frequency:  %s", choice_name(dpftype));
  panel_line(panel_y(2), "Calibration:  %s", o_file_name);
  if (list_path[0]) {
    panel_line(panel_y(3), "List file:  %s", list_path);
  } else {
    const list_generator_values& g = list_gen;
    panel_line(panel_y(3), "F1: %.0f/%.0f  L1: %.0f/%.0f", static_cast<double>(g.F1_begin),
               static_cast<double>(g.F1_end), static_cast<double>(g.L1_begin),
               static_cast<double>(g.L1_end));
    panel_line(panel_y(4), "F2: %.0f/%.0f  L2: %.0f/%.0f", static_cast<double>(g.F2_begin),
               static_cast<double>(g.F2_end), static_cast<double>(g.L2_begin),
               static_cast<double>(g.L2_end));
    panel_line(panel_y(5), "conditions=%d   repeat=%d", conditions, repeats);
  }
  // Released last, because the summary lines above still show the number of conditions.
  free_run();
  return 1;
}

// Returns 0 in each case. PLAY BACK leaves out the DSP calls here, so a recording can be viewed
// without initialising the device.
int dpoae_test() {
  const bool playback = playing_back();
  if (!playback && dsp_init() != 0) return 0;
  running_test = running_dpoae;
  probe_mode = 0;
  show_status("DPOAE      ");
  if (!playback) {
    // The rate is replaced by the near one before load_dpoae_settings copies it and builds filters
    // and the microphone table on it.
    const int rate = near_rate(D.rate);
    if (rate > 0) D.rate = rate;
  }
  enable_test_options(1, 0, 0);
  in_test = 1;
  load_dpoae_settings();
  draw_box(&averaging_panel);
  draw_box(&condition_panel);
  set_file_save_enabled(0);
  if (open_sweep_file()) {
    plot_calibration_responses();
    run_dpoae();
    // Also closes the file after a run that stopped early or was not saved.
    close_sweep_file();
  }
  enable_test_options(1, 1, 1);
  plot_color = 15;
  in_test = 0;
  f1_adjust_active = 0;
  show_status("           ");
  if (!playback) dsp_run(1);
  return 0;
}

}  // namespace kivo
