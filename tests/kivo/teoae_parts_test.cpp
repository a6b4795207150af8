// The TEOAE test's parts inside the program's window: the analysis window from the
// settings, the target texts, the artifact limit and its keys, the buffer arithmetic
// (combining, ramps, DC, stimulus peak, band reproducibilities, stability), the token
// file's fields read back, the save and its failures, and the fit check's output.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "dsp/token_file.h"
#include "kivo/fitcheck.h"
#include "kivo/options.h"
#include "kivo/patient.h"
#include "kivo/plots.h"
#include "kivo/teoae.h"
#include "kivo/teoae_run.h"
#include "window_fixture.h"

namespace {

using namespace kivo;

class Teoae : public kt::WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    teoae_mode.at = 3;
    running_test = running_teoae;
    calibration_phase = 0;
    measured_pp = 0;
    target_level = 0.3162;
    sweeps_per_buffer = 8;
    work_sensitivities.AD_sensitivity = (1 << 23) - 1;
    work_sensitivities.MP_sensitivity = 0.05f;
    artifact_meter = 0;
    artifact_limit = 1;
    teoae_ramp_ms = 1;
    std::fill(input32, input32 + 4 * buffer_capacity, 0);
  }
  void TearDown() override {
    if (token_file) {
      tclose(token_file);
      token_file = nullptr;
    }
    WindowFixture::TearDown();
  }
};

template <class V>
V field(const void* image, int offset) {
  V v;
  std::memcpy(&v, static_cast<const char*>(image) + offset, sizeof v);
  return v;
}

std::string file_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// ---- the analysis window ---------------------------------------------------------------

TEST_F(Teoae, TheWindowsRampsStayInsideTheRecord) {
  struct window_case {
    int size;
    float t1, t2, ramp;
    int s, e, r;  // expected samples at 32 kHz
  };
  const window_case cases[] = {
      {512, 6, 15, 1, 192, 480, 32},     // the defaults
      {512, 6, 16, 1, 192, 480, 32},     // the end at the record's end: the ramp moves it in
      {512, 0, 10, 1, 32, 320, 32},      // a start before the ramp
      {512, 6, 99, 2, 192, 448, 64},     // an end beyond the record
      {512, 12, 8, 1, 384, 384, 32},     // the end before the start: an empty window
      {128, 1, 3, 10, 64, 64, 64},       // a ramp longer than half the record
      {1024, 2.5, 20, 0.01f, 80, 640, 1},  // a ramp of less than a sample
  };
  for (const window_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.t1 << " " << c.t2 << " " << c.ramp);
    set_defaults();
    teoae_settings.size = static_cast<int16_t>(c.size);
    teoae_settings.rate = 32000;
    teoae_settings.Time1 = c.t1;
    teoae_settings.Time2 = c.t2;
    teoae_ramp_ms = c.ramp;
    load_teoae_settings();
    EXPECT_EQ(window_start, c.s);
    EXPECT_EQ(window_end, c.e);
    EXPECT_EQ(window_ramp, c.r);
    // What is used is shown: the times are those of the samples.
    EXPECT_NEAR(teoae_settings.Time1, window_start * 1000.0 / 32000, 1e-4);
    EXPECT_NEAR(teoae_settings.Time2, window_end * 1000.0 / 32000, 1e-4);
    // The ramps touch no sample outside the derived record; outside them all is zero.
    constexpr int32_t sentinel = 0x5A5A5A5A;
    std::vector<int32_t> x(npts + 64, sentinel);
    std::fill(x.begin(), x.begin() + npts, 1000000);
    window_ramps(x.data());
    for (int i = npts; i < npts + 64; ++i) ASSERT_EQ(x[i], sentinel);
    for (int i = 0; i < npts; ++i) {
      const bool ramp = i >= window_start - window_ramp && i < window_end + window_ramp;
      const bool flat = i >= window_start && i < window_end;
      if (!ramp) {
        ASSERT_EQ(x[i], 0) << i;
      }
      if (flat) {
        ASSERT_EQ(x[i], 1000000) << i;
      }
      ASSERT_LE(std::abs(x[i]), 1000000) << i;
    }
  }
  // The rising ramp starts at 0, the falling one at 1 (in steps of 1 / r).
  set_defaults();
  teoae_settings.Time1 = 6;
  teoae_settings.Time2 = 15;
  teoae_ramp_ms = 1;
  load_teoae_settings();
  std::vector<int32_t> x(npts, 3200);
  window_ramps(x.data());
  EXPECT_EQ(x[160], 0);
  EXPECT_EQ(x[161], 100);
  EXPECT_EQ(x[191], 3100);
  EXPECT_EQ(x[480], 3200);
  EXPECT_EQ(x[511], 100);
}

// ---- the target --------------------------------------------------------------------------

TEST_F(Teoae, TargetTextsAreReadWithTheirUnits) {
  const double smp = work_sensitivities.MP_sensitivity;  // 0.05 V/Pa as a float
  struct target_case {
    const char* text;
    double volts;  // 0: unchanged
  };
  const target_case cases[] = {
      {"80 dB", 1e4 * 2e-5 * smp}, {"80", 1e4 * 2e-5 * smp}, {"80 dB ppSPL", 1e4 * 2e-5 * smp},
      {"80dB SPL", 1e4 * 2e-5 * smp}, {"0.5 V", 0.5}, {"0.5v", 0.5}, {"300 mV", 0.3},
      {"2 Pas", 2 * smp}, {"2Pa", 2 * smp}, {"20 mPa", 0.02 * smp}, {"0", 0}, {"-1 V", 0},
      {"", 0}, {"V", 0}, {"volume", 0},
  };
  for (const target_case& c : cases) {
    SCOPED_TRACE(c.text);
    target_level = 0.123;
    EXPECT_EQ(parse_target(c.text), c.volts > 0 ? 1 : 0);
    EXPECT_NEAR(target_level, c.volts > 0 ? c.volts : 0.123, 1e-9);
  }
}

TEST_F(Teoae, ATargetBeyondFullScaleIsRefused) {
  ASSERT_TRUE(open_card("load = ear\ncard.ad_volts = 4\n"));
  // The microphone's output cannot exceed the input's range: 8 V peak-to-peak here.
  target_level = 0.2;
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(parse_target("10 V"), -1);
  EXPECT_TRUE(kt::saw("Target of 10 V p-p refused: it would need"));
  EXPECT_DOUBLE_EQ(target_level, 0.2);
  EXPECT_EQ(parse_target("7 V"), 1);
  // During the calibration: 0.1 V measured at a divisor of 10 asks a divisor of
  // 10 x 0.1 / target; the mode "+1 +1 +1 -3" needs at least 3 (its -3 sub-buffer).
  std::fill(stim16, stim16 + npts, 0);
  stim16[3] = 32767;
  calibration_phase = 1;
  measured_pp = 0.1;
  set_atten(20);
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(parse_target("0.5 V"), -1);
  EXPECT_TRUE(kt::saw("an output beyond full scale."));
  EXPECT_DOUBLE_EQ(target_level, 7);
  EXPECT_EQ(parse_target("0.3 V"), 1);  // a divisor of 3.33 fits
  EXPECT_DOUBLE_EQ(target_level, 0.3);
}

// ---- the artifact limit ------------------------------------------------------------------

TEST_F(Teoae, TheLimitIsCountedWithoutOverflow) {
  // 1 mPa at 2^23 - 1 counts per volt and 5 V/Pa is 41943 counts per sweep: more than a
  // 16-bit count holds. The files keep the largest 16-bit count; the test keeps all of it.
  work_sensitivities.AD_sensitivity = 8388607;
  work_sensitivities.MP_sensitivity = 5;
  artifact_limit = 1;
  EXPECT_EQ(limit_counts_per_sweep(), 41943);
  EXPECT_EQ(limit_count16(), 32767);
  window_start = 192;
  window_end = 480;
  std::vector<int32_t> x(npts, 0);
  x[300] = 40000 * 8;
  EXPECT_EQ(artifact_test(x.data()), 0);
  EXPECT_DOUBLE_EQ(artifact_meter, 40000);
  x[300] = -42000 * 8;
  EXPECT_EQ(artifact_test(x.data()), 1);
  // Outside the window nothing counts in the TEOAE test; the others test the whole record.
  x[300] = 0;
  x[100] = 1 << 30;
  EXPECT_EQ(artifact_test(x.data()), 0);
  running_test = running_dpoae;
  EXPECT_EQ(artifact_test(x.data()), 1);
}

TEST_F(Teoae, LimitKeysMoveTheLimitByTheMetersScale) {
  // A meter at 40 mPa (with L = 20): full scale ceil(1.1 x 40 / 5) x 5 = 45 mPa, a step
  // of 0.45 mPa.
  const double counts_per_mpa = 8388607 * 0.05 / 1000;
  struct key_case {
    int key;
    double limit;
    int result;
  };
  const key_case cases[] = {
      {ev_home, 32, 0},          {ev_end, 40, 0},          {ev_left, 19.55, 0},
      {ev_right, 20.45, 0},      {ev_ctrl_left, 15.5, 0},  {ev_ctrl_right, 24.5, 0},
      {ev_up, 20, 0},            {'x', 20, 0},             {' ', 20, 0},
      {ev_escape, 20, ev_accept},
  };
  for (const key_case& c : cases) {
    SCOPED_TRACE(c.key);
    artifact_limit = 20;
    artifact_meter = 40 * counts_per_mpa;
    EXPECT_EQ(limit_keys(c.key), c.result);
    EXPECT_NEAR(artifact_limit, c.limit, 1e-4);
  }
  // Never below 0.1 mPa.
  artifact_limit = 0.3f;
  artifact_meter = 0;
  limit_keys(ev_ctrl_left);
  EXPECT_FLOAT_EQ(artifact_limit, 0.1f);
  artifact_meter = 0.05 * counts_per_mpa;
  limit_keys(ev_home);
  EXPECT_FLOAT_EQ(artifact_limit, 0.1f);
  EXPECT_TRUE(fwt::screen_has_text(" 0.1 mPa"));
}

// ---- buffer arithmetic -------------------------------------------------------------------

TEST_F(Teoae, SubBuffersCombineByTheModesWeights) {
  npts = 4;
  const int32_t sub[5][4] = {{10, 20, 30, 40}, {1, 2, 3, 4}, {100, 200, 300, 400},
                             {7, 7, 7, 7}, {-5, 5, -5, 5}};
  struct mode_case {
    int mode, W;
    int32_t total0, derived0;
  };
  // Mode "L R B" gives W = 2: the total is L + R and the derived response L + R - B.
  const mode_case cases[] = {{0, 1, 10, 10}, {1, 1, 10, 11},         {2, 2, 11, 111},
                             {3, 3, 111, 118}, {4, 2, 11, 11 - 100}, {5, 4, 118, 118 + 5}};
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.mode);
    teoae_mode.at = c.mode;
    for (int j = 0; j < 5; ++j) std::copy(sub[j], sub[j] + 4, input32 + 4 * j);
    EXPECT_EQ(combine_subbuffers(), c.W);
    EXPECT_EQ(input32[0], c.total0);
    EXPECT_EQ(input32[4], c.derived0);
  }
  teoae_mode.at = 4;
  for (int j = 0; j < 3; ++j) std::copy(sub[j], sub[j] + 4, input32 + 4 * j);
  combine_subbuffers();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(input32[i], sub[0][i] + sub[1][i]);
    EXPECT_EQ(input32[4 + i], sub[0][i] + sub[1][i] - sub[2][i]);
  }
}

TEST_F(Teoae, DcRemovalStimulusPeakAndStability) {
  int32_t x[4] = {1, 2, 4, 5};
  remove_dc(4, x);  // mean 3: each result rounded half away from zero
  EXPECT_EQ(x[0], -2);
  EXPECT_EQ(x[3], 2);
  int32_t y[2] = {1, 2};
  remove_dc(2, y);
  EXPECT_EQ(y[0], -1);
  EXPECT_EQ(y[1], 1);

  // Only 1 ms to 4 ms counts: 32 .. 127 at 32 kHz; hi - lo is twice the largest magnitude.
  std::vector<int32_t> d(npts, 0);
  d[31] = 1 << 28;
  d[128] = 1 << 28;
  d[40] = -3000;
  d[100] = 2000;
  stimulus_pp(d.data());
  EXPECT_FLOAT_EQ(stimulus_peak, static_cast<float>(2 * 3000.0 / (8 * 8388607.0)));

  std::mt19937 gen(5);
  std::normal_distribution<double> n(0, 1e5);
  std::vector<int32_t> a(npts), b(npts), c(npts);
  for (int i = 0; i < npts; ++i) {
    a[i] = static_cast<int32_t>(n(gen));
    b[i] = -a[i];
    c[i] = static_cast<int32_t>(n(gen));
  }
  EXPECT_NEAR(stim_stability(0, a.data(), a.data(), 10), 100, 1e-9);
  EXPECT_EQ(stim_stability(0, a.data(), b.data(), 10), 0);
  // Over max(count, npts / 8) values: the correlation of that many.
  const int m = npts / 8;
  double sa = 0, sc = 0, saa = 0, scc = 0, sac = 0;
  for (int i = 0; i < m; ++i) {
    sa += a[i];
    sc += c[i];
    saa += 1.0 * a[i] * a[i];
    scc += 1.0 * c[i] * c[i];
    sac += 1.0 * a[i] * c[i];
  }
  const double r = (sac - sa * sc / m) / std::sqrt((saa - sa * sa / m) * (scc - sc * sc / m));
  EXPECT_NEAR(stim_stability(1, a.data(), c.data(), 3), std::max(0.0, 100 * r), 1e-9);
}

TEST_F(Teoae, BandReproducibilities) {
  npts = 512;
  std::mt19937 gen(9);
  std::normal_distribution<double> n(0, 1e4);
  std::vector<int32_t> a(npts), b(npts), minus(npts);
  for (int i = 0; i < npts; ++i) {
    a[i] = static_cast<int32_t>(n(gen));
    b[i] = static_cast<int32_t>(n(gen));
    minus[i] = -a[i];
  }
  float out[5];
  band_repro(a.data(), a.data(), npts, out);
  for (float v : out) EXPECT_FLOAT_EQ(v, 99.9f);
  band_repro(a.data(), minus.data(), npts, out);
  for (float v : out) EXPECT_EQ(v, 0);
  // Independent noise: each band's value is the correlation of its bins.
  band_repro(a.data(), b.data(), npts, out);
  const double bands[5][2] = {{707.1, 5659.9}, {353.6, 707.1}, {707.1, 1414.2},
                              {1414.2, 2828.4}, {2828.4, 5656.9}};
  for (int band = 0; band < 5; ++band) {
    const int k0 = static_cast<int>(std::floor(bands[band][0] * npts / 32000 + 0.5));
    const int k1 = static_cast<int>(std::floor(bands[band][1] * npts / 32000 + 0.5));
    double pa = 0, pb = 0, x = 0;
    for (int k = k0; k < k1; ++k) {
      std::complex<double> A = 0, B = 0;
      for (int i = 0; i < npts; ++i) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI * k * i / npts);
        A += static_cast<double>(a[i]) * w;
        B += static_cast<double>(b[i]) * w;
      }
      pa += std::norm(A);
      pb += std::norm(B);
      x += (A * std::conj(B)).real();
    }
    EXPECT_NEAR(out[band], std::clamp(100 * x / std::sqrt(pa * pb), 0.0, 99.9), 0.01) << band;
  }
  // A record that is no power of two is analysed, not fatal.
  band_repro(a.data(), a.data(), 500, out);
  EXPECT_FLOAT_EQ(out[0], 99.9f);
}

// ---- texts and the token file ------------------------------------------------------------

TEST_F(Teoae, DirectoryTextsFitTheirFields) {
  char t[16];
  date_text("26C15T00.TOK", t);
  EXPECT_STREQ(t, " 3/15/26");
  date_text("26L31T07.TOK", t);
  EXPECT_STREQ(t, "12/31/26");
  acceptance_text(256, 300, t);
  EXPECT_STREQ(t, "85% (256/300)");
  acceptance_text(4000, 4321, t);
  EXPECT_STREQ(t, "93% (4000/4321)");
  acceptance_text(2000, 2000, t);  // "100% (2000/2000)" would need 16 bytes and its end
  EXPECT_STREQ(t, "100%");
  acceptance_text(2, 0, t);
  EXPECT_STREQ(t, "0% (2/0)");
  sweep_text(128, 8, t);
  EXPECT_STREQ(t, "128x8 sweeps");
  sweep_text(32767, 32767, t);
  EXPECT_STREQ(t, "32767x32767");
}

TEST_F(Teoae, TheTokenFileHoldsTheRunsFields) {
  npts = 300;
  teoae_sets = 16;
  window_start = 100;
  window_end = 250;
  target_level = 0.1;
  artifact_limit = 2;
  set_atten(38.047);
  std::strcpy(current_stim_name, "~ssw");
  patient = {};
  std::strcpy(patient.comment, "left ear, second fit");
  std::strcpy(patient.last_name, "Doe");
  token_file = tcreate("out.tok");
  ASSERT_NE(token_file, nullptr);
  tok_header(3, 4);
  std::vector<int32_t> total(npts), a(npts);
  for (int i = 0; i < npts; ++i) {
    total[i] = static_cast<int32_t>(1e6 * std::sin(i * 0.1));  // beyond 16 bits: scaled
    a[i] = i - 150;                                            // within: copied
  }
  tok_append(3, total.data());
  tok_append(16, a.data());
  tclose(token_file);
  token_file = nullptr;

  tfile* t = topen("out.tok");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->header.rate_exponent, 1);
  EXPECT_EQ(t->header.rate_mantissa, 3200);
  EXPECT_STREQ(t->header.type, "TEOAE");
  EXPECT_EQ(t->dir.record_count, 3);
  EXPECT_EQ(t->dir.samples, 300);
  EXPECT_EQ(t->dir.last_record, 2);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&t->dir) + 26, &patient, 132), 0);
  EXPECT_FLOAT_EQ(field<float>(&t->dir, 158), static_cast<float>(0.1 / 0.05));
  EXPECT_EQ(field<int16_t>(&t->dir, 224), 4);
  const double counts_per_pa = 8388607.0 * 0.05;
  std::vector<int16_t> s(512);
  for (int r = 1; r <= 2; ++r) {
    SCOPED_TRACE(r);
    ASSERT_GT(tread(s.data(), r, t), 0);
    const tfile_record_header& h = t->rec;
    const int count = r == 1 ? 3 : 16;
    const std::vector<int32_t>& data = r == 1 ? total : a;
    EXPECT_EQ(field<int16_t>(&h, 12), count * 8);
    EXPECT_EQ(field<int16_t>(&h, 14), 0);
    EXPECT_EQ(field<int16_t>(&h, 22), 3804);  // 38.047 dB x 100, truncated
    EXPECT_EQ(field<int16_t>(&h, 24), 3804);
    EXPECT_STREQ(reinterpret_cast<const char*>(&h) + 40, "~ssw");
    EXPECT_STREQ(reinterpret_cast<const char*>(&h) + 82, "left ear, second fit");
    EXPECT_EQ(field<int16_t>(&h, 164), 100);
    EXPECT_EQ(field<int16_t>(&h, 166), 250);
    EXPECT_EQ(field<int16_t>(&h, 168), -static_cast<int>(2e-3 * counts_per_pa));
    EXPECT_EQ(field<int16_t>(&h, 170), static_cast<int>(2e-3 * counts_per_pa));
    EXPECT_FLOAT_EQ(field<float>(&h, 194), 8388607.0f);
    EXPECT_FLOAT_EQ(field<float>(&h, 198), 0.05f);
    // A stored sample times the scale is the mean response per sweep in pascals.
    const float scale = field<float>(&h, 178);
    for (int i = 0; i < npts; i += 7)
      ASSERT_NEAR(s[i] * scale, data[i] / (count * 8 * counts_per_pa),
                  1.5 * std::fabs(scale)) << i;
    int32_t peak = 0;
    for (int32_t v : data) peak = std::max(peak, std::abs(v));
    EXPECT_EQ(field<int32_t>(&h, 30), peak);
    EXPECT_EQ(field<int16_t>(&h, 34), r == 1 ? 32767 : 150);
  }
  tclose(t);
}

TEST_F(Teoae, ASaveThatFailsKeepsTheRecordingAndTheSerial) {
  kt::write_file("out.tok", "the recording");
  kt::write_file("26C03T05.TOK", "an earlier one");
  teoae_counter = 5;
  std::strcpy(data_file_name, "Not Saved");
  // The dated name exists already (taken meanwhile): the move must not replace it.
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(save_token_file("26C03T05.TOK", 5, 1), 0);
  EXPECT_TRUE(kt::saw("The recording could not be saved as 26C03T05.TOK:"));
  EXPECT_EQ(file_text("26C03T05.TOK"), "an earlier one");
  EXPECT_EQ(file_text("out.tok"), "the recording");
  EXPECT_EQ(teoae_counter, 5);
  EXPECT_STREQ(data_file_name, "Not Saved");
  EXPECT_FALSE(kt::exists("kivo.cnt"));
  // A run whose writes failed is not saved at all.
  fwt::checkpoint();
  fwt::post_char(' ');
  EXPECT_EQ(save_token_file("26C03T06.TOK", 6, 0), 0);
  EXPECT_TRUE(kt::saw("The recording could not be written completely (disk full?):"));
  EXPECT_FALSE(kt::exists("26C03T06.TOK"));
  EXPECT_EQ(teoae_counter, 5);
  // A good one moves the file, the serial past it and writes the count file.
  EXPECT_EQ(save_token_file("26C03T06.TOK", 6, 1), 1);
  EXPECT_EQ(file_text("26C03T06.TOK"), "the recording");
  EXPECT_FALSE(kt::exists("out.tok"));
  EXPECT_EQ(teoae_counter, 7);
  EXPECT_STREQ(data_file_name, "26C03T06.TOK");
  EXPECT_EQ(file_text("kivo.cnt"), "    7     0     0     0");
}

TEST_F(Teoae, NoRunWithoutItsTemporaryFile) {
  // "out.tok" cannot be made (a folder that cannot be removed stands there): said, and
  // the run does not start.
  ASSERT_EQ(mkdir("out.tok", 0755), 0);
  kt::write_file("out.tok/inside", "x");
  teoae_counter = 0;
  fwt::checkpoint();
  fwt::post_char(' ');
  start_teoae_run();
  EXPECT_TRUE(kt::saw("The temporary file out.tok cannot be created:"));
  EXPECT_EQ(token_file, nullptr);
  EXPECT_EQ(teoae_counter, 0);
  EXPECT_FALSE(kt::saw("Save the file"));
}

TEST_F(Teoae, TheSummaryShowsTheRunAndEnablesSave) {
  set_file_save_enabled(0);
  std::strcpy(data_file_name, "26C03T00.TOK");
  test_summary s{};
  std::strcpy(s.date, " 3/03/26");
  std::strcpy(s.accepted, "100% (48/48)");
  std::strcpy(s.sweeps, "24x8 sweeps");
  show_test_summary(12, s);
  for (const char* text : {"Filename:", " 26C03T00.TOK", " 3/03/26", " 12 sec", " 100% (48/48)",
                           " 24x8 sweeps"})
    EXPECT_TRUE(fwt::screen_has_text(text)) << text;
  bool enabled = false;
  for (const menu_item* row = file_items; row->label; ++row)
    if (std::strcmp(row->label, "File &Save") == 0) enabled = row->enabled;
  EXPECT_TRUE(enabled);
  enable_test_options(0, 1, 0);
  EXPECT_FALSE(options_items[options_row_dpoae].enabled);
  EXPECT_TRUE(options_items[options_row_teoae].enabled);
  EXPECT_FALSE(options_items[options_row_probe].enabled);
  enable_test_options(1, 1, 1);
}

// ---- the fit check -----------------------------------------------------------------------

// What the board plays on a channel, as 32-bit samples.
std::vector<int32_t> board_channel(int channel, int n) {
  std::vector<uint16_t> w(2 * static_cast<size_t>(n));
  dsp_read(board_base + channel * buffer_capacity, 2 * n, w.data());
  std::vector<int32_t> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = static_cast<int32_t>(w[2 * i] | static_cast<uint32_t>(w[2 * i + 1]) << 16);
  return v;
}

TEST_F(Teoae, TheFitCheckPlaysTheAttenuatedStimulusOnChannelOneOnly) {
  ASSERT_TRUE(open_card("load = ear\n"));
  sample_rate = near_rate(32000);
  char name[43] = "~ssw";
  ASSERT_EQ(load_stim(name, 0, npts), npts);
  // Something left in the staging buffer must not reach channel 2.
  std::fill(input16, input16 + npts, 12345);
  set_atten(20);
  fwt::post_char(27);
  EXPECT_EQ(check_fit(), 0);
  const std::vector<int32_t> one = board_channel(0, npts), two = board_channel(1, npts);
  for (int i = 0; i < npts; ++i) {
    ASSERT_EQ(two[i], 0) << i;
    ASSERT_EQ(one[i], static_cast<int32_t>(std::trunc(stim16[i] / 10.0 + 0.5)) * 65536) << i;
  }
  EXPECT_EQ(dsp_state.running, 0);  // stopped when the phase ends
}

}  // namespace
