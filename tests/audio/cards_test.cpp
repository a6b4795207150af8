// Sound-card records: the built-in rows, the registry source, the "zaph.cfg" source with its
// plain-text edge cases, and the row that describes a device.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "audio/io_core.h"
#include "audio_env.h"

namespace {

using audio_test::machine;
using audio_test::wave;

// The tests lay out a simulated machine, give it card records from the registry, from the file
// named by ZAPH.CFG or from neither, and compare the resulting rows with expected values. The
// record source has to be in place before zaph_num_devs, because that call lists the devices and
// loads the rows. After it, row() reads a record by row number, while zaph_card_type and
// zaph_card_info go from a device number to its row. The CardParsing tests need no machine and
// call the two text parsers directly.
plat::machine::layout named(std::initializer_list<const char*> names) {
  plat::machine::layout l;
  for (const char* n : names) l.wave_out.push_back(wave(n));
  l.wave_in = l.wave_out;
  return l;
}

card_type row(int r) {
  card_type c;
  io_get_card(&c, r);
  return c;
}

// The header ends in a newline, so value lines can be appended directly; key(1) opens the record
// of row 1.
std::string key(int n) {
  return "[HKLM\\SOFTWARE\\CVLN\\ZAPH\\CardInfo\\CardType" + std::to_string(n) + "]\n";
}

class Cards : public ::testing::Test {
 protected:
  machine m;
  // The variable belongs to the whole process, so leaving it set would feed this test's file to
  // the next one.
  void TearDown() override { unsetenv("ZAPH.CFG"); }
  // The configuration file with this text, and a machine without registry records.
  void cfg(const std::string& text, const plat::machine::layout& l = named({"Speakers"})) {
    setenv("ZAPH.CFG", m.write("zaph.cfg", text).c_str(), 1);
    m.install(l);
    // Asking for the count is what starts the listing, so it comes after both the variable and the
    // layout are set. ASSERT_GT needs a function returning void, and its failure leaves only this
    // helper.
    ASSERT_GT(zaph_num_devs(), 0);
  }
};

TEST_F(Cards, BuiltInRowsDescribeDevicesByTheBeginningOfTheirName) {
  m.install(named({"CardDeluxe Analog 3", "babyface pro", "Speakers", "Gina3G"}));
  ASSERT_EQ(zaph_num_devs(), 4);  // the row search itself does not initialise
  // Case is ignored and the device name may go on after the row's name: "babyface pro" finds row
  // 10, "Babyface". "Speakers" fits no row and gets 0.
  EXPECT_EQ(zaph_card_type(0), 2);
  EXPECT_EQ(zaph_card_type(1), 10);
  EXPECT_EQ(zaph_card_type(2), 0);
  card_type c;
  EXPECT_EQ(zaph_card_info(3, &c), 5);
  EXPECT_STREQ(c.name, "Gina3G");
  double da[8], ad[8];
  zaph_get_volts(3, da, ad);
  // The row has six outputs and two inputs; the entries beyond them stay 0 instead of repeating
  // the last voltage.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(da[k], 7.849);
  EXPECT_EQ(da[6], 0);
  EXPECT_EQ(da[7], 0);
  EXPECT_EQ(ad[0], -8.183);  // the sign is kept
  EXPECT_EQ(ad[1], -8.183);
  EXPECT_EQ(ad[2], 0);
}

TEST_F(Cards, RegistryRecordsReplaceTheTableAndEmptyTheRowsTheyLack) {
  plat::machine::layout l = named({"Studio One", "Babyface Pro", "Indigo io"});
  // Registry dwords are hexadecimal: 18 is 24 bits, 9c4 is 2500 mV or 2.5 V, and bb8 is 3000 mV or
  // 3.0 V. The value fffff000 is read as signed, -4096 mV, which gives -4.096 V.
  std::string reg = key(0) + "\"Name\"=\"Fallback\"\n\"bits\"=dword:00000010\n" +
                    key(1) + "\"Name\"=\"Studio\"\n\"bits\"=dword:00000018\n\"ncio\"=dword:4\n" +
                    "\"ncda\"=dword:8\n\"ad_mv_fs\"=dword:000009c4\n\"ad2_mv_fs\"=dword:00000bb8\n" +
                    "\"da_mv_fs\"=dword:fffff000\n\"gdsr\"=dword:0000ffff\n";
  m.install(l, reg);
  ASSERT_EQ(zaph_num_devs(), 3);
  EXPECT_EQ(zaph_card_type(0), 1);
  EXPECT_EQ(zaph_card_type(1), 0);  // "Babyface" is gone with rows 2-19
  EXPECT_EQ(zaph_card_type(2), 0);
  card_type c = row(1);
  EXPECT_EQ(c.ncad, 4);
  EXPECT_EQ(c.ncda, 8);
  EXPECT_EQ(c.gdsr, 0xffff);
  // ad_mv_fs fills all eight inputs, then ad2_mv_fs replaces channel 1 alone.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(c.ad[k], k == 1 ? 3.0 : 2.5) << k;
  EXPECT_EQ(c.da[0], -4.096);
  EXPECT_STREQ(row(0).name, "Fallback");
  EXPECT_EQ(row(2).name[0], 0);
  EXPECT_EQ(row(2).bits, 0);
}

TEST_F(Cards, ARegistryRowWithoutAReadableNameKeepsItsBuiltInRow) {
  plat::machine::layout l = named({"Indigo io 2", "Layla3G"});
  std::string long_name(45, 'N');
  std::string reg;
  // All twenty rows get a key here, so a built-in name that survives comes from an unreadable name
  // and not from an absent key.
  for (int n = 0; n < 20; ++n) {
    reg += key(n);
    if (n == 3) reg += "\"bits\"=dword:00000018\n";  // no name
    else if (n == 6) reg += "\"Name\"=\"" + long_name + "\"\n";  // too long for the record
    else if (n == 2) reg += "\"Name\"=\"Typed\"\n\"bits\"=\"24\"\n";  // bits of the wrong type
    else reg += "\"Name\"=\"Row" + std::to_string(n) + "\"\n";
  }
  m.install(l, reg);
  ASSERT_EQ(zaph_num_devs(), 2);
  // "Indigo io 2" and "Layla3G" can only match names of the built-in table, since the replaced
  // rows are called "Typed" or "Row" with a number.
  EXPECT_EQ(zaph_card_type(0), 3);
  EXPECT_EQ(zaph_card_type(1), 6);
  EXPECT_STREQ(row(3).name, "Indigo io");
  EXPECT_EQ(row(3).ad[0], 2.357);
  EXPECT_STREQ(row(2).name, "Typed");
  EXPECT_EQ(row(2).bits, 0);
}

TEST_F(Cards, AMalformedRegistryFileGivesWhatCanBeRead) {
  plat::machine::layout l = named({"Studio"});
  // The first name lacks its closing quote, and the complete one further down supplies it. Nine
  // digits are too many for a dword, while the single digit 8 is accepted. The last header lacks
  // its bracket, so "Lost" reaches neither row 1 nor row 0.
  std::string reg = key(0) + "\"Name\"=\"Studio\n" + "garbage line\n" +
                    "\"bits\"=dword:123456789\n" + "\"left\"=dword:8\n" + "\"Name\"=\"Studio\"\n" +
                    "[HKLM\\SOFTWARE\\CVLN\\ZAPH\\CardInfo\\CardType1\n\"Name\"=\"Lost\"\n";
  m.install(l, reg);
  ASSERT_EQ(zaph_num_devs(), 1);
  card_type c = row(0);
  EXPECT_STREQ(c.name, "Studio");
  EXPECT_EQ(c.bits, 0);  // the value that could not be read
  EXPECT_EQ(c.left, 8);
  EXPECT_EQ(row(1).name[0], 0);
}

TEST_F(Cards, ConfigurationFileRecords) {
  // Keys match in any case and take "=" or a space before the value. A record is stored when a
  // line that is neither a key nor a header follows: the empty line stores row 3, "end of record"
  // stores row 4.
  cfg("[CardType3]\n"
      "Name=Test Card\n"
      "bits 24\n"
      "LEFT=8\n"
      "nbps=4\n"
      "ncad=2\n"
      "ncda=6\n"
      "gdsr=100\n"
      "ad_mv_fs=2660, 2560\n"
      "da_mv_fs 7849\n"
      "\n"
      "[cardtype4]\n"
      "name=Second\n"
      "bits=abc\n"
      "end of record\n",
      named({"Test Card A", "second one"}));
  card_type c = row(3);
  EXPECT_STREQ(c.name, "Test Card");
  EXPECT_EQ(c.bits, 24);
  EXPECT_EQ(c.left, 8);
  EXPECT_EQ(c.nbps, 4);
  EXPECT_EQ(c.ncda, 6);
  // gdsr is read as hexadecimal, so 100 gives 256, whereas bits on the line "bits 24" is decimal.
  EXPECT_EQ(c.gdsr, 256);
  EXPECT_EQ(c.ad[0], 2.66);
  // The last voltage of a list is repeated up to channel 7; the single da_mv_fs value therefore
  // fills all eight outputs.
  for (int k = 1; k < 8; ++k) EXPECT_EQ(c.ad[k], 2.56);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(c.da[k], 7.849);
  EXPECT_STREQ(row(4).name, "Second");
  // Text that is no number reads as 0 and does not spoil the rest of the record.
  EXPECT_EQ(row(4).bits, 0);
  EXPECT_EQ(zaph_card_type(0), 3);
  EXPECT_EQ(zaph_card_type(1), 4);
  EXPECT_STREQ(row(2).name, "CardDeluxe Analog");  // the rows the file has not are kept
}

TEST_F(Cards, ConfigurationFileEdgeCases) {
  // At 105 characters the line is longer than one read takes, so its remainder arrives as a line
  // of its own.
  std::string long_line = "Name=" + std::string(100, 'L');
  cfg("[CardType1]\nName=Unended\nbits=24\n"           // ended by the next header? no: stored
      "[CardType25]\nName=Out of range\n\n"            // dropped
      "[CardType-1]\nName=Negative\n\n"                // dropped
      "[CardType5]\n" + long_line + "\nbits=24\n\n"      // the line's second piece ends it
      "[CardType6]\nName\nbits\n\n"                     // keys without values
      "[CardType7]\nName=Trailing\xA0\xFF \t\r\n\n"     // bytes 128-255 at the end go too
      "[CardType8]\nName=Last\nbits=24\n");             // no line after it: never stored
  EXPECT_STREQ(row(1).name, "M-Audio Delta");  // a header line is no ending line
  EXPECT_EQ(std::string(row(5).name), std::string(39, 'L'));
  // The record was already stored when "bits=24" came, so that line belongs to no record.
  EXPECT_EQ(row(5).bits, 0);
  EXPECT_EQ(row(6).name[0], 0);
  EXPECT_EQ(row(6).bits, 0);
  EXPECT_STREQ(row(7).name, "Trailing");
  EXPECT_STREQ(row(8).name, "MOTU UltraLite mk3");
  // A name has 40 bytes with its terminator, hence at most 39 characters, whichever source filled
  // the row.
  for (int r = 0; r < IO_CARD_ROWS; ++r) EXPECT_LT(std::strlen(row(r).name), 40u);
}

TEST_F(Cards, ARegistryKeyKeepsTheFileUnread) {
  setenv("ZAPH.CFG", m.write("zaph.cfg", "[CardType0]\nName=From file\n\n").c_str(), 1);
  m.install(named({"Speakers"}), key(0) + "\"Name\"=\"From registry\"\n");
  ASSERT_EQ(zaph_num_devs(), 1);
  // Both sources describe row 0, so the name shows which one was used.
  EXPECT_STREQ(row(0).name, "From registry");
}

TEST(CardParsing, MillivoltLists) {
  struct row {
    const char* text;
    double want[8];
  } rows[] = {
      {"2660, 2560", {2.66, 2.56, 2.56, 2.56, 2.56, 2.56, 2.56, 2.56}},
      {"", {0, 0, 0, 0, 0, 0, 0, 0}},
      {" -500 abc 700", {-0.5, 0, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7}},
      {"1 2 3 4 5 6 7 8 9", {0.001, 0.002, 0.003, 0.004, 0.005, 0.006, 0.007, 0.008}},
      {"99999999999999", {2147483.647, 2147483.647, 2147483.647, 2147483.647, 2147483.647,
                          2147483.647, 2147483.647, 2147483.647}},
  };
  // Millivolts are divided by 1000. A word that is no number takes a channel with 0, a ninth value
  // is dropped, and a value too large stops at 2147483647 mV. EXPECT_DOUBLE_EQ allows for rounding
  // in the division.
  for (const row& r : rows) {
    double out[8];
    card_parse_mv(r.text, out);
    for (int k = 0; k < 8; ++k) EXPECT_DOUBLE_EQ(out[k], r.want[k]) << r.text << " " << k;
  }
}

TEST(CardParsing, HexadecimalValues) {
  EXPECT_EQ(card_parse_hex("100"), 256);
  EXPECT_EQ(card_parse_hex("0x1F"), 31);
  EXPECT_EQ(card_parse_hex("  ff"), 255);
  // A space between digits is skipped, so "1 0" reads as hexadecimal 10, which is 16.
  EXPECT_EQ(card_parse_hex("1 0"), 16);
  EXPECT_EQ(card_parse_hex(""), 0);
}

TEST_F(Cards, SetVoltsChangesTheRowButNotAnOpenDevice) {
  m.install(named({"Babyface Pro", "Babyface 2"}));
  zaph_fmt f{4, 0};
  ASSERT_EQ(zaph_set_fmt(0, &f), 0);
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  double da[8] = {1, 2, 3, 4, 5, 6, 7, 8}, ad[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  // Both devices match row 10, so voltages set through device 1 also show when device 0 is asked.
  // The state of the open device 0 keeps the earlier voltages.
  zaph_set_volts(1, da, ad);
  double da2[8], ad2[8];
  zaph_get_volts(0, da2, ad2);
  EXPECT_EQ(da2[2], 3);
  EXPECT_EQ(ad2[7], 1);
  EXPECT_EQ(io_state(0)->da_volts[1], 4.454);
  EXPECT_EQ(io_state(0)->ad_volts[0], 12.734);
}

}  // namespace
