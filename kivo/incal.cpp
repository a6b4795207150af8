/*
 * Measures, loads or reuses the transfers of both sources and keeps them in step with the averaged
 * responses and cal_file_name. calibrate_cavities alternates a fit check with calibrate_sources,
 * which takes a file, the calibration in memory or a new measurement. A measurement sends the
 * stimulus, averages into sum_a and sum_b and derives source_xfer from their sum, source 0 before
 * source 1. cal_file_name also marks that a calibration is in force, so calibrate_sources empties
 * it after an aborted or declined measurement. recalibrate measures in the same way within a run,
 * but brings the old calibration back on an abort.
 */
#include "kivo/incal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "dsp/file_names.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "framework/menu.h"
#include "kivo/calfiles.h"
#include "kivo/dpoae_average.h"
#include "kivo/fitcheck.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/menus.h"
#include "kivo/paramlist.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/source_transfer.h"
#include "kivo/spectrum.h"
#include "kivo/startup.h"
#include "kivo/stimulus.h"
#include "platform/crt.h"

namespace kivo {

char remembered_cal_file[128] = "";
int cal_cavities = 1;
int in_test = 0;
int cal_sources = 2;

namespace {

dpoae_settings_record& D = dpoae_settings;

// Source 1's response while source 2 is measured.
std::vector<int32_t> first_response;

// The transfers in force before a calibration began: a calibration that is declined or
// aborted leaves them (and the name they belong to) as they were.
struct saved_calibration {
  // The vectors own copies of the data, because restore_calibration frees the live arrays before
  // it fills them again.
  struct record {
    int16_t bins = 0;
    int32_t rate = 0;
    std::vector<float> magnitude, phase;
  } source[2];
  char name[cal_name_size] = "";
};

saved_calibration save_calibration() {
  saved_calibration s;
  for (int k = 0; k < 2; ++k) {
    const source_transfer_record& r = source_xfer[k];
    s.source[k].bins = r.bins;
    s.source[k].rate = r.rate;
    if (r.bins > 0 && r.magnitude && r.phase) {
      s.source[k].magnitude.assign(r.magnitude, r.magnitude + r.bins);
      s.source[k].phase.assign(r.phase, r.phase + r.bins);
    } else {
      // A record that lacks either array is saved with no bins, so the restore leaves it empty.
      s.source[k].bins = 0;
    }
  }
  plat::copy_text(s.name, cal_file_name);
  return s;
}

// Replaces both transfer records and the name with the saved ones. The arrays come from malloc
// because every release of them in this code goes through free.
void restore_calibration(const saved_calibration& s) {
  for (int k = 0; k < 2; ++k) {
    source_transfer_record& r = source_xfer[k];
    const auto& from = s.source[k];
    std::free(r.magnitude);
    std::free(r.phase);
    r.magnitude = r.phase = nullptr;
    r.bins = 0;
    r.rate = from.rate;
    if (from.bins <= 0) continue;
    r.magnitude = static_cast<float*>(std::malloc(sizeof(float) * from.bins));
    r.phase = static_cast<float*>(std::malloc(sizeof(float) * from.bins));
    if (!r.magnitude || !r.phase) {
      std::free(r.magnitude);
      std::free(r.phase);
      // When memory runs out the record stays at zero bins with null arrays, which
      // sources_calibrated reports as not calibrated.
      r.magnitude = r.phase = nullptr;
      continue;
    }
    std::copy(from.magnitude.begin(), from.magnitude.end(), r.magnitude);
    std::copy(from.phase.begin(), from.phase.end(), r.phase);
    // The bin count is set last, so a nonzero count here means that both arrays are filled.
    r.bins = from.bins;
  }
  plat::copy_text(cal_file_name, s.name);
}

void clear_transfers() {
  for (source_transfer_record& r : source_xfer) {
    std::free(r.magnitude);
    std::free(r.phase);
    r = {};
  }
}

// The calibration parameters of what the sums hold now, for the file.
void set_cal_parameters() {
  cal_params.nadc = nchan >= 2 ? 2 : 1;
  cal_params.ncav = std::max(cal_cavities, 1);
  cal_params.nsrc = std::clamp(cal_sources, 1, 2);
  // The set count is read from sweep_sets at the time of the call, so this runs after the
  // averaging and before the file is written.
  cal_params.cal_sets = std::max(sweep_sets, 1);
  cal_params.attn = out_atten_db;
}

// A file name through the Open dialog's picker, else typed into the prompt box.
bool choose_cal_file(char* name, int size) {
  plat::copy_text(o_file_name, "*.CAL");
  if (list_file_picker) {
    if (list_file_picker(nullptr) != 27) return false;
    plat::copy_text(name, static_cast<size_t>(size), o_file_name);
    return true;
  }
  char text[cal_name_size] = "";
  // The limit of cal_name_size - 1 characters leaves room for the terminating zero. A cancelled
  // edit and a name that is empty after trimming both count as no choice.
  if (prompt_edit(nullptr, "Calibration file: ", cal_name_size - 1, text) <= 0) return false;
  trim_trailing(text);
  if (!text[0]) return false;
  plat::copy_text(name, static_cast<size_t>(size), text);
  plat::copy_text(o_file_name, text);
  return true;
}

// A failed write is reported but not returned: the callers go on with the calibration in memory.
// mode is the cavity index in calibrate_sources and 0 in recalibrate.
void write_calibration(int mode) {
  set_cal_parameters();
  if (write_cal_file(cal_file_name, mode) != 0)
    decide(0, 4, "The calibration could not be written to", cal_file_name, cal_file_problem(),
           "It stays in force for this test.");
}

// The two responses of the calibration in force, for a test that reuses it.
struct kept_responses {
  std::vector<int32_t> a, b;
  int sets = 0, sweeps = 0;
} kept;

// Expects source 1's response in sum_a and source 2's in sum_b. The set and sweep counts are kept
// too, since the plots divide the sums by them.
void keep_responses() {
  kept.a.assign(sum_a, sum_a + npts);
  kept.b.assign(sum_b, sum_b + npts);
  kept.sets = sweep_sets;
  kept.sweeps = sweeps_per_buffer;
}

void restore_responses() {
  // Does nothing when the record length has changed since the responses were kept, or when none
  // are kept; the transfers in memory can still be used then.
  if (kept.a.size() != static_cast<size_t>(npts) || kept.b.size() != kept.a.size()) return;
  std::copy(kept.a.begin(), kept.a.end(), sum_a);
  std::copy(kept.b.begin(), kept.b.end(), sum_b);
  sweep_sets = kept.sets;
  sweeps_per_buffer = kept.sweeps;
}
}  // namespace

void forget_calibration() {
  clear_transfers();
  cal_file_name[0] = 0;
  // The kept responses go with the transfers, so that a later reuse cannot show responses of a
  // forgotten calibration. remembered_cal_file is left alone.
  kept = {};
}

// Every record must be complete, whatever cal_sources says.
bool sources_calibrated() {
  for (const source_transfer_record& r : source_xfer)
    if (r.bins <= 0 || !r.magnitude || !r.phase || r.rate <= 0) return false;
  return true;
}

int next_cal_name(char* name) {
  // A local copy of the counter: the search for a free name does not advance dpoae_counter. The
  // second search below goes on from the serial the first one left.
  int serial = dpoae_counter;
  if (dated_file_name("D", "DAT", name, &serial) != 0) {
    set_extension(name, "CAL", 64);
    return 1;
  }
  set_extension(name, "CAL", 64);
  if (!plat::file_exists(name)) return 0;
  return dated_file_name("D", "CAL", name, &serial);
}

int show_panel_status(const char* text) {
  panel_foot(text);
  return poll_event();
}

void show_cal_panel(int cavity) {
  const int lh = ui_settings.line_height;
  // Rows are one and a half line heights apart. With a line height of 16 the first lies 24 pixels
  // below the panel's top and the second 48. cavity counts from 0 and is shown from 1.
  int y = condition_panel.top + lh + lh / 2;
  const int step = lh + lh / 2;
  char line[160];
  if (probe_mode)
    std::snprintf(line, sizeof line, "Cavity #%d of %d", cavity + 1, cal_cavities);
  else
    std::snprintf(line, sizeof line, "DPOAE Calibration");
  panel_line(y, "%s", line);
  y += step;
  panel_line(y, "Stimulus: %-13s Attenu: %4.1f dB", current_stim_name,
             static_cast<double>(out_atten_db));
  y += step;
  if (cal_file_name[0]) panel_line(y, "Calibration file: %-13s ", cal_file_name);
  show_panel_status("Checking Microphone Fit ..............");
}

// A nonzero clear starts a new plot; zero draws over the one already there. The two panel pointers
// are redirected for the drawing and put back at the end, while plot_color stays at colour for the
// caller.
int show_source_response(int colour, int clear, const int* response) {
  plot_color = colour;
  int e = npts;
  ui_box* saved = current_plot_panel;
  ui_box* saved_spectrum = recal_spectrum_panel;
  // During a run's re-calibration the small stimulus panels take the plots, and the waveform is
  // cut to the scope setting, from 1 sample up to the record length.
  if (condition_state == -2) {
    e = std::min(npts, std::max(dpoae_settings.scope, 1));
    current_plot_panel = &stimulus_panel;
    recal_spectrum_panel = &stimulus_spectrum_panel;
  } else {
    current_plot_panel = &plot_panel;
  }
  const int sets = std::max(sweep_sets, 1);
  // The response is the sum of the A and B averages, hence the factor 2. With 4 sets of 8 sweeps
  // the divisor is 2 * 4 * 8 = 64. Both counts are raised to at least 1 so that it cannot become
  // zero.
  const int divisor = 2 * sets * std::max(sweeps_per_buffer, 1);
  const int32_t* r = reinterpret_cast<const int32_t*>(response);
  if (clear) {
    draw_box(current_plot_panel);
    if (plot_average(divisor, r, e, 1))
      draw_x_labels(0, e * 1000.0 / std::max(sample_rate, 1), 1, "ms");
  } else {
    // Drawn over the first source's response on its scale: that response is plotted
    // again first (it is in sum_a whenever the second source's is shown).
    plot_color = 12;
    if (r != sum_a && plot_average(divisor, sum_a, e, 1)) {
      plot_color = colour;
      plot_average(divisor, r, e, 0);
    }
  }
  const int bins = response_spectrum(r, 2 * sets, 1);
  if (bins > 0)
    plot_spectrum_db(teoae_settings.FFTkHz, teoae_settings.FFTdB, teoae_settings.FFTref, colour,
                     clear);
  current_plot_panel = saved;
  recal_spectrum_panel = saved_spectrum;
  plot_color = colour;
  return bins;
}

// Source 0 clears the panels and source 1 is drawn over it, so the calls go in that order. When
// the spectrum yields no bins the transfer record is left as it was.
void derive_source_transfer(int source) {
  const int32_t* response = source == 0 ? sum_a : sum_b;
  const int bins = show_source_response(source == 0 ? 12 : 9, source == 0,
                                        reinterpret_cast<const int*>(response));
  if (bins > 0) source_transfer(&source_xfer[source], bins);
}

void cal_stim_output(int source) {
  clear_sums();
  clear_input();
  dsp_run(1);
  dsp_setup(2, npts, 1, 0, sweeps_per_buffer);
  // The silent source goes first, while the staging buffer is still cleared; after the stimulus
  // has been staged this call would no longer send silence.
  send_stim(1 - source, 1, 1.0, 0);  // the cleared staging buffer: silence
  mode_headroom(0);
  send_stim(source, 1, 1.0, 0);
  dsp_run(1);
  dsp_run(0);
  char text[48];
  std::snprintf(text, sizeof text, "Calibrating source %d ...", source + 1);
  show_panel_status(text);
}

// Both sources are averaged in the same two sums, so source 0's response is parked in
// first_response until source 1 is done. Source 1 therefore has to follow source 0.
int calibrate_source(int source) {
  cal_stim_output(source);
  spectrum_range_khz = D.FFTkHz;
  cal_mode = 1;
  const int rc = average_condition();
  // An abort and an average without any sets end alike. The set count goes back to the setting, so
  // the next attempt does not start from what the averaging left.
  if (rc <= 0 || sweep_sets <= 0) {
    sweep_sets = D.sets;
    return 0;
  }
  // The stability check needs A and B apart, so it comes before the addition that overwrites sum_a
  // with their sum.
  stim_stability(1, sum_a, sum_b, npts);
  add_saturated(sum_a, sum_b, npts);  // the response is A + B
  if (source == 0) {
    first_response.assign(sum_a, sum_a + npts);
  } else {
    // Afterwards sum_a holds source 1's response and sum_b source 2's, the layout that
    // derive_source_transfer and keep_responses rely on. A parked response of another length is
    // not copied back.
    std::copy(sum_a, sum_a + npts, sum_b);
    if (first_response.size() == static_cast<size_t>(npts))
      std::copy(first_response.begin(), first_response.end(), sum_a);
    first_response.clear();
    first_response.shrink_to_fit();
  }
  derive_source_transfer(source);
  return 1;
}

// Does not undo a failure: the transfers may already have changed when 0 is returned, so the
// caller saves them first. The responses are kept so that a later test can reuse them.
int use_calibration_file(const char* path) {
  if (read_cal_file(path, 0) == 0) return 0;
  show_cal(path, 1);
  // The stimulus the file holds was played through the file's attenuation.
  set_atten(cal_params.attn);
  derive_source_transfer(0);
  derive_source_transfer(1);
  keep_responses();
  return sources_calibrated() ? 1 : 0;
}

// Tries three ways in turn: a file when file_flag is set, the calibration in memory when a DPOAE
// test finds it named, and otherwise a measurement. Only a positive result lets calibrate_cavities
// move to the next cavity.
int calibrate_sources(int cavity) {
  if (file_flag) {
    char name[cal_name_size] = "";
    if (!choose_cal_file(name, sizeof name)) return 0;
    if (!plat::file_exists(name)) {
      decide(0, 2, "Can't open calibration file", name);
      return 0;
    }
    decide(-2000, 2, "Reading calibration file", name);
    const saved_calibration before = save_calibration();
    if (!use_calibration_file(name)) {
      // A file that cannot be used leaves no calibration of it in force.
      restore_calibration(before);
      // The restore also brings the old name back. Emptying it afterwards keeps the old transfers
      // in memory but makes the next DPOAE pass measure instead of reusing them.
      cal_file_name[0] = 0;
      return 0;
    }
    plat::copy_text(cal_file_name, name);
    if (!probe_mode) plat::copy_text(remembered_cal_file, cal_file_name);
    return 1;
  }
  if (!probe_mode && cal_file_name[0]) {
    if (sources_calibrated()) {  // the calibration in memory is reused
      restore_responses();
      return 1;
    }
    // A name without complete transfers cannot be reused, so it is dropped and the sources are
    // measured.
    cal_file_name[0] = 0;
  }
  const saved_calibration before = save_calibration();
  if (!probe_mode) {
    char name[64];
    // The result is not needed here: a name that could not be made free contains "##", which is
    // tested before the file is written. In probe mode calibrate_cavities has already set the
    // name.
    next_cal_name(name);
    plat::copy_text(cal_file_name, name);
  }
  show_cal_panel(cavity);
  sweep_sets = D.sets;
  // At least one sweep, as the count goes to the DSP setup and into the plot's divisor.
  sweeps_per_buffer = std::max<int>(D.cal_swps, 1);
  set_atten(out_atten_db);
  draw_meter_labels("Artifact", "Limit");
  draw_artifact_meter();
  for (int s = 0; s < std::clamp(cal_sources, 1, 2); ++s) {
    if (calibrate_source(s)) continue;
    decide(0, 2, "Calibration has been aborted", "Press key or click mouse to return to Checkfit");
    restore_calibration(before);
    cal_file_name[0] = 0;
    return -1;
  }
  show_panel_status("Finished both channels.");
  plot_color = 15;
  // With a positive checkfit_time no question is asked and the calibration counts as accepted.
  int accept = 1;
  if (!(checkfit_time > 0))
    accept = decide(1, 3, "Accept the Calibration ?", "Yes: Continue with Test         ",
                    "No:  Redo CheckFit and Calibrate");
  draw_box(&averaging_panel);
  draw_box(&condition_panel);
  if (accept != 1) {
    // A declined calibration is not in force: the fit check's "&Test" cannot reuse it.
    restore_calibration(before);
    cal_file_name[0] = 0;
    return 0;
  }
  // Kept after the question, so a declined measurement never replaces the responses of the last
  // accepted one.
  keep_responses();
  if (std::strstr(cal_file_name, "##")) {
    decide(0, 3, "No dated name is free for the calibration file today:", cal_file_name,
           "It stays in force for this test without a file.");
  } else {
    write_calibration(cavity);
  }
  if (in_test && !probe_mode) plat::copy_text(remembered_cal_file, cal_file_name);
  return 1;
}

// One pass is a fit check followed by calibrate_sources. A pass that is declined or aborted
// repeats the same cavity from the fit check: with 3 cavities and the second declined once, the
// passes run over cavities 0, 1, 1 and 2.
int calibrate_cavities() {
  if (probe_mode) {
    char name[64];
    int serial = probe_counter;
    // The probe's name is made once before the loop, so the cavities share one file; several
    // cavities give it the extension PRB, a single one CAL.
    dated_file_name("P", cal_cavities > 1 ? "PRB" : "CAL", name, &serial);
    plat::copy_text(cal_file_name, name);
  } else if (std::strcmp(cal_file_name, remembered_cal_file) != 0) {
    // The name in force is not the DPOAE calibration this module left in memory (a probe
    // test's, or none): the sources are calibrated anew.
    cal_file_name[0] = 0;
  }
  if (quit_requested()) {
    cal_file_name[0] = 0;
    return 0;
  }
  int completed = 0;
  int cavity = 0;
  for (;;) {
    load_show_stim(D.calibrate);
    set_atten(D.chk_atten);
    show_cal_panel(cavity);
    if (!check_fit()) {
      show_panel_status("Calibration Aborted.        ");
      break;
    }
    refresh_plot();
    load_show_stim(D.calibrate);
    // The fit check runs at chk_atten and the calibration at atten, so the attenuation is set
    // again between them.
    set_atten(D.atten);
    current_plot_panel = &plot_panel;
    const int rc = calibrate_sources(cavity);
    if (rc > 0) {
      ++completed;
      ++cavity;
      if (cavity >= std::max(cal_cavities, 1)) return 1;
    }
    if (quit_requested()) {
      if (rc > 0) return 1;
      break;
    }
  }
  // A probe sequence that ends early removes the file its finished cavities were written to, since
  // it would hold only some of them.
  if (completed > 0 && probe_mode && cal_file_name[0]) std::remove(cal_file_name);
  cal_file_name[0] = 0;
  return 0;
}

void recalibrate() {
  // Taken before the name is emptied, so that an abort brings back the name as well as the
  // transfers.
  const saved_calibration before = save_calibration();
  cal_file_name[0] = 0;
  load_show_stim(D.calibrate);
  set_atten(D.chk_atten);
  {
    ui_box* saved = current_plot_panel;
    ui_box* saved_spectrum = recal_spectrum_panel;
    current_plot_panel = &stimulus_panel;
    recal_spectrum_panel = &stimulus_spectrum_panel;
    // The result is ignored: the measurement follows in any case. The check is drawn in the small
    // stimulus panels, which leaves the run's plot panel alone.
    check_fit();
    current_plot_panel = saved;
    recal_spectrum_panel = saved_spectrum;
  }
  load_show_stim(D.calibrate);
  set_atten(D.atten);
  sweeps_per_buffer = std::max<int>(D.cal_swps, 1);
  draw_box(&condition_panel);
  set_atten(out_atten_db);
  sweep_sets = D.sets;
  // The && keeps the order and skips source 1 when source 0 was aborted.
  if (calibrate_source(0) && calibrate_source(1)) {
    keep_responses();
    char name[64];
    if (next_cal_name(name) == 0) {
      plat::copy_text(cal_file_name, name);
      write_calibration(0);
    } else {
      decide(0, 3, "No dated name is free for the calibration file today:", name,
             "The new calibration stays in force without a file.");
      plat::copy_text(cal_file_name, "");
    }
    if (in_test) plat::copy_text(remembered_cal_file, cal_file_name);
  } else {
    // An aborted re-calibration leaves the run with the calibration it had.
    restore_calibration(before);
  }
  // Gives the DSP the run's own sweeps, skips and ramp again, in place of the values
  // cal_stim_output set up. cal_mode is cleared here because calibrate_source leaves it at 1.
  sweeps_per_buffer = std::max(dpoae_work.sweeps, 1);
  dsp_run(1);
  dsp_setup(2, npts, D.skips, D.ramp_samples, sweeps_per_buffer);
  cal_mode = 0;
}

}  // namespace kivo
