// The binary sums reader on arbitrary files: a header that is taken describes records that
// fit the sample buffers, and every condition is read into them or refused, never past them.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "fuzz/dsp/fuzz_input_file.h"
#include "fuzz/kivo/fuzz_kivo.h"
#include "kivo/dpoae_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  fuzz_program_started();
  if (!fuzz_write_input(data, size)) return 0;
  bin_header h;
  std::FILE* f = open_bin_file(fuzz_scratch_path().c_str(), &h, 0);
  if (!f) return 0;
  const int m = bin_sum_values(h);
  fuzz_check(h.items > 0 && h.nchan >= 1 && h.nchan <= 2 && m >= 1 && m <= 2 * buffer_capacity);
  // The buffers the viewers read into: exactly what the header says they need.
  std::vector<int32_t> a(static_cast<size_t>(m)), b(static_cast<size_t>(m));
  for (int row = 0; row < 64; ++row) {
    bin_record r;
    if (!read_bin_condition(f, h, row, &r, a.data(), b.data(), 0)) break;
    fuzz_check(r.sweeps > 0);
  }
  std::fclose(f);
  return 0;
}
