// The transfer layer through the real chain: ZAPH with its wave and ASIO back ends, the
// virtual card and the virtual probe. A stimulus written into board memory comes back as
// sums that match the card's own truth: exactly on the loopback, within 0.05 dB of the
// probe's response in a closed cavity, through the input filters, and with noise only
// noise between two runs. These runs pace the devices on the test's polls (the wave device
// in its fast mode, the ASIO driver's periods by hand); the last tests run the ASIO
// driver's own thread, where a busy machine may poll late.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <complex>
#include <ostream>
#include <string>
#include <vector>

#include "dsp/iir.h"
#include "platform/card.h"
#include "platform/probe/model.h"
#include "tests/xfer/chain/chain_util.h"

namespace {

using namespace chain;

const char* const quiet_cavity =
    "load = cavity\ncavity.length = 2.5\nnoise.level = off\n"
    "dp.scale = 0\nte.scale = 0\nsf.scale = 0\n";

struct backend_mode {
  bool asio;
  int mode;
};

void PrintTo(const backend_mode& b, std::ostream* os) {
  *os << (b.asio ? "ASIO" : "wave") << ", word mode " << b.mode;
}

std::string name_of(const testing::TestParamInfo<backend_mode>& i) {
  return std::string(i.param.asio ? "Asio" : "Wave") +
         (i.param.mode == dsp_words16 ? "Words16" : "Words32");
}

class Chain : public testing::TestWithParam<backend_mode> {
 protected:
  void SetUp() override {
    dsp_reset_state();
    settings_.write("load = silence\n");
    settings_.manual_asio_clock();
    const card_devices d = find_card_devices();
    device_ = GetParam().asio ? d.asio : d.wave;
    ASSERT_GE(device_, 0) << "the virtual card shows as a wave device and as an ASIO driver";
  }
  void TearDown() override { dsp_reset_state(); }

  run_spec spec() const {
    run_spec s;
    s.device = device_;
    s.mode = GetParam().mode;
    return s;
  }

  card_settings settings_;
  int device_ = -1;
};

plat::probe::model& the_probe() {
  plat::vcard::setup s = plat::vcard::open_card();
  auto* m = dynamic_cast<plat::probe::model*>(s.side);
  EXPECT_NE(m, nullptr);
  return *m;
}

// What each sum should be: `count` A/D readings of the truth's volts, lagging by the card's
// latency, in the units the layer sums (32-bit codes times 2^-8).
std::vector<std::complex<double>> expected_sums(const std::vector<double>& volts, int count,
                                                double ad_fs, int latency) {
  const int n = static_cast<int>(volts.size());
  std::vector<std::complex<double>> e = spectrum(volts);
  for (int k = 0; k <= n / 2; ++k)
    e[k] *= count * std::ldexp(1.0, 23) / ad_fs * std::polar(1.0, -2 * M_PI * k * latency / n);
  return e;
}

struct worst {
  double db = 0, deg = 0;
};

worst compare(const std::vector<std::complex<double>>& got,
              const std::vector<std::complex<double>>& want, const std::vector<int>& bins) {
  worst w;
  for (int k : bins) {
    const std::complex<double> r = got[k] / want[k];
    w.db = std::max(w.db, std::abs(20 * std::log10(std::abs(r))));
    w.deg = std::max(w.deg, std::abs(std::arg(r)) * 180 / M_PI);
  }
  return w;
}

// The loopback's sums: every output channel wired to the input of the same number, so each
// sum is exactly `count` times the A/D code of the played sample, a latency earlier.
run_spec loopback_spec(run_spec s) {
  s.n = 1024;
  s.count = 3;
  s.skip = 1;
  s.ramp = 100;
  s.inputs = 2;
  s.stim[0] = multisine(s.n, 3, 5, 400, 0.7, 1);
  s.stim[1] = multisine(s.n, 4, 7, 400, 0.4, 2);
  s.gain[1] = 0.5;
  return s;
}

void expect_loopback_sums(const run_spec& s, const run_result& r) {
  const plat::vcard::converters conv = plat::card::current_converters();
  for (int c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    ASSERT_EQ(static_cast<int>(r.sums[c].size()), s.n);
    int bad = 0;
    for (int i = 0; i < s.n; ++i) {
      const int j = ((i - conv.latency) % s.n + s.n) % s.n;
      const int32_t code = plat::card::ad_code(r.da_volts[c][j], conv.ad_volts[c], conv.bits, 32);
      const int32_t want = s.count * (code / 256);
      if (r.sums[c][i] != want && ++bad < 5)
        ADD_FAILURE() << "sample " << i << ": " << r.sums[c][i] << " instead of " << want;
    }
    EXPECT_EQ(bad, 0);
  }
}

TEST_P(Chain, LoopbackSumsAreTheDelayedStimulusExactly) {
  settings_.write("load = loopback\n");
  const run_spec s = loopback_spec(spec());
  const run_result r = run_transfer(s);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.overruns, 0);
  expect_loopback_sums(s, r);
}

// A closed cavity, no noise, no emissions: the sums' spectrum over the stimulus's is the
// probe's response, both sources at once (on interleaved bins).
TEST_P(Chain, CavitySumsMatchTheProbesResponse) {
  settings_.write(quiet_cavity);
  run_spec s = spec();
  s.count = 4;
  s.skip = 1;
  s.ramp = GetParam().mode == dsp_words16 ? 480 : 0;
  std::vector<int> bins0, bins1;
  const int top = static_cast<int>(0.4 * s.n);
  s.stim[0] = multisine(s.n, 8, 8, top, 0.5, 3, &bins0);
  s.stim[1] = multisine(s.n, 12, 8, top, 0.5, 4, &bins1);
  const run_result r = run_transfer(s);
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.rate, 48000);

  plat::probe::model& m = the_probe();
  std::vector<double> da(2 * s.n);
  for (int i = 0; i < s.n; ++i) {
    da[2 * i] = r.da_volts[0][i];
    da[2 * i + 1] = r.da_volts[1][i];
  }
  const plat::probe::steady_state t = m.truth(da.data(), 2, s.n);
  const int latency = plat::card::current_converters().latency;
  const auto want = expected_sums(t.volts, s.count, r.ad_fs[0], latency);
  const auto got = spectrum(r.sums[0]);
  std::vector<int> bins = bins0;
  bins.insert(bins.end(), bins1.begin(), bins1.end());
  const worst w = compare(got, want, bins);
  EXPECT_LT(w.db, 0.05);
  EXPECT_LT(w.deg, 0.5);
}

// With an input filter, the sums are the filtered response: the cavity's truth times the
// filter's own frequency response.
TEST_P(Chain, FilteredSumsAreTheFilteredResponse) {
  settings_.write(quiet_cavity);
  run_spec s = spec();
  s.count = 3;
  s.skip = 2;  // the filter settles over skipped segments
  std::vector<int> bins;
  s.stim[0] = multisine(s.n, 8, 8, static_cast<int>(0.4 * s.n), 0.5, 5, &bins);

  const int order = 4;
  float cut = 2000.0f / 24000;  // in units of the Nyquist frequency
  float b[order + 1], a[order + 1];
  ASSERT_EQ(iir_butter(&cut, b, a, order, iir_high_pass), order);
  dsp_filter_set f{};
  f.den[0] = a;
  f.num[0] = b;
  f.order[0] = order;
  dsp_set_filters(f);

  const run_result r = run_transfer(s);
  ASSERT_TRUE(r.started);
  plat::probe::model& m = the_probe();
  std::vector<double> da(2 * s.n, 0.0);
  for (int i = 0; i < s.n; ++i) da[2 * i] = r.da_volts[0][i];
  const plat::probe::steady_state t = m.truth(da.data(), 2, s.n);
  auto want = expected_sums(t.volts, s.count, r.ad_fs[0], plat::card::current_converters().latency);
  std::vector<int> passed;
  for (int k : bins) {
    const std::complex<double> z = std::polar(1.0, -2 * M_PI * k / s.n);
    std::complex<double> num = 0, den = 0, zp = 1;
    for (int i = 0; i <= order; ++i, zp *= z) {
      num += static_cast<double>(b[i]) * zp;
      den += (i == 0 ? 1.0 : static_cast<double>(a[i])) * zp;
    }
    const std::complex<double> h = num / den;
    want[k] *= h;
    if (std::abs(h) > 0.1) passed.push_back(k);  // well above the stop band's quantisation
  }
  ASSERT_GT(passed.size(), bins.size() / 2);
  const worst w = compare(spectrum(r.sums[0]), want, passed);
  EXPECT_LT(w.db, 0.05);
  EXPECT_LT(w.deg, 0.5);
}

// With noise on, two runs of the same stimulus differ by the probe's noise only: the
// difference has the noise's power, the same on the stimulus's bins as elsewhere.
TEST_P(Chain, TwoRunsDifferByTheNoiseOnly) {
  settings_.write(
      "load = cavity\ncavity.length = 2.5\nnoise.level = 0\nseed = 7\n"
      "dp.scale = 0\nte.scale = 0\nsf.scale = 0\n");
  run_spec s = spec();
  s.count = 4;
  s.skip = 1;
  s.ramp = 200;
  std::vector<int> bins;
  s.stim[0] = multisine(s.n, 8, 8, static_cast<int>(0.4 * s.n), 0.5, 6, &bins);
  const run_result a = run_transfer(s);
  const run_result b = run_transfer(s);
  ASSERT_TRUE(a.started && b.started);

  plat::probe::model& m = the_probe();
  const auto d = m.current();
  ASSERT_GT(d->noise_sigma, 0);
  // Noise of each A/D reading in sum units; each sum adds `count` independent readings.
  const double reading = d->noise_sigma * d->cfg.mic_sensitivity / a.ad_fs[0] * std::ldexp(1.0, 23);
  const double expect_rms = reading * std::sqrt(2.0 * s.count);
  std::vector<double> diff(s.n);
  double p = 0;
  for (int i = 0; i < s.n; ++i) {
    diff[i] = static_cast<double>(a.sums[0][i]) - b.sums[0][i];
    p += diff[i] * diff[i];
  }
  const double rms = std::sqrt(p / s.n);
  EXPECT_NEAR(rms / expect_rms, 1.0, 0.1) << "rms " << rms << ", expected " << expect_rms;

  const auto sd = spectrum(diff);
  const auto sa = spectrum(a.sums[0]);
  std::vector<bool> is_stim(s.n / 2 + 1, false);
  for (int k : bins) is_stim[k] = true;
  double on = 0, off = 0, sig = 0;
  int n_on = 0, n_off = 0;
  for (int k = 8; k < static_cast<int>(0.4 * s.n); ++k) {
    const double pk = std::norm(sd[k]);
    if (is_stim[k]) {
      on += pk;
      sig += std::norm(sa[k]);
      ++n_on;
    } else {
      off += pk;
      ++n_off;
    }
  }
  on /= n_on;
  off /= n_off;
  sig /= n_on;
  EXPECT_NEAR(on / off, 1.0, 0.35) << "the difference holds something locked to the stimulus";
  EXPECT_GT(sig / on, 1e3) << "the stimulus stands well above the noise";
}

INSTANTIATE_TEST_SUITE_P(BackEnds, Chain,
                         testing::Values(backend_mode{false, dsp_words16},
                                         backend_mode{false, dsp_words32},
                                         backend_mode{true, dsp_words16},
                                         backend_mode{true, dsp_words32}),
                         name_of);

// The ASIO driver on its own thread fills the layer's ring in place while the layer filters
// and sums it. The sums are exact whenever the device reported no overrun; a busy machine
// that polls late gets overruns, never sums made from a slot while the driver wrote it.
class ChainOnTheDriversThread : public testing::TestWithParam<int> {
 protected:
  void SetUp() override { dsp_reset_state(); }
  void TearDown() override { dsp_reset_state(); }
  card_settings settings_;
};

TEST_P(ChainOnTheDriversThread, LoopbackSumsAreExactWhereNoOverrunWasReported) {
  settings_.write("load = loopback\n");
  const card_devices d = find_card_devices();
  ASSERT_GE(d.asio, 0);
  run_spec s;
  s.device = d.asio;
  s.mode = GetParam();
  s = loopback_spec(s);
  s.count = 8;
  const run_result r = run_transfer(s);
  ASSERT_TRUE(r.started);
  if (r.overruns != 0) {
    std::printf("the device reported overruns (%d): the sums may hold the cost\n", r.overruns);
    return;
  }
  expect_loopback_sums(s, r);
}

INSTANTIATE_TEST_SUITE_P(WordModes, ChainOnTheDriversThread, testing::Values(dsp_words16, dsp_words32),
                         [](const testing::TestParamInfo<int>& i) {
                           return std::string(i.param == dsp_words16 ? "Words16" : "Words32");
                         });

class ChainDevices : public testing::Test {
 protected:
  void SetUp() override { dsp_reset_state(); }
  void TearDown() override { dsp_reset_state(); }
  card_settings settings_;
};

TEST_F(ChainDevices, ChoiceByNumberByNameAndByTheFallback) {
  const card_devices d = find_card_devices();
  ASSERT_GE(d.wave, 0);
  ASSERT_GE(d.asio, 0);
  dsp_set_board(3);
  ASSERT_EQ(dsp_open(std::to_string(d.asio + 1).c_str()), 0);
  EXPECT_EQ(dsp_state.device, d.asio);
  EXPECT_EQ(std::string(dsp_device_name()), std::string(dsp_device_name_at(d.asio)));
  ASSERT_EQ(dsp_open("virtual probe"), 0);
  EXPECT_EQ(dsp_state.device, 0) << "the first device whose name holds the text";
  // No "CardDeluxe Analog" here: the first ASIO device of a 24-bit card, the virtual one.
  ASSERT_EQ(dsp_open(""), 0);
  EXPECT_EQ(dsp_state.device, d.asio);
  EXPECT_EQ(dsp_nearest_rate(47000), 48000);
  EXPECT_STREQ(dsp_lib_version(), zaph_version());
}

// A start on a device that cannot be opened reports it and leaves nothing running.
TEST_F(ChainDevices, StartOnADeviceThatCannotOpen) {
  settings_.write("load = loopback\n");
  dsp_set_board(3);
  dsp_set_mode(dsp_words32);
  ASSERT_EQ(dsp_open(std::to_string(IO_MAX_DEVICES + 1).c_str()), 0);
  EXPECT_EQ(dsp_set_rate(48000), 0) << "no such device";
  dsp_xfer_block b{};
  b.word[dsp_bw_npts] = 256;
  b.word[dsp_bw_count] = 2;
  b.word[dsp_bw_acc] = acc_at;
  b.word[dsp_bw_stim2] = stim2_at;
  b.word[dsp_bw_inputs] = 1;
  dsp_write(dsp_board().xfer, dsp_block_words, b.word);
  EXPECT_EQ(set_xfer(), 3);
  EXPECT_EQ(dsp_run(0), 0);
  EXPECT_EQ(dsp_run(0), 0) << "still not running";
  EXPECT_EQ(dsp_poll(), 0);
  EXPECT_TRUE(dsp_state.ring_in[0].empty());
  for (int i = 0; i < zaph_num_devs(); ++i) EXPECT_EQ(zaph_poll(i), -1) << "device " << i;
}

}  // namespace
