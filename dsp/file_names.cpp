/*
 * Builds dated file names with a free serial, edits fixed-width text and file extensions, and
 * lists matching files as text rows. Naming takes the date from date_parts and probes the disk for
 * each candidate. Counting and listing share search_pattern, which must be set first, and each
 * queries the directory afresh.
 */
#include "dsp/file_names.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/crt.h"

char search_pattern[128];

namespace {
constexpr int name_size = 64;
constexpr int row_width = 24;
}  // namespace

int dated_file_name(const char* kind, const char* extension, char* path, int* serial) {
  int month, day, year;
  date_parts(&month, &day, &year);
  // Serial characters must land at indexes 6 and 7, so kind needs at least one character; 5 March
  // 2024 with kind "x" gives 24C05x00.
  std::snprintf(path, name_size, "%02d%c%02d%.1s00.%s", year, 'A' + month, day, kind, extension);
  // An index below 0 (a damaged count file) starts from the first serial.
  int start = std::max(*serial, 0);
  for (int i = start; i <= 99; ++i) {
    path[6] = static_cast<char>('0' + i / 10);
    path[7] = static_cast<char>('0' + i % 10);
    if (!plat::file_exists(path)) {
      *serial = i;
      return 0;
    }
  }
  // Serials from 100 become letter pairs: 127 gives j = 27, hence BB, and 775 gives ZZ.
  for (int j = std::max(0, start - 100); j <= 675; ++j) {
    path[6] = static_cast<char>('A' + j / 26);
    path[7] = static_cast<char>('A' + j % 26);
    if (!plat::file_exists(path)) {
      *serial = 100 + j;
      return 0;
    }
  }
  // With no name free, serial keeps its old value.
  path[6] = '#';
  path[7] = '#';
  return 1;
}

// Month is zero-based, as the letter 'A' + month requires.
void date_parts(int* month, int* day, int* year) {
  plat::civil_time now = plat::local_now();
  *month = now.month - 1;
  *day = now.day;
  *year = now.year % 100;
}

// Halves round away from zero (-2.5 gives -3); limits are tested before the cast, which is
// undefined out of range.
int round_to_int(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 0) {
    double r = x + 0.5;
    return r >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(r);
  }
  double r = x - 0.5;
  return r <= static_cast<double>(INT_MIN) ? INT_MIN : static_cast<int>(r);
}

// The buffer needs width + 1 bytes; longer text is cut.
void pad_blanks(char* text, int width) {
  if (width < 0) return;
  size_t len = strnlen(text, static_cast<size_t>(width));
  std::memset(text + len, ' ', static_cast<size_t>(width) - len);
  text[width] = 0;
}

void trim_trailing(char* text) {
  size_t len = std::strlen(text);
  while (len > 0 && static_cast<unsigned char>(text[len - 1]) <= 32) --len;
  text[len] = 0;
}

void set_extension(char* path, const char* extension, size_t size) {
  if (size == 0) return;
  path[size - 1] = 0;  // whatever the buffer held, the text ends inside it
  // The first dot counts: A.B.C becomes A plus the new extension.
  char* dot = std::strchr(path, '.');
  size_t at = dot ? static_cast<size_t>(dot - path) : std::strlen(path);
  std::snprintf(path + at, size - at, ".%s", extension);
}

int count_files() { return static_cast<int>(plat::list_files(search_pattern).size()); }

void list_files(int first, int count, char* rows) {
  std::vector<std::string> names = plat::list_files(search_pattern);
  for (int i = first; i < count; ++i) {
    char* row = rows + static_cast<size_t>(i - first) * (row_width + 1);
    std::memset(row, ' ', row_width);
    row[row_width] = 0;
    // Indexes beyond the listing leave blank rows.
    if (i >= 0 && static_cast<size_t>(i) < names.size()) {
      const std::string& name = names[static_cast<size_t>(i)];
      std::memcpy(row, name.data(), std::min(name.size(), static_cast<size_t>(row_width)));
    }
  }
}

int file_present(const char*) { return 0; }
