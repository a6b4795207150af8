/*
 * Stores serials as text and reads them back; each call opens and closes the file itself and
 * reports success only if every step worked.
 */
#include "dsp/count_file.h"

#include <cstdio>
#include <vector>

int write_serials(const char* path, const int* serials, int count) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) return 0;
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    if (std::fprintf(f, i == 0 ? "%5d" : " %5d", serials[i]) < 0) ok = false;
  }
  // Buffered text may reach the disk only here, so a full disk can first show at the close.
  if (std::fclose(f) != 0) ok = false;
  return ok ? 1 : 0;
}

int read_serials(const char* path, int* serials, int count) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  // Reading into a separate vector first leaves the caller's serials unchanged when the file is
  // short or malformed.
  std::vector<int> read(static_cast<size_t>(count > 0 ? count : 0));
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) ok = std::fscanf(f, "%d", &read[i]) == 1;
  std::fclose(f);
  if (!ok) return 0;
  for (int i = 0; i < count; ++i) serials[i] = read[i] < 0 ? 0 : read[i];
  return 1;
}
