/*
 * Finds an existing file by trying candidate paths in a fixed order and overwriting the caller's
 * buffer with the first hit, so the caller can open the buffer as it stands.
 */
#include "dsp/find_file.h"

#include <cstring>
#include <string>

#include "platform/crt.h"

bool has_folder_part(const char* name) {
  if (std::strchr(name, '/') || std::strchr(name, '\\')) return true;
  // name[1] is read only when name[0] is not the terminator.
  return name[0] != 0 && name[1] == ':';
}

namespace {
bool take(char* name, size_t capacity, const std::string& candidate) {
  // The extra 1 is the terminating zero: a 12-character candidate needs a capacity of 13.
  if (candidate.size() + 1 > capacity || !plat::file_exists(candidate)) return false;
  std::memcpy(name, candidate.c_str(), candidate.size() + 1);
  return true;
}
}  // namespace

int find_file(char* name, size_t capacity, const char* program_folder) {
  if (name == nullptr || name[0] == 0 || capacity == 0) return 0;
  const std::string given = name;
  if (plat::file_exists(given)) return 1;
  if (has_folder_part(name)) return 0;
  if (program_folder && program_folder[0] && take(name, capacity, program_folder + given)) {
    return 1;
  }
  for (const std::string& entry : plat::split_path_list(plat::env("PATH"))) {
    if (entry.empty()) continue;  // the name alone, tried first already
    const char last = entry.back();
    const std::string sep = (last == '/' || last == '\\') ? "" : "/";
    if (take(name, capacity, entry + sep + given)) return 1;
  }
  return 0;
}

std::string program_folder_of(const char* arg0) {
  if (arg0) {
    const std::string a = arg0;
    const size_t cut = a.find_last_of("/\\");
    // The separator is kept because find_file joins folder and name with nothing between:
    // "C:\BIN\X.EXE" gives "C:\BIN\".
    if (cut != std::string::npos) return a.substr(0, cut + 1);
    if (a.size() >= 2 && a[1] == ':') return a.substr(0, 2);
  }
  return plat::program_folder();
}
