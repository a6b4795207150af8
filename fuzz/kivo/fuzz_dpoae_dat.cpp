// The DPOAE data-file reader on arbitrary text: the directives of its ";" lines keep the
// working values inside their rules, and every row is read into its record without
// reaching past it, whatever the lines hold.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "fuzz/dsp/fuzz_input_file.h"
#include "fuzz/kivo/fuzz_kivo.h"
#include "kivo/dpoae_files.h"
#include "kivo/options.h"
#include "kivo/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  fuzz_program_started();
  if (!fuzz_write_input(data, size)) return 0;
  dpoae_work = dpoae_working_values{};
  data_format.at = 0;
  suppressor.at = 0;
  int rows = 0;
  dat_handlers h;
  h.header = [](char* line) { fuzz_check(line != nullptr); };
  h.row = [&](const dat_row& r, int index) {
    fuzz_check(index == rows++);
    fuzz_check(r.count >= 0 && r.count <= dat_row_numbers);
    fuzz_check(r.groups >= 1 && r.groups <= max_dp_groups);
    for (int i = 0; i < r.count; ++i) fuzz_check(std::isfinite(r.v[i]));
  };
  const int got = read_dat_file(fuzz_scratch_path().c_str(), 0, h);
  fuzz_check(got == -1 ? rows == 0 : got == rows);
  fuzz_check(data_format.at >= 0 && data_format.at <= 4);
  fuzz_check(dpoae_work.dp_octave >= 0 && dpoae_work.dp_octave <= 2);
  fuzz_check(nchan == 1 || nchan == 2);
  free_conditions();
  return 0;
}
