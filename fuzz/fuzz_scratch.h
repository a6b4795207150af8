// The readers take a path: each fuzz input is written to a file in a private scratch folder.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzz {

// The folder, made at the first call and removed at the end.
struct scratch {
  std::string folder;
  scratch() {
    // Memory, where there is a file system in memory: the readers make and remove files at
    // every input, which a disk's journal makes slow.
    const char* base = std::getenv("TMPDIR");
    const bool shm = access("/dev/shm", W_OK) == 0;
    folder = std::string(shm ? "/dev/shm" : base && *base ? base : "/tmp") + "/kv_fuzz_XXXXXX";
    if (!mkdtemp(folder.data())) std::abort();
  }
  ~scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

inline const std::string& scratch_folder() {
  static const scratch s;
  return s.folder;
}

inline std::string scratch_path(const char* name) { return scratch_folder() + "/" + name; }

// Runs the code in the scratch folder (for readers that write into the current folder),
// then goes back to where the fuzzer was started, whose relative paths it uses.
template <typename F>
void in_scratch_folder(F&& code) {
  const int back = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (back < 0 || chdir(scratch_folder().c_str()) != 0) std::abort();
  code();
  if (fchdir(back) != 0) std::abort();
  close(back);
}

// The input as the file's whole content.
inline bool write_input(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace fuzz
