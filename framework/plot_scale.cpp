/*
 * Picks round steps, ranges and units for plot axes by comparing the scale with fixed thresholds.
 * The functions keep no state; amplitude_step alone writes to its arguments, and its int form runs
 * the double one.
 */
#include "framework/plot_scale.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace plot_scale {

// The factors are 1, 2 or 5 times a power of ten, chosen to keep ticks from 0.8 W to 2 W pixels
// apart; outside the table the result is W or x itself. On 1024 pixels W is 10 (whole division),
// and x = 3 gives 5 * 3 = 15.
double tick_pixel_step(double x, int screen_width) {
  const double W = screen_width / 100;
  if (x < 0.001 * W) return W;
  if (x < 0.002 * W) return 1000 * x;
  if (x < 0.004 * W) return 500 * x;
  if (x < 0.01 * W) return 200 * x;
  if (x < 0.02 * W) return 100 * x;
  if (x < 0.04 * W) return 50 * x;
  if (x < 0.1 * W) return 20 * x;
  if (x < 0.2 * W) return 10 * x;
  if (x < 0.4 * W) return 5 * x;
  if (x < W) return 2 * x;
  if (x < 2 * W) return x;
  if (x < 4 * W) return 0.5 * x;
  if (x < 10 * W) return 0.2 * x;
  if (x < 20 * W) return 0.1 * x;
  if (x < 40 * W) return 0.05 * x;
  return x;
}

// With n = 100, scale = 0.0237 and u = 1, d is 2.37 and m is 2.4, so the step is 0.5, n rises to
// 102 and scale becomes 2.4174. Put the per-count scale back before calling again.
double amplitude_step(double* scale, double* n, double u) {
  const double d = *n * *scale * u;
  const double f = std::pow(10.0, std::floor(std::log10(std::max(d, 1e-38))));
  // The mantissa rounded up to one decimal (a hair of tolerance keeps 2.0 from becoming 2.1).
  const double m = std::ceil(d / f * 10.0 - 1e-9) / 10.0;
  const double step = f * (m > 5 ? 1.0 : m > 2 ? 0.5 : 0.2);
  const double per_count = *scale * u;
  if (per_count > 0 && std::isfinite(per_count)) {
    const double target = f * m;
    double k = std::max(*n, std::ceil(target / per_count));
    // The smallest that reaches it: the quotient's rounding is off by a count at most.
    for (int i = 0; i < 4 && k > *n && (k - 1) * per_count >= target; ++i) k -= 1;
    for (int i = 0; i < 4 && k * per_count < target; ++i) k += 1;
    *n = k;
  }
  *scale = *n * *scale;
  return step;
}

double amplitude_step(double* scale, int* n, double u) {
  double k = *n;
  const double step = amplitude_step(scale, &k, u);
  *n = static_cast<int>(std::min<double>(k, INT_MAX));
  return step;
}

// With 8-pixel characters and 4 digits, l is 32; b = 20 then gives step 5, labels 100 pixels
// apart.
double label_step(double b, int char_width, int digits) {
  const double l = static_cast<double>(char_width) * digits;
  if (b < 0.05 * l) return 100;
  if (b < 0.1 * l) return 50;
  if (b < 0.25 * l) return 20;
  if (b < 0.5 * l) return 10;
  if (b < l) return 5;
  if (b < 2.5 * l) return 2;
  const double o = static_cast<double>(char_width) * (digits + 2);
  if (b < 5 * o) return 1;
  if (b < 10 * o) return 0.5;
  if (b < 25 * o) return 0.2;
  return 0.1;
}

amplitude_unit unit_for(double x) {
  amplitude_unit u{1.0, 1, 0};
  if (x < 1) {
    u.factor = 1000;
    u.magnitude = 0;
  } else if (x >= 1000) {
    u.factor = 0.001;
    u.magnitude = 2;
  }
  // Decimals follow the scaled value: x = 2500 gives v = 2.5 and one decimal.
  const double v = x * u.factor;
  u.decimals = v < 1 ? 2 : v < 10 ? 1 : 0;
  return u;
}

}  // namespace plot_scale
