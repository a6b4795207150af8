// The process's one time base. Every wait of the programs, every audio device and the
// virtual probe pace themselves on it, so that a speed factor makes them all run faster
// together and a test of a long recording behaves the same as the real thing.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>

namespace plat {

// Milliseconds on the monotonic clock since the first call, multiplied by the speed
// factor (the programs' "clock ticks", 1000 per second; never CPU time).
int64_t clock_ms();
// Microsecond variant of the same clock, for the audio devices' pacing.
int64_t clock_us();
// Suspends the thread for the given time of the scaled clock.
void sleep_ms(int64_t ms);
void sleep_us(int64_t us);

// Speed factor: from the environment variable PLAT_SPEED (default 1, at most 1000).
// Changing it keeps the clock continuous.
double speed_factor();
void set_speed_factor(double factor);

// Audio devices in fast mode pace themselves on the program instead of the clock
// (environment variable PLAT_AUDIO_FAST=1).
bool audio_fast_mode();
void set_audio_fast_mode(bool on);

struct civil_time {
  int year, month, day;        // month 1-12
  int hour, minute, second;
  int weekday;                 // 0 = Sunday
};

// Local time now; fixed by PLAT_TODAY ("YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS") for tests.
civil_time local_now();
// Override (tests); an empty text goes back to the environment / real time.
void set_fixed_now(const std::string& text);
// The standard ctime text of local_now(), "Wed Jun 30 21:49:08 1993\n".
std::string ctime_text();

}  // namespace plat
