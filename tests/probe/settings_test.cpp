// The probe's keys in the card's settings file: every key taken, bad values refused with
// the key and line, and the default adult ear when there is no file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/probe/model.h"
#include "platform/vcard.h"

namespace {

using plat::probe::config;

// Puts the given text into a file of its own and points the card at it for the object's lifetime.
// Keep it in scope until open_card() has returned, as the destructor resets the path and deletes
// the file.
struct settings_file {
  std::string path;
  explicit settings_file(const std::string& text) {
    // Valid only while a test is running, so a settings_file has to be created inside a test body.
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    // Of this process alone: suites of other builds may run on the machine at the same time.
    std::string name = std::string("probe_") + t->test_suite_name() + "_" + t->name() + "_" +
                       std::to_string(getpid()) + ".txt";
    // Parameterised tests have slashes in both names, such as Keys/BadProbeValue, which would
    // otherwise be read as directories.
    for (char& c : name)
      if (c == '/' || c == '\\') c = '_';
    path = testing::TempDir() + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, before
    // open_card() can read the file.
    std::ofstream(path) << text;
    plat::vcard::set_settings_path(path);
  }
  ~settings_file() {
    plat::vcard::set_settings_path("");
    std::remove(path.c_str());
  }
};

// Null when the card's side is not a probe model. The tests check for this before they dereference
// the result, and the loopback case expects it.
plat::probe::model* probe_of(const plat::vcard::setup& s) {
  return dynamic_cast<plat::probe::model*>(s.side);
}

TEST(ProbeSettings, DefaultIsAnAdultEarWithEmissions) {
  plat::vcard::set_settings_path("/nonexistent/probe-settings.txt");
  plat::vcard::setup s = plat::vcard::open_card();
  // Reset before the first check, because a failed ASSERT leaves the test at once and no
  // settings_file is here to restore the path.
  plat::vcard::set_settings_path("");
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(s.load, "ear");
  ASSERT_NE(probe_of(s), nullptr);
  EXPECT_EQ(s.conv.filter_delay, 32);
  const config c = probe_of(s)->pending();
  EXPECT_EQ(c, config());
  // The comparison with config() would hold whatever the defaults were; these checks pin down the
  // defaults themselves.
  EXPECT_EQ(c.load, "ear");
  EXPECT_TRUE(c.noise_on);
  // The distortion is proportional to this product, so a zero in either factor would silence it.
  EXPECT_GT(c.dp_scale * c.dp_k, 0);
  EXPECT_GT(c.te_scale, 0);
  EXPECT_GT(c.sf_scale, 0);
}

TEST(ProbeSettings, EveryKeyIsTaken) {
  settings_file f(
      "load = cavity\n"
      "temperature = 30\ncavity.length = 3.5\ncavity.diameter = 0.9\n"
      "ear.length = 1.1\near.diameter = 0.7\n"
      "eardrum.resistance = 200\neardrum.resonance = 1500\neardrum.volume = 0.5\n"
      "leak.diameter = 0.05\nleak.length = 0.8\n"
      "source1.gain = 3\nsource1.resonance = 2500\nsource1.resistance = 90\n"
      "source1.inertance = 0.002\n"
      "source2.gain = 1\nsource2.resonance = 3000\nsource2.resistance = 150\n"
      "source2.inertance = 0.001\n"
      "mic.sensitivity = 0.1\nmic.response = peaked\n"
      "noise.level = -25\nseed = 77\nartifact.rate = 1.5\nartifact.peak = 250\n"
      "dp.model = cubic\ndp.k = 12\ndp.scale = 2\ndp.delay = 2.5\n"
      "te.scale = 0.5\nte.knee = 55\nsf.scale = 0\nsf.knee = 35\n"
      "card.latency = 20\n");
  plat::vcard::setup s = plat::vcard::open_card();
  for (const std::string& e : s.errors) ADD_FAILURE() << e;
  EXPECT_EQ(s.load, "cavity");
  EXPECT_EQ(s.conv.filter_delay, 20);  // the latency is shorter than the usual filter
  ASSERT_NE(probe_of(s), nullptr);
  // Starts from the defaults, so a key that was ignored shows up as a difference in the comparison
  // below. A new key needs a line both in the text above and here.
  config want;
  want.load = "cavity";
  want.temperature = 30;
  want.cavity_length = 3.5;
  want.cavity_diameter = 0.9;
  want.ear_length = 1.1;
  want.ear_diameter = 0.7;
  want.drum_resistance = 200;
  want.drum_resonance = 1500;
  want.drum_volume = 0.5;
  want.leak_diameter = 0.05;
  want.leak_length = 0.8;
  // Positional: gain, resonance, resistance, inertance. The file counts sources from 1, the array
  // from 0.
  want.source[0] = {3, 2500, 90, 0.002};
  want.source[1] = {1, 3000, 150, 0.001};
  want.mic_sensitivity = 0.1;
  want.mic_peaked = true;
  want.noise_level = -25;
  want.seed = 77;
  want.artifact_rate = 1.5;
  want.artifact_peak = 250;
  want.dp_cubic = true;
  want.dp_k = 12;
  want.dp_scale = 2;
  want.dp_delay = 2.5;
  want.te_scale = 0.5;
  want.te_knee = 55;
  // Zero is a legal scale, unlike a negative one, which BadProbeValue expects to be refused for
  // te.scale.
  want.sf_scale = 0;
  want.sf_knee = 35;
  // pending() already holds the file's values before start() is called; current() is looked at
  // only after it.
  EXPECT_EQ(probe_of(s)->pending(), want);
  // And the model builds on them at the next open.
  s.side->start(44100, s.conv);
  EXPECT_EQ(probe_of(s)->current()->cfg, want);
  EXPECT_EQ(probe_of(s)->filter_delay(), 20);
}

TEST(ProbeSettings, NoiseOffAndTheOtherLoads) {
  {
    // Both blocks get the same file name, being one test in one process, so the first object must
    // be gone before the second is made.
    settings_file f("noise.level = off\nload = open\n");
    plat::vcard::setup s = plat::vcard::open_card();
    EXPECT_TRUE(s.errors.empty());
    EXPECT_EQ(s.load, "open");
    ASSERT_NE(probe_of(s), nullptr);
    EXPECT_FALSE(probe_of(s)->pending().noise_on);
  }
  {
    settings_file f("load = loopback\n");
    plat::vcard::setup s = plat::vcard::open_card();
    EXPECT_EQ(s.load, "loopback");
    EXPECT_EQ(probe_of(s), nullptr);
    EXPECT_EQ(s.conv.filter_delay, 0);
  }
}

struct bad_case {
  const char* key;
  const char* value;
};

class BadProbeValue : public testing::TestWithParam<bad_case> {};

TEST_P(BadProbeValue, RefusedWithKeyAndLineAndDefaultKept) {
  const bad_case& b = GetParam();
  settings_file f(std::string("# probe\nload = ear\n") + b.key + " = " + b.value + "\n");
  plat::vcard::setup s = plat::vcard::open_card();
  // Exactly one, so a bad value may not set off further errors; fatal because errors[0] is read
  // next.
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_NE(s.errors[0].find(std::string(":3: ") + b.key + ": "), std::string::npos) << s.errors[0];
  ASSERT_NE(probe_of(s), nullptr);
  EXPECT_EQ(probe_of(s)->pending(), config());
}

// The values fail in different ways: outside the range on either side (cavity.length 0 and 25,
// where 3.5 is taken above), unknown words, and text that is no number. "nan" needs its own case
// since it compares false with any limit, and "1,5" since a parser that stops at the comma would
// read 1.
INSTANTIATE_TEST_SUITE_P(
    Keys, BadProbeValue,
    testing::Values(bad_case{"load", "bathtub"}, bad_case{"temperature", "hot"},
                    bad_case{"cavity.length", "0"}, bad_case{"cavity.length", "25"},
                    bad_case{"cavity.diameter", "-1"}, bad_case{"ear.length", "nan"},
                    bad_case{"ear.diameter", "2"}, bad_case{"eardrum.resistance", "0"},
                    bad_case{"eardrum.resonance", "50"}, bad_case{"eardrum.volume", "9"},
                    bad_case{"leak.diameter", "1"}, bad_case{"leak.length", ""},
                    bad_case{"source1.gain", "0"}, bad_case{"source2.resonance", "20000"},
                    bad_case{"source1.resistance", "1e9"}, bad_case{"source2.inertance", "-0.1"},
                    bad_case{"mic.sensitivity", "0"}, bad_case{"mic.response", "bumpy"},
                    bad_case{"noise.level", "loud"}, bad_case{"noise.level", "100"},
                    bad_case{"seed", "-3"}, bad_case{"artifact.rate", "100"},
                    bad_case{"artifact.peak", "-5"}, bad_case{"dp.model", "quartic"},
                    bad_case{"dp.k", "-1"}, bad_case{"dp.scale", "x"},
                    bad_case{"dp.delay", "50"}, bad_case{"te.scale", "-1"},
                    bad_case{"te.knee", "200"}, bad_case{"sf.scale", "1,5"},
                    bad_case{"sf.knee", "inf"}));

}  // namespace
