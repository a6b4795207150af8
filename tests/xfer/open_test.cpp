// Device choice of dsp_open, and what needs a device before one is chosen.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/xfer/xfer_fixture.h"

namespace {

struct choice_case {
  const char* text;     // nullptr: a null text
  int find_asio;        // what the library's search for a 24-bit ASIO card answers
  int find_any;         // and the search on every back end
  int expect_device;
  const char* expect_name_search;  // the text searched for by name, or "" for none
  std::vector<unsigned> expect_type_searches;
};

void PrintTo(const choice_case& c, std::ostream* os) {
  *os << "text " << (c.text ? c.text : "(null)");
}

class Choice : public testing::TestWithParam<choice_case> {
 protected:
  void SetUp() override {
    dsp_reset_state();
    fake::reset();
    fake::z.names = {"Speakers (Virtual Probe)", "Virtual Probe 1-2", "CardDeluxe Analog 1-2",
                     "Virtual Probe ASIO", "Gina24 1 ASIO"};
  }
  void TearDown() override {
    dsp_reset_state();
    fake::reset();
  }
};

TEST_P(Choice, PicksTheDevice) {
  const choice_case c = GetParam();
  fake::z.find_asio = c.find_asio;
  fake::z.find_any = c.find_any;
  ASSERT_EQ(dsp_open(c.text), 0);
  EXPECT_EQ(dsp_state.device, c.expect_device);
  if (*c.expect_name_search)
    EXPECT_EQ(fake::z.find_name_texts, std::vector<std::string>{c.expect_name_search});
  else
    EXPECT_TRUE(fake::z.find_name_texts.empty());
  EXPECT_EQ(fake::z.find_dev_args, c.expect_type_searches);
  EXPECT_TRUE(fake::z.calls.empty()) << "dsp_open does not open the device";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Choice,
    testing::Values(
        // A leading number N >= 1 is device N - 1, whatever follows it.
        choice_case{"3", 0, 0, 2, "", {}}, choice_case{"1", 0, 0, 0, "", {}},
        choice_case{" 4 (the ASIO one)", 0, 0, 3, "", {}},
        // Otherwise a name search, with the default text for none.
        choice_case{"", 0, 0, 2, "CardDeluxe Analog", {}},
        choice_case{nullptr, 0, 0, 2, "CardDeluxe Analog", {}},
        choice_case{"probe asio", 0, 0, 3, "probe asio", {}},
        choice_case{"0", 0, 0, 0, "0", {IO_TYPE_ASIO, IO_TYPE_ANY}},  // no name has a 0
        // Nothing matches: a 24-bit ASIO card, else one on any back end, whatever it is.
        choice_case{"Babyface", 4, 1, 4, "Babyface", {IO_TYPE_ASIO}},
        choice_case{"Babyface", 0, 1, 1, "Babyface", {IO_TYPE_ASIO, IO_TYPE_ANY}},
        choice_case{"Babyface", -1, 0, 0, "Babyface", {IO_TYPE_ASIO, IO_TYPE_ANY}}));

TEST(OpenNoDevice, AnswersOneAndDoesNothingElse) {
  dsp_reset_state();
  fake::reset();
  EXPECT_EQ(dsp_open("Virtual"), 1);
  EXPECT_EQ(dsp_state.device, -1);
  EXPECT_TRUE(fake::z.find_name_texts.empty());
  EXPECT_TRUE(fake::z.find_dev_args.empty());
  EXPECT_EQ(dsp_nearest_rate(48000), 0);
  dsp_reset_state();
}

TEST(NearestRate, ZeroBeforeTheFirstOpenWhateverItIsAsked) {
  dsp_reset_state();
  fake::reset();
  fake::z.names = {"Virtual Probe 1-2"};
  fake::z.nearest = 47999.9;
  for (int hz : {0, 8000, 44100, 48000, 200000, -5}) EXPECT_EQ(dsp_nearest_rate(hz), 0) << hz;
  EXPECT_EQ(fake::count_calls("nearest"), 0) << "device -1 is never handed to the library";
  ASSERT_EQ(dsp_open("1"), 0);
  EXPECT_EQ(dsp_nearest_rate(48000), 47999) << "truncated";
  EXPECT_EQ(fake::z.calls.back(), "nearest 0 48000");
  dsp_reset_state();
}

TEST(OpenAgain, StopsARingLeftOnTheOldDevice) {
  dsp_reset_state();
  fake::reset();
  fake::z.names = {"A", "B"};
  dsp_set_board(3);
  ASSERT_EQ(dsp_open("1"), 0);
  const dsp_xfer_block b = xfer_test::make_block(xfer_test::block_args{});
  dsp_write(dsp_board().xfer, dsp_block_words, b.word);
  ASSERT_EQ(dsp_run(0), 0);
  ASSERT_TRUE(fake::z.started);
  ASSERT_EQ(dsp_open("1"), 0);
  EXPECT_TRUE(fake::z.started) << "the same device: the transfer goes on";
  ASSERT_EQ(dsp_open("2"), 0);
  EXPECT_FALSE(fake::z.started);
  EXPECT_EQ(dsp_state.active, 0);
  dsp_reset_state();
}

}  // namespace
