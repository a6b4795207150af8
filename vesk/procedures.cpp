#include "vesk/procedures.h"

#include <algorithm>
#include <cmath>

#include "dsp/simplex.h"

namespace vesk {

namespace {

constexpr double model_slope = 0.3;  // slope of the hypotheses' psychometric functions, 1/dB

int rule = rule_ml;
int task = task_yes_no;

double posterior[hypothesis_count];
double likelihood[hypothesis_count];  // of the answer being folded in
double scratch[hypothesis_count];

// Staircase state.
double step = 5;
int run_count = 0;
int run_needed = 1;

double level_min = -60;
double level_max = 90;  // already under the ceiling

double hypothesis(int i) { return i + lowest_hypothesis; }

// Lower asymptote of the trial likelihood: chance in the two-interval task.
double guess_rate() { return task == task_two_afc ? 0.5 : 0.0; }

double clamp_level(double x) {
  if (x < level_min) x = level_min;
  if (x > level_max) x = level_max;
  return x;
}

// rise = 1 / (1 + e^-z) and fall = 1 - rise, each computed as its own fraction so that
// neither cancels to zero (nor becomes a NaN) far from the midpoint.
inline void logistic_pair(double z, double* rise, double* fall) {
  const double e = std::exp(-z);
  if (std::isinf(e)) {
    *rise = 0;
    *fall = 1;
  } else {
    *rise = 1 / (1 + e);
    *fall = e / (1 + e);
  }
}

// Probabilities of a yes and of a no at level x under the hypothesis t, guess rate c.
inline void answer_likelihoods(double x, double t, double c, double* yes, double* no) {
  double rise, fall;
  logistic_pair(model_slope * (x - t), &rise, &fall);
  *yes = c + (1 - c) * rise;
  *no = (1 - c) * fall;
}

void fill_likelihood(double x, int answer) {
  const double c = guess_rate();
  for (int i = 0; i < hypothesis_count; ++i) {
    double yes, no;
    answer_likelihoods(x, hypothesis(i), c, &yes, &no);
    likelihood[i] = answer ? yes : no;
  }
}

// Multiplies the posterior by the likelihood. The product is kept scaled (by a power of
// two, so that no ranking changes) with its largest value in [0.5, 1), else long runs would
// underflow to all zeros; an answer that no hypothesis allows (possible only at a level
// that is not a number or infinite) leaves the posterior as it was.
void fold_in_likelihood() {
  double largest = 0;
  for (int i = 0; i < hypothesis_count; ++i) {
    scratch[i] = posterior[i] * likelihood[i];
    if (scratch[i] > largest) largest = scratch[i];
  }
  if (!(largest > 0) || !std::isfinite(largest)) return;
  int exponent = 0;
  std::frexp(largest, &exponent);
  for (int i = 0; i < hypothesis_count; ++i) posterior[i] = std::ldexp(scratch[i], -exponent);
}

double posterior_mean() {
  double s = 0, st = 0;
  for (int i = 0; i < hypothesis_count; ++i) {
    s += posterior[i];
    st += posterior[i] * hypothesis(i);
  }
  return s > 0 ? st / s : 0;
}

// Expected entropy of the posterior after a trial at level x: P H_yes + (1 - P) H_no, P the
// predicted probability of a yes. Both outcomes in one pass, with the entropy of the
// normalised product q_i = w_i / S, w_i = p_i L_i, taken as ln S - (sum of w_i ln w_i) / S.
double expected_entropy(double x) {
  const double c = guess_rate();
  double total = 0, s_yes = 0, s_no = 0, a_yes = 0, a_no = 0;
  for (int i = 0; i < hypothesis_count; ++i) {
    const double p = posterior[i];
    if (!(p > 0)) continue;
    total += p;
    double yes, no;
    answer_likelihoods(x, hypothesis(i), c, &yes, &no);
    const double w_yes = p * yes, w_no = p * no;
    if (w_yes > 0) {
      s_yes += w_yes;
      a_yes += w_yes * std::log(w_yes);
    }
    if (w_no > 0) {
      s_no += w_no;
      a_no += w_no * std::log(w_no);
    }
  }
  const double h_yes = s_yes > 0 ? std::log(s_yes) - a_yes / s_yes : 0;
  const double h_no = s_no > 0 ? std::log(s_no) - a_no / s_no : 0;
  const double p_yes = total > 0 ? s_yes / total : 0;
  return p_yes * h_yes + (1 - p_yes) * h_no;
}

// ---- the fit ---------------------------------------------------------------------------

int fit_n = 0;
const float* fit_levels = nullptr;
const unsigned char* fit_answers = nullptr;

constexpr double fit_t_min = -20, fit_t_max = 120;
constexpr double out_of_bounds = 1e30;

// -log of the product over the trials of 2 psi (yes) or 2 (1 - psi) (no), psi =
// logistic(level, t, 1 - c, d, k): the same ranking as the reciprocal of the product, but
// neither the product nor its reciprocal under- or overflows with many trials.
double fit_objective(float* p) {
  const double t = p[0], k = p[1], c = p[2], d = p[3];
  if (t < fit_t_min || t > fit_t_max || k < 0.1 || k > 0.5 || c < 0.9 || c > 1 || d < 0.9 ||
      d > 1)
    return out_of_bounds;
  double nll = 0;
  for (int j = 0; j < fit_n; ++j) {
    double rise, fall;
    logistic_pair(k * (fit_levels[j] - t), &rise, &fall);
    // psi = (1 - c) + (c + d - 1) rise, 1 - psi = c fall + (1 - d) rise.
    const double psi = fit_answers[j] ? (1 - c) + (c + d - 1) * rise : c * fall + (1 - d) * rise;
    nll -= std::log(2 * psi);
  }
  return nll;
}

void fit_report(float*) {}
int fit_abort() { return 0; }

}  // namespace

double logistic(double x, double t, double c, double d, double k) {
  return c + (d - c) / (1 + std::exp(-k * (x - t)));
}

void set_procedure(int procedure, int task_flag) {
  rule = procedure >= rule_ml && procedure <= rule_ansi ? procedure : rule_ml;
  task = task_flag == task_yes_no ? task_yes_no : task_two_afc;
}

void set_level_limits(double min_lev, double max_lev, double ceiling) {
  level_min = min_lev;
  level_max = max_lev < ceiling ? max_lev : ceiling;  // a max_lev that is no number: ceiling
}

double min_level() { return level_min; }
double max_level() { return level_max; }

double first_level(double start, double level_step) {
  std::fill(std::begin(posterior), std::end(posterior), 1.0);
  switch (rule) {
    case rule_updn:
      step = level_step;
      run_count = 0;
      run_needed = task == task_two_afc ? 3 : 1;
      return clamp_level(start);
    case rule_ansi:
      step = level_step;
      return clamp_level(start);
    case rule_meer:
      return meer_level();
    default:
      return clamp_level(std::floor(posterior_mean() + 0.5));
  }
}

double next_level(double x, int answer) {
  fill_likelihood(x, answer);
  fold_in_likelihood();
  switch (rule) {
    case rule_updn:
      if (answer) {
        if (++run_count >= run_needed) {
          run_count = 0;
          return clamp_level(x - step);
        }
        return clamp_level(x);
      }
      run_count = 0;
      return clamp_level(x + step);
    case rule_ansi:
      return clamp_level(answer ? x - 2 * step : x + step);
    case rule_meer:
      return meer_level();
    default:
      return clamp_level(ml_level());
  }
}

double ml_level() {
  int best = 0;
  for (int i = 1; i < hypothesis_count; ++i)
    if (posterior[i] > posterior[best]) best = i;
  return hypothesis(best);
}

double meer_level() {
  double a = ml_level();
  double e0 = expected_entropy(a), ep = expected_entropy(a + 1), em = expected_entropy(a - 1);
  // Every move goes to a strictly lower expected entropy, so the walk cannot come back and
  // ends. On an exact tie of the two neighbours the quieter one is taken.
  while (!(e0 <= ep && e0 <= em)) {
    if (ep < em) {
      a += 1;
      em = e0;
      e0 = ep;
      ep = expected_entropy(a + 1);
    } else {
      a -= 1;
      ep = e0;
      e0 = em;
      em = expected_entropy(a - 1);
    }
    if (a <= level_min || a >= level_max) break;
  }
  return clamp_level(a);
}

double posterior_sd() {
  double s = 0, st = 0, stt = 0;
  for (int i = 0; i < hypothesis_count; ++i) {
    const double t = hypothesis(i);
    s += posterior[i];
    st += posterior[i] * t;
    stt += posterior[i] * t * t;
  }
  if (!(s > 0)) return 1000;
  const double m = st / s;
  const double var = stt / s - m * m;
  return var > 0 ? std::sqrt(var) : 0;  // rounding can leave a tiny negative variance
}

int ansi_stop(const unsigned char* answers, const unsigned char* limits, int n) {
  static constexpr unsigned char p1[] = {1, 0, 0, 1};
  static constexpr unsigned char p2[] = {1, 0, 1, 0, 0, 0, 1, 0, 1};
  static constexpr unsigned char p3[] = {0, 0};
  if (rule != rule_ansi) return 0;
  auto ends_with = [&](const unsigned char* pattern, int len) {
    if (n < len) return false;
    for (int j = 0; j < len; ++j)
      if ((answers[n - len + j] != 0) != (pattern[j] != 0)) return false;
    return true;
  };
  if (ends_with(p1, 4) || ends_with(p2, 9)) return 1;
  if (ends_with(p3, 2) && limits[n - 1] && limits[n - 2]) return 1;
  return 0;
}

float psychometric_fit(int n, float t0, const float* levels, const unsigned char* answers,
                       float* pfk, float* pfa, float* pfb) {
  // A start outside the threshold's range would leave every vertex at the penalty and the
  // search where it began.
  const float t_start =
      std::clamp(t0, static_cast<float>(fit_t_min), static_cast<float>(fit_t_max));
  float p[4] = {n > 0 ? t_start : t0, 0.2f, 0.95f, 0.95f};
  fit_n = n > 0 ? n : 0;
  fit_levels = levels;
  fit_answers = answers;
  simplex(p, 4, 1000, 4, fit_objective, fit_report, fit_abort);
  fit_levels = nullptr;
  fit_answers = nullptr;
  *pfk = p[1];
  *pfa = 1 - p[2];
  *pfb = p[3];
  return p[0];
}

float final_threshold(int n, float start, const float* levels, const unsigned char* answers,
                      float* pfk, float* pfa, float* pfb) {
  if (rule == rule_ansi) return n > 0 ? levels[n - 1] : start;
  return psychometric_fit(n, start, levels, answers, pfk, pfa, pfb);
}

bool next_trial(frequency_trials& tr, const trial_rules& rules, double* level) {
  const int i = tr.count();
  if (i >= rules.max_trials) return false;
  if (i == 0) {
    tr.ml = 0;
    tr.sd = 1000;
    *level = first_level(rules.level_start, rules.level_step);
    return true;
  }
  if (ansi_stop(tr.answers.data(), tr.limits.data(), i) || rules.min_sd > tr.sd) return false;
  *level = next_level(tr.levels[i - 1], tr.answers[i - 1]);
  return true;
}

void record_trial(frequency_trials& tr, double level, int answer, bool clipped) {
  tr.levels.push_back(static_cast<float>(level));
  tr.answers.push_back(answer ? 1 : 0);
  tr.limits.push_back(clipped || level >= level_max ? 1 : 0);
  tr.ml = static_cast<float>(ml_level());
  tr.sd = static_cast<float>(posterior_sd());
}

void restart_frequency(frequency_trials& tr) {
  tr.levels.clear();
  tr.answers.clear();
  tr.limits.clear();
  tr.ml = 0;
  tr.sd = 1000;
}

float frequency_threshold(const frequency_trials& tr, float* pfk, float* pfa, float* pfb) {
  return final_threshold(tr.count(), tr.ml, tr.levels.data(), tr.answers.data(), pfk, pfa, pfb);
}

}  // namespace vesk
