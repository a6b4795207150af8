/*
 * Maps setting names to the indexes that the printer setters take, comparing whole words without
 * regard to case.
 */
#include "framework/printer_keys.h"

#include <cctype>

#include "framework/printer.h"

namespace {
bool same_word(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::toupper(static_cast<unsigned char>(*a)) != std::toupper(static_cast<unsigned char>(*b)))
      return false;
  }
  // Both words must have ended here: "PC" runs out before "PCL" and does not match.
  return *a == 0 && *b == 0;
}
}  // namespace

void set_print_type_by_name(const char* text) {
  if (same_word(text, "PostScript")) set_print_type(0);
  else if (same_word(text, "PCL")) set_print_type(1);
}

void set_print_orientation_by_name(const char* text) {
  if (same_word(text, "Landscape")) set_print_orientation(0);
  else if (same_word(text, "Portrait")) set_print_orientation(1);
}
