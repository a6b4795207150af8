// The window stand-in's core: back-end choice, window class and window records, each
// thread's message queue, paint synthesis, key state and the window's picture. The X11
// back end and the scripted input plug in through window_internal.h.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/clock.h"
#include "platform/crt.h"
#include "platform/script.h"
#include "platform/window_internal.h"

namespace plat {

// ---- message queue ------------------------------------------------------------------

message_queue::message_queue() { wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

message_queue::~message_queue() {
  // The constructor's eventfd call may have failed and left wake_fd at -1. Such a queue still
  // stores messages, but wake() and drain_wake() then do nothing.
  if (wake_fd >= 0) close(wake_fd);
}

void message_queue::push(const queued_message& q) {
  {
    std::lock_guard<std::mutex> lock(mu);
    items.push_back(q);
  }
  // The item must be in the queue before the wake-up, since a woken thread looks at the queue
  // straight away. Waking after the lock is released keeps that thread from blocking on mu.
  wake();
}

void message_queue::wake() {
  if (wake_fd < 0) return;
  const uint64_t one = 1;
  ssize_t r;
  // Each write adds 1 to the eventfd counter, which stays readable until it is drained, so a
  // wake-up sent while nobody is sleeping is not lost. Only an interrupted write is retried; if
  // the counter is full, the descriptor is readable anyway.
  do r = write(wake_fd, &one, sizeof one);
  while (r < 0 && errno == EINTR);
}

void message_queue::drain_wake() {
  if (wake_fd < 0) return;
  uint64_t v;
  // One read returns the whole count and resets it to zero; the next fails because the descriptor
  // is non-blocking, which ends the loop. Several wake-ups therefore collapse into one, and
  // callers must recheck the queue rather than count them.
  while (read(wake_fd, &v, sizeof v) > 0) {
  }
}

namespace {

// Created on the thread's first use. Windows share ownership of the queue, so post_message can
// still push to it after the owning thread has ended.
std::shared_ptr<message_queue>& this_thread_queue() {
  thread_local std::shared_ptr<message_queue> q = std::make_shared<message_queue>();
  return q;
}

// The modifier keys of the last input message this thread took from its queue.
thread_local uint8_t current_keys = 0;

struct class_rec {
  window_proc proc;
  std::string icon;
};

struct registry {
  // Guards both containers and each record's alive flag. It is not recursive, and live() takes it,
  // so code holding it must not call the public window functions; create_window closes its locked
  // block before invalidate_all for this reason.
  std::mutex mu;
  std::map<std::string, class_rec> classes;  // by lower-case name
  std::vector<std::unique_ptr<window_rec>> windows;  // kept, so stale handles stay harmless
};

registry& reg() {
  static registry* r = new registry;  // outlives every static destructor
  return *r;
}

struct backend_choice {
  std::once_flag once;
  backend kind = backend::none;
  std::string problem;
};

// Never freed, so the text pointer that window_backend_problem returns stays valid until the
// process ends.
backend_choice& choice() {
  static backend_choice* c = new backend_choice;
  return *c;
}

std::string lower(const char* s) {
  std::string r = s ? s : "";
  // tolower is undefined for negative values other than EOF, so a char above 0x7F has to pass
  // through unsigned char first.
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool env_on(const char* name) {
  const std::string v = env(name);
  return !v.empty() && v != "0";
}

void choose_backend() {
  backend_choice& c = choice();
  // Every later call reuses the first result, so changing the environment afterwards has no
  // effect. Nothing run inside this block may call window_backend(), which would enter the same
  // call_once again.
  std::call_once(c.once, [&c] {
    bool scripted = false;
    // A script that fails to start leaves no back end at all instead of falling through to X11,
    // and c.problem carries the reason. A started script selects headless even when DISPLAY is
    // set.
    if (!script_start_from_environment(scripted, c.problem)) {
      c.kind = backend::none;
      return;
    }
    if (scripted || env_on("PLAT_HEADLESS")) {
      c.kind = backend::headless;
      return;
    }
    if (env("DISPLAY").empty()) {
      c.kind = backend::none;
      c.problem = "no display (DISPLAY is not set)";
      return;
    }
    c.kind = x11_open(c.problem) ? backend::x11 : backend::none;
  });
}

bool use_x11() { return window_backend() == backend::x11; }

// Turns a handle into a usable record, or null for an unknown or destroyed window. It compares
// addresses without dereferencing w, so any stale value can be passed. Records are never freed, so
// an old handle cannot match a newer window at a reused address.
window_rec* live(hwnd w) {
  if (!w) return nullptr;
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const auto& p : r.windows)
    if (p.get() == w) return p->alive ? p.get() : nullptr;
  return nullptr;
}

// An area wholly outside the window comes out with right <= left or bottom <= top, which empty()
// detects; callers must test for that before using the result.
rect clip_to_client(const window_rec* w, const rect& a) {
  return {std::max(a.left, 0), std::max(a.top, 0), std::min(a.right, w->width),
          std::min(a.bottom, w->height)};
}

bool empty(const rect& a) { return a.right <= a.left || a.bottom <= a.top; }

void invalidate_all(window_rec* w) { invalidate_rect(w, rect{0, 0, w->width, w->height}); }

// Sizes a window can have; X11 refuses 0 and nothing needs more.
int sane_side(int v) { return std::clamp(v, 1, 16384); }

// Shared by resizes from the program and from the back end. The overlap of old and new picture is
// kept and the rest starts as 0: growing 640x480 to 800x600 copies 640x480 pixels.
void set_client_size(window_rec* w, int width, int height) {
  surface grown(width, height, 0);
  grown.blit(0, 0, std::min(width, w->picture.width()), std::min(height, w->picture.height()),
             w->picture, 0, 0);
  w->picture = std::move(grown);
  ++w->picture_changes;
  w->width = width;
  w->height = height;
  // Drops the old invalid area before marking the whole window, because after a shrink a union
  // with it could reach past the new edges.
  w->has_invalid = false;
  invalidate_all(w);
}

// The oldest window of this thread with an invalid area, for a synthesised paint.
window_rec* window_needing_paint() {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  const std::thread::id me = std::this_thread::get_id();
  // Windows are stored in creation order, so an older window that stays invalid is returned before
  // newer ones. Other threads' windows are skipped, as a paint must run on the owner's thread.
  for (const auto& p : r.windows)
    if (p->alive && p->owner == me && p->has_invalid) return p.get();
  return nullptr;
}

bool front(message_queue& q, queued_message& out, bool remove) {
  std::lock_guard<std::mutex> lock(q.mu);
  if (q.items.empty()) return false;
  out = q.items.front();
  if (remove) q.items.pop_front();
  return true;
}

// Whatever the thread would take next, without blocking: a posted or input message,
// else a paint, else (the program is waiting) the script's next step.
bool next_message(queued_message& out, bool remove) {
  message_queue& q = *this_thread_queue();
  // Pumping comes first so that X events already received can enter the queue before it is
  // checked.
  if (use_x11()) x11_pump();
  if (front(q, out, remove)) return true;
  if (window_rec* w = window_needing_paint()) {
    // The paint is made up on the spot and never queued, so remove has no effect on it. It is
    // reported again until begin_paint clears has_invalid, and repeated invalidations before that
    // yield a single paint.
    out = {{w, msg_paint, 0, 0}, false, 0};
    return true;
  }
  if (window_backend() == backend::headless) {
    script_program_waits(first_live_window());
    // The script step may have queued something, so the queue is checked once more before
    // reporting that nothing waits.
    if (front(q, out, remove)) return true;
  }
  return false;
}

}  // namespace

// ---- back-end choice --------------------------------------------------------------

backend window_backend() {
  choose_backend();
  return choice().kind;
}

const char* window_backend_problem() {
  choose_backend();
  return choice().problem.c_str();
}

// ---- core services for the back ends -------------------------------------------------

lparam pack_point(int x, int y) {
  return static_cast<lparam>((static_cast<uint32_t>(x) & 0xFFFF) |
                             ((static_cast<uint32_t>(y) & 0xFFFF) << 16));
}

void post_input(window_rec* w, unsigned msg, wparam wp, lparam lp, uint8_t keys) {
  if (!w || !w->queue) return;
  w->queue->push({{w, msg, wp, lp}, true, keys});
}

void window_was_resized(window_rec* w, int width, int height) {
  // resize_window stores the new size before calling the back end, so a later report of that same
  // size stops here and msg_size is not delivered twice.
  if (!w || (width == w->width && height == w->height)) return;
  set_client_size(w, width, height);
  w->queue->push({{w, msg_size, 0, pack_point(width, height)}, false, 0});
}

window_rec* first_live_window() {
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const auto& p : r.windows)
    if (p->alive) return p.get();
  return nullptr;
}

// ---- classes and windows -------------------------------------------------------------

bool register_class(const char* class_name, const char* icon_name, window_proc proc) {
  if (!class_name || !*class_name || !proc) return false;
  registry& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  // As on the original platform, a class name can be registered once.
  return r.classes.emplace(lower(class_name), class_rec{proc, icon_name ? icon_name : ""})
      .second;
}

hwnd create_window(const char* class_name, const char* caption, int outer_width,
                   int outer_height) {
  if (window_backend() == backend::none) return nullptr;
  auto w = std::make_unique<window_rec>();
  {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    // A null class_name is looked up as an empty string, which register_class refuses, so the
    // function returns here before class_name is assigned below.
    auto it = r.classes.find(lower(class_name));
    if (it == r.classes.end()) return nullptr;
    w->proc = it->second.proc;
  }
  w->class_name = class_name;
  w->caption = caption ? caption : "";
  w->width = sane_side(outer_width);
  w->height = sane_side(outer_height);
  w->picture = surface(w->width, w->height, 0);
  w->queue = this_thread_queue();
  w->owner = std::this_thread::get_id();
  // On failure the record is still owned by w and is freed on return; it has not been registered,
  // so no handle to it exists.
  if (use_x11() && !x11_create(w.get())) return nullptr;
  window_rec* raw = w.get();
  {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    r.windows.push_back(std::move(w));
  }
  // Has to follow the registration, because invalidate_rect finds the window through live() and
  // would ignore an unregistered one. The first paint thus waits until the message loop runs or
  // update_window is called.
  invalidate_all(raw);
  raw->proc(raw, msg_create, 0, 0);
  return raw;
}

void destroy_window(hwnd w) {
  window_rec* rec = live(w);
  if (!rec) return;
  // Sent while the window is still alive, so the procedure can use its handle for other window
  // calls.
  rec->proc(rec, msg_destroy, 0, 0);
  {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    rec->alive = false;
  }
  if (use_x11()) x11_destroy(rec);
  // Messages still queued for it go nowhere.
  {
    std::lock_guard<std::mutex> lock(rec->queue->mu);
    auto& items = rec->queue->items;
    // A post that races with this cleanup may still land in the queue afterwards; dispatch_message
    // drops it because live() then returns null.
    items.erase(std::remove_if(items.begin(), items.end(),
                               [rec](const queued_message& q) { return q.m.window == rec; }),
                items.end());
  }
  rec->has_invalid = false;
  // The record itself stays in the registry, so the pixel memory is released here.
  rec->picture = surface();
}

bool is_window(hwnd w) { return live(w) != nullptr; }

void desktop_rect(rect& r) {
  r = {0, 0, 0, 0};
  switch (window_backend()) {
    case backend::x11:
      x11_desktop(r);
      return;
    case backend::headless: {
      int dw = 1280, dh = 1024;
      const std::string v = env("PLAT_DESKTOP");
      if (!v.empty()) {
        int a = 0, b = 0;
        char extra = 0;
        // The trailing %c catches extra text: "800x600" converts two fields and is accepted, while
        // "800x600x" converts three and is rejected. A rejected value is reported once per process
        // and the default used.
        if (std::sscanf(v.c_str(), "%dx%d%c", &a, &b, &extra) == 2 && a > 0 && b > 0 &&
            a <= 16384 && b <= 16384) {
          dw = a;
          dh = b;
        } else {
          static bool said = false;
          if (!said)
            std::fprintf(stderr, "PLAT_DESKTOP=\"%s\" is not WIDTHxHEIGHT; using 1280x1024\n",
                         v.c_str());
          said = true;
        }
      }
      r = {0, 0, dw, dh};
      return;
    }
    case backend::none:
      return;
  }
}

void client_rect(hwnd w, rect& r) {
  window_rec* rec = live(w);
  r = rec ? rect{0, 0, rec->width, rec->height} : rect{0, 0, 0, 0};
}

void resize_window(hwnd w, int outer_width, int outer_height) {
  window_rec* rec = live(w);
  if (!rec) return;
  const int nw = sane_side(outer_width), nh = sane_side(outer_height);
  // Compared after clamping, so asking for width 0 on a window already 1 wide counts as no change
  // and sends no msg_size.
  if (nw == rec->width && nh == rec->height) return;
  set_client_size(rec, nw, nh);
  if (use_x11()) x11_resize(rec);
  rec->proc(rec, msg_size, 0, pack_point(nw, nh));
}

void show_window(hwnd w, int show_command) {
  window_rec* rec = live(w);
  if (!rec) return;
  rec->shown = show_command != 0;
  if (use_x11()) x11_show(rec, rec->shown);
}

void update_window(hwnd w) {
  window_rec* rec = live(w);
  // Calls the procedure directly, ahead of anything queued, and does nothing when no area is
  // invalid.
  if (rec && rec->has_invalid) rec->proc(rec, msg_paint, 0, 0);
}

void set_window_text(hwnd w, const char* text) {
  window_rec* rec = live(w);
  if (!rec) return;
  rec->caption = text ? text : "";
  if (use_x11()) x11_caption(rec);
}

void invalidate_rect(hwnd w, const rect& r) {
  window_rec* rec = live(w);
  if (!rec) return;
  const rect a = clip_to_client(rec, r);
  if (empty(a)) return;
  if (!rec->has_invalid) {
    rec->invalid = a;
    rec->has_invalid = true;
  } else {
    rect& u = rec->invalid;
    // Keeps one bounding rectangle, not a list: 0,0,10,10 joined with 90,90,100,100 becomes
    // 0,0,100,100, so a paint may cover pixels nobody invalidated.
    u = {std::min(u.left, a.left), std::min(u.top, a.top), std::max(u.right, a.right),
         std::max(u.bottom, a.bottom)};
  }
}

void begin_paint(hwnd w, rect& area) {
  window_rec* rec = live(w);
  area = {0, 0, 0, 0};
  if (!rec) return;
  if (rec->has_invalid) area = rec->invalid;
  // Clearing the flag here, not in end_paint, means an area invalidated during painting causes
  // another paint.
  rec->has_invalid = false;
}

void end_paint(hwnd) {}

lresult default_window_proc(hwnd w, unsigned msg, wparam, lparam) {
  switch (msg) {
    case msg_close:
      destroy_window(w);
      return 0;
    case msg_paint: {
      // A paint nobody handles still validates, or it would come back forever.
      rect area;
      begin_paint(w, area);
      end_paint(w);
      return 0;
    }
    default:
      return 0;
  }
}

// ---- the message queue ---------------------------------------------------------------

bool peek_message(message& m) {
  queued_message q;
  if (!next_message(q, false)) return false;
  m = q.m;
  return true;
}

namespace {

// Sleeps until input may have arrived for this thread: its queue was posted to, the X
// connection has data, or real_us microseconds of real time have passed (< 0: no limit).
// While a script runs, the sleep is cut short so that the script can release its steps.
void block_for_input(int64_t real_us) {
  message_queue& q = *this_thread_queue();
  pollfd fds[2] = {{q.wake_fd, POLLIN, 0}, {-1, POLLIN, 0}};
  nfds_t n = 1;
  if (use_x11()) fds[n++] = {x11_fd(), POLLIN, 0};
  if (window_backend() == backend::headless) {
    const int script_ms = script_poll_interval_ms();
    // Shortens the sleep only: with a 5 ms script interval, no limit (-1) becomes 5000 us, while a
    // 2000 us request stays. A negative interval leaves the request unchanged.
    if (script_ms >= 0 && (real_us < 0 || real_us > script_ms * int64_t{1000}))
      real_us = script_ms * int64_t{1000};
  }
  timespec ts{};
  if (real_us >= 0) {
    // Splits microseconds into the two fields ppoll needs: 2500000 us becomes 2 s and 500000000
    // ns.
    ts.tv_sec = static_cast<time_t>(real_us / 1000000);
    ts.tv_nsec = static_cast<long>(real_us % 1000000) * 1000;
  }
  if (ppoll(fds, n, real_us >= 0 ? &ts : nullptr, nullptr) < 0 && errno != EINTR)
    std::perror("message queue: poll");
  // Draining after the poll loses nothing, since messages are queued before the wake-up and both
  // callers recheck the queue next. Returning from here does not mean a message arrived.
  q.drain_wake();
}

}  // namespace

bool get_message(message& m) {
  for (;;) {
    queued_message item;
    if (next_message(item, true)) {
      // Only messages from post_input carry modifier bits; posted messages and paints leave the
      // last known state in place. Peeking does not update it.
      if (item.has_keys) current_keys = item.keys;
      m = item.m;
      // The quit message is copied to m before false is returned, so the caller can read the exit
      // code from m.wp.
      return m.msg != msg_quit;
    }
    block_for_input(-1);
  }
}

bool wait_message(int64_t timeout_ms) {
  const int64_t start_us = clock_us();
  for (;;) {
    queued_message item;
    // Checked before the time limit, so a timeout of 0 still reports a waiting message.
    if (next_message(item, false)) return true;
    int64_t real_us = -1;
    if (timeout_ms >= 0) {
      const int64_t left_us = timeout_ms * 1000 - (clock_us() - start_us);
      if (left_us <= 0) return false;
      // The platform clock runs speed_factor() times faster than real time.
      real_us = static_cast<int64_t>(std::ceil(static_cast<double>(left_us) / speed_factor()));
    }
    block_for_input(real_us);
  }
}

lresult dispatch_message(const message& m) {
  // Messages without a window, or for one destroyed since they were queued, are dropped with
  // result 0.
  window_rec* rec = live(m.window);
  if (!rec) return 0;
  return rec->proc(rec, m.msg, m.wp, m.lp);
}

void post_quit_message(int exit_code) {
  // The quit goes to the back of the calling thread's queue, so messages already there are handled
  // first. Casting through unsigned makes -1 arrive as 0xFFFFFFFF even where wparam is wider.
  this_thread_queue()->push(
      {{nullptr, msg_quit, static_cast<wparam>(static_cast<unsigned>(exit_code)), 0}, false, 0});
}

bool post_message(hwnd w, unsigned msg, wparam wp, lparam lp) {
  if (!w) {
    this_thread_queue()->push({{nullptr, msg, wp, lp}, false, 0});
    return true;
  }
  std::shared_ptr<message_queue> q;
  {
    registry& r = reg();
    std::lock_guard<std::mutex> lock(r.mu);
    for (const auto& p : r.windows)
      if (p.get() == w && p->alive) q = p->queue;
  }
  if (!q) return false;
  q->push({{w, msg, wp, lp}, false, 0});
  return true;
}

short key_state(int virtual_key) {
  uint8_t bit = 0;
  switch (virtual_key) {
    case vk_shift: bit = key_bit_shift; break;
    case vk_control: bit = key_bit_control; break;
    case vk_menu: bit = key_bit_alt; break;
    default: return 0;
  }
  // 0x8000 as a short is negative, so callers can test either the high bit or key_state(...) < 0.
  return (current_keys & bit) ? static_cast<short>(0x8000) : 0;
}

// ---- the window's picture ------------------------------------------------------------

void present(hwnd w, const surface& src, const rect& area) {
  window_rec* rec = live(w);
  if (!rec) return;
  const rect a = clip_to_client(rec, area);
  if (empty(a)) return;
  // The source uses the same coordinates as the window: a pixel at 10,20 in src lands at 10,20, so
  // src has to be laid out like the whole client area, not just the part being shown.
  rec->picture.blit(a.left, a.top, a.right - a.left, a.bottom - a.top, src, a.left, a.top);
  ++rec->picture_changes;
  ++rec->presents;
  if (use_x11()) x11_put(rec, a);
}

surface* window_surface(hwnd w) {
  window_rec* rec = live(w);
  if (!rec) return nullptr;
  // The caller may draw on it directly: count it as changed.
  ++rec->picture_changes;
  // Drawing through this pointer bypasses present(), so presents does not count it. The pointer
  // refers to the record's own picture, and its contents are replaced on a resize or destroy.
  rec->picture_handed_out = true;
  return &rec->picture;
}

uint64_t present_count(hwnd w) {
  window_rec* rec = live(w);
  return rec ? rec->presents : 0;
}

}  // namespace plat
