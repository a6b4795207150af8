// The probe's linear acoustics: the recorded steady state of a periodic stimulus equals
// the Thevenin pressure Ps Z / (Zs + Z) of the configured source and load at every bin.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "platform/probe/fft.h"
#include "platform/probe/model.h"
#include "platform/probe/physics.h"
#include "tests/probe/probe_util.h"

namespace {

using namespace plat::probe;
using probe_test::dft_bin;

struct load_case {
  const char* name;
  const char* load;
  double length;
  double rate;
  int frames;
  double leak = 0;  // cm
};

class LinearResponse : public testing::TestWithParam<load_case> {};

TEST_P(LinearResponse, MatchesTheveninPressureAtEveryBin) {
  const load_case& lc = GetParam();
  config cfg = probe_test::quiet();
  cfg.load = lc.load;
  cfg.cavity_length = lc.length;
  cfg.ear_length = lc.length;
  cfg.leak_diameter = lc.leak;
  model m(cfg);
  plat::vcard::converters conv;
  m.start(lc.rate, conv);
  const int n = lc.frames, half = m.filter_delay();
  ASSERT_EQ(half, 32);
  for (int s = 0; s < 2; ++s) {
    std::vector<double> stim = probe_test::multisine(n, 0.05, 7 + s);
    std::vector<double> rec = probe_test::record_periodic(m, stim, s, n, 6);
    double worst_db = 0, worst_deg = 0, worst_raw_db = 0, worst_raw_deg = 0;
    for (int k = 1; k < n / 2; ++k) {
      const double f = k * lc.rate / n;
      if (f < 20) continue;  // the sources are 40 dB down; realised to about 1 %
      const std::complex<double> x = dft_bin(stim.data(), n, k);
      // The recording lags by the converter filter's delay, which the card's latency holds.
      const std::complex<double> y =
          dft_bin(rec.data(), n, k) * std::polar(1.0, 2 * M_PI * k * half / n);
      const std::complex<double> measured = y / x / cfg.mic_sensitivity;
      const std::complex<double> truth = m.response(s, f);
      // Above this the converters' filter has cut the response by more than 20 dB.
      if (converter_response(m.current()->conv_taps, f, lc.rate) < 0.1) continue;
      const std::complex<double> r = measured / truth;
      worst_db = std::max(worst_db, std::abs(20 * std::log10(std::abs(r))));
      worst_deg = std::max(worst_deg, std::abs(std::arg(r)) * 180 / M_PI);
      if (f <= 0.4 * lc.rate) {
        const std::complex<double> raw = measured / thevenin_pressure(s, f, cfg);
        worst_raw_db = std::max(worst_raw_db, std::abs(20 * std::log10(std::abs(raw))));
        worst_raw_deg = std::max(worst_raw_deg, std::abs(std::arg(raw)) * 180 / M_PI);
      }
    }
    EXPECT_LT(worst_db, 0.01) << lc.name << " source " << s;
    EXPECT_LT(worst_deg, 0.1) << lc.name << " source " << s;
    EXPECT_LT(worst_raw_db, 0.01) << lc.name << " source " << s;
    EXPECT_LT(worst_raw_deg, 0.1) << lc.name << " source " << s;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Loads, LinearResponse,
    testing::Values(load_case{"short_cavity", "cavity", 1.0, 48000, 1024},
                    load_case{"cavity_2_5cm", "cavity", 2.5, 48000, 2048},
                    load_case{"long_cavity", "cavity", 9.0, 48000, 4096},
                    load_case{"cavity_at_32k", "cavity", 3.5, 32000, 1024},
                    load_case{"cavity_odd_record", "cavity", 2.0, 44100, 1000},
                    load_case{"ear", "ear", 1.4, 48000, 1024},
                    load_case{"leaky_ear", "ear", 1.4, 48000, 2048, 0.08},
                    load_case{"open_air", "open", 1.0, 48000, 1024}),
    [](const testing::TestParamInfo<load_case>& i) { return std::string(i.param.name); });

// Both sources play at once: the pressures add.
TEST(LinearResponse, TwoSourcesSuperpose) {
  config cfg = probe_test::quiet();
  cfg.load = "cavity";
  model m(cfg);
  plat::vcard::converters conv;
  m.start(48000, conv);
  const int n = 1024;
  std::vector<double> a = probe_test::multisine(n, 0.05, 1), b = probe_test::multisine(n, 0.05, 2);
  std::vector<double> ra = probe_test::record_periodic(m, a, 0, n, 4);
  std::vector<double> rb = probe_test::record_periodic(m, b, 1, n, 4);
  std::vector<double> both(2 * n);
  for (int i = 0; i < n; ++i) {
    both[2 * i] = a[i];
    both[2 * i + 1] = b[i];
  }
  std::vector<double> rab = probe_test::record_periodic_stereo(m, both, n, 4);
  double peak = 0, err = 0;
  for (int i = 0; i < n; ++i) {
    peak = std::max(peak, std::abs(ra[i] + rb[i]));
    err = std::max(err, std::abs(ra[i] + rb[i] - rab[i]));
  }
  EXPECT_LT(err, 1e-5 * peak);
  // And the truth says the same.
  steady_state st = m.truth(both.data(), 2, n);
  const int half = m.filter_delay();
  for (int i = 0; i < n; ++i)
    ASSERT_NEAR(rab[(i + half) % n], st.volts[i], 1e-5 * peak) << i;
}

// The optional microphone response shapes what the A/D reads, as the truth says.
TEST(Microphone, PeakedResponseFollowsTheTruth) {
  config cfg = probe_test::quiet();
  cfg.mic_peaked = true;
  model m(cfg);
  plat::vcard::converters conv;
  m.start(48000, conv);
  EXPECT_GT(std::abs(mic_response(12000, 48000, cfg)), 1.5);
  EXPECT_NEAR(std::abs(mic_response(500, 48000, cfg)), 1, 0.01);
  const int n = 1024;
  std::vector<double> a = probe_test::multisine(n, 0.05, 9);
  std::vector<double> rec = probe_test::record_periodic(m, a, 0, n, 4);
  std::vector<double> st(2 * n, 0.0);
  for (int i = 0; i < n; ++i) st[2 * i] = a[i];
  steady_state t = m.truth(st.data(), 2, n);
  double peak = 0;
  for (double v : t.volts) peak = std::max(peak, std::abs(v));
  for (int i = 0; i < n; ++i)
    ASSERT_NEAR(rec[(i + m.filter_delay()) % n], t.volts[i], 1e-4 * peak) << i;
}

// The probe-fit check sees a leak as a loss of low frequencies.
TEST(Leak, LowersTheLowFrequencies) {
  config tight = probe_test::quiet(), leaky = tight;
  leaky.leak_diameter = 0.1;
  auto loss_db = [&](double f) {
    return 20 * std::log10(std::abs(thevenin_pressure(0, f, leaky) / thevenin_pressure(0, f, tight)));
  };
  EXPECT_LT(loss_db(50), -8);
  EXPECT_LT(loss_db(100), -5);
  EXPECT_LT(loss_db(50), loss_db(100));
  EXPECT_NEAR(loss_db(4000), 0, 0.5);
}

// What the programs' cavity calibration does: two recordings in closed cavities of known
// length give back each source's pressure and impedance exactly.
TEST(TheveninCalibration, TwoCavitiesRecoverTheSource) {
  const double rate = 48000, lengths[2] = {1.8, 4.3};
  const int n = 2048;
  for (int s = 0; s < 2; ++s) {
    std::vector<double> stim = probe_test::multisine(n, 0.05, 3);
    std::vector<std::complex<double>> p[2];
    config cfg = probe_test::quiet();
    cfg.load = "cavity";
    for (int c = 0; c < 2; ++c) {
      cfg.cavity_length = lengths[c];
      model m(cfg);
      plat::vcard::converters conv;
      m.start(rate, conv);
      std::vector<double> rec = probe_test::record_periodic(m, stim, s, n, 4);
      for (int k = 0; k < n / 2; ++k) {
        const std::complex<double> x = dft_bin(stim.data(), n, k);
        p[c].push_back(k == 0 ? 0.0
                              : dft_bin(rec.data(), n, k) *
                                    std::polar(1.0, 2 * M_PI * k * m.filter_delay() / n) / x /
                                    cfg.mic_sensitivity);
      }
    }
    const std::vector<double> conv_taps = converter_taps(32);
    double worst_ps = 0, worst_zs = 0;
    for (int k = 2; k < n / 2; ++k) {
      const double f = k * rate / n;
      if (f < 100 || f > 16000) continue;
      const std::complex<double> z1 = cavity_impedance(f, lengths[0], cfg.cavity_diameter, cfg.temperature);
      const std::complex<double> z2 = cavity_impedance(f, lengths[1], cfg.cavity_diameter, cfg.temperature);
      const std::complex<double> d = p[1][k] * z1 - p[0][k] * z2;
      const std::complex<double> zs = z1 * z2 * (p[0][k] - p[1][k]) / d;
      const std::complex<double> ps = p[0][k] * p[1][k] * (z1 - z2) / d;
      worst_zs = std::max(worst_zs, std::abs(zs / source_impedance(s, f, cfg) - 1.0));
      worst_ps = std::max(worst_ps, std::abs(ps / (source_pressure(s, f, cfg) *
                                                   converter_response(conv_taps, f, rate)) - 1.0));
    }
    EXPECT_LT(worst_ps, 2e-3) << s;
    EXPECT_LT(worst_zs, 2e-3) << s;
  }
}

// The echo of the cavity's closed end stands out: the calibration's length estimate (the
// autocorrelation of |P|^2 searched past its first minimum) finds the configured length.
TEST(CavityEcho, LengthFromTheEchoDelay) {
  const double rate = 48000;
  const int nbins = 1024;
  for (double length : {2.0, 3.0, 4.5, 6.5, 9.0}) {
    config cfg = probe_test::quiet();
    cfg.load = "cavity";
    cfg.cavity_length = length;
    std::vector<std::complex<double>> e(2 * nbins, 0.0);
    for (int k = 1; k < nbins; ++k) e[k] = std::norm(thevenin_pressure(0, k * rate / (2 * nbins), cfg));
    e[0] = e[nbins] = 1e-9;
    for (int k = 1; k < nbins; ++k) e[2 * nbins - k] = e[k];
    fft<double>(2 * nbins).inverse(e.data());
    const double c = air_at(cfg.temperature).c, lag = c / rate / 2;
    const int m_start = std::max(1, static_cast<int>(std::lround(cfg.cavity_diameter / lag)));
    const int m_end = static_cast<int>(std::lround(12 / lag));
    int m = m_start;
    while (m < m_end && e[m].real() > e[m + 1].real()) ++m;
    int best = m;
    for (int i = m; i <= m_end; ++i)
      if (e[i].real() > e[best].real()) best = i;
    const double a = e[best - 1].real(), b = e[best].real(), d = e[best + 1].real();
    const double p = std::clamp(0.5 * (a - d) / (a - 2 * b + d), -1.0, 1.0);
    // Within a lag or so: the echo rides on the flank of the main lobe. The programs
    // refine the lengths from there by fitting the tube model.
    EXPECT_NEAR((best + p) * lag, length, 0.16) << length;
  }
}

// The tube model holds the constants of the cavity calibration: speed of sound,
// density and the first impedance zero of a closed tube at c / 4L.
TEST(TubeModel, ConstantsAndQuarterWaveZero) {
  const air a = air_at(25);
  EXPECT_NEAR(a.c, 34723 * (1 - 0.00166 * 1.85), 1e-9);
  EXPECT_NEAR(a.rho, 0.0011769 * (1 + 0.00335 * 1.85), 1e-12);
  EXPECT_NEAR(tube_z0(0.8, 25), a.rho * a.c / (M_PI * 0.16), 1e-9);
  const double fz = a.c / (4 * 2.5);
  EXPECT_NEAR(fz, 3462, 1);
  double best = 1e30, at = 0;
  for (double f = fz - 200; f < fz + 200; f += 0.5) {
    const double z = std::abs(cavity_impedance(f, 2.5, 0.8, 25));
    if (z < best) best = z, at = f;
  }
  EXPECT_NEAR(at, fz, 0.01 * fz);  // the losses slow the wave a little
  EXPECT_LT(best, 0.05 * tube_z0(0.8, 25));
  // The closed tube is the lossy line ended in an infinite impedance.
  const std::complex<double> z1 = cavity_impedance(1234, 3, 0.8, 25);
  const std::complex<double> z2 = tube_input_impedance(1234, 3, 0.8, 25, 1e15);
  EXPECT_NEAR(std::abs(z1 / z2 - 1.0), 0, 1e-9);
}

}  // namespace
