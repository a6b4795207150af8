// Calibrated spectra of the program's buffers and stimuli in one reused workspace: power per
// bin in units of (20 uPa)^2, so that 10 log10 gives dB SPL, and phase per bin in cycles;
// amplitudes; the channel transfer of a calibration; the ear-canal notch (a refined minimum)
// and the phase at a frequency; and the 1-dB values that the spectrum plot draws.
//
// Records are transformed as they stand (no window), zero-padded to N, the smallest power of
// two not below npts. Bin k lies at k * rate / N Hz. The power scale is
// S = MP * p0 * AD * N (working sensitivities, single precision): a transform value X becomes
// P = |X|^2 / (S^2 / 2), so a sinusoid of rms pressure p on a bin gives (p / p0)^2. Sums are
// divided by the buffers the DSP averaged, recorded_buffers (the sweeps of a run).
#pragma once
#include <cstdint>
#include <vector>

namespace vesk {

constexpr double p0 = 2e-5;  // reference pressure, Pa

// The workspace, kept for the life of the program.
extern int fft_size;  // N; 0 while no buffer exists
// N + 2 floats: the complex spectrum after a transform (fft_buffer layout); after the power
// step entry 2k holds the power of bin k and 2k + 1 its phase in cycles, k < N/2. The
// spectrum plot overwrites its start with int16 dB values: read levels before plotting.
extern float* spec_work;
// N/2 floats: the amplitudes response_spectrum leaves when asked for them.
extern float* spec_amplitudes;

// With enable, N from npts, reallocated (zeroed) when it changed; N, or 0 when npts is
// outside 1 .. the channel capacity or memory ran out. Without enable, frees it; 0.
int spectrum_buffer(int enable);

// samples / d (d the stimulus attenuation divisor with use_divisor, else 1); transform;
// power step. N/2, or 0.
int spectrum_int16(const int16_t* samples, int use_divisor);
// sum / (count * recorded_buffers); transform; no power step. N/2, or 0.
int float_spectrum(const float* sum, int count);
// (a + b) (add) or (a - b) divided by count and recorded_buffers; transform; power step.
// Nothing when recorded_buffers or count is not positive.
void sum_spectrum(const float* a, const float* b, int add, int count);
// float_spectrum and the power step; with amplitudes also amplitude_spectrum of N/2 bins
// into spec_amplitudes. N/2, or 0.
int response_spectrum(const float* sum, int count, int amplitudes);
// The power step on spec_work.
void power_phase();
// out[k] = sqrt(max(P_k, 1e-40)) for k < n (n at most N/2); out may be spec_work.
void amplitude_spectrum(float* out, int n);
// out[i] = spec_work[i] / (S / sqrt 2) for i < min(2n, N): the complex spectrum (before the
// power step) in units of p0.
void scaled_spectrum(float* out, int n);
// x / (S^2 / 2).
double to_power_units(double x);

// A channel's transfer from a calibration run: per bin, the response amplitude over the
// stimulus amplitude. count 0 means no calibration.
struct transfer_record {
  int count = 0;            // bins held (N/2 of the run)
  int rate = 0;             // Hz, of the run that filled it
  std::vector<float> data;  // count values
};
// Divides the record's values by the amplitudes of the stored stimulus (stim_copy) through
// the attenuation divisor, bin by bin.
void source_transfer(transfer_record* rec);

// The refined minimum (maximum) of array[k * stride] over k = lo .. hi: the first strictly
// smallest (largest) value, moved to the vertex of the parabola through it and its two
// neighbours. The neighbours must lie inside the array.
double min_refined(int lo, int hi, int stride, const float* array);
double max_refined(int lo, int hi, int stride, const float* array);

// The deepest point (Hz) of the power spectrum between f1 and f2; the band is kept within
// bins 1 .. N/2 - 2.
double notch_frequency(double f1, double f2);
// The phase (cycles) of the bin nearest f, moved by whole cycles to within half a cycle of
// previous.
double unwrapped_phase(double f, double previous);
// 10 log10 of the power on the bin nearest f, at least -200 dB (also outside the spectrum).
double spectrum_level_db(double f);

// The spectrum as 1-dB values over pairs of bins (the first two values at the floor), per
// hertz with per_hz, drawn up to khz kHz over db_range dB in colour: into the response
// spectrum panel, or the stimulus spectrum panel while the stimulus is drawn; redraw > 0
// clears the panel first and draws new axes.
void spectrum_plot(int khz, int db_range, int per_hz, int colour, int redraw);

}  // namespace vesk
