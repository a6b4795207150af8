/*
 * Runs a threshold test from calibration to the saved data file. hearing_test applies the
 * settings, opens a temporary file, calibrates the ear and then loops over a protocol menu, whose
 * actions merely leave a frequency list or a recalibration flag for the loop to act on.
 * run_frequency_list sets up the board and walks the list; run_trials gets a level for each trial,
 * has the tone synthesised from channel A's transfer, presents it and records the answer. A
 * simulated listener follows the same path without board or calibration. The open file, the tone
 * buffer and the settings are shared globals.
 */
#include "vesk/hearing.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "dsp/file_names.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "framework/menubar.h"
#include "framework/text_scope.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "vesk/audiogram.h"
#include "vesk/calfiles.h"
#include "vesk/calibration.h"
#include "vesk/fitcheck.h"
#include "vesk/hearing_file.h"
#include "vesk/layout.h"
#include "vesk/listener.h"
#include "vesk/menus.h"
#include "vesk/options.h"
#include "vesk/plots.h"
#include "vesk/probe.h"
#include "vesk/procedures.h"
#include "vesk/settings.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"
#include "vesk/tone.h"

namespace vesk {

std::FILE* hearing_file = nullptr;
double frequency_list[max_frequencies] = {};
int frequency_count = 0;
double hearing_gain[2] = {1.0, 1.0};

namespace {

constexpr int8_t on = 1;
constexpr const char* press_any_key = "Press any key or mouse to continue";

// ---- state of the test ----

int64_t test_start = 0;   // clock ticks
// Also the starting time of the first frequency, so its seconds include the setting up of the run.
int64_t run_start = 0;
// Raised by the menu actions and acted on by hearing_test once the menu has closed.
int recalibrate = 0;

// How the trials of a frequency ended.
enum trial_end { trial_recorded, trial_stop, trial_quit };

// A simulated listener answers: nothing is played then.
bool simulated() { return simulate_listener.at == 1; }
bool two_afc() { return task.at == 1; }
const char* task_text() { return two_afc() ? "2AFC" : "Y/N"; }
// The order of the names follows the numbers of the procedure choice; an index outside the table
// is shown as ML.
const char* procedure_text() {
  static const char* const names[] = {"ML", "MEER", "UPDN", "ANSI"};
  return procedure.at >= 0 && procedure.at < 4 ? names[procedure.at] : "ML";
}

int64_t now() { return plat::clock_ms(); }
double seconds_since(int64_t t) { return static_cast<double>(now() - t) / 1000.0; }
// Negative, infinite and undefined times become 0 and long ones stop at 1e9 ms, so the conversion
// cannot overflow: 1.5 s gives 1500.
int64_t ms_of(double seconds) {
  const double ms = seconds * 1000.0;
  return std::isfinite(ms) && ms > 0 ? static_cast<int64_t>(std::min(ms, 1e9)) : 0;
}

// ---- the channels' calibrations ----

const transfer_record& channel_transfer(int channel) { return transfer_records[channel ? 1 : 0]; }

// The levels of a threshold in the ear: SIL, FPL and the third level (TML). The simulated
// ear has no load: its levels are the SPL.
struct ear_levels {
  double sil, fpl, tml;
};
ear_levels levels_in_ear(double f, double spl) {
  if (simulated()) return {spl, spl, spl};
  ear_levels e{};
  level_conversions(f, spl, &e.sil, &e.fpl, &e.tml);
  return e;
}

// ---- the test panel ----

const ui_box& panel() { return response_panel; }
int lh() { return ui_settings.line_height; }

// A square of the response: 75 x 75 pixels (the second one 112 pixels right).
ui_box square(int which) {
  const ui_box& p = panel();
  const int left = p.left + 41 + which * 112;
  const int top = p.top + 4 * lh();
  return ui_box{left, top, left + 75, top + 75, p.fg, p.bg};
}
constexpr int signal_colour = 12;

void panel_text(int x, int y, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The text is formatted here, cut at 127 characters, and handed on through "%s" so that a percent
// sign in it is not read as a format again.
void panel_text(int x, int y, const char* format, ...) {
  char text[128];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  box_printf(panel(), x, y, "%s", text);
}

void fill_square(int which, int colour) {
  const ui_box s = square(which);
  flush_lines();
  fill_rect(s.left, s.top, s.right, s.bottom, colour);
  draw_rect(s.left, s.top, s.right, s.bottom, s.fg);
}

// The label line above the squares and the question line below them.
int label_y() { return square(0).top - 3; }
int question_y() { return square(0).bottom + lh() + 2; }
int simulated_y() { return question_y() + 2 * lh(); }

// Nothing is erased first, so callers pad with blanks to cover what stood there: "Signal On   "
// and "Signal Off  " are both 12 characters long.
void label(const char* text) { panel_text(square(0).left, label_y(), "%s", text); }
void question(const char* text) { panel_text(square(0).left, question_y(), "%s", text); }

// One line of the status panel (the message box), padded to 42 characters.
void status_line(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text buffer must hold at least 43 bytes for pad_line. The padding covers a longer earlier
// line.
void status_line(int line, const char* format, ...) {
  char text[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  pad_line(text);
  const ui_box& m = message_panel;
  box_printf(m, m.left + 4, m.top + line * lh(), "%s", text);
}

void show_trial_level(double f, double level, int clipped, bool cut, double asked) {
  // The tags are all six characters wide, so one replaces another completely. Clipping is shown in
  // preference to the maximum when both apply.
  const char* tag = clipped ? "(clip)" : level >= max_level() ? "(max) " : "      ";
  status_line(2, "Frequency=%.0f Hz, Level=%.0f dB %s", f, level, tag);
  if (cut) show_level_cut(asked, level);
  else status_line(1, "%s", "");
}

// ---- events ----

// Takes the pending events; Ctrl+C ends the test (and the program).
void discard_events() {
  while (poll_event()) {
    if (get_event() == ev_quit) request_quit();
  }
  post_event(0);
}

// Waits until the clock reaches the time; Esc ends the wait early, other events go.
void wait_until(int64_t when) {
  // Sleeps last a second at most, after which the clock and the quit request are looked at again.
  // Esc is used up here: the caller is not told and goes on with its trial.
  while (!quit_requested() && now() < when) {
    if (poll_event()) {
      const int e = get_event();
      if (e == ev_quit) request_quit();
      if (e == ev_escape) return;
      continue;
    }
    const int64_t left = when - now();
    wait_input(left > 1000 ? 1000 : left > 0 ? static_cast<int>(left) : 0);
  }
}

// ---- the DSP side of a tone ----

// The response of the run just finished, npts sums as floats.
float* read_response() {
  // The result lies in the shared check buffer, so it has to be used before the next read. The
  // 32-bit sums are turned into floats in place, slot by slot.
  float* buffer = check_buffer();
  const int n = std::clamp(npts, 1, buffer_capacity);
  dsp_read(board_base + 2 * buffer_capacity, 2 * n, reinterpret_cast<uint16_t*>(buffer));
  for (int i = 0; i < n; ++i) {
    int32_t sum;
    std::memcpy(&sum, buffer + i, sizeof sum);
    buffer[i] = static_cast<float>(sum);
  }
  return buffer;
}

// Silence for the empty interval of a two-interval trial: a buffer of its own, which no
// spectrum or calibration writes into.
const int16_t* silence() {
  static std::vector<int16_t> zeros;
  if (zeros.size() < static_cast<size_t>(buffer_capacity))
    zeros.assign(static_cast<size_t>(buffer_capacity), 0);
  return zeros.data();
}

// Plays one run of the tone buffers with the samples on channel A. With take_events the
// events are taken while it plays: Ctrl+C ends the test, Esc stops the wait, a click or 'Y'
// is kept in *answer; otherwise they are only pumped. The response when read, else null.
float* play_buffers(const int16_t* samples, double gain, bool read, bool take_events,
                    int* answer) {
  // The board is stopped while samples and gain are exchanged, then started on the finished pair.
  dsp_run(1);
  send_stim(0, samples, npts);
  dsp_set_out_gain(gain, 0);
  dsp_run(0);
  float* response = nullptr;
  // The end of the run is looked for before events. A click or 'Y' is noted and the tone plays on
  // to its end; Esc or a quit leaves early, and the response is then null because the average is
  // incomplete.
  for (;;) {
    if (dsp_poll() > 0) {
      int16_t remaining = 1;
      dsp_status(&remaining);
      if (remaining <= 0) {
        if (read) response = read_response();
        break;
      }
    }
    if (quit_requested()) break;
    if (take_events && poll_event()) {
      const int e = get_event();
      if (e == ev_quit) {
        request_quit();
        break;
      }
      if (e == ev_escape) break;
      if (e == ev_left_click || e == 'Y' || e == 'y') *answer = 'Y';
      continue;
    }
    // get_event is not called in this mode, so the wait itself consumes no answer.
    if (!take_events) poll_event();
    wait_input(1);
  }
  // Reached by every way out of the loop, so the board is stopped after an aborted run too.
  dsp_run(1);
  return response;
}

// ---- one frequency ----

trial_rules rules_now() {
  trial_rules r;
  r.level_start = hearing_settings.Level_start;
  r.level_step = hearing_settings.Level_step;
  r.min_sd = hearing_settings.Min_sd;
  r.max_trials = hearing_settings.Max_trials;
  return r;
}

// The presented level and the tone for it: played levels are limited like the
// procedures' own.
struct presented {
  double level;
  int clipped;
};
// The level can drop twice, first at the limits and then in the synthesis. Asked for 110 with a
// limit of 100, a tone that can only reach 96 returns 96, and that is the level recorded. A
// synthesis result of -90 means no usable transfer and does not replace the level.
presented present_level(double f, double level) {
  int cut = 0;
  const double asked = level;
  double l = limit_level(level, &cut);
  int clipped = 0;
  if (!simulated()) {
    const double produced = tone_synthesis(f, l, 0, &clipped);
    if (produced > -90) l = produced;
  }
  show_trial_level(f, l, clipped, cut != 0, asked);
  return {l, clipped};
}

// The answer of the simulated listener (yes/no: 'Y' or 'N'; two intervals: '1' or '2');
// a pending Esc replaces it.
int simulated_answer(double level, int tone_interval) {
  int answer;
  if (two_afc()) answer = '0' + listener_interval(level, tone_interval);
  else answer = listener_response(level) ? 'Y' : 'N';
  panel_text(square(0).left, simulated_y(), "Simulated Listener ... %c", answer);
  // A simulated trial waits for no key, so one pending event is taken here to let Esc or Ctrl+C
  // stop the run.
  if (poll_event()) {
    const int e = get_event();
    if (e == ev_quit) request_quit();
    else if (e == ev_escape) answer = ev_escape;
  }
  return answer;
}

// A yes/no trial with a person: the tone, the question, the answer (an event code).
int person_yes_no(double f, int64_t* onset) {
  // Keys pressed before the tone are thrown away first, so they cannot pass for an answer to it.
  discard_events();
  wait_until(*onset);
  if (quit_requested()) return ev_quit;
  int answer = 0;
  label("Signal On   ");
  fill_square(0, signal_colour);
  const float* response = play_buffers(stim_buf, hearing_gain[0], true, true, &answer);
  if (response) tone_readouts(f, response);
  label("Signal Off  ");
  fill_square(0, panel().bg);
  if (quit_requested()) return ev_quit;
  // An answer given while the tone played is posted back, and the wait below finds it like one
  // given afterwards.
  if (answer) post_event(answer);
  question("Did you hear the tone (Y/N)?");
  // The response time starts when the tone has ended, not at its onset.
  const int64_t deadline = now() + ms_of(hearing_settings.Response_time);
  // A random pause keeps the next onset from being predictable: gaps of 1 to 3 s with a random
  // value of 0.25 give 1.5 s.
  double gap = hearing_settings.Min_gap +
               random_uniform() * (hearing_settings.Max_gap - hearing_settings.Min_gap);
  int e = 0;
  while (!e) {
    if (quit_requested()) return ev_quit;
    const int64_t left = deadline - now();
    // No answer in time counts as 'N'. No further gap is added, as the response time has already
    // passed in silence.
    if (left <= 0) {
      e = 'N';
      gap = 0;
      break;
    }
    // The wait is cut into pieces of at most a second so that a quit request is noticed.
    e = wait_event_timed(static_cast<int>(std::min<int64_t>(left, 1000)));
    if (e == ev_quit) {
      request_quit();
      return ev_quit;
    }
    if ((e & 0x7F) == 0) e = 0;  // mouse moves and the like
  }
  // Blanks wipe the question, and the earliest start of the next tone is then counted from this
  // moment.
  question("                                ");
  *onset = now() + ms_of(gap);
  return e;
}

// A two-interval trial with a person: the two intervals, then the interval named.
int person_two_afc(double f, int tone_interval) {
  panel_text(square(0).left, label_y(), "%42s", "");
  sleep_ms(4);
  const float* response = nullptr;
  for (int interval = 1; interval <= 2 && !quit_requested(); ++interval) {
    const bool tone = interval == tone_interval;
    panel_text(square(0).left, label_y(), "Interval #%d", interval);
    fill_square(interval - 1, signal_colour);
    int unused = 0;
    // The empty interval plays silence through the same block and gain, so both intervals last
    // equally long. Only the interval with the tone is read back.
    float* r = play_buffers(tone ? stim_buf : silence(), hearing_gain[0], tone, false, &unused);
    if (tone) response = r;
    fill_square(interval - 1, panel().bg);
  }
  if (quit_requested()) return ev_quit;
  // Held back until both intervals are over; readouts appearing after the first one would tell
  // which interval had the tone.
  if (response) tone_readouts(f, response);
  question("In which interval did you hear the tone (1/2)?");
  int e = 0;
  // Unlike the yes/no question this one has no time limit; it waits for a key or a quit.
  while (!e && !quit_requested()) {
    e = get_event();
    if ((e & 0x7F) == 0) e = 0;
  }
  if (e == ev_quit) request_quit();
  question("                                              ");
  return quit_requested() ? ev_quit : e;
}

// The trials of one frequency into t; how it ended: recorded to its end, stopped (Esc or
// 'B', in *stop_key) or quit.
trial_end run_trials(double f, frequency_trials& t, int64_t* onset, int* stop_key) {
  const trial_rules rules = rules_now();
  // The simulated threshold lies at the reference level of this frequency. The three numbers are
  // also printed as a, b and k by open_hearing_file and have to agree with it.
  if (simulated()) set_listener(ret_spl(f), 0.0, 1.0, 0.2);
  // Earlier trials in t are dropped, since run_list passes the same record for all frequencies.
  restart_frequency(t);
  double level = 0;
  while (next_trial(t, rules, &level)) {
    if (quit_requested()) return trial_quit;
    const presented p = present_level(f, level);
    int answer, correct = 0;
    if (two_afc()) {
      // The tone falls in either interval with about equal chance; the right answer is its digit,
      // so interval 2 expects '2'.
      const int tone_interval = random_uniform() > 0.5 ? 1 : 2;
      answer = simulated() ? simulated_answer(p.level, tone_interval) : person_two_afc(f, tone_interval);
      correct = answer == '0' + tone_interval;
    } else {
      answer = simulated() ? simulated_answer(p.level, 0) : person_yes_no(f, onset);
      correct = answer == ev_left_click || answer == 'Y' || answer == 'y';
    }
    // An ev_quit answer is turned into a quit request, so that the outer loops see it as well.
    if (quit_requested() || answer == ev_quit) {
      request_quit();
      return trial_quit;
    }
    // Tested before anything is recorded, so the trial being answered is left out while the
    // earlier ones of this frequency stay.
    if (answer == ev_escape || answer == 'B') {
      *stop_key = answer;
      return trial_stop;
    }
    // 'R' drops the trials so far and starts the frequency again. With two intervals any key but
    // '1' or '2' does the same after " Error "; in the yes/no task other keys simply count as not
    // heard.
    if (answer == 'R' || (two_afc() && answer != '1' && answer != '2')) {
      if (two_afc() && answer != 'R') question(" Error ");
      restart_frequency(t);
      continue;
    }
    if (two_afc()) question(correct ? "Correct" : " Wrong ");
    // The level recorded is the one presented, after limiting and synthesis, not the one the
    // procedure asked for.
    record_trial(t, p.level, correct, p.clipped != 0);
    status_line(2, "Frequency=%.0f Hz, Level=%.0f dB  ", f, p.level);
    status_line(3, "ml=%.0f dB, sd=%.1f, trial=%d/%d", static_cast<double>(t.ml),
                static_cast<double>(t.sd), t.count(), rules.max_trials);
  }
  return trial_recorded;
}

// The data line of a finished frequency (none without a recorded trial: no threshold).
void write_frequency(double f, const frequency_trials& t, double seconds, int k) {
  if (!hearing_file || t.count() == 0) return;
  float pfk = 0, pfa = 0, pfb = 0;
  const double spl = frequency_threshold(t, &pfk, &pfa, &pfb);
  const ear_levels e = levels_in_ear(f, spl);
  threshold_values v{};
  v.frequency = f;
  v.spl = spl;
  v.sil = e.sil;
  v.fpl = e.fpl;
  v.dbuv = simulated() ? 0 : dbuv_level(f, spl, 0);
  v.tml = e.tml;
  v.ret = ret_spl(f);
  v.sd = t.sd;
  v.seconds = seconds;
  // Marks where the notch series begins. With 5 standard frequencies it comes before the line of
  // index 5, with the high ones before index 7; a shuffled list has no such boundary.
  if (hearing_settings.Protocol == 1 && frequency_set.at == 0 && random_order.at == 0 &&
      k == standard_count()) {
    write_separator_line(hearing_file);
  }
  write_data_line(hearing_file, v, two_afc(), t.count(), t.levels.data(), t.answers.data());
  // Pushed out after each frequency, so finished lines do not wait in the stream's buffer during
  // the long trials that follow.
  std::fflush(hearing_file);
}

// Both tasks: each frequency of the list in turn.
int run_list() {
  if (two_afc()) {
    fill_square(0, panel().bg);
    fill_square(1, panel().bg);
  } else {
    fill_square(0, panel().bg);
  }
  frequency_trials t;
  int64_t onset = now() + ms_of(hearing_settings.Min_gap);
  int64_t freq_start = run_start;
  int k = 0;
  while (k < frequency_count) {
    double f = frequency_list[k];
    if (two_afc()) f = snap_freq(f);
    // Later frequencies start at least Min_gap after the previous one ended, or later if the last
    // answer already set a later onset.
    if (k > 0) onset = std::max(onset, now() + ms_of(hearing_settings.Min_gap));
    int stop_key = 0;
    const trial_end end = run_trials(f, t, &onset, &stop_key);
    // A quit leaves before the line is written; Esc and 'B' come after it, so the trials recorded
    // up to then are kept in the file.
    if (end == trial_quit) return k;
    write_frequency(f, t, static_cast<double>(now() - freq_start) / 1000.0, k);
    freq_start = now();
    if (end == trial_stop && stop_key == ev_escape) return k;
    // 'B' goes back one frequency but not past the first: index 3 continues at 2 and index 0
    // repeats 0.
    if (end == trial_stop && stop_key == 'B') k = std::max(k - 2, -1) + 1;
    else ++k;
  }
  return k;
}

}  // namespace

// The actions return 27, Esc, to close the menu; hearing_test then decides from recalibrate and
// frequency_count what was chosen.
menu_item protocol1_items[] = {
    {"&Start Test", nullptr, mi_action, 0, 0, on, start_test},
    {"&Frequency Set =", &frequency_set, mi_choice, 8, 0, on, nullptr},
    {"&Notch Frequency (Hz) :", &reference_notch, mi_float, 8, 0, on, nullptr},
    {"&Calibrate", nullptr, mi_action, 0, 0, on, recalibrate_item},
    {"&Other Ear", nullptr, mi_action, 0, 0, on, other_ear_item},
    {"&Done", nullptr, mi_action, 0, 0, on, done_item},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

menu_item protocol2_items[] = {
    {"&Test", nullptr, mi_action, 0, 0, on, start_test},
    {"&F2 (Hz) :", &protocol_f2, mi_float, 7, 0, on, nullptr},
    {"&Ratio :", &protocol_ratio, mi_float, 6, 3, on, nullptr},
    {"&Set =", &protocol_set, mi_choice, 8, 0, on, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr}};

// A list with at least one frequency is itself the start signal: hearing_test runs it when the
// menu has closed.
int start_test(void*) {
  make_frequency_list();
  return 27;
}

int recalibrate_item(void*) {
  recalibrate = 1;
  return 27;
}

// Any value other than 'L' becomes 'L'. The ear line goes into the file first, ahead of the
// calibration and runs of the new ear.
int other_ear_item(void*) {
  patient.ear = patient.ear == 'L' ? 'R' : 'L';
  if (hearing_file) write_ear_line(hearing_file, patient.ear);
  draw_patient();
  recalibrate = 1;
  return 27;
}

// Leaves no list and no flag behind, which hearing_test takes as a wish to end and asks about.
int done_item(void*) { return 27; }

// ---- the frequency list ----------------------------------------------------------------

int standard_count() { return hearing_settings.hfthr ? 7 : 5; }

// Collects the wanted frequencies in a table, then shuffles their places if asked, snaps them and
// drops those that cannot be played. A count of zero means that nothing will run.
int make_frequency_list() {
  frequency_count = 0;
  std::vector<double> table;
  const hearing_settings_record& h = hearing_settings;
  const bool hf = h.hfthr != 0;
  auto notch_series = [&] {
    // Seven quarter-octave steps starting an octave below the notch: 6000 Hz gives 3000, 3568,
    // 4243, 5045, 6000, 7135 and 8485. The limit of 10000 steps ends the lowering loop even if
    // Obn_max can never be reached, as with a negative one.
    double f0 = reference_notch * 0.5;
    // Quarter-octave steps down until the series starts low enough.
    for (int i = 0; f0 > h.Obn_max && i < 10000; ++i) f0 /= std::pow(2.0, 0.25);
    for (int i = 0; i <= 6; ++i) table.push_back(f0 * std::pow(2.0, i / 4.0));
  };
  // These two raise the standard set from 5 to 7, as standard_count reports. They go in before the
  // notch series so that the separator line falls between the two groups.
  auto high = [&] {
    if (hf) {
      table.push_back(9000);
      table.push_back(10000);
    }
  };
  if (h.Protocol == 2) {
    const double f2 = snap_freq(protocol_f2);
    const double f1 = snap_freq(protocol_f2 / protocol_ratio);
    // For f2 = 4000 and a ratio of 1.2, f1 is about 3333 and fd about 2667 before snapping. At a
    // ratio of 2 or more fd is zero or negative and is dropped at the end.
    const double fd = 2 * f1 - f2;
    switch (protocol_set.at) {
      case 0: table = {f2}; break;
      case 1: table = {f1}; break;
      case 2: table = {fd}; break;
      default: table = {f2, f1, fd}; break;
    }
  } else if (h.Protocol == 1) {
    switch (frequency_set.at) {
      case 0:  // Std+Notch
        table = {500, 1000, 2000, 4000, 8000};
        high();
        notch_series();
        break;
      case 1:  // Standard
        for (int i = 0; i <= 4; ++i) table.push_back(500.0 * (1 << i));
        high();
        break;
      case 2: notch_series(); break;
      case 3: table = {reference_notch}; break;
      case 4:
        table = {125, 250, 500, 750, 1000, 1500, 2000, 3000, 4000, 6000, 8000, 9000, 10000,
                 11200};
        break;
      default: {  // Optional
        // From 1000 to 8000 Hz with 2 per octave there are 3 * 2 = 6 steps, hence 7 frequencies a
        // factor of 1.414 apart. A stop below the start gives a factor under 1 and a falling
        // series. Less than one step, or an undefined count, leaves just the start frequency.
        const double ratio = h.Freq_stop / h.Freq_start;
        const double steps = std::round(std::fabs(std::log2(ratio)) * h.Per_octave);
        if (!(steps + 1 >= 2) || !std::isfinite(steps)) {
          table = {h.Freq_start};
        } else {
          const int n = static_cast<int>(std::min(steps, double(max_frequencies)));
          const double r = std::pow(ratio, 1.0 / steps);
          for (int i = 0; i <= n; ++i) table.push_back(h.Freq_start * std::pow(r, i));
        }
        high();
        break;
      }
    }
  }
  // The table is cut to the size of frequency_list before anything is copied into that fixed
  // array.
  if (static_cast<int>(table.size()) > max_frequencies) {
    char line[64];
    std::snprintf(line, sizeof line, "Only the first %d frequencies are tested.",
                  max_frequencies);
    decide(0, 2, "The frequency set holds too many frequencies:", line);
    table.resize(max_frequencies);
  }
  const int count = static_cast<int>(table.size());
  std::vector<int> p(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) p[static_cast<size_t>(i)] = i;
  if (h.Protocol != 2 && random_order.at == 1) {
    // Swapping pairs keeps p a permutation, so no frequency is lost or doubled. Protocol 2 keeps
    // its written order.
    for (int i = 0; i < count; ++i) {
      const int a = static_cast<int>(random_uniform() * count);
      const int b = static_cast<int>(random_uniform() * count);
      std::swap(p[static_cast<size_t>(a)], p[static_cast<size_t>(b)]);
    }
  }
  // Entry i goes to place p[i]: with p = {2, 0, 1} the first frequency is played third.
  for (int i = 0; i < count; ++i)
    frequency_list[p[static_cast<size_t>(i)]] = snap_freq(table[static_cast<size_t>(i)]);
  // A frequency that is no number, or none at all, cannot be played or plotted.
  int kept = 0;
  for (int i = 0; i < count; ++i)
    if (std::isfinite(frequency_list[i]) && frequency_list[i] > 0) frequency_list[kept++] = frequency_list[i];
  frequency_count = kept;
  return frequency_count;
}

// ---- tones -----------------------------------------------------------------------------

tone_buffers tone_buffer_counts(double rate_hz, double duration, int n, int skips) {
  // At 48000 Hz, 0.5 s in buffers of 2048 is 11.7, rounded to 12; with 2 skips 10 are recorded and
  // 2 skipped. At least 1 and at most 255 are recorded: 300 in total with 2 skips gives 255
  // recorded and 45 skipped.
  double t = n > 0 ? std::round(rate_hz * duration / n) : 0;
  if (!std::isfinite(t) || t < 0) t = 0;
  const int total = static_cast<int>(std::min(t, 1e6));
  const int recorded = std::clamp(total - skips, 1, 255);
  return {total, recorded, std::max(total - recorded, 0)};
}

// The peak amplitude of 0 dB SPL at f, or 0 when the transfer is empty, out of range or zero
// there. The bins span half the rate, so with 1024 bins at 48000 Hz a 1000 Hz tone falls on 42.7,
// bin 43. The root of 2 turns the rms reference pressure into a peak.
double zero_db_amplitude(const transfer_record& cal, double f) {
  if (cal.count < 1 || cal.rate <= 0 || static_cast<int>(cal.data.size()) < cal.count) return 0;
  const int b = round_to_int(2.0 * cal.count * f / cal.rate);
  if (b < 0 || b >= cal.count || !(cal.data[static_cast<size_t>(b)] > 0)) return 0;
  const sensitivities& s = working_sensitivities;
  return std::numbers::sqrt2 * p0 * (static_cast<double>(s.AD) * s.MP / cal.data[static_cast<size_t>(b)]);
}

// Without a usable transfer it returns -90 before touching out.
synthesised_tone synthesise_tone(const transfer_record& cal, double f, double level,
                                 double gain, int16_t* out) {
  const double b = zero_db_amplitude(cal, f);
  if (!(b > 0)) return {-90, 0, 0};
  const tone_amplitude t = amplitude_for_level(level, b, gain, 0.7);
  const int n = std::clamp(npts, 0, buffer_capacity);
  // The sine starts at phase zero, so repeated buffers join without a jump when a whole number of
  // periods fits: 1500 Hz in 2048 points at 48000 Hz is exactly 64.
  const double step = rate > 0 ? 2 * std::numbers::pi * f / rate : 0.0;
  for (int i = 0; i < n; ++i) {
    const double x = t.amplitude * std::sin(step * i);
    // Rounding an infinite or undefined value has no defined result, so such a sample becomes 0.
    out[i] = std::isfinite(x) ? static_cast<int16_t>(std::lround(x)) : int16_t{0};
  }
  return {t.level, t.clipped, t.level_cut};
}

double tone_synthesis(double f, double level, int channel, int* clip) {
  const int c = channel ? 1 : 0;
  const transfer_record& cal = channel_transfer(c);
  if (!(zero_db_amplitude(cal, f) > 0)) {
    if (clip) *clip = 0;
    return -90;
  }
  // Samples and gain belong together: the amplitude is computed for this gain, and play_buffers is
  // later given the same hearing_gain entry along with stim_buf.
  hearing_gain[c] = dsp_max_gain();
  const synthesised_tone t = synthesise_tone(cal, f, level, hearing_gain[c], stim_buf);
  if (clip) *clip = t.clipped;
  return t.level;
}

double dbuv_level(double f, double level, int channel) {
  const double b = zero_db_amplitude(channel_transfer(channel), f);
  const double ad = working_sensitivities.AD;
  if (!(b > 0) || !(ad > 0)) return 0;
  // The level times the 0 dB amplitude is a peak in converter units; dividing by ad gives volts,
  // 1e6 microvolts and the root of 2 the rms. A peak of 1.414 V thus comes out as 120 dB.
  return 20 * std::log10(std::pow(10.0, level / 20) * b * 1e6 / ad / std::numbers::sqrt2);
}

void tone_readouts(double f, const float* response) {
  if (!response) return;
  // The spectrum and the level statistics are computed first, because the two lines below read
  // their results from shared state.
  response_spectrum(response, 1, 0);
  level_stats(recorded_buffers, response, npts);
  status_line(5, "FFT Level = %-4.1f dBSPL", spectrum_level_db(f));
  status_line(6, "RMS Level = %-4.1lf dBSPL", to_db_spl(last_levels.rms));
}

// The line needs room for 43 bytes. Shorter text is filled up with blanks, three characters
// getting 39, and longer text is cut at 42.
void pad_line(char* line) {
  const size_t n = strnlen(line, 42);
  std::memset(line + n, ' ', 42 - n);
  line[42] = 0;
}

void run_title() {
  const ui_box& p = panel();
  flush_lines();
  fill_rect(p.left + 1, p.top + 1, p.right - 1, p.bottom - 1, p.bg);
  panel_text(p.left + 4, p.top + lh(), "  Hearing Threshold Test (%s,%s)", task_text(),
             procedure_text());
  panel_text(p.left + 4, p.top + 3 * lh(), "%s",
             two_afc() ? "Select interval '1' or '2'." : "Respond with 'y' or 'n'.");
}

// ---- runs ------------------------------------------------------------------------------

int yes_no_run() { return run_list(); }
int two_afc_run() { return run_list(); }

int run_frequency_list() {
  run_start = now();
  const bool protocol2 = hearing_settings.Protocol == 2;
  if (hearing_file) {
    write_run_header(hearing_file, protocol2 ? 2 : 1,
                     protocol2 ? protocol_f2 : reference_notch, task_text(), procedure_text());
  }
  const tone_buffers b = tone_buffer_counts(rate, hearing_settings.Tone_duration, npts,
                                            tone_settings.skips);
  // Replaces the sweep count of the fit check, which check_fit sets again when it next runs.
  recorded_buffers = b.recorded;
  polls_per_run = 1;
  if (!simulated()) {
    dsp_run(1);
    // The ramp is set in milliseconds and needed in samples: 10 ms at 48000 Hz are 480.
    const int ramp = round_to_int(rate * static_cast<double>(hearing_settings.ramp) / 1000);
    if (dsp_setup(2, npts, b.skipped, ramp) != 0) {
      decide(0, 2, "The tone run could not be set up.", "HEAR test aborted!");
      return 0;
    }
    // The channel is loaded with zeros, so the calibration stimulus is no longer in place when the
    // tone block first runs.
    clear_sums();
    send_stim(0, stim_buf, npts);
  }
  run_title();
  // Task, procedure and level limits have to be in force before the first trial, whose level is
  // taken from them.
  set_procedure(procedure.at, two_afc() ? task_two_afc : task_yes_no);
  set_level_limits(hearing_settings.MinLev, hearing_settings.MaxLev, level_ceiling_db);
  const int done = two_afc() ? two_afc_run() : yes_no_run();
  if (!simulated()) dsp_run(1);
  if (hearing_file) {
    write_run_end(hearing_file, seconds_since(run_start));
    std::fflush(hearing_file);
  }
  return done;
}

// ---- the file --------------------------------------------------------------------------

int open_hearing_file() {
  if (simulated()) {
    plat::copy_text(patient.first_name, "Simulated");
    plat::copy_text(patient.last_name, "Listener");
    std::snprintf(patient.comment, sizeof patient.comment, "a=%4.2f b=%4.2f k=%4.2f", 0.0,
                  1.0, 0.2);
    draw_patient();
  }
  hearing_file = std::fopen(temp_data_name, "w");
  if (!hearing_file) {
    decide(0, 4, "Cannot open file for writing", temp_data_name, "HEARING test aborted!",
           press_any_key);
    return 0;
  }
  // The dated name is merely prepared here; data goes into temp_data_name until hearing_test
  // renames the file on saving.
  dated_file_name("H", "TTH", data_file_name, &serials[serial_hearing_data]);
  test_start = now();
  start_ticks = test_start;
  // The low 16 bits of the clock vary the frequency order, gaps and tone intervals from one test
  // to the next.
  seed_random(static_cast<int32_t>(test_start & 0xFFFF));
  char source[thev_name_size] = "";
  read_probe_fnf(source);
  const char* name = data_file_name;
  write_hearing_header(hearing_file, patient, source, name,
                       level_reference.list[level_reference.at]);
  std::fflush(hearing_file);
  return 1;
}

// Clearing the pointer makes a second call harmless and switches off the writers that test it.
void close_hearing_file() {
  if (!hearing_file) return;
  write_hearing_end(hearing_file, data_file_name, seconds_since(test_start));
  std::fclose(hearing_file);
  hearing_file = nullptr;
}

int hearing_calibrate() {
  // No ear is measured, so a notch of 6000 Hz is set for the notch series to build on.
  if (simulated()) {
    reference_notch = 6000;
    return 1;
  }
  if (!show_cal_stimulus(probe_settings.Calibrate) || !check_fit()) return 0;
  // "&Continue" forgets the calibration, so the run records a new one; "&Test..." keeps the
  // one in force, and the run then writes nothing.
  bool fresh = false;
  // A rejected or aborted run leads back to the fit check, and leaving that check, or a quit, is
  // what gives up.
  for (;;) {
    show_cal_stimulus(probe_settings.Calibrate);
    // Read before the run, because a successful run fills in the name and the difference would be
    // gone.
    fresh = cal_file_name[0] == 0;
    if (calibrate_run("H")) {
      if (channel_transfer(0).count > 0) break;
      // A calibration kept by name whose transfer this program never measured: the tones
      // could not be made, so the ear is calibrated again.
      decide(0, 2, "There is no calibration of channel A to test with.",
             "Press any key or mouse, back to Checkfit");
      // The empty name makes the next pass record a new calibration and disables "&Test..." in the
      // fit check.
      cal_file_name[0] = 0;
    }
    if (quit_requested()) return 0;
    show_cal_stimulus(probe_settings.Calibrate);
    if (!check_fit()) return 0;
  }
  // Only a calibration this run wrote whole is renamed: an "out.cal" left from before is
  // some other calibration's.
  if (fresh) {
    if (plat::rename_file(temp_cal_name, cal_file_name) != 0) {
      decide(0, 3, "Can't rename file!", temp_cal_name, cal_file_name);
      return 0;
    }
    char line[200];
    std::snprintf(line, sizeof line, "Wrote calibration data to %s.", cal_file_name);
    show_calibration_message(line);
    // The serial number advances after the rename has succeeded, so a failed one does not use it
    // up.
    ++serials[serial_hearing_cal];
    write_count_file();
  }
  show_stimulus(0, stim_copy, stimulus_int16);
  if (hearing_file) {
    write_calibration_lines(hearing_file, cal_file_name, current_stim_name, fz1);
    std::fflush(hearing_file);
  }
  // hearing_test sets the notch to 0 at its start, so the first calibration fills it in; later
  // ones leave it, and a value typed in the menu, alone.
  if (reference_notch <= 0) reference_notch = fz1;
  return 1;
}

// ---- the test --------------------------------------------------------------------------

int hearing_test() {
  // If the board does not start, the operator may go on with a simulated listener; declining ends
  // the test before anything is opened.
  if (!simulated() && dsp_init() != 0) {
    if (!decide(1, 1, "Simulate listener?")) return 0;
    simulate_listener.at = 1;
  }
  show_status("Hearing ");
  // Simulated, no device is open: the rate stays the configured one (a device's nearest
  // rate would be none).
  if (!simulated()) probe_settings.rate = nearest_rate(probe_settings.rate);
  int total = 0;
  if (!apply_probe_settings() || rate <= 0) {
    if (rate <= 0) decide(0, 2, "The probe's sample rate is no rate:", "HEARING test aborted!");
    show_status("        ");
    return 0;
  }
  reference_notch = 0;
  // Brings the limit into converter units: 200 with MP = 0.05 and AD = 3000 gives 0.2 * 0.05 *
  // 3000 = 30. The clamp at 2e9 keeps it within an int.
  const double limit = hearing_settings.limit * 0.001 * working_sensitivities.MP *
                       working_sensitivities.AD;
  artifact_limit = std::isfinite(limit) ? static_cast<int>(std::clamp(limit, 0.0, 2e9)) : 0;
  file_items[file_row_save].enabled = 0;
  file_viewed = 0;
  draw_box(&message_panel);
  recalibrate = 0;
  if (open_hearing_file()) {
    if (!hearing_calibrate()) {
      close_hearing_file();
    } else {
      for (;;) {
        // Reset before each menu; otherwise the list of the last run would start again after
        // "&Done".
        frequency_count = 0;
        // A protocol other than 1 or 2 has no menu and comes straight to the question about
        // ending.
        menu_item* items = hearing_settings.Protocol == 1 ? protocol1_items
                         : hearing_settings.Protocol == 2 ? protocol2_items
                                                          : nullptr;
        if (items) run_menu(bar_entry_x(2), 3 * ui_settings.row_height, items);
        if (quit_requested()) break;
        if (recalibrate) {
          hearing_calibrate();
          recalibrate = 0;
        } else if (frequency_count > 0) {
          total += run_frequency_list();
        } else if (decide(1, 1, "Terminate hearing test")) {
          break;
        }
        if (quit_requested()) break;
        const int e = peek_event();
        if (e == ev_escape || e == ev_quit) break;
      }
      close_hearing_file();
      if (!quit_requested()) {
        bool saved = false;
        // Saving is offered for a real listener once at least one frequency has been counted. On a
        // quit this part is skipped and the data stays under its temporary name.
        if (!simulated() && total > 0 && decide(1, 2, "Save the file", data_file_name)) {
          if (plat::rename_file(temp_data_name, data_file_name) == 0) {
            ++serials[serial_hearing_data];
            write_count_file();
            saved = true;
          } else {
            decide(0, 3, "Can't rename file!", temp_data_name, data_file_name);
          }
        }
        // An unsaved file still has the temporary name, so data_file_name is pointed at it for the
        // audiogram to find.
        if (!saved) plat::copy_text(data_file_name, temp_data_name);
        if (saved || total > 0) audiogram(data_file_name);
      }
    }
  }
  ui_settings.field_width = 34;
  show_status("        ");
  return 0;
}

}  // namespace vesk
