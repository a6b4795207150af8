// The acoustics of the virtual probe, in cgs units (cm, g, s; acoustic ohms), levels in
// dB re 20 uPa. The tube model is the one the programs' cavity calibration uses, so a
// Thevenin calibration in these cavities recovers the sources exactly; everything else
// (sources, eardrum, leak, radiation, microphone, converter filter) is smooth, passive
// and causal, so that every response is short and can be realised as a short FIR.
#pragma once
#include <complex>
#include <vector>

#include "platform/probe/config.h"

namespace plat::probe {

using cplx = std::complex<double>;

constexpr double p_ref = 2e-5;  // Pa

// Air at a temperature in deg C: speed of sound (cm/s), density (g/cm^3), viscosity (poise).
struct air {
  double c, rho, mu;
};
air air_at(double temp_c);

// Characteristic impedance rho c / (pi r^2) of a tube of this diameter.
double tube_z0(double diameter, double temp_c);
// Propagation constant alpha + j beta (per cm) of the lossy tube at frequency f.
cplx tube_gamma(double f, double diameter, double temp_c);
// Input impedance of a closed tube of length L (the lossy-tube model, end reflection 1).
cplx cavity_impedance(double f, double length, double diameter, double temp_c);
// Input impedance of a tube of length L ending in the impedance z_end.
cplx tube_input_impedance(double f, double length, double diameter, double temp_c, cplx z_end);
// Eardrum: resistance + inertance + compliance of the given equivalent volume, in series.
cplx eardrum_impedance(double f, const config& cfg);
// Radiation impedance of the probe tip into open air (unflanged end of that diameter).
cplx radiation_impedance(double f, double diameter, double temp_c);
// A leak of the fit: a narrow vent (viscous resistance and inertance) to the outside.
cplx leak_impedance(double f, const config& cfg);

// The acoustic load the probe tip sees, with the leak in parallel when there is one.
// Loads: "ear", "cavity", "open".
cplx load_impedance(double f, const config& cfg);

// Thevenin source s (0: output channel 0, 1: output channel 1): pressure per volt (Pa/V)
// and source impedance (acoustic ohms), each as seen at the probe tip with the other
// source silent.
cplx source_pressure(int s, double f, const config& cfg);
cplx source_impedance(int s, double f, const config& cfg);
// Ps Z / (Zs + Z): the pressure per volt of source s at the microphone.
cplx thevenin_pressure(int s, double f, const config& cfg);

// The converters' anti-alias filter: a linear-phase FIR of 2 half + 1 taps (Kaiser window,
// cut-off 0.45 of the rate), flat to 1e-5 up to 0.4 of the rate. Its group delay of `half`
// frames is part of the card's latency. taps[i] is the tap at offset i - half.
std::vector<double> converter_taps(int half);
// Its (real) response at f for a rate.
double converter_response(const std::vector<double>& taps, double f, double rate);

// The microphone's response (relative to its sensitivity) at f, as realised at this rate.
cplx mic_response(double f, double rate, const config& cfg);
// Biquad coefficients of that response: b0 b1 b2 a1 a2 (a0 = 1).
void mic_biquad(double rate, const config& cfg, double coef[5]);

}  // namespace plat::probe
