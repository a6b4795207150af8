// Air and the closed-tube model that the probe calibrations of both programs fit cavities
// with. Units are cgs throughout: cm, g, s, acoustic ohms (dyn s / cm^5); temperatures in
// deg C; frequencies in Hz.
#pragma once
#include <complex>

namespace acoustic {

using cplx = std::complex<double>;

// Air at a temperature: speed of sound (cm/s), density (g/cm^3), viscosity (poise).
struct air {
  double c, rho, mu;
};
air air_at(double temp_c);
// 34723 (1 + 0.00166 (T - 26.85)) cm/s.
double speed_of_sound(double temp_c);

// The cavity model of the emission averager's "Z_cav" choice: 0 the lossy tube (the only
// one the threshold program has), 1 a simple tube of fixed loss and sound speed.
enum class tube_model { lossy = 0, simple = 1 };

// What the model needs of a tube beside its length. The last three are the extra
// parameters an iteration may fit: `reflection` is the emission averager's end reflection
// R ("Length+R"); `alpha_extra` and `beta_extra` are the threshold program's two loss
// corrections p1, p2 (its "Src.Rfl." iteration), added per cm to the attenuation and phase
// constants. Their neutral values (1, 0, 0) give the plain closed tube.
struct tube {
  double diameter = 0.8;    // cm
  double temperature = 25;  // deg C
  tube_model model = tube_model::lossy;
  double reflection = 1.0;
  double alpha_extra = 0;  // Np per cm
  double beta_extra = 0;   // rad per cm
};

// Characteristic impedance rho c / (pi r^2) of the tube (r = D / 2) at its temperature,
// whatever the cavity model: the reference of the load-side quantities.
double tube_z0(const tube& t);

// Attenuation alpha (Np/cm) and phase constant beta (rad/cm) as alpha + j beta, with the
// extra losses added, and the model's characteristic impedance Zc (the simple model's is
// 40.248 / (pi r^2)). Frequencies at or below 0 give alpha = beta = 0 for the simple model
// and no propagation term is defined for the lossy one there: see cavity_impedance.
cplx propagation(double f, const tube& t);
double model_zc(const tube& t);

// Input impedance of a closed tube of length L (cm):
//   G = R exp(-2 L (alpha + j beta)),  Z = Zc (1 + G) / (1 - G),
// which is Zc coth(L (alpha + j beta)) when R = 1. L = 0 gives tube_z0 (a cavity of no
// length is taken as the bare tube); f <= 0 gives Zc, the formula's limit for the lossy
// tube (no bin 0 is ever fitted).
cplx cavity_impedance(double f, double length, const tube& t);

// First impedance zero (quarter wave) and first peak (half wave) of a closed tube of
// length L at sound speed c: c / (4 L) and c / (2 L), Hz; 0 and 0 for L <= 0.
struct resonances {
  double fz, fp;
};
resonances cavity_resonances(double length, double c);

}  // namespace acoustic
