/*
 * Replaces a file by renaming, so that one whole version stays on disk at each step. A writer
 * takes a fresh name, creates, fills and closes that file, then commits it, with 0 meaning done.
 */
#include "kivo/file_commit.h"

#include <filesystem>
#include <system_error>

#include "platform/crt.h"

namespace kivo {

std::string fresh_name_beside(const std::string& target) {
  for (int i = 0; i < 1000; ++i) {
    // With "a.dat.~0" taken, the next try is "a.dat.~1"; after 1000 taken names the result is
    // empty, which create_private_file and commit_file both turn into a failure.
    std::string name = target + ".~" + std::to_string(i);
    if (!plat::file_exists(name)) return name;
  }
  return "";
}

std::FILE* create_private_file(const std::string& path) {
  if (path.empty()) return nullptr;
  // "x": never opens a file that is already there (another save's, or a link planted there).
  std::FILE* f = std::fopen(path.c_str(), "wbx");
  if (!f) return nullptr;
  std::error_code ec;
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  return f;
}

int commit_file(const std::string& temp, const std::string& target) {
  if (!plat::file_exists(target)) return plat::rename_file(temp, target) == 0 ? 0 : 1;
  const std::string aside = fresh_name_beside(target);
  if (aside.empty() || plat::rename_file(target, aside) != 0) return 1;
  // From here until temp has the name, the earlier contents exist only under aside.
  if (plat::rename_file(temp, target) != 0) {
    plat::rename_file(aside, target);
    return 1;
  }
  std::remove(aside.c_str());
  return 0;
}

void refusal::set(const char* format, va_list args) {
  char text[160];
  std::vsnprintf(text, sizeof text, format, args);
  text_ = text;
}

void refusal::operator()(const char* format, ...) {
  va_list args;
  va_start(args, format);
  set(format, args);
  va_end(args);
}

}  // namespace kivo
