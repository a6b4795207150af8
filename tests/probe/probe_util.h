// Helpers of the probe's tests: stimuli, periodic recordings straight through the analog
// side, and a plain DFT at one bin (independent of the probe's own transform).
#pragma once
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "platform/probe/model.h"

namespace probe_test {

// The probe without noise, artifacts or emissions.
inline plat::probe::config quiet() {
  plat::probe::config c;
  c.noise_on = false;
  c.dp_scale = c.te_scale = c.sf_scale = 0;
  c.artifact_rate = 0;
  return c;
}

inline std::complex<double> dft_bin(const double* x, int n, int k) {
  std::complex<double> s = 0;
  for (int i = 0; i < n; ++i) s += x[i] * std::polar(1.0, -2 * M_PI * static_cast<double>(k) * i / n);
  return s;
}

// Every bin from 1 to n/2 - 1 with the same amplitude and random phases.
inline std::vector<double> multisine(int n, double amp, unsigned seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0, 2 * M_PI);
  std::vector<double> x(n, 0.0);
  for (int k = 1; k < n / 2; ++k) {
    const double ph = u(g);
    for (int i = 0; i < n; ++i) x[i] += amp * std::cos(2 * M_PI * k * i / n + ph);
  }
  double peak = 0;
  for (double v : x) peak = std::max(peak, std::abs(v));
  for (double& v : x) v *= amp * 10 / peak;
  return x;
}

// Plays `periods` periods of a stereo stimulus (n frames x 2) in uneven blocks and
// returns the last recorded period of A/D input 0.
inline std::vector<double> record_periodic_stereo(plat::probe::model& m,
                                                  const std::vector<double>& stereo, int n,
                                                  int periods) {
  std::vector<double> out(n);
  const int total = n * periods;
  std::vector<double> da(2 * total), ad(total);
  for (int i = 0; i < total; ++i) {
    da[2 * i] = stereo[2 * (i % n)];
    da[2 * i + 1] = stereo[2 * (i % n) + 1];
  }
  static const int sizes[] = {1, 7, 64, 100, 333, 513};
  int at = 0, j = 0;
  while (at < total) {
    const int c = std::min(sizes[j++ % 6], total - at);
    m.process(da.data() + 2 * at, 2, ad.data() + at, 1, c);
    at += c;
  }
  for (int i = 0; i < n; ++i) out[i] = ad[total - n + i];
  return out;
}

// The same with the stimulus on one output channel and silence on the other.
inline std::vector<double> record_periodic(plat::probe::model& m, const std::vector<double>& x,
                                           int channel, int n, int periods) {
  std::vector<double> stereo(2 * n, 0.0);
  for (int i = 0; i < n; ++i) stereo[2 * i + channel] = x[i];
  return record_periodic_stereo(m, stereo, n, periods);
}

}  // namespace probe_test
