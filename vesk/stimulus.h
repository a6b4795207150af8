// The program's side of the DSP layer: opening the audio device and taking the converter
// sensitivities from its full scale, the transfer block, stimulus buffers, the built-in
// stimuli, stimulus files, the attenuation, and the limit on every level a tone is
// played at.
#pragma once
#include <cstdint>

#include "vesk/settings.h"

namespace vesk {

// The measurement values the program's tests share.
extern int npts;              // samples per buffer
extern int rate;              // Hz
extern int recorded_buffers;  // buffers averaged per run
extern int polls_per_run;
extern int artifact_limit;    // counts

// 0 when the device was opened, else the DSP layer's code after "Can't initialize DSP.".
int dsp_init();
// AD, DA1 and DA2 of the stored record that are 0 from the device's full scale, then the
// working record := the stored one.
void fill_full_scale();
// The same from given full-scale volts (input, outputs 1 and 2).
void fill_full_scale_from(float ad_volts, float da1_volts, float da2_volts);

// Fills and writes the transfer block: mode word, n samples, skipped buffers and ramp.
// 0 written; 1 refused (n outside 1 .. buffer_capacity); 2 the device did not open at
// the rate (the rate stays).
int dsp_setup(int mode, int n, int skipped, int ramp_samples);
// Writes n words of the buffer to channel B's (channel != 0) or A's stimulus address; the
// DSP layer's result, or 1 when n does not fit a channel's memory.
int send_stim(int channel, const int16_t* buffer, int n);
// The nearest rate the device supports (the rate itself before any device was opened).
int nearest_rate(int hz);

// Built-in stimuli: "" silence, "~ssw" a 1 ms sweep, "~lsw" a sweep over the buffer, "~bbn"
// noise, "~cal" the buffer as it is. The samples made, 0 for any other name.
int make_stim(const char* name, int16_t* buffer);
void make_sweep(int16_t* buffer, int n, double f_lo, double f_hi);
void make_noise(int16_t* buffer, int n);
constexpr double band_edge_power = 16;
constexpr double noise_crest = 4;

// Loads the named stimulus (built in or a token file, found as given, in the program's
// folder or along PATH) into stim_copy for n samples. The operator may retype a name that
// is not found; the retyped name is stored back into name, which must hold stim_name_size
// bytes. n when loaded; 0 when nothing was to do (the same stimulus is loaded), when the
// operator gave up or declined, or when the stimulus cannot be loaded.
int load_stim(char* name, int n);
// The stimulus loaded last.
extern char last_stim_name[stim_name_size];
extern int last_stim_length;
extern int last_stim_rate;
extern int last_stim_polarity;
extern int stim_polarity;  // the polarity the next load is made with

// Attenuation of the stimulus: the requested value (dB) and its divisor.
extern float attenuation;
extern float attenuation_divisor;
// stim_buf := stim_copy / 10^(attenuation / 20) for npts samples, the attenuation kept
// within 0 .. 100 dB. Returns 0.
int set_attenuation();

// ---- level limit -----------------------------------------------------------------------

// No tone is ever played louder than this, whatever the settings say (dB SPL).
constexpr double level_ceiling_db = 110.0;
// The loudest level a tone may be played at now: [HEARING] MaxLev, at most the ceiling.
double max_play_level();
// The requested level, at most max_play_level(); *cut (when given) is set to 1 when the
// level was lowered, else 0.
double limit_level(double requested, int* cut);

// A tone's peak amplitude in counts for the level, with zero_db_peak the counts of a 0 dB
// tone and gain the channel's output gain: the level is limited first, the amplitude then
// kept within lowest .. 32767.
struct tone_amplitude {
  double amplitude;  // peak counts to synthesise
  double level;      // the level the amplitude produces (dB)
  int level_cut;     // the level was lowered to the maximum
  int clipped;       // the amplitude was cut at full scale
};
tone_amplitude amplitude_for_level(double level, double zero_db_peak, double gain,
                                   double lowest);
// Says in the message panel that a level was lowered to the maximum.
void show_level_cut(double requested, double played);

}  // namespace vesk
