// Downhill-simplex minimiser (Nelder-Mead kind) of up to 20 float parameters, with the
// variations the fits of both programs were tuned with: a trial point is accepted against the
// worst vertex, no convergence test follows an accepted reflection, and the start steps are
// proportional (1 %) to the parameters. One minimisation runs at a time (module-wide state).
#pragma once

constexpr int simplex_max_params = 20;

// The value to minimise at n parameters.
typedef double (*simplex_objective)(float* params);
// Progress: a vertex row, n parameters followed by the objective's value there.
typedef void (*simplex_report)(float* row);
// Non-zero to stop.
typedef int (*simplex_abort)();

// Minimises from params (in/out: the best vertex found on return). report_interval b: a
// report when b <= 0, else when at least b iterations have passed since the last one and the
// best value has improved since; the start vertex, the first ranking and the end always
// report. report and abort may be null. With n > 20 (or below 0) it returns at once.
void simplex(float* params, int n, int max_iterations, int report_interval,
             simplex_objective objective, simplex_report report, simplex_abort abort);
