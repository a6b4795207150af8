// What the tests of the threshold program's files share: a file system that is full, a
// folder that cannot be written, and the names of the records of a container file.
#pragma once
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dsp/container.h"

namespace vt {

// While it lives, no file of the process may grow beyond `bytes` (as on a full disk).
struct full_disk {
  rlimit old{};
  void (*old_handler)(int) = nullptr;
  explicit full_disk(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old);
    old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old;
    r.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~full_disk() {
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
  }
};

// A folder in which nothing can be created, renamed or removed while it lives (also for
// root, through the immutable flag). ok() is false where neither works.
struct read_only_folder {
  std::string dir;
  bool immutable = false;
  explicit read_only_folder(const std::string& d) : dir(d) {
    if (geteuid() == 0) {
      immutable = std::system(("chattr +i '" + dir + "' 2>/dev/null").c_str()) == 0;
    } else {
      chmod(dir.c_str(), 0555);
    }
  }
  ~read_only_folder() {
    if (immutable) std::system(("chattr -i '" + dir + "' 2>/dev/null").c_str());
    else chmod(dir.c_str(), 0755);
  }
  bool ok() const {
    const std::string probe = dir + "/.probe";
    std::FILE* f = std::fopen(probe.c_str(), "w");
    if (f) {
      std::fclose(f);
      std::remove(probe.c_str());
    }
    return f == nullptr;
  }
};

// The names of a container file's records, in order (the walk stops at a damaged record).
inline std::vector<std::string> record_names(const std::string& path) {
  std::vector<std::string> names;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return names;
  unsigned char parts[4];
  mat_header h;
  char name[mat_name_max];
  while (mat_read_header(f, parts, &h, name) != 0) {
    names.push_back(name);
    if (!mat_skip_data(f, parts, h)) break;
  }
  std::fclose(f);
  return names;
}

// The files of a folder, sorted.
inline std::vector<std::string> folder_files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vt
