// Readers of the screen dumps for the tests: the PCL raster decoded into its commands and
// rows, the EPS split into its header and data lines, and a binary PPM (Ghostscript's
// output) read into pixels.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace fwt {

std::string read_file(const std::string& path);

struct pcl_dump {
  std::vector<std::string> before;  // commands before the first row (without ESC)
  std::vector<std::vector<uint8_t>> rows;
  std::vector<std::string> after;   // commands after the last row
  bool well_formed = false;
};
pcl_dump read_pcl(const std::string& bytes);

struct eps_dump {
  std::vector<std::string> lines;  // every line without its end
  bool crlf = true;                // every line ended with CR LF
  std::vector<std::string> header; // up to and including the image operator line
  std::vector<std::string> data;   // the hexadecimal lines
};
eps_dump read_eps(const std::string& bytes);

struct ppm_image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  uint32_t at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return rgb[i] | (rgb[i + 1] << 8) | (rgb[i + 2] << 16);
  }
};
bool read_ppm(const std::string& path, ppm_image& out);

}  // namespace fwt
