/*
 * Answers from stat, which never opens the path and so cannot wait.
 */
#include "platform/file_kind.h"

#include <sys/stat.h>

namespace plat {

bool is_regular_file(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace plat
