// Calibration files of the threshold program made from the virtual probe's physics
// (platform/probe/physics.h) instead of a recording: the sums a run would have summed for a
// pressure per volt, written with the program's own writers. The probe's tests and the
// benchmark of the Thevenin computation share them.
#pragma once
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "dsp/fft.h"
#include "dsp/thevenin.h"
#include "platform/probe/physics.h"
#include "vesk/calfiles.h"
#include "vesk/settings.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"

namespace probe_files {

using cplx = std::complex<double>;

inline double bin_hz() { return static_cast<double>(vesk::rate) / vesk::npts; }

// The pressure per volt of the probe's source 0 in a load, per bin 0 .. npts / 2 (0 at DC
// and at the Nyquist bin, which a recording never holds).
template <class Z>
acoustic::spectrum pressure_in(const plat::probe::config& cfg, Z&& load) {
  const int nb = vesk::npts / 2;
  acoustic::spectrum p(static_cast<size_t>(nb) + 1, 0.0);
  for (int k = 1; k < nb; ++k) {
    const double f = k * bin_hz();
    const cplx z = load(f);
    p[k] = plat::probe::source_pressure(0, f, cfg) * z /
           (plat::probe::source_impedance(0, f, cfg) + z);
  }
  return p;
}

inline acoustic::spectrum in_cavity(const plat::probe::config& cfg, double length) {
  return pressure_in(cfg, [&](double f) {
    return plat::probe::cavity_impedance(f, length, cfg.cavity_diameter, cfg.temperature);
  });
}

// The summed response of `count` buffers of `sweeps` sweeps to the stimulus in stim_copy at
// the working attenuation, for a pressure p per volt (npts a power of two).
inline std::vector<float> sums_of(const acoustic::spectrum& p, int count, int sweeps) {
  using namespace vesk;
  const int n = npts;
  std::vector<float> s(static_cast<size_t>(n) + 2, 0.0f), x(s.size(), 0.0f);
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = stim_copy[i];
  fast(s.data(), n);
  const double scale = static_cast<double>(count) * sweeps * working_sensitivities.MP *
                       working_sensitivities.AD * std::pow(10.0, -attenuation / 20.0) /
                       working_sensitivities.DA1;
  for (int k = 1; k < n / 2 && k < static_cast<int>(p.size()); ++k) {
    const cplx v = p[static_cast<size_t>(k)] * cplx(s[2 * k], s[2 * k + 1]) * scale;
    x[2 * static_cast<size_t>(k)] = static_cast<float>(v.real());
    x[2 * static_cast<size_t>(k) + 1] = static_cast<float>(v.imag());
  }
  fsst(x.data(), n);
  x.resize(static_cast<size_t>(n));
  return x;
}

// A calibration file with one set (4 buffers of 5 sweeps) per pressure; 1 written.
inline int write_cal(const std::string& path, const char* signature,
                     const std::vector<acoustic::spectrum>& p) {
  constexpr int count = 4, sweeps = 5;
  vesk::working_sweeps = sweeps;
  int ok = vesk::create_cal(path.c_str(), signature, static_cast<int>(p.size()));
  for (const acoustic::spectrum& s : p) ok &= vesk::write_cal_set(count, sums_of(s, count, sweeps).data());
  return ok & vesk::end_cal("03-Mar-26", 10);
}

// The probe's source 0 as a THS would hold it (no converters, no delay), bins 0 .. nb.
inline acoustic::thevenin_source source_of(const plat::probe::config& cfg) {
  acoustic::thevenin_source s;
  for (int k = 0; k <= vesk::npts / 2; ++k) {
    const double f = k * bin_hz();
    s.ps.push_back(k ? plat::probe::source_pressure(0, f, cfg) : cplx(1e-20));
    s.zs.push_back(k ? plat::probe::source_impedance(0, f, cfg) : cplx(100));
    s.px.push_back(0);
  }
  return s;
}

}  // namespace probe_files
