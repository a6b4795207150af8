// Recursive filters of the emission averager: a designer that turns cutoffs into the
// coefficients of a digital Bessel or Butterworth low pass, high pass, band pass or band stop
// (bilinear transform of the analog prototype), and an in-place Butterworth filter that
// treats a whole record as one period of a periodic signal.
#pragma once

// Modes of the designer.
enum { iir_low_pass = 0, iir_high_pass = 1, iir_band_pass = 2, iir_band_stop = 3 };

// cutoffs: one value (modes 0, 1) or two (modes 2, 3: lower, upper edge), in units of the
// Nyquist frequency (0 < fc < 1). Fills b (numerator) and a (denominator), lowest delay first,
// order + 1 values each for modes 0 and 1 and 2 * order + 1 for modes 2 and 3; a[0] = 1.
// The filter is y(t) = sum b[i] x(t - i) - sum_{i >= 1} a[i] y(t - i).
// Returns the order, or 0 (nothing written: run without a filter) when cutoffs[0] is below
// 0.0013 (Bessel) or 1e-6 (Butterworth), or the order or the mode is out of range (Bessel
// orders 1 to 16, Butterworth from 1 up, modes 0 to 3).
int iir_bessel(const float* cutoffs, float* b, float* a, int order, int mode);
int iir_butter(const float* cutoffs, float* b, float* a, int order, int mode);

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
