// The batch list reader on arbitrary files: every line either names nothing, names a file
// that fits the File Name field whole, or is refused.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "dsp/list_file.h"
#include "fuzz/dsp/fuzz_input_file.h"
#include "vesk/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_write_input(data, size)) return 0;
  std::FILE* list = std::fopen(fuzz_scratch_path().c_str(), "r");
  if (!list) return 0;
  std::string line;
  bool has_nul = false;
  size_t bytes = 0;
  while (read_list_line(list, line, nullptr, &has_nul) > 0) {
    bytes += line.size() + 1;
    char name[vesk::name_size];
    std::memset(name, 'z', sizeof name);
    const int kind = vesk::batch_line_name(line, has_nul, name);
    if (kind == vesk::list_line_name) {
      const size_t n = strnlen(name, sizeof name);
      if (n == 0 || n >= sizeof name) __builtin_trap();
      if (line.compare(0, n, name) != 0) __builtin_trap();  // the head of its line, uncut
      if (std::memchr(name, ';', n)) __builtin_trap();
    } else if (kind == vesk::list_line_bad) {
      if (!has_nul) __builtin_trap();
    } else if (kind != vesk::list_line_empty && kind != vesk::list_line_too_long) {
      __builtin_trap();
    }
    if (bytes > size + 1) __builtin_trap();
  }
  std::fclose(list);
  return 0;
}
