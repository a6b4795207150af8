// The virtual probe as the card's analog side: two Thevenin sources driven by the D/A
// outputs, an acoustic load (ear, closed cavity or open air), the ear's emissions, noise
// and artifacts, and a microphone on A/D input 0 (the other inputs read 0).
//
// Every linear response is realised as a short FIR designed from the analytic one (the
// converters' linear-phase filter keeps it band-limited, so the taps decay quickly); the
// emissions act sample by sample on the pressure the played stimulus produces, so they
// follow the stimulus actually played. The whole analog response lags by the converter
// filter's group delay, filter_delay() frames, which the digital side takes out of the
// card's latency.
//
// The truth for tests: model::truth() (compute_steady_state()) computes, by a separate
// frequency-domain path from the analytic responses, the periodic pressure a periodic
// stimulus produces at the microphone, split into the linear response and each emission;
// the emissions' closed forms and laws are below and in platform/probe/README.md.
#pragma once
#include <complex>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "platform/probe/config.h"
#include "platform/vcard.h"

namespace plat::probe {

// Frames of the card's latency spent in the converters' filter (its half length).
int filter_delay_for(int latency);

// The steady state of one period of a periodic stimulus, pressures in Pa at the
// microphone, one value per frame.
struct steady_state {
  double rate = 0;
  int frames = 0;
  std::vector<double> linear;  // the sources' pressure in the load
  std::vector<double> dp;      // distortion products
  std::vector<double> te;      // transient-evoked emission
  std::vector<double> sf;      // stimulus-frequency reflection
  std::vector<double> total() const;
  // What A/D input 0 reads (volts, before quantisation) without noise and artifacts.
  std::vector<double> volts;
};

// What the model realises for one set of settings at one rate.
struct design {
  config cfg;
  double rate = 48000;
  int half = 0;                      // converter filter half length = filter delay
  std::vector<double> conv_taps;     // converter filter
  std::vector<double> h[2];          // linear taps of each source (V -> Pa), lagging by half
  std::vector<double> hr;            // the ear's reflection filter (TE and SF), Pa -> Pa
  int dp_delay = 0;                  // frames
  double env_alpha = 0;              // one-pole weight of the stimulus power estimate
  double te_inv_knee = 0;            // 1 / TE knee (Pa)
  double sf_inv_knee2 = 0;           // 1 / SF knee^2 (Pa^2)
  double noise_sigma = 0;            // Pa per sample
  double mic[5] = {1, 0, 0, 0, 0};   // microphone biquad
};
std::shared_ptr<const design> make_design(const config& cfg, double rate, int half);

// The reflection filter of the ear (TE and SF share it): delayed, dispersive wavelets
// with the ear's own pattern of amplitudes and phases, fixed by the seed, scaled to unit
// rms gain over 1 to 4 kHz (at 50 Hz steps; up to 0.4 of the rate when that is lower).
std::vector<double> reflection_taps(const config& cfg, double rate);
// One wavelet: amp exp(-(t - delay)^2 / (2 width^2)) cos(2 pi freq (t - delay) + phase),
// t in seconds (tap n at t = n / rate), before the scaling.
struct wavelet {
  double freq, amp, phase, delay, width;
};
std::vector<wavelet> reflection_wavelets(const config& cfg, double rate);

// The emission models' closed forms (platform/probe/README.md).
// The distortion's gain g at a level estimate of power P (Pa^2): 1 with dp.model = cubic;
// compressive: 1 at 60 dB SPL, (P60 / P) from 20 to 60 dB SPL, (P60 / P)^1.25 above, and
// 10^4 below 20 dB SPL.
double dp_gain(const config& cfg, double power);
// The 2f1-f2 component's peak amplitude (Pa) for two primaries of peak pressures a1 (f1)
// and a2 (f2) at the microphone: dp.scale dp.k g((a1^2 + a2^2) / 2) a1^2 a2 / 4.
double dp_amplitude(const config& cfg, double a1, double a2);
// The gains of the reflection's drives at low levels (TE: te.scale times this; SF:
// sf.scale times this).
double te_drive_gain();
double sf_drive_gain();

// The steady state of a periodic stimulus (frames x n_da volts, interleaved) for a design.
steady_state compute_steady_state(const design& d, const double* da, int n_da, int frames);

// The virtual probe. The design (settings, rate, taps) is shared; every device open gets a
// stream of its own (the acoustic delay lines, which start quiet), while the ear's state
// that carries over opens (noise and artifact generators, the level estimate that the last
// stream left) belongs to the model and is used by one stream at a time.
class model final : public vcard::analog_side {
 public:
  model();
  explicit model(const config& cfg, int filter_delay = 32);
  ~model() override;

  // The settings and converter filter delay for the next open.
  void configure(const config& cfg, int filter_delay);
  std::unique_ptr<vcard::analog_stream> open_stream(double rate,
                                                    const vcard::converters& conv) override;

  // The settings the next open takes.
  config pending() const;
  // The design in force (set by the last open, or by the constructor at 48 kHz).
  std::shared_ptr<const design> current() const;
  int filter_delay() const { return current()->half; }
  // The steady state the model produces for a periodic stimulus under the design in force.
  steady_state truth(const double* da, int n_da, int frames) const;
  // The linear pressure per volt of source s at f under the design in force, including the
  // converters' filter (without its delay).
  std::complex<double> response(int s, double f) const;

 private:
  class engine;
  class stream;
  std::shared_ptr<const design> design_for(double rate);
  double gaussian();  // under ear_lock_

  mutable std::mutex lock_;  // the settings and the design in force
  config next_cfg_;
  int next_half_ = 32;
  std::shared_ptr<const design> design_;
  // The ear's state that carries over opens and closes.
  std::mutex ear_lock_;
  double level_ = 0;  // the level estimate (Pa^2) the last stream left
  unsigned seeded_with_ = 0;
  bool seeded_ = false;
  std::mt19937_64 noise_gen_;
  std::mt19937_64 art_gen_;
  bool have_spare_ = false;
  double spare_ = 0;
  double art_next_ = -1;  // frames until the next burst starts
  std::vector<std::pair<int, double>> bursts_;  // running bursts: position, peak
};

}  // namespace plat::probe
