// A scripted stand-in for the sound-card library, linked into the transfer layer's unit
// tests in place of the real one: it records the calls the layer makes, answers with set
// results, and runs a two-slot segment ring whose device finishes segments only when the
// test says so. Each poll handles at most one ring's worth of finished segments, in the
// library's order: input callback of segment k, then output callback of segment k + nseg.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/zaph.h"

namespace fake {

struct zaph_state {
  // The machine's devices.
  std::vector<std::string> names;
  int find_asio = 0;  // what zaph_find_dev answers for IO_TYPE_ASIO
  int find_any = 0;   // and for IO_TYPE_ANY
  double da_volts[8] = {};
  double ad_volts[8] = {};
  double nearest = 0;      // zaph_nearest_rate's answer
  double actual = 48000;   // zaph_actual_rate's answer for an open device

  // Results the next calls give.
  int open_result = IO_OK;
  int callbacks_result = IO_OK;
  int prepare_result = IO_OK;

  // Every call, in order ("open_ch 3 48000 2 2 0 0", "poll 3", ...).
  std::vector<std::string> calls;
  std::vector<std::string> find_name_texts;
  std::vector<unsigned> find_dev_args;

  // The one device the layer uses.
  int open_dev = -1;
  bool prepared = false, started = false;
  zaph_fmt fmt = {0, 0};
  in_done in_cb = nullptr;
  out_fill out_cb = nullptr;
  void** in_bufs = nullptr;
  void** out_bufs = nullptr;
  const int* sizes = nullptr;
  int nseg = 0;
  int done = 0, queued = 0;
  int pending = 0;  // segments the device has finished that no poll has handled yet

  // What the layer put out for each segment (captured right after its output callback),
  // per channel.
  std::vector<std::vector<int32_t>> played[2];
  // Fills the input of segment `seg` (n samples per channel) before its input callback;
  // by default silence.
  std::function<void(int seg, int32_t* in0, int32_t* in1, int n)> record;
};

extern zaph_state z;
void reset();
// Number of calls whose text begins with the word.
int count_calls(const std::string& word);

}  // namespace fake
