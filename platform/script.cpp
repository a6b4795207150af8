// Scripted input of the headless back end. A step is released only when the program
// waits for input (its queue is empty and it asks for a message): the framework keeps a
// single event and the measurement loops take every key they poll, so a key sent early
// would go to the wrong reader.
#include "platform/script.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/clock.h"
#include "platform/crt.h"
#include "platform/font_table.h"
#include "platform/window_internal.h"
#include "platform/window_keys.h"

namespace plat {

namespace {

using steady = std::chrono::steady_clock;

// How long the program may go without asking for input, past a step's timeout, before
// it counts as hung and the process is ended without its help.
constexpr std::chrono::seconds unresponsive_grace{10};
constexpr double default_timeout_s = 20.0;
// Time limits beyond a day are taken as a day: nothing of a test waits that long, and the
// deadline arithmetic stays within its range.
constexpr double max_timeout_s = 24 * 3600.0;

struct input_msg {
  unsigned msg;
  wparam wp;
  lparam lp;
  uint8_t keys;
};

enum class step_kind { input, wait, wait_text, shot, timeout, close };

struct step {
  step_kind kind;
  int line;
  std::string source;          // the step as written, for messages
  std::vector<input_msg> input;
  int64_t ms = 0;
  double seconds = 0;
  std::string text;            // wait_text: the text; shot: the file
  // A text step types one character of a line; the line is kept once for all of them.
  std::shared_ptr<const std::string> typed_line = nullptr;
};

struct script_run {
  std::mutex mu;
  script_state state = script_state::none;
  std::string path, folder;
  std::vector<step> steps;
  size_t next = 0;
  double timeout_s = default_timeout_s;
  // The current step: when it became current (real time and platform clock).
  bool current_started = false;
  steady::time_point current_since;
  int64_t current_clock = 0;
  steady::time_point current_deadline;
  // When the step before the current one finished (or the script started): a program that
  // never asks for input again is caught by this time as well.
  steady::time_point pending_since;
  uint64_t seen_changes = ~0ULL;  // the picture last searched by a text wait
  steady::time_point end_deadline;
  steady::time_point failed_at;
  std::thread watchdog;
  std::condition_variable stop_cv;
  bool stop = false;
  bool exit_hook = false;
};

script_run& run() {
  static script_run* r = new script_run;  // lives until _exit; the watchdog may use it
  return *r;
}

// ---- parsing ----------------------------------------------------------------------

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct named_key {
  const char* name;
  int vk;
  int ch;  // the character it types, -1 none
};

constexpr named_key named_keys[] = {
    {"enter", vk_return, 13},  {"return", vk_return, 13}, {"esc", vk_escape, 27},
    {"escape", vk_escape, 27}, {"tab", vk_tab, 9},        {"backspace", vk_back, 8},
    {"bs", vk_back, 8},        {"space", ' ', ' '},       {"home", vk_home, -1},
    {"end", vk_end, -1},       {"pgup", vk_prior, -1},    {"pageup", vk_prior, -1},
    {"pgdn", vk_next, -1},     {"pagedown", vk_next, -1}, {"up", vk_up, -1},
    {"down", vk_down, -1},     {"left", vk_left, -1},     {"right", vk_right, -1},
    {"ins", vk_insert, -1},    {"insert", vk_insert, -1}, {"del", vk_delete, -1},
    {"delete", vk_delete, -1},
};

struct key_spec {
  bool ctrl = false, shift = false, alt = false;
  int vk = 0;
  int ch = -1;
};

bool parse_key(const std::string& word, key_spec& k) {
  std::string rest = word;
  for (;;) {
    const std::string l = lower(rest);
    if (l.size() > 5 && l.compare(0, 5, "ctrl+") == 0) { k.ctrl = true; rest.erase(0, 5); }
    else if (l.size() > 6 && l.compare(0, 6, "shift+") == 0) { k.shift = true; rest.erase(0, 6); }
    else if (l.size() > 4 && l.compare(0, 4, "alt+") == 0) { k.alt = true; rest.erase(0, 4); }
    else break;
  }
  const std::string name = lower(rest);
  for (const named_key& n : named_keys)
    if (name == n.name) {
      k.vk = n.vk;
      k.ch = n.ch;
      return true;
    }
  if (name.size() >= 2 && name[0] == 'f' && std::isdigit(static_cast<unsigned char>(name[1]))) {
    char* end = nullptr;
    const long f = std::strtol(name.c_str() + 1, &end, 10);
    if (*end == 0 && f >= 1 && f <= 12) {
      k.vk = vk_f1 + static_cast<int>(f) - 1;
      return true;
    }
    if (*end == 0) return false;
  }
  if (rest.size() == 1) {
    unsigned char c = static_cast<unsigned char>(rest[0]);
    k.vk = vk_of_char(c);
    if (k.ctrl || k.alt || k.shift) {
      // With modifiers a letter names the key: Alt+X is Alt and the X key.
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    } else if (char_needs_shift(c)) {
      k.shift = true;  // typed as a person would: "Y" is Shift and the Y key
    }
    k.ch = c;
    return true;
  }
  return false;
}

// The messages a person's typing of the key produces, modifiers pressed first.
std::vector<input_msg> key_messages(const key_spec& k) {
  std::vector<input_msg> out;
  uint8_t keys = 0;
  const lparam once = 1;  // repeat count 1
  if (k.ctrl) { keys |= key_bit_control; out.push_back({msg_keydown, vk_control, once, keys}); }
  if (k.shift) { keys |= key_bit_shift; out.push_back({msg_keydown, vk_shift, once, keys}); }
  if (k.alt) { keys |= key_bit_alt; out.push_back({msg_syskeydown, vk_menu, once, keys}); }
  // Alt combinations and F10 are system keys: they type no character.
  const bool system = k.alt || k.vk == vk_f10;
  out.push_back({system ? msg_syskeydown : msg_keydown, static_cast<wparam>(k.vk), once, keys});
  int ch = k.ch;
  if (ch >= 0 && k.shift && ch >= 'a' && ch <= 'z') ch = ch - 'a' + 'A';
  if (ch >= 0 && k.ctrl) {
    if (std::isalpha(ch)) ch = std::toupper(ch) - 'A' + 1;
    else if (ch == '[' || ch == '\\' || ch == ']') ch = ch - '[' + 27;
    else if (ch == 13) ch = 10;
    else if (ch == 8) ch = 127;
    else ch = -1;
  }
  if (ch >= 0) {
    if (system) {
      if (k.alt) out.push_back({msg_syschar, static_cast<wparam>(ch), once, keys});
    } else {
      out.push_back({msg_char, static_cast<wparam>(ch), once, keys});
    }
  }
  const lparam up = once | (lparam{1} << 30) | (lparam{1} << 31);
  out.push_back({system ? msg_syskeyup : msg_keyup, static_cast<wparam>(k.vk), up, keys});
  if (k.alt) { keys &= ~key_bit_alt; out.push_back({msg_syskeyup, vk_menu, up, keys}); }
  if (k.shift) { keys &= ~key_bit_shift; out.push_back({msg_keyup, vk_shift, up, keys}); }
  if (k.ctrl) { keys &= ~key_bit_control; out.push_back({msg_keyup, vk_control, up, keys}); }
  return out;
}

bool parse_int(const std::string& s, long long lo, long long hi, long long& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtoll(s.c_str(), &end, 10);
  return errno == 0 && *end == 0 && v >= lo && v <= hi;
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

bool parse_script_text(const std::string& text, const std::string& path,
                       std::vector<step>& steps, std::string& problem) {
  std::istringstream in(text);
  std::string raw;
  int line_no = 0;
  auto bad = [&](const std::string& why) {
    problem = "script " + path + " line " + std::to_string(line_no) + ": " + why;
    return false;
  };
  while (std::getline(in, raw)) {
    ++line_no;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    size_t b = raw.find_first_not_of(" \t");
    if (b == std::string::npos || raw[b] == '#') continue;
    const std::string body = raw.substr(b);
    const size_t sp = body.find_first_of(" \t");
    const std::string cmd = lower(body.substr(0, sp));
    // The argument: everything after the command and one separating blank, verbatim.
    const std::string arg = sp == std::string::npos ? "" : body.substr(sp + 1);
    step s{step_kind::input, line_no, body, {}, 0, 0, {}};
    if (cmd == "key") {
      const std::vector<std::string> ks = words(arg);
      if (ks.empty()) return bad("'key' needs at least one key name");
      for (const std::string& word : ks) {
        std::string name = word;
        long long count = 1;
        const size_t star = word.rfind('*');
        if (star != std::string::npos && star > 0 && star + 1 < word.size()) {
          if (!parse_int(word.substr(star + 1), 1, 1000, count))
            return bad("bad repeat count in '" + word + "'");
          name = word.substr(0, star);
        }
        key_spec k;
        if (!parse_key(name, k)) return bad("unknown key '" + name + "'");
        for (long long i = 0; i < count; ++i) {
          step one = s;
          one.source = "key " + word;
          one.input = key_messages(k);
          steps.push_back(std::move(one));
        }
      }
      continue;
    }
    if (cmd == "text") {
      if (arg.empty()) return bad("'text' needs the text to type");
      s.source.clear();  // each character's step says which character it types
      const auto typed = std::make_shared<const std::string>(arg);
      for (char c : arg) {
        key_spec k;
        if (c == '\t') {
          k.vk = vk_tab;
          k.ch = 9;
        } else {
          const unsigned char u = static_cast<unsigned char>(c);
          k.vk = vk_of_char(u);
          k.ch = u;
          k.shift = char_needs_shift(u);
        }
        step one = s;
        one.source = std::string("text ") + c;
        one.typed_line = typed;
        one.input = key_messages(k);
        steps.push_back(std::move(one));
      }
      continue;
    }
    if (cmd == "click" || cmd == "rclick" || cmd == "move") {
      const std::vector<std::string> xy = words(arg);
      long long x = 0, y = 0;
      if (xy.size() != 2 || !parse_int(xy[0], 0, 32767, x) || !parse_int(xy[1], 0, 32767, y))
        return bad("'" + cmd + "' needs two coordinates, x y, in client pixels");
      const lparam at = pack_point(static_cast<int>(x), static_cast<int>(y));
      s.input.push_back({msg_mousemove, 0, at, 0});
      if (cmd == "click") s.input.push_back({msg_lbuttondown, 1, at, 0});
      if (cmd == "rclick") s.input.push_back({msg_rbuttondown, 2, at, 0});
      steps.push_back(std::move(s));
      continue;
    }
    if (cmd == "wait") {
      long long ms = 0;
      if (!parse_int(arg, 0, 24LL * 3600 * 1000, ms))
        return bad("'wait' needs a time in milliseconds");
      s.kind = step_kind::wait;
      s.ms = ms;
      steps.push_back(std::move(s));
      continue;
    }
    if (cmd == "waitfor") {
      if (arg.empty()) return bad("'waitfor' needs the text to wait for");
      s.kind = step_kind::wait_text;
      s.text = arg;
      steps.push_back(std::move(s));
      continue;
    }
    if (cmd == "shot") {
      const std::string file = arg.substr(0, arg.find_last_not_of(" \t") + 1);
      if (file.empty()) return bad("'shot' needs a file name");
      s.kind = step_kind::shot;
      s.text = file;
      steps.push_back(std::move(s));
      continue;
    }
    if (cmd == "timeout") {
      char* end = nullptr;
      const double t = std::strtod(arg.c_str(), &end);
      if (arg.empty() || (*end && !std::isspace(static_cast<unsigned char>(*end))) || !(t > 0) ||
          t > max_timeout_s)
        return bad("'timeout' needs a time in seconds");
      s.kind = step_kind::timeout;
      s.seconds = t;
      steps.push_back(std::move(s));
      continue;
    }
    if (cmd == "close") {
      s.kind = step_kind::close;
      steps.push_back(std::move(s));
      continue;
    }
    return bad("unknown step '" + cmd + "'");
  }
  return true;
}

bool parse_script(const std::string& path, std::vector<step>& steps, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) {
    // An empty file is a script without steps.
    if (in && in.peek() == std::char_traits<char>::eof()) return true;
    problem = "cannot read the script " + path;
    return false;
  }
  return parse_script_text(text.str(), path, steps, problem);
}

double env_timeout() {
  const std::string v = env("PLAT_SCRIPT_TIMEOUT");
  if (v.empty()) return default_timeout_s;
  char* end = nullptr;
  const double t = std::strtod(v.c_str(), &end);
  if (*end || !(t > 0)) {
    std::fprintf(stderr, "PLAT_SCRIPT_TIMEOUT=\"%s\" is not a time in seconds; using %g\n",
                 v.c_str(), default_timeout_s);
    return default_timeout_s;
  }
  if (!(t <= max_timeout_s)) {
    std::fprintf(stderr, "PLAT_SCRIPT_TIMEOUT=\"%s\" is more than a day; using %g\n",
                 v.c_str(), max_timeout_s);
    return max_timeout_s;
  }
  return t;
}

// ---- running ------------------------------------------------------------------------

std::string shot_path(const script_run& r, const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  return r.folder + file;
}

std::string failure_shot_path(const script_run& r) {
  std::string base = r.path;
  const size_t slash = base.rfind('/');
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.erase(dot);
  return base + "-timeout.png";
}

// The step as written, for messages.
std::string describe(const step& s) {
  if (!s.typed_line) return s.source;
  constexpr size_t shown = 60;
  const std::string& t = *s.typed_line;
  return s.source + " (of \"" + (t.size() > shown ? t.substr(0, shown) + "..." : t) + "\")";
}

void exit_now(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::fflush(nullptr);
  _exit(script_failure_status);
}

void at_exit() {
  script_run& r = run();
  std::unique_lock<std::mutex> lock(r.mu);
  if (r.state == script_state::failed) {
    std::fflush(nullptr);
    _exit(script_failure_status);
  }
  if (r.state == script_state::running && r.next < r.steps.size()) {
    const step& s = r.steps[r.next];
    std::fprintf(stderr, "script %s line %d: the program ended before this step ran (%s)\n",
                 r.path.c_str(), s.line, describe(s).c_str());
    std::fflush(nullptr);
    _exit(script_failure_status);
  }
}

void describe_screen(const window_rec* w) {
  if (!w) {
    std::fprintf(stderr, "  there is no window\n");
    return;
  }
  const std::vector<std::string> lines = screen_lines(w->picture);
  std::fprintf(stderr, "  the window shows%s\n", lines.empty() ? " no text" : ":");
  for (const std::string& l : lines) std::fprintf(stderr, "  | %s\n", l.c_str());
}

// A step that cannot complete: say which and why, keep the picture, close the window so
// the program ends, and make the process's exit status say so.
void fail_locked(script_run& r, window_rec* w, const step& s, const std::string& why) {
  std::fprintf(stderr, "script %s line %d: %s (step: %s)\n", r.path.c_str(), s.line, why.c_str(),
               describe(s).c_str());
  describe_screen(w);
  if (w) {
    const std::string shot = failure_shot_path(r);
    if (write_png(w->picture, shot))
      std::fprintf(stderr, "  screenshot: %s\n", shot.c_str());
    else
      std::fprintf(stderr, "  the screenshot %s could not be written\n", shot.c_str());
  }
  std::fflush(stderr);
  r.state = script_state::failed;
  r.failed_at = steady::now();
  if (w) post_message(w, msg_close, 0, 0);
}

bool text_visible(const window_rec* w, const std::string& text) {
  if (!w) return false;
  for (const std::string& l : screen_lines(w->picture))
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string seconds_text(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%g s", s);
  return b;
}

// The real time a step may take: the timeout, and a wait's own length on top.
steady::duration step_budget(const script_run& r, const step& s) {
  double budget = r.timeout_s;
  if (s.kind == step_kind::wait) budget += static_cast<double>(s.ms) / 1000.0 / speed_factor();
  return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(budget));
}

void start_current(script_run& r) {
  if (r.current_started) return;
  r.current_started = true;
  r.current_since = steady::now();
  r.current_clock = clock_ms();
  r.seen_changes = ~0ULL;
  r.current_deadline = r.current_since + step_budget(r, r.steps[r.next]);
}

// The next step becomes pending now. Time limits need nothing of the program: those that
// come next hold from here, so that they cover the work the program does before it asks
// for input again.
void next_pending(script_run& r) {
  while (r.next < r.steps.size() && r.steps[r.next].kind == step_kind::timeout)
    r.timeout_s = r.steps[r.next++].seconds;
  r.current_started = false;
  r.pending_since = steady::now();
}

void finish_current(script_run& r) {
  ++r.next;
  next_pending(r);
}

void watch() {
  script_run& r = run();
  std::unique_lock<std::mutex> lock(r.mu);
  while (!r.stop) {
    r.stop_cv.wait_for(lock, std::chrono::milliseconds(50));
    if (r.stop) break;
    const steady::time_point now = steady::now();
    if (r.state == script_state::failed && now > r.failed_at + unresponsive_grace) {
      lock.unlock();
      exit_now("script: the program did not end after its window was closed");
    }
    if (r.state == script_state::done && now > r.end_deadline) {
      const std::string msg = "script " + r.path + ": the program did not end within " +
                              seconds_text(r.timeout_s) + " after the script closed its window";
      lock.unlock();
      exit_now(msg.c_str());
    }
    if (r.state != script_state::running || r.next >= r.steps.size()) continue;
    // A step that has not started yet: the program has not asked for input since the
    // step before it (or since the script started), which counts against this step.
    const step& s = r.steps[r.next];
    const steady::time_point deadline =
        r.current_started ? r.current_deadline : r.pending_since + step_budget(r, s);
    if (now > deadline + unresponsive_grace) {
      const std::string msg = "script " + r.path + " line " + std::to_string(s.line) +
                              ": the program stopped asking for input (step: " + describe(s) +
                              "); no screenshot";
      lock.unlock();
      exit_now(msg.c_str());
    }
  }
}

// The window has been closed after the last step: from now on the program has the
// timeout to end.
void finish_script(script_run& r) {
  r.state = script_state::done;
  r.end_deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                       std::chrono::duration<double>(r.timeout_s));
}

void release(window_rec* w, const step& s) {
  for (const input_msg& m : s.input) post_input(w, m.msg, m.wp, m.lp, m.keys);
}

}  // namespace

// ---- the script's interface to the window core ----------------------------------------

bool script_start_from_environment(bool& started, std::string& problem) {
  started = false;
  const std::string path = env("PLAT_SCRIPT");
  if (path.empty()) return true;
  if (!script_start(path, problem)) return false;
  started = true;
  return true;
}

bool script_start(const std::string& path, std::string& problem) {
  script_stop();
  std::vector<step> steps;
  if (!parse_script(path, steps, problem)) return false;
  script_run& r = run();
  std::lock_guard<std::mutex> lock(r.mu);
  r.path = path;
  const size_t slash = path.rfind('/');
  r.folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  r.steps = std::move(steps);
  r.next = 0;
  r.timeout_s = env_timeout();
  next_pending(r);
  r.state = script_state::running;
  r.stop = false;
  if (!r.exit_hook) {
    std::atexit(at_exit);
    r.exit_hook = true;
  }
  r.watchdog = std::thread(watch);
  return true;
}

void script_stop() {
  script_run& r = run();
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.stop = true;
    r.state = script_state::none;
    r.steps.clear();
    r.next = 0;
    t = std::move(r.watchdog);
  }
  r.stop_cv.notify_all();
  if (t.joinable()) t.join();
}

bool script_parse(const std::string& text, std::string& problem, size_t* step_count) {
  std::vector<step> steps;
  if (!parse_script_text(text, "(text)", steps, problem)) return false;
  if (step_count) *step_count = steps.size();
  return true;
}

script_state script_status() {
  script_run& r = run();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.state;
}

int script_poll_interval_ms() {
  script_run& r = run();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.state == script_state::running ? 5 : -1;
}

void script_program_waits(window_rec* w) {
  script_run& r = run();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.state != script_state::running) return;
  // Only the thread that owns the window takes its input.
  if (w && w->owner != std::this_thread::get_id()) return;
  while (r.next < r.steps.size()) {
    start_current(r);
    const step& s = r.steps[r.next];
    switch (s.kind) {
      case step_kind::input:
        if (!w) return;
        release(w, s);
        finish_current(r);
        return;  // the next step waits until the program has taken these
      case step_kind::timeout:
        r.timeout_s = s.seconds;
        finish_current(r);
        continue;
      case step_kind::wait:
        if (clock_ms() - r.current_clock >= s.ms) {
          finish_current(r);
          continue;
        }
        if (steady::now() > r.current_deadline)
          return fail_locked(r, w, s, "the wait did not end within its time");
        return;
      case step_kind::wait_text: {
        const uint64_t changes = w ? w->picture_changes : 0;
        if (changes != r.seen_changes) {
          r.seen_changes = changes;
          if (text_visible(w, s.text)) {
            finish_current(r);
            continue;
          }
        }
        if (steady::now() > r.current_deadline)
          return fail_locked(r, w, s,
                             "timed out after " + seconds_text(r.timeout_s) +
                                 " waiting for \"" + s.text + "\"");
        return;
      }
      case step_kind::shot:
        if (!w) return;
        if (!write_png(w->picture, shot_path(r, s.text)))
          return fail_locked(r, w, s, "cannot write the screenshot " + shot_path(r, s.text));
        finish_current(r);
        continue;
      case step_kind::close:
        if (!w) return;
        post_message(w, msg_close, 0, 0);
        finish_current(r);
        if (r.next >= r.steps.size()) finish_script(r);
        return;
    }
  }
  // Done: a script whose last step does not close the window closes it now, so a test
  // never waits for a person.
  if (w) {
    post_message(w, msg_close, 0, 0);
    finish_script(r);
  }
}

// ---- screen text --------------------------------------------------------------------

std::vector<std::string> screen_lines(const surface& s) {
  std::map<int, std::vector<const surface::text_run*>> by_top;
  for (const surface::text_run& r : s.texts()) by_top[r.top].push_back(&r);
  std::vector<std::string> lines;
  for (auto& [top, runs] : by_top) {
    std::sort(runs.begin(), runs.end(),
              [](const surface::text_run* a, const surface::text_run* b) { return a->x < b->x; });
    std::string line;
    long long cursor = runs.front()->x;
    for (const surface::text_run* r : runs) {
      const long long gap = r->x - cursor;
      if (gap > 0) line.append(static_cast<size_t>(std::max<long long>(1, (gap + 4) / 8)), ' ');
      line += r->text;
      cursor = r->x + static_cast<long long>(font_cell_width) * static_cast<long long>(r->text.size());
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// ---- trace --------------------------------------------------------------------------

namespace {

struct trace_state {
  std::mutex mu;
  bool env_read = false;
  FILE* f = nullptr;
};

trace_state& trace() {
  static trace_state* t = new trace_state;
  return *t;
}

bool open_trace_locked(trace_state& t, const std::string& path) {
  if (t.f) std::fclose(t.f);
  t.f = nullptr;
  if (path.empty()) return true;
  t.f = std::fopen(path.c_str(), "w");
  if (!t.f) {
    std::fprintf(stderr, "cannot write the trace file %s: %s\n", path.c_str(),
                 std::strerror(errno));
    return false;
  }
  std::setvbuf(t.f, nullptr, _IOLBF, 0);
  return true;
}

}  // namespace

bool set_trace_file(const std::string& path) {
  trace_state& t = trace();
  std::lock_guard<std::mutex> lock(t.mu);
  t.env_read = true;
  return open_trace_locked(t, path);
}

void trace_text(int x, int top, const char* s, int n) {
  trace_state& t = trace();
  std::lock_guard<std::mutex> lock(t.mu);
  if (!t.env_read) {
    t.env_read = true;
    open_trace_locked(t, env("PLAT_TRACE"));
  }
  if (!t.f) return;
  std::string line = std::to_string(x) + " " + std::to_string(top) + " ";
  for (int i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7F || c == '\\') {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      line += b;
    } else {
      line += static_cast<char>(c);
    }
  }
  line += '\n';
  std::fputs(line.c_str(), t.f);
}

}  // namespace plat
