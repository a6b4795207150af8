/*
 * Records a calibration: plays the stimulus on one channel, averages pairs of recorded buffers
 * that pass the artifact check, shows the result and stores it once the operator accepts.
 * calibrate_run drives the sequence: calibrate_source starts the transfer, collects the pairs and
 * folds both sums into sum_a, and write_calibration then stores sum_a. The steps share their state
 * through globals, so their order matters: cal_remaining goes in as the pairs wanted and comes out
 * of acquire_sets as the pairs accepted, which later steps use as their divisor and count.
 */
#include "vesk/calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "dsp/file_names.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "framework/menu.h"
#include "framework/text_scope.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "vesk/calfiles.h"
#include "vesk/fitcheck.h"
#include "vesk/layout.h"
#include "vesk/plots.h"
#include "vesk/probe.h"
#include "vesk/settings.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"
#include "vesk/tone.h"

namespace vesk {

const char temp_cal_name[] = "out.cal";
transfer_record transfer_records[2];
// Pairs still wanted before a recording, pairs accepted after it. One pair is two buffers, so the
// averages and the file count 2 * cal_remaining.
int cal_remaining = 0;
int cal_sweeps = 0;
// Despite the name these are milliseconds of plat::clock_ms; the difference divided by 1000 gives
// the seconds stored in the file.
int64_t start_ticks = 0;

namespace {

// A width of zero or less, as before the font is measured, falls back to 8 pixels.
int cw() { return ui_settings.char_width > 0 ? ui_settings.char_width : 8; }

// Where the counters of the sweep panel stand.
int counter_x = 0;
// Set by draw_sweep_panel, which must therefore run before show_counters.
int remaining_y = 0;

// The attribute lets the compiler check the arguments against the format; it stands on a separate
// declaration because GCC refuses it in this place on a definition.
void panel_text_at(int x, int y, const char* format, ...) __attribute__((format(printf, 3, 4)));
void panel_text_at(int x, int y, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vbox_printf(message_panel, x, y, format, args);
  va_end(args);
}

void show_counters(int accepted, int buffers) {
  panel_text_at(counter_x, remaining_y, "%2d", cal_remaining - accepted);
  panel_text_at(counter_x, remaining_y + ui_settings.line_height, "%d / %d  ", 2 * accepted,
                buffers);
}

// A buffer of the transfer into dst as npts floats; the transfer starts again at once.
void take_buffer(float* dst) {
  // The sums arrive as 32-bit integers in 16-bit halves, so npts = 1024 needs 2048 words, exactly
  // the space of 1024 floats. They are read before the restart, so that a new buffer can't mix
  // with the finished one.
  dsp_read(board_base + 2 * buffer_capacity, 2 * npts, reinterpret_cast<uint16_t*>(dst));
  dsp_run(1);
  dsp_run(0);
  // Converts in place: each integer is copied out before the float of the same size overwrites it.
  // Magnitudes above 2^24 are rounded to float precision.
  for (int i = 0; i < npts; ++i) {
    int32_t sum;
    std::memcpy(&sum, dst + i, sizeof sum);
    dst[i] = static_cast<float>(sum);
  }
}

// The signal and noise spectra of the pairs accepted so far.
void show_pair_spectra(int accepted) {
  const probe_settings_record& p = probe_settings;
  sum_spectrum(sum_a, sum_b, 1, 2 * accepted);
  spectrum_plot(p.FFTkHz, p.FFTdB, p.FFTref, 11, 1);
  sum_spectrum(sum_a, sum_b, 0, 2 * accepted);
  spectrum_plot(p.FFTkHz, p.FFTdB, p.FFTref, 13, 0);
  set_text_colors(15, 1);
}

bool strictly_inside(const ui_box& b, int x, int y) {
  return x > b.left && x < b.right && y > b.top && y < b.bottom;
}

// The upper bound of 2000000000 stays within a 32-bit int, so the narrowing can't overflow.
int clamp_limit(long v) { return static_cast<int>(std::clamp<long>(v, 0, 2000000000L)); }

}  // namespace

int draw_sweep_panel(int* x, int* y) {
  const ui_box& b = message_panel;
  const int lh = ui_settings.line_height;
  flush_lines();
  draw_box(&message_panel);
  const int left = b.left + 4;
  panel_text_at(left, b.top + lh, "Sweep Sets");
  panel_text_at(left, b.top + 2 * lh, "Remaining = %2d (%2d)", cal_remaining, cal_sweeps);
  panel_text_at(left, b.top + 3 * lh, "Accepted =  ");
  // "Accepted =  " and "Remaining = " are both 12 characters long, so one x serves both counters.
  counter_x = left + 12 * cw();
  remaining_y = b.top + 2 * lh;
  if (x) *x = counter_x;
  if (y) *y = remaining_y;
  return b.top + 3 * lh;
}

// Moves the artifact limit while recording; keys without a case leave it alone. With a peak of
// 101, Home gives trunc(80.8) = 80 and End gives trunc(101.5) = 101. The meter's copy of the limit
// is recomputed with the working sensitivities, or is 0 when their product isn't positive.
void limit_keys(int event) {
  if (!(event & ev_extended)) return;
  long limit = artifact_limit;
  switch (event) {
    case ev_home: limit = static_cast<long>(std::trunc(0.8 * meter.peak)); break;
    case ev_end: limit = static_cast<long>(std::trunc(meter.peak + 0.5)); break;
    case ev_left: limit -= 2; break;
    case ev_right: limit += 2; break;
    case ev_ctrl_left: limit -= 20; break;
    case ev_ctrl_right: limit += 20; break;
    default: return;
  }
  artifact_limit = clamp_limit(limit);
  const double s = static_cast<double>(working_sensitivities.AD) * working_sensitivities.MP;
  meter.limit_mpa = s > 0 ? artifact_limit * 1000.0 / s : 0.0;
  draw_meter();
}

// Returns the buffers taken, rejected ones included, or a negative number when the run was
// aborted. Every way out sets cal_remaining to the accepted count, which also ends both loops, so
// the negation happens at most once per run.
int acquire_sets() {
  draw_sweep_panel(nullptr, nullptr);
  std::vector<float> pair(3 * static_cast<size_t>(npts));
  float* const first = pair.data();
  float* const second = first + npts;
  float* const difference = second + npts;
  int accepted = 0;
  int buffers = 0;
  bool pending = false;
  show_counters(0, 0);
  while (accepted < cal_remaining) {
    bool busy = false;
    if (dsp_poll() > 0) {
      // Starts at 1 so that a buffer is taken only when dsp_status reports nothing left.
      int16_t left = 1;
      dsp_status(&left);
      if (left <= 0) {
        busy = true;
        if (!pending) {
          take_buffer(first);
          pending = true;
        } else {
          take_buffer(second);
          for (int i = 0; i < npts; ++i) difference[i] = first[i] - second[i];
          // A pair whose two buffers differ by more than noise holds an artifact: neither
          // buffer reaches the sums.
          if (!artifact_check(difference)) {
            for (int i = 0; i < npts; ++i) {
              sum_a[i] += first[i];
              sum_b[i] += second[i];
            }
            ++accepted;
            show_pair_spectra(accepted);
          }
          // Accepted or not, the pair is used up and the next buffer starts a new one. After 3
          // accepted pairs and 1 rejected pair the panel shows "6 / 8".
          pending = false;
        }
        ++buffers;
        show_counters(accepted, buffers);
      }
    }
    while (accepted < cal_remaining && poll_event()) {
      busy = true;
      const int e = get_event();
      if (e == ev_escape || e == ev_quit) {
        cal_remaining = accepted;
        // The extra -1 keeps an abort before the first buffer distinct from zero: 0 becomes -1, 7
        // becomes -8.
        buffers = -buffers - 1;
      } else if (e == ev_left_click) {
        int x, y;
        get_mouse(&x, &y);
        if (strictly_inside(message_panel, x, y) && ui_settings.line_height > 0) {
          // With a line height of 16, a click 16 to 31 pixels below the top ends the recording and
          // keeps the accepted pairs; one at 32 to 47 pixels aborts it.
          const int row = (y - message_panel.top) / ui_settings.line_height;
          if (row == 1) {
            cal_remaining = accepted;
          } else if (row == 2) {
            cal_remaining = accepted;
            buffers = -buffers - 1;
          }
        }
      } else {
        limit_keys(e);
      }
    }
    if (!busy && accepted < cal_remaining) {
      if (quit_requested()) {
        cal_remaining = accepted;
        buffers = -buffers - 1;
        break;
      }
      wait_input(1);  // until input comes or the next look at the transfer
    }
  }
  // take_buffer restarted the transfer after the last buffer, so it has to be stopped here.
  dsp_run(1);
  return buffers;
}

// Any nonzero channel means B. The transfer is stopped during setup and started only after both
// channels have been sent; a failed dsp_setup returns 0 before anything is sent.
int play_calibration(int channel) {
  channel = channel ? 1 : 0;
  clear_sums();
  dsp_run(1);
  recorded_buffers = cal_sweeps;
  if (dsp_setup(2, npts, probe_settings.cal_skps, 0) != 0) return 0;
  attenuation = probe_settings.Atten;
  send_stim(1 - channel, stim_buf, npts);  // cleared: silence
  set_attenuation();
  send_stim(channel, stim_buf, npts);
  dsp_run(0);
  show_calibration_message(channel ? "Calibrate channel B ..." : "Calibrate channel A ...");
  return 1;
}

int finish_average(int colour, int redraw) {
  plot_colour = colour;
  plot_redraw = redraw;
  // Leaves the total of all accepted buffers in sum_a, which write_calibration stores. It must run
  // once per recording, as a second call would add sum_b again.
  for (int i = 0; i < npts; ++i) sum_a[i] += sum_b[i];
  current_panel = &response_panel;
  set_text_colors(response_panel.fg, response_panel.bg);
  // The waveform is given single sweeps, the spectrum below whole buffers: 4 pairs of 16 sweeps
  // make 128 and 8.
  plot_waveform(2 * cal_remaining * cal_sweeps, sum_a, npts, plot_redraw, 0);
  // The readouts tell what was recorded: the statistics of the average just drawn.
  cal_readouts();
  const int k = response_spectrum(sum_a, 2 * cal_remaining, 1);
  if (k == 0) return 0;
  spectrum_plot(probe_settings.FFTkHz, probe_settings.FFTdB, probe_settings.FFTref, colour,
                redraw);
  return k;
}

int calibrate_source(int channel) {
  channel = channel ? 1 : 0;
  if (!play_calibration(channel)) return 0;
  const int n = acquire_sets();
  // Stopped before any pair was accepted: there is nothing to average.
  if (n <= 0 || cal_remaining < 1) return 0;
  const int k = finish_average(channel == 0 ? 12 : 9, 1);
  transfer_record& rec = transfer_records[channel];
  rec.rate = rate;
  rec.count = k;
  rec.data.assign(spec_amplitudes, spec_amplitudes + (k > 0 ? k : 0));
  if (kept_average) std::copy(sum_a, sum_a + npts, kept_average);
  source_transfer(&rec);
  return 1;
}

// Stores the recording in the temporary file. An ear's file is created and closed in one call; a
// probe calibration's stays open between cavities, and later calls append to it. cavity_counter
// advances only on success, so a failed cavity can be recorded again under the same number.
int write_calibration() {
  const bool append = probe_mode && cavity_counter > 0;
  // Taken before the new set is written, as the length to cut the file back to if that write
  // fails.
  const long before = append ? cal_output_size() : 0;
  bool ok = before >= 0;
  if (!append) {
    std::remove(temp_cal_name);
    ok = probe_mode ? create_cal(temp_cal_name, "PROBE_CAL", cavity_total)
                    : create_cal(temp_cal_name, "HEAR_CAL", 1);
  }
  working_sweeps = cal_sweeps;
  ok = ok && write_cal_set(2 * cal_remaining, sum_a);
  // With 4 cavities the counter stands at 3 for the last one, and 3 + 1 >= 4 closes the file.
  const bool last = !probe_mode || cavity_counter + 1 >= cavity_total;
  if (ok && last) {
    char date[cal_mesg_size];
    cal_date_text(date);
    ok = end_cal(date, round_to_int((plat::clock_ms() - start_ticks) / 1000.0));
  }
  if (ok) {
    if (probe_mode) ++cavity_counter;
    return 1;
  }
  // Nothing of this run stays in the file; what was written before it does.
  bool kept = false;
  if (append) {
    kept = reopen_cal(temp_cal_name, before, cavity_counter) != 0;
  } else {
    close_cal_output();
    std::remove(temp_cal_name);
  }
  decide(0, 3, "Can't write the calibration file", temp_cal_name,
         append ? (kept ? "The cavities recorded before are kept." : "The file is damaged.")
                : "Nothing was written.");
  return 0;
}

// Returns 1 when a calibration is in force or this one was accepted and written. cal_file_name
// carries that state between calls: it is filled before recording and emptied again on every
// failure after that. In probe mode a name already set doesn't skip the run, since each cavity
// needs its own recording.
int calibrate_run(const char* kind) {
  if (cal_file_name[0] == 0) {
    int which;
    if (std::strcmp(kind, "H") == 0) which = serial_hearing_cal;
    else if (std::strcmp(kind, "P") == 0) which = serial_probe_cal;
    else return 0;
    char name[64];
    dated_file_name(kind, "CAL", name, &serials[which]);
    plat::copy_text(cal_file_name, name);
  } else if (!probe_mode) {
    return 1;  // the existing calibration stays in force
  }
  // The sums and stimulus views hold cal_points_max samples: a longer buffer would run
  // one view into the next.
  if (npts < 1 || npts > cal_points_max) {
    char line[80];
    std::snprintf(line, sizeof line, "Size of Token %d: at most %d samples.", npts,
                  cal_points_max);
    decide(0, 2, "Can't calibrate:", line);
    cal_file_name[0] = 0;
    return 0;
  }
  // Set anew for each run, because acquire_sets lowers cal_remaining when stopped early.
  cal_remaining = probe_settings.cal_sets;
  cal_sweeps = probe_settings.cal_swps;
  meter_setup("Limit");
  draw_meter();
  flush_lines();
  draw_box(&info_panel);

  if (!calibrate_source(0)) {
    decide(0, 2, "Calibration has been aborted", "Press any key or mouse, back to Checkfit");
    cal_file_name[0] = 0;
    return 0;
  }
  const int width = ui_settings.field_width;
  ui_settings.field_width = 40;
  show_calibration_message("Finished recording calibration data.");
  ui_settings.field_width = width;

  load_after_calibration(cal_file_name);

  plot_colour = 15;
  flush_lines();
  draw_box(&message_panel);
  if (decide(1, 3, "Accept the Check Fit and Calibration?", "Yes: continue with test         ",
             "No:  redo CheckFit and Calibrate")) {
    if (write_calibration()) {
      // In a probe or cavity test the load file waits for the test's own save.
      if (!probe_mode) save_pending_load();
      return 1;
    }
  }
  // Reached when the operator declines and also when the write fails, so no load outlives a
  // calibration that wasn't stored.
  discard_pending_load();
  cal_file_name[0] = 0;
  return 0;
}

}  // namespace vesk
