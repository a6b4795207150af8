// The settings reader on arbitrary files: every text ends inside its buffer, no size goes
// past the sample buffers, and the reader never stops the program.
#include <cstdint>
#include <cstring>

#include "framework/printer.h"
#include "fuzz/dsp/fuzz_input_file.h"
#include "platform/crt.h"
#include "vesk/settings.h"
#include "vesk/startup.h"

namespace {
template <size_t N>
void terminated(const char (&text)[N]) {
  if (strnlen(text, N) >= N) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_write_input(data, size)) return 0;
  if (fuzz_scratch_path().size() >= sizeof vesk::settings_file_name) return 0;
  plat::copy_text(vesk::settings_file_name, fuzz_scratch_path().c_str());
  vesk::set_defaults();
  vesk::read_settings();
  terminated(vesk::probe_settings.Calibrate);
  terminated(vesk::hearing_settings.list);
  terminated(vesk::dsp_code);
  terminated(print_settings.port);
  terminated(print_settings.label);
  if (vesk::probe_settings.size < 1 || vesk::probe_settings.size > vesk::size_limit) __builtin_trap();
  if (vesk::tone_settings.size < 1 || vesk::tone_settings.size > vesk::size_limit) __builtin_trap();
  if (vesk::hearing_settings.Per_octave < 1 || vesk::hearing_settings.Max_trials < 1) __builtin_trap();
  if (!(vesk::refresh_time >= 0 && vesk::refresh_time < 600)) __builtin_trap();
  return 0;
}
