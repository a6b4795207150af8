// The averaging loop of one DPOAE condition (and of the in-ear calibration and the cavity
// measurements): buffers alternate between the sub-averages A and B, every complete pair
// is tested for artifacts and spectral consistency, an accepted pair goes into sum_a and
// sum_b, and the loop stops on its planned pairs, the condition's noise or S/N criterion,
// or a key. Raw buffers are recorded to or played back from the sweep file by the Input
// Mode; the "Adjust F1" phase lets the user trim F1's level and phase before averaging.
#pragma once
#include <cstdint>

namespace kivo {

// The run's condition loop: 0 outside a run, 1 running, 2 just re-calibrated, -1 back
// requested, -2 re-calibration requested.
extern int condition_state;
// Set while the sources are calibrated (no artifact test, spectra or stop rules).
extern int cal_mode;
// Set while a probe's cavity test runs this loop (its pairs are tested for artifacts).
extern int cavity_test;
// The "Adjust F1" phase: every pair is rejected until Space ends it.
extern int f1_adjust_active;
extern float f1_level_offset;   // dB, -100 .. 100
extern float f1_phase_offset;   // degrees, -180 .. 180
extern float f1_applied_level;  // the offsets the stimulus was last made with
extern float f1_applied_phase;
// Continuous averaging ([DPOAE] ContAv): one transfer serves the whole condition.
extern int continuous_averaging;
// The condition's high pass before the artifact test, Hz (0: none), and the spectrum
// range of its plots, kHz; the driver sets both per condition.
extern double artifact_hpf;
extern int spectrum_range_khz;

// The longest run one transfer can count (its segment count is a signed 16-bit word).
constexpr int max_transfer_segments = 32767;

// Averages the current condition (condition_current; the calibration ignores it) for
// sweep_sets pairs: the buffers read, complemented (negative) when the user aborted. On
// return sweep_sets holds the pairs accepted.
int average_condition();

// 1 when a buffer's sums can be read (always in PLAY BACK).
int buffer_ready();
// Reads one buffer (half 0 = A, 1 = B) from the board or the recording into input16;
// records it in RECORD. 0 when a recording ended before the buffer.
int read_sweep_buffer(int half);
// In RECORD: back over the rejected pair's two buffers.
void unwrite_pair();
// Under continuous averaging: the running transfer sums k buffers.
void set_continuous_count(int k);
// In PLAY BACK: whether the recording's condition ends after this many accepted pairs.
int sweep_end_reached(int accepted);
// The end of a condition's transfer, and its sync word in the recording.
void end_condition_io(int sets);
// Stops the transfer with a fade and waits the ramp time; dsp_poll's result.
int faded_stop();

// The averaging panel's texts; the baselines of the values line and of the accepted count.
struct avg_panel_lines {
  int x;
  int values_y;
  int accepted_y;
};
avg_panel_lines draw_avg_panel();

// The "Adjust F1" keys (Space, Up, Down, Left, Right, Ctrl+Left, Ctrl+Right) and its
// readout in the meter panel.
void adjust_f1_keys(int key);
void draw_adjust_f1();

// sum += x over count values, held within the 32-bit range.
void add_saturated(int32_t* sum, const int32_t* x, int count);

}  // namespace kivo
