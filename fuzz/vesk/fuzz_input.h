// The readers take a file name: each fuzz input is written to one private scratch file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

// Removed again when the fuzzer ends.
struct vesk_fuzz_file {
  std::string path;
  vesk_fuzz_file() {
    std::random_device rd;
    path = (std::filesystem::temp_directory_path() /
            ("vesk_fuzz_" + std::to_string(rd()) + std::to_string(rd()) + ".txt"))
               .string();
  }
  ~vesk_fuzz_file() { std::remove(path.c_str()); }
};

inline const std::string& vesk_fuzz_path() {
  static const vesk_fuzz_file file;
  return file.path;
}

inline bool vesk_fuzz_write(const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(vesk_fuzz_path().c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}
