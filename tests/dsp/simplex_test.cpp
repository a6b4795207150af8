#include "dsp/simplex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// Call and report records of one minimisation (the callbacks are plain functions).
struct Trace {
  int n = 0;
  int calls = 0;
  int iteration = -1;  // counted by the abort callback, which runs once per iteration
  std::vector<std::vector<float>> args;
  std::vector<float> report_values;
  std::vector<int> report_iterations;
  std::vector<std::vector<float>> report_rows;
  int abort_after = -1;  // abort when this many iterations have begun (-1: never)
};
Trace trace;

void reset(int n) { trace = Trace{}; trace.n = n; }

double quadratic(float* p) {  // minimum at (3, -1, 0.5, ...) scaled by index
  ++trace.calls;
  trace.args.emplace_back(p, p + trace.n);
  double s = 0;
  for (int j = 0; j < trace.n; ++j) {
    double target = j == 0 ? 3.0 : (j == 1 ? -1.0 : 0.5 * j);
    s += (p[j] - target) * (p[j] - target);
  }
  return s;
}

double rosenbrock(float* p) {
  ++trace.calls;
  double s = 0;
  for (int j = 0; j + 1 < trace.n; ++j) {
    double a = p[j + 1] - static_cast<double>(p[j]) * p[j], b = 1.0 - p[j];
    s += 100 * a * a + b * b;
  }
  return s;
}

double plateau(float* p) {  // (x - 3)^2, but never below 1: the best stops improving
  ++trace.calls;
  double d = p[0] - 3.0;
  return std::max(d * d, 1.0);
}

double constant(float* p) {
  ++trace.calls;
  trace.args.emplace_back(p, p + trace.n);
  return 0.0;
}

void record_report(float* row) {
  trace.report_rows.emplace_back(row, row + trace.n);
  trace.report_values.push_back(row[trace.n]);
  trace.report_iterations.push_back(trace.iteration);
}

int count_iterations() {
  ++trace.iteration;
  return trace.abort_after >= 0 && trace.iteration >= trace.abort_after;
}

int abort_at_once() { return 1; }

TEST(Simplex, TooManyParametersReturnsAtOnce) {
  reset(21);
  std::vector<float> p(21, 2.0f);
  simplex(p.data(), 21, 100, 0, quadratic, record_report, nullptr);
  EXPECT_EQ(trace.calls, 0);
  EXPECT_TRUE(trace.report_values.empty());
  EXPECT_EQ(p, std::vector<float>(21, 2.0f));
}

TEST(Simplex, NoIterations) {
  reset(3);
  // The start vertex (2, 0, 1): the steps give (2.02, 0, 1), (2, 1, 1) and (2, 0, 1.01);
  // the first of them is the best (closest to 3 in the first parameter).
  float p[3] = {2.0f, 0.0f, 1.0f};
  simplex(p, 3, 0, 5, quadratic, record_report, nullptr);
  EXPECT_EQ(trace.calls, 4);
  ASSERT_EQ(trace.args.size(), 4u);
  EXPECT_EQ(trace.args[1], (std::vector<float>{static_cast<float>(2.0f * 1.01), 0.0f, 1.0f}));
  EXPECT_EQ(trace.args[2], (std::vector<float>{2.0f, 1.0f, 1.0f}));  // a zero parameter becomes 1
  EXPECT_EQ(trace.args[3], (std::vector<float>{2.0f, 0.0f, static_cast<float>(1.0f * 1.01)}));
  ASSERT_EQ(trace.report_rows.size(), 3u);  // start vertex, first ranking, end
  EXPECT_EQ(trace.report_rows[0], (std::vector<float>{2.0f, 0.0f, 1.0f}));
  EXPECT_EQ(trace.report_rows[1], trace.args[1]);
  EXPECT_EQ(trace.report_rows[2], trace.args[1]);
  EXPECT_FLOAT_EQ(trace.report_values[1], static_cast<float>(quadratic(trace.args[1].data())));
  EXPECT_EQ(p[0], trace.args[1][0]);
  EXPECT_EQ(p[1], 0.0f);
}

TEST(Simplex, AbortAtOnceStillReportsAndCopiesTheBestStartVertex) {
  reset(2);
  float p[2] = {2.0f, -2.0f};
  simplex(p, 2, 1000, 0, quadratic, record_report, abort_at_once);
  EXPECT_EQ(trace.calls, 3);
  EXPECT_EQ(trace.report_rows.size(), 3u);
  // Best start vertex: (2, -2.02) is worse than (2.02, -2), the first step.
  EXPECT_EQ(p[0], static_cast<float>(2.0f * 1.01));
  EXPECT_EQ(p[1], -2.0f);

  // Aborted after some iterations: the result is the best vertex so far, reported last.
  reset(2);
  trace.abort_after = 10;
  float q[2] = {0.0f, 0.0f};
  simplex(q, 2, 1000, 0, quadratic, record_report, count_iterations);
  EXPECT_EQ(trace.iteration, 10);
  EXPECT_EQ(std::vector<float>(q, q + 2), trace.report_rows.back());
}

TEST(Simplex, ReportIntervals) {
  // Interval 0: every iteration reports (plus the start vertex, the first ranking, the end).
  reset(2);
  float p[2] = {10.0f, 10.0f};
  simplex(p, 2, 30, 0, quadratic, record_report, count_iterations);
  int iterations = trace.iteration + 1;
  EXPECT_EQ(static_cast<int>(trace.report_values.size()), 2 + iterations + 1);

  // Interval 5: between the forced ones, a report comes only after 5 iterations and with a
  // better value than the last report.
  reset(2);
  float q[2] = {10.0f, 10.0f};
  simplex(q, 2, 200, 5, quadratic, record_report, count_iterations);
  size_t count = trace.report_values.size();
  ASSERT_GE(count, 5u);
  for (size_t k = 2; k + 1 < count; ++k) {
    int last = k == 2 ? 0 : trace.report_iterations[k - 1];
    EXPECT_GE(trace.report_iterations[k] - last, 5) << k;
    EXPECT_LT(trace.report_values[k], trace.report_values[k - 1]) << k;
  }
  // Fewer reports than iterations, and the last one is the answer.
  EXPECT_LT(static_cast<int>(count), trace.iteration);
  EXPECT_EQ(std::vector<float>(q, q + 2), trace.report_rows.back());
}

TEST(Simplex, NoReportWithoutImprovement) {
  // Once on the plateau the best value stays 1: no report until the forced one at the end,
  // however many intervals pass.
  reset(1);
  float x = 10.0f;
  simplex(&x, 1, 200, 5, plateau, record_report, count_iterations);
  size_t count = trace.report_values.size();
  ASSERT_GE(count, 3u);
  for (size_t k = 2; k + 1 < count; ++k) EXPECT_LT(trace.report_values[k], trace.report_values[k - 1]);
  EXPECT_EQ(trace.report_values[count - 2], 1.0f);  // the plateau reached, reported once
  EXPECT_GT(trace.iteration - trace.report_iterations[count - 2], 5);
}

TEST(Simplex, TiesGoToTheFirstRow) {
  // All values equal: row 0 is both the worst and the best, so the first trial point is the
  // reflection of the start (2) through the other vertex (2.02).
  reset(1);
  float x = 2.0f;
  simplex(&x, 1, 1, 0, constant, nullptr, nullptr);
  ASSERT_GE(trace.args.size(), 3u);
  EXPECT_FLOAT_EQ(trace.args[2][0], 2.04f);
  EXPECT_EQ(x, 2.0f);  // the best, first of equals, is the start vertex
}

TEST(Simplex, QuadraticConvergesToItsMinimum) {
  reset(1);
  float x = 1.0f;
  simplex(&x, 1, 1000, 10, quadratic, nullptr, nullptr);
  EXPECT_NEAR(x, 3.0f, 3.0f * 1e-3f);

  reset(4);
  float p[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  simplex(p, 4, 5000, 10, quadratic, nullptr, nullptr);
  const float want[4] = {3.0f, -1.0f, 1.0f, 1.5f};
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(p[j], want[j], 2e-3f) << j;
}

// A curved valley: Rosenbrock's function in 2 and 5 parameters, minimum 0 at (1, ..., 1).
// The search stops on its convergence test, well before the iteration limit, with every
// parameter within 1e-3 of the minimum.
TEST(Simplex, RosenbrockReachesItsMinimum) {
  struct { int n; float start; } cases[] = {{2, -1.2f}, {5, 0.5f}};
  for (auto c : cases) {
    reset(c.n);
    std::vector<float> p(c.n, c.start);
    if (c.n == 2) p[1] = 1.0f;  // the classic start (-1.2, 1)
    simplex(p.data(), c.n, 20000, 0, rosenbrock, nullptr, count_iterations);
    SCOPED_TRACE(c.n);
    EXPECT_LT(trace.iteration, 5000);
    for (int j = 0; j < c.n; ++j) EXPECT_NEAR(p[j], 1.0f, 1e-3f) << j;
    EXPECT_LT(rosenbrock(p.data()), 1e-6);
  }
}

}  // namespace
