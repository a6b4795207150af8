// Recursive filters of the emission averager: a designer that turns cutoffs into the
// coefficients of a digital Bessel or Butterworth low pass, high pass, band pass or band stop
// (bilinear transform of the analog prototype), and an in-place Butterworth filter that
// treats a whole record as one period of a periodic signal.
#pragma once
#include <vector>

// Modes of the designer.
enum { iir_low_pass = 0, iir_high_pass = 1, iir_band_pass = 2, iir_band_stop = 3 };

// cutoffs: one value (modes 0, 1) or two (modes 2, 3: lower, upper edge), in units of the
// Nyquist frequency (0 < fc < 1). Fills b (numerator) and a (denominator), lowest delay first,
// order + 1 values each for modes 0 and 1 and 2 * order + 1 for modes 2 and 3; a[0] = 1.
// The filter is y(t) = sum b[i] x(t - i) - sum_{i >= 1} a[i] y(t - i).
// Returns the order, or 0 (nothing written: run without a filter) when cutoffs[0] is below
// 0.0013 (Bessel) or 1e-6 (Butterworth), or the order or the mode is out of range (Bessel
// orders 1 to 16, Butterworth from 1 up, modes 0 to 3).
//
// A design is also refused (0, nothing written) when it cannot run stably or floats cannot
// hold its coefficients: a cutoff of 1 or more (or not a number), which puts a pole on or
// outside the unit circle, or an order so high for the cutoff that a coefficient leaves the
// float range (a low pass of order 10 below fc 1e-4, whose numerator underflows, or a high
// pass of order 150 at fc 0.01, whose denominator overflows). The caller tells the user that
// the filter was not made.
//
// The float coefficients are a faithful record of the design but not a safe way to run it:
// rounded to float, the products of the sections of a low corner put poles on or outside the
// unit circle (a third-order Bessel high pass below fc 0.002, a sixth-order Butterworth high
// pass at every fc up to 0.02). What runs is the design's own cascade of sections in double
// precision, which iir_runnable gives for these coefficients.
int iir_bessel(const float* cutoffs, float* b, float* a, int order, int mode);
int iir_butter(const float* cutoffs, float* b, float* a, int order, int mode);

// A filter as it runs: the sum of parallel branches (two for a band stop, else one), each a
// cascade of stages; a stage is y(t) = sum b[i] x(t - i) - sum_{i >= 1} a[i] y(t - i) in
// double precision with a[0] = 1 and as many b as a values (order + 1).
struct iir_stage {
  std::vector<double> b, a;
  int order() const { return static_cast<int>(a.size()) - 1; }
};
struct iir_structure {
  std::vector<std::vector<iir_stage>> branches;
  int state_size() const;  // doubles of state iir_run needs: one per order of every stage
};

// The form in which the count coefficients b[0..count-1], a[0..count-1] (a[0] taken as 1)
// run. When they are those of one of the last eight designs made by iir_bessel or iir_butter
// (so that the two input filters, designed one after the other, both find theirs), that
// design's cascade of second-order sections (one first-order section for an odd order) in
// double precision; otherwise the coefficients themselves as one stage. Returns false, with
// `out` cleared, when what would run has a pole on or outside the unit circle or a value
// that is not finite.
bool iir_runnable(const float* b, const float* a, int count, iir_structure& out);

// Runs a structure over len samples in place (x), with its state (state_size() doubles,
// zero at the start, carried from call to call). scratch holds len doubles (used only by
// the two branches of a band stop; no structure has more).
void iir_run(const iir_structure& s, double* state, double* x, double* scratch, int len);

// The Bessel prototype poles of an order 1 to 16 (nullptr otherwise): for each conjugate
// pair the real and imaginary part of the pole with positive imaginary part, the pair with
// the largest imaginary part first, then for odd orders the real pole; `order` values.
const double* bessel_prototype(int order);

// In-place Butterworth filter of a float record, run as one period of a periodic signal (no
// start-up transient). fc in units of the sample rate (0 < fc < 0.5); high_pass 1 gives a
// high pass, 0 a low pass; an even order (an odd one counts as one less). Returns count, or 0
// when nothing was done (order <= 1, fc <= 0 or count <= 0).
int butter_filter_periodic(float* x, int count, double fc, int order, int high_pass);

// In-place conversions of a buffer of count 32-bit values: integers to floats, and floats to
// integers truncated toward zero (values beyond the integer range give its ends, NaN gives 0).
void int_to_float(void* data, int count);
void float_to_int(void* data, int count);
