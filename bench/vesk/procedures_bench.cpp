// Cost of choosing the next level over the 151-hypothesis posterior (ML and MEER), per
// trial of a simulated frequency, and of the psychometric fit at the end of a frequency.
#include <benchmark/benchmark.h>

#include <vector>

#include "vesk/listener.h"
#include "vesk/procedures.h"

namespace {

using namespace vesk;

// One simulated frequency of 20 trials (no stopping on the spread); the time per trial
// is the cost of next_level, the posterior update included. Trial 0 (first_level) is the
// first of the 20; under MEER from the flat posterior it walks the longest.
void trial_levels(benchmark::State& state, int rule, int task) {
  set_procedure(rule, task);
  set_level_limits(-60, 90, 120);
  seed_random(7);
  set_listener(12, 0, 1, 0.2);
  for (auto _ : state) {
    double level = first_level(40, 5);
    for (int i = 1; i < 20; ++i) {
      const int answer = listener_response(level);
      level = next_level(level, answer);
    }
    benchmark::DoNotOptimize(level);
  }
  state.SetItemsProcessed(state.iterations() * 20);
}

void BM_TrialLevel_ML_YesNo(benchmark::State& s) { trial_levels(s, rule_ml, task_yes_no); }
void BM_TrialLevel_MEER_YesNo(benchmark::State& s) { trial_levels(s, rule_meer, task_yes_no); }
void BM_TrialLevel_ML_2AFC(benchmark::State& s) { trial_levels(s, rule_ml, task_two_afc); }
void BM_TrialLevel_MEER_2AFC(benchmark::State& s) { trial_levels(s, rule_meer, task_two_afc); }
BENCHMARK(BM_TrialLevel_ML_YesNo);
BENCHMARK(BM_TrialLevel_MEER_YesNo);
BENCHMARK(BM_TrialLevel_ML_2AFC);
BENCHMARK(BM_TrialLevel_MEER_2AFC);

// The worst single choice: MEER's walk from the flat posterior to its middle.
void BM_MeerFirstLevel(benchmark::State& state) {
  set_procedure(rule_meer, task_yes_no);
  set_level_limits(-60, 90, 120);
  for (auto _ : state) benchmark::DoNotOptimize(first_level(40, 5));
}
BENCHMARK(BM_MeerFirstLevel);

// The fit of n trials of a simulated ML run (argument n).
void BM_PsychometricFit(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  set_procedure(rule_ml, task_yes_no);
  set_level_limits(-60, 90, 120);
  seed_random(11);
  set_listener(12, 0, 1, 0.2);
  std::vector<float> levels;
  std::vector<unsigned char> answers;
  double level = first_level(40, 5);
  for (int i = 0; i < n; ++i) {
    const int answer = listener_response(level);
    levels.push_back(static_cast<float>(level));
    answers.push_back(static_cast<unsigned char>(answer));
    level = next_level(level, answer);
  }
  float k, fa, b;
  for (auto _ : state)
    benchmark::DoNotOptimize(psychometric_fit(n, static_cast<float>(ml_level()), levels.data(),
                                              answers.data(), &k, &fa, &b));
}
BENCHMARK(BM_PsychometricFit)->Arg(12)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
