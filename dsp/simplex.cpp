#include "dsp/simplex.h"

#include <cmath>
#include <cstring>

namespace {

// Vertex table: n + 1 rows of the n parameters followed by the objective's value (as float).
float table[simplex_max_params + 1][simplex_max_params + 1];
int worst, best;
double worst_value, best_value;
double reported_value;
int reported_iteration;
simplex_objective objective_fn;
simplex_report report_fn;
simplex_abort abort_fn;

void evaluate(int row, int n) { table[row][n] = static_cast<float>(objective_fn(table[row])); }

void set_row(int row, const float* params, double value, int n) {
  std::memcpy(table[row], params, sizeof(float) * static_cast<size_t>(n));
  table[row][n] = static_cast<float>(value);
}

// Finds the worst (first of the largest values) and best (first of the smallest) rows, and
// reports the best when the interval says so; interval <= 0 forces the report.
void rank(int n, int iteration, int interval) {
  worst = best = 0;
  worst_value = best_value = table[0][n];
  for (int k = 1; k <= n; ++k) {
    double v = table[k][n];
    if (v > worst_value) {
      worst = k;
      worst_value = v;
    }
    if (v < best_value) {
      best = k;
      best_value = v;
    }
  }
  if (interval <= 0 ||
      (iteration >= reported_iteration + interval && best_value < reported_value)) {
    reported_iteration = iteration;
    reported_value = best_value;
    if (report_fn) report_fn(table[best]);
  }
}

// Converged when, for every parameter, the smallest and largest magnitude over the vertices
// agree to 1e-4 relative (or are equal).
bool converged(int n) {
  for (int j = 0; j < n; ++j) {
    double lo = std::fabs(table[0][j]), hi = lo;
    for (int k = 1; k <= n; ++k) {
      double a = std::fabs(table[k][j]);
      if (a < lo) lo = a;
      if (a > hi) hi = a;
    }
    if (hi > lo && 1.0 - lo / hi > 0.0001) return false;
  }
  return true;
}

}  // namespace

void simplex(float* params, int n, int max_iterations, int report_interval,
             simplex_objective objective, simplex_report report, simplex_abort abort) {
  if (n > simplex_max_params || n < 0) return;
  objective_fn = objective;
  report_fn = report;
  abort_fn = abort;
  worst = best = 0;
  worst_value = best_value = reported_value = 0;
  reported_iteration = 0;

  std::memcpy(table[0], params, sizeof(float) * static_cast<size_t>(n));
  evaluate(0, n);
  if (report_fn) report_fn(table[0]);
  for (int k = 1; k <= n; ++k) {
    std::memcpy(table[k], table[0], sizeof(float) * static_cast<size_t>(n));
    float& p = table[k][k - 1];
    p = p == 0.0f ? 1.0f : static_cast<float>(p * 1.01);
    evaluate(k, n);
  }
  rank(n, 0, 0);

  float c[simplex_max_params], r[simplex_max_params], e[simplex_max_params];
  int i = 0;
  for (; i < max_iterations; ++i) {
    if (abort_fn && abort_fn()) break;
    rank(n, i, report_interval);
    const float* w = table[worst];
    for (int j = 0; j < n; ++j) {
      double sum = 0;
      for (int k = 0; k <= n; ++k)
        if (k != worst) sum += table[k][j];
      c[j] = static_cast<float>(sum / n);
    }
    // Reflection through the centroid, and when it beats the best, an expansion beyond.
    for (int j = 0; j < n; ++j) r[j] = static_cast<float>(2.0 * c[j] - w[j]);
    double fr = objective_fn(r);
    if (fr < worst_value) {
      bool better = fr < best_value;
      set_row(worst, r, fr, n);
      if (better) {
        for (int j = 0; j < n; ++j) e[j] = static_cast<float>(2.0 * r[j] - c[j]);
        double fe = objective_fn(e);
        if (fe < fr) set_row(worst, e, fe, n);
      }
      continue;
    }
    // Contraction toward the centroid, else a shrink of every vertex toward the best.
    for (int j = 0; j < n; ++j) r[j] = static_cast<float>((c[j] + w[j]) / 2.0);
    double fk = objective_fn(r);
    if (fk < worst_value) {
      set_row(worst, r, fk, n);
    } else {
      for (int k = 0; k <= n; ++k) {
        for (int j = 0; j < n; ++j)
          table[k][j] = static_cast<float>((table[k][j] + static_cast<double>(table[best][j])) / 2.0);
        evaluate(k, n);
      }
    }
    if (converged(n)) break;
  }
  rank(n, i, 0);
  std::memcpy(params, table[best], sizeof(float) * static_cast<size_t>(n));
}
