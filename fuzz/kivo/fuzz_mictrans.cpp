// The microphone-transfer readers on arbitrary files, as a container and then as a text
// table (as a test start tries them), for a few record sizes; then every lookup and the
// written table. The sizes a file claims must never reach past what was allocated.
#include <cstdint>
#include <cstdio>

#include "fuzz/dsp/fuzz_input_file.h"
#include "kivo/mictrans.h"
#include "kivo/settings.h"
#include "kivo/measure.h"
#include "kivo/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || !fuzz_write_input(data + 1, size - 1)) return 0;
  static const int sizes[] = {0, 1, 7, 64, 512, 2048};
  kivo::npts = sizes[data[0] % 6];
  kivo::sample_rate = data[0] & 0x80 ? 44100 : 32000;
  kivo::io_sensitivities.MP_sensitivity = 0.05f;
  kivo::work_sensitivities = kivo::io_sensitivities;
  const char* path = fuzz_scratch_path().c_str();
  int rows = kivo::mic_from_mat(path);
  if (rows == 0 && !*kivo::mic_transfer_problem()) rows = kivo::mic_from_text(path);
  if (rows > 0) {
    if (kivo::mic_table.n != (kivo::npts >= 2 ? kivo::npts / 2 : 0)) __builtin_trap();
    for (double f = -10; f < 50000; f += 997) {
      float phase;
      kivo::mic_lookup(f, &phase);
    }
    kivo::write_mptrans("/dev/null");
  }
  return 0;
}
