/*
 * Keeps a platform clock that runs at a multiple of real time: steady time since an origin, times
 * a factor, with both behind one lock. Sleeps divide by the same factor, so they agree with the
 * clock. Calendar time is separate and ignores the factor; it comes from a fixed text, the
 * environment or the real local time, in that order.
 */
#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace plat {
namespace {

using steady = std::chrono::steady_clock;

struct time_base {
  std::mutex lock;
  steady::time_point origin = steady::now();
  double scaled_origin_us = 0;  // scaled time at `origin`
  double factor = 1.0;
  bool factor_read = false;
};

time_base& base() {
  static time_base b;
  return b;
}

double env_factor() {
  const char* s = std::getenv("PLAT_SPEED");
  if (!s || !*s) return 1.0;
  double f = std::atof(s);
  // Text that is not a number reads as 0 and ends here too; the negated test also catches NaN.
  if (!(f > 0)) return 1.0;
  return std::min(f, 1000.0);
}

double scaled_now_us_locked(time_base& b) {
  if (!b.factor_read) {
    b.factor = env_factor();
    b.factor_read = true;
  }
  double real_us = std::chrono::duration<double, std::micro>(steady::now() - b.origin).count();
  return b.scaled_origin_us + real_us * b.factor;
}

// -1 means the environment has not been read; a call of the setter before the first query keeps it
// from being read.
std::atomic<int> fast_mode{-1};

std::mutex now_lock;
bool now_override_set = false;
std::string now_override;

bool parse_fixed(const std::string& text, civil_time& t) {
  int y, mo, d, h = 12, mi = 0, s = 0;
  int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
  // Accepts a bare date, which keeps noon from the defaults, or a full time. A date with hours and
  // minutes but no seconds yields 5 fields and is refused.
  if (n != 3 && n != 6) return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 60)
    return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  // Needed just for the weekday; timegm works in UTC, so the machine's time zone cannot shift it.
  std::time_t tt = timegm(&tm);
  std::tm out{};
  gmtime_r(&tt, &out);
  t = {y, mo, d, h, mi, s, out.tm_wday};
  return true;
}

}  // namespace

int64_t clock_us() {
  time_base& b = base();
  std::lock_guard<std::mutex> g(b.lock);
  return static_cast<int64_t>(scaled_now_us_locked(b));
}

int64_t clock_ms() { return clock_us() / 1000; }

void sleep_us(int64_t us) {
  if (us <= 0) {
    std::this_thread::yield();
    return;
  }
  double f = speed_factor();
  // At factor 4, 10000 us of platform time take 2500 us of real time. A factor changed during the
  // sleep does not affect it.
  std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(us / f));
}

void sleep_ms(int64_t ms) { sleep_us(ms * 1000); }

double speed_factor() {
  time_base& b = base();
  std::lock_guard<std::mutex> g(b.lock);
  if (!b.factor_read) {
    b.factor = env_factor();
    b.factor_read = true;
  }
  return b.factor;
}

void set_speed_factor(double factor) {
  if (!(factor > 0)) factor = 1.0;
  factor = std::min(factor, 1000.0);
  time_base& b = base();
  std::lock_guard<std::mutex> g(b.lock);
  // The scaled time so far becomes the new origin, so the clock does not jump. Going from factor 1
  // to 4 at 10 s, it reads 18 s two real seconds later.
  double now = scaled_now_us_locked(b);
  b.origin = steady::now();
  b.scaled_origin_us = now;
  b.factor = factor;
}

bool audio_fast_mode() {
  int m = fast_mode.load();
  if (m < 0) {
    const char* s = std::getenv("PLAT_AUDIO_FAST");
    m = (s && *s && *s != '0') ? 1 : 0;
    fast_mode.store(m);
  }
  return m == 1;
}

void set_audio_fast_mode(bool on) { fast_mode.store(on ? 1 : 0); }

void set_fixed_now(const std::string& text) {
  std::lock_guard<std::mutex> g(now_lock);
  // Empty text removes the override and lets PLAT_TODAY decide again.
  now_override_set = !text.empty();
  now_override = text;
}

civil_time local_now() {
  std::string fixed;
  {
    std::lock_guard<std::mutex> g(now_lock);
    if (now_override_set) fixed = now_override;
  }
  if (fixed.empty()) {
    const char* s = std::getenv("PLAT_TODAY");
    if (s) fixed = s;
  }
  civil_time t{};
  // Text that does not parse is passed over for the real local time.
  if (!fixed.empty() && parse_fixed(fixed, t)) return t;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
          tm.tm_wday};
}

std::string ctime_text() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  civil_time t = local_now();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %d\n", days[t.weekday % 7],
                months[(t.month - 1) % 12], t.day, t.hour, t.minute, t.second, t.year);
  return buf;
}

}  // namespace plat
