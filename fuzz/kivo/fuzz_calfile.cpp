// The calibration-file readers on arbitrary files, in the order a test tries them (the token
// form, then the container form of one of three cavities), and the channel-count patch that
// walks the same variables. Whatever a file claims, nothing is read past the sample buffers,
// and a file that is taken leaves working values the buffers and the divisions can use.
#include <cstdint>
#include <cstdio>

#include "fuzz/dsp/fuzz_input_file.h"
#include "fuzz/kivo/fuzz_kivo.h"
#include "kivo/calfiles.h"
#include "kivo/measure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  fuzz_program_started();
  if (size < 1 || !fuzz_write_input(data + 1, size - 1)) return 0;
  const char* path = fuzz_scratch_path().c_str();
  npts = 512;
  sample_rate = 32000;
  sweeps_per_buffer = 16;
  cal_params = {};
  if (read_cal_token(path) == 0) {
    fuzz_check(npts >= 1 && npts <= buffer_capacity);
    fuzz_check(sample_rate >= 1 && sweeps_per_buffer >= 1);
  }
  npts = 512;
  const int cavity = data[0] % 3;
  if (read_cal_mat(path, cavity) == 0) {
    fuzz_check(npts >= 1 && npts <= buffer_capacity);
    fuzz_check(sample_rate >= 1 && sweeps_per_buffer >= 1);
    fuzz_check(cal_params.cal_sets >= 1 && cal_params.ncav >= 1 && cal_params.nsrc >= 1 &&
          cal_params.nadc >= 1);
  }
  if (data[0] & 0x80) patch_nadc(path, 2);
  return 0;
}
