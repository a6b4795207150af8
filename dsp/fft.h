// The in-place real FFT pair that every spectrum, cross-spectrum and band-limited stimulus
// of both programs goes through: radix-4 passes (one radix-2 pass when log2 n is odd) and two
// in-place reordering passes, in single precision.
//
// fft_buffer: n + 2 floats, n a power of two (2, 4, 8, ...).
//   time domain:      x(t) in elements 0 .. n-1 (n and n+1 are scratch before `fast`);
//   frequency domain: bin k = 0 .. n/2 holds Re X(k) at 2k and Im X(k) at 2k + 1;
//                     element 1 (Im of DC) and element n+1 (Im of Nyquist) are 0.
#pragma once

// Forward transform X(k) = sum_t x(t) exp(-j 2 pi k t / n), unscaled. A size that is no power
// of two is a programming error: the message goes to stderr and the program ends (status 1).
void fast(float* b, int n);

// Inverse transform x(t) = (1/n) sum_k X(k) exp(+j 2 pi k t / n) with the conjugate-symmetric
// upper half implied; reads elements 0 .. n (1 and n+1 ignored), leaves x in 0 .. n-1.
void fsst(float* b, int n);
