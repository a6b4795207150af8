// What the settings tests of both programs share: small file helpers and a table of cases,
// each a settings file, what the case looks at after reading it, and the value it wants.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace settings_cases {

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

inline std::string num(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

struct key_case {
  std::string text;                    // the settings file
  std::function<std::string()> value;  // what the case looks at
  std::string want;
};

// Each case from the start-up values (restore), read from the settings text (read).
template <class Restore, class Read>
void run(const std::vector<key_case>& cases, Restore restore, Read read) {
  for (const key_case& c : cases) {
    restore();
    read(c.text);
    EXPECT_EQ(c.value(), c.want) << "settings file:\n" << c.text;
  }
}

}  // namespace settings_cases

#define V(expr) [] { return settings_cases::num(expr); }
#define T(expr) [] { return std::string(expr); }
