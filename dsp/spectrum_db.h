// The dB rules that both programs' spectra and readouts share.
#pragma once
#include <cstdint>

// 20 log10 x, or -800 when x < 1e-39 (levels use a fixed floor in place of minus infinity).
double db20(double x);

// A power as the 1-dB value the spectrum plots draw: 10 log10 of the power (at least
// 1e-20) plus offset, plus 0.5, truncated towards zero, kept within the int16 range.
int16_t db16(double power, double offset);
