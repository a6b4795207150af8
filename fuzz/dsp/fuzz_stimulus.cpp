// tread_stimulus on arbitrary files, with buffers of exactly the maximum asked for.
#include <cstdint>
#include <vector>

#include "dsp/token_file.h"
#include "fuzz/dsp/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_write_input(data, size)) return 0;
  for (int maximum : {0, 100, 256, 1000, 3000}) {
    std::vector<int16_t> buf(static_cast<size_t>(maximum));
    float rate = 0;
    int total = 0;
    int blocks = tread_stimulus(fuzz_scratch_path().c_str(), buf.data(), maximum, &rate, &total);
    if (blocks > maximum / 256) __builtin_trap();
  }
  return 0;
}
