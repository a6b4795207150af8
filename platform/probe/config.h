// The virtual probe's settings: what the card's settings file can say about the sources,
// the microphone, the acoustic load, the ear's emissions, noise and artifacts. The keys
// and their defaults are listed in platform/probe/README.md.
#pragma once
#include <string>

namespace plat::probe {

struct source_params {
  double gain;        // Pa per volt at mid frequencies in a closed cavity
  double resonance;   // Hz, the transducer's main resonance
  double resistance;  // acoustic ohms, resistive part of the source impedance
  double inertance;   // g/cm^4, inertive part of the source impedance
  bool operator==(const source_params&) const = default;
};

struct config {
  std::string load = "ear";  // "ear", "cavity" or "open"
  double temperature = 25;   // deg C, of the air in the load
  double cavity_length = 2.0;    // cm
  double cavity_diameter = 0.8;  // cm, also the probe tip's diameter in open air
  double ear_length = 1.4;       // cm, from the probe tip to the eardrum
  double ear_diameter = 0.75;    // cm
  double drum_resistance = 120;  // acoustic ohms
  double drum_resonance = 1200;  // Hz
  double drum_volume = 0.7;      // cm^3, equivalent volume of the eardrum's compliance
  double leak_diameter = 0;      // cm; 0: the probe fits tightly
  double leak_length = 0.5;      // cm
  source_params source[2] = {{2.0, 2800, 110, 1.5e-3}, {1.6, 3400, 140, 2.0e-3}};
  double mic_sensitivity = 0.05;  // V/Pa
  bool mic_peaked = false;        // false: flat response; true: a 12 kHz resonance
  bool noise_on = true;
  double noise_level = -15;    // dB SPL in a 1 Hz band, white at the microphone
  unsigned seed = 1;           // noise and artifacts; the ear's emission pattern
  double artifact_rate = 0;    // bursts per second; 0: none
  double artifact_peak = 500;  // mPa, peak of each burst
  bool dp_cubic = false;       // true: pure cubic; false: compressive
  double dp_k = 40;            // Pa^-2: 2f1-f2 peak = k a1^2 a2 / 4 in the pure cubic
  double dp_scale = 1;         // 0 switches the distortion products off
  double dp_delay = 1.5;       // ms
  double te_scale = 1;         // 0 switches the transient-evoked emission off
  double te_knee = 80;         // dB SPL peak where its compression sets in
  double sf_scale = 1;         // 0 switches the stimulus-frequency reflection off
  double sf_knee = 40;         // dB SPL (rms of the whole stimulus) of its suppression
  bool operator==(const config&) const = default;
};

// Applies one setting. Returns false when the key is not one of the probe's; otherwise
// true, with `why` empty when the value was taken, or saying what the key accepts.
bool apply_setting(config& cfg, const std::string& key, const std::string& value,
                   std::string& why);

// A full-scale-free check: the text of a finite number, or false.
bool parse_double(const std::string& text, double& out);

}  // namespace plat::probe
