// The X11 back end in a real X server: a private Xvfb, input sent with xdotool (through
// the XTEST extension, as a keyboard and mouse would), and a second X connection of the
// test's own to see what the server holds (sizes, hints, pixels) and to play the window
// manager's part (the close protocol, a resize from outside).
// gtest before Xlib, whose macros (None, Bool, Status) would break it.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/crt.h"
#include "platform/surface.h"
#include "platform/window.h"
#include "platform/x11.h"
#include "window_keys_expected.h"

extern char** environ;

namespace {

bool on_path(const char* program) {
  // An empty PATH entry is skipped here and does not stand for the current directory.
  for (const std::string& d : plat::split_path_list(plat::env("PATH")))
    if (!d.empty() && access((d + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs a program without a shell and waits for it; its exit status, or -1.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow the strings of args, which outlives the call; posix_spawnp needs the null
  // entry at the end.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A program ended by a signal has no exit status and counts as -1, just like one that could not
  // be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A private X server on a display number it picks itself (-displayfd), so that tests
// running in parallel never meet.
class xvfb_server : public testing::Environment {
 public:
  void SetUp() override {
    // Without Xvfb display_ stays empty, which makes the tests skip instead of fail.
    if (!on_path("Xvfb")) return;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The child inherits the write end of the pipe under the same number, so that number can go on
    // its command line.
    const std::string fd = std::to_string(fds[1]);
    const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                          "-nolisten", "tcp", "-noreset", nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With this copy closed only the server holds the write end. If it dies early, read returns 0
    // and the loop below stops at once instead of waiting out the deadline.
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
      // Waits a second at most, so that the deadline is looked at again even when the server stays
      // silent.
      if (poll(&p, 1, 1000) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) != 1) break;
      number += c;
    }
    close(fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not report its display";
    // Drops the newline that ended the number: "99\n" becomes display ":99".
    number.pop_back();
    display_ = ":" + number;
    // Must happen before the first test asks for the back end or opens a display; the fixture then
    // expects the X11 one.
    setenv("DISPLAY", display_.c_str(), 1);
    unsetenv("PLAT_HEADLESS");
    unsetenv("PLAT_SCRIPT");
  }
  void TearDown() override {
    // pid_ is still -1 when no server was started, and kill with -1 would signal every process
    // this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  static bool available() { return !display_.empty(); }

 private:
  pid_t pid_ = -1;
  static std::string display_;
};
std::string xvfb_server::display_;

// googletest owns the environment and calls its SetUp before the first test. Registering it from a
// static initialiser puts it in place before the tests are run.
const auto* const server = testing::AddGlobalTestEnvironment(new xvfb_server);

// A message with the Shift and Control states read while it was handled, not when the test looks
// at the log.
struct seen {
  unsigned msg;
  plat::wparam wp;
  plat::lparam lp;
  bool shift, control;
};
std::vector<seen> log_;
// Null when there is no window to destroy; TearDown relies on this.
plat::hwnd the_window = nullptr;
constexpr int want_w = 400, want_h = 300;

// Like the framework's window procedure: records input, undoes any size change.
plat::lresult proc(plat::hwnd w, unsigned msg, plat::wparam wp, plat::lparam lp) {
  if (msg != plat::msg_paint)
    log_.push_back({msg, wp, lp, plat::key_state(plat::vk_shift) < 0,
                    plat::key_state(plat::vk_control) < 0});
  if (msg == plat::msg_size) {
    plat::rect r;
    plat::client_rect(w, r);
    // The comparison ends the cycle: undoing 200 by 150 brings another size message, now with 400
    // by 300, and that one changes nothing.
    if (r.right != want_w || r.bottom != want_h) plat::resize_window(w, want_w, want_h);
    return 0;
  }
  if (msg == plat::msg_destroy) return 0;
  return plat::default_window_proc(w, msg, wp, lp);
}

// Each test gets a fresh window that the server already shows, plus a connection of its own for
// asking the server about it.
class X11 : public testing::Test {
 protected:
  void SetUp() override {
    if (!xvfb_server::available()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(on_path("xdotool")) << "xdotool is needed to send input";
    ASSERT_EQ(plat::window_backend(), plat::backend::x11) << plat::window_backend_problem();
    // The class outlives a single test and a second registration would fail, so the static makes
    // it happen once per process.
    static const bool registered = plat::register_class("wmenu", "MENU", proc);
    ASSERT_TRUE(registered);
    dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    the_window = plat::create_window("wmenu", "x11 test", want_w, want_h);
    ASSERT_NE(the_window, nullptr);
    xid = plat::x11_window_id(the_window);
    ASSERT_NE(xid, 0u);
    plat::show_window(the_window, plat::show_normal);
    // Mapping takes effect in the server some time after show_window. Input sent or pixels read
    // before the window is viewable would be lost or refused.
    ASSERT_TRUE(pump_until([&] {
      XWindowAttributes a;
      return XGetWindowAttributes(dpy, xid, &a) && a.map_state == IsViewable;
    }));
    log_.clear();
  }
  void TearDown() override {
    // TearDown also runs after SetUp has skipped or failed part way, so both the window and the
    // connection may be null.
    if (the_window) plat::destroy_window(the_window);
    the_window = nullptr;
    if (dpy) XCloseDisplay(dpy);
    dpy = nullptr;
  }
  // Dispatches what arrives until the condition holds (or a generous time has passed).
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      plat::message m;
      while (plat::peek_message(m)) {
        // A quit message leaves only the inner loop; the condition is still tested afterwards.
        if (!plat::get_message(m)) break;
        plat::dispatch_message(m);
      }
      if (done()) return true;
      // The condition may depend on the server alone, with no message to wake for, so it is polled
      // every 2 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  size_t count(unsigned msg) const {
    size_t n = 0;
    for (const seen& s : log_) n += s.msg == msg;
    return n;
  }
  std::string id() const { return std::to_string(xid); }
  Display* dpy = nullptr;
  unsigned long xid = 0;
};

TEST_F(X11, ClientAreaHasTheRequestedSizeAndCannotBeResized) {
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(dpy, xid, &a));
  EXPECT_EQ(a.width, want_w);
  EXPECT_EQ(a.height, want_h);
  plat::rect r;
  plat::client_rect(the_window, r);
  EXPECT_EQ(r.right, want_w);
  EXPECT_EQ(r.bottom, want_h);
  XSizeHints hints;
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy, xid, &hints, &supplied));
  // Equal minimum and maximum sizes are how an X client tells a window manager that its window
  // cannot be resized.
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_TRUE(hints.flags & PMaxSize);
  EXPECT_EQ(hints.min_width, want_w);
  EXPECT_EQ(hints.max_width, want_w);
  EXPECT_EQ(hints.min_height, want_h);
  EXPECT_EQ(hints.max_height, want_h);
  plat::set_window_text(the_window, "KIVO");
  // This syncs only the test's own connection. The title travels over the other one, so it has to
  // be polled for.
  XSync(dpy, False);
  ASSERT_TRUE(pump_until([&] {
    char* name = nullptr;
    const bool ok = XFetchName(dpy, xid, &name) && name && std::strcmp(name, "KIVO") == 0;
    // XFetchName allocates the name, and the caller must free it in each round, match or not.
    if (name) XFree(name);
    return ok;
  }));
  plat::desktop_rect(r);
  // The size of the screen that Xvfb was started with.
  EXPECT_EQ(r.right, 1280);
  EXPECT_EQ(r.bottom, 1024);
}

TEST_F(X11, ResizeFromOutsideIsReportedAndUndone) {
  // The size hints only advise a window manager, and none runs here, so the server carries out
  // this resize.
  ASSERT_EQ(run({"xdotool", "windowsize", id(), "200", "150"}), 0);
  ASSERT_TRUE(pump_until([&] { return count(plat::msg_size) >= 1; }));
  bool reported = false;
  for (const seen& s : log_)
    if (s.msg == plat::msg_size && (s.lp & 0xFFFF) == 200 && ((s.lp >> 16) & 0xFFFF) == 150)
      reported = true;
  EXPECT_TRUE(reported);
  // Asks the server as well, since client_rect alone would show only what the platform layer
  // believes.
  EXPECT_TRUE(pump_until([&] {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy, xid, &a) && a.width == want_w && a.height == want_h;
  }));
  plat::rect r;
  plat::client_rect(the_window, r);
  EXPECT_EQ(r.right, want_w);
  EXPECT_EQ(r.bottom, want_h);
}

TEST_F(X11, KeysArriveWithVirtualKeysCharactersAndKeyStates) {
  ASSERT_EQ(run({"xdotool", "mousemove", "--window", id(), "5", "5"}), 0);
  // Keys go to the window with the focus, and without a window manager nobody else gives it.
  ASSERT_EQ(run({"xdotool", "windowfocus", "--sync", id()}), 0);
  ASSERT_EQ(run({"xdotool", "key", "--delay", "15", "Return", "Escape", "Tab", "shift+Tab",
                 "BackSpace", "F1", "F10", "Home", "End", "Prior", "Next", "Up", "Down", "Left",
                 "Right", "Insert", "Delete", "ctrl+x", "shift+Left", "ctrl+Home", "alt+x", "a",
                 "shift+b"}),
            0);
  const unsigned kd = plat::msg_keydown, sk = plat::msg_syskeydown;
  std::vector<keys_expected::key_message> expected = keys_expected::typed_keys();
  // With Shift the key down has the same code as without, but the character becomes 'B', where the
  // plain a key gives 'a'.
  expected.push_back({kd, 'B', 1, 0});
  expected.push_back({plat::msg_char, 'B', 1, 0});
  // Leaves out key ups, mouse messages and the modifiers' own key downs, which the expected list
  // does not hold.
  auto typed = [&] {
    std::vector<seen> out;
    for (const seen& s : log_)
      if (keys_expected::is_typed(s.msg, s.wp)) out.push_back(s);
    return out;
  };
  ASSERT_TRUE(pump_until([&] { return typed().size() >= expected.size(); }));
  const std::vector<seen> got = typed();
  keys_expected::expect_typed(got, expected);
  // The modifiers themselves arrive as keys too, Alt as a system key, and keys go up.
  bool control_down = false, alt_down = false;
  for (const seen& s : log_) {
    // The state must already be down while Control's own key down is handled.
    control_down |= s.msg == kd && s.wp == plat::vk_control && s.control;
    alt_down |= s.msg == sk && s.wp == plat::vk_menu;
  }
  EXPECT_TRUE(control_down);
  EXPECT_TRUE(alt_down);
  // expected has 32 entries, 9 of them characters, which leaves 23 keys. The wait above ends with
  // the last character, whose key up may still be on its way, so 22 are enough.
  EXPECT_GE(count(plat::msg_keyup) + count(plat::msg_syskeyup), expected.size() - 10);
}

TEST_F(X11, ClicksComeAfterAMoveToTheirPosition) {
  ASSERT_EQ(run({"xdotool", "mousemove", "--window", id(), "30", "40", "click", "1"}), 0);
  ASSERT_EQ(run({"xdotool", "mousemove", "--window", id(), "250", "160", "click", "3"}), 0);
  // The right click was sent last, so once it is here the left one has been handled too.
  ASSERT_TRUE(pump_until([&] { return count(plat::msg_rbuttondown) >= 1; }));
  // -1 means no move seen yet, so a click that came without one would fail the position checks.
  int last_x = -1, last_y = -1, left = 0, right = 0;
  for (const seen& s : log_) {
    const int x = static_cast<int>(s.lp & 0xFFFF), y = static_cast<int>((s.lp >> 16) & 0xFFFF);
    if (s.msg == plat::msg_mousemove) {
      last_x = x;
      last_y = y;
    } else if (s.msg == plat::msg_lbuttondown) {
      ++left;
      EXPECT_EQ(last_x, 30);
      EXPECT_EQ(last_y, 40);
      EXPECT_EQ(x, 30);
      EXPECT_EQ(y, 40);
    } else if (s.msg == plat::msg_rbuttondown) {
      ++right;
      EXPECT_EQ(last_x, 250);
      EXPECT_EQ(last_y, 160);
    }
  }
  EXPECT_EQ(left, 1);
  EXPECT_EQ(right, 1);
}

TEST_F(X11, TheServerShowsThePicturesPixels) {
  plat::surface back(want_w, want_h, plat::rgb(0, 0, 170));
  back.fill({20, 30, 120, 90}, plat::rgb(255, 85, 85));
  // Corner to corner, so that the comparison also covers the outermost rows and columns.
  back.line(0, 299, 399, 0, plat::rgb(85, 255, 85));
  back.text(40, 120, "Same pixels", 11, plat::rgb(255, 255, 255), plat::rgb(0, 0, 170));
  plat::present(the_window, back, {0, 0, want_w, want_h});
  XImage* img = nullptr;
  ASSERT_TRUE(pump_until([&] {
    XSync(dpy, False);
    // Each round replaces the image, so the previous one is freed first; the last one is kept for
    // the comparison.
    if (img) XDestroyImage(img);
    img = XGetImage(dpy, xid, 0, 0, want_w, want_h, AllPlanes, ZPixmap);
    // Pixel (21, 31) lies just inside the filled box, and its colour 255, 85, 85 reads as
    // 0xFF5555. Once it shows, the presented picture has reached the server.
    return img && XGetPixel(img, 21, 31) == 0xFF5555;
  }));
  int differ = 0;
  for (int y = 0; y < want_h; ++y)
    for (int x = 0; x < want_w; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      // The server's pixel has red in its high byte; going through plat::rgb makes it comparable
      // whatever order colorref uses.
      const plat::colorref c = plat::rgb((p >> 16) & 255, (p >> 8) & 255, p & 255);
      differ += c != back.pixel(x, y);
    }
  XDestroyImage(img);
  EXPECT_EQ(differ, 0);
  // Drawing on the picture directly reaches the screen too.
  plat::window_surface(the_window)->fill({300, 200, 310, 210}, plat::rgb(255, 255, 85));
  EXPECT_TRUE(pump_until([&] {
    XSync(dpy, False);
    XImage* one = XGetImage(dpy, xid, 305, 205, 1, 1, AllPlanes, ZPixmap);
    const bool ok = one && XGetPixel(one, 0, 0) == 0xFFFF55;
    if (one) XDestroyImage(one);
    return ok;
  }));
}

TEST_F(X11, TheWindowManagersCloseArrivesAsClose) {
  // No window manager runs here: send its close request as it would.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window,
  // which is the platform layer's connection.
  ASSERT_TRUE(XSendEvent(dpy, xid, False, NoEventMask, &ev));
  // XSendEvent only fills Xlib's buffer, and pump_until does not touch this connection here, so
  // the request would not leave without the flush.
  XFlush(dpy);
  ASSERT_TRUE(pump_until([&] { return count(plat::msg_destroy) >= 1; }));
  ASSERT_GE(log_.size(), 2u);
  EXPECT_EQ(count(plat::msg_close), 1u);
  EXPECT_FALSE(plat::is_window(the_window));
  // The close has destroyed the window already, so TearDown must not be given it again.
  the_window = nullptr;
  // The X window went with it.
  XSync(dpy, False);
  XWindowAttributes a;
  // Asking about a window that is gone raises an X error, and Xlib's default handler would end the
  // process. Ignoring the error lets the call return 0.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  EXPECT_FALSE(XGetWindowAttributes(dpy, xid, &a));
}

}  // namespace
