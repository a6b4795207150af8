/*
 * Fits a Thevenin source to recordings of several cavities, or uses a stored source to turn one
 * recording into a load impedance. recording_pressure divides the spectrum of the summed response
 * by that of the stimulus; solve_source then puts its fit in computed, or compute_vesk_load fills
 * shown and the lookup tables, and the plots draw from these. A source or calibration load stays
 * in memory until the session's file is kept, then goes to disk. The methods share globals such as
 * rate, npts, recorded_buffers and the working diameter and temperature, so a reader that may
 * change rate is wrapped in a save and restore.
 */
#include "vesk/probe.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "dsp/file_names.h"
#include "framework/events.h"
#include "framework/menu.h"
#include "framework/text_scope.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "vesk/calfiles.h"
#include "vesk/calibration.h"
#include "vesk/fitcheck.h"
#include "vesk/hearing_file.h"
#include "vesk/layout.h"
#include "vesk/menus.h"
#include "vesk/options.h"
#include "vesk/plots.h"
#include "vesk/settings.h"
#include "vesk/spectrum.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"
#include "vesk/tone.h"

namespace vesk {

acoustic::level_tables load_levels;
// Conductance in dB by bin, read by conductance_db. It is filled with each computed load and also
// by show_conductance from a THL file, so it follows whichever came last, while load_levels
// changes only with a computed load.
std::vector<double> conductance_table;

namespace {

using acoustic::cplx;
using acoustic::spectrum;

// rho c of the intensity reference (2e-5 Pa at 1e-12 W/m^2), in cgs.
constexpr double reference_rho_c = 40.0;
constexpr int max_sets = acoustic::max_cavities;

// ---- the load last computed and the one waiting for its calibration to be kept ----------

struct shown_load_state {
  acoustic::load_result r;
  spectrum pl;                   // the pressure measured (crosstalk not taken off)
  acoustic::thevenin_source src;  // the source it was computed with
  int nb = 0;
  bool valid = false;
};
// Replaced only after compute_load has succeeded, so a failed computation leaves the previous load
// intact for show_load.
shown_load_state shown;

// Holds copies of the load and of both names, not references: a later live load overwrites shown
// before the operator decides whether the calibration is kept.
struct pending_load_state {
  bool valid = false;
  std::string cal_name, source_name;
  acoustic::load_result r;
  spectrum pl;
  int nb = 0;
};
pending_load_state pending;

// The live load's source, loaded at the start of each fit check.
bool live_source_ok = false;

// ---- the source last computed, until it is saved ----------------------------------------

struct computed_source_state {
  bool valid = false;
  acoustic::thevenin_source src;
  int nb = 0;
  double dc = 0, tc = 0;
  std::vector<double> lc;
  cplx sr = 0;
};
// show_source and save_thevenin_source do nothing unless valid is set, so clearing that flag is
// enough to drop a source.
computed_source_state computed;

// What the simplex callbacks work on while the lengths are iterated.
struct iteration_state {
  // Borrowed from the caller of iterate_lengths and set back to null as soon as the iteration
  // returns; thevenin_progress tests it before use.
  const std::vector<spectrum>* p = nullptr;
  acoustic::tube base;
  acoustic::extra_params extra = acoustic::extra_params::none;
  acoustic::fit_options fit;
  double df = 0;
  int nc = 0;
};
iteration_state iter;
// Toggled by the d key in thevenin_abort and reset at the start of each iteration; while set,
// thevenin_progress redraws the source plots at every report.
bool detail_display = false;

int cw() { return ui_settings.char_width > 0 ? ui_settings.char_width : 8; }
int lh() { return ui_settings.line_height; }

// Line `line` (1 = the first) of the information box in colour 9 on 7; lines that would
// run into the box's message line are not drawn.
void info_text(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
void info_text(int line, const char* format, ...) {
  const int y = info_panel.top + line * lh();
  if (y > info_panel.bottom - 4 - lh()) return;
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Blanks to the box's width cover what an earlier, longer line left.
  const int columns = std::clamp((info_panel.right - info_panel.left - 6) / cw(), 1, 127);
  // Longer text is cut at the box width and shorter text is padded. With 60 columns and 45
  // characters, 15 blanks are added; columns is at most 127, which leaves room for the terminating
  // zero in text.
  const size_t len = strnlen(text, static_cast<size_t>(columns));
  std::memset(text + len, ' ', static_cast<size_t>(columns) - len);
  text[columns] = 0;
  ui_box box = info_panel;
  box.fg = 9;
  box.bg = 7;
  box_printf(box, info_panel.left + 4, y, "%s", text);
}

void message_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Pads or cuts the text like info_text, so an empty string wipes the message line.
void message_line(const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  const int columns = std::clamp((info_panel.right - info_panel.left + 1) / cw() - 1, 1, 127);
  const size_t len = strnlen(text, static_cast<size_t>(columns));
  std::memset(text + len, ' ', static_cast<size_t>(columns) - len);
  text[columns] = 0;
  show_calibration_message(text);
}

// Clearing the lowest set bit leaves zero only for a power of two: 2048 & 2047 is 0, but 1536 &
// 1535 is 1024. The n > 0 test keeps zero out.
bool power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

// The bins of the recordings' spectra: npts / 2 for a buffer that is a whole transform
// within the sums' views, else 0 (a Thevenin source is kept per bin of rate / npts).
int recording_bins() {
  // 2048 samples give 1024 bins. The result 0 is a refusal: callers test for it, or pass it to
  // fitting_source, where no source can match it.
  if (npts < 4 || npts > cal_points_max || !power_of_two(npts)) return 0;
  return npts / 2;
}

// Hz per bin, for example 48000 / 2048 = 23.4375. It is 0 without a buffer, so code that divides
// by it has to rule that out first.
double bin_spacing() { return npts > 0 ? static_cast<double>(rate) / npts : 0.0; }

acoustic::tube working_tube() {
  acoustic::tube t;
  t.diameter = working_diameter;
  t.temperature = working_temperature;
  return t;
}

// The factors a calibration set is stored with, from the working values: summed counts of
// `sweeps` sweeps to pascals, and stimulus words to volts at the output.
double counts_to_pascal(int sweeps) {
  // With MP * AD = 1000 counts per pascal and 16 sweeps the factor is 1 / 16000, so it undoes the
  // summing as well as the gain. A product that is not positive gives 0 instead of a division by
  // zero.
  const double d = static_cast<double>(working_sensitivities.MP) * working_sensitivities.AD *
                   sweeps;
  return d > 0 ? 1.0 / d : 0.0;
}
double words_to_volts() {
  // At 20 dB of attenuation and 3000 words per volt, one word is 0.1 / 3000 = 3.3e-5 V at the
  // output.
  const double da = working_sensitivities.DA1;
  return da > 0 ? std::pow(10.0, -attenuation / 20.0) / da : 0.0;
}

// Takes a source that fits recordings of nb bins at the working rate; the reader's rate
// never becomes the working one. n, or 0 (said so with report).
int fitting_source(int n, int source_rate, int nb, const char* source_name, bool report) {
  // Both tests are needed: with equal bin counts but different rates, the same index would mean a
  // different frequency in the source and in the recording.
  if (n > 0 && n == nb && source_rate == rate) return n;
  if (n > 0 && report) {
    char line[96];
    std::snprintf(line, sizeof line, "%d bins at %d Hz; the recording: %d bins at %d Hz", n,
                  source_rate, nb, rate);
    decide(0, 3, "The Thevenin source does not fit this recording:", source_name, line);
  }
  return 0;
}

// The source named in "probe.fnf" into loaded_source when it fits (with report, a named
// source that cannot be read is said to be so; the Debug option says it anyway).
int load_named_source(int nb, bool report) {
  // Reading the source sets the global rate to that of its file. The value is taken for the
  // comparison, and the working rate is put back before anything else can use it.
  const int saved = rate;
  const int n = load_thevenin_source();
  const int source_rate = rate;
  rate = saved;
  if (n <= 0 && report && thevenin_source_name[0] && debug_output.at != 1)
    decide(0, 2, "Error reading Thevenin source file", thevenin_source_name);
  return fitting_source(n, source_rate, nb, thevenin_source_name, report);
}

// The program's load of a pressure with a source: Zl, its tables for the lookups, and what
// the displays show.
bool compute_vesk_load(const acoustic::thevenin_source& src, const spectrum& pl, int nb) {
  acoustic::load_options o;
  o.surge_iterations = 0;
  o.minres = probe_settings.minres;
  o.subtract_crosstalk = crosstalk.at == 1;
  o.replace_ratio_outliers = false;
  o.max_len = probe_settings.Max_Len;
  acoustic::load_result r;
  if (acoustic::compute_load(src, pl, working_tube(), rate, o, r) != acoustic::load_status::ok)
    return false;
  r.pr[0] = pl[0];  // as the load file keeps its first bin
  // The tables are built from r while it is still whole; the move into shown.r below empties it.
  load_levels = acoustic::make_level_tables(r, nb);
  conductance_table = load_levels.conductance_db;
  shown.r = std::move(r);
  shown.pl = pl;
  shown.src = src;
  shown.nb = nb;
  shown.valid = true;
  return true;
}

// The THL of the load shown last; 1 written.
int write_shown_load(const char* cal_name, const char* source_name) {
  // A result of 0 means failure here, the reverse of write_source_thev, where a nonzero result
  // does.
  if (write_load_thev(cal_name, source_name, shown.r.zl, shown.pl, shown.r.pr, shown.nb) == 0)
    return 1;
  char out[name_size];
  if (!with_extension(cal_name, "THL", out, sizeof out)) plat::copy_text(out, cal_name);
  decide(0, 2, "Error writing load impedance file", out);
  return 0;
}

// The two plot boxes below the response waveform panel (side 0 left, 1 right), each under
// a title row that names it.
ui_box lower_panel(int side, const char* title) {
  const int top = response_panel.bottom + 1;
  const int right = response_panel.right;
  // With right = 639 the left half spans 0 to 319 and the right half 320 to 639. The title box is
  // drawn here, so calling this for the plot's box also paints its heading.
  const int mid = right / 2;
  ui_box head{side ? mid + 1 : 0, top, side ? right : mid, top + ui_settings.row_height, 15, 1};
  flush_lines();
  draw_box(&head);
  box_printf(head, head.left + 4, head.top + lh(), "%s", title);
  ui_box plot = head;
  plot.top = head.bottom + 1;
  plot.bottom = std::max(plot.top + 2, screen_height - 1);
  plot.fg = 14;
  return plot;
}

std::vector<double> magnitude_db(const spectrum& s, int n) {
  // Bin 0 and bins beyond the spectrum keep -800 dB. That is also 20 log10(1e-40), so the floor
  // used in the loop joins on without a step.
  std::vector<double> v(static_cast<size_t>(std::max(n, 0)), -800.0);
  for (int k = 1; k < n && k < static_cast<int>(s.size()); ++k) {
    const double a = std::abs(s[static_cast<size_t>(k)]);
    v[static_cast<size_t>(k)] = a > 1e-40 ? 20 * std::log10(a) : -800.0;
  }
  return v;
}

// ---- the Thevenin procedure ---------------------------------------------------------------

// The stored stimulus of the file just read, with its name; a later load of the settings'
// stimulus must not take it for its own.
void show_file_stimulus(const char* name) {
  if (std::strcmp(name, "~cal") == 0) {
    plat::copy_text(last_stim_name, "~cal");
    last_stim_length = npts;
  }
  show_stim_name(name);
  plat::copy_text(current_stim_name, name);
  plot_redraw = 1;
  plot_colour = 15;
  show_stimulus(0, stim_copy, stimulus_int16);
}

// Iterates the lengths (and the extra parameters); false when Esc stopped it.
bool iterate_lengths(const std::vector<spectrum>& p, std::vector<double>& lc, acoustic::tube& t,
                     double df, const acoustic::fit_options& fo, cplx& sr,
                     acoustic::thevenin_source& src) {
  acoustic::iteration_options io;
  io.fit = fo;
  io.max_iterations = std::max<int>(probe_settings.Niter, 1);
  io.extra = also_iterate.at == 1   ? acoustic::extra_params::diameter_temperature
             : also_iterate.at == 2 ? acoustic::extra_params::losses
                                    : acoustic::extra_params::none;
  io.extra_max_iterations = io.extra == acoustic::extra_params::losses ? 2 * io.max_iterations
                                                                       : io.max_iterations;
  io.progress = thevenin_progress;
  io.abort = thevenin_abort;
  // Has to be filled before iterate_thevenin starts, because the progress callback gets only a row
  // of numbers and takes the pressures, the tube and the fit options from here.
  iter = {&p, t, io.extra, fo, df, static_cast<int>(p.size())};
  detail_display = false;
  message_line("Iterating lengths ...      ");
  const int64_t began = plat::clock_ms();
  acoustic::iteration_result res = acoustic::iterate_thevenin(p, lc, t, df, io, src);
  iter.p = nullptr;
  if (res.aborted) return false;
  // An empty result leaves the starting lengths and tube in place.
  if (!res.lengths.empty()) {
    lc = res.lengths;
    t = res.best_tube;
  }
  if (io.extra == acoustic::extra_params::losses) sr = {t.alpha_extra, t.beta_extra};
  // The fitted diameter and temperature become the working ones, so later calls of working_tube
  // and intensity_level use them until they are set from the settings again.
  working_diameter = static_cast<float>(t.diameter);
  working_temperature = static_cast<float>(t.temperature);
  message_line("error = %6.3f (%.0f sec)   ", res.error, (plat::clock_ms() - began) / 1000.0);
  return true;
}

// Source mode: the fit to the cavities, iterated when asked; 1 computed, 0 stopped.
int solve_source(const std::vector<spectrum>& p, std::vector<double> lc, int nb) {
  const double df = bin_spacing();
  acoustic::tube t = working_tube();
  acoustic::fit_options fo;
  fo.f1_erf = probe_settings.f1_erf;
  fo.f2_erf = probe_settings.f2_erf;
  fo.crosstalk = crosstalk.at == 1;
  fo.det_floor = 1e-40;
  acoustic::thevenin_source src;
  const double e = acoustic::thevenin_error(p, lc, t, df, fo, false, src);
  message_line("error = %6.3f  ", e);
  // Stored before the plots are drawn because show_source reads only computed. The operator thus
  // sees the fit for the starting lengths before being asked whether to iterate.
  computed = {true, src, nb, t.diameter, t.temperature, lc, 0};
  show_source(0);
  const int nc = static_cast<int>(p.size());
  set_decide_offset(-100, 40);
  // Iteration needs at least three cavities; with two, the first fit stands whatever the option
  // says. Option 1 iterates without asking, option 2 asks.
  const bool iterate = nc > 2 && (iterate_length.at == 1 ||
                                  (iterate_length.at == 2 && decide(1, 1, "Iterate?")));
  cplx sr = 0;
  bool done = true;
  if (iterate) done = iterate_lengths(p, lc, t, df, fo, sr, src);
  set_decide_offset(0, 0);
  if (!done) {
    // The first fit was already marked valid above, so it has to be withdrawn here or it could
    // still be saved after Esc.
    computed.valid = false;
    message_line("Iteration stopped: nothing is kept.");
    return 0;
  }
  computed = {true, std::move(src), nb, t.diameter, t.temperature, std::move(lc), sr};
  show_source(0);
  return 1;
}

// The load of the open file's first set with a source; written as its THL, shown.
int load_of_open_file(const char* cal_name, const char* source_name,
                      const acoustic::thevenin_source& src, int nb, int show) {
  // The file is closed on both paths here, so the caller must not close it after this call.
  if (!read_cal_set(1)) {
    close_cal();
    decide(0, 2, "Can't read the calibration set of", cal_name);
    return 0;
  }
  close_cal();
  recorded_buffers = std::max(working_sweeps, 1);
  plot_colour = 12;
  if (show) show_response(sum_a);
  const spectrum pl = recording_pressure(sum_a, working_sweeps, factor_f1, factor_f2, nb);
  if (pl.empty() || !compute_vesk_load(src, pl, nb)) {
    decide(0, 2, "No load impedance from", cal_name);
    return 0;
  }
  write_shown_load(cal_name, source_name);
  if (show) show_load(1);
  return 1;
}

}  // namespace

// ---- pieces ---------------------------------------------------------------------------

spectrum recording_pressure(const float* sum, int sweeps, double f1, double f2, int nb) {
  // An empty result is the failure sign that callers test. Otherwise the result holds nb + 1 bins,
  // from zero frequency up to and including half the rate.
  if (npts < 1 || nb < 1 || !stim_copy) return {};
  // Spectra and plots share this global, so the caller's count is put back before the result is
  // returned.
  const int saved = recorded_buffers;
  recorded_buffers = std::max(sweeps, 1);
  std::vector<float> stim(static_cast<size_t>(npts));
  bool silent = true;
  for (int i = 0; i < npts; ++i) {
    stim[static_cast<size_t>(i)] = stim_copy[i];
    silent = silent && stim_copy[i] == 0;
  }
  // An all-zero stimulus would give a zero divisor in every bin. A single unit sample has a flat
  // spectrum, so the ratio then follows the response alone.
  if (silent) stim[0] = 1.0f;
  spectrum p;
  if (float_spectrum(stim.data(), 1) > 0 && fft_size >= 2 * nb) {
    std::vector<float> s(static_cast<size_t>(fft_size) + 2, 0.0f), r(s.size(), 0.0f);
    // scaled_spectrum gets no input but its output array, so it reads out the last transform made.
    // The stimulus must therefore be copied out before float_spectrum runs on the response.
    scaled_spectrum(s.data(), nb);
    float_spectrum(sum, 1);
    scaled_spectrum(r.data(), nb);
    // f1 turns counts into pascals and f2 turns words into volts, so f1 / f2 scales the ratio to
    // pascals per volt. With 1/16000 and 1/30000 the factor is 1.875.
    p = acoustic::pressure_ratio(r.data(), s.data(), nb + 1, f2 != 0 ? f1 / f2 : 0.0, 1e-40);
  }
  recorded_buffers = saved;
  return p;
}

// The estimate serves as the starting length of the iteration and for the resonances shown in the
// information box.
double cavity_length(const spectrum& p, int nb, double c) {
  return acoustic::echo_length(p, nb, c, rate, working_diameter, probe_settings.Max_Len);
}

void thevenin_progress(const float* row, int n) {
  const int nc = iter.nc;
  // A row holds the nc lengths, then the two extra parameters if they are iterated, then the error
  // at row[n]. For four cavities with diameter and temperature n is 6: lengths in 0 to 3, the
  // extras in 4 and 5, the error in 6.
  const bool extended = n == nc + 2;
  const bool dt = extended && iter.extra == acoustic::extra_params::diameter_temperature;
  const bool losses = extended && iter.extra == acoustic::extra_params::losses;
  info_text(1, "Probe Calibration: D=%.3fcm T=%.2fC sr=%.4f,%.4f  ",
            dt ? row[nc] : working_diameter, dt ? row[nc + 1] : working_temperature,
            losses ? row[nc] : 0.0f, losses ? row[nc + 1] : 0.0f);
  for (int i = 0; i < nc; ++i) info_text(2 + i, "#%d: lc=%5.3f cm       ", i + 1, row[i]);
  info_text(2 + nc, "error = %6.3f  ", row[n]);
  if (detail_display && iter.p) {
    // The source at this vertex, as the plots show a source.
    std::vector<double> lc(row, row + nc);
    acoustic::tube t = iter.base;
    if (dt) {
      t.diameter = row[nc];
      t.temperature = row[nc + 1];
    } else if (losses) {
      t.alpha_extra = row[nc];
      t.beta_extra = row[nc + 1];
    }
    acoustic::thevenin_source s;
    acoustic::thevenin_error(*iter.p, lc, t, iter.df, iter.fit, false, s);
    // show_source draws only from computed, so the trial source is swapped in for the drawing and
    // the whole state is put back afterwards.
    const computed_source_state keep = computed;
    computed.src = std::move(s);
    show_source(0);
    computed = keep;
  }
}

bool thevenin_abort() {
  if (quit_requested()) return true;
  while (poll_event()) {
    const int e = get_event();
    // Returns at once, so events behind the d key wait for the next call. Other keys are read and
    // dropped, which keeps the queue from filling during a long iteration.
    if (e == 'd') {
      detail_display = !detail_display;
      return false;
    }
    if (e == ev_escape || e == ev_quit) return true;
  }
  return false;
}

void plot_db_curve(const double* values, int n, const ui_box& panel, int label, int redraw,
                   int range, int colour) {
  if (n < 2 || rate <= 0 || npts <= 0) return;
  // Label 1 turns levels per bin into levels per Hz. With 2048 points at 48000 Hz a bin is 23.4 Hz
  // wide and the offset is -13.7 dB.
  const double offset =
      label == 1 && fft_size > 0 ? 10 * std::log10(static_cast<double>(fft_size) / rate) : 0.0;
  std::vector<int16_t> v(static_cast<size_t>(n));
  v[0] = -800;
  for (int k = 1; k < n; ++k)
    v[static_cast<size_t>(k)] =
        static_cast<int16_t>(std::clamp(round_to_int(values[k] + offset), -32768, 32767));
  const int khz = std::max<int>(probe_settings.FFTkHz, 1);
  // The number of bins up to the top frequency, rounded: 8 kHz at 23.4375 Hz per bin gives 341. It
  // is limited while still a double, so an oversized value never reaches the conversion to int.
  const double shown_bins = std::trunc(khz * 1000.0 / bin_spacing() + 0.5);
  const int count = static_cast<int>(std::clamp(shown_bins, 2.0, static_cast<double>(n)));
  ui_box box = panel;
  if (redraw > 0) {
    flush_lines();
    draw_box(&box);
  }
  // An autoscaling plot changes this global. The new value is needed for the label below, so the
  // old one is restored only at the end.
  const int top = spectrum_top_level;
  ui_box* const saved = current_panel;
  // Points at a local box, so the old pointer must be back in place before this function returns.
  current_panel = &box;
  spectrum_mode = 1;
  plot_colour = colour;
  plot_int16(v.data(), count, redraw > 0 ? 1 : 0, std::max(range, 1), khz);
  spectrum_mode = 0;
  current_panel = saved;
  if (redraw > 0 && (label == 2 || label == 3)) {
    text_scope t(box.fg, box.bg, 8);
    text_printf(box.right - 68, box.top - 3, label == 2 ? "%3ddBcgs" : "%3ddBP/V",
                spectrum_top_level);
  }
  spectrum_top_level = top;  // the response spectra keep their own scale
}

// plot_redraw set by the caller makes this trace clear the panel and choose the scale. It is
// cleared at the end, so the following responses are drawn over the first at the same scale.
void show_response(float* buffer) {
  recorded_buffers = std::max(working_sweeps, 1);
  current_panel = &response_panel;
  if (plot_redraw) refresh_plot();
  set_text_colors(response_panel.fg, response_panel.bg);
  plot_waveform(recorded_buffers, buffer, npts, plot_redraw, 0);
  if (response_spectrum(buffer, 1, 0))
    spectrum_plot(probe_settings.FFTkHz, probe_settings.FFTdB, probe_settings.FFTref,
                  plot_colour, plot_redraw);
  plot_redraw = 0;
}

void show_source(int table) {
  if (!computed.valid) return;
  const int n = computed.nb;
  const std::vector<double> zs = magnitude_db(computed.src.zs, n);
  const std::vector<double> ps = magnitude_db(computed.src.ps, n);
  plot_db_curve(zs.data(), n, lower_panel(0, "Source Impedance:"), 2, 1, 40, 15);
  plot_db_curve(ps.data(), n, lower_panel(1, "Source Pressure:"), 3, 1, 40, 15);
  if (table) write_source_table("thev.dat", computed.src, n, bin_spacing());
}

void show_load(int table) {
  if (!shown.valid) return;
  const int n = shown.nb;
  const std::vector<double> zl = magnitude_db(shown.r.zl, n);
  plot_db_curve(zl.data(), n, lower_panel(0, "Load Impedance:"), 2, 1, 80, 15);
  // Limited to the size of the level table, so the plot cannot read past its end if it holds fewer
  // bins than the load.
  plot_db_curve(load_levels.conductance_db.data(), std::min(n, load_levels.size()),
                lower_panel(1, "Conductance:"), 2, 1, 80, 15);
  if (table)
    write_load_table("load.dat", shown.r.zl, shown.pl, shown.src, n, bin_spacing(),
                     probe_settings.lentst, working_tube());
}

// ---- loads ------------------------------------------------------------------------------

int load_after_calibration(const char* name) {
  // Comes before any test that can return, so an older load can never be saved with this
  // calibration.
  discard_pending_load();
  const int nb = recording_bins();
  if (nb == 0 || load_named_source(nb, true) == 0) return 0;
  // The same count goes to recording_pressure and to counts_to_pascal, so it must match the number
  // of sweeps summed in sum_a or the pressure is off by that ratio.
  const int sweeps = 2 * cal_remaining * cal_sweeps;
  const spectrum pl = recording_pressure(sum_a, sweeps, counts_to_pascal(sweeps),
                                         words_to_volts(), nb);
  if (pl.empty() || !compute_vesk_load(loaded_source, pl, nb)) return 0;
  show_load(1);
  pending = {true, name, thevenin_source_name, shown.r, shown.pl, nb};
  return 1;
}

void save_pending_load() {
  if (!pending.valid) return;
  // Cleared before writing, so the load is written at most once, even when the write fails.
  pending.valid = false;
  if (write_load_thev(pending.cal_name.c_str(), pending.source_name.c_str(), pending.r.zl,
                      pending.pl, pending.r.pr, pending.nb) == 0)
    return;
  char out[name_size];
  if (!with_extension(pending.cal_name.c_str(), "THL", out, sizeof out))
    plat::copy_text(out, pending.cal_name.c_str());
  decide(0, 2, "Error writing load impedance file", out);
}

void discard_pending_load() { pending.valid = false; }

void begin_live_load() {
  live_source_ok = false;
  if (checkfit_compute.at == 1) {
    const int nb = recording_bins();
    live_source_ok = nb > 0 && load_named_source(nb, false) > 0;
  }
  // The hook is set only with a source that fits. Otherwise it is removed only if it is this one,
  // which leaves a hook set by other code alone.
  if (live_source_ok) live_load_hook = live_load;
  else if (live_load_hook == live_load) live_load_hook = nullptr;
}

int live_load(double* fz) {
  const int nb = recording_bins();
  // Checked on every call because npts may have changed since the source was loaded; a fitting
  // source has nb + 1 pressure values.
  if (!live_source_ok || nb == 0 || static_cast<int>(loaded_source.ps.size()) != nb + 1)
    return 0;
  const spectrum pl = recording_pressure(check_buffer(), recorded_buffers,
                                         counts_to_pascal(recorded_buffers), words_to_volts(), nb);
  if (pl.empty() || !compute_vesk_load(loaded_source, pl, nb)) return 0;
  show_load(0);
  const double df = bin_spacing();
  // Stopping two below the size leaves a neighbour on each side of every bin searched for the
  // peak: of 1024 values, bins 1 to 1022 are used.
  const int top = load_levels.size() - 2;
  if (top < 1 || !(df > 0)) return 0;
  auto bin = [&](double f) { return std::clamp(round_to_int(f / df), 1, top); };
  const int lo = bin(hearing_settings.MinFz);
  // If the upper limit lies below the lower one, the search shrinks to the single bin lo.
  const int hi = std::max(lo, bin(hearing_settings.MaxFz));
  const std::vector<float> g(load_levels.conductance_db.begin(), load_levels.conductance_db.end());
  if (fz) *fz = max_refined(lo, hi, 1, g.data()) * df;
  return 1;
}

int load_from_cal_file(const char* cal_path, const char* ths_path, int show) {
  char message[cal_message_size];
  if (!open_cal(cal_path, message, 0)) {
    decide(0, 2, message, cal_path);
    return 0;
  }
  const int nb = recording_bins();
  const int saved = rate;
  acoustic::thevenin_source src;
  const int n = read_source_thev(ths_path, src, thev_values_max);
  const int source_rate = rate;
  rate = saved;
  if (n <= 0) {
    close_cal();
    decide(0, 2, "Error reading Thevenin source file", ths_path);
    return 0;
  }
  if (fitting_source(n, source_rate, nb, ths_path, true) == 0) {
    close_cal();
    return 0;
  }
  // Taken from the settings again because an earlier iteration may have left fitted values here.
  working_diameter = probe_settings.diacav;
  working_temperature = probe_settings.temp;
  return load_of_open_file(cal_path, ths_path, src, nb, show);
}

int show_conductance(const char* cal_name, int mode) {
  const ui_box& p = response_spectrum_panel;
  // Mode 0 clears the panel and draws new axes; other modes add a trace to the plot already there.
  // Even modes draw in colour 15, odd ones in 14.
  if (mode == 0) {
    flush_lines();
    draw_box(&response_spectrum_panel);
    box_printf(p, p.left + 4, p.top + lh(), "Conductance:");
  }
  char thl[name_size];
  spectrum z, pl;
  const int saved = rate;
  const int n = with_extension(cal_name, "THL", thl, sizeof thl)
                    ? read_load_thev(thl, z, pl, thev_values_max)
                    : 0;
  rate = saved;
  if (n <= 0) {
    decide(0, 2, "Can't open load file", cal_name);
    return 0;
  }
  std::vector<double> g(static_cast<size_t>(n), -400.0);
  for (int k = 1; k < n; ++k) {
    // Conductance is the real part of 1 / Z: for Z = 3 + 4i it is 3 / 25 = 0.12, or -9.2 dB. A
    // vanishing Z is replaced by a tiny real one to avoid dividing by zero.
    const cplx y = 1.0 / (std::norm(z[k]) > 1e-40 ? z[k] : cplx(1e-20, 0));
    // Zero and negative conductances have no logarithm and take -400 dB, which equals 10
    // log10(1e-40).
    g[static_cast<size_t>(k)] = y.real() >= 1e-40 ? 10 * std::log10(y.real()) : -400.0;
  }
  conductance_table = g;
  ui_box box = p;
  box.top += ui_settings.row_height;
  plot_db_curve(g.data(), n, box, 2, mode == 0 ? 1 : 0, 80, mode % 2 == 0 ? 15 : 14);
  return 1;
}

double intensity_level(double conductance, double spl) {
  // The flow goes through the probe's area: a plane wave in the tube gives SIL = SPL.
  const double area = std::acos(-1.0) * working_diameter * working_diameter / 4;
  // For a diameter of 0.8 cm the area is 0.503 cm2 and the first term 19.0 dB. A plane wave in
  // that tube has a conductance of area / 40, or -19.0 dB, so the two cancel.
  return 10 * std::log10(reference_rho_c / area) + conductance + spl;
}

double conductance_db(double f) {
  if (rate <= 0) return -400.0;
  // The nearest bin: 1000 Hz with 2048 samples at 48000 Hz is 42.67, so bin 43. Bin 0 and bins
  // past the table give -400 dB.
  const int k = round_to_int(npts * f / rate);
  if (k <= 0 || k >= static_cast<int>(conductance_table.size())) return -400.0;
  return conductance_table[static_cast<size_t>(k)];
}

void level_conversions(double f, double spl, double* sil, double* fpl, double* third) {
  const acoustic::corrected_levels c = acoustic::lookup_levels(load_levels, f, npts, rate, spl);
  // Each output pointer may be null. The first level uses conductance_table and the other two use
  // load_levels.
  if (sil) *sil = intensity_level(conductance_db(f), spl);
  if (fpl) *fpl = c.fpl;
  if (third) *third = c.ipl;
}

// ---- the Thevenin procedure and the tests -----------------------------------------------

int thevenin_procedure(const char* cal_path, const char* name) {
  // Returns 0 on failure or Esc, 1 with a new source in computed, and 2 when a load was computed
  // instead. Clearing the flag first means that only result 1 leaves a source to save.
  computed.valid = false;
  char message[cal_message_size];
  if (!open_cal(cal_path, message, 0)) {
    decide(0, 2, message, cal_path);
    return 0;
  }
  plat::copy_text(data_file_name, name);
  char signature[cal_signature_size], stimulus[stim_name_size], mesg[cal_mesg_size];
  short seconds = 0, sets = 0;
  read_cal_header(signature, stimulus, mesg, &seconds, &sets);
  show_file_stimulus(stimulus);
  show_file_info(seconds, mesg, 0);
  int nc = sets;
  if (debug_output.at == 1 && nc > 1 && decide(1, 1, "Set nc=1?")) nc = 1;
  // A cavity file with a single set cannot determine a source, so it takes the same path as an ear
  // recording and needs a stored source.
  const bool probe = std::strcmp(signature, "PROBE_CAL") == 0 && nc > 1;
  const int nb = recording_bins();
  if (nb == 0) {
    close_cal();
    char line[80];
    std::snprintf(line, sizeof line, "%d samples a buffer: a power of two up to %d is needed.",
                  npts, cal_points_max);
    decide(0, 2, "No Thevenin computation:", line);
    return 0;
  }
  working_diameter = probe_settings.diacav;
  working_temperature = probe_settings.temp;
  const double c = acoustic::speed_of_sound(working_temperature);
  flush_lines();
  draw_box(&info_panel);
  info_text(1, "%s Calibration",
            std::strcmp(signature, "PROBE_CAL") == 0 ? "Probe" : "Ear");
  if (!probe) {
    if (nc < 1 || load_named_source(nb, true) == 0) {
      close_cal();
      return 0;
    }
    message_line("Reading cavity pressures ...");
    // No close_cal on failure here, because load_of_open_file has already closed the file.
    if (!load_of_open_file(name, thevenin_source_name, loaded_source, nb, 1)) return 0;
    const double l = cavity_length(shown.pl, nb, c);
    const acoustic::resonances r = acoustic::cavity_resonances(l, c);
    info_text(2, "#%d: fz/p=%.0f/%.0f Hz, L=%.3f cm ", 1, r.fz, r.fp, l);
    return 2;
  }
  nc = std::min(nc, max_sets);
  message_line("Reading cavity pressures ...");
  std::vector<spectrum> p;
  std::vector<double> lc;
  try {
    for (int i = 0; i < nc; ++i) {
      if (!read_cal_set(i + 1)) {
        close_cal();
        char line[48];
        std::snprintf(line, sizeof line, "Set %d of %d cannot be read:", i + 1, nc);
        decide(0, 2, line, cal_path);
        return 0;
      }
      recorded_buffers = std::max(working_sweeps, 1);
      // Traces alternate between two colours, and only the first cavity redraws the axes, so all
      // the responses share one scale.
      plot_colour = i % 2 == 0 ? 12 : 9;
      plot_redraw = i == 0 ? 1 : 0;
      show_response(sum_a);
      p.push_back(recording_pressure(sum_a, working_sweeps, factor_f1, factor_f2, nb));
      if (p.back().empty()) {
        close_cal();
        return 0;
      }
      lc.push_back(cavity_length(p.back(), nb, c));
    }
  } catch (const std::bad_alloc&) {
    close_cal();
    decide(0, 1, "Can't allocate thev memory (pl)");
    return 0;
  }
  close_cal();
  for (int i = 0; i < nc; ++i) {
    const acoustic::resonances r = acoustic::cavity_resonances(lc[static_cast<size_t>(i)], c);
    info_text(2 + i, "#%d: fz/p=%.0f/%.0f Hz, L=%.3f cm ", i + 1, r.fz, r.fp,
              lc[static_cast<size_t>(i)]);
  }
  return solve_source(p, lc, nb);
}

int save_thevenin_source(const char* cal_name) {
  if (!computed.valid) return 0;
  char out[thev_name_size] = "";
  char shown_name[name_size];
  if (!with_extension(cal_name, "THS", shown_name, sizeof shown_name))
    plat::copy_text(shown_name, cal_name);
  set_decide_offset(-100, 40);
  // The writer is given out to fill, and that text is what offer_probe_fnf receives; shown_name
  // serves only the error message.
  const int failed = write_source_thev(cal_name, out, computed.src, computed.nb, computed.dc,
                                       computed.tc, computed.lc, computed.sr);
  int written = 0;
  if (failed) {
    decide(0, 2, "Error writing Thevenin source file", shown_name);
  } else {
    message_line("%s", "");
    show_source(1);
    offer_probe_fnf(out);
    written = 1;
  }
  set_decide_offset(0, 0);
  return written;
}

int view_thevenin(const char* path) {
  if (thevenin_procedure(path, path) != 1) return 0;
  char ths[name_size];
  if (!with_extension(path, "THS", ths, sizeof ths)) plat::copy_text(ths, path);
  if (decide(1, 2, "Save the file", ths)) save_thevenin_source(path);
  // Dropped whether or not it was saved. Declining to save is still a success, so the result is 1.
  computed.valid = false;
  return 1;
}

namespace {

// Fit check and calibration until this cavity is accepted; false when the operator left.
bool record_cavity() {
  // A calibration that is not accepted goes back to the fit check, since the probe may have to be
  // seated again. Leaving the fit check is the way out of the loop.
  for (;;) {
    if (!show_cal_stimulus(probe_settings.Calibrate) || !check_fit()) return false;
    plot_redraw = 1;
    refresh_plot();
    show_cal_stimulus(probe_settings.Calibrate);
    if (calibrate_run("P")) return true;
  }
}

int probe_session(bool single) {
  if (dsp_init() != 0) return 0;
  show_status(single ? "Cavity  " : "Probe   ");
  probe_settings.rate = nearest_rate(probe_settings.rate);
  probe_mode = 1;
  cavity_counter = 0;
  cal_file_name[0] = 0;
  options_items[1].enabled = 0;  // "&Hearing Options..."
  options_items[3].enabled = 0;  // "&Tone Options..."
  if (apply_probe_settings()) {
    // Has to follow apply_probe_settings, so that the settings cannot replace the single cavity.
    if (single) cavity_total = 1;
    // The setting is in thousandths of a pascal: 200 with MP = 0.05 and AD = 3000 gives 30 counts.
    // The range is limited before the conversion to int, and a value that is not finite gives 0.
    const double limit = probe_settings.limit * 0.001 * working_sensitivities.MP *
                         working_sensitivities.AD;
    artifact_limit = std::isfinite(limit) ? static_cast<int>(std::clamp(limit, 0.0, 2e9)) : 0;
    flush_lines();
    draw_box(&message_panel);
    start_ticks = plat::clock_ms();
    bool complete = true;
    while (complete && cavity_counter < cavity_total) complete = record_cavity();
    // Runs on the temporary file, before the question about saving, so the operator can judge the
    // source first. A failed fit does not prevent the recording from being kept.
    if (complete && !single) thevenin_procedure(temp_cal_name, cal_file_name);
    if (complete && decide(1, 2, "Save the file", cal_file_name)) {
      if (plat::rename_file(temp_cal_name, cal_file_name) != 0) {
        decide(0, 3, "Can't rename file!", temp_cal_name, cal_file_name);
      } else {
        // The serial number moves on and the load and source files are written only after the
        // rename has succeeded, so an unsaved test uses up no number and leaves no files that
        // refer to it.
        serials[serial_probe_cal] += 1;
        write_count_file();
        save_pending_load();
        if (!single) save_thevenin_source(cal_file_name);
      }
    }
  }
  // A file left open by a test that was not finished is closed as it stands.
  close_cal_output();
  // Reached on every path after the menu rows were disabled, so an abandoned session leaves no
  // load or source that a later save could pick up.
  discard_pending_load();
  computed.valid = false;
  // A cavity is no ear: the next hearing test calibrates first.
  cal_file_name[0] = 0;
  options_items[1].enabled = 1;
  options_items[3].enabled = 1;
  probe_mode = 0;
  show_status("        ");
  return 0;
}

}  // namespace

int probe_test() { return probe_session(false); }
int cavity_test() { return probe_session(true); }

}  // namespace vesk
