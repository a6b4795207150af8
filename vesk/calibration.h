// The ear-canal calibration run: after the probe-fit check the calibration stimulus plays on
// output channel A while the response is averaged in pairs of buffers with artifact
// rejection; the channel's transfer (response amplitude over stimulus amplitude, bin by bin)
// is kept for the tone synthesis, the result is shown, and an accepted run is written to
// "out.cal" under the next date-stamped calibration name. The hearing test calls the run
// with kind "H"; the probe and cavity tests with kind "P", once per cavity.
#pragma once
#include <cstdint>

#include "vesk/spectrum.h"

namespace vesk {

extern const char temp_cal_name[];  // "out.cal"

// Per output channel (0 A, 1 B) the transfer of the last run; channel B's stays empty.
extern transfer_record transfer_records[2];

// Sets still to record (lowered to the accepted pairs when the operator stops early) and
// sweeps per buffer of the run.
extern int cal_remaining;
extern int cal_sweeps;
// Clock ticks at the start of the test that owns the calibration file (set by the tests).
extern int64_t start_ticks;

// The run. kind "H" (hearing) or "P" (probe, cavity). 1 = a calibration is available (a new
// one accepted, or outside a probe test the existing one kept), 0 = aborted, rejected or not
// written (cal_file_name is then empty).
int calibrate_run(const char* kind);
// Records one channel and fills its transfer record; 1 done, 0 when no buffer was read or
// the operator aborted.
int calibrate_source(int channel);
// The continuous transfer with the stimulus on the channel and silence on the other; 0 when
// the transfer block was refused (nothing runs then).
int play_calibration(int channel);
// The pair-averaging loop: the buffers read, negative when the operator aborted.
int acquire_sets();
// The sweep counters in the message box: the baseline of its last line; through the
// pointers the x of the counters and the baseline of the "Remaining" line (the "Accepted"
// counter is one line below).
int draw_sweep_panel(int* x, int* y);
// The artifact-limit keys: Home, End, Left, Right, Ctrl+Left, Ctrl+Right.
void limit_keys(int event);
// sum_a += sum_b, shown with its readouts and its spectrum (amplitudes kept); N/2, 0 when
// there is no spectrum workspace.
int finish_average(int colour, int redraw);
// Writes the accepted run to "out.cal": a new file, or in a probe test the next cavity of
// the open one (its end records after the last cavity). 1 written; 0 when a write failed,
// which was said: nothing of this run was kept and every cavity written before is intact.
int write_calibration();

}  // namespace vesk
