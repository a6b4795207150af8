// Monte Carlo runs of the adaptive procedures against the simulated listener, as the hearing
// test runs a frequency when the listener is simulated: the listener's threshold is set,
// the procedure chooses each level, the listener answers (in the two-interval task the tone
// goes to interval 1 when a draw exceeds 0.5), and the frequency ends with its threshold.
#pragma once
#include <cmath>

#include "vesk/listener.h"
#include "vesk/procedures.h"

namespace vesk_mc {

struct figures {
  int runs = 0;
  double bias = 0;         // mean of estimate - true threshold, dB
  double sd = 0;           // standard deviation of that error, dB
  double mean_trials = 0;  // trials per frequency
  double worst = 0;        // largest absolute error, dB
  double ml_bias = 0;      // mean error of the posterior's own ML level at the end, dB
};

struct setup {
  int procedure = vesk::rule_ml;
  int task = vesk::task_yes_no;
  int runs = 300;
  int seed = 12345;
  double t_low = 0, t_high = 30;  // listener thresholds, spread evenly over [t_low, t_high)
  double slope = 0.2;             // the listener's slope, as the hearing test sets it
  vesk::trial_rules rules;        // the [HEARING] defaults
  double min_lev = -60, max_lev = 90, ceiling = 120;
};

// One frequency: the threshold estimate and the number of trials it took.
inline float run_frequency(const setup& s, double t, int* trials, float* ml) {
  vesk::set_listener(t, 0.0, 1.0, s.slope);
  vesk::frequency_trials f;
  double level;
  while (vesk::next_trial(f, s.rules, &level)) {
    int answer;
    if (s.task == vesk::task_two_afc) {
      const int tone = vesk::random_uniform() > 0.5 ? 1 : 2;
      answer = vesk::listener_interval(level, tone) == tone;
    } else {
      answer = vesk::listener_response(level);
    }
    vesk::record_trial(f, level, answer, false);
  }
  *trials = f.count();
  *ml = f.ml;
  float pfk = 0, pfa = 0, pfb = 0;
  return vesk::frequency_threshold(f, &pfk, &pfa, &pfb);
}

inline figures run(const setup& s) {
  vesk::set_procedure(s.procedure, s.task);
  vesk::set_level_limits(s.min_lev, s.max_lev, s.ceiling);
  vesk::seed_random(s.seed);
  double sum = 0, sum2 = 0, trials = 0, worst = 0, ml_sum = 0;
  for (int j = 0; j < s.runs; ++j) {
    const double t = s.t_low + (s.t_high - s.t_low) * (j + 0.5) / s.runs;
    int n = 0;
    float ml = 0;
    const double err = run_frequency(s, t, &n, &ml) - t;
    ml_sum += ml - t;
    sum += err;
    sum2 += err * err;
    trials += n;
    worst = std::fmax(worst, std::fabs(err));
  }
  figures r;
  r.runs = s.runs;
  r.bias = sum / s.runs;
  r.sd = std::sqrt(std::fmax(0.0, sum2 / s.runs - r.bias * r.bias));
  r.mean_trials = trials / s.runs;
  r.worst = worst;
  r.ml_bias = ml_sum / s.runs;
  return r;
}

inline const char* procedure_name(int p) {
  static const char* const names[] = {"ML", "MEER", "UPDN", "ANSI"};
  return p >= 0 && p < 4 ? names[p] : "?";
}
inline const char* task_name(int t) { return t == vesk::task_two_afc ? "2AFC" : "Y/N"; }

}  // namespace vesk_mc
