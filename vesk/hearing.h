// The hearing threshold test: it opens a HEARING file under "out.tth", checks the probe fit
// and calibrates the ear, then lets the examiner start runs from a protocol menu. A run
// measures a threshold at each frequency of a list in a yes/no or a two-interval task, the
// adaptive procedure choosing each level; every frequency adds a data line. At the end the
// file is saved under its date-stamped name and shown as an audiogram. A simulated listener
// can answer instead of a person; then nothing is played.
#pragma once
#include <cstdio>

#include "framework/menu.h"
#include "vesk/spectrum.h"

namespace vesk {

// The Test menu's "&Hearing" (deferred). 0.
int hearing_test();

// The protocol menus: frequency sets (protocol 1) and F2, F1, Fd (protocol 2).
extern menu_item protocol1_items[];
extern menu_item protocol2_items[];
int start_test(void* unused);
int recalibrate_item(void* unused);
int other_ear_item(void* unused);
int done_item(void* unused);

// The data file, open while a test runs (null otherwise).
extern std::FILE* hearing_file;
int open_hearing_file();   // 1 open, 0 not (said so)
int hearing_calibrate();   // 1 calibrated, 0 not
void close_hearing_file();

// The frequency list of the next run (Hz), snapped to whole cycles per buffer.
constexpr int max_frequencies = 64;
extern double frequency_list[max_frequencies];
extern int frequency_count;
// The standard frequencies of the sets: 7 with High Frequency, else 5.
int standard_count();
// Builds the list from the protocol and its set; the count (0 none).
int make_frequency_list();

// A run over the list: the number of frequencies finished.
int run_frequency_list();
int yes_no_run();
int two_afc_run();
// Tone buffers of a run from the tone duration: total buffers, recorded (1 ... 255) and
// skipped.
struct tone_buffers {
  int total, recorded, skipped;
};
tone_buffers tone_buffer_counts(double rate_hz, double duration, int n, int skips);

// The tone of level L (dB SPL) at f on the channel into stim_buf, from the channel's ear
// calibration; the level it produces (-90 without a calibration). *clip: the amplitude was
// cut at full scale; the level is first kept to the highest allowed (the screen says so).
double tone_synthesis(double f, double level, int channel, int* clip);
// The same from a given calibration transfer and output gain, into out (npts samples).
struct synthesised_tone {
  double level;  // produced, dB
  int clipped;   // the amplitude was cut at full scale
  int level_cut; // the level was lowered to the highest allowed
};
synthesised_tone synthesise_tone(const transfer_record& cal, double f, double level,
                                 double gain, int16_t* out);
// The peak counts of a 0 dB SPL tone at f from the calibration (0 without one).
double zero_db_amplitude(const transfer_record& cal, double f);
// dB re 1 uV of the level at f through the channel's calibration (0 without one).
double dbuv_level(double f, double level, int channel);

// The readouts of a recorded tone: its spectrum level at f and its RMS level.
void tone_readouts(double f, const float* response);
// Pads the line with blanks to 42 characters (it holds 43 bytes).
void pad_line(char* line);
// The run's title and the answer prompt in the test panel.
void run_title();

// Per channel the output gain of the last tone.
extern double hearing_gain[2];

}  // namespace vesk
