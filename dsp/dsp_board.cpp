// Board memory: the four memory maps, the word memory, the copies in and out of it and the
// transfer block's parser.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "audio/zaph.h"
#include "dsp/dsp_state.h"

namespace {

//                           base    minmax   xfer     size     monitor  len type
constexpr dsp_board_map maps[4] = {
    {0xC400, 0xFF40, 0xFF00, 0x3C00, 0xFD00, 128, 1},
    {0, 0x10040, 0x10000, 0x10400, 0x10200, 128, 2},
    {0, 0x18040, 0x18000, 0x18400, 0x18200, 128, 3},
    {0, 0x1FFC0, 0x1FF80, 0x20380, 0x20180, 128, 4},
};

}  // namespace

dsp_layer_state dsp_state;

long dsp_element(long address, long words) {
  const int64_t first = static_cast<int64_t>(address) - dsp_state.map.base;
  const int64_t size = static_cast<int64_t>(dsp_state.memory.size());
  if (words < 0 || first < 0 || first > size || words > size - first) return -1;
  return static_cast<long>(first);
}

int dsp_set_board(int type) {
  if (type >= 1 && type <= 4) {
    dsp_state.map = maps[type - 1];
    return type;
  }
  return dsp_state.map.board_type;
}

const dsp_board_map& dsp_board() { return dsp_state.map; }

int dsp_set_mode(int mode) {
  dsp_state.word_mode = mode;
  return zaph_num_devs() <= 0 ? 1 : 0;
}

// The callers derive every address from the map, but nothing stops a wrong one: a copy
// is clipped to the memory (the words that lie outside it are not written, and read as 0),
// so a bad address can never reach beyond the allocation.
int dsp_write(int address, int count, const uint16_t* src) {
  if (src && count > 0) {
    const int64_t size = static_cast<int64_t>(dsp_state.memory.size());
    const int64_t first = static_cast<int64_t>(address) - dsp_state.map.base;
    const int64_t lo = std::max<int64_t>(first, 0), hi = std::min<int64_t>(first + count, size);
    if (lo < hi)
      std::memcpy(dsp_state.memory.data() + lo, src + (lo - first),
                  static_cast<size_t>(hi - lo) * sizeof(uint16_t));
  }
  if (address == dsp_state.map.xfer)
    dsp_parse_block();
  else if (address == dsp_state.block.stim[0])
    dsp_state.out_gain[0] = 1.0f;
  else if (address == dsp_state.block.stim[1])
    dsp_state.out_gain[1] = 1.0f;
  return 0;
}

int dsp_read(int address, int count, uint16_t* dst) {
  if (!dst || count <= 0) return 0;
  const int64_t size = static_cast<int64_t>(dsp_state.memory.size());
  const int64_t first = static_cast<int64_t>(address) - dsp_state.map.base;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t e = first + i;
    dst[i] = e >= 0 && e < size ? dsp_state.memory[static_cast<size_t>(e)] : 0;
  }
  return 0;
}

void dsp_parse_block() {
  if (dsp_state.memory.empty()) return;  // no memory yet: no block to take
  uint16_t w[dsp_block_words];
  dsp_read(dsp_state.map.xfer, dsp_block_words, w);
  dsp_parsed_block& b = dsp_state.block;
  auto s16 = [](uint16_t v) { return static_cast<int16_t>(v); };
  b.mode = s16(w[dsp_bw_mode]);
  b.npts = s16(w[dsp_bw_npts]);
  b.count = s16(w[dsp_bw_count]);
  b.skip = s16(w[dsp_bw_skip]);
  b.stim[0] = w[dsp_bw_stim1];
  b.stim[1] = w[dsp_bw_stim2];
  b.acc = w[dsp_bw_acc];
  b.board = s16(w[dsp_bw_board]);
  b.ramp_step = s16(w[dsp_bw_ramp_step]);
  b.ramp = s16(w[dsp_bw_ramp]);
  b.inputs = s16(w[dsp_bw_inputs]);
  b.word_size = s16(w[dsp_bw_word_size]);
  dsp_state.map.board_type = b.board;
  // The counters of a transfer come from the block; a start parses it again.
  dsp_state.requested = b.count;
  dsp_state.skip = b.skip;
  dsp_state.ramp = b.ramp;
}
