// The start-up steps every test shares: the audio device through the DSP layer and the
// card's sensitivities, the stimulus (a built-in waveform or a stimulus file) with its
// cache, the two input filters, the equal attenuation pair, the peak of a 16-bit buffer,
// and the prompt box over the screen.
#pragma once
#include <cstdint>

namespace kivo {

// The current test's record length (samples per buffer) and sample rate; the tests'
// settings loaders set them, the stimulus output stores the rate the device really runs.
extern int npts;
extern int sample_rate;

// 0 when the device is ready; otherwise "Can't initialize DSP." was shown (no device at
// all) or the layer's own result of the open is returned.
int dsp_init();
// Sensitivities of 0 are taken from the card's full-scale volts; then the working copy.
void card_sensitivities();

// The built-in stimuli "~ssw" (1 ms sweep), "~lsw" (sweep over the buffer) and "~bbn"
// (broadband noise), or silence for the empty name, into the buffer (which holds npts
// samples). The samples made, 0 for any other name (a file name); also 0 with a message
// when a built-in cannot be made with the current npts and rate.
int make_stim(const char* name, int16_t* buffer);
// True for the names make_stim makes (the empty name included).
bool is_builtin_stimulus(const char* name);

// Loads the stimulus into stim16 (and a copy into input16 for the display): count when a
// stimulus was loaded, 0 when it was already loaded or none could be. With editable set the
// name (a buffer of at least 43 bytes) can be retyped when the file cannot be read; without,
// a message says so.
int load_stim(char* name, int editable, int count);
// The cache of load_stim: what stim16 holds.
struct stimulus_cache {
  char name[43];
  int length;      // samples (a file's own length)
  int rate;        // the stimulus's rate (a file's own rate)
  int work_rate;   // the working rate it was loaded for
  int seed;        // the noise seed it was made with
  bool valid;
};
extern stimulus_cache stim_cache;

// Installs the two input filters: corners[i] in Hz (0 or a null array: no filter) at the
// rate; type 0 Butterworth, 1 Bessel; high pass of the order. A corner the designer refuses
// is named in a message box and its channel runs unfiltered.
void set_filters(int type, int order, const float* corners, int rate);

// The attenuation pair in dB (channel 1, channel 2) and channel 1's linear factor.
extern float atten_pair[2];
extern double atten_factor;
// Channel 1's attenuation clamped to 0..100 dB, its factor, and the copy to channel 2. 0.
int set_equal_atten();

// The largest absolute value of the n values (0 for n <= 0).
int peak_abs(const int16_t* values, int n);

// Saves the screen under the stimulus-prompt panel and draws it; the text x through the
// out-parameter, the first text baseline as the result.
int open_prompt_box(int* x);
// Puts back what open_prompt_box covered.
void close_prompt_box();
// A prompt in the box: an optional first line, then the prompt with a text field of width
// characters after it (text holds width + 1 bytes) that is edited in place; the editor's
// result (-1 when Esc left the text as it was).
int prompt_edit(const char* line, const char* prompt, int width, char* text);

}  // namespace kivo
