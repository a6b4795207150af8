/*
 * Looks libraries and their functions up in a fixed static table. A handle is the address of a
 * table row, so it stays valid for the whole run and needs no release.
 */
#include "platform/library.h"

#include <cctype>
#include <cstring>
#include <string>

#include "platform/filedialog.h"

namespace plat {

struct library {
  const char* name;
  bool (*available)();
  struct entry {
    const char* name;
    library_proc proc;
  };
  // Slots left unfilled are zeroed; get_proc_address skips them by their null name.
  entry entries[4];
};

namespace {

library libraries[] = {
    {"comdlg32.dll",
     file_chooser_installed,
     {{"GetOpenFileNameA", reinterpret_cast<library_proc>(&get_open_file_name)}}},
};

std::string lower(const char* s) {
  std::string r = s;
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

}  // namespace

library_handle load_library(const char* name) {
  if (!name) return nullptr;
  std::string n = lower(name);
  // "COMDLG32" becomes "comdlg32.dll". Availability is asked again on each load, so the answer can
  // change during a run.
  if (n.find('.') == std::string::npos) n += ".dll";
  for (library& lib : libraries)
    if (n == lib.name) return lib.available() ? &lib : nullptr;
  return nullptr;
}

library_proc get_proc_address(library_handle lib, const char* name) {
  if (!lib || !name) return nullptr;
  for (const library::entry& e : lib->entries)  // function names keep their case
    if (e.name && std::strcmp(e.name, name) == 0) return e.proc;
  return nullptr;
}

void free_library(library_handle) {}

}  // namespace plat
