// Files that take the place of others (the shared library's commit steps) and the reason a
// reader or writer gives for a file it refused.
#pragma once
#include <cstdarg>
#include <cstdio>
#include <string>

#include "dsp/file_commit.h"

namespace kivo {

// The writers' commit steps are the shared library's.
using ::commit_file;
using ::create_private_file;
using ::fresh_name_beside;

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
