// Helper of the numpy checks and the end-to-end cases of the threshold program.
//   spectrum: reads "npts rate sweeps count ad mp divisor notch_lo notch_hi phase_f
//     phase_prev level_f khz range per_hz", then npts lines "a b stim" (two float sums and a
//     16-bit stimulus) from standard input, runs the spectrum routines and the statistics on
//     them and prints their results, one value a line, tagged (see below).
//   sweep SETTINGS NPTS RATE ATTEN: what the virtual probe (its settings file) puts out at
//     the microphone for the calibration sweep of the fit check: "AD i volts" per sample of
//     one period, the steady state.
//   tone SETTINGS NPTS RATE F LEVEL DA LS CHANNEL: the probe's truth for the tone of that
//     level made with those sensitivities, the amplitude worked out here: "SPL", "MIC_RMS",
//     "OUT_RMS", "GAIN" (|pressure per volt| of the source at f) and the converters' own
//     counts per volt "AD_CARD", "DA_CARD".
//   source SETTINGS NPTS RATE: the probe's Thevenin source 1 as a recording through the
//     card sees it, per bin k = 1 .. NPTS/2 - 1 at f = k RATE / NPTS: "S k f" and the source
//     pressure (Pa per volt, with the converters' filter and the card's latency as a delay)
//     and impedance, each as real and imaginary part; "LAT" the latency in frames.
//   load SETTINGS NPTS RATE: the impedance of the load the probe sits in, "Z k f re im".
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

#include "platform/probe/model.h"
#include "platform/probe/physics.h"
#include "platform/vcard.h"
#include "vesk/layout.h"
#include "vesk/plots.h"
#include "vesk/settings.h"
#include "vesk/spectrum.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"
#include "vesk/tone.h"

namespace {

using namespace vesk;

int spectrum_mode_run() {
  int count, khz, range, per_hz;
  double ad, mp, divisor, lo, hi, phase_f, phase_prev, level_f;
  if (!(std::cin >> npts >> rate >> recorded_buffers >> count >> ad >> mp >> divisor >> lo >> hi >>
        phase_f >> phase_prev >> level_f >> khz >> range >> per_hz))
    return 3;
  std::vector<float> a(npts), b(npts);
  std::vector<int16_t> stim(npts);
  for (int i = 0; i < npts; ++i) {
    int s;
    if (!(std::cin >> a[i] >> b[i] >> s)) return 4;
    stim[i] = static_cast<int16_t>(s);
  }
  working_sensitivities.AD = static_cast<float>(ad);
  working_sensitivities.MP = static_cast<float>(mp);
  set_plot_sensitivities(ad, mp);
  attenuation_divisor = static_cast<float>(divisor);

  const int half = response_spectrum(a.data(), count, 1);
  std::printf("N %d\n", fft_size);
  for (int k = 0; k < half; ++k)
    std::printf("P %d %.9g %.9g %.9g\n", k, spec_work[2 * k], spec_work[2 * k + 1],
                spec_amplitudes[k]);
  std::printf("NOTCH %.9g\n", notch_frequency(lo, hi));
  std::printf("PHASE %.9g\n", unwrapped_phase(phase_f, phase_prev));
  std::printf("LEV %.9g\n", spectrum_level_db(level_f));
  transfer_record rec;
  rec.count = half;
  rec.rate = rate;
  rec.data.assign(spec_amplitudes, spec_amplitudes + half);
  spectrum_plot(khz, range, per_hz, 15, 1);
  const double shown = std::trunc(khz * (static_cast<double>(half) / rate) * 1000 + 0.5);
  const int values = static_cast<int>(std::min<double>(shown, half / 2));
  for (int j = 0; j < values; ++j)
    std::printf("V %d %d\n", j, reinterpret_cast<const int16_t*>(spec_work)[j]);

  float_spectrum(a.data(), count);
  std::vector<float> complex_bins(static_cast<size_t>(fft_size) + 2);
  scaled_spectrum(complex_bins.data(), half);
  for (int i = 0; i < std::min(2 * half, fft_size); ++i) std::printf("C %d %.9g\n", i, complex_bins[i]);
  std::printf("U %.9g\n", to_power_units(1.0));
  sum_spectrum(a.data(), b.data(), 1, count);
  for (int k = 0; k < half; ++k) std::printf("SP %d %.9g\n", k, spec_work[2 * k]);
  sum_spectrum(a.data(), b.data(), 0, count);
  for (int k = 0; k < half; ++k) std::printf("SM %d %.9g\n", k, spec_work[2 * k]);
  spectrum_int16(stim.data(), 1);
  for (int k = 0; k < half; ++k)
    std::printf("S %d %.9g %.9g\n", k, spec_work[2 * k], spec_work[2 * k + 1]);
  std::copy(stim.begin(), stim.end(), stim_copy);
  source_transfer(&rec);
  for (int k = 0; k < half; ++k) std::printf("T %d %.9g\n", k, rec.data[k]);

  std::vector<float> w(a);
  current_panel = &response_panel;
  plot_waveform(recorded_buffers, w.data(), npts, 1, 0);
  const waveform_statistics& s = waveform_stats;
  std::printf("W %.9g %.9g %.9g %.9g %.9g\n", s.pp, s.rms, s.max, s.min, s.mean);
  w = a;
  plot_waveform(recorded_buffers, w.data(), npts, 1, 1);
  std::printf("WM %.9g %.9g %.9g %.9g %.9g\n", s.pp, s.rms, s.max, s.min, s.mean);
  level_stats(recorded_buffers, a.data(), npts);
  const level_values& l = last_levels;
  std::printf("L %.9g %.9g %.9g %.9g %.9g\n", l.rms, l.max, l.min, l.mean, l.pp);
  return 0;
}

// The probe of the settings file, started at the rate as a device open starts it.
plat::probe::model* probe_at(const char* settings, int hz, plat::vcard::converters* conv) {
  plat::vcard::set_settings_path(settings);
  plat::vcard::setup s = plat::vcard::open_card();
  for (const std::string& e : s.errors) std::fprintf(stderr, "%s\n", e.c_str());
  auto* m = dynamic_cast<plat::probe::model*>(s.side);
  if (!m) return nullptr;
  m->start(hz, s.conv);
  *conv = s.conv;
  return m;
}

// D/A volts of 16-bit stimulus words as the transfer layer puts them out (65537 per unit
// into a 32-bit code).
double word_volts(int16_t x, double full_scale) {
  return static_cast<double>(x) * 65537.0 / 2147483648.0 * full_scale;
}

int sweep_mode_run(char** argv) {
  npts = std::atoi(argv[3]);
  rate = std::atoi(argv[4]);
  if (npts < 2 || npts > buffer_capacity || rate <= 0) return 3;
  plat::vcard::converters conv;
  plat::probe::model* probe = probe_at(argv[2], rate, &conv);
  if (!probe) return 5;
  if (make_stim("~lsw", stim_copy) != npts) return 6;
  attenuation = static_cast<float>(std::atof(argv[5]));
  set_attenuation();
  std::vector<double> da(2 * static_cast<size_t>(npts), 0.0);
  for (int i = 0; i < npts; ++i) da[2 * i] = word_volts(stim_buf[i], conv.da_volts[0]);
  const plat::probe::steady_state t = probe->truth(da.data(), 2, npts);
  for (int i = 0; i < npts; ++i) std::printf("AD %d %.12g\n", i, t.volts[i]);
  return 0;
}

int tone_mode_run(char** argv) {
  const int n = std::atoi(argv[3]);
  const int hz = std::atoi(argv[4]);
  const double f = std::atof(argv[5]), level = std::atof(argv[6]);
  const double da_sens = std::atof(argv[7]), ls = std::atof(argv[8]);
  const int channel = std::atoi(argv[9]) ? 1 : 0;
  if (n < 2 || hz <= 0) return 3;
  plat::vcard::converters conv;
  plat::probe::model* probe = probe_at(argv[2], hz, &conv);
  if (!probe) return 5;
  double amp = std::pow(10.0, level / 20) * 2e-5 * std::numbers::sqrt2 * da_sens * ls;
  amp = std::fmin(std::fmax(amp, 1.0), 32767.0);
  std::vector<double> da(2 * static_cast<size_t>(n), 0.0);
  double out2 = 0;
  for (int i = 0; i < n; ++i) {
    const auto x = static_cast<int16_t>(std::lround(amp * std::sin(2 * std::numbers::pi * f * i / hz)));
    da[2 * i + channel] = word_volts(x, conv.da_volts[channel]);
    out2 += da[2 * i + channel] * da[2 * i + channel];
  }
  const plat::probe::steady_state t = probe->truth(da.data(), 2, n);
  const std::vector<double> p = t.total();
  const int k = static_cast<int>(std::lround(f * n / hz));
  std::complex<double> bin = 0;
  double mean = 0, v2 = 0;
  for (int i = 0; i < n; ++i) {
    bin += p[i] * std::polar(1.0, -2 * std::numbers::pi * k * i / n);
    mean += t.volts[i];
  }
  mean /= n;
  for (int i = 0; i < n; ++i) v2 += (t.volts[i] - mean) * (t.volts[i] - mean);
  const double p_rms = std::abs(bin) / (n / 2.0) / std::numbers::sqrt2;
  std::printf("SPL %.9g\n", 20 * std::log10(p_rms / 2e-5));
  std::printf("MIC_RMS %.9g\n", std::sqrt(v2 / n));
  std::printf("OUT_RMS %.9g\n", std::sqrt(out2 / n));
  std::printf("GAIN %.9g\n", std::abs(probe->response(channel, f)));
  std::printf("AD_CARD %.9g\n", std::ldexp(1.0, 23) / conv.ad_volts[0]);
  std::printf("DA_CARD %.9g\n", 2147483648.0 / 65537.0 / conv.da_volts[channel]);
  return 0;
}

// The source or the load of the probe of the settings file, per bin.
int acoustics_mode_run(char** argv, bool source) {
  const int n = std::atoi(argv[3]);
  const int hz = std::atoi(argv[4]);
  if (n < 4 || hz <= 0) return 3;
  plat::vcard::converters conv;
  plat::probe::model* probe = probe_at(argv[2], hz, &conv);
  if (!probe) return 5;
  const std::shared_ptr<const plat::probe::design> d = probe->current();
  if (source) std::printf("LAT %d\n", conv.latency);
  for (int k = 1; k < n / 2; ++k) {
    const double f = static_cast<double>(k) * hz / n;
    if (source) {
      const std::complex<double> delay = std::polar(1.0, -2 * std::numbers::pi * f * conv.latency / hz);
      const std::complex<double> ps = plat::probe::source_pressure(0, f, d->cfg) *
                                      plat::probe::converter_response(d->conv_taps, f, hz) * delay;
      const std::complex<double> zs = plat::probe::source_impedance(0, f, d->cfg);
      std::printf("S %d %.9g %.12g %.12g %.12g %.12g\n", k, f, ps.real(), ps.imag(), zs.real(),
                  zs.imag());
    } else {
      const std::complex<double> z = plat::probe::load_impedance(f, d->cfg);
      std::printf("Z %d %.9g %.12g %.12g\n", k, f, z.real(), z.imag());
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vesk::set_defaults();
  vesk::alloc_buffers();
  if (argc == 2 && std::strcmp(argv[1], "spectrum") == 0) return spectrum_mode_run();
  if (argc == 6 && std::strcmp(argv[1], "sweep") == 0) return sweep_mode_run(argv);
  if (argc == 10 && std::strcmp(argv[1], "tone") == 0) return tone_mode_run(argv);
  if (argc == 5 && std::strcmp(argv[1], "source") == 0) return acoustics_mode_run(argv, true);
  if (argc == 5 && std::strcmp(argv[1], "load") == 0) return acoustics_mode_run(argv, false);
  std::fprintf(stderr, "usage: vesk_tool spectrum | sweep SETTINGS NPTS RATE ATTEN | "
                       "tone SETTINGS NPTS RATE F LEVEL DA LS CHANNEL | "
                       "source SETTINGS NPTS RATE | load SETTINGS NPTS RATE\n");
  return 2;
}
