// The sweep-file playback on arbitrary files: header, list path and run as a test reads
// them, then conditions buffer by buffer until their sync words, as the averaging reads
// them. A recording that is taken fits the buffers, and no read goes past its buffer.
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
  sweep_header h;
  std::FILE* f = open_recorded_sweeps(fuzz_scratch_path().c_str(), &h, 0);
  if (!f) return 0;
  fuzz_check(record_fits_buffers(h.npts, h.nchan) && h.sweeps >= 1 && h.rate >= 1);
  fuzz_check(h.cal_file[sweep_name_bytes - 1] == 0);
  char path[128];
  int npts = 0, sweeps = 0;
  if (std::fread(path, 1, sizeof path, f) == sizeof path &&
      sweep_read_run(f, h.nchan, &npts, &sweeps, 0)) {
    fuzz_check(record_fits_buffers(npts, h.nchan) && sweeps >= 1);
    const int words = 2 * npts * h.nchan;
    std::vector<int16_t> pair(2 * static_cast<size_t>(words));
    for (int condition = 0; condition < 8; ++condition) {
      int accepted = 0, half = 0;
      bool ended = false;
      for (int buffer = 0; buffer < 64 && !ended; ++buffer) {
        if (!sweep_read_words(f, pair.data() + half * words, words)) ended = true;
        if (half == 1) ++accepted;
        half = 1 - half;
        if (sweep_sync_ahead(f, accepted)) break;
      }
      int sync = 0;
      if (!sweep_read_sync(f, &sync)) break;
    }
  }
  std::fclose(f);
  return 0;
}
