// Spectral analysis shared by every test: one process-wide workspace of spectra, levels in
// dB SPL through the microphone's transfer, the distortion-product level and the noise floor
// from neighbouring bins of the A and B sub-averages, the A/B consistency test, and the
// transfer of a source measured in the ear.
//
// Every record is transformed as it stands (no window), zero-padded to N, the smallest power
// of two not below npts. Bin k lies at k * sample_rate / N; the bin of a frequency f is
// round_to_int(N * f / sample_rate). A power value P of this module is relative to the
// power of a tone of rms pressure p0 on that bin, so 10 log10 P is a level in dB SPL.
#pragma once
#include <cstdint>

#include "kivo/source_transfer.h"

namespace kivo {

constexpr double p0 = 2e-5;           // reference pressure, Pa
constexpr double level_floor = 1e-40; // powers below it read as -400 dB
constexpr double floor_db = -400.0;

// The workspace, allocated (zeroed) on first use and again whenever N changes; each array
// holds N + 2 floats.
extern int fft_size;       // N; 0 while the arrays are missing
extern float* spec_a;      // complex spectrum of sum A (fft_buffer layout)
extern float* spec_b;      // complex spectrum of sum B
// The spectrum under analysis. After the power step entries 0 .. N/2 hold the power of bins
// 0 .. N/2. plot_spectrum_db overwrites its start with 16-bit dB values: read levels
// (spectrum_level_db) before plotting.
extern float* spec_work;
extern float* spec_phase;  // after the power step: phase of bins 0 .. N/2, radians
extern float* spec_mag;    // amplitude of bins 0 .. N/2 - 1 when requested

// N, or 0 when the arrays could not be allocated (or npts < 2); enable = 0 frees them.
int spectrum_buffers(int enable);
// The samples that the transforms hold: min(npts, N). Levels scale with it, so a record
// shorter than N reads the same level as one of exactly N samples.
int spectrum_length();

// transform != 0: spec_a, spec_b := spectra of the mean waveforms sumA / (count *
// sweeps_per_buffer), likewise B, and spec_work := (A + B) / 2. transform = 0: spec_work :=
// (A - B) / 2 of the spectra the last transform left. second_channel reads both sums from
// npts values on. power != 0 ends with the power step. Nothing without sweeps or count.
void ab_spectra(const int32_t* sumA, const int32_t* sumB, int transform, int count, int power,
                int second_channel);
// spec_work in place: complex bins 0 .. N/2 to powers, and their phases (less the
// microphone's) into spec_phase.
void power_spectrum();
// Single-buffer spectra; these leave spec_a and spec_b alone.
// samples / out_divisor (use_divisor: the attenuation divisor of the loaded stimuli) or as they are; power step. Returns N/2, or 0.
int spectrum_int16(const int16_t* samples, int use_divisor);
// sums / (2 * count * sweeps_per_buffer), in integers; the complex spectrum stays in
// spec_work (no power step). Returns N/2, or 0.
int spectrum_int32(const int32_t* sums, int count);
// spectrum_int32 and the power step, and the amplitudes into spec_mag when asked.
int response_spectrum(const int32_t* sums, int count, int want_amplitude);
// out[i] := sqrt(spec_work[i]) for i < count (1e-40 for powers <= 1e-80); out may be spec_work.
void amplitude_spectrum(float* out, int count);
// The first nbins complex bins of spec_work as rms pressure relative to p0, through the flat
// microphone sensitivity.
void scaled_spectrum(float* out, int nbins);

// The power of a tone of rms pressure p0 on the bin of f; the microphone phase there
// through phase (may be null).
double bin_power_ref(double f, float* phase);
// 2 * nb + 1 complex bins of spec_a and spec_b centred on the bin of f (element nb the bin
// itself) into outA and outB (4 * nb + 2 floats each); bins outside 0 < index < N read 0.
void extract_bins(double f, int nb, float* outA, float* outB);
// Conditional background removal on one component of a neighbour array: values
// [offset + j * stride], j < count; bins j with (j - centre) a multiple of modulus are left
// out of the estimate. The mean (or line) is subtracted from all values when threshold
// exceeds the residual power relative to the mean square.
void remove_mean(float* values, int stride, int offset, int count, int centre, int modulus,
                 double threshold);
void remove_trend(float* values, int stride, int offset, int count, int centre, int modulus,
                  double threshold);
// The DP level (dB SPL), the noise floor (dB SPL) and the DP phase (degrees) at f from the
// spectra of the last transform. nnsb > 0: noise from the A+B power of nnsb neighbours on
// each side, leaving out bins a multiple of the spacing (Hz) away; nnsb <= 0: from the A-B
// power of the -nnsb neighbours and the DP bin. mode: 0 "DP+", 1 "DPnr1" (mean removed),
// 2 "DPnr2" (trend removed), thresholded by [DPOAE] RedThr. A spacing that rounds to no
// bin leaves out the DP bin only.
void dp_level_noise(double f, int nnsb, int mode, double spacing, float* level, float* noise,
                    float* phase);
// 1 when the A-B and A+B powers of the nfsb neighbours on each side of f (without the bins a
// multiple of the spacing away) differ by more than separation_db, else 0.
int ab_consistency_reject(double f, double spacing, double separation_db, int16_t nfsb);
// The complex values of A and B at the bin of f (zeros outside 0 < 2k <= N).
void ab_bin_values(double f, float* a_re, float* a_im, float* b_re, float* b_im);
// 10 log10 of the power at the bin of f in spec_work; -400 outside bins 1 .. N/2.
double spectrum_level_db(double f);

// After response_spectrum(..., want_amplitude = 1) on a source's recorded response: the
// response divided by the spectrum of the stimulus in stim16 (through out_divisor) and by
// the microphone, into rec (its arrays, allocated with malloc, are reused when they have
// nbins values). nbins is N/2 at most.
void source_transfer(source_transfer_record* rec, int nbins);

}  // namespace kivo
