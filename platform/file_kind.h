// What kind of thing a path names, for readers that must not block: opening a pipe or a
// device for reading can wait for ever for a writer.
#pragma once
#include <string>

namespace plat {

// True when the path names a regular file (links followed).
bool is_regular_file(const std::string& path);

}  // namespace plat
