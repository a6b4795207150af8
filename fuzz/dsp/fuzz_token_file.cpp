// topen and the record readers on arbitrary files. Buffers are sized exactly as a caller
// sizes them (bpr * 256 samples from the directory), so any read past them is caught.
#include <cstdint>
#include <vector>

#include "dsp/token_file.h"
#include "fuzz/dsp/fuzz_input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_write_input(data, size)) return 0;
  tfile* t = topen(fuzz_scratch_path().c_str());
  if (!t) return 0;
  for (int pass = 0; pass < 2; ++pass) {
    int s = t->dir.samples;
    size_t samples = s > 0 ? static_cast<size_t>((s + 255) / 256) * 256 : 0;
    std::vector<int16_t> buf(samples);
    int n = t->dir.record_count;
    for (int r = -1; r <= n + 1 && r <= 6; ++r) {
      int got = tread(buf.data(), r, t);
      if (got > static_cast<int>(samples * 2)) __builtin_trap();
      tread_rec_header(r, t);
    }
    tread_header(t);
    tread_directory(t);
  }
  tclose(t);
  return 0;
}
