// The token-file readers take a path: each fuzz input is written to one private scratch file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

// Removed again when the fuzzer ends.
struct fuzz_scratch_file {
  std::string path;
  fuzz_scratch_file() {
    std::random_device rd;
    path = (std::filesystem::temp_directory_path() /
            ("dsp_fuzz_" + std::to_string(rd()) + std::to_string(rd()) + ".tok"))
               .string();
  }
  ~fuzz_scratch_file() { std::remove(path.c_str()); }
};

inline const std::string& fuzz_scratch_path() {
  static const fuzz_scratch_file file;
  return file.path;
}

inline bool fuzz_write_input(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(fuzz_scratch_path().c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}
