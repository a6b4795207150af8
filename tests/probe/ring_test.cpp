// The probe through the real ring of the sound-card library, on every back end that
// shows the virtual card (wave and ASIO): the zaph calls as the transfer layer makes them
// (format, open, callbacks, prepare, start, poll), a periodic stimulus in every segment,
// and the recorded steady state against Ps Z / (Zs + Z) of the configured cavity. Both
// devices are paced on the polls (the wave device in its fast mode, the ASIO driver's
// periods run by hand), so a busy machine changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "audio/zaph.h"
#include "platform/card_machine.h"
#include "platform/clock.h"
#include "platform/probe/physics.h"
#include "platform/vcard.h"
#include "tests/probe/probe_util.h"

namespace {

using namespace plat::probe;

constexpr int n = 1024, segments = 12, latency = 64;
constexpr double rate = 48000;

std::vector<double> g_stim;
double* g_out[2];
double* g_in[2];
std::vector<std::vector<double>> g_records;

int fill(int segment) {
  double* b = g_out[segment % 2];
  for (int i = 0; i < n; ++i) {
    b[2 * i] = g_stim[i];
    b[2 * i + 1] = 0;
  }
  return 0;
}

int done(int segment) {
  const double* b = g_in[segment % 2];
  std::vector<double> r(n);
  for (int i = 0; i < n; ++i) r[i] = b[2 * i];
  if (static_cast<int>(g_records.size()) <= segment) g_records.resize(segment + 1);
  g_records[segment] = r;
  return 0;
}

TEST(ProbeThroughTheRing, CavityResponseOnEveryBackEnd) {
  // Of this process alone: suites of other builds may run on the machine at the same time.
  const std::string path =
      testing::TempDir() + "probe_ring_settings_" + std::to_string(getpid()) + ".txt";
  std::ofstream(path) << "load = cavity\ncavity.length = 2.5\nnoise.level = off\n"
                      << "dp.scale = 0\nte.scale = 0\nsf.scale = 0\ncard.bits = 32\n"
                      << "card.latency = " << latency << "\n";
  plat::vcard::set_settings_path(path);
  plat::set_audio_fast_mode(true);
  plat::machine::layout l = plat::machine::default_layout();
  for (auto& d : l.asio) d.manual_clock = true;
  plat::machine::set_layout(l);
  config cfg;
  cfg.load = "cavity";
  cfg.cavity_length = 2.5;
  g_stim = probe_test::multisine(n, 0.01, 4);
  int tested = 0;
  for (int dev = 0; dev < zaph_num_devs(); ++dev) {
    char name[81] = {};
    zaph_dev_name(dev, name, 80);
    if (std::string(name).find("Virtual Probe") == std::string::npos) continue;
    SCOPED_TRACE(name);
    card_type card;
    ASSERT_EQ(zaph_card_info(dev, &card), 0);
    const zaph_fmt fmt = {8, 1};
    ASSERT_EQ(zaph_set_fmt(dev, &fmt), IO_OK);
    if (zaph_open_ch(dev, rate, 2, 2, 0, 0) != IO_OK) continue;  // an output-only device
    const double one = 1.0;
    zaph_set_scale(dev, &one, &one);
    double da[8], ad[8];
    zaph_get_volts(dev, da, ad);
    // A run is exact when it reports no overrun; a poll that came too late on a busy
    // machine is counted as one, and the run is made again.
    bool clean = false;
    for (int attempt = 0; attempt < 5 && !clean; ++attempt) {
      if (attempt > 0) {
        ASSERT_EQ(zaph_open_ch(dev, rate, 2, 2, 0, 0), IO_OK);
        zaph_set_scale(dev, &one, &one);
      }
      ASSERT_EQ(zaph_set_callbacks(dev, done, fill), IO_OK);
      std::vector<double> in(4 * n), out(4 * n);
      g_out[0] = out.data();
      g_out[1] = out.data() + 2 * n;
      g_in[0] = in.data();
      g_in[1] = in.data() + 2 * n;
      void* ins[2] = {g_in[0], g_in[1]};
      void* outs[2] = {g_out[0], g_out[1]};
      const int sizes[2] = {n, n};
      g_records.clear();
      ASSERT_EQ(zaph_prepare(dev, ins, outs, sizes, 2, segments), IO_OK);
      ASSERT_EQ(zaph_start(dev), IO_OK);
      const int64_t until = plat::clock_ms() + 120000 * static_cast<int64_t>(plat::speed_factor());
      while (zaph_poll(dev) >= 0 && zaph_poll(dev) < segments && plat::clock_ms() < until)
        if (!plat::machine::asio_run_periods(1)) plat::sleep_ms(1);
      const int overruns = zaph_overruns(dev);
      zaph_stop(dev);
      zaph_close(dev);
      if (overruns != 0) continue;
      clean = true;
      ASSERT_GE(static_cast<int>(g_records.size()), segments - 1);
      const std::vector<double>& rec = g_records[segments - 2];
      // Volts at the D/A and from the A/D: full scale maps to 1.0.
      const double v_out = da[0], v_in = ad[0];
      // The lag: the card's latency, found as the best match to the analytic response.
      int lag = -1;
      double best = -1;
      std::vector<std::complex<double>> x(n / 2), y(n / 2);
      for (int k = 1; k < n / 2; ++k) {
        x[k] = probe_test::dft_bin(g_stim.data(), n, k) * v_out;
        y[k] = probe_test::dft_bin(rec.data(), n, k) * v_in;
      }
      for (int l = 0; l < n; ++l) {
        std::complex<double> c = 0;
        for (int k = 1; k < n / 2; k += 3)
          c += y[k] * std::conj(x[k] * thevenin_pressure(0, k * rate / n, cfg) *
                                std::polar(1.0, -2 * M_PI * k * l / n));
        if (c.real() > best) best = c.real(), lag = l;
      }
      EXPECT_EQ(lag, latency) << "the total lag should be the card's latency: the digital side's "
                                 "delay line is latency - converters::filter_delay";
      double worst_db = 0, worst_deg = 0;
      for (int k = 1; k < n / 2; ++k) {
        const double f = k * rate / n;
        if (f < 20 || f > 0.4 * rate) continue;
        const std::complex<double> h = y[k] / x[k] * std::polar(1.0, 2 * M_PI * k * lag / n) /
                                       cfg.mic_sensitivity / thevenin_pressure(0, f, cfg);
        worst_db = std::max(worst_db, std::abs(20 * std::log10(std::abs(h))));
        worst_deg = std::max(worst_deg, std::abs(std::arg(h)) * 180 / M_PI);
      }
      EXPECT_LT(worst_db, 0.01);
      EXPECT_LT(worst_deg, 0.1);
    }
    EXPECT_TRUE(clean) << "every run reported an overrun";
    ++tested;
  }
  plat::set_audio_fast_mode(false);
  plat::machine::reset_layout();
  plat::vcard::set_settings_path("");
  std::remove(path.c_str());
  EXPECT_GE(tested, 2) << "the virtual card should show as a wave device and an ASIO driver";
}

}  // namespace
