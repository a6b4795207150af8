// The Tone screen: a steady calibrated tone from source 1 or 2 with the recorded waveform,
// its spectrum and level readouts, and the dialog of measured voltages that rescales the
// working sensitivities; the level statistics of a recorded buffer; snap_freq; and the
// level meter at the foot of the screen.
#pragma once
#include "framework/menu.h"

namespace vesk {

// The Test menu's "&Tone" (deferred). 0.
int tone_test();

// Rows of the screen's menu and of the voltage dialog.
extern menu_item tone_run_items[];
extern menu_item io_voltage_items[];
enum { io_row_mic = 0, io_row_rec1 = 1, io_row_rec2 = 2 };
extern choice_list tone_channel;  // "A" (source 1), "B" (source 2)
extern choice_list tone_mode;     // "Repeated", "Once" (the tone always repeats)

// Per channel the output gain of the last tone, and its output RMS in counts.
extern double tone_gain[2];
extern double tone_output_rms;
// The voltage dialog's values (V): measured microphone, expected outputs 1 and 2.
extern float mic_volts, rec1_volts, rec2_volts;

int start_tone(void* unused = nullptr);
// start_tone up to its loop: the run's buffers and polls from the duration, the transfer
// block, the tone on the chosen channel and silence on the other, the run started. 1 when
// the run could be set up.
int play_tone();
// The tone of the level in tone_settings at f on the channel (0 A, 1 B) into stim_buf, the
// level limited to the highest allowed and the amplitude to full scale; its RMS in counts.
double tone_make(double f, int channel);
// Plays and shows the run until an ending key (returned) or its polls are done (0).
int tone_loop();
void tone_readouts_full();
int io_voltage_dialog();
int mic_volts_hook(void* value);
int rec1_volts_hook(void* value);
int rec2_volts_hook(void* value);
int tone_freq_hook(void* value);
int tone_duration_hook(void* value);

// f moved to a whole number of cycles per buffer: round(npts f / rate) rate / npts.
double snap_freq(double f);

// Statistics of n samples that are sums of a buffers, volts at the input.
struct level_values {
  float rms;      // about the mean
  float max;
  float min;
  float mean;
  float mean_mv;  // mean x 1000
  float pp;       // max - min
};
extern level_values last_levels;
// Nothing (the previous values stay) when n < 1 or a < 1.
void level_stats(int a, const float* samples, int n);

// The level meter: the peak pressure of the last buffer against the artifact limit.
struct meter_geometry {
  int left, right;          // the bar's box
  int bar_top, bar_bottom;
  double limit_mpa;         // artifact_limit in mPa
  double peak;              // counts per buffer of the last check
  int bar_x, marker_x;      // where the bar ends and the limit marker stands
};
extern meter_geometry meter;
// The meter at the foot of the screen with the label (for example "Limit") at its left.
void meter_setup(const char* label);
void draw_meter();
// 1 when a magnitude of the npts samples (sums of recorded_buffers buffers) exceeds the
// limit; the peak per buffer goes to the meter, which is drawn.
int artifact_check(const float* samples);

}  // namespace vesk
