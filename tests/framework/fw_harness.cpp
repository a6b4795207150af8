/*
 * Puts the framework into a known state for a test, feeds it input and reads back what it drew.
 * Input helpers only queue messages, which are handled once the code under test waits, so a test
 * posts first and then makes the blocking call. The watchdog thread shares watch_stop with the
 * test thread under watch_mutex, and each start needs its stop before the next start. Checkpoints
 * travel through the same queue as keys, disguised as mouse moves.
 */
#include "fw_harness.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/crt.h"

namespace fwt {

namespace {

ui_settings_block defaults;
bool have_defaults = false;

std::mutex watch_mutex;
std::condition_variable watch_cv;
bool watch_stop = false;
std::thread watch_thread;

void post(unsigned msg, plat::wparam wp, plat::lparam lp) {
  ASSERT_TRUE(plat::post_message(main_window(), msg, wp, lp));
}

}  // namespace

void drain_queue() {
  plat::message m;
  while (plat::peek_message(m)) {
    if (!plat::get_message(m)) continue;  // a quit message left by an earlier test
    plat::dispatch_message(m);
  }
}

void reset() {
  // The settings are copied on the first call, straight after open_graphics(), so nothing may
  // change them before that.
  if (!have_defaults) {
    open_graphics();
    defaults = ui_settings;
    have_defaults = true;
  }
  set_idle_callback(nullptr);
  set_key_hook(nullptr);
  drain_queue();
  post_event(0);
  clear_quit();
  set_decide_offset(0, 0);
  // Boxes go first because each one also holds a saved region; the second loop then drops the
  // regions saved without a box.
  while (restore_under_box(nullptr)) {
  }
  while (saved_region_count() > 0) restore_region(0, 0);
  // Pending lines are drawn before the fill, which paints over them; left pending, they would
  // surface in the next test.
  flush_lines();
  ui_settings = defaults;
  fill_screen(0);
  set_menu_bar(nullptr);
}

void start_watchdog() {
  std::lock_guard<std::mutex> lock(watch_mutex);
  watch_stop = false;
  plat::hwnd w = main_window();
  watch_thread = std::thread([w] {
    std::unique_lock<std::mutex> l(watch_mutex);
    // The predicate is checked before waiting too, so a stop that comes before this thread gets
    // the lock is not missed.
    if (!watch_cv.wait_for(l, std::chrono::seconds(60), [] { return watch_stop; })) {
      ADD_FAILURE() << "the test waited for input it was not given; Ctrl+C typed";
      plat::post_message(w, plat::msg_char, 3, 0);
    }
  });
}

void stop_watchdog() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex);
    watch_stop = true;
  }
  watch_cv.notify_all();
  // The join stays outside the locked block: the thread needs watch_mutex to wake up, and joining
  // with it held would deadlock.
  if (watch_thread.joinable()) watch_thread.join();
}

void post_char(int c) { post(plat::msg_char, static_cast<plat::wparam>(c), 0); }

void post_text(const char* text) {
  // Read as unsigned so that a character above 127 does not become a negative code.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    post_char(*p);
}

void post_key(int vk, int character) {
  post(plat::msg_keydown, static_cast<plat::wparam>(vk), 0);
  if (character) post(plat::msg_char, static_cast<plat::wparam>(character), 0);
  post(plat::msg_keyup, static_cast<plat::wparam>(vk), 0);
}

void post_move(int x, int y) {
  post(plat::msg_mousemove, 0, static_cast<plat::lparam>((x & 0xFFFF) | ((y & 0xFFFF) << 16)));
}

void post_click(int x, int y, bool right) {
  post_move(x, y);
  post(right ? plat::msg_rbuttondown : plat::msg_lbuttondown, 0,
       static_cast<plat::lparam>((x & 0xFFFF) | ((y & 0xFFFF) << 16)));
}

namespace {
void (*checkpoint_fn)() = nullptr;
int last_mark = -1, marks = 0;

int checkpoint_hook(int) {
  int x, y;
  get_mouse(&x, &y);
  // The mouse stays on a mark while later keys arrive, so comparing x with last_mark gives one
  // callback per mark.
  if (y == 479 && x != last_mark) {
    last_mark = x;
    if (checkpoint_fn) checkpoint_fn();
  }
  return 0;
}
}  // namespace

void watch_checkpoints(void (*on_checkpoint)()) {
  checkpoint_fn = on_checkpoint;
  int y;
  get_mouse(&last_mark, &y);  // a mark left by an earlier test is no checkpoint
  set_key_hook(checkpoint_hook);
}

void checkpoint() { post_move(++marks, 479); }

int pixel(int x, int y) { return get_pixel_index(x, y); }

std::vector<std::string> screen_texts() {
  std::vector<std::string> out;
  if (const plat::surface* s = back_buffer())
    for (const auto& r : s->texts()) out.push_back(r.text);
  return out;
}

bool screen_has_text(const std::string& text) {
  for (const auto& t : screen_texts())
    if (t.find(text) != std::string::npos) return true;
  return false;
}

plat::surface snapshot() {
  flush_lines();  // what the screen shows once the pending lines are drawn
  const plat::surface* s = back_buffer();
  plat::surface copy(s->width(), s->height());
  copy.blit(0, 0, s->width(), s->height(), *s, 0, 0);
  return copy;
}

bool same_pixels(const plat::surface& a, const plat::surface& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (a.pixel(x, y) != b.pixel(x, y)) return false;
  return true;
}

std::string temp_dir() {
  namespace fs = std::filesystem;
  const std::string file = plat::make_temp_file();
  EXPECT_FALSE(file.empty());
  // A directory cannot be created while a file has its name.
  fs::remove(file);
  fs::create_directories(file);
  return file;
}

}  // namespace fwt
