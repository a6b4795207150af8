// Scripted input of the headless back end, driving a small program that waits for input
// the way the framework does (peek, take, dispatch; otherwise an idle step).
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/script.h"
#include "platform/surface.h"
#include "platform/window.h"
#include "platform/window_internal.h"
#include "window_keys_expected.h"

namespace {

// Runs while the program's globals are set up, before a test can create a window. SetUp() checks
// the result.
const bool headless = [] { return setenv("PLAT_HEADLESS", "1", 1) == 0; }();

struct event {
  unsigned msg;
  plat::wparam wp;
  plat::lparam lp;
  bool shift, control;
  int64_t at;
};

// The window procedure is a plain function without a pointer to the test, so the state it shares
// with the tests is global. SetUp() resets it for each test.
plat::hwnd main_w = nullptr;
plat::surface back;
std::vector<event> events;
int early_releases = 0;
std::function<void(unsigned, plat::wparam)> on_input;

using keys_expected::is_modifier;

// A key arrives: nothing of a later step may be queued behind it.
void check_nothing_released_early() {
  auto* rec = static_cast<plat::window_rec*>(main_w);
  std::lock_guard<std::mutex> lock(rec->queue->mu);
  for (const plat::queued_message& q : rec->queue->items) {
    // Key releases, characters and modifier presses may wait, since they can belong to the step in
    // progress. Another ordinary key press or a mouse message would come from a later step.
    const unsigned m = q.m.msg;
    if (((m == plat::msg_keydown || m == plat::msg_syskeydown) && !is_modifier(q.m.wp)) ||
        m == plat::msg_mousemove || m == plat::msg_lbuttondown || m == plat::msg_rbuttondown)
      ++early_releases;
  }
}

// Creation, sizing, painting and destruction are handled here and not recorded. Other messages go
// into events, then to on_input, then to the default procedure, so a message is on record even if
// on_input destroys the window.
plat::lresult program_proc(plat::hwnd w, unsigned msg, plat::wparam wp, plat::lparam lp) {
  switch (msg) {
    case plat::msg_create:
    case plat::msg_size:
      return 0;
    case plat::msg_paint: {
      plat::rect r;
      plat::begin_paint(w, r);
      plat::present(w, back, r);
      plat::end_paint(w);
      return 0;
    }
    case plat::msg_destroy:
      plat::post_quit_message(0);
      return 0;
    default:
      events.push_back({msg, wp, lp, plat::key_state(plat::vk_shift) < 0,
                        plat::key_state(plat::vk_control) < 0, plat::clock_ms()});
      if ((msg == plat::msg_keydown || msg == plat::msg_syskeydown) && !is_modifier(wp))
        check_nothing_released_early();
      if (on_input) on_input(msg, wp);
      return plat::default_window_proc(w, msg, wp, lp);
  }
}

// Draws on the back buffer and marks it for the next paint, as the framework does.
void draw(int x, int top, const std::string& s) {
  // A character cell is 8 by 13 pixels, which gives the marked area: "Main menu" at 8, 8 has 9
  // characters and covers x 8 to 80 and y 8 to 21.
  back.text(x, top, s.c_str(), static_cast<int>(s.size()), plat::rgb(255, 255, 255),
            plat::rgb(0, 0, 170));
  plat::invalidate_rect(main_w, {x, top, x + 8 * static_cast<int>(s.size()), top + 13});
}

// The program's loop: until its window is gone, take what waits, else do idle work.
void run_program(const std::function<void()>& idle = {}) {
  plat::message m;
  // Peeking leaves the message in the queue and get_message() takes it. If a dispatched message
  // destroys the window, the loop ends here with the quit message still queued, so the queue has
  // to be emptied before another window is used.
  while (plat::is_window(main_w)) {
    if (plat::peek_message(m)) {
      if (!plat::get_message(m)) break;
      plat::dispatch_message(m);
    } else if (idle) {
      idle();
    }
  }
}

// Gives each test a folder, a 320 by 200 window and a back buffer of the same size. Tests that
// play a script call start() and then run_program(), which returns once the window is gone,
// normally because the script closed it.
class Script : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(headless);
    // Static, so the class is registered once per process although SetUp() runs for each test.
    static const bool registered = plat::register_class("scripted", "MENU", program_proc);
    ASSERT_TRUE(registered);
    // A death test's child runs the test again: it works in its parent's folder.
    if (const char* inherited = getenv("SCRIPT_TEST_DIR")) {
      dir = inherited;
    } else {
      char templ[] = "/tmp/script_testXXXXXX";
      ASSERT_NE(mkdtemp(templ), nullptr);
      dir = templ;
    }
    events.clear();
    early_releases = 0;
    on_input = nullptr;
    back = plat::surface(320, 200, plat::rgb(0, 0, 170));
    main_w = plat::create_window("scripted", "scripted", 320, 200);
    ASSERT_NE(main_w, nullptr);
  }
  void TearDown() override {
    // The script stops first: a window destroyed while steps are left counts as the program ending
    // too early and would end the test process.
    plat::script_stop();
    plat::destroy_window(main_w);
    plat::message m;
    while (plat::peek_message(m)) plat::get_message(m);
    on_input = nullptr;
  }
  std::string write_script(const std::string& text, const std::string& name = "run.txt") {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  void start(const std::string& text) {
    std::string problem;
    ASSERT_TRUE(plat::script_start(write_script(text), problem)) << problem;
  }
  // Keeps the order of arrival. Presses of modifier keys are left out, so Ctrl+X counts as one key
  // press.
  std::vector<event> of_kind(std::initializer_list<unsigned> kinds) const {
    std::vector<event> out;
    for (const event& e : events)
      for (unsigned k : kinds)
        if (e.msg == k && !((k == plat::msg_keydown || k == plat::msg_syskeydown) && is_modifier(e.wp)))
          out.push_back(e);
    return out;
  }
  std::string dir;
};

TEST_F(Script, KeysArriveAsVirtualKeysCharactersAndSystemKeys) {
  start(
      "# every named key\n"
      "key Enter Esc Tab Shift+Tab Backspace F1 F10\n"
      "key Home End PgUp PgDn Up Down Left Right Ins Del\n"
      "key Ctrl+X Shift+Left Ctrl+Home Alt+X a\n"
      "text aB:\n");
  run_program();
  const unsigned kd = plat::msg_keydown, ch = plat::msg_char, sk = plat::msg_syskeydown,
                 sc = plat::msg_syschar;
  // The expected messages of the key steps come from the shared header; those of the text step are
  // appended. A press carries the virtual key, which is 'A' for a typed a, and the character
  // message carries the letter itself.
  std::vector<keys_expected::key_message> expected = keys_expected::typed_keys();
  // The text "aB:", Shift held for B and the colon.
  const std::vector<keys_expected::key_message> text = {
      {kd, 'A', 0, 0}, {ch, 'a', 0, 0}, {kd, 'B', 1, 0}, {ch, 'B', 1, 0},
      {kd, 0xBA, 1, 0}, {ch, ':', 1, 0}};
  expected.insert(expected.end(), text.begin(), text.end());
  const std::vector<event> got = of_kind({kd, ch, sk, sc});
  keys_expected::expect_typed(got, expected);
  // Every key goes up again, and every modifier with it.
  auto count = [&](std::initializer_list<unsigned> kinds, bool modifiers) {
    size_t n = 0;
    for (const event& e : events)
      for (unsigned k : kinds)
        if (e.msg == k && is_modifier(e.wp) == modifiers) ++n;
    return n;
  };
  // Comparing totals for ordinary keys and modifiers apart finds a key that stays down, without
  // fixing the order of the releases.
  EXPECT_EQ(count({plat::msg_keyup, plat::msg_syskeyup}, false), count({kd, sk}, false));
  EXPECT_EQ(count({plat::msg_keyup, plat::msg_syskeyup}, true), count({kd, sk}, true));
  EXPECT_EQ(count({kd, sk}, true), 7u);  // Shift+Tab, Ctrl+X, Shift+Left, Ctrl+Home, Alt+X, B, :
  EXPECT_EQ(early_releases, 0);
  EXPECT_EQ(plat::script_status(), plat::script_state::done);
  EXPECT_FALSE(plat::is_window(main_w));  // the script closed it at its end
}

TEST_F(Script, MouseStepsMoveFirstThenPress) {
  start("move 10 20\nclick 30 40\nrclick 50 60\nclose\n");
  run_program();
  // Both clicks bring a move to their own position first, so three steps give five events: the
  // move, then a move and a press for each click.
  const std::vector<event> got =
      of_kind({plat::msg_mousemove, plat::msg_lbuttondown, plat::msg_rbuttondown});
  ASSERT_EQ(got.size(), 5u);
  const unsigned kinds[] = {plat::msg_mousemove, plat::msg_mousemove, plat::msg_lbuttondown,
                            plat::msg_mousemove, plat::msg_rbuttondown};
  const int xs[] = {10, 30, 30, 50, 50}, ys[] = {20, 40, 40, 60, 60};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].msg, kinds[i]);
    EXPECT_EQ(got[i].lp & 0xFFFF, xs[i]);
    EXPECT_EQ((got[i].lp >> 16) & 0xFFFF, ys[i]);
  }
  EXPECT_EQ(early_releases, 0);
}

TEST_F(Script, TextWaitReleasesTheNextKeyOnlyOnceTheTextIsInThePicture) {
  // On 'x' the program draws "Ready" on its back buffer at once, but marks it for
  // painting only 200 ms later (platform clock): the wait must see the picture.
  int64_t drawn_at = -1, shown_at = -1;
  on_input = [&](unsigned msg, plat::wparam wp) {
    if (msg == plat::msg_char && wp == 'x') {
      back.text(40, 60, "Ready", 5, plat::rgb(255, 255, 255), plat::rgb(0, 0, 170));
      drawn_at = plat::clock_ms();
    }
  };
  start("key x\nwaitfor Ready\nkey y\n");
  run_program([&] {
    // Runs once, at least 200 ms after the drawing. The area is that of the text: 5 cells of 8
    // pixels span 40 to 80, and 13 rows span 60 to 73.
    if (drawn_at >= 0 && shown_at < 0 && plat::clock_ms() - drawn_at >= 200) {
      plat::invalidate_rect(main_w, {40, 60, 80, 73});
      shown_at = plat::clock_ms();
    }
  });
  const std::vector<event> chars = of_kind({plat::msg_char});
  ASSERT_EQ(chars.size(), 2u);
  EXPECT_EQ(chars[1].wp, static_cast<plat::wparam>('y'));
  ASSERT_GE(shown_at, 0);
  EXPECT_GE(chars[1].at, shown_at);
}

TEST_F(Script, WaitCountsOnThePlatformClock) {
  // At factor 20 the 1000 ms take about 50 ms of real time. The events are stamped with the same
  // clock, so the full 1000 must still lie between them.
  plat::set_speed_factor(20);
  start("key a\nwait 1000\nkey b\n");
  run_program();
  plat::set_speed_factor(1);
  const std::vector<event> chars = of_kind({plat::msg_char});
  ASSERT_EQ(chars.size(), 2u);
  EXPECT_GE(chars[1].at - chars[0].at, 1000);
}

// Reads a PNG back with libpng into 0x00BBGGRR values.
bool read_png(const std::string& path, int& w, int& h, std::vector<plat::colorref>& px) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  // Asks for three bytes per pixel whatever the file holds; libpng converts. The row stride of 0
  // below means rows without padding, so pixel i starts at byte 3 * i.
  img.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> buf(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) return false;
  w = static_cast<int>(img.width);
  h = static_cast<int>(img.height);
  px.resize(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < px.size(); ++i)
    px[i] = plat::rgb(buf[3 * i], buf[3 * i + 1], buf[3 * i + 2]);
  return true;
}

TEST_F(Script, ShotWritesThePictureAsPng) {
  // A row whose channels differ, so that swapped colours or shifted rows would show. Red wraps
  // after 255; at x = 3 the colour is 3, 252, 7, the value checked at the end.
  for (int x = 0; x < 320; ++x) back.set_pixel(x, 100, plat::rgb(x & 255, 255 - (x & 255), 7));
  draw(8, 8, "Shot");
  // The pixel row at 100 lies outside the area draw() marked, so the whole window is marked.
  plat::invalidate_rect(main_w, {0, 0, 320, 200});
  start("waitfor Shot\nshot pic.png\nclose\n");
  std::vector<plat::colorref> picture;
  // By the close step the shot has been taken, and the window still exists because on_input runs
  // before the default procedure. Its picture is the one the file must hold.
  on_input = [&](unsigned msg, plat::wparam) {
    if (msg == plat::msg_close) {
      const plat::surface* s = plat::window_surface(main_w);
      picture.assign(s->data(), s->data() + 320 * 200);
    }
  };
  run_program();
  int w = 0, h = 0;
  std::vector<plat::colorref> px;
  ASSERT_TRUE(read_png(dir + "/pic.png", w, h, px));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 200);
  ASSERT_EQ(picture.size(), px.size());
  EXPECT_TRUE(picture == px);
  EXPECT_EQ(px[100 * 320 + 3], plat::rgb(3, 252, 7));
}

TEST_F(Script, CloseStepAndTheEndClose) {
  start("key a\nclose\n");
  run_program();
  // A script that closes the window itself gets no second close at its end.
  ASSERT_EQ(of_kind({plat::msg_close}).size(), 1u);
  EXPECT_FALSE(plat::is_window(main_w));
}

TEST_F(Script, TimeoutStepAndDefaultTimeoutAreParsed) {
  std::string problem;
  struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"frobnicate\n", "line 1: unknown step 'frobnicate'"},
      {"# c\n\nkey Ctrl+Foo\n", "line 3: unknown key 'Ctrl+Foo'"},
      {"key F13\n", "unknown key 'F13'"},
      {"key Down*0\n", "bad repeat count"},
      {"click 10\n", "'click' needs two coordinates"},
      {"wait soon\n", "'wait' needs a time in milliseconds"},
      {"timeout -1\n", "'timeout' needs a time in seconds"},
      {"waitfor\n", "'waitfor' needs the text"},
      {"shot  \n", "'shot' needs a file name"},
      {"key\n", "'key' needs at least one key name"},
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(plat::script_start(write_script(b.text), problem)) << b.text;
    EXPECT_NE(problem.find(b.message), std::string::npos) << problem;
  }
  EXPECT_FALSE(plat::script_start(dir + "/missing.txt", problem));
  EXPECT_NE(problem.find("cannot read the script"), std::string::npos);
  EXPECT_TRUE(plat::script_start(write_script("timeout 2.5\nkey Down*3 Ctrl++\n"), problem));
  run_program();
  // Down*3 gives three presses and Ctrl++ one, the plus key with Ctrl held; of_kind() leaves out
  // the press of Ctrl itself.
  EXPECT_EQ(of_kind({plat::msg_keydown}).size(), 4u);
}

TEST_F(Script, TimeLimitsOfADayOrMoreHoldAsADay) {
  // Beyond the range of the deadlines: every step used to time out at once.
  for (const char* limit : {"1e10", "inf", "86400"}) {
    setenv("PLAT_SCRIPT_TIMEOUT", limit, 1);
    events.clear();
    start("key a\nwait 30\nkey b\n");
    run_program();
    unsetenv("PLAT_SCRIPT_TIMEOUT");
    EXPECT_EQ(plat::script_status(), plat::script_state::done) << limit;
    EXPECT_EQ(of_kind({plat::msg_char}).size(), 2u) << limit;
    plat::message m;
    while (plat::peek_message(m)) plat::get_message(m);  // the quit of the closed window
    // The script closed its window, so the next limit needs a new one.
    main_w = plat::create_window("scripted", "scripted", 320, 200);
    ASSERT_NE(main_w, nullptr);
  }
}

TEST_F(Script, ALongTextIsOneStepPerCharacterWithoutCopiesOfTheLine) {
  // A copy of the line in each step would need 40000 x 40000 bytes.
  const std::string typed(40000, 'k');
  std::string problem;
  size_t steps = 0;
  ASSERT_TRUE(plat::script_parse("waitfor Ready\ntext " + typed + "\nkey Enter\n", problem, &steps))
      << problem;
  // One step for each of the 40000 characters, plus the waitfor and the key: 40002.
  EXPECT_EQ(steps, typed.size() + 2);
  EXPECT_FALSE(plat::script_parse("text\n", problem));
  EXPECT_NE(problem.find("line 1: 'text' needs the text to type"), std::string::npos) << problem;
}

TEST_F(Script, ScreenLinesJoinRunsOfOneLine) {
  // "File" covers 0 to 32 and "x" covers 32 to 40, so they join. The gap from 40 to 48 is one cell
  // and becomes a blank. The order of drawing does not matter: "x" is drawn last but reads second.
  plat::surface s(200, 60, 0);
  s.text(0, 0, "File", 4, 1, 0);
  s.text(48, 0, "Test", 4, 1, 0);
  s.text(32, 0, "x", 1, 1, 0);
  s.text(8, 20, "Exit", 4, 1, 0);
  const std::vector<std::string> lines = plat::screen_lines(s);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Filex Test");
  EXPECT_EQ(lines[1], "Exit");
}

TEST_F(Script, TraceWritesEveryTextWithItsPosition) {
  const std::string path = dir + "/trace.txt";
  ASSERT_TRUE(plat::set_trace_file(path));
  plat::surface s(100, 50, 0);
  // The backslash is written as an escape too, so a real one cannot be taken for the start of an
  // escape.
  s.text(5, 7, "a\\b\x01\xE9", 5, 1, 0);
  s.text(-20, 40, "off", 3, 1, 0);  // drawn, even where it does not show
  ASSERT_TRUE(plat::set_trace_file(""));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "5 7 a\\x5Cb\\x01\\xE9\n-20 40 off\n");
}

using ScriptDeathTest = Script;

TEST_F(ScriptDeathTest, TimeoutSaysWhereSavesAShotAndExitsNonZero) {
  // The child process starts the test program anew and runs this test from its beginning, SetUp()
  // included, instead of continuing from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = write_script("key a\ntimeout 0.5\nwaitfor Never there\nkey b\n");
  // Set before the child starts, so that it inherits the folder and its screenshot lands where the
  // parent looks for it.
  setenv("SCRIPT_TEST_DIR", dir.c_str(), 1);
  EXPECT_EXIT(
      {
        std::string problem;
        if (!plat::script_start(path, problem)) std::exit(10);
        draw(8, 8, "Main menu");
        run_program();
        std::exit(0);  // the program ends normally once its window is closed
      },
      testing::ExitedWithCode(plat::script_failure_status),
      "line 3: timed out after 0.5 s waiting for \"Never there\"(.|\n)*Main menu");
  unsetenv("SCRIPT_TEST_DIR");
  EXPECT_EQ(access((dir + "/run-timeout.png").c_str(), R_OK), 0);
}

TEST_F(ScriptDeathTest, ProgramEndingBeforeTheScriptFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = write_script("key a\nwaitfor Later\n");
  EXPECT_EXIT(
      {
        std::string problem;
        if (!plat::script_start(path, problem)) std::exit(10);
        on_input = [](unsigned msg, plat::wparam) {
          if (msg == plat::msg_char) plat::destroy_window(main_w);
        };
        run_program();
        std::exit(0);
      },
      testing::ExitedWithCode(plat::script_failure_status),
      "line 2: the program ended before this step ran");
}

// A program that stops asking for input before the next step has even started (busy
// before its first wait, or busy after taking a key) is ended too; a time limit right
// after a key holds at once.
TEST_F(ScriptDeathTest, ProgramThatNeverAsksForInputIsEndedWithinTheTimeLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* text : {"timeout 0.2\nwaitfor Never\n", "key a\ntimeout 0.2\nkey b\n"}) {
    const std::string path = write_script(text);
    // The first letter tells the scripts apart: t for timeout, where the program computes from the
    // start, k for key, where it first takes a key.
    const bool first_wait = text[0] == 't';
    EXPECT_EXIT(
        {
          std::string problem;
          if (!plat::script_start(path, problem)) std::exit(10);
          if (!first_wait) {
            // Takes the first key, then computes for ever.
            on_input = [](unsigned msg, plat::wparam) {
              // Stays inside the window procedure, so this thread makes no further call to plat
              // and the time limit has to be enforced from elsewhere. The volatile flag keeps the
              // compiler from removing the loop.
              if (msg == plat::msg_char) for (volatile bool busy = true; busy;) {}
            };
            run_program();
          }
          for (volatile bool busy = true; busy;) {
          }
          std::exit(0);
        },
        testing::ExitedWithCode(plat::script_failure_status),
        "the program stopped asking for input")
        << text;
  }
}

}  // namespace
