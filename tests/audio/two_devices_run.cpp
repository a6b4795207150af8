// The virtual card's wave device and its ASIO driver open and running at the same time,
// both in a closed cavity of the virtual probe: each device's thread runs its own stream
// of the one probe, and each records the cavity's response to its own stimulus.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <thread>
#include <vector>

#include "audio/io_core.h"
#include "audio_env.h"
#include "platform/card_machine.h"
#include "platform/clock.h"
#include "platform/probe/physics.h"

namespace {

constexpr int n = 1024, nseg = 2, total = 16, latency = 64;
constexpr double rate = 48000;

std::complex<double> bin(const double* x, int stride, int k) {
  std::complex<double> s = 0;
  for (int i = 0; i < n; ++i) s += x[i * stride] * std::polar(1.0, -2 * M_PI * k * i / n);
  return s;
}

// One device's run: interleaved doubles, a multisine of its own on output 0.
struct device_run {
  int dev = -1;
  std::vector<double> stim, in, out;
  std::vector<std::vector<double>> records;
  void* ins[nseg];
  void* outs[nseg];
  int sizes[nseg] = {n, n};
  double da_fs = 0, ad_fs = 0;

  explicit device_run(unsigned seed) : stim(n, 0.0), in(2 * n * nseg), out(2 * n * nseg) {
    for (int k = 3; k < 0.4 * n; k += 3)
      for (int i = 0; i < n; ++i) stim[i] += std::cos(2 * M_PI * k * i / n + seed * 0.7 * k);
    double peak = 0;
    for (double v : stim) peak = std::max(peak, std::abs(v));
    for (double& v : stim) v *= 0.05 / peak;
    for (int s = 0; s < nseg; ++s) {
      ins[s] = in.data() + 2 * n * s;
      outs[s] = out.data() + 2 * n * s;
    }
  }
  void fill(int segment) {
    double* b = static_cast<double*>(outs[segment % nseg]);
    for (int i = 0; i < n; ++i) {
      b[2 * i] = stim[i];
      b[2 * i + 1] = 0;
    }
  }
  void done(int segment) {
    const double* b = static_cast<const double*>(ins[segment % nseg]);
    if (static_cast<int>(records.size()) <= segment) records.resize(segment + 1);
    records[segment].assign(b, b + 2 * n);
  }
};

device_run* runs[2];
int fill0(int s) { return runs[0]->fill(s), 0; }
int done0(int s) { return runs[0]->done(s), 0; }
int fill1(int s) { return runs[1]->fill(s), 0; }
int done1(int s) { return runs[1]->done(s), 0; }

// The worst deviation (dB) of a recorded segment from the cavity's analytic response.
double worst_db(const device_run& r, const std::vector<double>& rec, const plat::probe::config& cfg) {
  double worst = 0;
  for (int k = 3; k < 0.4 * n; k += 3) {
    const std::complex<double> x = bin(r.stim.data(), 1, k) * r.da_fs;
    const std::complex<double> y =
        bin(rec.data(), 2, k) * r.ad_fs * std::polar(1.0, 2 * M_PI * k * latency / n);
    const std::complex<double> h =
        y / x / cfg.mic_sensitivity / plat::probe::thevenin_pressure(0, k * rate / n, cfg);
    worst = std::max(worst, std::abs(20 * std::log10(std::abs(h))));
  }
  return worst;
}

TEST(TwoDevices, WaveAndAsioRunAtOnceEachWithItsOwnResponse) {
  audio_test::machine m;
  m.card_settings(
      "load = cavity\ncavity.length = 2.5\nnoise.level = off\ndp.scale = 0\nte.scale = 0\n"
      "sf.scale = 0\ncard.bits = 32\n");
  // The ASIO driver's periods run on this thread, while the wave device runs on its own.
  plat::machine::layout l = plat::machine::default_layout();
  l.asio[0].manual_clock = true;
  m.install(l);
  plat::machine::set_registry_file("");  // the built-in tree: its card record has the card's volts
  plat::set_audio_fast_mode(true);
  device_run wave_run(1), asio_run(2);
  runs[0] = &wave_run;
  runs[1] = &asio_run;
  wave_run.dev = 0;
  asio_run.dev = zaph_find_dev_name("Out 1 ASIO");
  ASSERT_GT(asio_run.dev, 0);
  const zaph_fmt fmt = {8, 1};
  const double one = 1.0;
  for (device_run* r : runs) {
    ASSERT_EQ(zaph_set_fmt(r->dev, &fmt), IO_OK);
    ASSERT_EQ(zaph_open_ch(r->dev, rate, 2, 2, 0, 0), IO_OK);
    zaph_set_scale(r->dev, &one, &one);
    double da[8], ad[8];
    zaph_get_volts(r->dev, da, ad);
    r->da_fs = da[0];
    r->ad_fs = ad[0];
  }
  ASSERT_EQ(zaph_set_callbacks(wave_run.dev, done0, fill0), IO_OK);
  ASSERT_EQ(zaph_set_callbacks(asio_run.dev, done1, fill1), IO_OK);
  for (device_run* r : runs)
    ASSERT_EQ(zaph_prepare(r->dev, r->ins, r->outs, r->sizes, nseg, total), IO_OK);
  for (device_run* r : runs) ASSERT_EQ(zaph_start(r->dev), IO_OK);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int at_wave = 0, at_asio = 0;
  while ((at_wave < total || at_asio < total) && std::chrono::steady_clock::now() < give_up) {
    if (at_asio < total) plat::machine::asio_run_periods(1);
    at_asio = zaph_poll(asio_run.dev);
    at_wave = zaph_poll(wave_run.dev);
    ASSERT_GE(at_asio, 0);
    ASSERT_GE(at_wave, 0);
    std::this_thread::yield();
  }
  const int overruns[2] = {zaph_overruns(wave_run.dev), zaph_overruns(asio_run.dev)};
  zaph_close_all();
  plat::set_audio_fast_mode(false);
  ASSERT_EQ(at_wave, total);
  ASSERT_EQ(at_asio, total);
  EXPECT_EQ(overruns[1], 0) << "the ASIO run is polled after every period";
  plat::probe::config cfg;
  cfg.load = "cavity";
  cfg.cavity_length = 2.5;
  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE(d == 0 ? "wave" : "ASIO");
    ASSERT_EQ(static_cast<int>(runs[d]->records.size()), total);
    // A late poll of the wave device may cost segments, never without an overrun.
    if (overruns[d] == 0) {
      EXPECT_LT(worst_db(*runs[d], runs[d]->records[total - 2], cfg), 0.01);
    }
  }
}

}  // namespace
