// Stimulus synthesis and output: a DPOAE condition's primaries, suppressors, noise bands
// and octave companions at calibrated levels as 32-bit samples, written into board memory
// with each channel's output gain; and the output routines every test shares: the
// transfer block with this program's memory layout, the stimulus writer, the attenuation
// divisor of loaded stimuli and the presentation-mode sub-buffers of the TEOAE stimulus.
//
// Output channels are 0 (channel 1, source 1: F2 and its companions) and 1 (channel 2,
// source 2: F1).
#pragma once
#include <cstdint>

namespace kivo {

// ---- rates and the transfer block --------------------------------------------------

// The device's supported rate nearest to hz (0 before the device is chosen).
int near_rate(int hz);
// The frequency on a whole number of cycles per buffer of npts samples at the working rate.
double snap_freq(double f);

// The longest buffer (in samples, sub-buffers included) whose 32-bit stimulus of either
// channel stays inside its own region of board memory and whose sums fit below the
// transfer block.
int max_segment();

// Fills the transfer block (mode 1 probe-fit check, 2 every other run; npts samples per
// segment; skip leading segments; a ramp of that many samples, used only with skip > 0;
// sweeps segments per buffer), sets the working rate on the device (the rate it really
// runs is kept) and writes the block. A buffer longer than max_segment() is refused with a
// message and the block then starts no transfer.
void dsp_setup(short mode, int npts, int skip, int ramp, int sweeps);

// Writes count x npts samples of a channel's stimulus (from32: stim32, keeping a 16-bit
// copy in input16; else input16, widened into stim32) and sets the channel's output gain.
void send_stim(int channel, int count, double gain, int from32);

// ---- synthesis ---------------------------------------------------------------------

// The amplitude in 16-bit sample units that gives the level (dB in the Level Unit) at f
// through the source's calibrated transfer; with phase given, the start phase that makes
// the tone's phase at the probe 0 (when CalibratePhase is on). 0 when the source has no
// calibration at f.
double level_to_amplitude(double f, double level, int source, double* phase);

// The hearing threshold at f in dB SPL: remembered for the last 8 frequencies, else asked
// in the prompt box (empty or cancelled: 0).
double ask_threshold(double f);
// Forgets the remembered thresholds (every run start in SL units).
void forget_thresholds();

// One component of a channel's stimulus into stim32 (npts samples). type 0 first tone
// (with an optional modulation of mod_cyc cycles per buffer and mod_per percent), 1 second
// and 2 third tone (added to the first), 11 lower and 12 upper edge of a noise band (12
// synthesises the band with the first tone). A frequency outside (0, rate/2) contributes
// nothing. 1 when the component is in as asked; 0 when its level would drive the output
// beyond full scale or cannot be calibrated: a message says so and the stimulus is kept
// within full scale.
int synth_stim(double f, double level, double phase_deg, int source, int type, int mod_cyc,
               int mod_per);
// Remembers 2 F1 - F2 and 2 F2 - F1, the bins the "XBPN" noise band leaves out.
void set_suppressor_dps(double f1, double f2);

// Each channel's output gain, set by every synthesis.
extern double out_gain[2];

// What the DPOAE driver hands over for one condition.
struct condition_stimulus {
  float f2, f1;        // primaries (Hz): F2 on channel 1, F1 on channel 2
  float l2, l1;        // their levels (dB in the Level Unit, or V)
  float f3, l3;        // suppressor or noise-band edges on channel 1 (0: none)
  float f4, l4;
  float f1_phase;      // start phase of F1 (degrees)
  int16_t mod_cyc;     // modulation of F1: cycles per buffer and depth (percent)
  int16_t mod_per;
};

// Voltage levels of the last condition (dB re 1 V): V1 of F1, V2 of F2, V3 and V4 of the
// suppressor components (-800 for a component that is not played).
extern double voltage_levels[4];

// Synthesises and writes the condition's two stimuli and starts its transfer (in PLAY BACK
// only the voltage levels are computed). 0 when a level was refused: then silence is
// written, no transfer is started, and the condition must be skipped.
int stimulate_condition(const condition_stimulus& c);

// The sample buffers' averaging sums and input (and output staging) buffer, cleared.
void clear_sums();
void clear_input();

// ---- loaded stimuli ----------------------------------------------------------------

// Attenuation of loaded stimuli: dB (0..100) and its divisor.
extern float out_atten_db;
extern float out_divisor;

// dB := x clamped to 0..100, divisor := 10^(dB/20).
void set_atten(double db);
// input16 := stim16 / divisor, rounded (0.5 added, truncated toward zero). A divisor that
// would drive the stimulus beyond full scale is raised to the smallest that fits, with a
// message.
void rescale_stimulus(double divisor);
// Raises the divisor to what the presentation mode needs (its table minimum, and whatever
// keeps every sub-buffer within full scale): 0 when it had to, else 1; then rescales.
int mode_headroom(int mode);
// The mode's sub-buffers of input16 for the channel (mode < 0: the buffer alone), sent with
// gain 1. 0 when a sub-buffer would exceed full scale: a message says so and silence is
// sent instead.
int make_subbuffers(int channel, int mode);

// Presentation modes of the TEOAE stimulus ("Stimulus Presentation Mode"): sub-buffers
// per buffer, the minimum attenuation divisor, each channel's amplitude per sub-buffer, the
// weights of the total (w1) and derived (w2) response and the derived response's divisor.
struct presentation_mode {
  int16_t count;
  int16_t min_divisor;
  int16_t factor[2][6];
  int16_t w1[6];
  int16_t w2[6];
  int16_t c;
};
static_assert(sizeof(presentation_mode) == 27 * sizeof(int16_t));
constexpr int presentation_mode_count = 6;
extern const presentation_mode presentation_modes[presentation_mode_count];

// The TEOAE stimulus calibration's correction, subtracted from the start of channel 1's
// fourth sub-buffer in mode "+1 +1 +1 -3" while it is on.
constexpr int correction_length = 25;
extern int32_t correction_sum[correction_length];
extern int correction_on;

}  // namespace kivo
