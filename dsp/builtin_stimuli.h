// The built-in stimuli that both programs make the same way: a linear sweep with band-edge
// weights, and flat-spectrum noise with random phases.
#pragma once
#include <cstdint>

// A linear sweep of count samples from 0 Hz to its top frequency (rate / 2, or 2 b when b > 0
// and that is lower), weighted by 1 / ((a / f)^16 + 1) when a > 0 and 1 / ((f / b)^16 + 1)
// when b > 0; only the first n samples are kept and count .. n - 1 are zeros.
void band_sweep(int16_t* out, int count, int n, double a, double b, double rate);

// Noise of n samples (a power of two) with a flat spectrum and random phases drawn from the
// platform's generator seeded with seed, scaled to a standard deviation of 32767 / 4 and
// kept within +-32767. False (nothing written) when n is no power of two.
bool flat_noise(int16_t* out, int n, unsigned seed);
bool is_power_of_two(int n);
