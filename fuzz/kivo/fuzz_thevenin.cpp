// The Thevenin source and load readers on arbitrary files: a file that is taken gives
// arrays of exactly its bins, within the bound, and a rate and spacing that can be divided
// by; one that is refused changes nothing.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "fuzz/dsp/fuzz_input_file.h"
#include "fuzz/kivo/fuzz_kivo.h"
#include "kivo/calfiles.h"
#include "kivo/measure.h"

namespace {
bool sized(const acoustic::spectrum& s, int n) {
  if (static_cast<int>(s.size()) != n) return false;
  for (const acoustic::cplx& z : s)
    if (!std::isfinite(z.real()) || !std::isfinite(z.imag())) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  if (size < 1 || !fuzz_write_input(data + 1, size - 1)) return 0;
  const char* path = fuzz_scratch_path().c_str();
  sample_rate = 777;
  ths_contents s;
  const int n = read_source_thev(path, &s);
  if (n > 0) {
    fuzz_check(n <= max_thevenin_bins && s.n == n && s.rate >= 1 && s.df > 0 && s.sets >= 1);
    for (const acoustic::thevenin_source& src : s.src)
      fuzz_check(sized(src.ps, n) && sized(src.zs, n) && sized(src.px, n));
    fuzz_check(s.lc[0].size() <= 8 && s.lc[1].size() <= 8);
  } else {
    fuzz_check(sample_rate == 777);
  }
  sample_rate = 777;
  const int max = 1 + data[0] * 40;
  thl_contents l;
  const int m = read_load_thev(path, &l, max);
  if (m > 0) {
    fuzz_check(m <= max && l.n == m && sized(l.z0, m));
    for (int k = 0; k < 2; ++k) fuzz_check(sized(l.zl[k], m) && sized(l.pl[k], m) && sized(l.pr[k], m));
  } else {
    fuzz_check(sample_rate == 777);
  }
  return 0;
}
