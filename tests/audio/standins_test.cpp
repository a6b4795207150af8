// The platform stand-ins behind the library: the registry file, the card's converter
// scaling, the wave header rules and the class identifiers.
#include <gtest/gtest.h>

#include <cmath>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio_env.h"
#include "platform/asio.h"
#include "platform/card.h"
#include "platform/card_machine.h"
#include "platform/registry.h"
#include "platform/wave.h"

namespace {

using audio_test::machine;

std::string text_value(plat::hkey k, const char* name) {
  char buf[64];
  unsigned long len = sizeof buf, type = 0;
  if (plat::reg_query_value(k, name, &type, buf, &len) != plat::reg_ok || type != plat::reg_sz)
    return "<none>";
  return buf;
}

TEST(Registry, KeysAndValuesFromTheFile) {
  machine m;
  // The two sections spell the root and the path differently but land under one key, since names
  // are compared without regard to case. The stray line is skipped and does not end its section.
  plat::machine::set_registry_file(m.write("reg.txt",
                                           "; a comment\n"
                                           "[HKEY_LOCAL_MACHINE\\Software\\ASIO\\Zeta]\n"
                                           "\"CLSID\"=\"{01234567-89AB-CDEF-0123-456789ABCDEF}\"\n"
                                           "[HKLM\\software\\asio\\Alpha]\n"
                                           "\"Description\"=\"with \\\"quotes\\\" and \\\\\"\n"
                                           "\"count\"=dword:0000002a\n"
                                           "not a line of the file\n"
                                           "\"orphan\"=dword:zz\n"));
  plat::hkey asio = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::hkey_local_machine, "SOFTWARE\\asio", &asio), plat::reg_ok);
  char name[8];
  // The length goes in as the buffer's capacity and comes back as the name's length without the
  // terminator, so it has to be set again before each call.
  unsigned long len = sizeof name;
  ASSERT_EQ(plat::reg_enum_key(asio, 0, name, &len), plat::reg_ok);
  EXPECT_STREQ(name, "Zeta");  // in the order of the file
  EXPECT_EQ(len, 4u);
  len = sizeof name;
  ASSERT_EQ(plat::reg_enum_key(asio, 1, name, &len), plat::reg_ok);
  EXPECT_STREQ(name, "Alpha");
  len = sizeof name;
  EXPECT_EQ(plat::reg_enum_key(asio, 2, name, &len), plat::reg_no_more_items);
  // "Alpha" needs 6 bytes with its terminator, so 4 is too small.
  len = 4;
  EXPECT_EQ(plat::reg_enum_key(asio, 1, name, &len), plat::reg_more_data);
  plat::hkey alpha = nullptr;
  ASSERT_EQ(plat::reg_open_key(asio, "ALPHA", &alpha), plat::reg_ok);
  EXPECT_EQ(text_value(alpha, "description"), "with \"quotes\" and \\");
  uint32_t v = 0;
  unsigned long type = 0, size = 4;
  ASSERT_EQ(plat::reg_query_value(alpha, "count", &type, &v, &size), plat::reg_ok);
  EXPECT_EQ(type, plat::reg_dword);
  EXPECT_EQ(v, 42u);
  char small[4];
  size = sizeof small;
  // A buffer that is too small still learns the size it needs.
  EXPECT_EQ(plat::reg_query_value(alpha, "Description", &type, small, &size), plat::reg_more_data);
  EXPECT_EQ(size, 20u);  // the text and its terminator
  // The malformed number leaves no value behind: the lookup fails as for a name never written,
  // rather than giving 0.
  EXPECT_EQ(plat::reg_query_value(alpha, "orphan", &type, &v, &size), plat::reg_file_not_found);
  plat::hkey none = nullptr;
  EXPECT_EQ(plat::reg_open_key(asio, "Beta", &none), plat::reg_file_not_found);
  plat::reg_close_key(alpha);
  plat::reg_close_key(asio);
}

TEST(Registry, AMissingFileIsAnEmptyRegistry) {
  machine m;
  plat::machine::set_registry_file(m.path("absent.txt"));
  plat::hkey k = nullptr;
  // The missing file is no error when it is set; it shows only as keys that are not found.
  EXPECT_EQ(plat::reg_open_key(plat::hkey_local_machine, "software\\asio", &k), plat::reg_file_not_found);
}

TEST(Registry, TheBuiltInTreeRegistersTheVirtualCard) {
  machine m;
  plat::machine::reset_layout();
  plat::machine::set_registry_file("");
  // Cleared so that the result does not depend on the environment the tests are started in.
  unsetenv("PLAT_REGISTRY");
  plat::hkey k = nullptr;
  ASSERT_EQ(plat::reg_open_key(plat::hkey_local_machine, "software\\asio\\Virtual Probe ASIO", &k),
            plat::reg_ok);
  // 32 hex digits, 4 hyphens and 2 braces.
  EXPECT_EQ(text_value(k, "CLSID").size(), 38u);
  plat::reg_close_key(k);
  ASSERT_EQ(plat::reg_open_key(plat::hkey_local_machine,
                               "SOFTWARE\\CVLN\\ZAPH\\CardInfo\\CardType0", &k),
            plat::reg_ok);
  EXPECT_EQ(text_value(k, "Name"), "Virtual Probe");
  plat::reg_close_key(k);
}

TEST(CardConverters, AdCodesAreQuantisedToTheCardAndClipped) {
  EXPECT_EQ(plat::card::ad_code(0.0, 4.0, 24, 32), 0);
  // Half of the 4 V range is half of 2^31. The word is left-justified: 24 bits in a 32-bit
  // container leave the low 8 bits zero, which is why full scale is 0x7FFFFF00.
  EXPECT_EQ(plat::card::ad_code(2.0, 4.0, 24, 32), 1 << 30);
  EXPECT_EQ(plat::card::ad_code(4.0, 4.0, 24, 32), 0x7FFFFF00);        // clipped to full scale
  EXPECT_EQ(plat::card::ad_code(-9.0, 4.0, 24, 32), INT32_MIN);
  // One step of 24 bits over 4 V is 4 / 2^23 V; 0.4 of it rounds to zero.
  EXPECT_EQ(plat::card::ad_code(1.0 / (1 << 23) * 4.0 * 0.4, 4.0, 24, 32), 0);  // below one step
  EXPECT_EQ(plat::card::ad_code(2.0, 4.0, 24, 16), 1 << 14);           // a 16-bit container
  EXPECT_EQ(plat::card::ad_code(0.5, 1.0, 16, 32), 0x40000000);
  EXPECT_EQ(plat::card::da_volts(1 << 30, 4.0, 24, 32), 2.0);
  EXPECT_EQ(plat::card::da_volts(-32768, 2.5, 24, 16), -2.5);
  // The D/A takes the card's bits of the word: the rest is not played.
  EXPECT_EQ(plat::card::da_volts(0x400000FF, 4.0, 24, 32), 2.0);
  EXPECT_EQ(plat::card::da_volts(0x4000FFFF, 4.0, 16, 32), 2.0);
  // Dropping the low 8 bits of a negative word moves it down, away from zero: -0x40000001 becomes
  // -0x40000100.
  EXPECT_EQ(plat::card::da_volts(-0x40000001, 4.0, 24, 32), -(0x40000100 / std::ldexp(1.0, 31)) * 4.0);
  EXPECT_EQ(plat::card::da_volts(0x4001, 4.0, 8, 16), 2.0);
}

// Both converters have the card's resolution: a word below one step of a 16-bit card is
// not played, so the A/D gets the step below it back, not the nearer one above.
TEST(CardConverters, BothSidesQuantiseToTheCardsBits) {
  machine m;
  m.card_settings("load = loopback\ncard.latency = 0\ncard.bits = 16\n");
  plat::card::stream s;
  s.open(48000);
  // The low half 0xC000 is three quarters of a 16-bit step, so rounding would give 0x1235. Cutting
  // gives 0x1234, and for the negative word -0x1235.
  const int32_t da[4] = {0x1234C000, 0x1234C000, -0x1234C000, 0x7FFFFFFF};
  int32_t ad[4];
  s.process(da, 2, 32, nullptr, ad, 2, 32, 2);
  EXPECT_EQ(ad[0], 0x12340000);
  EXPECT_EQ(ad[1], 0x12340000);
  EXPECT_EQ(ad[2], -0x12350000);
  EXPECT_EQ(ad[3], 0x7FFF0000);
  s.close();
}

TEST(CardConverters, ALoopbackStreamDelaysByTheCardLatency) {
  machine m;
  m.card_settings("load = loopback\ncard.latency = 3\ncard.da_volts = 2\ncard.ad_volts = 4\n");
  plat::card::stream s;
  s.open(48000);
  ASSERT_TRUE(s.is_open());
  EXPECT_EQ(s.conv().latency, 3);
  // Interleaved stereo with the signal on channel 0. After 3 frames of latency, frame 0 comes back
  // in frame 3, at index 6; indices 0 and 4 are frames 0 and 2, still silent.
  int32_t da[8] = {1 << 30, 0, 1 << 29, 0, -(1 << 30), 0, 0, 0}, ad[8];
  s.process(da, 2, 32, nullptr, ad, 2, 32, 4);
  EXPECT_EQ(ad[0], 0);
  EXPECT_EQ(ad[4], 0);
  EXPECT_EQ(ad[6], 1 << 29);  // 1 V of the D/A is a quarter of the A/D's range
  s.close();
}

struct wave_fixture {
  machine m;
  plat::hwaveout out = nullptr;
  plat::wave_format_ext fmt{};
  wave_fixture() {
    m.install_default();
    // The sizes must agree: 2 channels of 32 bits make a block of 8 bytes, and 48000 blocks a
    // second make the byte rate.
    fmt.format = {plat::wave_format_pcm, 2, 48000, 48000 * 8, 8, 32, 22};
    fmt.valid_bits_per_sample = 24;
    // One bit for each of the two channels.
    fmt.channel_mask = 3;
    fmt.sub_format = plat::subtype_pcm;
  }
};

TEST(WaveStandIn, FormatsTheCardTakes) {
  wave_fixture w;
  // A query only asks whether the format would do; it needs no handle and leaves the device
  // closed, so it can be repeated freely. The copy keeps each case's change out of the fixture.
  auto query = [&](plat::wave_format_ext f) {
    return plat::wave_out_open(nullptr, 0, &f.format, 0, 0, plat::wave_format_query);
  };
  EXPECT_EQ(query(w.fmt), plat::mm_noerror);
  auto f = w.fmt;
  f.format.samples_per_sec = 47000;
  EXPECT_EQ(query(f), plat::wave_badformat);
  f = w.fmt;
  f.format.channels = 0;
  EXPECT_EQ(query(f), plat::wave_badformat);
  f = w.fmt;
  // Two 32-bit samples take 8 bytes, so a block of 6 contradicts the other fields.
  f.format.block_align = 6;
  EXPECT_EQ(query(f), plat::wave_badformat);
  f = w.fmt;
  f.format.format_tag = plat::wave_format_extensible;
  EXPECT_EQ(query(f), plat::mm_noerror);
  // The tag is still the extensible one from the case above; one speaker bit for two channels is
  // refused.
  f.channel_mask = 1;
  EXPECT_EQ(query(f), plat::wave_badformat);
  EXPECT_EQ(plat::wave_out_open(nullptr, 7, &w.fmt.format, 0, 0, plat::wave_format_query),
            plat::mm_baddeviceid);
}

TEST(WaveStandIn, HeadersArePreparedQueuedAndReturnedByReset) {
  wave_fixture w;
  ASSERT_EQ(plat::wave_out_open(&w.out, 0, &w.fmt.format, 0, 0, 0), plat::mm_noerror);
  plat::hwaveout second = nullptr;
  EXPECT_EQ(plat::wave_out_open(&second, 0, &w.fmt.format, 0, 0, 0), plat::mm_allocated);
  // Paused before anything is written, so the header cannot finish by itself and the checks on a
  // queued header do not depend on timing.
  ASSERT_EQ(plat::wave_out_pause(w.out), plat::mm_noerror);
  std::vector<char> data(800);
  plat::wave_header h{};
  h.data = data.data();
  h.buffer_length = 800;
  EXPECT_EQ(plat::wave_out_write(w.out, &h, sizeof h), plat::wave_unprepared);
  ASSERT_EQ(plat::wave_out_prepare_header(w.out, &h, sizeof h), plat::mm_noerror);
  ASSERT_EQ(plat::wave_out_write(w.out, &h, sizeof h), plat::mm_noerror);
  EXPECT_EQ(h.flags & plat::whdr_inqueue, plat::whdr_inqueue);
  // While the header is queued the device still owns it and its data: neither unpreparing it nor
  // closing the device is allowed.
  EXPECT_EQ(plat::wave_out_unprepare_header(w.out, &h, sizeof h), plat::wave_stillplaying);
  EXPECT_EQ(plat::wave_out_close(w.out), plat::wave_stillplaying);
  // The reset hands the queued header back unplayed, marked done and no longer in the queue. Only
  // then can it be unprepared and the device closed.
  ASSERT_EQ(plat::wave_out_reset(w.out), plat::mm_noerror);
  EXPECT_EQ(h.flags & (plat::whdr_done | plat::whdr_inqueue), plat::whdr_done);
  EXPECT_EQ(plat::wave_out_unprepare_header(w.out, &h, sizeof h), plat::mm_noerror);
  uint32_t vol = 0;
  // The two 16-bit halves differ, so a volume kept for only one of them would be noticed.
  ASSERT_EQ(plat::wave_out_set_volume(w.out, 0x8000FFFF), plat::mm_noerror);
  ASSERT_EQ(plat::wave_out_get_volume(w.out, &vol), plat::mm_noerror);
  EXPECT_EQ(vol, 0x8000FFFFu);
  EXPECT_EQ(plat::wave_out_close(w.out), plat::mm_noerror);
  EXPECT_EQ(plat::wave_out_pause(w.out), plat::mm_invalhandle);
}

TEST(WaveStandIn, TheSecondDirectionRunsOnTheFirstOnesClock) {
  wave_fixture w;
  ASSERT_EQ(plat::wave_out_open(&w.out, 0, &w.fmt.format, 0, 0, 0), plat::mm_noerror);
  plat::hwavein in = nullptr;
  auto f = w.fmt;
  // The byte rate is changed along with the sample rate so that the format is consistent in
  // itself; what is wrong with it is only that the output already runs the card at 48000.
  f.format.samples_per_sec = 44100;
  f.format.avg_bytes_per_sec = 44100 * 8;
  EXPECT_EQ(plat::wave_in_open(&in, 0, &f.format, 0, 0, 0), plat::wave_badformat);
  ASSERT_EQ(plat::wave_in_open(&in, 0, &w.fmt.format, 0, 0, 0), plat::mm_noerror);
  EXPECT_EQ(plat::wave_in_close(in), plat::mm_noerror);
  EXPECT_EQ(plat::wave_out_close(w.out), plat::mm_noerror);
}

TEST(ComStandIn, ClassIdentifiers) {
  plat::guid g{};
  ASSERT_EQ(plat::clsid_from_string("{01234567-89AB-CDEF-0123-456789ABCDEF}", &g), plat::com_ok);
  EXPECT_EQ(g.data1, 0x01234567u);
  EXPECT_EQ(g.data2, 0x89AB);
  EXPECT_EQ(g.data3, 0xCDEF);
  // The last eight bytes are stored in the order they are written, across the hyphen, while the
  // first three fields are read as whole numbers.
  EXPECT_EQ(g.data4[0], 0x01);
  EXPECT_EQ(g.data4[7], 0xEF);
  // G is not a hex digit. The braces are required as well, and a null string is an error, not a
  // crash.
  EXPECT_EQ(plat::clsid_from_string("{01234567-89AB-CDEF-0123-456789ABCDEG}", &g), plat::com_error);
  EXPECT_EQ(plat::clsid_from_string("01234567-89AB-CDEF-0123-456789ABCDEF", &g), plat::com_error);
  EXPECT_EQ(plat::clsid_from_string(nullptr, &g), plat::com_error);
}

TEST(AsioStandIn, DriversLoadByTheirRegisteredName) {
  machine m;
  plat::machine::layout l;
  l.asio = {audio_test::driver("Lab", 2, 2)};
  m.install(l);
  // The calls build on each other: COM first, then the driver by name, then its init, and only
  // then the questions about channels and rates. The end undoes this in reverse.
  plat::co_initialize(nullptr);
  EXPECT_FALSE(plat::load_asio_driver("Unknown"));
  ASSERT_TRUE(plat::load_asio_driver("Lab"));
  plat::asio_driver_info info{};
  ASSERT_EQ(plat::asio_init(&info), plat::asio_ok);
  EXPECT_STREQ(info.name, "Lab");
  long in = 0, out = 0;
  ASSERT_EQ(plat::asio_get_channels(&in, &out), plat::asio_ok);
  EXPECT_EQ(in, 2);
  EXPECT_EQ(out, 2);
  plat::asio_channel_info ci{};
  // Channels are numbered from 0 and counted separately for inputs and outputs, but the driver's
  // names count from 1, so input 1 is "Lab In 2".
  ci.channel = 1;
  ci.is_input = 1;
  ASSERT_EQ(plat::asio_get_channel_info(&ci), plat::asio_ok);
  EXPECT_STREQ(ci.name, "Lab In 2");
  EXPECT_EQ(ci.type, plat::asio_st_int32_lsb);
  EXPECT_EQ(plat::asio_can_sample_rate(96000), plat::asio_ok);
  EXPECT_NE(plat::asio_can_sample_rate(12345), plat::asio_ok);
  EXPECT_EQ(plat::asio_start(), plat::asio_invalid_mode);  // no buffers yet
  EXPECT_EQ(plat::asio_exit(), plat::asio_ok);
  // After the exit no driver is loaded, so even a plain question is refused until one is loaded
  // again.
  EXPECT_EQ(plat::asio_get_channels(&in, &out), plat::asio_not_present);
  plat::co_uninitialize();
}

}  // namespace
