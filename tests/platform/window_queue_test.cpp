// The headless window: classes, windows, the message queue, paint synthesis and the
// window's picture.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/surface.h"
#include "platform/window.h"

namespace {

// Set during static initialisation, before any test can ask for the back end; the last argument
// makes it replace a value already in the environment.
const bool headless = [] { return setenv("PLAT_HEADLESS", "1", 1) == 0; }();

// One message as the window procedure got it, except that a paint validated by recorder carries
// the width and height of its area in wp and lp.
struct seen {
  plat::hwnd w;
  unsigned msg;
  plat::wparam wp;
  plat::lparam lp;
};
std::vector<seen> log_;
// When false, recorder leaves paints to the default procedure. SetUp turns it on again for the
// next test.
bool validate_paint = true;

// Logs before it acts, so a message that the default procedure sends in turn stands after its
// cause, as destroy does after close.
plat::lresult recorder(plat::hwnd w, unsigned msg, plat::wparam wp, plat::lparam lp) {
  log_.push_back({w, msg, wp, lp});
  if (msg == plat::msg_paint && validate_paint) {
    plat::rect r;
    plat::begin_paint(w, r);
    // Replaces the parameters in the entry just logged: an invalid area {0, 0, 8, 8} is logged as
    // wp 8 and lp 8.
    log_.back().wp = static_cast<plat::wparam>(r.right - r.left);
    log_.back().lp = r.bottom - r.top;
    plat::end_paint(w);
    return 0;
  }
  if (msg == plat::msg_destroy) return 0;
  return plat::default_window_proc(w, msg, wp, lp);
}

// Gives each test its own 320 by 200 window, with nothing waiting in the queue and an empty log.
class Window : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(headless);
    ASSERT_EQ(plat::window_backend(), plat::backend::headless);
    // Registering a name twice fails and nothing here unregisters a class, so each test builds a
    // class name from its own.
    const std::string name =
        std::string("test_") + testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(plat::register_class(name.c_str(), "MENU", recorder));
    log_.clear();
    validate_paint = true;
    w = plat::create_window(name.c_str(), "caption", 320, 200);
    ASSERT_NE(w, nullptr);
    drain();
  }
  void TearDown() override {
    // Some tests have destroyed w already; a second destroy does nothing.
    plat::destroy_window(w);
    drain();
  }
  // Takes and dispatches whatever is waiting (paints included), without blocking.
  void drain() {
    plat::message m;
    while (plat::peek_message(m)) {
      // get_message returns false for a quit message although peek_message announced it, so that
      // case is let through. A paint stays pending until its area is validated, so this loop ends
      // only because the window procedure does that on dispatch.
      ASSERT_TRUE(plat::get_message(m) || m.msg == plat::msg_quit);
      plat::dispatch_message(m);
    }
    log_.clear();
  }
  plat::hwnd w = nullptr;
};

TEST_F(Window, CreateAndDestroySendTheirMessagesOnce) {
  ASSERT_TRUE(plat::register_class("lifecycle", nullptr, recorder));
  EXPECT_FALSE(plat::register_class("LIFECYCLE", nullptr, recorder));  // names are one class
  EXPECT_EQ(plat::create_window("no such class", "x", 10, 10), nullptr);
  plat::hwnd v = plat::create_window("lifecycle", "x", 50, 40);
  ASSERT_NE(v, nullptr);
  // The log was empty and no message has been dispatched, so create_window called the procedure
  // itself before it returned.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].msg, plat::msg_create);
  EXPECT_TRUE(plat::is_window(v));
  plat::destroy_window(v);
  plat::destroy_window(v);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[1].msg, plat::msg_destroy);
  EXPECT_FALSE(plat::is_window(v));
  EXPECT_FALSE(plat::post_message(v, plat::msg_user, 0, 0));
  plat::rect r;
  plat::client_rect(v, r);
  EXPECT_EQ(r.right, 0);
}

TEST_F(Window, ClientSizeResizeAndDesktop) {
  plat::rect r;
  plat::client_rect(w, r);
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 0);
  EXPECT_EQ(r.right, 320);
  EXPECT_EQ(r.bottom, 200);
  plat::resize_window(w, 400, 300);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].msg, plat::msg_size);
  // The new size is packed in lp, width in the low 16 bits and height in the next 16: 400 by 300
  // is 300 * 65536 + 400 = 19661200.
  EXPECT_EQ(log_[0].lp & 0xFFFF, 400);
  EXPECT_EQ((log_[0].lp >> 16) & 0xFFFF, 300);
  plat::resize_window(w, 400, 300);  // no change, no message
  EXPECT_EQ(log_.size(), 1u);
  plat::client_rect(w, r);
  EXPECT_EQ(r.right, 400);
  EXPECT_EQ(plat::window_surface(w)->width(), 400);

  // desktop_rect follows the variable at each call: unset gives 1280 by 1024, and so does a value
  // that is not a size, such as "wide".
  unsetenv("PLAT_DESKTOP");
  plat::desktop_rect(r);
  EXPECT_EQ(r.right, 1280);
  EXPECT_EQ(r.bottom, 1024);
  setenv("PLAT_DESKTOP", "1024x768", 1);
  plat::desktop_rect(r);
  EXPECT_EQ(r.right, 1024);
  EXPECT_EQ(r.bottom, 768);
  setenv("PLAT_DESKTOP", "wide", 1);
  plat::desktop_rect(r);
  EXPECT_EQ(r.right, 1280);
  unsetenv("PLAT_DESKTOP");
}

TEST_F(Window, PeekLeavesTheMessageGetTakesIt) {
  ASSERT_TRUE(plat::post_message(w, plat::msg_user + 1, 11, 22));
  ASSERT_TRUE(plat::post_message(w, plat::msg_user + 2, 33, 44));
  plat::message m{};
  ASSERT_TRUE(plat::peek_message(m));
  EXPECT_EQ(m.msg, plat::msg_user + 1u);
  ASSERT_TRUE(plat::peek_message(m));
  EXPECT_EQ(m.msg, plat::msg_user + 1u);
  ASSERT_TRUE(plat::get_message(m));
  EXPECT_EQ(m.window, w);
  EXPECT_EQ(m.msg, plat::msg_user + 1u);
  EXPECT_EQ(m.wp, 11u);
  EXPECT_EQ(m.lp, 22);
  ASSERT_TRUE(plat::get_message(m));
  EXPECT_EQ(m.msg, plat::msg_user + 2u);
  EXPECT_EQ(plat::dispatch_message(m), 0);
  // Only the second message was dispatched; the first was taken from the queue and left there, so
  // it never reached the procedure.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].wp, 33u);
  EXPECT_FALSE(plat::peek_message(m));
}

TEST_F(Window, MessagesPostedFromAnotherThreadArriveInOrder) {
  constexpr int n = 500;
  std::thread poster([this] {
    // wp counts up, so a lost, doubled or swapped message shows at once, and the negative lp
    // checks that its sign survives.
    for (int i = 0; i < n; ++i) ASSERT_TRUE(plat::post_message(w, plat::msg_user, i, -i));
  });
  // A blocked get_message wakes for each of them.
  for (int i = 0; i < n; ++i) {
    plat::message m{};
    ASSERT_TRUE(plat::get_message(m));
    ASSERT_EQ(m.msg, plat::msg_user);
    ASSERT_EQ(m.wp, static_cast<plat::wparam>(i));
    ASSERT_EQ(m.lp, -i);
  }
  poster.join();
}

TEST_F(Window, WaitMessageSleepsUntilAPostOrItsTimeAndTakesNothing) {
  // Nothing comes: false once the time (of the platform clock) has passed.
  const int64_t t0 = plat::clock_ms();
  EXPECT_FALSE(plat::wait_message(60));
  EXPECT_GE(plat::clock_ms() - t0, 60);
  // A post from another thread ends a wait without a limit; the message is still there.
  std::thread poster([this] {
    // The pause lets the main thread go to sleep in wait_message first, so that the post has to
    // wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    plat::post_message(w, plat::msg_user, 5, 0);
  });
  EXPECT_TRUE(plat::wait_message(-1));
  poster.join();
  plat::message m{};
  ASSERT_TRUE(plat::peek_message(m));
  EXPECT_EQ(m.msg, plat::msg_user);
  // A pending paint counts as a message too.
  drain();
  plat::invalidate_rect(w, {0, 0, 10, 10});
  // A limit of 0 only looks, so the paint must already count at the time of the call.
  EXPECT_TRUE(plat::wait_message(0));
}

TEST_F(Window, QuitEndsGetMessageWithItsCode) {
  plat::post_message(w, plat::msg_user, 0, 0);
  plat::post_quit_message(7);
  plat::message m{};
  ASSERT_TRUE(plat::get_message(m));
  EXPECT_EQ(m.msg, plat::msg_user);
  // Quit comes after what was posted before it and, like other messages, can be peeked at without
  // being taken.
  ASSERT_TRUE(plat::peek_message(m));
  EXPECT_EQ(m.msg, plat::msg_quit);
  // False ends a message loop, yet m is still filled in: its wp holds the exit code.
  EXPECT_FALSE(plat::get_message(m));
  EXPECT_EQ(m.msg, plat::msg_quit);
  EXPECT_EQ(m.wp, 7u);
}

TEST_F(Window, PaintIsSynthesisedForTheInvalidAreaWhenTheQueueIsEmpty) {
  plat::message m{};
  EXPECT_FALSE(plat::peek_message(m));
  plat::invalidate_rect(w, {10, 10, 20, 30});
  plat::invalidate_rect(w, {50, 5, 60, 15});
  plat::post_message(w, plat::msg_user, 0, 0);
  ASSERT_TRUE(plat::get_message(m));
  EXPECT_EQ(m.msg, plat::msg_user);  // posted messages come first
  ASSERT_TRUE(plat::peek_message(m));
  EXPECT_EQ(m.msg, plat::msg_paint);
  EXPECT_EQ(m.window, w);
  ASSERT_TRUE(plat::get_message(m));
  // Taking the paint does not clear the invalid area; begin_paint and end_paint in recorder do,
  // which is why the queue is empty afterwards.
  plat::dispatch_message(m);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].wp, 50u);  // the union: 10..60 by 5..30
  EXPECT_EQ(log_[0].lp, 25);
  EXPECT_FALSE(plat::peek_message(m));
  // Outside the client area there is nothing to paint.
  plat::invalidate_rect(w, {-20, -20, -1, -1});
  EXPECT_FALSE(plat::peek_message(m));
}

TEST_F(Window, UnhandledPaintIsValidatedByTheDefaultProcedure) {
  // With recorder out of the way, an area left invalid would bring the same paint back at every
  // peek, and a message loop would never come to rest.
  validate_paint = false;
  plat::invalidate_rect(w, {0, 0, 5, 5});
  plat::message m{};
  ASSERT_TRUE(plat::get_message(m));
  plat::dispatch_message(m);
  EXPECT_FALSE(plat::peek_message(m));
}

TEST_F(Window, UpdateWindowPaintsAtOnceOnlyWhenInvalid) {
  plat::update_window(w);
  EXPECT_TRUE(log_.empty());
  plat::invalidate_rect(w, {0, 0, 8, 8});
  // The paint goes straight to the procedure, with no get_message or dispatch_message in between.
  plat::update_window(w);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].msg, plat::msg_paint);
  plat::update_window(w);
  EXPECT_EQ(log_.size(), 1u);
}

TEST_F(Window, CloseReachesTheDefaultProcedureWhichDestroys) {
  plat::post_message(w, plat::msg_close, 0, 0);
  plat::message m{};
  ASSERT_TRUE(plat::get_message(m));
  plat::dispatch_message(m);
  // One dispatch gives both entries: recorder passes close on, and the default procedure destroys
  // the window before it returns.
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0].msg, plat::msg_close);
  EXPECT_EQ(log_[1].msg, plat::msg_destroy);
  EXPECT_FALSE(plat::is_window(w));
  EXPECT_EQ(plat::dispatch_message(m), 0);  // to a window that is gone: nothing
}

TEST_F(Window, MessagesForADestroyedWindowAreDropped) {
  plat::post_message(w, plat::msg_user, 1, 0);
  plat::post_message(nullptr, plat::msg_user, 2, 0);  // to the thread
  // Drops the waiting message for w but keeps the one posted with a null window, which belongs to
  // no window.
  plat::destroy_window(w);
  plat::message m{};
  ASSERT_TRUE(plat::get_message(m));
  EXPECT_EQ(m.window, nullptr);
  EXPECT_EQ(m.wp, 2u);
  EXPECT_FALSE(plat::peek_message(m));
}

TEST_F(Window, PresentCopiesIntoThePictureWithItsText) {
  plat::surface back(320, 200, plat::rgb(0, 0, 170));
  back.text(16, 20, "File  Test", 10, plat::rgb(255, 255, 255), plat::rgb(0, 0, 170));
  plat::present(w, back, {0, 0, 100, 40});
  const plat::surface* pic = plat::window_surface(w);
  ASSERT_NE(pic, nullptr);
  // Right and bottom edges are exclusive: {0, 0, 100, 40} copies up to pixel (99, 39), and column
  // 100 keeps its initial 0.
  EXPECT_EQ(pic->pixel(99, 39), plat::rgb(0, 0, 170));
  EXPECT_EQ(pic->pixel(100, 39), 0u);  // outside the presented area
  // A surface keeps the text drawn on it as records beside the pixels, and present carries these
  // over too.
  ASSERT_EQ(pic->texts().size(), 1u);
  EXPECT_EQ(pic->texts()[0].text, "File  Test");
  plat::present(w, back, {-50, -50, 5000, 5000});  // clipped to the client
  EXPECT_EQ(pic->pixel(319, 199), plat::rgb(0, 0, 170));
}

TEST_F(Window, KeyStateIsUpWithoutInput) {
  EXPECT_EQ(plat::key_state(plat::vk_shift), 0);
  EXPECT_EQ(plat::key_state(plat::vk_control), 0);
}

}  // namespace
