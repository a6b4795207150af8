// Files that take the place of others. Each is written whole under a fresh private name in
// the folder of the file it replaces and only then takes that file's name, so that a save
// that fails half-way (a full disk, a crash, a name that cannot be had) never costs the
// earlier file or any line of it.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>

namespace kivo {

// A name beside target that no file has yet: target followed by ".~" and a number. "" when
// none could be found.
std::string fresh_name_beside(const std::string& target);

// Creates a new file for binary writing, readable and writable by its owner only; null when
// it cannot be created (also when something already has the name).
std::FILE* create_private_file(const std::string& path);

// Gives the finished file written under temp the name target. An existing target is moved
// aside first and removed only after temp has its name; when temp cannot take the name, the
// earlier file is put back. 0 done; otherwise every file still has the name it had (temp
// keeps the new contents).
int commit_file(const std::string& temp, const std::string& target);

// The reason a file reader or writer gives for the last file it refused, formatted as printf
// does (at most 159 characters); "" when it refused none.
class refusal {
 public:
  void operator()(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void set(const char* format, va_list args);
  void clear() { text_.clear(); }
  bool empty() const { return text_.empty(); }
  const char* text() const { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace kivo
