// The settings file "kivo.ini": the input is the file, read over the defaults; every text
// value must stay within its field, whatever the lines hold.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_scratch.h"
#include "kivo/settings.h"

namespace {

template <size_t N>
void expect_terminated(const char (&text)[N]) {
  if (strnlen(text, N) >= N) __builtin_trap();
}

char program[] = "/nonexistent/kivo";
char* args[] = {program, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratch_path("kivo.ini");
  unsetenv("KIVO.INI");
  if (!fuzz::write_input(path, data, size)) return 0;
  using namespace kivo;
  arg_count = 1;
  arg_vector = args;
  set_defaults();
  std::snprintf(settings_file_name, sizeof settings_file_name, "%s", path.c_str());
  read_settings();
  expect_terminated(io_sensitivities.MP_transfer);
  expect_terminated(system_settings.DSP_code);
  expect_terminated(teoae_settings.stimulus);
  expect_terminated(teoae_settings.Checkfit);
  expect_terminated(teoae_settings.Target);
  expect_terminated(dpoae_settings.list);
  expect_terminated(dpoae_settings.calibrate);
  expect_terminated(dpoae_settings.thsf);
  expect_terminated(line_buffer);
  expect_terminated(tokstr);
  // The ramps follow their rule: at least 16 samples, at most one buffer.
  if (dpoae_settings.ramp_samples < 16 && dpoae_settings.size >= 16) __builtin_trap();
  return 0;
}
