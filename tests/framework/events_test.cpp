/*
 * Checks how window messages become event codes and how the event functions hand them out. There
 * is one slot for an event: messages wait in the platform's queue until a pump or wait translates
 * them into it, while post_event writes it directly. get_event waits and empties the slot,
 * poll_event handles at most one message and leaves the event there, and peek_event looks at the
 * slot without touching the queue. The quit flag, the idle callback and the key hook act on the
 * same path.
 */
#include <gtest/gtest.h>

#include "fw_harness.h"

namespace {

using fwt::Fixture;

// Keys with Shift or Control held are typed by the platform's scripted input, in a
// process of its own (framework_app_tests); these need no modifier state.
struct key_case {
  const char* name;
  int vk;
  int expected;
};

class EventTable : public Fixture, public ::testing::WithParamInterface<key_case> {};

TEST_P(EventTable, KeyDownGivesItsCode) {
  const key_case& c = GetParam();
  fwt::post_key(c.vk);
  // If the key gave no event, the first get_event would return 'z' and fail the check instead of
  // waiting for an event that never comes.
  fwt::post_char('z');  // a marker: the key must come before it
  EXPECT_EQ(get_event(), c.expected) << c.name;
  EXPECT_EQ(get_event(), 'z') << c.name;
}

// Function keys are numbered in sequence from F1: F5 is 2107 + 4 = 2111 and F10 is 2107 + 9 =
// 2116.
const key_case key_cases[] = {
    {"PageUp", plat::vk_prior, 2121},
    {"PageDown", plat::vk_next, 2129},
    {"End", plat::vk_end, 2127},
    {"Home", plat::vk_home, 2119},
    {"Left", plat::vk_left, 2123},
    {"Right", plat::vk_right, 2125},
    {"Up", plat::vk_up, 2120},
    {"Down", plat::vk_down, 2128},
    {"Insert", plat::vk_insert, 2130},
    {"Delete", plat::vk_delete, 2131},
    {"F1", plat::vk_f1, 2107},
    {"F5", plat::vk_f1 + 4, 2111},
    {"F10", plat::vk_f10, 2116},
};

INSTANTIATE_TEST_SUITE_P(Keys, EventTable, ::testing::ValuesIn(key_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// translate_input is called directly, so the queue plays no part. The slot is tried empty and then
// holding 77, which shows that a key without a code neither fills nor clears it. Enter and Escape
// get their 13 and 27 from character messages instead.
TEST_F(Fixture, KeysWithoutACodeLeaveTheSlotAlone) {
  post_event(0);
  translate_input(plat::msg_keydown, 'A', 0);
  translate_input(plat::msg_keydown, plat::vk_f12, 0);
  translate_input(plat::msg_keydown, plat::vk_return, 0);
  EXPECT_EQ(peek_event(), 0);
  post_event(77);
  translate_input(plat::msg_keydown, plat::vk_escape, 0);
  EXPECT_EQ(peek_event(), 77);
}

TEST_F(Fixture, CharactersAndClicks) {
  fwt::post_char(13);
  fwt::post_char(27);
  fwt::post_char(0xE9);
  fwt::post_click(30, 40);
  fwt::post_click(50, 60, true);
  EXPECT_EQ(get_event(), 13);
  EXPECT_EQ(get_event(), 27);
  EXPECT_EQ(get_event(), 0xE9);
  EXPECT_EQ(get_event(), 1025);
  int x, y;
  // The second click is already queued but not yet translated, so the position is still that of
  // the first. A caller must read the position before it takes the next event.
  get_mouse(&x, &y);
  EXPECT_EQ(x, 30);
  EXPECT_EQ(y, 40);
  EXPECT_EQ(get_event(), 1026);
  get_mouse(&x, &y);
  EXPECT_EQ(x, 50);
  EXPECT_EQ(y, 60);
}

TEST_F(Fixture, ClickPositionIsTheLastMouseMoveNotTheButtonMessage) {
  fwt::post_move(11, 22);
  // The message carries 300 in its low word and 200 in its high word; the result 11, 22 shows that
  // neither is used.
  plat::post_message(main_window(), plat::msg_lbuttondown, 0, (300 & 0xFFFF) | (200 << 16));
  EXPECT_EQ(get_event(), 1025);
  int x, y;
  get_mouse(&x, &y);
  EXPECT_EQ(x, 11);
  EXPECT_EQ(y, 22);
}

TEST(FreshProcess, RightClickWithoutMovementIsAtTheOrigin) {
  // Each test runs in a process of its own under CTest; run alone, the mouse has not
  // moved yet.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() > 1)
    GTEST_SKIP() << "needs a process of its own";
  plat::post_message(main_window(), plat::msg_rbuttondown, 0, (5 & 0xFFFF) | (7 << 16));
  EXPECT_EQ(get_event(), 1026);
  int x = -1, y = -1;
  get_mouse(&x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
}

TEST_F(Fixture, TypedKeysWaitInTheQueueAndAreNotLost) {
  fwt::post_text("abc");
  EXPECT_EQ(poll_event(), 'a');  // handles one message, does not consume
  EXPECT_EQ(poll_event(), 'a');  // the slot is full: nothing more is taken
  EXPECT_EQ(get_event(), 'a');
  EXPECT_EQ(get_event(), 'b');
  EXPECT_EQ(get_event(), 'c');
}

TEST_F(Fixture, PeekLooksAtTheSlotOnly) {
  fwt::post_char('q');
  EXPECT_EQ(peek_event(), 0);
  EXPECT_EQ(poll_event(), 'q');
  EXPECT_EQ(peek_event(), 'q');
  EXPECT_EQ(get_event(), 'q');
  EXPECT_EQ(peek_event(), 0);
}

// A posted event is returned before the queued 'k', which stays for the next call. Posting 0
// empties the slot, so 55 is never delivered.
TEST_F(Fixture, PostedEventComesFirstAndPostingZeroDiscards) {
  fwt::post_char('k');
  EXPECT_EQ(post_event(2161), 2161);
  EXPECT_EQ(get_event(), 2161);
  EXPECT_EQ(get_event(), 'k');
  post_event(55);
  post_event(0);
  fwt::post_char('m');
  EXPECT_EQ(get_event(), 'm');
}

// The 'x' is still queued, yet later waits give 3 again: once quit is set, input no longer comes
// through.
TEST_F(Fixture, CtrlCSetsQuitAndEveryLaterWaitReturnsThree) {
  fwt::post_char(3);
  fwt::post_char('x');
  EXPECT_EQ(get_event(), 3);
  EXPECT_EQ(quit_requested(), 1);
  EXPECT_EQ(get_event(), 3);
  EXPECT_EQ(get_event(), 3);
}

TEST_F(Fixture, QuitStillLetsAPendingEventOutFirst) {
  post_event('p');
  request_quit();
  EXPECT_EQ(get_event(), 'p');
  EXPECT_EQ(get_event(), 3);
  clear_quit();
  EXPECT_EQ(quit_requested(), 0);
}

int idle_calls = 0;
// The event posted on the third call ends the wait, so a count of exactly 3 shows that the
// callback is not run again once the slot is filled.
void idle_posts_on_third_call() {
  if (++idle_calls == 3) post_event(42);
}

TEST_F(Fixture, IdleCallbackRunsWhileNothingIsWaiting) {
  idle_calls = 0;
  set_idle_callback(idle_posts_on_third_call);
  EXPECT_EQ(get_idle_callback(), &idle_posts_on_third_call);
  EXPECT_EQ(get_event(), 42);
  EXPECT_EQ(idle_calls, 3);
}

void idle_counts() { ++idle_calls; }

TEST_F(Fixture, TimedWaitTakesTheEventButNeverCallsTheIdleCallback) {
  idle_calls = 0;
  set_idle_callback(idle_counts);
  // Zero and negative times return at once, and 30 runs out with nothing to return. The 60000 ends
  // early because the 't' is there, and the event is taken from the slot.
  EXPECT_EQ(wait_event_timed(0), 0);
  EXPECT_EQ(wait_event_timed(-5), 0);
  EXPECT_EQ(wait_event_timed(30), 0);
  fwt::post_char('t');
  EXPECT_EQ(wait_event_timed(60000), 't');
  EXPECT_EQ(peek_event(), 0);
  EXPECT_EQ(idle_calls, 0);
}

std::vector<int> hook_seen;
// The event is already in the slot when the hook runs, so posting 0 here removes it before
// get_event can return it.
int recording_hook(int e) {
  hook_seen.push_back(e);
  if (e == 'h') post_event(0);  // handled here: nobody else sees it
  return 0;
}

TEST_F(Fixture, KeyHookSeesEveryDispatchedMessageAndCanSwallowKeys) {
  hook_seen.clear();
  set_key_hook(recording_hook);
  fwt::post_move(1, 2);
  fwt::post_char('h');
  fwt::post_char('g');
  EXPECT_EQ(get_event(), 'g');
  ASSERT_GE(hook_seen.size(), 3u);
  EXPECT_EQ(hook_seen[0], 0);    // the move produced no event
  EXPECT_EQ(hook_seen[1], 'h');
  EXPECT_EQ(hook_seen.back(), 'g');
}

// Quit is set before the hook would be called, so the hook does not even see the 3.
TEST_F(Fixture, KeyHookIsNotCalledOnceQuitIsSet) {
  hook_seen.clear();
  set_key_hook(recording_hook);
  fwt::post_char(3);
  EXPECT_EQ(get_event(), 3);
  EXPECT_TRUE(hook_seen.empty());
}

TEST_F(Fixture, QuitMessageGivesThree) {
  plat::post_quit_message(0);
  EXPECT_EQ(pump_message(), 3);
  EXPECT_EQ(peek_event(), 3);
}

TEST_F(Fixture, WaitsShowPendingLines) {
  draw_line(10, 10, 20, 10, 14);
  EXPECT_EQ(fwt::pixel(12, 10), 0);  // still batched
  // Gives get_event something to return at once; only its drawing of the batched line matters
  // here. poll_event has to do the same with an empty queue.
  post_event(1);
  get_event();
  EXPECT_EQ(fwt::pixel(12, 10), 14);
  draw_line(10, 12, 20, 12, 13);
  poll_event();
  EXPECT_EQ(fwt::pixel(12, 12), 13);
}

}  // namespace
