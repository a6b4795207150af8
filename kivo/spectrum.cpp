/*
 * Turns summed or sampled records into spectra in five shared buffers and derives levels, phases,
 * noise estimates and source transfers from them. A transform leaves real and imaginary pairs in
 * spec_work; power_spectrum then replaces these by one power per bin and puts the phases in
 * spec_phase, so the readers of pairs must run before it and the readers of power after it.
 * ab_spectra also keeps the A and B spectra apart for the distortion-product functions. Each new
 * transform overwrites earlier results, and a changed npts discards them all.
 */
#include "kivo/spectrum.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp/fft.h"
#include "dsp/file_names.h"
#include "kivo/measure.h"
#include "kivo/mictrans.h"
#include "kivo/settings.h"
#include "kivo/startup.h"
#include "kivo/stimulus.h"

namespace kivo {

// Zero means that no buffers exist; the readers test this before touching them.
int fft_size = 0;
float* spec_a = nullptr;
float* spec_b = nullptr;
float* spec_work = nullptr;
float* spec_phase = nullptr;
float* spec_mag = nullptr;

namespace {

constexpr double degrees_per_radian = 57.29577951308232;

void free_workspace() {
  for (float** p : {&spec_a, &spec_b, &spec_work, &spec_phase, &spec_mag}) {
    std::free(*p);
    *p = nullptr;
  }
  fft_size = 0;
}

// The nearest bin: 1000 Hz at 48000 Hz with 2048 points is 42.67, hence bin 43.
int bin_index(double f) {
  return round_to_int(static_cast<double>(fft_size) * f / static_cast<double>(sample_rate));
}

double power_db(double p) { return p < level_floor ? floor_db : 10.0 * std::log10(p); }

// The record of n samples at the start of b, zero-padded to N and transformed.
template <class T, class F>
void transform_record(float* b, const T* x, F&& value) {
  const int n = spectrum_length();
  for (int i = 0; i < n; ++i) b[i] = value(x[i]);
  // The transform works in place and yields N/2 + 1 pairs, so N + 2 values are cleared after the
  // record: 1026 for N = 1024.
  std::memset(b + n, 0, sizeof(float) * (fft_size + 2 - n));
  fast(b, fft_size);
}

// Bins whose distance from the centre is a multiple of the modulus are left out; a
// modulus of 0 (a spacing below half a bin) leaves out the centre only.
bool left_out(int j, int centre, int modulus) {
  // The sign of d does not matter, as only a zero remainder counts. With modulus 3 the offsets -6,
  // -3, 0, 3 and 6 are left out.
  const int d = j - centre;
  return modulus == 0 ? d == 0 : d % modulus == 0;
}

// The modulus of a spacing in Hz: its bin count (a spacing that rounds to no bin has none).
int spacing_modulus(double spacing) {
  const int m = bin_index(spacing);
  return m < 0 ? -m : m;
}

}  // namespace

// Makes the workspace fit npts and returns the FFT size, or 0 when npts is out of range or memory
// runs out. Either all five buffers exist or none.
int spectrum_buffers(int enable) {
  if (!enable) {
    free_workspace();
    return 0;
  }
  if (npts < 2 || npts > (1 << 24)) return 0;
  // The next power of two that holds the record: 1500 samples need 2048.
  int n = 1;
  while (n < npts) n *= 2;
  // Keeps the contents when the size is unchanged; ab_spectra without a transform depends on this
  // to find the earlier A and B spectra.
  if (n == fft_size) return n;
  free_workspace();
  const size_t bytes = sizeof(float) * (static_cast<size_t>(n) + 2);
  for (float** p : {&spec_a, &spec_b, &spec_work, &spec_phase, &spec_mag}) {
    *p = static_cast<float*>(std::calloc(bytes, 1));
    if (!*p) {
      free_workspace();
      return 0;
    }
  }
  fft_size = n;
  return n;
}

int spectrum_length() { return npts < fft_size ? npts : fft_size; }

// The power that a bin must be divided by to give pressure squared relative to p0. A sine of peak
// A on a bin has power (nA/2)^2 in an unscaled transform; dividing by half of n^2 leaves A^2/2,
// its mean square. The record length n is used, not the FFT size, because padding adds no signal.
double bin_power_ref(double f, float* phase) {
  const double m = mic_lookup(f, phase);
  const double r = spectrum_length() * m * work_sensitivities.AD_sensitivity * p0;
  return 0.5 * r * r;
}

// Must run once per transform: a second pass would take the powers for real and imaginary pairs.
void power_spectrum() {
  if (fft_size == 0) return;
  const int half = fft_size / 2;
  const double bin_hz = static_cast<double>(sample_rate) / fft_size;
  // Entry k is written after entries 2k and 2k + 1 were read, so the pass works in place.
  for (int k = 0; k <= half; ++k) {
    const double re = spec_work[2 * k], im = spec_work[2 * k + 1];
    float mic_phase = 0;
    const double h = bin_power_ref(k * bin_hz, &mic_phase);
    spec_work[k] = static_cast<float>((re * re + im * im) / h);
    spec_phase[k] = static_cast<float>(std::atan2(im, re) - mic_phase);
  }
}

// With transform set, stores the mean A and B spectra and leaves their half sum in spec_work.
// Without it, takes the half difference of the spectra already stored, which cancels what A and B
// share and leaves noise; a call with transform must therefore have come before.
void ab_spectra(const int32_t* sumA, const int32_t* sumB, int transform, int count, int power,
                int second_channel) {
  if (sweeps_per_buffer <= 0 || count == 0 || spectrum_buffers(1) == 0) return;
  const int n = fft_size + 2;
  if (transform) {
    if (second_channel) {
      // The second channel's sums follow the npts values of the first.
      sumA += npts;
      sumB += npts;
    }
    // Each sum covers count sets of sweeps_per_buffer sweeps: 4 sets of 8 are divided by 32.
    const float d = static_cast<float>(count * sweeps_per_buffer);
    auto mean = [d](int32_t v) { return static_cast<float>(v) / d; };
    transform_record(spec_a, sumA, mean);
    transform_record(spec_b, sumB, mean);
    for (int i = 0; i < n; ++i) spec_work[i] = (spec_a[i] + spec_b[i]) * 0.5f;
  } else {
    for (int i = 0; i < n; ++i) spec_work[i] = (spec_a[i] - spec_b[i]) * 0.5f;
  }
  if (power) power_spectrum();
}

int spectrum_int16(const int16_t* samples, int use_divisor) {
  if (spectrum_buffers(1) == 0) return 0;
  const float d = use_divisor ? out_divisor : 1.0f;
  transform_record(spec_work, samples, [d](int16_t v) { return v / d; });
  power_spectrum();
  return fft_size / 2;
}

// Leaves pairs, not powers, in spec_work, so that the caller may use scaled_spectrum or go on to
// power_spectrum. A return of 0 means that nothing was transformed.
int spectrum_int32(const int32_t* sums, int count) {
  if (spectrum_buffers(1) == 0) return 0;
  const int64_t d = 2LL * count * sweeps_per_buffer;
  if (d <= 0) return 0;
  transform_record(spec_work, sums,
                   [d](int32_t v) { return static_cast<float>(static_cast<int64_t>(v) / d); });
  return fft_size / 2;
}

// The amplitudes go to spec_mag and the phases stay in spec_phase, which is where source_transfer
// picks up the response.
int response_spectrum(const int32_t* sums, int count, int want_amplitude) {
  const int bins = spectrum_int32(sums, count);
  power_spectrum();
  if (want_amplitude && bins) amplitude_spectrum(spec_mag, bins);
  return bins;
}

// Expects powers in spec_work. The output may be spec_work itself, since each entry is read before
// it is written. The small lower value keeps later divisions away from zero.
void amplitude_spectrum(float* out, int count) {
  if (fft_size == 0) return;
  if (count > fft_size + 2) count = fft_size + 2;
  for (int i = 0; i < count; ++i) {
    const double p = spec_work[i];
    out[i] = p <= 1e-80 ? 1e-40f : static_cast<float>(std::sqrt(p));
  }
}

// Expects pairs in spec_work. The factor is one over the square root of bin_power_ref, but with
// the single microphone sensitivity in place of the lookup by frequency.
void scaled_spectrum(float* out, int nbins) {
  if (fft_size == 0) return;
  const double s = std::sqrt(2.0) / (work_sensitivities.MP_sensitivity * p0 *
                                     work_sensitivities.AD_sensitivity * spectrum_length());
  const int n = 2 * nbins < fft_size ? 2 * nbins : fft_size;
  for (int i = 0; i < n; ++i) out[i] = static_cast<float>(spec_work[i] * s);
}

// Copies the 2 nb + 1 bins around f as pairs, so both outputs need 4 nb + 2 values and the centre
// lies at index 2 nb. For bin 43 and nb = 2 the copy starts at entry 82, the real part of bin 41.
// Entries outside the spectrum become zero.
void extract_bins(double f, int nb, float* outA, float* outB) {
  const int k = fft_size ? bin_index(f) : 0;
  for (int i = 0; i <= 4 * nb + 1; ++i) {
    const int j = 2 * (k - nb) + i;
    const bool inside = fft_size > 0 && j > 0 && j < fft_size;
    outA[i] = inside ? spec_a[j] : 0.0f;
    outB[i] = inside ? spec_b[j] : 0.0f;
  }
}

void remove_mean(float* values, int stride, int offset, int count, int centre, int modulus,
                 double threshold) {
  auto x = [&](int j) -> float& { return values[offset + j * stride]; };
  int n = 0;
  double sum = 0, sum2 = 0;
  for (int j = 0; j < count; ++j) {
    if (left_out(j, centre, modulus)) continue;
    ++n;
    sum += x(j);
    sum2 += static_cast<double>(x(j)) * x(j);
  }
  if (n == 0) return;
  const double mean = sum / n, ms = sum2 / n;
  double v = 0;
  for (int j = 0; j < count; ++j)
    if (!left_out(j, centre, modulus)) v += (x(j) - mean) * (x(j) - mean);
  v /= n;
  // The ratio is the share of power left without the mean: for 3 and 5 the mean is 4, v = 1 and ms
  // = 17, so 0.059 is left. The left-out bins do not shape the mean but have it subtracted too.
  // All-zero input gives no valid ratio and stays as it is.
  if (threshold > v / ms)
    for (int j = 0; j < count; ++j) x(j) = static_cast<float>(x(j) - mean);
}

void remove_trend(float* values, int stride, int offset, int count, int centre, int modulus,
                  double threshold) {
  auto x = [&](int j) -> float& { return values[offset + j * stride]; };
  int n = 0;
  double sj = 0, sj2 = 0, sx = 0, sjx = 0, sx2 = 0;
  for (int j = 0; j < count; ++j) {
    if (left_out(j, centre, modulus)) continue;
    const double v = x(j);
    ++n;
    sj += j;
    sj2 += static_cast<double>(j) * j;
    sx += v;
    sjx += j * v;
    sx2 += v * v;
  }
  // The determinant of the straight-line fit; it is zero when fewer than two bins are kept, and
  // then no line is defined.
  const double D = n * sj2 - sj * sj;
  if (n == 0 || D == 0) return;
  const double b = (n * sjx - sj * sx) / D;
  const double a = (sj2 * sx - sjx * sj) / D;
  double r = 0;
  for (int j = 0; j < count; ++j) {
    if (left_out(j, centre, modulus)) continue;
    const double e = x(j) - a - b * j;
    r += e * e;
  }
  r /= n;
  const double ms = sx2 / n;
  if (threshold > r / ms)
    for (int j = 0; j < count; ++j) x(j) = static_cast<float>(x(j) - a - b * j);
}

// Reads spec_a and spec_b, so ab_spectra with transform must come first. A positive nnsb takes the
// noise from that many neighbours on each side of the averaged spectrum; zero or a negative one
// takes it from the A and B difference over the same span, centre included.
void dp_level_noise(double f, int nnsb, int mode, double spacing, float* level, float* noise,
                    float* phase) {
  *level = *noise = static_cast<float>(floor_db);
  *phase = 0;
  if (f <= 0 || fft_size == 0) return;
  int nb, modulus;
  if (nnsb > 0) {
    nb = nnsb;
    modulus = spacing_modulus(spacing);
  } else {
    nb = -nnsb;
    // Larger than any offset in the span, so only the centre bin is kept out of the fits.
    modulus = nb + 1;
  }
  const int count = 2 * nb + 1;
  std::vector<float> a(2 * count), b(2 * count);
  extract_bins(f, nb, a.data(), b.data());

  double g = 1;
  const double red_thr = dpoae_settings.RedThr;
  if (mode == 1 && nb >= 1) {
    // The share of noise power expected to remain after a mean is fitted to 2 nb bins: 0.875 for
    // nb = 4. It serves as the threshold when RedThr is not positive, and it scales the noise
    // below.
    g = 1 - 0.5 / nb;
    const double t = red_thr > 0 ? red_thr : g;
    for (float* v : {a.data(), b.data()})
      for (int part = 0; part < 2; ++part) remove_mean(v, 2, part, count, nb, modulus, t);
  } else if (mode == 2 && nb > 1) {
    g = 1 - 1.0 / nb;
    const double t = red_thr > 0 ? red_thr : g;
    for (float* v : {a.data(), b.data()})
      for (int part = 0; part < 2; ++part) remove_trend(v, 2, part, count, nb, modulus, t);
  }

  float mic_phase = 0;
  const double h = bin_power_ref(f, &mic_phase);
  const double x = (a[2 * nb] + b[2 * nb]) * 0.5, y = (a[2 * nb + 1] + b[2 * nb + 1]) * 0.5;
  const double p = (x * x + y * y) / h;
  // Below the limit the floor level and zero phase set at the start remain.
  if (p >= level_floor) {
    *level = static_cast<float>(10.0 * std::log10(p));
    *phase = static_cast<float>((std::atan2(y, x) - mic_phase) * degrees_per_radian);
  }

  double sum = 0;
  int n = 0;
  for (int i = 0; i < count; ++i) {
    double re, im;
    if (nnsb <= 0) {
      re = (a[2 * i] - b[2 * i]) * 0.5;
      im = (a[2 * i + 1] - b[2 * i + 1]) * 0.5;
    } else if (!left_out(i, nb, modulus)) {
      re = (a[2 * i] + b[2 * i]) * 0.5;
      im = (a[2 * i + 1] + b[2 * i + 1]) * 0.5;
    } else {
      continue;
    }
    sum += re * re + im * im;
    ++n;
  }
  // The reference at f serves all the neighbours as well; with no bin counted the power is 0 and
  // the result is the floor.
  const double pn = n > 0 ? sum / (n * h * g) : 0.0;
  *noise = static_cast<float>(power_db(pn));
}

// Compares half-difference and half-sum power in the side bins around f. Noise that is independent
// in A and B gives about equal powers, so a large ratio either way means rejection: a factor of 4
// is 6.02 dB and exceeds a separation of 5 dB. The microphone reference would cancel in the ratio
// and is not applied.
int ab_consistency_reject(double f, double spacing, double separation_db, int16_t nfsb) {
  if (f <= 0 || nfsb <= 0 || fft_size == 0) return 0;
  const int modulus = spacing_modulus(spacing);
  const int count = 2 * nfsb + 1;
  std::vector<float> a(2 * count), b(2 * count);
  extract_bins(f, nfsb, a.data(), b.data());
  double pd = 0, ps = 0;
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (left_out(i, nfsb, modulus)) continue;
    const double dr = (a[2 * i] - b[2 * i]) * 0.5, di = (a[2 * i + 1] - b[2 * i + 1]) * 0.5;
    const double sr = (a[2 * i] + b[2 * i]) * 0.5, si = (a[2 * i + 1] + b[2 * i + 1]) * 0.5;
    pd += dr * dr + di * di;
    ps += sr * sr + si * si;
    ++n;
  }
  return n > 0 && pd > level_floor && ps > level_floor &&
         std::fabs(10.0 * std::log10(pd / ps)) > separation_db;
}

void ab_bin_values(double f, float* a_re, float* a_im, float* b_re, float* b_im) {
  const int j = fft_size ? 2 * bin_index(f) : 0;
  // The last bin's pair at fft_size is allowed, because the buffers hold two values more than the
  // FFT size.
  const bool inside = j > 0 && j <= fft_size;
  *a_re = inside ? spec_a[j] : 0.0f;
  *a_im = inside ? spec_a[j + 1] : 0.0f;
  *b_re = inside ? spec_b[j] : 0.0f;
  *b_im = inside ? spec_b[j + 1] : 0.0f;
}

// Expects powers in spec_work. A bin within range never reads below -200 dB; bin 0 and bins past
// the half give floor_db.
double spectrum_level_db(double f) {
  if (fft_size == 0) return floor_db;
  const int k = bin_index(f);
  if (k < 1 || k > fft_size / 2) return floor_db;
  const double p = spec_work[k];
  return 10.0 * std::log10(p > 1e-20 ? p : 1e-20);
}

// Expects the response in spec_mag and spec_phase, as response_spectrum leaves it when amplitudes
// are wanted, and divides it by the spectrum of the stimulus in stim16.
void source_transfer(source_transfer_record* rec, int nbins) {
  if (fft_size == 0 || nbins <= 0 || nbins > fft_size / 2) return;
  rec->rate = sample_rate;
  if (!rec->magnitude || !rec->phase || rec->bins != nbins) {
    std::free(rec->magnitude);
    std::free(rec->phase);
    rec->magnitude = static_cast<float*>(std::malloc(sizeof(float) * nbins));
    rec->phase = static_cast<float*>(std::malloc(sizeof(float) * nbins));
    if (!rec->magnitude || !rec->phase) {
      std::free(rec->magnitude);
      std::free(rec->phase);
      rec->magnitude = rec->phase = nullptr;
      rec->bins = 0;
      return;
    }
    rec->bins = static_cast<int16_t>(nbins);
  }
  // The response must be saved before the stimulus is transformed, since spectrum_int16 overwrites
  // spec_phase.
  std::memcpy(rec->magnitude, spec_mag, sizeof(float) * nbins);
  std::memcpy(rec->phase, spec_phase, sizeof(float) * nbins);
  if (spectrum_int16(stim16, 1) == 0) return;
  amplitude_spectrum(spec_work, fft_size / 2);
  const double ad = work_sensitivities.AD_sensitivity;
  for (int i = 0; i < rec->bins; ++i) {
    const double f = i * (sample_rate / 2.0) / nbins;
    float mic_phase = 0;
    const double m = mic_lookup(f, &mic_phase);
    // power_spectrum has applied the microphone correction to the stimulus as well, though it
    // never passed through the microphone. Multiplying by m * ad * p0, and adding mic_phase below,
    // takes that back, so only the response stays corrected.
    rec->magnitude[i] = static_cast<float>(rec->magnitude[i] / (m * ad * p0 * spec_work[i]));
    rec->phase[i] = static_cast<float>(rec->phase[i] - (mic_phase + spec_phase[i]));
  }
}

}  // namespace kivo
