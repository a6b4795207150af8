// The adaptive procedures, the fit, the random generator, the simulated listener and the
// reference thresholds. Expected values come from published constants (the generator's
// sequence, the reference table), from closed forms, or from the test's own evaluation of
// the likelihoods in the log domain, never from the code under test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/vesk/procedures_mc.h"
#include "vesk/listener.h"
#include "vesk/procedures.h"

namespace {

using namespace vesk;

constexpr int64_t modulus = 2147483647;
constexpr double ceiling = 120;  // stands for the program's absolute limit in these tests

// ---- independent evaluation of the posterior -------------------------------------------

struct trial {
  double level;
  int answer;
};

// log of the hypotheses' likelihood of the trials, slope 0.3, guess rate c.
std::vector<double> log_posterior(const std::vector<trial>& trials, double c) {
  std::vector<double> lp(151, 0.0);
  for (int i = 0; i < 151; ++i) {
    const double t = i - 20;
    for (const trial& tr : trials) {
      const double z = 0.3 * (tr.level - t);
      // log sigma(z) and log (1 - sigma(z)) without cancellation
      const double log_rise = -std::log1p(std::exp(-z));
      const double log_fall = -std::log1p(std::exp(z));
      lp[i] += tr.answer ? std::log(c + (1 - c) * std::exp(log_rise)) : std::log(1 - c) + log_fall;
    }
  }
  return lp;
}

int argmax_first(const std::vector<double>& v) {
  int best = 0;
  for (int i = 1; i < static_cast<int>(v.size()); ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

std::vector<double> normalised(const std::vector<double>& lp) {
  const double top = lp[argmax_first(lp)];
  std::vector<double> p(lp.size());
  double s = 0;
  for (size_t i = 0; i < lp.size(); ++i) s += p[i] = std::exp(lp[i] - top);
  for (double& x : p) x /= s;
  return p;
}

double sd_of(const std::vector<double>& p) {
  double m = 0, m2 = 0;
  for (int i = 0; i < 151; ++i) {
    m += p[i] * (i - 20);
    m2 += p[i] * (i - 20) * (i - 20);
  }
  return std::sqrt(m2 - m * m);
}

// Expected entropy of the posterior p after one trial at level x.
double expected_entropy_of(const std::vector<double>& p, double x, double c) {
  double p_yes = 0;
  std::vector<double> yes(151), no(151);
  for (int i = 0; i < 151; ++i) {
    const double psi = c + (1 - c) / (1 + std::exp(-0.3 * (x - (i - 20))));
    yes[i] = p[i] * psi;
    no[i] = p[i] * (1 - psi);
    p_yes += yes[i];
  }
  auto entropy = [](std::vector<double> q) {
    double s = 0, h = 0;
    for (double v : q) s += v;
    for (double v : q)
      if (v > 0) h -= v / s * std::log(v / s);
    return h;
  };
  return p_yes * entropy(yes) + (1 - p_yes) * entropy(no);
}

// Runs trials through the procedure: first_level, then next_level for each recorded trial.
void feed(int rule, int task, const std::vector<trial>& trials) {
  set_procedure(rule, task);
  first_level(40, 5);
  for (const trial& t : trials) next_level(t.level, t.answer);
}

// ---- random generator ------------------------------------------------------------------

TEST(RandomGenerator, FollowsThePublishedMinimalStandardSequence) {
  seed_random(1);
  const int64_t first_ten[] = {16807,     282475249, 1622650073, 984943658,  1144108930,
                               470211272, 101027544, 1457850878, 1458777923, 2007237709};
  const double u1 = random_uniform();
  EXPECT_EQ(u1, 16807.0 / 2147483647.0);
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(std::llround(random_uniform() * modulus), first_ten[i]) << "draw " << i + 1;
  for (int i = 10; i < 9999; ++i) random_uniform();
  // The check value of the minimal standard generator: state 1043618065 after 10000 draws.
  EXPECT_EQ(std::llround(random_uniform() * modulus), 1043618065);
}

TEST(RandomGenerator, AgreesWithDirectModularArithmetic) {
  for (int32_t seed : {2, 12345, 65535, 2147483646, -5}) {
    int64_t state = seed > 0 ? seed : seed + modulus;
    seed_random(seed);
    for (int i = 0; i < 2000; ++i) {
      state = state * 16807 % modulus;
      ASSERT_EQ(std::llround(random_uniform() * modulus), state) << "seed " << seed;
    }
  }
}

// Clock seeds whose low 16 bits are 0, and the other seeds that reduce to 0, must still give
// draws inside (0, 1) that move, so that the frequency shuffle's index stays in range.
TEST(RandomGenerator, SeedsThatReduceToZeroGiveValidDraws) {
  const int32_t clock_ticks = 0x12340000;
  for (int32_t seed : {clock_ticks & 0xFFFF, 0, 2147483647, -2147483647,
                       std::numeric_limits<int32_t>::min()}) {
    seed_random(seed);
    double previous = -1;
    for (int i = 0; i < 5000; ++i) {
      const double u = random_uniform();
      ASSERT_GT(u, 0.0) << "seed " << seed;
      ASSERT_LT(u, 1.0) << "seed " << seed;
      ASSERT_NE(u, previous) << "seed " << seed;
      ASSERT_LT(static_cast<int>(u * 64), 64);
      previous = u;
    }
  }
}

// ---- reference thresholds --------------------------------------------------------------

TEST(ReferenceThresholds, TableInterpolationAndEnds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct {
    double f, spl;
  } cases[] = {{125, 28.0},   {187.5, 22.75}, {250, 17.5}, {500, 9.5},   {625, 7.75},
               {750, 6.0},    {1000, 5.5},    {1250, 7.5}, {1500, 9.5},  {2000, 11.5},
               {2500, 12.25}, {3000, 13.0},   {3500, 14.0}, {4000, 15.0}, {8000, 15.0},
               {100, 28.0},   {0, 28.0},      {-1e9, 28.0}, {nan, 28.0},  {inf, 15.0},
               {-inf, 28.0},  {1e300, 15.0}};
  for (const auto& c : cases) EXPECT_NEAR(ret_spl(c.f), c.spl, 1e-12) << c.f << " Hz";
}

// ---- posterior, ML level and spread ----------------------------------------------------

TEST(Posterior, FlatBeforeTheFirstAnswer) {
  set_level_limits(-60, 90, ceiling);
  set_procedure(rule_ml, task_yes_no);
  EXPECT_EQ(first_level(40, 5), 55);
  EXPECT_EQ(ml_level(), -20);
  // The spread of 151 equally likely whole-dB values.
  EXPECT_NEAR(posterior_sd(), std::sqrt((151.0 * 151.0 - 1) / 12), 1e-9);
}

TEST(Posterior, MatchesTheLikelihoodOfTheAnswers) {
  // Levels off the whole-dB grid, so that no two hypotheses tie exactly.
  const std::vector<trial> trials = {{55.3, 1}, {-20.6, 0}, {17.2, 1}, {-2.1, 0}, {8.4, 1},
                                     {3.3, 0},  {6.7, 1},   {4.1, 1},  {2.2, 0},  {3.9, 1}};
  set_level_limits(-60, 90, ceiling);
  for (int task : {task_yes_no, task_two_afc}) {
    const double c = task == task_two_afc ? 0.5 : 0.0;
    for (size_t n = 0; n <= trials.size(); ++n) {
      const std::vector<trial> head(trials.begin(), trials.begin() + static_cast<long>(n));
      feed(rule_ml, task, head);
      const std::vector<double> lp = log_posterior(head, c);
      EXPECT_EQ(ml_level(), argmax_first(lp) - 20) << "task " << task << ", " << n << " trials";
      EXPECT_NEAR(posterior_sd(), sd_of(normalised(lp)), 1e-9) << "task " << task << ", " << n;
    }
  }
}

// Thousands of consistent answers make the product of the likelihoods far smaller than the
// smallest double; the ML level and the spread must still follow the answers.
TEST(Posterior, SurvivesLongRuns) {
  std::vector<trial> trials;
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < 4000; ++i) {
    const double x = 20 + (i % 9) - 4;
    trials.push_back({x, u(gen) < 1 / (1 + std::exp(-0.3 * (x - 20))) ? 1 : 0});
  }
  set_level_limits(-60, 90, ceiling);
  feed(rule_ml, task_yes_no, trials);
  const std::vector<double> lp = log_posterior(trials, 0.0);
  EXPECT_EQ(ml_level(), argmax_first(lp) - 20);
  EXPECT_NEAR(ml_level(), 20, 1);
  EXPECT_LT(posterior_sd(), 1.0);
  EXPECT_NEAR(posterior_sd(), sd_of(normalised(lp)), 1e-6);
}

// A level that is not a number (or infinite) tells nothing; such an answer must not wipe out
// what the earlier answers said.
TEST(Posterior, AnswerAtAnImpossibleLevelChangesNothing) {
  const std::vector<trial> trials = {{55, 1}, {-20, 0}, {17, 1}, {-2, 0}};
  set_level_limits(-60, 90, ceiling);
  const double inf = std::numeric_limits<double>::infinity();
  for (double bad : {-inf, std::numeric_limits<double>::quiet_NaN()}) {
    feed(rule_ml, task_yes_no, trials);
    const double ml = ml_level(), sd = posterior_sd();
    next_level(bad, 1);
    EXPECT_EQ(ml_level(), ml);
    EXPECT_EQ(posterior_sd(), sd);
    EXPECT_LT(sd, 100);
  }
}

// ---- staircases ------------------------------------------------------------------------

TEST(Staircase, LevelsFollowTheRules) {
  struct step {
    int answer;
    double level;  // level of the next trial
  };
  struct {
    const char* name;
    int rule, task;
    double start, max_lev, ceil;
    double first;
    std::vector<step> steps;
  } cases[] = {
      {"UPDN 2AFC: three correct to step down", rule_updn, task_two_afc, 40, 90, ceiling, 40,
       {{1, 40}, {1, 40}, {1, 35}, {0, 40}, {1, 40}, {1, 40}, {1, 35}, {1, 35}}},
      {"UPDN Y/N: each yes steps down", rule_updn, task_yes_no, 40, 90, ceiling, 40,
       {{1, 35}, {1, 30}, {0, 35}, {1, 30}}},
      {"ANSI: down two steps, up one", rule_ansi, task_yes_no, 40, 90, ceiling, 40,
       {{1, 30}, {0, 35}, {0, 40}, {1, 30}}},
      {"ANSI at the maximum", rule_ansi, task_yes_no, 80, 90, ceiling, 80,
       {{0, 85}, {0, 90}, {0, 90}, {1, 80}}},
      {"ANSI at the minimum", rule_ansi, task_yes_no, -50, 90, ceiling, -50,
       {{1, -60}, {1, -60}, {0, -55}}},
      {"ANSI under a ceiling below MaxLev", rule_ansi, task_yes_no, 70, 90, 80, 70,
       {{0, 75}, {0, 80}, {0, 80}}},
      {"a start above the maximum", rule_updn, task_yes_no, 100, 90, ceiling, 90,
       {{0, 90}, {1, 85}}},
  };
  for (const auto& c : cases) {
    set_procedure(c.rule, c.task);
    set_level_limits(-60, c.max_lev, c.ceil);
    double level = first_level(c.start, 5);
    EXPECT_EQ(level, c.first) << c.name;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      level = next_level(level, c.steps[i].answer);
      EXPECT_EQ(level, c.steps[i].level) << c.name << ", step " << i + 1;
    }
  }
}

TEST(Staircase, AnsiStoppingPatterns) {
  struct {
    int rule;
    std::vector<unsigned char> answers, limits;
    int stop;
  } cases[] = {
      {rule_ansi, {1, 0, 0, 1}, {0, 0, 0, 0}, 1},
      {rule_ansi, {0, 1, 1, 0, 0, 1}, {0, 0, 0, 0, 0, 0}, 1},
      {rule_ansi, {1, 0, 1, 0, 0, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
      {rule_ansi, {1, 0, 1, 0, 0, 0, 1, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {rule_ansi, {0, 0}, {1, 1}, 1},
      {rule_ansi, {1, 0, 0}, {0, 1, 1}, 1},
      {rule_ansi, {0, 0}, {0, 1}, 0},
      {rule_ansi, {0, 0, 1}, {1, 1, 1}, 0},
      {rule_ansi, {0}, {1}, 0},
      {rule_ansi, {}, {}, 0},
      {rule_ml, {1, 0, 0, 1}, {0, 0, 0, 0}, 0},
      {rule_updn, {0, 0}, {1, 1}, 0},
  };
  for (const auto& c : cases) {
    set_procedure(c.rule, task_yes_no);
    EXPECT_EQ(ansi_stop(c.answers.data(), c.limits.data(), static_cast<int>(c.answers.size())),
              c.stop)
        << "rule " << c.rule << ", " << c.answers.size() << " answers";
  }
  // Only the first n answers count.
  const unsigned char answers[] = {1, 0, 0, 1}, limits[] = {0, 0, 0, 0};
  set_procedure(rule_ansi, task_yes_no);
  EXPECT_EQ(ansi_stop(answers, limits, 3), 0);
}

// ---- minimum expected entropy ----------------------------------------------------------

// The walk must end at a local minimum of the expected entropy. A walk upwards that ends at
// a level whose lower neighbour beats its upper one is where a search that, after each step
// up, also tries a step down would turn back and swing between the two levels for ever.
TEST(Meer, EndsAtALocalMinimumAfterAWalkUpwards) {
  set_level_limits(-60, 90, ceiling);
  int turn_back_cases = 0;
  for (int task : {task_yes_no, task_two_afc}) {
    const double c = task == task_two_afc ? 0.5 : 0.0;
    seed_random(99);
    set_listener(12, 0, 1, 0.2);
    std::vector<trial> trials;
    double level = 55;
    for (int i = 0; i < 15; ++i) {
      const int answer = task == task_two_afc ? listener_interval(level, 1) == 1
                                              : listener_response(level);
      trials.push_back({level, answer});
      feed(rule_meer, task, trials);
      const std::vector<double> p = normalised(log_posterior(trials, c));
      auto E = [&](double x) { return expected_entropy_of(p, x, c); };
      const double a = ml_level();
      level = meer_level();
      EXPECT_LE(E(level), E(level + 1) + 1e-12) << "task " << task << ", trial " << i;
      EXPECT_LE(E(level), E(level - 1) + 1e-12) << "task " << task << ", trial " << i;
      if (level > a && E(level - 1) < E(level + 1)) ++turn_back_cases;
    }
  }
  EXPECT_GT(turn_back_cases, 0) << "no walk upwards ended next to a better lower level";
}

TEST(Meer, FromTheFlatPosteriorAndAtTheLimit) {
  set_procedure(rule_meer, task_yes_no);
  set_level_limits(-60, 90, ceiling);
  const double middle = first_level(40, 5);
  // The flat posterior is symmetric about 55 dB.
  EXPECT_NEAR(middle, 55, 1);
  const std::vector<double> flat(151, 1.0 / 151);
  EXPECT_LE(expected_entropy_of(flat, middle, 0), expected_entropy_of(flat, middle + 1, 0));
  EXPECT_LE(expected_entropy_of(flat, middle, 0), expected_entropy_of(flat, middle - 1, 0));
  set_level_limits(-60, 50, ceiling);
  EXPECT_EQ(first_level(40, 5), 50);
  set_level_limits(-60, 90, 45);
  EXPECT_EQ(first_level(40, 5), 45);
}

// ---- level limits (ML and MEER) --------------------------------------------------------

// A listener who never hears pushes ML and MEER to the top: no level may pass the maximum
// or the ceiling, and the top is reached.
TEST(LevelLimits, NoProcedurePresentsAboveTheMaximum) {
  struct {
    int rule;
    double max_lev, ceil;
  } cases[] = {{rule_ml, 90, ceiling}, {rule_meer, 90, ceiling}, {rule_ml, 60, ceiling},
               {rule_meer, 60, ceiling}, {rule_ml, 150, 100},    {rule_meer, 150, 100},
               {rule_updn, 150, 100},    {rule_ansi, 150, 100}};
  for (const auto& c : cases) {
    for (int task : {task_yes_no, task_two_afc}) {
      const double top = std::fmin(c.max_lev, c.ceil);
      set_procedure(c.rule, task);
      set_level_limits(-60, c.max_lev, c.ceil);
      EXPECT_EQ(max_level(), top);
      double level = first_level(40, 5);
      double highest = level;
      for (int i = 0; i < 40; ++i) {
        level = next_level(level, 0);
        highest = std::fmax(highest, level);
      }
      EXPECT_EQ(highest, top) << "rule " << c.rule << ", task " << task << ", max " << c.max_lev;
    }
  }
}

TEST(LevelLimits, NoProcedurePresentsBelowTheMinimum) {
  for (int rule : {rule_ml, rule_meer, rule_updn, rule_ansi}) {
    set_procedure(rule, task_yes_no);
    set_level_limits(0, 90, ceiling);
    double level = first_level(40, 5);
    double lowest = level;
    for (int i = 0; i < 40; ++i) {
      level = next_level(level, 1);
      lowest = std::fmin(lowest, level);
    }
    EXPECT_EQ(lowest, 0) << "rule " << rule;
  }
}

// ---- psychometric fit ------------------------------------------------------------------

double fit_log_likelihood(const std::vector<float>& x, const std::vector<unsigned char>& a,
                          double t, double k, double lower, double upper) {
  double s = 0;
  for (size_t j = 0; j < x.size(); ++j) {
    const double psi = lower + (upper - lower) / (1 + std::exp(-k * (x[j] - t)));
    s += std::log(a[j] ? psi : 1 - psi);
  }
  return s;
}

TEST(PsychometricFit, WithoutTrialsTheStartComesBack) {
  float k = 0, fa = 0, b = 0;
  EXPECT_FLOAT_EQ(psychometric_fit(0, 37.0f, nullptr, nullptr, &k, &fa, &b), 37.0f);
  EXPECT_FLOAT_EQ(k, 0.2f);
  EXPECT_FLOAT_EQ(fa, 0.05f);
  EXPECT_FLOAT_EQ(b, 0.95f);
}

// Every answer yes: the likelihood grows as the threshold falls, so the fit moves it below
// every level presented, and not below its bound.
TEST(PsychometricFit, AllYesDrivesTheThresholdDown) {
  std::vector<float> levels;
  std::vector<unsigned char> answers;
  for (int i = 0; i < 20; ++i) {
    levels.push_back(static_cast<float>(20 + i * 2));
    answers.push_back(1);
  }
  float k, fa, b;
  const float t = psychometric_fit(20, 40.0f, levels.data(), answers.data(), &k, &fa, &b);
  EXPECT_GE(t, -20.0f);
  EXPECT_LT(t, 20.0f);
}

// Many trials drawn from a known function inside the model: the fit must find it (the
// product of the per-trial factors 2 psi is then beyond the range of a float).
TEST(PsychometricFit, RecoversAKnownFunctionFromManyTrials) {
  const double t_true = 23.4, k_true = 0.25, lower = 0.05, upper = 0.97;
  std::mt19937 gen(2024);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<float> levels;
  std::vector<unsigned char> answers;
  for (int i = 0; i < 300; ++i) {
    const double x = t_true - 25 + 50 * u(gen);
    levels.push_back(static_cast<float>(x));
    answers.push_back(u(gen) < lower + (upper - lower) / (1 + std::exp(-k_true * (x - t_true))));
  }
  float k, fa, b;
  const float t = psychometric_fit(300, 10.0f, levels.data(), answers.data(), &k, &fa, &b);
  EXPECT_NEAR(t, t_true, 1.0);
  EXPECT_NEAR(k, k_true, 0.05);
  EXPECT_NEAR(fa, lower, 0.05);
  EXPECT_NEAR(b, upper, 0.05);
}

// A short, noisy run from several starts: the result lies within the bounds and is no less
// likely (by the test's own likelihood) than the start.
TEST(PsychometricFit, ImprovesOnItsStartWithinTheBounds) {
  const std::vector<float> levels = {55, -20, 17, -2, 8, 3, 6, 4, 2, 3, 5, 7, 1, 4, 6, 3};
  const std::vector<unsigned char> answers = {1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 0, 1, 1, 0};
  for (float start : {-20.0f, 3.0f, 40.0f}) {
    float k, fa, b;
    const float t = psychometric_fit(static_cast<int>(levels.size()), start, levels.data(),
                                     answers.data(), &k, &fa, &b);
    EXPECT_GE(t, -20.0f) << start;
    EXPECT_LE(t, 120.0f) << start;
    EXPECT_GE(k, 0.1f) << start;
    EXPECT_LE(k, 0.5f) << start;
    EXPECT_GE(fa, 0.0f) << start;
    EXPECT_LE(fa, 0.1f) << start;
    EXPECT_GE(b, 0.9f) << start;
    EXPECT_LE(b, 1.0f) << start;
    const double at_start = fit_log_likelihood(levels, answers, start, 0.2, 0.05, 0.95);
    EXPECT_GE(fit_log_likelihood(levels, answers, t, k, fa, b), at_start - 1e-9) << start;
    EXPECT_LT(t, 10.0f) << start;  // every answer at 17 dB and above was yes
  }
}

// A listener who heard nothing up to 90 dB leaves the ML level near the top hypothesis
// (130 dB), beyond the fit's range: the fit still runs and answers within its range, above
// every level presented.
TEST(PsychometricFit, StartBeyondTheRange) {
  std::vector<float> levels;
  std::vector<unsigned char> answers;
  for (int i = 0; i < 12; ++i) {
    levels.push_back(static_cast<float>(std::fmin(90, 40 + 5 * i)));
    answers.push_back(0);
  }
  float k, fa, b;
  const float t = psychometric_fit(12, 130.0f, levels.data(), answers.data(), &k, &fa, &b);
  EXPECT_GT(t, 90.0f);
  EXPECT_LE(t, 120.0f);
}

// ---- simulated listener ----------------------------------------------------------------

TEST(ListenerModel, AnswersFollowItsPsychometricFunction) {
  seed_random(4321);
  set_listener(15, 0.05, 0.95, 0.2);
  const int n = 20000;
  for (double x : {0.0, 10.0, 15.0, 20.0, 35.0}) {
    const double p = 0.05 + 0.9 / (1 + std::exp(-0.2 * (x - 15)));
    int yes = 0, correct = 0;
    for (int i = 0; i < n; ++i) yes += listener_response(x);
    for (int i = 0; i < n; ++i) {
      const int tone = i % 2 + 1;
      const int named = listener_interval(x, tone);
      ASSERT_TRUE(named == 1 || named == 2);
      correct += named == tone;
    }
    const double pc = p + (1 - p) / 2;
    EXPECT_NEAR(yes / double(n), p, 4 * std::sqrt(p * (1 - p) / n)) << x << " dB";
    EXPECT_NEAR(correct / double(n), pc, 4 * std::sqrt(pc * (1 - pc) / n)) << x << " dB";
  }
  EXPECT_EQ(simulated_listener().t, 15);
  EXPECT_EQ(simulated_listener().k, 0.2);
}

// ---- one frequency's trials ------------------------------------------------------------

TEST(TrialBookkeeping, StopsOnTheRules) {
  set_level_limits(-60, 90, ceiling);
  trial_rules rules;
  struct {
    const char* name;
    int rule;
    double min_sd;
    int max_trials;
    std::vector<int> answers;  // given in order; the run must stop after expected_n
    int expected_n;
  } cases[] = {
      {"max trials", rule_updn, 0, 6, {1, 0, 1, 0, 1, 0, 1, 0}, 6},
      {"ANSI pattern yes no no yes", rule_ansi, 0, 20, {1, 0, 0, 1, 1, 1}, 4},
      {"spread below Min_sd", rule_ml, 3, 100, std::vector<int>(100, 1), -1},
      {"no trial at all", rule_ml, 3, 0, {1}, 0},
  };
  for (const auto& c : cases) {
    set_procedure(c.rule, task_yes_no);
    rules.min_sd = c.min_sd;
    rules.max_trials = c.max_trials;
    frequency_trials f;
    double level;
    size_t i = 0;
    while (i < c.answers.size() && next_trial(f, rules, &level))
      record_trial(f, level, c.answers[i++], false);
    if (c.expected_n >= 0) {
      EXPECT_EQ(f.count(), c.expected_n) << c.name;
    } else {
      // It stopped because the spread before the last answer fell below Min_sd.
      ASSERT_LT(f.count(), 100) << c.name;
      ASSERT_GT(f.count(), 1) << c.name;
      EXPECT_LT(f.sd, c.min_sd) << c.name;
    }
  }
}

TEST(TrialBookkeeping, RecordsEstimatesLimitFlagsAndRestarts) {
  set_procedure(rule_ansi, task_yes_no);
  set_level_limits(-60, 90, 85);
  trial_rules rules;
  rules.level_start = 75;
  frequency_trials f;
  double level;
  ASSERT_TRUE(next_trial(f, rules, &level));
  EXPECT_EQ(level, 75);
  record_trial(f, level, 0, false);
  // The posterior then holds no answer yet.
  EXPECT_EQ(f.ml, -20);
  EXPECT_NEAR(f.sd, std::sqrt((151.0 * 151.0 - 1) / 12), 1e-4);
  ASSERT_TRUE(next_trial(f, rules, &level));
  EXPECT_EQ(level, 80);
  record_trial(f, level, 0, true);  // clipped
  ASSERT_TRUE(next_trial(f, rules, &level));
  EXPECT_EQ(level, 85);  // the ceiling
  record_trial(f, level, 0, false);
  const std::vector<unsigned char> flags = {0, 1, 1};
  EXPECT_EQ(f.limits, flags);
  // No, no at the top with both limit flags set: the frequency stops; its threshold is the
  // last level.
  EXPECT_FALSE(next_trial(f, rules, &level));
  float k = -1, fa = -1, b = -1;
  EXPECT_EQ(frequency_threshold(f, &k, &fa, &b), 85);
  restart_frequency(f);
  ASSERT_TRUE(next_trial(f, rules, &level));
  EXPECT_EQ(level, 75);
}

// A clinical frequency ended before its first trial has no last level.
TEST(TrialBookkeeping, ThresholdWithoutTrials) {
  float k = -1, fa = -1, b = -1;
  frequency_trials f;
  for (int rule : {rule_ansi, rule_ml}) {
    set_procedure(rule, task_yes_no);
    EXPECT_EQ(frequency_threshold(f, &k, &fa, &b), 0.0f) << "rule " << rule;
    EXPECT_EQ(final_threshold(0, 12.5f, nullptr, nullptr, &k, &fa, &b), 12.5f) << rule;
  }
}

// ---- Monte Carlo against the simulated listener ----------------------------------------

// A few hundred simulated frequencies per procedure and task (fixed seeds). In the yes/no
// task every procedure's bias stays within 1 dB, and the spread cannot beat the information
// that the trials carry: 2 / (k sqrt(N)) for N trials placed at the listener's threshold.
// In the two-interval task the fit's yes/no model (lower asymptote at most 0.1) meets
// answers that are right at least half the time at any level, so its 50 % point, the
// threshold, lies below the listener's; the figures printed say how far.
TEST(MonteCarlo, ProceduresAgainstTheSimulatedListener) {
  std::printf("%-5s %-5s %8s %8s %8s %8s\n", "proc", "task", "bias", "sd", "trials", "ideal");
  for (int task : {task_yes_no, task_two_afc}) {
    for (int p = rule_ml; p <= rule_ansi; ++p) {
      vesk_mc::setup s;
      s.procedure = p;
      s.task = task;
      s.runs = 400;
      s.seed = 12345;
      const vesk_mc::figures f = vesk_mc::run(s);
      const double ideal = 2 / (s.slope * std::sqrt(f.mean_trials));
      std::printf("%-5s %-5s %8.2f %8.2f %8.2f %8.2f\n", vesk_mc::procedure_name(p),
                  vesk_mc::task_name(task), f.bias, f.sd, f.mean_trials, ideal);
      const std::string name =
          std::string(vesk_mc::procedure_name(p)) + " " + vesk_mc::task_name(task);
      EXPECT_LE(f.mean_trials, s.rules.max_trials) << name;
      EXPECT_GE(f.mean_trials, p == rule_ansi ? 4 : 2) << name;
      if (task == task_yes_no) {
        EXPECT_LE(std::fabs(f.bias), 1.0) << name;
        EXPECT_GE(f.sd, ideal) << name;
        EXPECT_LE(f.sd, p == rule_ansi ? 8.0 : 5.0) << name;
      } else {
        EXPECT_LT(f.bias, 0.0) << name;
      }
    }
  }
}

}  // namespace
