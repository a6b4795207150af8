// Small helpers of the file tests: a private scratch folder per test, whole-file reads and
// writes, and little-endian byte images built by hand.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace dsp_test {

using bytes = std::vector<unsigned char>;

// A new empty folder under the system's temporary folder, removed at the end of the test.
class scratch_dir {
 public:
  scratch_dir() {
    std::random_device rd;
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("dsp_test_" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  ~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void put16(bytes& b, size_t at, int v) {
  b.at(at) = static_cast<unsigned char>(v & 0xff);
  b.at(at + 1) = static_cast<unsigned char>((v >> 8) & 0xff);
}

inline void put32(bytes& b, size_t at, int64_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<unsigned char>((v >> (8 * i)) & 0xff);
}

inline void put_text(bytes& b, size_t at, const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) b.at(at + i) = static_cast<unsigned char>(s[i]);
}

}  // namespace dsp_test
