// The open-file dialog through a desktop file chooser. The chooser runs without a shell,
// its arguments passed as a vector, so that no file name, filter or title can change
// what is run.
#include "platform/filedialog.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crt.h"

extern char** environ;

namespace plat {

namespace {

// Longest answer read from the chooser; a path is far shorter.
constexpr size_t max_answer = 64 * 1024;
// A filter list is read up to this many pairs, so that a list without its closing empty
// text cannot run on through memory for long.
constexpr int max_filters = 64;

enum class chooser { none, zenity, kdialog };

std::string find_on_path(const char* program) {
  for (const std::string& dir : split_path_list(env("PATH"))) {
    if (dir.empty()) continue;
    const std::string p = dir + "/" + program;
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0)
      return p;
  }
  return "";
}

chooser installed(std::string& path) {
  path = find_on_path("zenity");
  if (!path.empty()) return chooser::zenity;
  path = find_on_path("kdialog");
  if (!path.empty()) return chooser::kdialog;
  return chooser::none;
}

struct filter {
  std::string name;
  std::vector<std::string> patterns;
};

std::vector<filter> read_filters(const char* list) {
  std::vector<filter> out;
  if (!list) return out;
  const char* p = list;
  for (int i = 0; i < max_filters && *p; ++i) {
    filter f;
    f.name = p;
    p += f.name.size() + 1;
    if (!*p) {  // the list ends without this filter's patterns
      f.patterns.push_back("*");
      out.push_back(std::move(f));
      break;
    }
    const std::string pats = p;
    p += pats.size() + 1;
    size_t start = 0;
    while (start <= pats.size()) {
      const size_t end = pats.find(';', start);
      std::string one = pats.substr(start, end == std::string::npos ? std::string::npos : end - start);
      while (!one.empty() && one.front() == ' ') one.erase(0, 1);
      while (!one.empty() && one.back() == ' ') one.pop_back();
      if (!one.empty()) f.patterns.push_back(one);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    if (f.patterns.empty()) f.patterns.push_back("*");
    out.push_back(std::move(f));
  }
  return out;  // none: the chooser shows every file
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

// "*.*" means every file on the original platform, names without a dot included.
std::vector<std::string> chooser_patterns(const std::vector<std::string>& pats) {
  std::vector<std::string> out;
  for (const std::string& p : pats) out.push_back(p == "*.*" ? "*" : p);
  return out;
}

std::string without(const std::string& s, char bad, char instead) {
  std::string r = s;
  for (char& c : r)
    if (c == bad) c = instead;
  return r;
}

std::vector<std::string> chooser_arguments(chooser kind, const std::string& program,
                                           const open_file_name& ofn) {
  std::vector<filter> filters = read_filters(ofn.filter);
  // The chosen filter goes first: the choosers show their first filter.
  const size_t first = ofn.filter_index >= 1 && ofn.filter_index <= filters.size()
                           ? ofn.filter_index - 1 : 0;
  if (first) std::swap(filters[0], filters[first]);
  std::string start = ofn.initial_dir && *ofn.initial_dir ? ofn.initial_dir : ".";
  if (start.back() != '/') start += '/';
  if (ofn.file && ofn.file[0] && ofn.max_file > 0)
    start += std::string(ofn.file, strnlen(ofn.file, ofn.max_file));
  const std::string title = ofn.title && *ofn.title ? ofn.title : "Open";
  std::vector<std::string> args{program};
  if (kind == chooser::zenity) {
    args.push_back("--file-selection");
    args.push_back("--title=" + title);
    args.push_back("--filename=" + start);
    for (const filter& f : filters)
      args.push_back("--file-filter=" + without(f.name, '|', '/') + " | " +
                     joined(chooser_patterns(f.patterns)));
  } else {
    args.push_back("--title");
    args.push_back(title);
    args.push_back("--getopenfilename");
    // A start that looks like an option would be taken as one.
    args.push_back(start[0] == '-' ? "./" + start : start);
    std::string list;
    for (const filter& f : filters) {
      if (!list.empty()) list += '\n';
      list += joined(chooser_patterns(f.patterns)) + "|" + without(f.name, '\n', ' ');
    }
    args.push_back(list);
  }
  return args;
}

// Runs the chooser and reads what it prints; false when it could not run or did not
// end with status 0 (the user cancelled).
bool run_chooser(const std::vector<std::string>& args, std::string& answer) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return false;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (answer.size() < max_answer) answer.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool file_chooser_installed() {
  std::string path;
  return installed(path) != chooser::none;
}

int get_open_file_name(open_file_name* ofn) {
  if (!ofn || !ofn->file || ofn->max_file == 0) return 0;
  if (ofn->struct_size != open_file_name_size_v1 && ofn->struct_size != sizeof(open_file_name))
    return 0;
  std::string program;
  const chooser kind = installed(program);
  if (kind == chooser::none) return 0;
  std::string answer;
  if (!run_chooser(chooser_arguments(kind, program, *ofn), answer)) return 0;
  // One path on one line.
  const size_t nl = answer.find('\n');
  if (nl != std::string::npos) answer.erase(nl);
  if (answer.empty() || answer.find('\0') != std::string::npos) return 0;
  if (ofn->flags & (ofn_file_must_exist | ofn_path_must_exist)) {
    struct stat st;
    const size_t slash = answer.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : answer.substr(0, slash + 1);
    if ((ofn->flags & ofn_path_must_exist) && (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
      return 0;
    if ((ofn->flags & ofn_file_must_exist) && (stat(answer.c_str(), &st) != 0 || S_ISDIR(st.st_mode)))
      return 0;
  }
  // The path must fit with its terminator; a path cut short would name another file.
  if (answer.size() + 1 > ofn->max_file) return 0;
  std::memcpy(ofn->file, answer.c_str(), answer.size() + 1);
  const size_t slash = answer.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = answer.rfind('.');
  ofn->file_offset = static_cast<uint16_t>(name_at <= 0xFFFF ? name_at : 0);
  // Without an extension it points at the terminator, as the platform's does.
  const size_t ext_at = dot != std::string::npos && dot >= name_at ? dot + 1 : answer.size();
  ofn->file_extension = static_cast<uint16_t>(ext_at <= 0xFFFF ? ext_at : 0);
  if (ofn->file_title && ofn->max_file_title > 0) {
    const std::string name = answer.substr(name_at);
    const size_t n = std::min<size_t>(name.size(), ofn->max_file_title - 1);
    std::memcpy(ofn->file_title, name.data(), n);
    ofn->file_title[n] = 0;
  }
  return 1;
}

}  // namespace plat
