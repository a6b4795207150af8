// The adaptive procedures of the threshold test: maximum likelihood (ML), minimum expected
// entropy (MEER), an up-down staircase (UPDN) and the clinical rule (ANSI) with its stopping
// patterns; the posterior over the 151 threshold hypotheses -20 ... 130 dB that ML and MEER
// choose their levels from; and the maximum-likelihood fit of a four-parameter psychometric
// function that gives the final threshold (except under ANSI).
//
// Module-wide state, one frequency at a time: set_procedure and set_level_limits once per
// run, first_level at trial 0 of a frequency, next_level at every later trial (it folds the
// previous trial's answer into the posterior). The bookkeeping at the end of this header
// runs that sequence over the trial arrays of one frequency.
#pragma once
#include <vector>

namespace vesk {

// The Threshold dialog's choice indexes.
enum procedure_rule { rule_ml = 0, rule_meer = 1, rule_updn = 2, rule_ansi = 3 };
enum threshold_task { task_yes_no = 0, task_two_afc = 1 };

constexpr int hypothesis_count = 151;    // threshold hypotheses t_i = i - 20 dB
constexpr int lowest_hypothesis = -20;   // dB

// c + (d - c) / (1 + exp(-k (x - t))).
double logistic(double x, double t, double c, double d, double k);

// procedure: 0 ML, 1 MEER, 2 UPDN, 3 ANSI (another index counts as ML); task: 0 Y/N,
// anything else 2AFC.
void set_procedure(int procedure, int task);

// Every level the procedures present lies in [min_lev, max_level()], where max_level() is
// max_lev, but never above ceiling, the program's absolute limit of a presented level.
// When min_lev exceeds that maximum the maximum wins.
void set_level_limits(double min_lev, double max_lev, double ceiling);
double min_level();
double max_level();

// Trial 0 of a frequency: resets the posterior; UPDN and ANSI start at start with the step
// step, ML at the posterior's mean (55), MEER at meer_level.
double first_level(double start, double step);
// A later trial: the previous trial's level and answer (1 yes or correct, 0 no or wrong)
// enter the posterior (under every rule), then the rule picks the level.
double next_level(double previous, int answer);

// The first most likely threshold hypothesis, dB (-20 ... 130).
double ml_level();
// The level of least expected posterior entropy near the ML level (1 dB steps from it
// towards lower expected entropy, ending at a local minimum or at a level limit); clamped
// to the level limits.
double meer_level();
// Standard deviation of the posterior, dB (1000 when it holds nothing).
double posterior_sd();

// Under ANSI: 1 when the n answers end with yes, no, no, yes; or with yes, no, yes, no,
// no, no, yes, no, yes; or with no, no while trials n - 1 and n - 2 both have their limit
// flag set. 0 otherwise, and always 0 under the other rules.
int ansi_stop(const unsigned char* answers, const unsigned char* limits, int n);

// Maximum-likelihood fit of logistic(x, t, 1 - c, d, k) to n trials, within t -20 ... 120,
// k 0.1 ... 0.5, c and d 0.9 ... 1, started at (t0, 0.2, 0.95, 0.95) (t0 brought into its
// range). Returns t; pfk = k, pfa = 1 - c (lower asymptote), pfb = d (upper asymptote).
// With n <= 0 the start comes back.
float psychometric_fit(int n, float t0, const float* levels, const unsigned char* answers,
                       float* pfk, float* pfa, float* pfb);
// The threshold of a finished frequency: under ANSI the level of the last of the n trials,
// else psychometric_fit started at start (pfk, pfa, pfb are then set; under ANSI they are
// left as they are). With no trial at all the threshold is start under every rule.
float final_threshold(int n, float start, const float* levels, const unsigned char* answers,
                      float* pfk, float* pfa, float* pfb);

// ---- one frequency's trials ------------------------------------------------------------

// The [HEARING] values that decide the trials of a frequency.
struct trial_rules {
  double level_start = 40;  // Level_start: start of UPDN and ANSI, dB
  double level_step = 5;    // Level_step: step of UPDN and ANSI, dB
  double min_sd = 3;        // Min_sd: stop when the posterior's standard deviation is below
  int max_trials = 20;      // Max_trials
};

// The recorded trials of one frequency and the procedure's running estimates.
struct frequency_trials {
  std::vector<float> levels;           // level presented (as produced), dB
  std::vector<unsigned char> answers;  // 1 yes / correct
  std::vector<unsigned char> limits;   // 1 clipped or at max_level()
  float ml = 0;                        // ML threshold after the last recorded trial
  float sd = 1000;                     // posterior standard deviation with it
  int count() const { return static_cast<int>(levels.size()); }
};

// The level of the next trial (trial count()): trial 0 starts the procedure afresh (ml 0,
// sd 1000, first_level); a later trial stops the frequency (false) when max_trials is
// reached, the ANSI pattern holds or min_sd > sd, else takes next_level from the last
// recorded trial. Trial 0 is refused only when max_trials < 1.
bool next_trial(frequency_trials& trials, const trial_rules& rules, double* level);
// Records the trial just presented: its level (as produced), the answer, whether the level
// was clipped; the limit flag is clipped or level >= max_level(). Then ml and sd are the
// procedure's ML level and posterior standard deviation (the posterior holds the answers of
// the trials before this one; this answer enters at the next trial).
void record_trial(frequency_trials& trials, double level, int answer, bool clipped);
// Starts the frequency again from trial 0 (the next next_trial resets the posterior).
void restart_frequency(frequency_trials& trials);
// final_threshold of the recorded trials, started at trials.ml.
float frequency_threshold(const frequency_trials& trials, float* pfk, float* pfa, float* pfb);

}  // namespace vesk
