// Each source's measured transfer in the ear: what pressure a unit of drive produces per
// spectrum bin. The in-ear calibration fills it, the stimulus synthesis divides requested
// levels by it, and the level corrections read it. Also the dB rule that every test's
// readouts share.
#pragma once
#include <cstdint>

#include "dsp/spectrum_db.h"

namespace kivo {

struct source_transfer_record {
  int16_t bins = 0;              // B, half the FFT size of the calibration
  int32_t rate = 0;              // sample rate of the calibration, Hz
  float* magnitude = nullptr;    // B values, in the scale of the spectral analysis
  float* phase = nullptr;        // B values, radians
};

// Source 1 drives output channel 1 (index 0), source 2 channel 2 (index 1).
extern source_transfer_record source_xfer[2];

// 20 log10 x, or -800 when x < 1e-39 (shared with the threshold program).
using ::db20;

}  // namespace kivo
