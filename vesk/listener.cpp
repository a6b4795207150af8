/*
 * Draws repeatable pseudo-random numbers from one shared state and uses them to answer tone trials
 * from a stored psychometric function. A response takes one draw and an unheard two-interval trial
 * a second, so after a seed the order of calls fixes the answers. The reference thresholds are
 * independent of this state and come from a constant table by linear interpolation.
 */
#include "vesk/listener.h"

#include <cmath>
#include <iterator>

#include "vesk/procedures.h"

namespace vesk {

namespace {

constexpr int32_t modulus = 2147483647;  // 2^31 - 1
constexpr int32_t multiplier = 16807;
constexpr int32_t schrage_q = modulus / multiplier;  // 127773
constexpr int32_t schrage_r = modulus % multiplier;  // 2836

int32_t random_state = 1;

listener_model listener;

struct ret_point {
  double frequency, spl;
};
constexpr ret_point ret_table[] = {{125, 28.0},  {250, 17.5},  {500, 9.5},
                                   {750, 6.0},   {1000, 5.5},  {1500, 9.5},
                                   {2000, 11.5}, {3000, 13.0}, {4000, 15.0}};
constexpr int ret_count = static_cast<int>(std::size(ret_table));

}  // namespace

void seed_random(int32_t seed) {
  int32_t s = seed % modulus;
  if (s < 0) s += modulus;
  // 0 is a fixed point of the generator (and its first step gives 2^31 - 1, another one):
  // the draws would stick at 0 or 1.0.
  random_state = s == 0 ? 1 : s;
}

double random_uniform() {
  // Schrage's method: 16807 * state mod (2^31 - 1) without leaving 32 bits.
  const int32_t hi = random_state / schrage_q;
  const int32_t lo = random_state % schrage_q;
  // Neither product overflows: lo is at most 127772, giving 2147464004, and hi at most 16807,
  // giving 47664652. From state 1, hi is 0 and lo is 1, so the next state is 16807.
  int32_t s = multiplier * lo - schrage_r * hi;
  if (s < 1) s += modulus;
  random_state = s;
  return static_cast<double>(s) / modulus;
}

void set_listener(double t, double a, double b, double k) { listener = {t, a, b, k}; }

const listener_model& simulated_listener() { return listener; }

int listener_response(double level) {
  const double p = logistic(level, listener.t, listener.a, listener.b, listener.k);
  return p >= random_uniform() ? 1 : 0;
}

int listener_interval(double level, int tone_interval) {
  if (listener_response(level)) return tone_interval;
  return random_uniform() > 0.5 ? 1 : 2;
}

double ret_spl(double frequency) {
  if (!(frequency >= ret_table[0].frequency)) return ret_table[0].spl;
  for (int j = 0; j + 1 < ret_count; ++j) {
    const ret_point& lo = ret_table[j];
    const ret_point& hi = ret_table[j + 1];
    // The first upper point above the frequency closes the segment: 375 Hz lies between 250 and
    // 500 and gives 17.5 - 8 * 125 / 250 = 13.5.
    if (frequency < hi.frequency)
      return lo.spl +
             (hi.spl - lo.spl) * (frequency - lo.frequency) / (hi.frequency - lo.frequency);
  }
  return ret_table[ret_count - 1].spl;
}

}  // namespace vesk
