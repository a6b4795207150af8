// The fixture of the transfer layer's unit tests: a fresh layer on the scripted library,
// board type 3, a device opened at 48 kHz, and helpers that write the block and the
// stimulus, let the device finish segments and read the sums back.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dsp/dsp_state.h"
#include "dsp/dsp_xfer.h"
#include "tests/xfer/fake_zaph.h"

namespace xfer_test {

constexpr int stim1_at = 0;       // board type 3: base 0
constexpr int stim2_at = 0x4000;
constexpr int acc_at = 32768;     // a 16-bit block word still reaches it

struct block_args {
  int n = 16;
  int count = 5;
  int skip = 0;
  int ramp = 0;
  int inputs = 1;
  int stim1 = stim1_at;
  int stim2 = stim2_at;
  int acc = acc_at;
  int board = 3;
};

inline dsp_xfer_block make_block(const block_args& a) {
  dsp_xfer_block b{};
  b.word[dsp_bw_mode] = 2;
  b.word[dsp_bw_npts] = static_cast<uint16_t>(a.n);
  b.word[dsp_bw_count] = static_cast<uint16_t>(a.count);
  b.word[dsp_bw_skip] = static_cast<uint16_t>(a.skip);
  b.word[dsp_bw_stim1] = static_cast<uint16_t>(a.stim1);
  b.word[dsp_bw_stim2] = static_cast<uint16_t>(a.stim2);
  b.word[dsp_bw_acc] = static_cast<uint16_t>(a.acc);
  b.word[dsp_bw_board] = static_cast<uint16_t>(a.board);
  b.word[dsp_bw_ramp_step] = a.ramp > 0 ? static_cast<uint16_t>(32768 / a.ramp) : 0;
  b.word[dsp_bw_ramp] = static_cast<uint16_t>(a.ramp);
  b.word[dsp_bw_inputs] = static_cast<uint16_t>(a.inputs);
  b.word[dsp_bw_word_size] = 2;
  return b;
}

// Input of segment s is 2^s on channel 0 and -2^s on channel 1 after the input gain of
// 2^-8, so each sum is the set of the segments that went into it, as bits.
inline void record_segment_bits(int seg, int32_t* in0, int32_t* in1, int n) {
  for (int i = 0; i < n; ++i) {
    in0[i] = 256 << seg;
    in1[i] = -(256 << seg);
  }
}

inline int32_t bits_of(int first, int last) {
  int32_t v = 0;
  for (int s = first; s <= last; ++s) v |= 1 << s;
  return v;
}

class Xfer : public testing::Test {
 protected:
  void SetUp() override {
    dsp_reset_state();
    fake::reset();
    fake::z.names = {"Speakers (Virtual Probe)", "Virtual Probe 1-2", "CardDeluxe Analog 1-2",
                     "Virtual Probe ASIO"};
    dsp_set_board(3);
    ASSERT_EQ(dsp_set_mode(dsp_words32), 0);
    ASSERT_EQ(dsp_open("2"), 0);
    ASSERT_EQ(dsp_set_rate(48000), 48000);
  }
  void TearDown() override {
    dsp_reset_state();
    fake::reset();
  }

  static void write_block(const block_args& a) {
    const dsp_xfer_block b = make_block(a);
    dsp_write(dsp_board().xfer, dsp_block_words, b.word);
  }
  // A 32-bit stimulus (two words per sample, low word first).
  static void write_stim32(int address, const std::vector<int32_t>& x) {
    std::vector<uint16_t> w(2 * x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      w[2 * i] = static_cast<uint16_t>(static_cast<uint32_t>(x[i]));
      w[2 * i + 1] = static_cast<uint16_t>(static_cast<uint32_t>(x[i]) >> 16);
    }
    dsp_write(address, static_cast<int>(w.size()), w.data());
  }
  static void write_stim16(int address, const std::vector<int16_t>& x) {
    std::vector<uint16_t> w(x.begin(), x.end());
    dsp_write(address, static_cast<int>(w.size()), w.data());
  }
  static std::vector<int32_t> ramp_stimulus(int n, int32_t step) {
    std::vector<int32_t> x(n);
    for (int i = 0; i < n; ++i) x[i] = (i + 1) * step;
    return x;
  }
  // Writes the block and a rising 32-bit stimulus on channel 0, has every recorded segment
  // carry its number as a bit (record_segment_bits) and starts the transfer.
  static std::vector<int32_t> start_counting(const block_args& a, int32_t step) {
    write_block(a);
    std::vector<int32_t> x = ramp_stimulus(a.n, step);
    write_stim32(stim1_at, x);
    fake::z.record = record_segment_bits;
    EXPECT_EQ(dsp_run(0), 0);
    return x;
  }
  // The device finishes `segments` segments, one per poll.
  static void play(int segments) {
    for (int i = 0; i < segments; ++i) {
      fake::z.pending += 1;
      dsp_poll();
    }
  }
  static std::vector<int32_t> sums(int channel, int n) {
    std::vector<uint16_t> w(2 * n);
    dsp_read(acc_at + 2 * n * channel, 2 * n, w.data());
    std::vector<int32_t> s(n);
    for (int i = 0; i < n; ++i)
      s[i] = static_cast<int32_t>(static_cast<uint32_t>(w[2 * i]) + 65536u * w[2 * i + 1]);
    return s;
  }
  static const std::vector<int32_t>& played(int channel, int seg) {
    return fake::z.played[channel].at(seg);
  }
};

}  // namespace xfer_test
