/*
 * Splits print and image output into parts that can be compared: PCL into commands and raster
 * rows, EPS into header and data lines, PPM into pixels. The PCL and EPS readers work on bytes
 * already in memory, while the PPM reader opens its path itself. PCL that breaks off or holds a
 * stray byte returns what was read so far, without well_formed being set.
 */
#include "dump_reader.h"

#include <fstream>
#include <sstream>

namespace fwt {

// A file that can't be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

pcl_dump read_pcl(const std::string& b) {
  pcl_dump d;
  size_t i = 0;
  bool in_rows = false;
  while (i < b.size()) {
    if (b[i] != 27) return d;  // only commands and row data are expected
    ++i;
    std::string cmd;
    while (i < b.size()) {
      const char c = b[i++];
      cmd += c;
      if (c >= 'A' && c <= 'Z') break;
    }
    if (cmd.size() > 3 && cmd.compare(0, 2, "*b") == 0 && cmd.back() == 'W') {
      // For "*b80W" the count is 80, and that many raw bytes follow; they are taken by count
      // because a row may contain the byte 27 itself.
      const size_t n = std::stoul(cmd.substr(2, cmd.size() - 3));
      if (i + n > b.size()) return d;
      d.rows.emplace_back(b.begin() + i, b.begin() + i + n);
      i += n;
      in_rows = true;
      continue;
    }
    (in_rows ? d.after : d.before).push_back(cmd);
  }
  d.well_formed = true;
  return d;
}

eps_dump read_eps(const std::string& b) {
  eps_dump d;
  size_t start = 0;
  while (start < b.size()) {
    size_t end = b.find('\n', start);
    if (end == std::string::npos) end = b.size();
    std::string line = b.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    else
      d.crlf = false;
    d.lines.push_back(line);
    start = end + 1;
  }
  bool data = false;
  for (const auto& l : d.lines) {
    if (!data) {
      d.header.push_back(l);
      if (l == "image" || l == "false 3 colorimage") data = true;
    } else if (l != "showpage") {
      d.data.push_back(l);
    }
  }
  return d;
}

bool read_ppm(const std::string& path, ppm_image& out) {
  std::ifstream in(path, std::ios::binary);
  // Header fields separated by white space, with '#' comments between them.
  auto field = [&in](auto& v) {
    for (;;) {
      in >> std::ws;
      if (in.peek() != '#') break;
      std::string comment;
      std::getline(in, comment);
    }
    in >> v;
  };
  std::string magic;
  int maxval = 0;
  field(magic);
  field(out.width);
  field(out.height);
  field(maxval);
  if (!in || magic != "P6" || maxval != 255) return false;
  // Exactly one white-space byte ends the header; skipping more would swallow leading pixel bytes
  // of value 10 or 32.
  in.get();
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  in.read(reinterpret_cast<char*>(out.rgb.data()), static_cast<std::streamsize>(out.rgb.size()));
  return static_cast<bool>(in);
}

}  // namespace fwt
