// The measurement start-up: the built-in stimuli, the stimulus cache, stimulus files with
// their questions, the input filters, the device with the card's sensitivities, and the
// hot keys that open it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/fft.h"
#include "dsp/token_file.h"
#include "kivo/menus.h"
#include "window_fixture.h"

namespace {

using namespace kivo;

class Measure : public kt::WindowFixture {};

// input16 holds the stimulus for the display: each sample divided by 1 and rounded as the
// output rounds (0.5 added, truncated toward zero).
bool is_display_copy() {
  for (int i = 0; i < npts; ++i)
    if (input16[i] != static_cast<int16_t>(std::trunc(stim16[i] + 0.5))) return false;
  return true;
}

// A stimulus file: records of s samples back to back holding the values given (the rest
// zeros), at the rate.
void write_stimulus(const std::string& path, const std::vector<int16_t>& values, int records,
                    int s, int rate) {
  tfile* t = tcreate(path.c_str());
  ASSERT_NE(t, nullptr);
  t->header.rate_exponent = 1;
  t->header.rate_mantissa = static_cast<int16_t>(rate / 10);
  t->dir.record_count = static_cast<int16_t>(records);
  t->dir.samples = static_cast<int16_t>(s);
  tinit(t);
  const int bpr = (s + 255) / 256;
  for (int r = 0; r < records; ++r) {
    std::vector<int16_t> block(static_cast<size_t>(bpr) * 256, 0);
    for (int i = 0; i < s && r * s + i < static_cast<int>(values.size()); ++i)
      block[i] = values[r * s + i];
    twrite(block.data(), r + 1, t);
  }
  tclose(t);
}

std::vector<int16_t> ramp_values(int n, int step) {
  std::vector<int16_t> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<int16_t>((i * step) % 30000 - 15000);
  return v;
}

// The sweep by its closed form: frequency F i / (c - 1), so the phase advanced before
// sample i is 2 pi F / (r (c - 1)) x i (i + 1) / 2; the corners weigh it.
std::vector<int16_t> sweep_by_formula(int c, double a, double b, double r) {
  const double top = (b > 0 && r / 2 > 2 * b) ? 2 * b : r / 2;
  std::vector<int16_t> out(c);
  for (int i = 0; i < c; ++i) {
    const double f = top * i / (c - 1);
    const double phase = 2 * M_PI * top / (r * (c - 1)) * i * (i + 1) / 2.0;
    double w = f > 0 ? (a > 0 ? 1 / (std::pow(a / f, 16) + 1) : 1.0) : 0.0;
    if (b > 0) w /= std::pow(f / b, 16) + 1;
    out[i] = static_cast<int16_t>(std::lround(w * 32767 * std::sin(phase)));
  }
  return out;
}

struct sweep_case {
  const char* name;
  int rate;
  int samples;  // the sweep's length
  double a, b;  // corners
};

TEST_F(Measure, SweepsFollowTheirClosedForm) {
  const sweep_case cases[] = {
      {"~ssw", 32000, 32, 125, 5657},   // up to 2 x 5657 Hz
      {"~ssw", 20000, 20, 125, 5657},   // up to 10000 Hz, half the rate
      {"~lsw", 32000, 512, 0, 0},       // the whole buffer, up to half the rate
  };
  for (const sweep_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.rate));
    sample_rate = c.rate;
    npts = 512;
    std::vector<int16_t> buf(npts, 1234);
    ASSERT_EQ(make_stim(c.name, buf.data()), c.samples);
    const std::vector<int16_t> want = sweep_by_formula(c.samples, c.a, c.b, c.rate);
    EXPECT_EQ(buf[0], 0) << "the sweep starts at 0 Hz";
    for (int i = 0; i < c.samples; ++i) EXPECT_NEAR(buf[i], want[i], 1) << "sample " << i;
    for (int i = c.samples; i < npts; ++i) ASSERT_EQ(buf[i], 0) << "sample " << i;
  }
}

TEST_F(Measure, ShortSweepsAtLowRatesAreNoNumbersOfNothing) {
  // One sample at 1000 Hz: a sweep of one sample stays at 0 Hz.
  sample_rate = 1000;
  std::vector<int16_t> buf(npts, 77);
  ASSERT_EQ(make_stim("~ssw", buf.data()), 1);
  for (int i = 0; i < npts; ++i) ASSERT_EQ(buf[i], 0);
  // Below 500 Hz there is no millisecond of samples: said, and no file is looked for.
  sample_rate = 400;
  char name[43] = "~ssw";
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(load_stim(name, 1, npts), 0);
  EXPECT_TRUE(kt::saw("The short sweep ~ssw needs"));
  EXPECT_FALSE(kt::saw("not found or open error"));
}

TEST_F(Measure, NoiseIsFlatSeededAndFourSigmaAtFullScale) {
  npts = 2048;
  dpoae_settings.seed = 68131;
  std::vector<int16_t> a(npts), b(npts), c(npts);
  ASSERT_EQ(make_stim("~bbn", a.data()), npts);
  ASSERT_EQ(make_stim("~bbn", b.data()), npts);
  EXPECT_EQ(a, b) << "the same seed gives the same samples";
  dpoae_settings.seed = 5;
  ASSERT_EQ(make_stim("~bbn", c.data()), npts);
  EXPECT_NE(a, c);

  double s = 0, s2 = 0;
  for (int16_t v : a) {
    s += v;
    s2 += static_cast<double>(v) * v;
  }
  const double sigma = std::sqrt((s2 - s * s / npts) / npts);
  EXPECT_NEAR(sigma, 32767 / 4.0, 32767 / 4.0 * 0.005);

  std::vector<float> x(a.begin(), a.end());
  x.resize(npts + 2);
  fast(x.data(), npts);
  // Every bin of one magnitude, DC and Nyquist too.
  double mean = 0;
  for (int k = 0; k <= npts / 2; ++k) mean += std::hypot(x[2 * k], x[2 * k + 1]);
  mean /= npts / 2 + 1;
  for (int k = 0; k <= npts / 2; ++k)
    ASSERT_NEAR(std::hypot(x[2 * k], x[2 * k + 1]) / mean, 1.0, 0.01) << "bin " << k;
}

TEST_F(Measure, NoiseOfNoPowerOfTwoIsRefusedNotFatal) {
  npts = 1000;
  std::vector<int16_t> buf(npts, 9);
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(make_stim("~bbn", buf.data()), 0);
  EXPECT_TRUE(kt::saw("a buffer size that is a power of two, not 1000."));
  EXPECT_EQ(buf[0], 9);
}

TEST_F(Measure, NamesAreComparedExactly) {
  std::vector<int16_t> buf(npts, 5);
  EXPECT_EQ(make_stim("~SSW", buf.data()), 0);
  EXPECT_EQ(buf[0], 5) << "taken as a file name, the buffer untouched";
  EXPECT_EQ(make_stim("", buf.data()), npts);
  EXPECT_EQ(buf[0], 0) << "the empty name is silence";
}

TEST_F(Measure, TheCacheServesOnlyWhatStillHolds) {
  char name[43] = "~bbn";
  ASSERT_EQ(load_stim(name, 1, npts), npts);
  const std::vector<int16_t> first(stim16, stim16 + npts);
  EXPECT_TRUE(is_display_copy()) << "the display copy";
  stim16[0] = 1;
  EXPECT_EQ(load_stim(name, 1, npts), 0) << "loaded already, even with the buffer overwritten";
  EXPECT_EQ(stim16[0], 1);

  dpoae_settings.seed += 1;
  EXPECT_EQ(load_stim(name, 1, npts), npts) << "a new seed makes a new noise";
  EXPECT_NE(std::vector<int16_t>(stim16, stim16 + npts), first);

  // A millisecond of sweep: 32 samples at 32000 Hz, 48 at 48000 Hz.
  auto last_sample = [] {
    int last = -1;
    for (int i = 0; i < npts; ++i)
      if (stim16[i] != 0) last = i;
    return last;
  };
  char sweep[43] = "~ssw";
  ASSERT_EQ(load_stim(sweep, 1, npts), npts);
  EXPECT_LT(last_sample(), 32);
  EXPECT_GT(last_sample(), 20);
  sample_rate = 48000;
  EXPECT_EQ(load_stim(sweep, 1, npts), npts) << "a new rate makes a new sweep";
  EXPECT_LT(last_sample(), 48);
  EXPECT_GT(last_sample(), 32);

  // A second input channel reallocates the sample buffers; the stimulus stays.
  const std::vector<int16_t> held(stim16, stim16 + npts);
  set_input_channels(2);
  EXPECT_EQ(load_stim(sweep, 1, npts), 0);
  EXPECT_EQ(std::vector<int16_t>(stim16, stim16 + npts), held);
  set_input_channels(1);
}

// One stimulus file case: the file, the answers typed, and what must come of it.
struct file_case {
  const char* what;
  int records, samples, rate;  // the file (records x samples at rate)
  int buffer;                  // npts
  const char* answers;         // keys typed at the questions
  bool loaded;
  const char* question;        // first line of the question asked ("" none)
};

TEST_F(Measure, StimulusFilesAndTheirQuestions) {
  const file_case cases[] = {
      {"exact", 2, 256, 32000, 512, "", true, ""},
      {"longer, truncated", 4, 256, 32000, 512, "y", true, "The stimulus is longer than the token."},
      {"longer, kept out", 4, 256, 32000, 512, "n", false, "The stimulus is longer than the token."},
      {"shorter, extended", 1, 256, 32000, 512, "y", true, "The stimulus is shorter than the token."},
      {"oversized", 200, 256, 32000, 512, "y", true, "The stimulus is longer than the token."},
      {"no power of two", 3, 256, 32000, 1024, "y", true, "The stimulus is shorter than the token."},
      {"other rate, used", 2, 256, 44100, 512, "y", true, "Stimulus uses a different sampling rate"},
      {"other rate, refused", 2, 256, 44100, 512, "n", false,
       "Stimulus uses a different sampling rate"},
      {"a buffer under one block", 1, 256, 32000, 128, "y", true,
       "The stimulus is longer than the token."},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.what);
    kt::seen_texts().clear();
    npts = c.buffer;
    // What was there before: a refused file must leave it in place.
    char before[43] = "~lsw";
    stim_cache = {};
    ASSERT_EQ(load_stim(before, 1, npts), npts);
    const std::vector<int16_t> previous(stim16, stim16 + npts);

    const std::vector<int16_t> values = ramp_values(c.records * c.samples, 37);
    write_stimulus("stim.tok", values, c.records, c.samples, c.rate);
    char name[43] = "stim.tok";
    fwt::checkpoint();
    fwt::post_text(c.answers);
    fwt::post_char('n');  // a question not expected answers No, and the case fails
    const int got = load_stim(name, 1, npts);
    kt::discard_input();
    if (c.question[0]) {
      EXPECT_TRUE(kt::saw(c.question));
    }
    if (!c.loaded) {
      EXPECT_EQ(got, 0);
      EXPECT_EQ(std::vector<int16_t>(stim16, stim16 + npts), previous);
      EXPECT_STREQ(stim_cache.name, "~lsw");
      continue;
    }
    ASSERT_EQ(got, npts);
    const int file_length = c.records * c.samples;
    for (int i = 0; i < npts; ++i)
      ASSERT_EQ(stim16[i], i < file_length ? values[i] : 0) << "sample " << i;
    EXPECT_TRUE(is_display_copy());
    EXPECT_STREQ(stim_cache.name, "stim.tok");
  }
}

TEST_F(Measure, UnreadableFilesAskForAnotherName) {
  write_stimulus("good.tok", ramp_values(512, 11), 2, 256, 32000);
  kt::write_file("garbage.tok", std::string(3000, '\x5a'));
  // A header that promises 8 blocks, and a file that ends after one.
  write_stimulus("cut.tok", ramp_values(2048, 5), 8, 256, 32000);
  const std::string whole = kt::read_file("cut.tok");
  kt::write_file("cut.tok", whole.substr(0, 1024));
  for (const char* bad : {"missing.tok", "garbage.tok", "cut.tok"}) {
    SCOPED_TRACE(bad);
    kt::seen_texts().clear();
    stim_cache = {};
    char name[43];
    std::snprintf(name, sizeof name, "%s", bad);
    // The prompt shows; the name is cleared (Ctrl+K) and another typed.
    fwt::checkpoint();
    fwt::post_char(11);
    fwt::post_text("good.tok\r");
    EXPECT_EQ(load_stim(name, 1, npts), npts);
    EXPECT_TRUE(kt::saw(std::string("stimulus file '") + bad + "' not found or open error."));
    EXPECT_TRUE(kt::saw("Please retype stimulus file name: "));
    EXPECT_STREQ(name, "good.tok");
    EXPECT_EQ(stim16[1], ramp_values(512, 11)[1]);
  }
  // An emptied name gives up; a name that cannot be edited gets a message.
  char name[43] = "missing.tok";
  fwt::post_char(11);
  fwt::post_char('\r');
  EXPECT_EQ(load_stim(name, 1, npts), 0);
  kt::seen_texts().clear();
  std::snprintf(name, sizeof name, "garbage.tok");
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(load_stim(name, 0, npts), 0);
  EXPECT_TRUE(kt::saw("stimulus file 'garbage.tok' not found or open error."));
  EXPECT_EQ(saved_region_count(), 0) << "every box is closed again";
}

// The magnitude of the installed filter at f, from its coefficients.
double response_at(const dsp_filter& f, double hz, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hz / rate);
  std::complex<double> num = 0, den = 0, zk = 1;
  for (int k = 0; k <= f.order; ++k, zk *= z1) {
    num += static_cast<double>(f.b[k]) * zk;
    den += (k == 0 ? 1.0 : static_cast<double>(f.a[k])) * zk;
  }
  return std::abs(num / den);
}

TEST_F(Measure, FiltersSitAtTheirSetCorners) {
  const float corners[2] = {0, 200};
  set_filters(1, 3, corners, 32000);
  EXPECT_EQ(dsp_state.filter[0].order, 0) << "a corner of 0 installs no filter";
  EXPECT_EQ(dsp_state.filter[1].order, 3) << "third-order Bessel";
  EXPECT_NEAR(response_at(dsp_state.filter[1], 16000, 32000), 1.0, 1e-5) << "a high pass";
  EXPECT_LT(response_at(dsp_state.filter[1], 10, 32000), 1e-3);

  // A Butterworth high pass is 3 dB down exactly at its corner.
  const float both[2] = {1000, 3000};
  set_filters(0, 4, both, 48000);
  ASSERT_EQ(dsp_state.filter[0].order, 4);
  ASSERT_EQ(dsp_state.filter[1].order, 4);
  EXPECT_NEAR(20 * std::log10(response_at(dsp_state.filter[0], 1000, 48000)), -3.0103, 0.01);
  EXPECT_NEAR(20 * std::log10(response_at(dsp_state.filter[1], 3000, 48000)), -3.0103, 0.01);
}

TEST_F(Measure, ARefusedCornerIsNamedAndItsInputRunsUnfiltered) {
  // 5 Hz at 32000 Hz is below what the Bessel designer takes; 20 kHz is above half the rate.
  const float corners[2] = {5, 20000};
  fwt::checkpoint();
  fwt::post_char(' ');
  fwt::checkpoint();
  fwt::post_char(' ');
  set_filters(1, 3, corners, 32000);
  EXPECT_TRUE(kt::saw("Input filter 1: a corner of 5 Hz"));
  EXPECT_TRUE(kt::saw("Input filter 2: a corner of 20000 Hz"));
  EXPECT_TRUE(kt::saw("cannot be designed at 32000 Hz."));
  EXPECT_EQ(dsp_state.filter[0].order, 0);
  EXPECT_EQ(dsp_state.filter[1].order, 0);
}

TEST_F(Measure, TheDeviceOpensWithTheCardsSensitivities) {
  io_sensitivities.AD_sensitivity = 0;
  io_sensitivities.DA1_sensitivity = 0;
  io_sensitivities.DA2_sensitivity = 1234;  // set once, it stays
  ASSERT_TRUE(open_card("load = silence\n"));
  float ad[2], da[2];
  dsp_full_scale(ad, da);
  ASSERT_GT(ad[0], 0);
  ASSERT_GT(da[0], 0);
  EXPECT_FLOAT_EQ(io_sensitivities.AD_sensitivity, 8388607.0f / ad[0]);
  EXPECT_FLOAT_EQ(io_sensitivities.DA1_sensitivity, 32767.0f / da[0]);
  EXPECT_FLOAT_EQ(io_sensitivities.DA2_sensitivity, 1234);
  EXPECT_FLOAT_EQ(work_sensitivities.DA1_sensitivity, io_sensitivities.DA1_sensitivity);
  EXPECT_EQ(dsp_state.word_mode, dsp_words32);
}

TEST_F(Measure, HotKeysOpenTheDeviceTheyName) {
  card_ = std::make_unique<chain::card_settings>();
  const chain::card_devices d = chain::find_card_devices();
  ASSERT_GE(d.wave, 0);
  std::snprintf(system_settings.DSP_code, sizeof system_settings.DSP_code, "%d", d.wave + 1);
  const std::string name = dsp_device_name_at(d.wave);
  fwt::checkpoint();
  fwt::post_char(' ');
  hot_keys(ev_f1);
  EXPECT_TRUE(kt::saw("Device: " + name));
  kt::seen_texts().clear();
  fwt::checkpoint();
  fwt::post_char(' ');
  hot_keys(ev_f1 + 1);
  char line[device_line_bytes];
  format_device_line(line, true, d.wave + 1, name.c_str());
  EXPECT_TRUE(kt::saw(line)) << "the device in use is marked";
}

TEST_F(Measure, AttenuationPairAndPeaks) {
  const float asked[] = {-5, 0, 37.5, 100, 140};
  const float kept[] = {0, 0, 37.5, 100, 100};
  for (int i = 0; i < 5; ++i) {
    atten_pair[0] = asked[i];
    atten_pair[1] = -1;
    EXPECT_EQ(set_equal_atten(), 0);
    EXPECT_FLOAT_EQ(atten_pair[0], kept[i]);
    EXPECT_FLOAT_EQ(atten_pair[1], kept[i]);
    EXPECT_NEAR(atten_factor, std::pow(10.0, kept[i] / 20), 1e-9 * atten_factor);
  }
  const int16_t v[] = {3, -32768, 32767, 0};
  EXPECT_EQ(peak_abs(v, 4), 32768);
  EXPECT_EQ(peak_abs(v, 1), 3);
  EXPECT_EQ(peak_abs(v, 0), 0);
}

}  // namespace
