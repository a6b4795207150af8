/*
 * Converts amplitudes and powers to dB, with floors that keep zero away from the logarithm.
 */
#include "dsp/spectrum_db.h"

#include <algorithm>
#include <cmath>

double db20(double x) { return x < 1e-39 ? -800.0 : 20.0 * std::log10(x); }

int16_t db16(double power, double offset) {
  const double v = 10.0 * std::log10(std::max(1e-20, power)) + offset + 0.5;
  // A NaN power became 1e-20 above; a NaN offset ends here.
  if (std::isnan(v)) return -200;
  return static_cast<int16_t>(std::clamp(std::trunc(v), -32768.0, 32767.0));
}
