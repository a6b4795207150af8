/*
 * Computes the impedance of a closed tube from the air at its temperature, the loss and phase per
 * cm, and the wave reflected at its end. cavity_impedance combines propagation and model_zc, which
 * both switch on the cavity model. The functions share no state.
 */
#include "dsp/tube.h"

#include <cmath>

namespace acoustic {
namespace {
constexpr double pi = 3.14159265358979323846;
}

air air_at(double temp_c) {
  const double dt = temp_c - 26.85;
  return {34723.0 * (1 + 0.00166 * dt), 0.0011769 * (1 - 0.00335 * dt),
          0.0001846 * (1 + 0.0025 * dt)};
}

double speed_of_sound(double temp_c) { return air_at(temp_c).c; }

double tube_z0(const tube& t) {
  const air a = air_at(t.temperature);
  const double r = t.diameter / 2;
  return a.rho * a.c / (pi * r * r);
}

double model_zc(const tube& t) {
  const double r = t.diameter / 2;
  return t.model == tube_model::simple ? 40.248 / (pi * r * r) : tube_z0(t);
}

cplx propagation(double f, const tube& t) {
  const double w = 2 * pi * f;
  double alpha, beta;
  if (t.model == tube_model::simple) {
    alpha = 0.003;
    beta = w / 34400.0;
  } else {
    const air a = air_at(t.temperature);
    const double s = (t.diameter / 2) * std::sqrt(a.rho * w / a.mu);
    const double k0 = w / a.c;
    alpha = k0 * (1.045 / s + 1.08 / (s * s) + 0.75 / (s * s * s));
    beta = k0 * (1 + 1.045 / s);
  }
  return {alpha + t.alpha_extra, beta + t.beta_extra};
}

cplx cavity_impedance(double f, double length, const tube& t) {
  if (length == 0) return tube_z0(t);
  const double zc = model_zc(t);
  // Has to precede propagation, whose lossy branch divides by s, which is 0 at f = 0.
  if (f <= 0) return zc;
  // The factor 2 covers the way to the end and back.
  const cplx g = t.reflection * std::exp(-2.0 * length * propagation(f, t));
  return zc * (1.0 + g) / (1.0 - g);
}

resonances cavity_resonances(double length, double c) {
  if (length <= 0) return {0, 0};
  return {c / (4 * length), c / (2 * length)};
}

}  // namespace acoustic
