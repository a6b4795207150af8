// The transfer layer's one module-wide state, shared by its board-memory and transfer
// halves. Not part of the public interface: the programs go through dsp_xfer.h; the tests
// read it to see what a call did.
#pragma once
#include <cstdint>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "dsp/iir.h"

// The transfer block as last parsed (words 4 to 6 zero-extended, the others signed).
struct dsp_parsed_block {
  int16_t mode = 0;
  int16_t npts = 0;
  int16_t count = 0;
  int16_t skip = 0;
  int stim[2] = {0, 0};
  int acc = 0;
  int16_t board = 0;
  int16_t ramp_step = 0;
  int16_t ramp = 0;
  int16_t inputs = 0;
  int16_t word_size = 0;
};

struct dsp_filter {
  int order = 0;
  std::vector<float> a, b;  // the coefficients as given, order + 1 each
  iir_structure run;        // what the input callback runs (no branch: unfiltered)
  std::vector<double> z;    // its state
};

struct dsp_layer_state {
  // Until a board is chosen: type 1's addresses with a memory of 0x4000 words.
  dsp_board_map map = {0xC400, 0xFF40, 0xFF00, 0x4000, 0xFD00, 128, 1};
  std::vector<uint16_t> memory;  // empty until the first dsp_open
  int word_mode = dsp_words16;
  dsp_parsed_block block;

  int device = -1;
  double rate = 0;
  int running = 0;
  int active = 0;
  int stop_request = 0;
  float base_gain = 1.0f;
  float out_gain[2] = {1.0f, 1.0f};
  float in_gain = 1.0f / 256;

  // Counters of the transfer, as the block and dsp_set_count leave them.
  int16_t requested = 0;
  int16_t accumulated = 0;
  int new_segments = 0;
  int end = 0;         // first segment after the last stimulus segment
  int16_t skip = 0;    // block word 3, plus 1 during a transfer with a ramp
  int16_t ramp = 0;    // block word 9 (clamped at the start of a transfer)
  int last_position = 0;

  // What the running transfer was started with: the callbacks size every loop and find
  // every region by these, never by a block written after the start.
  int n = 0;
  int r = 0;
  int n_acc = 0;
  int stim_word[2] = {0, 0};  // element index of each channel's stimulus in memory
  int acc_word[2] = {-1, -1}; // element index of each accumulator, -1 = none

  // Segment ring: slot 2 x (segment mod 2) + channel, n samples each way.
  std::vector<int32_t> ring_in[4];
  std::vector<int32_t> ring_out[4];
  void* in_ptrs[4] = {};
  void* out_ptrs[4] = {};
  int seg_sizes[4] = {0, 0, 0, 0};

  dsp_filter filter[2];
};

extern dsp_layer_state dsp_state;

// Back to the state of a fresh process (memory released, default map, no device). For the
// tests, which run in one process; the programs never call it.
void dsp_reset_state();

// Word address -> element index, or -1 when [address, address + words) is not all inside
// the allocated memory.
long dsp_element(long address, long words);
