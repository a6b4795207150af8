/*
 * Builds the file, path, command, text and random-number helpers on POSIX calls. list_files passes
 * each directory entry through match_pattern, which relies on match_from, and then sorts with
 * iless; run_command rewrites its text with map_null_device before the shell sees it. State kept
 * between calls is limited to the generator's holdrand and the serial number in make_file_beside.
 * System failures come back as return values (false, null, -1, an empty text or list), with a
 * reason where the caller passes `why`.
 */
#include "platform/crt.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plat {
namespace {
unsigned long holdrand = 1;

// Taking unsigned char turns negative chars into 128..255, since tolower is undefined for other
// negative values than EOF.
int lower(unsigned char c) { return std::tolower(c); }

// Pattern "a*bc" against "abxbc": the star first takes nothing, "b" matches but "c" fails on "x",
// so the star is stretched by one character at a time until "bc" meets the end.
bool match_from(const char* p, const char* s) {
  // Iterative wildcard match with single backtrack point.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*s) {
    if (*p == '*') {
      star = p++;
      resume = s;
    } else if (*p == '?' || (*p && lower(*p) == lower(*s))) {
      ++p;
      ++s;
    } else if (star) {
      // Going back to the latest star is enough: whatever an earlier star could absorb, the later
      // one can absorb too.
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == 0;
}

// A shorter name precedes a longer one that it begins. The final byte comparison makes the order
// total, so list_files does not depend on directory order.
bool iless(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int x = lower(a[i]), y = lower(b[i]);
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // stable among names differing only in case
}
}  // namespace

int rand() {
  // Bits 16 to 30 of the state never depend on higher bits, so a 64-bit long gives the same
  // sequence as a 32-bit one. From seed 1 the state becomes 2745024 and the result is 41.
  holdrand = holdrand * 214013UL + 2531011UL;
  return static_cast<int>((holdrand >> 16) & 0x7fff);
}

void srand(unsigned seed) { holdrand = seed; }

bool file_exists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::FILE* open_regular_file(const std::string& path, std::string* why) {
  // O_NONBLOCK lets the open of a pipe return at once, and O_NOCTTY keeps a terminal from becoming
  // the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (why) *why = std::strerror(errno);
    return nullptr;
  }
  struct stat st;
  // The check is made on the open descriptor, so it concerns the very file that will be read, even
  // if the path changes meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (why) *why = "not a regular file";
    return nullptr;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* f = ::fdopen(fd, "r");
  if (!f) {
    // The reason is taken before close, which may overwrite errno. On success the stream owns the
    // descriptor.
    if (why) *why = std::strerror(errno);
    ::close(fd);
  }
  return f;
}

path_kind kind_of_path(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return path_kind::none;
  if (S_ISREG(st.st_mode)) return path_kind::regular;
  if (S_ISDIR(st.st_mode)) return path_kind::folder;
  return path_kind::other;
}

int rename_file(const std::string& from, const std::string& to) {
  // link + unlink refuses an existing target atomically; fall back for file systems
  // without hard links.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno == EEXIST) return -1;
  // std::rename would replace an existing target, so the fallback has to look first.
  if (file_exists(to)) return -1;
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

bool match_pattern(const std::string& pattern, const std::string& name) {
  if (pattern == "*.*" || pattern == "*") return true;
  // "X.*" also matches "X" without an extension, as on the original platform.
  if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, ".*") == 0 &&
      match_from(pattern.substr(0, pattern.size() - 2).c_str(), name.c_str()))
    return true;
  return match_from(pattern.c_str(), name.c_str());
}

std::vector<std::string> list_files(const std::string& pattern) {
  const size_t slash = pattern.find_last_of("/\\");
  const bool bare = slash == std::string::npos;
  const std::string folder = bare ? std::string(".") : slash == 0 ? std::string("/")
                                                                  : pattern.substr(0, slash);
  const std::string pat = bare ? pattern : pattern.substr(slash + 1);
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    std::string full = folder + "/" + name;
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (match_pattern(pat, name)) out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), iless);
  return out;
}

char path_list_separator() { return ':'; }

// Empty parts are dropped: "a::b" gives "a" and "b". After the last part start becomes size + 1,
// which ends the loop.
std::vector<std::string> split_path_list(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(path_list_separator(), start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string program_folder() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  std::string p(buf);
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? "" : p.substr(0, slash + 1);
}

std::string map_null_device(const std::string& cmd) {
  std::string out;
  size_t i = 0;
  while (i < cmd.size()) {
    if (cmd[i] == '>') {
      size_t j = i + 1;
      while (j < cmd.size() && cmd[j] == ' ') ++j;
      // "nul" must be a whole word: "2>nul" becomes "2> /dev/null", while "> null.txt" is copied
      // unchanged.
      if (j + 3 <= cmd.size() && lower(cmd[j]) == 'n' && lower(cmd[j + 1]) == 'u' &&
          lower(cmd[j + 2]) == 'l' && (j + 3 == cmd.size() || cmd[j + 3] == ' ')) {
        out += "> /dev/null";
        i = j + 3;
        continue;
      }
    }
    out += cmd[i++];
  }
  return out;
}

// Nothing is special to the shell inside single quotes except the quote itself, which is closed,
// escaped and reopened: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

int run_command(const std::string& command_line) {
  // Pending output is written first, so that it appears before the command's own.
  std::fflush(nullptr);
  int st = std::system(map_null_device(command_line).c_str());
  if (st == -1) return -1;
  // A shell that cannot find the command exits with 127, which is returned as such; death by a
  // signal gives -1.
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  return -1;
}

// Staying in the target's folder keeps the later rename within one file system. That rename must
// be a replacing one, as rename_file refuses an existing target. For "out/a.txt" and process 123
// the first name is "out/.a.txt.123.1".
std::string make_file_beside(const std::string& target, std::string* why) {
  const size_t slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  static unsigned serial = 0;
  int error = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tag[32];
    std::snprintf(tag, sizeof tag, ".%d.%u", static_cast<int>(::getpid()), ++serial);
    const std::string path = folder + "." + base + tag;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = errno;
      // O_EXCL reports a taken name as EEXIST, the one error that another serial number can cure.
      if (error == EEXIST) continue;
      break;
    }
    // The mode given to open is reduced by the umask; fchmod sets the target's bits exactly.
    if (exists) ::fchmod(fd, st.st_mode & 07777);
    ::close(fd);
    return path;
  }
  if (why) *why = std::strerror(error);
  return "";
}

std::string make_temp_file(const std::string& suffix) {
  std::string dir = env("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  std::string templ = dir + "/kvtmpXXXXXX" + suffix;
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  // mkstemps replaces the X's in place, hence the writable buffer, and finds them by the suffix
  // length.
  int fd = ::mkstemps(buf.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return "";
  ::close(fd);
  return std::string(buf.data());
}

void copy_text(char* dest, size_t capacity, const char* text) {
  if (!dest || capacity == 0) return;
  const size_t n = text ? strnlen(text, capacity - 1) : 0;
  if (n) std::memcpy(dest, text, n);
  dest[n] = 0;
}

std::string fit_text(const std::string& text, size_t room) {
  if (text.size() <= room) return text;
  if (room <= 3) return text.substr(0, room);
  // The tail gets the odd character: with room 10, "abcdefghijklmnop" becomes "abc...mnop".
  const size_t head = (room - 3) / 2;
  return text.substr(0, head) + "..." + text.substr(text.size() - (room - 3 - head));
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace plat
