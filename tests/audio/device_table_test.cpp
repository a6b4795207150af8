// The device table: numbering across the back ends, the searches, error texts, and the
// results for device numbers out of range.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "audio/io_core.h"
#include "audio_env.h"

namespace {

using audio_test::driver;
using audio_test::machine;
using audio_test::wave;

// These tests install simulated wave and ASIO devices and check how they are numbered, named and
// searched, and what calls return for numbers outside the table. Wave devices take the first
// numbers and each output of an ASIO driver adds one more. The list is built by the first
// initialising call and kept until another install, so a test has to install its layout before
// that call. Searches by type also set whether wave names come from inputs or outputs, a state
// that later name lookups share.
std::string name_of(int dev) {
  char buf[64];
  // The zeroed buffer and the size of 63 leave a zero in the last byte, so even a name that fills
  // the space is terminated.
  std::memset(buf, 0, sizeof buf);
  if (zaph_dev_name(dev, buf, sizeof buf - 1) != 0) return "<invalid>";
  return buf;
}

// This gives eleven devices: waves at 0 to 2 and the eight Gina24 outputs at 3 to 10.
plat::machine::layout three_waves_and_gina() {
  plat::machine::layout l;
  for (const char* n : {"Speakers", "Babyface Pro", "Line 3"}) {
    l.wave_out.push_back(wave(n));
    l.wave_in.push_back(wave(n));
  }
  l.asio.push_back(driver("Gina24", 8, 8));
  return l;
}

TEST(DeviceTable, WaveDevicesFirstThenOneDevicePerAsioOutput) {
  machine m;
  m.install(three_waves_and_gina());
  ASSERT_EQ(zaph_num_devs(), 11);
  EXPECT_EQ(name_of(0), "Speakers");
  EXPECT_EQ(name_of(2), "Line 3");
  // Output names count from 1 while device numbers count from 0, so device 3 is "Out 1" and device
  // 10 is "Out 8".
  for (int k = 0; k < 8; ++k) EXPECT_EQ(name_of(3 + k), "Gina24 Out " + std::to_string(k + 1) + " ASIO");
  EXPECT_EQ(name_of(11), "<invalid>");
  EXPECT_EQ(io_backend_type[0], static_cast<int>(IO_TYPE_WIND));
  EXPECT_EQ(io_backend_type[1], static_cast<int>(IO_TYPE_ASIO));
}

TEST(DeviceTable, FortyDevicesAtMost) {
  machine m;
  plat::machine::layout l;
  for (int i = 0; i < 38; ++i) l.wave_out.push_back(wave("Wave " + std::to_string(i)));
  l.wave_in = l.wave_out;
  l.asio.push_back(driver("Gina24", 8, 8));
  m.install(l);
  // The layout offers 38 + 8 = 46 devices; the table fills up after two ASIO outputs, and the
  // other six get no number.
  ASSERT_EQ(zaph_num_devs(), 40);
  EXPECT_EQ(name_of(37), "Wave 37");
  EXPECT_EQ(name_of(38), "Gina24 Out 1 ASIO");
  EXPECT_EQ(name_of(39), "Gina24 Out 2 ASIO");
}

TEST(DeviceTable, DevicesAreListedOnceAtTheFirstCall) {
  machine m;
  m.install(three_waves_and_gina());
  ASSERT_EQ(zaph_num_devs(), 11);
  plat::machine::layout more = three_waves_and_gina();
  more.wave_out.push_back(wave("Late arrival"));
  // set_layout swaps the machine's devices without resetting the library, whereas install makes
  // the next call list afresh.
  plat::machine::set_layout(more);
  EXPECT_EQ(zaph_num_devs(), 11);
  // A new listing would have put "Late arrival" at 3 and moved the ASIO devices up by one.
  EXPECT_EQ(name_of(3), "Gina24 Out 1 ASIO");
}

TEST(DeviceTable, NoDevicesAtAll) {
  machine m;
  m.install(plat::machine::layout{});
  EXPECT_EQ(zaph_num_devs(), 0);
  // With no devices the search gives -1; with devices but no suitable card it gives 0.
  EXPECT_EQ(zaph_find_dev(IO_TYPE_ANY), -1);
  EXPECT_EQ(zaph_find_dev_name("Gina"), -1);
  EXPECT_EQ(zaph_open(0, 48000, 2, 2), 1);
  EXPECT_EQ(zaph_poll(0), -2);
  EXPECT_EQ(zaph_card_type(0), 0);
}

TEST(DeviceTable, DriversThatDoNotLoadOrInitialiseAreLeftOut) {
  machine m;
  plat::machine::layout l;
  auto broken = driver("Broken", 4, 4);
  broken.loads = false;
  auto deaf = driver("Deaf", 4, 4);
  deaf.inits = false;
  // The good driver stands between the two failing ones, so a failure neither ends the listing nor
  // leaves a gap in the numbers.
  l.asio = {broken, driver("Good", 2, 2), deaf};
  m.install(l);
  ASSERT_EQ(zaph_num_devs(), 2);
  EXPECT_EQ(name_of(0), "Good Out 1 ASIO");
  EXPECT_EQ(name_of(1), "Good Out 2 ASIO");
}

TEST(DeviceTable, ADriverEntryWithoutClassIdentifierEndsTheListing) {
  machine m;
  plat::machine::layout l;
  l.wave_out = {wave("Speakers")};
  l.asio = {driver("Good", 2, 2)};
  m.install(l, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\Odd]\n\"Description\"=\"no CLSID\"\n");
  // Only the wave device is counted: the entry without a CLSID stops the ASIO listing before the
  // two outputs of "Good" are added.
  EXPECT_EQ(zaph_num_devs(), 1);
}

TEST(DeviceTable, SearchByTypeTakesTheFirstDeviceOfAWideCard) {
  machine m;
  plat::machine::layout l;
  l.wave_out = {wave("Default device"), wave("Babyface Pro")};
  l.wave_in = l.wave_out;
  l.asio = {driver("Babyface", 2, 2)};
  m.install(l);
  // Device 0 matches the 16-bit "Default" row and is passed over. Device 1 is the first wide card
  // among the waves, and 2 is the first ASIO output.
  EXPECT_EQ(zaph_find_dev(IO_TYPE_ASIO), 2);
  EXPECT_EQ(zaph_find_dev(IO_TYPE_ANY), 1);
  EXPECT_EQ(zaph_find_dev(IO_TYPE_WIND), 1);
  // The 16-bit "Default" row never qualifies: without a wide card the answer is 0.
  l.wave_out = {wave("Default device")};
  l.asio = {driver("Speakers", 2, 2)};
  m.install(l);
  EXPECT_EQ(zaph_find_dev(IO_TYPE_ANY), 0);
  // The answer 0 is a wave device although ASIO was asked for, so a caller cannot take 0 as proof
  // that the type was found.
  EXPECT_EQ(zaph_find_dev(IO_TYPE_ASIO), 0);
}

TEST(DeviceTable, SearchByTypeStopsAtTheFirstRowWithoutBits) {
  machine m;
  plat::machine::layout l;
  l.wave_out = {wave("Speakers"), wave("Studio")};
  // Rows 0 and 2 have 24 bits (hexadecimal 18). Row 1 has a name but no bits, and that ends the
  // search through the rows.
  const std::string cards =
      "[HKLM\\SOFTWARE\\CVLN\\ZAPH\\CardInfo\\CardType0]\n\"Name\"=\"Studio\"\n"
      "\"bits\"=dword:00000018\n"
      "[HKLM\\SOFTWARE\\CVLN\\ZAPH\\CardInfo\\CardType1]\n\"Name\"=\"Zero\"\n"
      "[HKLM\\SOFTWARE\\CVLN\\ZAPH\\CardInfo\\CardType2]\n\"Name\"=\"Speakers\"\n"
      "\"bits\"=dword:00000018\n";
  m.install(l, cards);
  EXPECT_EQ(zaph_find_dev(IO_TYPE_ANY), 1);  // "Studio"; "Speakers" lies behind row 1
  l.wave_out = {wave("Speakers")};
  m.install(l, cards);
  EXPECT_EQ(zaph_find_dev(IO_TYPE_ANY), 0);
}

TEST(DeviceTable, ListInputsSwitchesWaveNamesUntilTheNextSearchByType) {
  machine m;
  plat::machine::layout l;
  l.wave_out = {wave("Out A"), wave("Out B"), wave("Out C")};
  l.wave_in = {wave("Babyface In")};
  l.asio = {driver("Gina24", 2, 2)};
  m.install(l);
  // The count takes the three wave outputs and two ASIO outputs; the wave input adds nothing, even
  // when inputs are listed later.
  ASSERT_EQ(zaph_num_devs(), 5);
  EXPECT_EQ(zaph_find_dev(IO_TYPE_ANY | IO_LIST_INPUTS), 0);  // the input "Babyface In"
  EXPECT_EQ(name_of(0), "Babyface In");
  // Number 1 is within the table, so the call succeeds with an empty name and does not report an
  // invalid device.
  EXPECT_EQ(name_of(1), "");  // no input device 1
  EXPECT_EQ(name_of(3), "Gina24 Out 1 ASIO");
  // The search by name looks through the names currently listed, so it finds the input only while
  // the switch is on.
  EXPECT_EQ(zaph_find_dev_name("babyface"), 0);
  // The ASIO devices keep their numbers whatever the wave back end lists.
  EXPECT_EQ(zaph_find_dev(IO_TYPE_ASIO | IO_LIST_INPUTS), 3);
  // Without the flag the wave names are outputs again. None of them fits a wide card, so the first
  // Gina24 output is the answer.
  EXPECT_EQ(zaph_find_dev(IO_TYPE_ANY), 3);
  EXPECT_EQ(name_of(0), "Out A");
}

TEST(DeviceTable, SearchByNameFindsAnyPartInAnyCase) {
  machine m;
  m.install(three_waves_and_gina());
  // The text may start anywhere in the name: "out 3 asio" lies inside "Gina24 Out 3 ASIO", which
  // is device 3 + 2 = 5.
  EXPECT_EQ(zaph_find_dev_name("out 3 asio"), 5);
  EXPECT_EQ(zaph_find_dev_name("BABYFACE"), 1);
  EXPECT_EQ(zaph_find_dev_name("e"), 0);
  // An empty or null text matches the first device, so a caller that needs a real name has to
  // check for one beforehand.
  EXPECT_EQ(zaph_find_dev_name(""), 0);
  EXPECT_EQ(zaph_find_dev_name(nullptr), 0);
  EXPECT_EQ(zaph_find_dev_name("Layla"), -1);
  EXPECT_EQ(zaph_find_dev_name("Speakers and a much longer text than any name"), -1);
}

TEST(DeviceTable, ErrorTexts) {
  struct row {
    int code;
    const char* text;
  } rows[] = {
      {0, "no errors"},
      {1, "device identifier out of range"},
      {2, "device not open"},
      {101, "io_open - MMSYSERR = unspecified error"},
      {104, "io_open - MMSYSERR = device already allocated"},
      {107, "io_open - MMSYSERR = memory allocation error"},
      {108, "io_open - WAVERR = unsupported wave format"},
      {109, "io_open - WIND unknown device identifier"},
      {110, "io_open - WIND open error"},
      {120, "io_open - ASIO open error"},
      {140, "io_open - ALSA open error"},
      {160, "io_open - OS X open error"},
      {201, "io_prepare - device not opened"},
      {202, "io_prepare - unsupported data format conversion"},
      {203, "io_prepare - size matters"},
      {206, "io_prepare - failed low level prepare"},
      {301, "io_start - device not prepared"},
      {302, "io_start - failed low level start"},
      {401, "io_set_fmt - NULL format"},
      {404, "io_set_fmt - unsupported format conversion"},
      {999, "unknown error code"},
      {-1, "unknown error code"},
      {105, "io_open - MMSYSERR = unknown error"},
  };
  // The returned pointer is the caller's own buffer. Code 105 has no text of its own but still
  // names io_open, while 999 and -1 get the general answer.
  for (const row& r : rows) {
    char buf[48];
    EXPECT_EQ(zaph_err_msg(r.code, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, r.text) << r.code;
  }
}

TEST(DeviceTable, ErrorTextCopiesAreBounded) {
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  zaph_err_msg(202, buf, 10);
  // The text fills all 10 bytes given, so the length must be passed explicitly; the byte after
  // them shows that nothing was written beyond the size.
  EXPECT_EQ(std::string(buf, 10), "io_prepare");  // filled, not terminated
  EXPECT_EQ(buf[10], 'x');
  char longest[48];
  std::memset(longest, 'x', sizeof longest);
  zaph_err_msg(202, longest, sizeof longest);
  // The text of code 202 has 47 characters and just fits with its terminator. As the buffer was
  // filled with 'x', the length proves that the zero was written.
  EXPECT_EQ(std::strlen(longest), 47u);
}

TEST(DeviceTable, VersionText) { EXPECT_STREQ(zaph_version(), "ZAPH version 0.59, 16-Mar-20"); }

TEST(DeviceTable, CallsBeforeTheFirstInitialisingCallFindNoDevices) {
  machine m;
  m.install(three_waves_and_gina());
  // These three calls do not start the listing, so device 0 is still out of range for them.
  // zaph_num_devs does, and the same rate query then succeeds.
  EXPECT_EQ(zaph_start(0), 1);
  EXPECT_EQ(zaph_nearest_rate(0, 48000), 0);
  EXPECT_EQ(zaph_card_type(0), 0);
  EXPECT_EQ(zaph_num_devs(), 11);
  EXPECT_EQ(zaph_nearest_rate(0, 48000), 48000);
}

TEST(DeviceTable, ADeviceNumberOutOfRangeGetsItsOwnResultAndChangesNothing) {
  machine m;
  m.install(three_waves_and_gina());
  zaph_fmt fmt{4, 0};
  ASSERT_EQ(zaph_set_fmt(0, &fmt), 0);
  ASSERT_EQ(zaph_open(0, 48000, 2, 2), 0);
  // The values cover a negative number, the first one after the eleven listed devices, the first
  // one after the table's forty places, and one far beyond.
  for (int bad : {-1, 11, 40, 1000}) {
    SCOPED_TRACE(bad);
    char name[8] = "keep";
    EXPECT_EQ(zaph_dev_name(bad, name, sizeof name), 1);
    EXPECT_STREQ(name, "keep");
    EXPECT_EQ(zaph_card_type(bad), 0);
    card_type c;
    EXPECT_EQ(zaph_card_info(bad, &c), 0);
    // The sevens are markers: a getter that wrote zeros for a bad device would be noticed.
    double da[8] = {7, 7, 7, 7, 7, 7, 7, 7}, ad[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    zaph_get_volts(bad, da, ad);
    EXPECT_EQ(da[0], 7);
    EXPECT_EQ(ad[7], 7);
    zaph_set_volts(bad, da, ad);
    EXPECT_EQ(zaph_nearest_rate(bad, 48000), 0);
    EXPECT_EQ(zaph_rate_mask(bad), 0u);
    EXPECT_EQ(zaph_actual_rate(bad), 0);
    EXPECT_EQ(zaph_open(bad, 48000, 2, 2), 1);
    EXPECT_EQ(zaph_open_ch(bad, 48000, 2, 2, 0, 0), 1);
    EXPECT_EQ(zaph_open_out(bad, 48000, 2), 1);
    EXPECT_EQ(zaph_set_fmt(bad, &fmt), 1);
    // The device number is checked before the pointer, so the result is 1 and not 401, the code
    // for a null format. The null buffers passed to zaph_prepare below rely on the same order.
    EXPECT_EQ(zaph_set_fmt(bad, nullptr), 1);
    int f[2] = {5, 5};
    EXPECT_EQ(zaph_dev_fmt(bad, f), 1);
    EXPECT_EQ(f[0], 5);
    double s = 3;
    zaph_set_scale(bad, &s, &s);
    zaph_get_scale(bad, &s, &s);
    EXPECT_EQ(s, 3);
    EXPECT_EQ(zaph_set_callbacks(bad, nullptr, nullptr), 1);
    int sizes[2] = {64, 64};
    EXPECT_EQ(zaph_prepare(bad, nullptr, nullptr, sizes, 2, 0), 1);
    EXPECT_EQ(zaph_start(bad), 1);
    // zaph_poll and zaph_wait answer -2 and zaph_overruns -1, where the other calls use the error
    // code 1; callers have to test each against its own value.
    EXPECT_EQ(zaph_poll(bad), -2);
    EXPECT_EQ(zaph_wait(bad), -2);
    EXPECT_EQ(zaph_refill(bad), 1);
    EXPECT_EQ(zaph_overruns(bad), -1);
    EXPECT_EQ(zaph_option(bad, 100), 1);
    EXPECT_EQ(zaph_stop(bad), 1);
    EXPECT_EQ(zaph_close(bad), 1);
  }
  // Device 0 is as it was: open, its format kept, its scales unset.
  ASSERT_NE(io_state(0), nullptr);
  EXPECT_EQ(io_state(0)->opened, 1);
  EXPECT_EQ(io_fmts[0].code, 4);
  EXPECT_EQ(zaph_overruns(0), 0);
  EXPECT_EQ(zaph_actual_rate(0), 48000);
  EXPECT_EQ(zaph_close(0), 0);
}

}  // namespace
