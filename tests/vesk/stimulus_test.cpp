// The DSP set-up, the transfer block, the built-in stimuli, stimulus files, the
// attenuation and the level limit.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "dsp/fft.h"
#include "dsp/token_file.h"
#include "vesk_test_util.h"

namespace {

using namespace vesk;

class Stimulus : public vt::Fixture {
 protected:
  void SetUp() override {
    vt::Fixture::SetUp();
    npts = 2048;
    rate = 32000;
    last_stim_name[0] = 0;
    last_stim_length = 0;
    stim_polarity = 0;
  }
  void TearDown() override {
    npts = 2048;
    rate = 32000;
    recorded_buffers = 1;
    // A later test must not find this test's stimulus as the one loaded last.
    plat::copy_text(last_stim_name, "(none)");
    last_stim_length = -1;
    vt::Fixture::TearDown();
  }
  // A token file of one record of `samples` samples at the rate.
  void write_stimulus(const std::string& name, int samples, int hz, int16_t value) {
    tfile* t = tcreate(name.c_str());
    ASSERT_NE(t, nullptr);
    t->header.rate_mantissa = static_cast<int16_t>(hz / 10);
    t->header.rate_exponent = 1;
    t->dir.record_count = 1;
    t->dir.samples = static_cast<int16_t>(samples);
    tinit(t);
    std::vector<int16_t> data(static_cast<size_t>((samples + 255) / 256 * 256), value);
    ASSERT_GT(twrite(data.data(), 1, t), 0);
    tclose(t);
  }
};

TEST_F(Stimulus, FullScaleFillsOnlyTheSensitivitiesLeftAtZero) {
  stored_sensitivities = {0.5f, 0, 0, 1234, 5, 5};
  fill_full_scale_from(2.0f, -1.0f, 4.0f);
  EXPECT_FLOAT_EQ(stored_sensitivities.AD, 4194303.5f);
  EXPECT_FLOAT_EQ(stored_sensitivities.DA1, 32767.0f);
  EXPECT_FLOAT_EQ(stored_sensitivities.DA2, 1234);
  EXPECT_FLOAT_EQ(working_sensitivities.AD, 4194303.5f);
  stored_sensitivities = {0.5f, 1000, 0, 0, 5, 5};
  fill_full_scale_from(2.0f, 0, 0);
  EXPECT_FLOAT_EQ(stored_sensitivities.AD, 1000);
  EXPECT_FLOAT_EQ(stored_sensitivities.DA1, 0);  // no volts known: left for later
}

TEST_F(Stimulus, TransferBlockOnTheVirtualCard) {
  ASSERT_EQ(dsp_init(), 0);
  recorded_buffers = 7;
  ASSERT_EQ(dsp_setup(2, 2048, 1, 320), 0);
  uint16_t w[dsp_block_words] = {};
  dsp_read(xfer_address, dsp_block_words, w);
  const uint16_t expect[dsp_block_words] = {2, 2048, 7, 1, 0, 16384, 32768, 2, 102, 319, 1, 1};
  for (int i = 0; i < dsp_block_words; ++i) EXPECT_EQ(w[i], expect[i]) << "word " << i;
  EXPECT_EQ(rate, 32000);
  // A ramp as long as the buffer or longer takes the buffer; no skipped buffer, no ramp.
  ASSERT_EQ(dsp_setup(1, 1024, 2, 5000), 0);
  dsp_read(xfer_address, dsp_block_words, w);
  EXPECT_EQ(w[dsp_bw_ramp_step], 0x8000 / 1024);
  EXPECT_EQ(w[dsp_bw_ramp], 1023);
  ASSERT_EQ(dsp_setup(1, 1024, 0, 320), 0);
  dsp_read(xfer_address, dsp_block_words, w);
  EXPECT_EQ(w[dsp_bw_skip] + w[dsp_bw_ramp_step] + w[dsp_bw_ramp], 0);
  // Sizes that do not fit a channel's memory are refused.
  EXPECT_EQ(dsp_setup(2, 16385, 1, 320), 1);
  EXPECT_EQ(dsp_setup(2, 0, 1, 320), 1);
  // The stimulus of channel B lands after channel A's memory.
  const int16_t tone[4] = {1, -2, 3, -4};
  EXPECT_EQ(send_stim(1, tone, 4), 0);
  uint16_t back[4] = {};
  dsp_read(board_base + buffer_capacity, 4, back);
  EXPECT_EQ(static_cast<int16_t>(back[3]), -4);
  EXPECT_EQ(send_stim(0, tone, 16385), 1);
  dsp_run(1);
}

TEST_F(Stimulus, BuiltInStimuli) {
  std::fill(stim_buf, stim_buf + npts, int16_t{5});
  EXPECT_EQ(make_stim("~cal", stim_buf), 2048);
  EXPECT_EQ(stim_buf[100], 5);  // left as it was
  EXPECT_EQ(make_stim("", stim_buf), 2048);
  EXPECT_EQ(std::count(stim_buf, stim_buf + npts, 0), 2048);
  EXPECT_EQ(make_stim("click.tok", stim_buf), 0);
  EXPECT_EQ(make_stim("~SSW", stim_buf), 0);  // names are compared exactly
  EXPECT_EQ(make_stim("~ssw", stim_buf), 32);
  rate = 44100;
  EXPECT_EQ(make_stim("~ssw", stim_buf), 44);
  EXPECT_EQ(std::count(stim_buf + 44, stim_buf + npts, 0), npts - 44);
  rate = 32000;
  npts = 20000;  // more than a channel holds
  EXPECT_EQ(make_stim("~lsw", stim_buf), 0);
}

// The long sweep's phase in closed form: the sum of 2 pi h_k / rate over k <= i, with
// h_k = (rate / 2) k / (n - 1), is pi i (i + 1) / (2 (n - 1)).
TEST_F(Stimulus, LongSweepFollowsItsInstantaneousFrequency) {
  ASSERT_EQ(make_stim("~lsw", stim_buf), 2048);
  const int n = 2048;
  int worst = 0;
  for (int i = 0; i < n; ++i) {
    const double phase = std::numbers::pi * i * (i + 1.0) / (2.0 * (n - 1));
    const double want = i == 0 ? 0 : 32767 * std::sin(phase);
    worst = std::max(worst, static_cast<int>(std::fabs(stim_buf[i] - want) + 0.5));
  }
  EXPECT_LE(worst, 1);
}

// The short sweep: 125 Hz to 5657 Hz band edges, -6 dB (half amplitude) at each edge.
TEST_F(Stimulus, ShortSweepWeightsItsBandEdges) {
  rate = 32000;
  const int n = 320;  // 10 ms, to resolve the weights
  make_sweep(stim_buf, n, 125, 5657);
  const double top = 2 * 5657.0;  // the sweep ends at twice the upper edge
  for (int i = 1; i < n; ++i) {
    const double h = top * i / (n - 1);
    const double w = 1 / (std::pow(125 / h, 16) + 1) / (std::pow(h / 5657, 16) + 1);
    double phase = 0;
    for (int k = 0; k <= i; ++k) phase += 2 * std::numbers::pi * (top * k / (n - 1)) / rate;
    ASSERT_NEAR(stim_buf[i], w * 32767 * std::sin(phase), 1.0) << i;
  }
  EXPECT_EQ(stim_buf[0], 0);
}

TEST_F(Stimulus, NoiseIsFlatWithItsCrestFactorAndRepeatsWithItsSeed) {
  probe_settings.seed = 68131;
  ASSERT_EQ(make_stim("~bbn", stim_buf), 2048);
  std::vector<int16_t> first(stim_buf, stim_buf + 2048);
  double sum = 0, squares = 0;
  for (int16_t v : first) {
    sum += v;
    squares += static_cast<double>(v) * v;
  }
  const double sd = std::sqrt(squares / 2048 - (sum / 2048) * (sum / 2048));
  EXPECT_NEAR(sd, 32767.0 / 4, 2.0);
  // Every bin between DC and Nyquist has the same magnitude (the samples are rounded).
  std::vector<float> b(2050);
  for (int i = 0; i < 2048; ++i) b[i] = first[i];
  fast(b.data(), 2048);
  const double m1 = std::hypot(b[2], b[3]);
  for (int k = 2; k < 1024; ++k) {
    ASSERT_NEAR(std::hypot(b[2 * k], b[2 * k + 1]), m1, 0.02 * m1) << "bin " << k;
  }
  make_stim("~bbn", stim_buf);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), stim_buf));
  probe_settings.seed = 1;
  make_stim("~bbn", stim_buf);
  EXPECT_FALSE(std::equal(first.begin(), first.end(), stim_buf));
  // A buffer whose length is no power of two gets noise too (the FFT would stop the program).
  npts = 1000;
  ASSERT_EQ(make_stim("~bbn", stim_buf), 1000);
  sum = squares = 0;
  for (int i = 0; i < 1000; ++i) {
    sum += stim_buf[i];
    squares += static_cast<double>(stim_buf[i]) * stim_buf[i];
  }
  EXPECT_NEAR(std::sqrt(squares / 1000 - (sum / 1000) * (sum / 1000)), 32767.0 / 4, 0.05 * 32767 / 4);
}

TEST_F(Stimulus, LoadingTheSameStimulusTwiceDoesNothingTheSecondTime) {
  char name[stim_name_size] = "~lsw";
  EXPECT_EQ(load_stim(name, 2048), 2048);
  EXPECT_STREQ(last_stim_name, "~lsw");
  EXPECT_EQ(last_stim_rate, 32000);
  stim_copy[0] = 99;
  EXPECT_EQ(load_stim(name, 2048), 0);
  EXPECT_EQ(stim_copy[0], 99);  // nothing loaded again
  stim_polarity = 1;
  EXPECT_EQ(load_stim(name, 2048), 2048);  // another polarity is another load
}

TEST_F(Stimulus, StimulusFilesAndTheirQuestions) {
  write_stimulus("equal.tok", 2048, 32000, 1000);
  write_stimulus("long.tok", 4096, 32000, 2000);
  write_stimulus("short.tok", 512, 32000, 3000);
  write_stimulus("slow.tok", 2048, 16000, 4000);
  char name[stim_name_size] = "equal.tok";
  EXPECT_EQ(load_stim(name, 2048), 2048);
  EXPECT_EQ(stim_copy[2047], 1000);
  // Longer than the token: truncated when the operator agrees.
  plat::copy_text(name, "long.tok");
  fwt::post_char('n');
  EXPECT_EQ(load_stim(name, 2048), 0);
  fwt::post_char('y');
  EXPECT_EQ(load_stim(name, 2048), 2048);
  EXPECT_EQ(stim_copy[2047], 2000);
  // Shorter: extended with zeros.
  plat::copy_text(name, "short.tok");
  fwt::post_char('y');
  EXPECT_EQ(load_stim(name, 2048), 2048);
  EXPECT_EQ(stim_copy[511], 3000);
  EXPECT_EQ(stim_copy[512], 0);
  EXPECT_EQ(stim_copy[2047], 0);
  // Another rate: asked first.
  plat::copy_text(name, "slow.tok");
  fwt::post_char('n');
  EXPECT_EQ(load_stim(name, 2048), 0);
  fwt::post_char('y');
  EXPECT_EQ(load_stim(name, 2048), 2048);
  EXPECT_EQ(last_stim_rate, 16000);
}

TEST_F(Stimulus, AFileThatCannotBeReadAsAStimulusIsRetyped) {
  write_stimulus("good.tok", 2048, 32000, 7);
  vt::write_file("text.tok", std::string(600, 'x'));  // no token file
  std::string cut = vt::read_file("good.tok");
  vt::write_file("cut.tok", cut.substr(0, 1000));     // its data blocks missing
  for (const char* bad : {"missing.tok", "text.tok", "cut.tok"}) {
    char name[stim_name_size];
    plat::copy_text(name, bad);
    // Ctrl+K clears the name in the prompt.
    with_keys("|\x0bgood.tok\r", [&] { EXPECT_EQ(load_stim(name, 2048), 2048) << bad; });
    EXPECT_STREQ(name, "good.tok") << "the retyped name is kept";
    EXPECT_EQ(stim_copy[10], 7);
    EXPECT_TRUE(seen("Please retype stimulus file name: ")) << bad;
    EXPECT_TRUE(seen(std::string("stimulus file '") + bad + "' not found or open error.")) << bad;
    last_stim_name[0] = 0;
  }
  // Esc at the prompt gives up.
  char name[stim_name_size] = "missing.tok";
  fwt::post_char(27);
  EXPECT_EQ(load_stim(name, 2048), 0);
  EXPECT_STREQ(name, "missing.tok");
  // A name without its terminator inside the buffer is not read past it.
  char unterminated[stim_name_size];
  std::memset(unterminated, 'a', sizeof unterminated);
  EXPECT_EQ(load_stim(unterminated, 2048), 0);
}

TEST_F(Stimulus, AttenuationWithinItsRangeTruncatedTowardsZero) {
  for (int i = 0; i < npts; ++i) stim_copy[i] = static_cast<int16_t>(i % 2 ? -32767 : 32767);
  struct {
    float requested, kept;
    int16_t even, odd;
  } cases[] = {
      {20, 20, 3276, -3276},
      {0, 0, 32767, -32767},
      {-5, 0, 32767, -32767},
      {120, 100, 0, 0},
      {6, 6, static_cast<int16_t>(32767 / std::pow(10.0, 0.3)),
       static_cast<int16_t>(-32767 / std::pow(10.0, 0.3))},
  };
  for (const auto& c : cases) {
    attenuation = c.requested;
    EXPECT_EQ(set_attenuation(), 0);
    EXPECT_FLOAT_EQ(attenuation, c.kept);
    EXPECT_EQ(stim_buf[0], c.even) << c.requested;
    EXPECT_EQ(stim_buf[npts - 1], c.odd) << c.requested;
  }
}

TEST_F(Stimulus, EveryLevelIsLimitedToTheMaximumAndTheCeiling) {
  struct {
    float max_lev;
    double requested, played;
    int cut;
  } cases[] = {
      {90, 80, 80, 0},   {90, 90, 90, 0},    {90, 95, 90, 1},
      {200, 150, level_ceiling_db, 1},       // no setting raises the ceiling
      {60, 65, 60, 1},   {-10, 0, -10, 1},
      {90, NAN, 90, 1},  {90, INFINITY, 90, 1},
  };
  for (const auto& c : cases) {
    hearing_settings.MaxLev = c.max_lev;
    int cut = -1;
    EXPECT_DOUBLE_EQ(limit_level(c.requested, &cut), c.played) << c.requested;
    EXPECT_EQ(cut, c.cut) << c.requested;
  }
}

// A tone's amplitude against 20 log10: a 0 dB tone of 0.01 counts peak reaches the full
// scale of 32767 counts at 20 log10(3276700) = 130.3 dB.
TEST_F(Stimulus, ToneAmplitudesAreLimitedThenClipped) {
  hearing_settings.MaxLev = 90;
  const double zero = 0.01;
  tone_amplitude t = amplitude_for_level(60, zero, 1.0, 0.7);
  EXPECT_NEAR(t.amplitude, 0.01 * 1000, 1e-9);
  EXPECT_NEAR(t.level, 60, 1e-9);
  EXPECT_EQ(t.level_cut + t.clipped, 0);
  t = amplitude_for_level(100, zero, 1.0, 0.7);  // above MaxLev
  EXPECT_NEAR(t.level, 90, 1e-9);
  EXPECT_NEAR(t.amplitude, 0.01 * std::pow(10.0, 4.5), 1e-6);
  EXPECT_EQ(t.level_cut, 1);
  EXPECT_EQ(t.clipped, 0);
  hearing_settings.MaxLev = 300;  // only the ceiling holds: 110 dB
  t = amplitude_for_level(140, 0.1, 1.0, 0.7);
  EXPECT_EQ(t.level_cut, 1);
  EXPECT_NEAR(t.amplitude, 0.1 * std::pow(10.0, 5.5), 1e-3);
  t = amplitude_for_level(100, 1.0, 1.0, 0.7);  // 100000 counts: clipped at full scale
  EXPECT_EQ(t.amplitude, 32767);
  EXPECT_NEAR(t.level, 20 * std::log10(32767.0), 1e-9);
  EXPECT_EQ(t.clipped, 1);
  EXPECT_EQ(t.level_cut, 0);
  t = amplitude_for_level(-200, 1.0, 1.0, 0.7);  // the smallest amplitude
  EXPECT_DOUBLE_EQ(t.amplitude, 0.7);
  t = amplitude_for_level(60, 0, 1.0, 0.7);  // no calibration
  EXPECT_EQ(t.amplitude, 0);
  hearing_settings.MaxLev = 90;
  get_screen_size(&screen_width, &screen_height);
  draw_layout();
  show_level_cut(100, 90);
  EXPECT_TRUE(fwt::screen_has_text("Level 100.0 dB cut to 90.0 dB"));
}

}  // namespace
