/*
 * Sample records are scaled, zero-padded and transformed in place in one shared workspace, which
 * later calls then read. A transform leaves complex pairs, and the power step overwrites them with
 * power and phase, so scaled_spectrum belongs before that step and the level, notch and phase
 * readers after it. Results depend on the current npts, rate, recorded_buffers and working
 * sensitivities as well as on the arguments. A new transform replaces the previous spectrum, and
 * both source_transfer and spectrum_plot reuse the workspace for their own values.
 */
#include "vesk/spectrum.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "dsp/fft.h"
#include "dsp/file_names.h"
#include "dsp/spectrum_db.h"
#include "vesk/layout.h"
#include "vesk/plots.h"
#include "vesk/settings.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"

namespace vesk {

int fft_size = 0;
float* spec_work = nullptr;
float* spec_amplitudes = nullptr;

namespace {

std::unique_ptr<float[]> work_store;
std::unique_ptr<float[]> amplitude_store;

// Its square root, 1e-20, is still an ordinary float, so amplitudes taken from the floored power
// are nonzero and can serve as divisors.
constexpr double power_floor = 1e-40;

void free_workspace() {
  work_store.reset();
  amplitude_store.reset();
  spec_work = nullptr;
  spec_amplitudes = nullptr;
  fft_size = 0;
}

// S^2 / 2, the scale formed in single precision as the power step always has been; 0 while
// a sensitivity is missing (every power then reads 0).
double half_square_scale() {
  const float s = working_sensitivities.MP * static_cast<float>(p0) * working_sensitivities.AD *
                  static_cast<float>(fft_size);
  const float h = s * s / 2.0f;
  // The finite test also catches a square that overflowed single precision. With MP 0.05, AD 1000
  // and N 1024, s is 1.024 and h about 0.524.
  return std::isfinite(h) && h > 0 ? static_cast<double>(h) : 0.0;
}

// The record's npts values at the start of spec_work, zero-padded to N, transformed.
template <class T, class F>
void transform_record(const T* x, F&& value) {
  const int n = std::min(npts, fft_size);
  for (int i = 0; i < n; ++i) spec_work[i] = value(x[i]);
  // The workspace still holds the previous spectrum, so the tail must be cleared, including the
  // two extra floats of the complex layout.
  std::fill(spec_work + n, spec_work + fft_size + 2, 0.0f);
  fast(spec_work, fft_size);
}

double bin_hz() { return static_cast<double>(rate) / fft_size; }

// The bin nearest f, or -1 outside 0 .. N/2 - 1.
int bin_of(double f) {
  if (fft_size == 0 || rate <= 0) return -1;
  const int k = round_to_int(f / rate * fft_size);
  return k >= 0 && k < fft_size / 2 ? k : -1;
}

// Works for either extreme, because the sign of the curvature d follows the shape. Values 3, 1, 2
// around a minimum give d = -3 and a shift of -1 / -6, about 0.17 bin towards the lower neighbour.
// With almost no curvature the bin itself is returned, which avoids dividing by zero.
template <class Better>
double refined(int lo, int hi, int stride, const float* a, Better better) {
  int k0 = lo;
  for (int k = lo + 1; k <= hi; ++k)
    if (better(a[k * stride], a[k0 * stride])) k0 = k;
  const double y0 = a[k0 * stride];
  const double ym = a[(k0 - 1) * stride];
  const double yp = a[(k0 + 1) * stride];
  const double d = 2 * y0 - (ym + yp);
  if (std::fabs(d) < 9.99995e-41) return k0;
  return k0 + (yp - ym) / (2 * d);
}

}  // namespace

int spectrum_buffer(int enable) {
  if (!enable) {
    free_workspace();
    return 0;
  }
  // An npts out of range returns 0 but leaves an existing workspace and its size in place.
  if (npts < 1 || npts > buffer_capacity) return 0;
  // For example, npts 1000 gives 1024, and 1024 stays 1024.
  int n = 2;  // the transform takes two points at least
  while (n < npts) n *= 2;
  if (n == fft_size) return n;
  // A change of size invalidates pointers taken earlier from spec_work or spec_amplitudes.
  free_workspace();
  work_store.reset(new (std::nothrow) float[static_cast<size_t>(n) + 2]());
  amplitude_store.reset(new (std::nothrow) float[static_cast<size_t>(n) / 2]());
  if (!work_store || !amplitude_store) {
    free_workspace();
    return 0;
  }
  spec_work = work_store.get();
  spec_amplitudes = amplitude_store.get();
  fft_size = n;
  return n;
}

// Run this once per transform: a second call would take powers and phases for real and imaginary
// parts. With no usable scale, powers and phases all become 0.
void power_phase() {
  if (fft_size == 0) return;
  const double h = half_square_scale();
  constexpr double cycle = 8 * 0.78539816339744830962;  // 8 atan 1
  for (int k = 0; k < fft_size / 2; ++k) {
    const double re = spec_work[2 * k], im = spec_work[2 * k + 1];
    const double p = h > 0 ? (re * re + im * im) / h : 0.0;
    spec_work[2 * k] = static_cast<float>(p);
    spec_work[2 * k + 1] = p <= power_floor ? 0.0f : static_cast<float>(std::atan2(im, re) / cycle);
  }
}

int spectrum_int16(const int16_t* samples, int use_divisor) {
  if (spectrum_buffer(1) == 0) return 0;
  const float d = use_divisor && attenuation_divisor > 0 ? attenuation_divisor : 1.0f;
  transform_record(samples, [d](int16_t v) { return static_cast<float>(v) / d; });
  power_phase();
  return fft_size / 2;
}

int float_spectrum(const float* sum, int count) {
  const double d = static_cast<double>(count) * recorded_buffers;
  if (!(d > 0) || spectrum_buffer(1) == 0) return 0;
  const float df = static_cast<float>(d);
  transform_record(sum, [df](float v) { return v / df; });
  // The complex values stay in place here, so a caller can still take scaled_spectrum before
  // power_phase.
  return fft_size / 2;
}

void sum_spectrum(const float* a, const float* b, int add, int count) {
  if (recorded_buffers <= 0 || count <= 0 || spectrum_buffer(1) == 0) return;
  const float c = static_cast<float>(count), s = static_cast<float>(recorded_buffers);
  const int n = std::min(npts, fft_size);
  for (int i = 0; i < n; ++i) spec_work[i] = (add ? a[i] + b[i] : a[i] - b[i]) / c / s;
  std::fill(spec_work + n, spec_work + fft_size + 2, 0.0f);
  fast(spec_work, fft_size);
  power_phase();
}

int response_spectrum(const float* sum, int count, int amplitudes) {
  const int half = float_spectrum(sum, count);
  if (half == 0) return 0;
  power_phase();
  // The amplitudes go to their own array, so powers and phases remain readable in spec_work.
  if (amplitudes) amplitude_spectrum(spec_amplitudes, half);
  return half;
}

void amplitude_spectrum(float* out, int n) {
  if (fft_size == 0) return;
  n = std::min(n, fft_size / 2);
  // Entry k is written after entry 2k was read, so out may be spec_work itself.
  for (int k = 0; k < n; ++k)
    out[k] = static_cast<float>(std::sqrt(std::max<double>(spec_work[2 * k], power_floor)));
}

void scaled_spectrum(float* out, int n) {
  if (fft_size == 0) return;
  const double h = half_square_scale();
  const double s = h > 0 ? std::sqrt(1.0 / h) : 0.0;
  // n counts bins, and a bin takes two floats, so out needs room for up to 2n values.
  const int m = std::min(2 * n, fft_size);
  for (int i = 0; i < m; ++i) out[i] = static_cast<float>(spec_work[i] * s);
}

double to_power_units(double x) {
  const double h = fft_size ? half_square_scale() : 0.0;
  return h > 0 ? x / h : 0.0;
}

// The record must already hold the response amplitudes, and npts must still be that of its run for
// the bins to match. If the stimulus spectrum fails, the record stays undivided.
void source_transfer(transfer_record* rec) {
  const int n = spectrum_int16(stim_copy, 1);
  if (n <= 0) return;
  // Packs the amplitudes at the start of spec_work, so that entry k is now bin k rather than half
  // of a pair.
  amplitude_spectrum(spec_work, n);
  const int count = std::min({rec->count, n, static_cast<int>(rec->data.size())});
  for (int k = 0; k < count; ++k) rec->data[k] /= spec_work[k];
}

double min_refined(int lo, int hi, int stride, const float* array) {
  return refined(lo, hi, stride, array, [](float a, float b) { return a < b; });
}

double max_refined(int lo, int hi, int stride, const float* array) {
  return refined(lo, hi, stride, array, [](float a, float b) { return a > b; });
}

double notch_frequency(double f1, double f2) {
  // With N = 8 the top bin is 2; a smaller N would put the clamp's upper limit below its lower
  // limit of 1.
  if (fft_size < 8 || rate <= 0) return 0;
  const double df = bin_hz();
  // The band and the neighbours of its ends stay inside the powers of bins 0 .. N/2 - 1.
  const int top = fft_size / 2 - 2;
  auto band_bin = [&](double f) {
    const double x = f / df + 0.5;
    return std::isfinite(x) ? static_cast<int>(std::clamp(std::trunc(x), 1.0, double(top))) : 1;
  };
  const int lo = band_bin(f1);
  // A reversed band collapses to the single bin lo.
  const int hi = std::max(lo, band_bin(f2));
  // Stride 2 steps over the phases, and the fractional bin times df gives Hz.
  return min_refined(lo, hi, 2, spec_work) * df;
}

double unwrapped_phase(double f, double previous) {
  if (fft_size == 0 || rate <= 0) return 0;
  const int k = std::clamp(round_to_int(f / bin_hz()), 0, fft_size / 2 - 1);
  double phi = spec_work[2 * k + 1];
  // A non-finite previous starts a new track with the phase as stored.
  if (!std::isfinite(previous)) return phi;
  // Whole cycles at once: the same as stepping one cycle at a time, without the wait.
  if (previous - phi > 0.5) phi += std::ceil(previous - phi - 0.5);
  // Example for the upward case: previous 2.3 and phi 0.1 differ by 2.2, ceil(1.7) adds 2 cycles,
  // and 2.1 is returned.
  if (phi - previous > 0.5) phi -= std::ceil(phi - previous - 0.5);
  return phi;
}

double spectrum_level_db(double f) {
  const int k = bin_of(f);
  if (k < 0) return -200.0;
  return 10.0 * std::log10(std::max<double>(spec_work[2 * k], 1e-20));
}

void spectrum_plot(int khz, int db_range, int per_hz, int colour, int redraw) {
  plot_colour = colour;
  plot_redraw = redraw;
  const int half = fft_size / 2;
  if (half <= 0 || rate <= 0) return;
  // A pair of bins spans rate / half Hz. At 48000 Hz with half 512 that is 93.75 Hz, an offset of
  // about -19.7 dB.
  const double offset = per_hz ? 10.0 * std::log10(static_cast<double>(half) / rate) : 0.0;
  // Each value covers two bins; it is written over entries already read.
  int16_t* values = reinterpret_cast<int16_t*>(spec_work);
  const int available = half / 2;
  for (int j = 0; j < available; ++j) {
    double p = static_cast<double>(spec_work[4 * j]) + spec_work[4 * j + 2];
    // The first two values cover bins 0 to 3, so the lowest frequencies, DC among them, are drawn
    // at the floor.
    if (j < 2 || p < 1e-20) p = 1e-20;
    values[j] = db16(p, offset);
  }
  // The number of pairs up to khz, rounded: 8 kHz over 93.75 Hz gives 85. The clamp then stops at
  // the values actually computed, which end at half the sampling rate.
  const double shown = std::trunc(khz * (static_cast<double>(half) / rate) * 1000 + 0.5);
  const int count = static_cast<int>(std::clamp(shown, 0.0, static_cast<double>(available)));
  draw_spectrum_values(values, count, khz, db_range, per_hz, redraw);
}

}  // namespace vesk
