/*
 * Averages one condition from buffer pairs until enough pairs are accepted, a stop rule is met or
 * the user ends it. average_condition polls buffer_ready, has read_sweep_buffer fill half A or
 * half B, and after B either adds the pair to sum_a and sum_b or takes it back with unwrite_pair.
 * The transfer functions hide whether a buffer comes from the board or a recording, so one loop
 * serves the three input modes. They share continuous_now and condition_buffers, which
 * average_condition sets before the first read, and end_condition_io must follow the loop to stop
 * the transfer or settle the sync word.
 */
#include "kivo/dpoae_average.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "dsp/file_names.h"
#include "dsp/iir.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "framework/menu.h"
#include "kivo/calfiles.h"
#include "kivo/dpoae_files.h"
#include "kivo/fitcheck.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/options.h"
#include "kivo/paramlist.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/spectrum.h"
#include "kivo/startup.h"
#include "kivo/stimulus.h"
#include "kivo/teoae_run.h"
#include "platform/clock.h"

namespace kivo {

int condition_state = 0;
int cal_mode = 0;
int cavity_test = 0;
int f1_adjust_active = 0;
float f1_level_offset = 0;
float f1_phase_offset = 0;
float f1_applied_level = 0;
float f1_applied_phase = 0;
int continuous_averaging = 0;
double artifact_hpf = 0;
int spectrum_range_khz = 8;

namespace {

enum { real_time = 0, record_mode = 1, play_back = 2 };

int mode() { return sweep_mode.at; }
// Held to at least 1 because it serves as divisor and modulus below.
int reps() { return std::max(sweeps_per_buffer, 1); }
int channels() { return nchan >= 2 ? 2 : 1; }
// 16-bit words of one buffer of npts x nchan 32-bit sums.
int buffer_words() { return 2 * npts * channels(); }

long last_buffer_bytes = 0;  // of the buffer recorded last, for unwrite_pair
// Continuous averaging for the condition in progress (off when its count cannot be held).
bool continuous_now = false;
bool recording_ended = false;  // PLAY BACK: the file ended inside a buffer
bool aborting = false;         // the condition in progress was aborted
int16_t last_remaining = 0;    // segments the transfer still had to sum at the last ready
int condition_buffers = 0;     // buffers read in the condition in progress

int32_t saturate(int64_t v) {
  // Sums are formed in 64 bits and then held: 2147483000 + 1000 gives 2147483647 instead of
  // wrapping to a negative value.
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A text in the averaging panel's colours, padded to columns characters.
void avg_text(int x, int y, int columns, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// Padding to columns wipes what a longer earlier text left behind. Colours and field width are
// global, so they are read first and put back at the end; text beyond 95 characters is cut.
void avg_text(int x, int y, int columns, const char* format, ...) {
  char text[96];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  int fg, bg;
  get_text_colors(&fg, &bg);
  const int field = ui_settings.field_width;
  set_text_colors(averaging_panel.fg, averaging_panel.bg);
  ui_settings.field_width = columns;
  text_printf(x, y, "%-*s", columns, text);
  ui_settings.field_width = field;
  set_text_colors(fg, bg);
}

int panel_columns() {
  const int cw = std::max(ui_settings.char_width, 1);
  // Eight pixels of the width are kept free: a panel 140 pixels wide with 8-pixel characters gives
  // (140 - 8) / 8 = 16 columns.
  return std::max(1, (averaging_panel.right - averaging_panel.left - 8) / cw);
}

// The DP frequency and the primaries' spacing of the condition in progress.
void condition_frequencies(double* fdp, double* delta) {
  const condition_record* c = condition_current;
  if (!c) {
    *fdp = *delta = 0;
    return;
  }
  // With modcyc 10 at 48000 Hz and 4096 points the spacing is 10 * 48000 / 4096 = 117.19 Hz, so F2
  // = 4000 Hz puts the sideband at 3882.81 Hz.
  if (data_format.at == 4) {  // SFOAE: the sideband below F2
    *delta = npts > 0 ? static_cast<double>(dpoae_work.modcyc) * sample_rate / npts : 0;
    *fdp = c->F2 - *delta;
  } else {
    *fdp = dp_freq(c->F1, c->F2);
    *delta = c->F2 - c->F1;
  }
}

// The high pass before the artifact test, over the difference of the pair.
void high_pass(int32_t* d, int n) {
  // The negated comparison also turns away a NaN cutoff. The filter works in place on D, so it
  // influences the artifact decision but not the A and B that are summed.
  if (!(artifact_hpf > 0) || sample_rate <= 0) return;
  const double fc = artifact_hpf / sample_rate;
  // The cutoff is a fraction of the sample rate, and from half the rate on there is nothing left
  // to pass, so D stays unfiltered.
  if (!(fc < 0.5)) return;
  // The scratch vector keeps its memory between calls, which makes this function unfit for two
  // threads at once.
  static std::vector<float> f;
  f.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) f[i] = static_cast<float>(d[i]);
  butter_filter_periodic(f.data(), n, fc, 6, 1);
  for (int i = 0; i < n; ++i)
    d[i] = static_cast<int32_t>(
        std::clamp(std::trunc(static_cast<double>(f[i])), -2147483648.0, 2147483647.0));
}

// The new stimulus of channel 2 with the "Adjust F1" offsets, the transfer started again.
void apply_f1_offsets() {
  const condition_record* c = condition_current;
  if (!c) return;
  // The transfer is halted before the stimulus is replaced and started again only after the new
  // one has been sent.
  dsp_run(1);
  synth_stim(c->F1, c->L1 + f1_level_offset, c->F1_phase + f1_phase_offset, 1, 0, 0, 0);
  send_stim(1, 1, out_gain[1], 1);
  dsp_run(0);
  // The restarted transfer needs its buffer count again, and what was gathered with the former
  // stimulus must not mix with the new one.
  set_continuous_count(sweep_sets * 10);
  clear_sums();
  clear_input();
  // adjust_f1_keys compares against these, so a key that changes nothing does not restart the
  // transfer.
  f1_applied_level = f1_level_offset;
  f1_applied_phase = f1_phase_offset;
}

}  // namespace

void add_saturated(int32_t* sum, const int32_t* x, int count) {
  for (int i = 0; i < count; ++i) sum[i] = saturate(static_cast<int64_t>(sum[i]) + x[i]);
}

// ---- the transfer and the recording ----------------------------------------------------

int buffer_ready() {
  if (mode() == play_back) return 1;
  if (dsp_poll() <= 0) return 0;
  int16_t remaining = 1;
  dsp_status(&remaining);
  last_remaining = remaining;
  // The remaining count is a multiple of the sweeps per buffer just when whole buffers are summed:
  // with 50 sweeps, 100 remaining is ready and 130 is not.
  return remaining >= 0 && remaining % reps() == 0 ? 1 : 0;
}

int read_sweep_buffer(int half) {
  const int words = buffer_words();
  // Half 1 starts 2 * npts * channels words in, which is where average_condition finds B through
  // input32; both pointers must therefore view the same memory.
  int16_t* to = input16 + static_cast<size_t>(half) * words;
  if (mode() == play_back) {
    // Without a recording to read, success is reported and the input is left untouched.
    if (!sweep_file || cal_mode) return 1;
    if (sweep_read_words(sweep_file, to, words)) return 1;
    recording_ended = true;
    return 0;
  }
  dsp_read(xfer_image.word[dsp_bw_acc], words, reinterpret_cast<uint16_t*>(to));
  ++condition_buffers;
  if (continuous_now && !cal_mode) {
    // The transfer keeps running here, so just its accumulator is emptied and the next buffer
    // starts from zero.
    dsp_clear_acc();
    // A transfer that ended before its count (the pause key starts it afresh with the
    // block's count of one buffer) goes on for the buffers the condition still has.
    if (last_remaining <= 0 && condition_buffers < 10 * std::max(sweep_sets, 1)) {
      dsp_run(1);
      dsp_run(0);
      // With 20 planned pairs the condition may take 10 * 20 = 200 buffers, five times the 40
      // needed, which leaves room for rejected pairs. After 30 buffers the restarted transfer gets
      // the other 170.
      set_continuous_count(10 * std::max(sweep_sets, 1) - condition_buffers);
    }
  } else {
    // A fresh transfer of one buffer, with its own fade-in and skipped segments.
    faded_stop();
    dsp_run(1);
    dsp_run(0);
  }
  // Recording comes after the transfer is running again, so the disk write overlaps the next
  // measurement. The byte count is kept because unwrite_pair steps back by it.
  if (mode() == record_mode && sweep_file && !cal_mode)
    last_buffer_bytes = sweep_write_words(sweep_file, to, words);
  return 1;
}

void unwrite_pair() {
  // Call this right after half B was written, while the file position still stands at the end of
  // the pair; the next pair or the sync word then overwrites it.
  if (mode() == record_mode && sweep_file && !cal_mode) sweep_unwrite_pair(sweep_file, last_buffer_bytes);
}

void set_continuous_count(int k) {
  if (mode() == play_back || !continuous_now || cal_mode) return;
  const long segments = static_cast<long>(k) * reps();
  // The cap is rounded down to whole buffers, or the multiple test in buffer_ready would not line
  // up: 100 sweeps per buffer gives 32700, not 32767.
  dsp_set_count(static_cast<int>(std::min<long>(segments, max_transfer_segments / reps() * reps())));
}

int sweep_end_reached(int accepted) {
  if (mode() != play_back) return 0;
  if (!sweep_file || cal_mode) return accepted == 0 ? 1 : 0;
  return sweep_sync_ahead(sweep_file, accepted);
}

void end_condition_io(int sets) {
  if (mode() == play_back) {
    // An aborted playback stops inside the condition: there is no sync word to check.
    if (aborting) return;
    int recorded = 0;
    // A missing sync word becomes -1, which no pair count equals, so a recording that ended inside
    // a buffer is reported too.
    if (sweep_file && !cal_mode && !sweep_read_sync(sweep_file, &recorded)) recorded = -1;
    if (recorded != sets) decide(0, 1, "Sync error in SWP file.");
  } else {
    if (continuous_now && !cal_mode) dsp_set_count(0);
    dsp_run(1);
  }
  // sweep_end_reached finds the end of the condition in playback by this count of accepted pairs,
  // so it must equal the pairs left in the file.
  if (mode() == record_mode && sweep_file && !cal_mode) sweep_write_sync(sweep_file, sets);
}

int faded_stop() {
  dsp_request_stop();
  const int ms = round_to_int(dpoae_settings.ramp);
  if (ms > 0) plat::sleep_ms(ms);
  return dsp_poll();
}

// ---- panels ----------------------------------------------------------------------------

avg_panel_lines draw_avg_panel() {
  ui_box& p = averaging_panel;
  const int lh = ui_settings.line_height;
  const int columns = panel_columns();
  avg_panel_lines l{};
  {
    // The colours are kept around draw_box so that the panel's own do not leak into later texts.
    int fg, bg;
    get_text_colors(&fg, &bg);
    l.x = draw_box(&p);
    set_text_colors(fg, bg);
  }
  int y = p.top + lh;
  avg_text(l.x, y, columns, "-> or <- keys");
  avg_text(l.x, y += lh, columns, "(N)ext, (B)ack");
  avg_text(l.x, y += lh, columns, "Esc to stop");
  y += 8;
  avg_text(l.x, y += lh, columns, "Sweep Sets");
  avg_text(l.x, y += lh, columns, "Remaining");
  avg_text(l.x, y += lh, columns, "%5d (%2d)", sweep_sets, reps());
  // The loop rewrites just the first five columns of this line, which leaves the sweeps per buffer
  // in brackets standing.
  l.values_y = y;
  avg_text(l.x, y += lh, columns, "Accepted");
  l.accepted_y = y + lh;
  return l;
}

void draw_adjust_f1() {
  char values[32];
  std::snprintf(values, sizeof values, "%.f < %.0f", static_cast<double>(f1_level_offset),
                static_cast<double>(f1_phase_offset));
  draw_meter_labels("Adjust F1", values);
}

void adjust_f1_keys(int key) {
  if (key == ' ') {
    f1_adjust_active = 0;
    draw_meter_labels("Artifact", "Limit");
    draw_artifact_meter();
    return;
  }
  switch (key) {
    case ev_up: f1_level_offset += 1; break;
    case ev_down: f1_level_offset -= 1; break;
    case ev_right: f1_phase_offset += 1; break;
    case ev_left: f1_phase_offset -= 1; break;
    case ev_ctrl_right: f1_phase_offset += 10; break;
    case ev_ctrl_left: f1_phase_offset -= 10; break;
    default: break;
  }
  // The level stops at its ends while the phase wraps: 175 degrees plus 10 becomes 185 and then
  // -175.
  f1_level_offset = std::clamp(f1_level_offset, -100.0f, 100.0f);
  while (f1_phase_offset > 180) f1_phase_offset -= 360;
  while (f1_phase_offset < -180) f1_phase_offset += 360;
  draw_adjust_f1();
  if (f1_level_offset != f1_applied_level || f1_phase_offset != f1_applied_phase)
    apply_f1_offsets();
}

// ---- the loop --------------------------------------------------------------------------

int average_condition() {
  const avg_panel_lines panel = draw_avg_panel();
  const int columns = panel_columns();
  const int n = npts, values = npts * channels();
  // input32 holds A, then B, then one channel of their difference: (2 * channels + 1) * npts
  // values, the same sum record_fits_buffers checks.
  int32_t* A = input32;
  int32_t* B = input32 + values;
  int32_t* D = input32 + 2 * static_cast<size_t>(values);

  double fdp = 0, delta = 0;
  // Continuous averaging needs a board transfer, so playback and calibration go without it.
  continuous_now = continuous_averaging != 0 && mode() != play_back && !cal_mode;
  recording_ended = false;
  condition_buffers = 0;
  if (!cal_mode) {
    condition_frequencies(&fdp, &delta);
    // The transfer counts at most 32767 segments: when the planned pairs cannot all be
    // counted, the condition is averaged buffer by buffer instead.
    if (continuous_now && 2L * std::max(sweep_sets, 0) * reps() > max_transfer_segments) {
      // For example, 200 pairs of 100 sweeps need 2 * 200 * 100 = 40000 segments and fall back,
      // while 160 pairs need 32000 and stay continuous.
      char a[96];
      std::snprintf(a, sizeof a, "%d pairs of %d sweeps exceed the transfer's %d sweeps:",
                    sweep_sets, reps(), max_transfer_segments);
      decide(0, 3, "Continuous averaging:", a, "this condition is averaged buffer by buffer.");
      continuous_now = false;
    }
    set_continuous_count(sweep_sets * 10);
  }
  // Rejected pairs were stepped over while recording, so playback accepts what it reads without
  // testing it again.
  const bool skip_test = mode() == play_back || (cal_mode && !cavity_test);
  const bool real_time_run = mode() == real_time;

  int sets = sweep_sets;
  int accepted = 0, read = 0, half = 0;
  bool aborted = false;
  auto print_remaining = [&] { avg_text(panel.x, panel.values_y, 5, "%5d", sets - accepted); };

  while (sets > 0 && accepted < sets) {
    bool busy = false;
    if (buffer_ready()) {
      busy = true;
      if (!read_sweep_buffer(half)) {
        // The recording ended inside a buffer: the condition ends with what it has.
        sets = accepted;
        break;
      }
      if (half == 1) {
        remove_dc(n, A);
        remove_dc(n, B);
        // What A and B have in common cancels in D, so the artifact test sees mainly what changed
        // between the two buffers.
        for (int i = 0; i < n; ++i) D[i] = saturate(static_cast<int64_t>(A[i]) - B[i]);
        bool reject = false;
        if (skip_test) {
          reject = false;
        } else if (f1_adjust_active) {
          reject = true;
        } else {
          high_pass(D, n);
          reject = artifact_test(D) != 0;
        }
        if (!cal_mode) {
          // ab_consistency_reject is handed no buffers, so the spectra of this single pair have to
          // be made just before it.
          ab_spectra(A, B, 1, 1, 0, 0);
          if (dpoae_settings.NFSB != 0 &&
              ab_consistency_reject(fdp, delta, dpoae_settings.NF_separation,
                                    dpoae_settings.NFSB) &&
              mode() != play_back)
            reject = true;
        }
        if (reject) {
          unwrite_pair();
        } else {
          add_saturated(sum_a, A, values);
          add_saturated(sum_b, B, values);
          ++accepted;
          if (!cal_mode) {
            draw_artifact_meter();
            ab_spectra(sum_a, sum_b, 1, accepted, 1, 0);
            plot_spectrum_db(spectrum_range_khz, dpoae_settings.FFTdB, dpoae_settings.FFTref, 11, 1);
            ab_spectra(sum_a, sum_b, 0, accepted, 1, 0);
            plot_spectrum_db(spectrum_range_khz, dpoae_settings.FFTdB, dpoae_settings.FFTref, 13, 0);
            float S = 0, N = 0, phase = 0;
            dp_level_noise(fdp, dpoae_work.nnsb, dpoae_work.reduction_mode, delta, &S, &N, &phase);
            const condition_record* c = condition_current;
            // With an S/N target of 10 dB, S = 5 and N = -6 differ by 11 and end the condition; a
            // noise below the condition's limit ends it as well.
            if (real_time_run && c && (N < c->Noise || S - N > c->SNR)) sets = accepted;
            avg_text(panel.x, panel.accepted_y + ui_settings.line_height, columns,
                     "S/N=%.0f/%.0f  ", static_cast<double>(S), static_cast<double>(N));
          }
        }
        print_remaining();
      }
      // The halves alternate after a rejected pair too, so A and B of a pair are consecutive
      // buffers.
      half = 1 - half;
      ++read;
      // The left number counts buffers, not pairs: 10 accepted pairs out of 24 buffers read show
      // as 20 / 24.
      avg_text(panel.x, panel.accepted_y, columns, "%d / %d", 2 * accepted, read);
    }
    while (poll_event()) {
      const int e = get_event();
      busy = true;
      const bool running_keys = real_time_run && condition_state > 0;
      if ((e == 'N' || e == 'n') && running_keys) {
        // Ending this way is no abort: the condition keeps its accepted pairs and the return value
        // stays positive or zero.
        sets = accepted;
      } else if ((e == 'B' || e == 'b') && running_keys) {
        condition_state = -1;
        sets = accepted;
      } else if (e == ev_f1 + 1 && running_keys) {
        condition_state = -2;
        sets = accepted;
      }
      if (e == ev_escape || e == ev_quit) {
        sets = accepted;
        aborted = true;
        continue;
      }
      if (e == ev_left_click || e == ev_right_click) {
        if (e == ev_left_click) {
          int mx = 0, my = 0;
          get_mouse(&mx, &my);
          const ui_box& p = averaging_panel;
          if (mx > p.left && mx < p.right && my > p.top && my < p.bottom) {
            // Row 1 is the "(N)ext, (B)ack" line and row 2 "Esc to stop". With 16-pixel lines, a
            // click 20 pixels below the top falls in row 1.
            const int row = (my - p.top) / std::max(ui_settings.line_height, 1);
            if (row == 1) sets = accepted;
            if (row == 2) {
              sets = accepted;
              aborted = true;
            }
          }
        }
        continue;
      }
      if (skip_test) continue;
      if (f1_adjust_active) {
        adjust_f1_keys(e);
        // Space has already put the artifact meter and its labels back, so drawing the F1 readout
        // again would cover them.
        if (!f1_adjust_active) continue;
        draw_artifact_meter();
        draw_adjust_f1();
      } else {
        limit_keys(e);
        draw_artifact_meter();
      }
    }
    if (quit_requested()) {
      sets = accepted;
      aborted = true;
    }
    if (accepted >= sets) break;
    // The recording's sync word follows the last pair of a condition only.
    if (half == 0 && sweep_end_reached(accepted)) {
      sets = accepted;
      break;
    }
    if (!busy) plat::sleep_ms(1);
  }
  // The planned count is overwritten here, so a caller that needs it for the next condition must
  // set it again.
  sweep_sets = sets;
  aborting = aborted;
  end_condition_io(sets);
  aborting = false;
  // The complement keeps an abort apart even when nothing was read: ~0 is -1 and ~12 is -13.
  return aborted ? ~read : read;
}

}  // namespace kivo
