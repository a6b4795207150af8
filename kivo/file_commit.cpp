#include "kivo/file_commit.h"

namespace kivo {

void refusal::set(const char* format, va_list args) {
  char text[160];
  std::vsnprintf(text, sizeof text, format, args);
  text_ = text;
}

void refusal::operator()(const char* format, ...) {
  va_list args;
  va_start(args, format);
  set(format, args);
  va_end(args);
}

}  // namespace kivo
