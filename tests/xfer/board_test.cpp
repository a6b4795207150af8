// Board memory: the maps, the word memory's life, the copies in and out and the block parser.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "tests/xfer/xfer_fixture.h"

namespace {

using namespace xfer_test;

// Every test here works on the global dsp_state and the fake device layer, so both are reset
// before and after each one; otherwise a board choice, an allocated memory or a gain would carry
// over into the next test.
class Board : public testing::Test {
 protected:
  void SetUp() override {
    dsp_reset_state();
    fake::reset();
    // One listed device is enough for dsp_open("1") to succeed, as numbers given as text count
    // from one; a test that needs a failing open clears this list.
    fake::z.names = {"Virtual Probe 1-2"};
  }
  void TearDown() override {
    dsp_reset_state();
    fake::reset();
  }
};

// The rows below are filled by position, so the order of these fields must match their columns.
struct map_row {
  int type, base, xfer, minmax, monitor, size;
};

// Type 1 ends at 0xC400 + 0x3C00 = 0x10000 and has its monitor area below the block. In types 2 to
// 4 minmax lies 0x40, monitor 0x200 and the end 0x400 words past xfer.
TEST_F(Board, EachTypeInstallsItsMap) {
  const map_row rows[] = {
      {1, 0xC400, 0xFF00, 0xFF40, 0xFD00, 0x3C00},
      {2, 0, 0x10000, 0x10040, 0x10200, 0x10400},
      {3, 0, 0x18000, 0x18040, 0x18200, 0x18400},
      {4, 0, 0x1FF80, 0x1FFC0, 0x20180, 0x20380},
  };
  for (const map_row& r : rows) {
    SCOPED_TRACE(r.type);
    EXPECT_EQ(dsp_set_board(r.type), r.type);
    const dsp_board_map& m = dsp_board();
    EXPECT_EQ(m.base, r.base);
    EXPECT_EQ(m.xfer, r.xfer);
    EXPECT_EQ(m.minmax, r.minmax);
    EXPECT_EQ(m.monitor, r.monitor);
    EXPECT_EQ(m.size, r.size);
    EXPECT_EQ(m.monitor_len, 128);
    EXPECT_EQ(m.board_type, r.type);
  }
}

// The default differs from an explicit choice of type 1 in size alone among the values checked:
// 0x4000 words instead of 0x3C00, which puts the end at 0x10400.
TEST_F(Board, BeforeAnyChoiceTypeOneAddressesWithLargerMemory) {
  const dsp_board_map& m = dsp_board();
  EXPECT_EQ(m.board_type, 1);
  EXPECT_EQ(m.base, 0xC400);
  EXPECT_EQ(m.xfer, 0xFF00);
  EXPECT_EQ(m.size, 0x4000);
}

TEST_F(Board, OtherTypesChangeNothingAndAnswerTheCurrentType) {
  dsp_set_board(2);
  EXPECT_EQ(dsp_set_board(0), 2);
  EXPECT_EQ(dsp_set_board(5), 2);
  EXPECT_EQ(dsp_board().xfer, 0x10000);
  // A parsed block's word 7 becomes the board type.
  ASSERT_EQ(dsp_open("1"), 0);
  block_args a;
  a.board = 4;
  const dsp_xfer_block b = make_block(a);
  dsp_write(dsp_board().xfer, dsp_block_words, b.word);
  // A refused type serves as a query. The 4 came in with the block, so the reported type and the
  // addresses in use can disagree.
  EXPECT_EQ(dsp_set_board(9), 4);
  EXPECT_EQ(dsp_board().xfer, 0x10000) << "the addresses stay those of type 2";
}

TEST_F(Board, MemorySizedAtFirstOpenAndNeverResized) {
  dsp_set_board(2);
  EXPECT_TRUE(dsp_state.memory.empty());
  ASSERT_EQ(dsp_open("1"), 0);
  EXPECT_EQ(dsp_state.memory.size(), 0x10400u);
  const uint16_t w[2] = {0x1234, 0x5678};
  dsp_write(100, 2, w);
  // The new map asks for 0x20380 words, but the second open keeps the 0x10400 already there with
  // their contents. The memory's own size, not the map's, is then the limit for copies.
  dsp_set_board(4);
  ASSERT_EQ(dsp_open("1"), 0);
  EXPECT_EQ(dsp_state.memory.size(), 0x10400u);
  uint16_t r[2] = {};
  dsp_read(100, 2, r);
  EXPECT_EQ(r[0], 0x1234);
  EXPECT_EQ(r[1], 0x5678);
}

// Allocated memory is no sign of an open device: after a failed open the device number is -1 while
// the memory has type 3's full size.
TEST_F(Board, NoDeviceStillAllocatesButAnswersOne) {
  fake::z.names.clear();
  dsp_set_board(3);
  EXPECT_EQ(dsp_set_mode(dsp_words32), 1);
  EXPECT_EQ(dsp_open("1"), 1);
  EXPECT_EQ(dsp_state.device, -1);
  EXPECT_EQ(dsp_state.memory.size(), 0x18400u);
}

TEST_F(Board, ShortBlockWriteKeepsTheOlderWords) {
  dsp_set_board(3);
  ASSERT_EQ(dsp_open("1"), 0);
  block_args a;
  a.n = 64;
  a.count = 7;
  a.skip = 3;
  a.ramp = 10;
  a.inputs = 2;
  const dsp_xfer_block b = make_block(a);
  dsp_write(dsp_board().xfer, dsp_block_words, b.word);
  const uint16_t head[3] = {1, 128, 9};
  // Three words replace mode, npts and count, and the parser then takes the rest from what board
  // memory still holds, so skip stays 3 and ramp 10.
  dsp_write(dsp_board().xfer, 3, head);
  const dsp_parsed_block& p = dsp_state.block;
  EXPECT_EQ(p.mode, 1);
  EXPECT_EQ(p.npts, 128);
  EXPECT_EQ(p.count, 9);
  EXPECT_EQ(p.skip, 3);
  EXPECT_EQ(p.stim[1], stim2_at);
  EXPECT_EQ(p.acc, acc_at);
  EXPECT_EQ(p.ramp, 10);
  EXPECT_EQ(p.inputs, 2);
}

// The same 0xFFFF reads as -1 for a count of points and as 65535 for an address, which needs the
// full 16-bit range.
TEST_F(Board, AddressWordsAreUnsignedTheOthersSigned) {
  dsp_set_board(3);
  ASSERT_EQ(dsp_open("1"), 0);
  dsp_xfer_block b{};
  b.word[dsp_bw_npts] = 0xFFFF;
  b.word[dsp_bw_acc] = 0xFFFF;
  b.word[dsp_bw_ramp] = 0x8000;
  dsp_write(dsp_board().xfer, dsp_block_words, b.word);
  EXPECT_EQ(dsp_state.block.npts, -1);
  EXPECT_EQ(dsp_state.block.acc, 65535);
  EXPECT_EQ(dsp_state.block.ramp, -32768);
}

TEST_F(Board, StimulusWritesResetOnlyTheirChannelsGain) {
  dsp_set_board(3);
  ASSERT_EQ(dsp_open("1"), 0);
  const dsp_xfer_block b = make_block(block_args{});
  // The block comes first because it tells the layer where each channel's stimulus starts.
  dsp_write(dsp_board().xfer, dsp_block_words, b.word);
  const uint16_t w[4] = {1, 2, 3, 4};
  dsp_set_out_gain(0.5, 0);
  dsp_set_out_gain(0.25, 1);
  // Starting one word late leaves the gain alone, while a write from the stimulus's first word
  // sets it back to 1. A gain must therefore be set after its stimulus is written, as run_transfer
  // does.
  dsp_write(stim1_at + 1, 4, w);
  EXPECT_FLOAT_EQ(dsp_state.out_gain[0], 0.5f);
  EXPECT_FLOAT_EQ(dsp_state.out_gain[1], 0.25f);
  dsp_write(stim1_at, 4, w);
  EXPECT_FLOAT_EQ(dsp_state.out_gain[0], 1.0f);
  EXPECT_FLOAT_EQ(dsp_state.out_gain[1], 0.25f);
  dsp_write(stim2_at, 4, w);
  EXPECT_FLOAT_EQ(dsp_state.out_gain[1], 1.0f);
}

// A copy outside the memory is clipped to it: nothing beyond the allocation is touched,
// the part inside is copied, and words outside read as 0.
TEST_F(Board, CopiesOutsideTheMemoryAreClipped) {
  // The map before any choice: base 0xC400, so low addresses lie below the memory.
  ASSERT_EQ(dsp_open("1"), 0);
  const int base = dsp_board().base, size = static_cast<int>(dsp_state.memory.size());
  ASSERT_EQ(size, 0x4000);
  const std::vector<uint16_t> before = dsp_state.memory;
  std::vector<uint16_t> w(8);
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(0xA000 + i);

  dsp_write(0, 8, w.data());                // wholly below the base
  dsp_write(base + size + 10, 8, w.data());  // wholly beyond the end
  EXPECT_EQ(dsp_state.memory, before);

  dsp_write(base - 3, 8, w.data());  // straddles the start: words 3..7 land at 0..4
  dsp_write(base + size - 2, 8, w.data());  // straddles the end: words 0, 1 land
  // Filled with a value no expected word has, so the zeros must come from dsp_read itself.
  std::vector<uint16_t> r(8, 0xFFFF);
  dsp_read(base - 3, 8, r.data());
  EXPECT_EQ(r, (std::vector<uint16_t>{0, 0, 0, 0xA003, 0xA004, 0xA005, 0xA006, 0xA007}));
  dsp_read(base + size - 2, 8, r.data());
  EXPECT_EQ(r, (std::vector<uint16_t>{0xA000, 0xA001, 0, 0, 0, 0, 0, 0}));

  // Addresses at the ends of the int range do not wrap around into the memory.
  dsp_write(base + size - 4, 4, w.data());
  const std::vector<uint16_t> now = dsp_state.memory;
  // In 32-bit arithmetic the end address would wrap to a negative number here, and in the next
  // call subtracting the base would wrap to a large positive one; a range check done that way
  // could misjudge both.
  dsp_write(std::numeric_limits<int>::max() - 2, 8, w.data());
  dsp_write(std::numeric_limits<int>::min(), 8, w.data());
  EXPECT_EQ(dsp_state.memory, now);
  dsp_read(std::numeric_limits<int>::max() - 2, 8, r.data());
  EXPECT_EQ(r, std::vector<uint16_t>(8, 0));
}

TEST_F(Board, CopiesBeforeTheFirstOpenDoNothing) {
  dsp_set_board(3);
  const uint16_t w[2] = {7, 8};
  EXPECT_EQ(dsp_write(10, 2, w), 0);
  // Starts at 1 to show that the read clears the caller's words even though it returns 0 and there
  // is no memory yet.
  uint16_t r[2] = {1, 1};
  EXPECT_EQ(dsp_read(10, 2, r), 0);
  EXPECT_EQ(r[0], 0);
  EXPECT_EQ(r[1], 0);
  EXPECT_TRUE(dsp_state.memory.empty());
}

}  // namespace
