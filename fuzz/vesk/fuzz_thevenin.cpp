// The Thevenin source and load readers and the "probe.fnf" reader on arbitrary files: what
// they accept holds as many values as they report, within the maximum asked for.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz/dsp/fuzz_input_file.h"
#include "fuzz/fuzz_scratch.h"
#include "vesk/calfiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || !fuzz_write_input(data + 1, size - 1)) return 0;
  const char* path = fuzz_scratch_path().c_str();
  const int max = 1 + data[0] % 40;
  acoustic::thevenin_source src;
  vesk::source_file_values v;
  const int n = vesk::read_source_thev(path, src, max, &v);
  if (n < 0 || (n > 0 && (n + 1 > max || src.zs.size() != static_cast<size_t>(n) + 1 ||
                          src.ps.size() != src.zs.size() || src.px.size() != src.zs.size() ||
                          v.lc.empty() || v.lc.size() > 8)))
    __builtin_trap();
  acoustic::spectrum z, p;
  const int m = vesk::read_load_thev(path, z, p, max);
  if (m < 0 || (m > 0 && (z.size() > static_cast<size_t>(max) || z.size() != p.size() ||
                          z.size() < static_cast<size_t>(m))))
    __builtin_trap();
  // "probe.fnf" is read from the working folder.
  fuzz::in_scratch_folder([&] {
    if (!fuzz::write_input(vesk::probe_fnf_name, data + 1, size - 1)) return;
    char name[vesk::thev_name_size] = "kept";
    const int length = vesk::read_probe_fnf(name);
    if (length < 0 || length >= vesk::thev_name_size || strnlen(name, sizeof name) >= sizeof name)
      __builtin_trap();
    if (length > 0 && static_cast<int>(std::strlen(name)) != length) __builtin_trap();
    if (length == 0 && std::strcmp(name, "kept") != 0) __builtin_trap();
  });
  return 0;
}
