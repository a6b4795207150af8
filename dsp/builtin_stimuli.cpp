/*
 * Builds the stimuli as 16-bit samples: the sweep directly in time from a running phase, the noise
 * as a unit-magnitude spectrum that is transformed, then scaled by its measured spread.
 */
#include "dsp/builtin_stimuli.h"

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/fft.h"
#include "dsp/file_names.h"
#include "platform/crt.h"

void band_sweep(int16_t* out, int count, int n, double a, double b, double rate) {
  constexpr double pi = std::numbers::pi;
  // At 2 b the upper weight is 1 / 65537, so 32767 times it is below one half and rounds to 0:
  // sweeping further would add only silence.
  const double top = (b > 0 && rate / 2 > 2 * b) ? 2 * b : rate / 2;
  double phi = 0;
  for (int i = 0; i < count && i < n; ++i) {
    // A sweep of one sample stays at 0 Hz.
    const double f = count > 1 ? top * i / (count - 1) : 0.0;
    double w;
    if (a > 0 && f > 0) w = 1.0 / (std::pow(a / f, 16) + 1);
    else w = f != 0 ? 1.0 : 0.0;
    if (b > 0) w /= std::pow(f / b, 16) + 1;
    // Summing the phase step by step keeps the sine continuous while f changes.
    phi += 2 * pi * f / rate;
    out[i] = static_cast<int16_t>(round_to_int(w * 32767 * std::sin(phi)));
  }
  for (int i = count < 0 ? 0 : count; i < n; ++i) out[i] = 0;
}

bool is_power_of_two(int n) { return n >= 2 && (n & (n - 1)) == 0; }

bool flat_noise(int16_t* out, int n, unsigned seed) {
  constexpr double pi = std::numbers::pi;
  if (!is_power_of_two(n)) return false;
  plat::srand(seed);
  std::vector<float> x(static_cast<size_t>(n) + 2, 0.0f);
  x[0] = 1;
  for (int j = 1; j < n / 2; ++j) {
    const double theta = plat::rand() * 2 * pi / 32767;
    x[2 * j] = static_cast<float>(std::cos(theta));
    x[2 * j + 1] = static_cast<float>(std::sin(theta));
  }
  // The bins at 0 Hz and rate / 2 of a real signal must be real, so these two get no random phase.
  x[n] = 1;
  fsst(x.data(), n);
  double sum = 0, sum2 = 0;
  for (int k = 0; k < n; ++k) {
    sum += x[k];
    sum2 += static_cast<double>(x[k]) * x[k];
  }
  // The mean is removed from the variance only; the samples keep it.
  const double var = (sum2 - sum * sum / n) / n;
  const double sigma = var > 0 ? std::sqrt(var) : 0;
  for (int k = 0; k < n; ++k) {
    // A value of 5 sigma would become 40959 and is cut to 32767 below.
    int v = sigma > 0 ? round_to_int(32767 / 4.0 / sigma * x[k]) : 0;
    if (v > 32767) v = 32767;
    if (v < -32767) v = -32767;
    out[k] = static_cast<int16_t>(v);
  }
  return true;
}
