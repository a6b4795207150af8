// The program's random generator, the simulated listener that can answer a hearing test in
// place of a person, and the reference threshold table (RET) that both the simulated
// listener and the HL scale read.
#pragma once
#include <cstdint>

namespace vesk {

// ---- random generator ------------------------------------------------------------------

// The minimal standard generator (multiplier 16807, modulus 2^31 - 1). Its state must lie
// in 1 ... 2^31 - 2: a seed is reduced modulo 2^31 - 1 (negative seeds wrap), and a seed
// that reduces to 0 (among them every clock value whose low 16 bits are 0) starts from 1,
// the state the generator has before any seed.
void seed_random(int32_t seed);
// The next draw, state / (2^31 - 1): always inside (0, 1), so (int)(u * count) < count.
double random_uniform();

// ---- simulated listener ----------------------------------------------------------------

// The listener's psychometric function: logistic(x, t, a, b, k).
struct listener_model {
  double t = 0;    // threshold, dB
  double a = 0;    // lower asymptote (false-alarm rate)
  double b = 1;    // upper asymptote
  double k = 0.3;  // slope, 1/dB (the hearing test sets 0.2 at every frequency)
};

void set_listener(double t, double a, double b, double k);
const listener_model& simulated_listener();
// 1 when the listener hears the level: its psychometric function at the level is at least
// a fresh draw of random_uniform (one draw per call).
int listener_response(double level);
// The interval (1 or 2) the listener names in a two-interval trial whose tone is in
// tone_interval: that interval when it hears the level, otherwise a guess (interval 1 when
// a fresh draw exceeds 0.5, else 2).
int listener_interval(double level, int tone_interval);

// ---- reference thresholds --------------------------------------------------------------

// dB SPL of the reference threshold at a frequency (Hz): 28.0 below 125 Hz, linear between
// the table's neighbouring points up to 4000 Hz, 15.0 from 4000 Hz on. A frequency that is
// not a number counts as below the table.
double ret_spl(double frequency);

}  // namespace vesk
