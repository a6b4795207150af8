// The virtual card's settings file: the input is the file, read as the next device open
// reads it (the card's own keys and the probe's); whatever it says, the converters stay
// within what the card can be.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_scratch.h"
#include "platform/probe/config.h"
#include "platform/vcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratch_path("vprobe.txt");
  if (!fuzz::write_input(path, data, size)) return 0;
  plat::vcard::set_settings_path(path);
  const plat::vcard::setup s = plat::vcard::open_card();
  const plat::vcard::converters& c = s.conv;
  if (!s.side || c.name.empty() || c.name.size() > 31) __builtin_trap();
  if (c.bits < 8 || c.bits > 32 || c.n_da < 1 || c.n_da > plat::vcard::max_channels ||
      c.n_ad < 1 || c.n_ad > plat::vcard::max_channels || c.latency < 0 || c.latency > 4096)
    __builtin_trap();
  for (int i = 0; i < plat::vcard::max_channels; ++i)
    if (!(c.da_volts[i] > 0 && c.da_volts[i] < 100 && c.ad_volts[i] > 0 && c.ad_volts[i] < 100))
      __builtin_trap();
  // The same lines applied one by one to the probe's settings: every value taken is a number.
  std::vector<std::string> errors;
  plat::probe::config cfg;
  for (const plat::vcard::setting& it : plat::vcard::read_settings(path, errors)) {
    std::string why;
    plat::probe::apply_setting(cfg, it.key, it.value, why);
  }
  const double values[] = {cfg.temperature, cfg.cavity_length, cfg.cavity_diameter,
                           cfg.ear_length, cfg.ear_diameter, cfg.drum_resistance,
                           cfg.mic_sensitivity, cfg.noise_level, cfg.dp_k, cfg.te_knee};
  for (double v : values)
    if (!std::isfinite(v)) __builtin_trap();
  return 0;
}
