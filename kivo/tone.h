// The tone generator: a pure tone of a chosen frequency, level and duration on one output
// channel (silence on the other), the microphone's averaged waveform, its spectrum and the
// level readouts; and the I/O voltage dialog, in which voltages read from an external meter
// rescale the working AD sensitivity and the D/A and source sensitivities of the playing
// channel.
#pragma once
#include <cstdint>

#include "framework/menu.h"

namespace kivo {

// The tone menu, shown while the tone screen is up, and its choices.
extern menu_item tone_run_items[];
extern choice_list tone_channel;    // "A" (output channel 1, source 1), "B"
extern choice_list tone_remove_dc;  // "No", "Yes"
extern choice_list tone_mode;       // "Repeated" (until stopped), "Once"

// The I/O voltage dialog and its readings (volts rms).
extern menu_item io_voltage_items[];
extern float mic_reading;
extern float rec_reading[2];

// Set when the user stops the tone (Esc, Ctrl+C, a click outside the waveform panel).
extern int tone_stop;
// Transfers of one run of the tone (the working set count while the tone plays).
extern int tone_sets;
// The tone's rms output in 16-bit D/A counts (its output gain included), from the samples
// that synth_tone made; 0 before any tone.
extern double tone_output_rms;

// Test > "Ton&e" (deferred): the device, the tone settings, then the tone menu until it is
// left; the transfer is stopped afterwards. 0.
int tone_test();
// The tone settings for a run: microphone transfer, working sensitivities, record length,
// the device's nearest rate, display ranges, ramp, one input channel and the input filters.
void load_tone_settings();

// Row handlers and hooks of the tone menu; each returns 0.
int start_tone(void* unused);
int tone_freq_hook(void* value);      // the frequency on whole cycles per buffer, inside the band
int tone_level_hook(void* value);     // a level that is a number
int tone_duration_hook(void* value);  // a whole number of buffers, at least one

// The tone at f (snapped) on the channel (0 A, 1 B) into stim32 at the tone level, and the
// channel's output gain and the rms output. 1 done; 0 refused with a message (a level beyond
// full scale, an unknown sensitivity, a frequency outside the band): nothing was made.
int synth_tone(double f, int channel);
// One run of tone_sets transfers with the display after each; stops early on the user's
// stop, sets tone_stop then.
void run_tone_once();
// What the screen shows of one buffer of summed sweeps: DC removed (when chosen), the
// averaged waveform, the spectrum, the readouts.
void show_tone_buffer(int32_t* sums);
// The readouts of the last buffer: its level at the tone frequency (dB SPL) and the
// measured values of the waveform.
void show_tone_levels(double level_db);
// The I/O voltage dialog over the screen. 0.
int io_voltage_dialog();

// ---- rules ------------------------------------------------------------------------------

// How a duration is played: sets transfers of sweeps buffers each, no transfer above 32000
// buffers, at least one buffer.
struct tone_plan {
  int sets;
  int sweeps;
};
tone_plan plan_tone(double duration, int npts, int rate);
// A duration on whole buffers of npts samples at the rate, at least one.
double snap_duration(double duration, int npts, int rate);

// A voltage (or, with pressure set, the pressure it stands for through the microphone
// sensitivity) in engineering units: the number to print, its decimals and the unit text.
struct engineering_value {
  double number;
  int decimals;
  const char* unit;
};
engineering_value engineering(double volts, bool pressure, double mp_sensitivity);

}  // namespace kivo
