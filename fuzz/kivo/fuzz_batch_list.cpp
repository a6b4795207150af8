// The batch lists: the input is a list, read line by line under a bound taken from its
// first byte (so that the bound falls anywhere in a line), and then run as an unattended
// batch that logs what is no KIVO file.
#include <cstdint>
#include <cstdio>
#include <string>

#include "framework/events.h"
#include "fuzz/fuzz_scratch.h"
#include "kivo/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::scratch_path("list.txt");
  if (size == 0) return 0;
  if (!fuzz::write_input(path, data + 1, size - 1)) return 0;
  // No window: every message box returns at once, as it does once quit is set.
  request_quit();

  std::FILE* list = kivo::open_batch_list(path.c_str());
  if (!list) __builtin_trap();  // a regular file is a list
  const long bound = data[0];
  long left = bound;
  long taken = 0;
  std::string line;
  int got;
  while ((got = kivo::next_list_line(list, line, left)) > 0) {
    if (line.find('\n') != std::string::npos || line.find('\0') != std::string::npos)
      __builtin_trap();
    taken += static_cast<long>(line.size());
  }
  std::fclose(list);
  if (left < 0 || taken > bound) __builtin_trap();

  kivo::batch_print = 1;
  fuzz::in_scratch_folder([] { kivo::batch_files(path.c_str()); });
  return 0;
}
