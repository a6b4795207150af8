/*
 * Computes the analog side as complex responses at one frequency per call, with no stored state.
 * The load at the probe tip is built first from the tube, eardrum, radiation and leak terms;
 * thevenin_pressure() then divides a source's open-circuit pressure between that load and the
 * source's own impedance. The converter filter and the microphone are different: they are sampled
 * filters, so their responses are evaluated from the coefficients themselves. The impedance terms
 * raise very low frequencies to f_min, which keeps their divisions finite.
 */
#include "platform/probe/physics.h"

#include <cmath>

namespace plat::probe {
namespace {

const cplx j1(0.0, 1.0);

// Analog second-order sections evaluated on the j-omega axis.
cplx highpass2(cplx s, double w0, double q) { return s * s / (s * s + s * (w0 / q) + w0 * w0); }
cplx lowpass2(cplx s, double w0, double q) { return w0 * w0 / (s * s + s * (w0 / q) + w0 * w0); }
// At w0 the s^2 and w0^2 terms cancel and the ratio is a^2, which is why the decibels are divided
// by 40: 6 dB gives a = 1.413 and a gain of 1.995. Far from w0 the gain returns to 1.
cplx peak2(cplx s, double w0, double q, double gain_db) {
  const double a = std::pow(10.0, gain_db / 40.0);
  return (s * s + s * (a * w0 / q) + w0 * w0) / (s * s + s * (w0 / (a * q)) + w0 * w0);
}

// Sums the power series, forming each term from the one before, and stops once a term is too small
// to change a double.
double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 60; ++k) {
    term *= (x / (2.0 * k)) * (x / (2.0 * k));
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

// Below this the frequency-dependent terms would divide by zero; the loads are then
// compliances of practically infinite impedance.
constexpr double f_min = 1e-3;

}  // namespace

// Linear fits around 26.85 deg C, where dt is 0 and the leading factors come out unchanged; 10
// degrees above, c is 34723 * 1.0166 = 35299 cm/s.
air air_at(double t) {
  const double dt = t - 26.85;
  return {34723.0 * (1 + 0.00166 * dt), 0.0011769 * (1 - 0.00335 * dt),
          0.0001846 * (1 + 0.0025 * dt)};
}

double tube_z0(double diameter, double temp_c) {
  const air a = air_at(temp_c);
  const double r = diameter / 2;
  return a.rho * a.c / (M_PI * r * r);
}

// s compares the radius with the viscous boundary layer, and the losses are a series in 1/s, meant
// for tubes wide against that layer. With s = 10, alpha is 0.116 k0 and beta 1.1045 k0.
cplx tube_gamma(double f, double diameter, double temp_c) {
  const air a = air_at(temp_c);
  const double w = 2 * M_PI * std::max(f, f_min);
  const double r = diameter / 2;
  const double s = r * std::sqrt(a.rho * w / a.mu);
  const double k0 = w / a.c;
  const double alpha = k0 * (1.045 / s + 1.08 / (s * s) + 0.75 / (s * s * s));
  const double beta = k0 * (1 + 1.045 / s);
  return {alpha, beta};
}

// g is the wave's round trip to the closed end and back. It tends to 1 as the frequency falls, so
// the denominator relies on the f_min floor inside tube_gamma().
cplx cavity_impedance(double f, double length, double diameter, double temp_c) {
  const double zc = tube_z0(diameter, temp_c);
  const cplx g = std::exp(-2.0 * tube_gamma(f, diameter, temp_c) * length);
  return zc * (1.0 + g) / (1.0 - g);
}

// With zero length t is 0 and z_end is returned; a very large z_end gives zc / t, the closed tube.
cplx tube_input_impedance(double f, double length, double diameter, double temp_c,
                          cplx z_end) {
  const double zc = tube_z0(diameter, temp_c);
  const cplx t = std::tanh(tube_gamma(f, diameter, temp_c) * length);
  return zc * (z_end + zc * t) / (zc + z_end * t);
}

// The inertance m is derived from the compliance so that the two reactances cancel at
// drum_resonance, leaving only drum_resistance there.
cplx eardrum_impedance(double f, const config& cfg) {
  const air a = air_at(cfg.temperature);
  const double w = 2 * M_PI * std::max(f, f_min);
  const double c = cfg.drum_volume / (a.rho * a.c * a.c);
  const double wr = 2 * M_PI * cfg.drum_resonance;
  const double m = 1 / (wr * wr * c);
  return cfg.drum_resistance + j1 * (w * m - 1 / (w * c));
}

// A mass-like reactance in parallel with the tube's own characteristic impedance: nearly pure
// inertance at low ka, approaching tube_z0() at high ka.
cplx radiation_impedance(double f, double diameter, double temp_c) {
  const air a = air_at(temp_c);
  const double ka = 2 * M_PI * std::max(f, f_min) / a.c * diameter / 2;
  const cplx x = j1 * (0.6133 * ka);
  return tube_z0(diameter, temp_c) * x / (1.0 + x);
}

// Needs a leak diameter above zero. The resistance goes with 1 / r^4, so halving the diameter
// makes it 16 times larger; 1.7 r lengthens the vent for the air moving at its ends.
cplx leak_impedance(double f, const config& cfg) {
  const air a = air_at(cfg.temperature);
  const double r = cfg.leak_diameter / 2;
  const double w = 2 * M_PI * std::max(f, f_min);
  const double res = 8 * a.mu * cfg.leak_length / (M_PI * r * r * r * r);
  const double mass = a.rho * (cfg.leak_length + 1.7 * r) / (M_PI * r * r);
  return res + j1 * (w * mass);
}

cplx load_impedance(double f, const config& cfg) {
  cplx z;
  if (cfg.load == "cavity")
    z = cavity_impedance(f, cfg.cavity_length, cfg.cavity_diameter, cfg.temperature);
  else if (cfg.load == "open")
    z = radiation_impedance(f, cfg.cavity_diameter, cfg.temperature);
  else
    z = tube_input_impedance(f, cfg.ear_length, cfg.ear_diameter, cfg.temperature,
                             eardrum_impedance(f, cfg));
  // Zero means a sealed fit, and must skip leak_impedance(), which divides by the radius.
  if (cfg.leak_diameter > 0) {
    const cplx zl = leak_impedance(f, cfg);
    z = z * zl / (z + zl);
  }
  return z;
}

cplx source_pressure(int s, double f, const config& cfg) {
  const source_params& p = cfg.source[s & 1];
  const cplx sj = j1 * (2 * M_PI * f);
  return p.gain * highpass2(sj, 2 * M_PI * 200, 0.55) *
         peak2(sj, 2 * M_PI * p.resonance, 1.2, 6.0) * lowpass2(sj, 2 * M_PI * 14000, 0.7);
}

cplx source_impedance(int s, double f, const config& cfg) {
  const source_params& p = cfg.source[s & 1];
  return p.resistance + j1 * (2 * M_PI * f * p.inertance);
}

// The early return gives the limit at zero frequency, where the source's high-pass passes nothing.
cplx thevenin_pressure(int s, double f, const config& cfg) {
  if (f <= 0) return 0;
  const cplx z = load_impedance(f, cfg);
  return source_pressure(s, f, cfg) * z / (source_impedance(s, f, cfg) + z);
}

// A half length of 0 is a plain pass-through, handled apart because the window position divides by
// half.
std::vector<double> converter_taps(int half) {
  std::vector<double> taps(2 * half + 1, 0.0);
  if (half == 0) {
    taps[0] = 1;
    return taps;
  }
  const double fc = 0.45, beta = 10.06;
  double sum = 0;
  for (int i = -half; i <= half; ++i) {
    const double x = 2 * fc * i;
    const double sinc = i == 0 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
    const double r = static_cast<double>(i) / half;
    const double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / bessel_i0(beta);
    taps[i + half] = 2 * fc * sinc * w;
    sum += taps[i + half];
  }
  // Dividing by the sum makes the gain at zero frequency 1 whatever the window cut off.
  for (double& t : taps) t /= sum;
  return taps;
}

// Relies on an odd number of symmetric taps: each pair at +i and -i adds up to a cosine, so only
// the upper half is read and the delay drops out.
double converter_response(const std::vector<double>& taps, double f, double rate) {
  const int half = static_cast<int>(taps.size() / 2);
  const double w = 2 * M_PI * f / rate;
  double r = taps[half];
  for (int i = 1; i <= half; ++i) r += 2 * taps[half + i] * std::cos(w * i);
  return r;
}

// Bilinear transform of a resonant low-pass, with k prewarped so that the resonance stays at f0.
// The 0.45 cap keeps the tangent's argument below pi / 2. At 48 kHz, k equals w0, giving b =
// 0.375, 0.75, 0.375 and a = 0, 0.5, so the gain at zero frequency is 1.5 / 1.5 = 1.
void mic_biquad(double rate, const config& cfg, double c[5]) {
  if (!cfg.mic_peaked) {
    c[0] = 1;
    c[1] = c[2] = c[3] = c[4] = 0;
    return;
  }
  const double f0 = std::min(12000.0, 0.45 * rate), q = 1.5;
  const double w0 = 2 * M_PI * f0;
  const double k = w0 / std::tan(w0 / (2 * rate));
  const double d = k * k + k * w0 / q + w0 * w0;
  c[0] = w0 * w0 / d;
  c[1] = 2 * c[0];
  c[2] = c[0];
  c[3] = 2 * (w0 * w0 - k * k) / d;
  c[4] = (k * k - k * w0 / q + w0 * w0) / d;
}

cplx mic_response(double f, double rate, const config& cfg) {
  double c[5];
  mic_biquad(rate, cfg, c);
  const cplx z1 = std::exp(-j1 * (2 * M_PI * f / rate));
  return (c[0] + c[1] * z1 + c[2] * z1 * z1) / (1.0 + c[3] * z1 + c[4] * z1 * z1);
}

}  // namespace plat::probe
