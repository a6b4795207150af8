// The script of the headless window: the input is the script's text. It is either taken,
// with at least one step per line that holds one, or refused with the line and the reason.
#include <cstdint>
#include <string>

#include "platform/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string problem;
  size_t steps = 0;
  if (plat::script_parse(text, problem, &steps)) {
    if (!problem.empty()) __builtin_trap();
  } else if (problem.find(" line ") == std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
