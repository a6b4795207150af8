/*
 * Turns one key and its text value into a field of a config, after checking the value.
 * apply_setting handles the keys with words or special rules first, then searches the table from
 * number_keys for plain numbers. Its two results must be read together: false means the key is
 * unknown, true with an empty `why` means the value was stored, and true with a filled `why` means
 * it was refused and the config is unchanged.
 */
#include "platform/probe/config.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

namespace plat::probe {

// The whole text must be a number: "12x" and "12 " fail, while strtod skips leading blanks, so "
// 12" passes. Text such as "inf", "nan" or "1e999" is refused by the isfinite test. `out` may be
// written even on failure.
bool parse_double(const std::string& text, double& out) {
  // Without this test an empty text would pass as 0, because strtod would stop at once on the
  // terminator.
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end && *end == 0 && std::isfinite(out);
}

namespace {

// One table row per numeric setting. `field` returns a reference into the config it is given, so a
// single row serves any config; `why` is the text handed back when the value is outside the range,
// and must agree with lo and hi.
struct number_key {
  const char* key;
  double lo, hi;  // accepted range, inclusive
  const char* why;
  std::function<double&(config&)> field;
};

// The table is built on the first call and kept for later ones. A new numeric setting needs just a
// row here.
const std::vector<number_key>& number_keys() {
  static const std::vector<number_key> keys = [] {
    std::vector<number_key> k = {
        {"temperature", -20, 60, "a temperature of -20 to 60 deg C",
         [](config& c) -> double& { return c.temperature; }},
        {"cavity.length", 0.1, 20, "a length of 0.1 to 20 cm",
         [](config& c) -> double& { return c.cavity_length; }},
        {"cavity.diameter", 0.1, 3, "a diameter of 0.1 to 3 cm",
         [](config& c) -> double& { return c.cavity_diameter; }},
        {"ear.length", 0.1, 4, "a length of 0.1 to 4 cm",
         [](config& c) -> double& { return c.ear_length; }},
        {"ear.diameter", 0.3, 1.5, "a diameter of 0.3 to 1.5 cm",
         [](config& c) -> double& { return c.ear_diameter; }},
        {"eardrum.resistance", 1, 10000, "a resistance of 1 to 10000 acoustic ohms",
         [](config& c) -> double& { return c.drum_resistance; }},
        {"eardrum.resonance", 200, 5000, "a frequency of 200 to 5000 Hz",
         [](config& c) -> double& { return c.drum_resonance; }},
        {"eardrum.volume", 0.05, 5, "a volume of 0.05 to 5 cm^3",
         [](config& c) -> double& { return c.drum_volume; }},
        {"leak.diameter", 0, 0.3, "a diameter of 0 (no leak) to 0.3 cm",
         [](config& c) -> double& { return c.leak_diameter; }},
        {"leak.length", 0.05, 3, "a length of 0.05 to 3 cm",
         [](config& c) -> double& { return c.leak_length; }},
        {"mic.sensitivity", 1e-4, 10, "a sensitivity of 0.0001 to 10 V/Pa",
         [](config& c) -> double& { return c.mic_sensitivity; }},
        {"artifact.rate", 0, 50, "0 (none) to 50 bursts per second",
         [](config& c) -> double& { return c.artifact_rate; }},
        {"artifact.peak", 0, 100000, "a peak of 0 to 100000 mPa",
         [](config& c) -> double& { return c.artifact_peak; }},
        {"dp.k", 0, 1e6, "a coefficient of 0 to 1e6 per Pa^2",
         [](config& c) -> double& { return c.dp_k; }},
        {"dp.scale", 0, 1000, "a scale of 0 (off) to 1000",
         [](config& c) -> double& { return c.dp_scale; }},
        {"dp.delay", 0, 10, "a delay of 0 to 10 ms",
         [](config& c) -> double& { return c.dp_delay; }},
        {"te.scale", 0, 1000, "a scale of 0 (off) to 1000",
         [](config& c) -> double& { return c.te_scale; }},
        {"te.knee", 0, 140, "a level of 0 to 140 dB SPL",
         [](config& c) -> double& { return c.te_knee; }},
        {"sf.scale", 0, 1000, "a scale of 0 (off) to 1000",
         [](config& c) -> double& { return c.sf_scale; }},
        {"sf.knee", 0, 140, "a level of 0 to 140 dB SPL",
         [](config& c) -> double& { return c.sf_knee; }},
    };
    // Both sources share the same ranges. The lambdas capture s by value because they are called
    // long after the loop variable is gone.
    for (int s = 0; s < 2; ++s) {
      static const char* names[2][4] = {
          {"source1.gain", "source1.resonance", "source1.resistance", "source1.inertance"},
          {"source2.gain", "source2.resonance", "source2.resistance", "source2.inertance"}};
      k.push_back({names[s][0], 1e-3, 1000, "a pressure of 0.001 to 1000 Pa per volt",
                   [s](config& c) -> double& { return c.source[s].gain; }});
      k.push_back({names[s][1], 500, 10000, "a frequency of 500 to 10000 Hz",
                   [s](config& c) -> double& { return c.source[s].resonance; }});
      k.push_back({names[s][2], 1, 10000, "a resistance of 1 to 10000 acoustic ohms",
                   [s](config& c) -> double& { return c.source[s].resistance; }});
      k.push_back({names[s][3], 0, 0.1, "an inertance of 0 to 0.1 g/cm^4",
                   [s](config& c) -> double& { return c.source[s].inertance; }});
    }
    return k;
  }();
  return keys;
}

}  // namespace

bool apply_setting(config& cfg, const std::string& key, const std::string& value,
                   std::string& why) {
  // Clearing first keeps a reason from an earlier call from being read as a refusal of this one.
  why.clear();
  if (key == "load") {
    if (value == "ear" || value == "cavity" || value == "open") cfg.load = value;
    else why = "one of: ear, cavity, open, loopback, silence";
    return true;
  }
  if (key == "mic.response") {
    if (value == "flat") cfg.mic_peaked = false;
    else if (value == "peaked") cfg.mic_peaked = true;
    else why = "one of: flat, peaked";
    return true;
  }
  if (key == "dp.model") {
    if (value == "cubic") cfg.dp_cubic = true;
    else if (value == "compressive") cfg.dp_cubic = false;
    else why = "one of: cubic, compressive";
    return true;
  }
  if (key == "noise.level") {
    double d;
    // Switching the noise off leaves noise_level as it was; a valid level also switches it on.
    if (value == "off") cfg.noise_on = false;
    else if (parse_double(value, d) && d >= -80 && d <= 60) {
      cfg.noise_on = true;
      cfg.noise_level = d;
    } else {
      why = "off, or a level of -80 to 60 dB SPL in a 1 Hz band";
    }
    return true;
  }
  if (key == "seed") {
    double d;
    // A double holds every whole number of this range exactly, so nothing is rounded on the way.
    // "1e3" is accepted as 1000, "1.5" fails the floor test, and the upper limit is checked before
    // the cast to unsigned.
    if (parse_double(value, d) && d == std::floor(d) && d >= 0 && d <= 2147483647)
      cfg.seed = static_cast<unsigned>(d);
    else
      why = "a whole number 0 or more";
    return true;
  }
  for (const number_key& k : number_keys()) {
    if (key != k.key) continue;
    // Parsing goes to a local because parse_double can write on failure. For "ear.length" the
    // value "4" is stored, while "5" exceeds hi and leaves the field alone.
    double d;
    if (parse_double(value, d) && d >= k.lo && d <= k.hi) k.field(cfg) = d;
    else why = k.why;
    return true;
  }
  return false;
}

}  // namespace plat::probe
