// Monte Carlo figures of the four procedures in both tasks against the simulated listener:
// bias and spread of the threshold estimate and the mean number of trials.
//   procedures_mc [runs] [seed] [--check]
// --check makes the exit status non-zero when a yes/no bias exceeds 1 dB.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/vesk/procedures_mc.h"

int main(int argc, char** argv) {
  int runs = 300, seed = 12345;
  bool check = false;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) {
      check = true;
    } else {
      char* end = nullptr;
      const long v = std::strtol(argv[i], &end, 10);
      if (!end || *end || v < 1 || v > 100000000) {
        std::fprintf(stderr, "usage: %s [runs] [seed] [--check]\n", argv[0]);
        return 2;
      }
      (positional++ == 0 ? runs : seed) = static_cast<int>(v);
    }
  }
  std::printf("%d runs per procedure and task, seed %d, listener thresholds 0 ... 30 dB, "
              "slope 0.2/dB\n", runs, seed);
  // ideal: the spread that N trials at the listener's threshold allow, 2 / (k sqrt(N)).
  std::printf("%-5s %-5s %8s %8s %8s %8s %8s %8s\n", "proc", "task", "bias", "sd", "worst",
              "trials", "ideal", "ml bias");
  bool ok = true;
  for (int task : {vesk::task_yes_no, vesk::task_two_afc}) {
    for (int p = vesk::rule_ml; p <= vesk::rule_ansi; ++p) {
      vesk_mc::setup s;
      s.procedure = p;
      s.task = task;
      s.runs = runs;
      s.seed = seed;
      const vesk_mc::figures f = vesk_mc::run(s);
      const double ideal = 2 / (s.slope * std::sqrt(f.mean_trials));
      std::printf("%-5s %-5s %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f\n", vesk_mc::procedure_name(p),
                  vesk_mc::task_name(task), f.bias, f.sd, f.worst, f.mean_trials, ideal,
                  f.ml_bias);
      if (task == vesk::task_yes_no && std::abs(f.bias) > 1.0) ok = false;
    }
  }
  if (check && !ok) {
    std::printf("FAILED: a yes/no bias exceeds 1 dB\n");
    return 1;
  }
  return 0;
}
