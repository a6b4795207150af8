/*
 * Opens the virtual card from a settings file and checks the defaults, the errors reported for bad
 * lines, and the silence and loopback loads. A test names the file with set_settings_path, calls
 * open_card, then clears the path again, because the path is kept between calls and would reach
 * the next test.
 */
#include "platform/vcard.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

TEST(VirtualCard, DefaultsWithoutSettings) {
  plat::vcard::set_settings_path("/nonexistent/vcard.txt");
  auto s = plat::vcard::open_card();
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.conv.name, "Virtual Probe");
  ASSERT_NE(s.side, nullptr);
  plat::vcard::set_settings_path("");
}

TEST(VirtualCard, BadValuesNameKeyAndLine) {
  std::string path = testing::TempDir() + "vcard_bad.txt";
  std::ofstream(path) << "# card\ncard.bits = 99\nload = silence\n\nnonsense line\nfoo = 1\n"
                      << "card.latency = 32\n";
  plat::vcard::set_settings_path(path);
  auto s = plat::vcard::open_card();
  plat::vcard::set_settings_path("");
  ASSERT_EQ(s.errors.size(), 3u);
  EXPECT_NE(s.errors[0].find(":5:"), std::string::npos);  // the line without '=' first
  EXPECT_NE(s.errors[1].find(":2: card.bits"), std::string::npos);
  EXPECT_NE(s.errors[2].find(":6: foo"), std::string::npos);
  EXPECT_EQ(s.conv.bits, 24);  // kept at its default
  EXPECT_EQ(s.conv.latency, 32);
  EXPECT_EQ(s.load, "silence");
  // ad starts as 9s so that the zeros checked below must come from process.
  double da[4] = {1, 2, 3, 4}, ad[4] = {9, 9, 9, 9};
  s.side->process(da, 2, ad, 2, 2);
  for (double v : ad) EXPECT_EQ(v, 0.0);
}

TEST(VirtualCard, LoopbackWiresChannelToChannel) {
  std::string path = testing::TempDir() + "vcard_loop.txt";
  std::ofstream(path) << "load = loopback\ncard.inputs = 3\n";
  plat::vcard::set_settings_path(path);
  auto s = plat::vcard::open_card();
  plat::vcard::set_settings_path("");
  s.side->start(48000, s.conv);
  // Two interleaved frames of 2 outputs and 3 inputs: the third input has no output to feed it, so
  // ad[2] is 0 and the second frame starts at ad[3].
  double da[4] = {0.5, -0.25, 1, 2}, ad[6];
  s.side->process(da, 2, ad, 3, 2);
  EXPECT_EQ(ad[0], 0.5);
  EXPECT_EQ(ad[1], -0.25);
  EXPECT_EQ(ad[2], 0.0);
  EXPECT_EQ(ad[3], 1.0);
  EXPECT_EQ(ad[4], 2.0);
}

}  // namespace
