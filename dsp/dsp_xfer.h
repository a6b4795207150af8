// The DSP transfer layer: both programs drive the sound card as if it were a signal-processing
// board with its own word-addressed memory. They write stimulus waveforms and a 12-word
// transfer block into that memory, start a transfer, and read the averaged input back out of
// the same memory as 32-bit sums. Under it the sound-card library ZAPH plays the stimulus over
// and over in segments while recording, and the segment callbacks of this layer filter,
// scale and add each recorded segment into the accumulators and fade the output in and out.
//
// One board per process: free functions over one module-wide state. Every call, the
// callbacks included (they run inside the library's poll), comes from the application's
// one thread, so nothing here is locked.
//
// Addresses are word addresses; a 32-bit value in board memory is two 16-bit words, low word
// first. Output channels are 0 and 1.
#pragma once
#include <cstdint>

// Board memory maps (dsp_set_board). Word address A is element A - base of the memory.
struct dsp_board_map {
  int base;           // word address of the first word of memory
  int minmax;         // a 4-word record inside the memory (the transfers never touch it)
  int xfer;           // where the 12-word transfer block lives
  int size;           // words of memory
  int monitor;        // a 2 x 128-word area inside the memory (the transfers never touch it)
  int monitor_len;    // 128 for every type
  int16_t board_type; // 1 to 4; also taken from word 7 of every parsed transfer block
};

// Words of the transfer block.
enum dsp_block_word {
  dsp_bw_mode = 0,       // transfer mode of the application (kept, not used here)
  dsp_bw_npts = 1,       // n, samples per segment and channel
  dsp_bw_count = 2,      // segments to average
  dsp_bw_skip = 3,       // leading segments played and recorded but not averaged
  dsp_bw_stim1 = 4,      // word address of output channel 0's stimulus
  dsp_bw_stim2 = 5,      // word address of output channel 1's stimulus
  dsp_bw_acc = 6,        // word address of the first accumulator
  dsp_bw_board = 7,      // board type
  dsp_bw_ramp_step = 8,  // 32768 / ramp length (kept, not used here)
  dsp_bw_ramp = 9,       // ramp length r in samples
  dsp_bw_inputs = 10,    // input channels to accumulate: 2 or more = two accumulators
  dsp_bw_word_size = 11, // the application's stimulus word size (kept, not used here)
  dsp_block_words = 12
};

// The 12 unsigned 16-bit words that describe a transfer, as they stand in board memory.
// Written with dsp_write(map.xfer, dsp_block_words, block.word).
struct dsp_xfer_block {
  uint16_t word[dsp_block_words];
};

// Stimulus sample size in board memory.
enum dsp_word_mode {
  dsp_words16 = 0,  // one 16-bit word per sample
  dsp_words32 = 2   // a signed 32-bit sample in two words, low word first
};

// Input filters of dsp_set_filters, per input channel 0 and 1: den[c] holds a0..a_order (a0
// is taken as 1 and not read), num[c] b0..b_order; order 0 means no filter. The layer copies
// the coefficients; the caller keeps its arrays.
struct dsp_filter_set {
  const float* den[2];
  const float* num[2];
  int order[2];
};

// ---- Board memory and transfer block.

// Types 1 to 4 install that map and return the type; anything else changes nothing and
// returns the current board type. Select the map before the first dsp_open, which sizes the
// memory by it.
int dsp_set_board(int type);
// The map in force.
const dsp_board_map& dsp_board();
// Stores the stimulus word mode (dsp_word_mode); 1 when the audio library has no device at
// all ("Can't initialize DSP."), else 0.
int dsp_set_mode(int mode);
// Copies count words into memory from word address on; a write at the transfer-block address
// parses the block, a write at channel 0's (1's) stimulus address resets that channel's
// output gain to 1.0. Always 0. The part of a write that lies outside the memory is dropped.
int dsp_write(int address, int count, const uint16_t* src);
// Copies count words out of memory from word address on. Always 0. Words that lie outside
// the memory read as 0.
int dsp_read(int address, int count, uint16_t* dst);
// Takes the transfer block as it stands in memory into the layer's state.
void dsp_parse_block();

// ---- Device, rate, filters and gains.

// Allocates the memory at the first call and chooses the audio device: a text whose leading
// number is N >= 1 selects device N - 1; otherwise the first device whose name contains the
// text (null or empty: "CardDeluxe Analog"); otherwise the first ASIO device of a 24-bit
// card, else the first device of one on any back end. Sets both output gains to 1.0 and the
// input gain to 2^-8. 1 when the audio library has no device at all, else 0. Does not open
// the device.
int dsp_open(const char* device);
// The device's A/D and D/A full-scale volts of channels 0 and 1.
void dsp_full_scale(float ad[2], float da[2]);
// New private copies of the input filters; their states start at 0. Each runs in the form
// iir_runnable gives (a design just made by the designer as its own sections in double
// precision); coefficients that would run unstably are refused: that channel runs unfiltered
// and the layer says so on the standard error stream.
void dsp_set_filters(const dsp_filter_set& filters);
// Opens the device at the rate (nothing when the rate is the current one); the actual rate,
// or 0 when the device could not be opened.
int dsp_set_rate(int hz);
// The device's supported rate nearest to hz; 0 before the first dsp_open.
int dsp_nearest_rate(int hz);
// Output gain of a channel, clamped to 1e-9 .. 1.0; returns the channel.
int dsp_set_out_gain(double gain, int channel);
// The largest output gain (callers divide by it): 1.0.
double dsp_max_gain();

// ---- Runs.

// stop != 0: stops a running transfer. stop == 0: starts one when none runs. Returns whether
// a transfer was running before the call.
int dsp_run(int stop);
// Lets the library convert finished segments (the callbacks run here) and stops a transfer
// that has played its last segment; the number of sums added since the last dsp_status.
int dsp_poll();
// Segments still to be summed into *remaining; resets the new-segment count. 0.
int dsp_status(int16_t* remaining);
// A faded stop: the output fades out on the next segment queued; summing goes on until the
// count is reached or the transfer stops by itself.
void dsp_request_stop();
// The progress check of dsp_poll and dsp_request_stop.
void dsp_check_progress();
// Zeroes the sums of a running or finished transfer; the counts go on.
void dsp_clear_acc();
// Segments to sum in the running transfer (the start takes it from the block again).
void dsp_set_count(int segments);
// Starts a transfer from the block in memory: 0 started, 1 bad block (n or count <= 0, or a
// stimulus or accumulator region outside the memory), 2 no memory for the segment ring,
// 3 the device could not be opened, 4 the device could not be set up for the run (its
// callbacks or its ring refused). Called by dsp_run.
int set_xfer();

// ---- Names.

// Name of the chosen device (at most 80 characters, static buffer).
const char* dsp_device_name();
// Name of device i (second static buffer), or null when there is no such device.
const char* dsp_device_name_at(int i);
// The audio library's version text.
const char* dsp_lib_version();

// ---- The library's segment callbacks (registered by set_xfer).

// Filters, scales and adds recorded segment s into the accumulators.
int dsp_in_cb(int segment);
// Fill the output of segment s from the 32-bit (16-bit) stimulus with the fade-in, the
// fade-out or silence as the segment's place in the transfer asks.
int dsp_out32_cb(int segment);
int dsp_out16_cb(int segment);
