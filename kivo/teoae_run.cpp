/*
 * Records the TEOAE: buffers arriving from the signal processor are summed alternately into two
 * sums, A and B, shown live and kept in a token file. start_teoae_run creates the temporary file
 * and its header, then teoae_average takes each buffer through offset removal, combination of the
 * sub-buffers, filtering, windowing and the artifact test. The work is done in place in input32,
 * whose first npts samples become the total and the next npts the derived response. Write errors
 * collect in write_failed, which decides whether the file may be renamed.
 */
#include "kivo/teoae_run.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "dsp/fft.h"
#include "dsp/file_names.h"
#include "dsp/iir.h"
#include "dsp/token_file.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "kivo/fitcheck.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/patient.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/source_transfer.h"
#include "kivo/spectrum.h"
#include "kivo/startup.h"
#include "kivo/stimulus.h"
#include "kivo/teoae.h"
#include "platform/clock.h"
#include "platform/crt.h"

namespace kivo {

// Open only during a run: start_teoae_run creates it, and close_token_file or the empty-run exit
// of teoae_average closes it and sets it back to null.
tfile* token_file = nullptr;
// First sample and number of samples on the averages plot. The keys in teoae_average move them,
// and draw_sums clamps both before it indexes the sums.
int display_start = 0;
int display_length = 0;
float stimulus_stability = 0;
float stimulus_peak = 0;
teoae_values last_values = {};

namespace {

int records_written = 0;
// Sticky for one recording: only tok_header clears it, so one failed write among many still blocks
// the save.
bool write_failed = false;

void message(const char* a, const char* b) { decide(0, 3, a, b, "Press any key to continue"); }

// The type named at each call fixes how many bytes are written: put<int16_t> writes 2, while a
// bare 0 would be an int and run into the next field. memcpy also allows unaligned offsets, such
// as the float at 26.
template <class V>
void put(void* image, int offset, V value) {
  std::memcpy(static_cast<char*>(image) + offset, &value, sizeof value);
}

// The field is zeroed first so that nothing of a longer text stays behind. At most size - 1
// characters are copied, which keeps a terminating zero: a 42-byte field holds 41 characters.
void put_text(void* image, int offset, int size, const char* text) {
  char* p = static_cast<char*>(image) + offset;
  std::memset(p, 0, size);
  const size_t n = strnlen(text, static_cast<size_t>(size - 1));
  std::memcpy(p, text, n);
}

// NaN gives 0, since converting it to an integer is undefined. Other values are cut toward zero
// and held in range: 1234.5 gives 1234, 40000 gives 32767.
int16_t saturate16(double v) {
  if (!(v == v)) return 0;
  return static_cast<int16_t>(std::clamp(std::trunc(v), -32768.0, 32767.0));
}

int32_t saturate32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// sum += x over the record, held within the 32-bit range.
void add_to(int32_t* sum, const int32_t* x) {
  for (int i = 0; i < npts; ++i) sum[i] = saturate32(static_cast<int64_t>(sum[i]) + x[i]);
}

int mode_index() { return std::clamp(teoae_mode.at, 0, presentation_mode_count - 1); }
const presentation_mode& current_mode() { return presentation_modes[mode_index()]; }

// At least 1, because the count stands in divisors.
int reps() { return std::max(sweeps_per_buffer, 1); }
// A setting that is zero, negative or NaN counts as 1, so the scalings can divide by it.
double ad_sensitivity() {
  const double s = work_sensitivities.AD_sensitivity;
  return s > 0 ? s : 1.0;
}
double mp_sensitivity() {
  const double s = work_sensitivities.MP_sensitivity;
  return s > 0 ? s : 1.0;
}

// The run's writes must all have reached the file for it to be saved.
void note_write(bool ok) {
  if (!ok) write_failed = true;
}
// fflush pushes out what the library still holds, so a full disk shows up here; ferror also
// reports failures of earlier writes.
void check_stream() {
  if (!token_file || !token_file->file) return;
  if (std::fflush(token_file->file) != 0 || std::ferror(token_file->file)) write_failed = true;
}

// Does nothing without an open file, so start_teoae_run can call it after teoae_average has
// already closed. The stream is checked before tclose, while its error state can still be read.
void close_token_file() {
  if (!token_file) return;
  check_stream();
  tclose(token_file);
  token_file = nullptr;
}

// The bands of the band reproducibilities, Hz.
constexpr double bands[5][2] = {
    {707.1, 5659.9}, {353.6, 707.1}, {707.1, 1414.2}, {1414.2, 2828.4}, {2828.4, 5656.9}};

// The run panel's texts and the progress line.
struct run_panel {
  int x = 0;
  int sets_y = 0;      // the "%5d (%2d)" line
  int progress_y = 0;  // "%d / %d"
};

// Padding to columns lets a shorter text wipe the longer one it replaces, as when 100 becomes 99.
// Formats with fewer than two conversions ignore the surplus arguments. Colours and field width
// are shared settings, so they are put back.
void panel_text(int x, int y, int columns, const char* format, int a, int b) {
  int fg, bg;
  get_text_colors(&fg, &bg);
  const int field = ui_settings.field_width;
  set_text_colors(averaging_panel.fg, averaging_panel.bg);
  ui_settings.field_width = columns;
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  text_printf(x, y, "%-*s", columns, text);
  ui_settings.field_width = field;
  set_text_colors(fg, bg);
}

// The sums of both sub-averages over the window, and what the readouts make of them.
void window_values(int pairs) {
  // Cleared first and set only at the end, so an early return leaves no old figures to be shown as
  // current.
  last_values.valid = 0;
  const int s = window_start, e = std::min(window_end, npts);
  const int N = e - s;
  if (N <= 0) return;
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, ss = 0, sss = 0, sd = 0, sdd = 0;
  for (int i = s; i < e; ++i) {
    const double a = sum_a[i], b = sum_b[i], p = a + b, d = a - b;
    sa += a;
    sb += b;
    saa += a * a;
    sbb += b * b;
    sab += a * b;
    ss += p;
    sss += p * p;
    sd += d;
    sdd += d * d;
  }
  // An all-zero sub-average, or A and B being identical, would put a zero into a logarithm or a
  // divisor, so there are no readouts then.
  if (saa == 0 || sbb == 0 || sss == 0 || sdd == 0) return;
  // One factor serves echo and noise, so the two levels compare directly. It divides by the sweeps
  // in each sum: 100 pairs of 10 sweeps count as 1000.
  const double q = static_cast<float>(
      25000 / static_cast<float>(static_cast<double>(pairs) * reps() * ad_sensitivity() *
                                 mp_sensitivity()));
  // Standard deviation about the window's own mean. Rounding can push a tiny variance below zero,
  // which must not reach the root.
  const auto sd_of = [&](double sum, double sum2) {
    return std::sqrt(std::max(0.0, (sum2 - sum * sum / N) / N));
  };
  // A + B keeps what repeats in both sub-averages; in A - B that part cancels and the noise is
  // left.
  last_values.echo_db = db20(q * sd_of(ss, sss));
  last_values.noise_db = db20(q * sd_of(sd, sdd));
  const double va = (saa - sa * sa / N) / N, vb = (sbb - sb * sb / N) / N;
  const double cov = (sab - sa * sb / N) / N;
  // Correlation of A and B over the window: 1 for equal shapes whatever their size. A negative
  // value is shown as 0 percent.
  const double r = va > 0 && vb > 0 ? cov / std::sqrt(va * vb) : 0;
  last_values.repro = 100 * std::max(0.0, r);
  band_repro(sum_a, sum_b, npts, last_values.band);
  last_values.valid = 1;
}

// The first of the texts that fits the 16 bytes of a directory field (the last one cut).
void fit_text(char out[16], const char* first, const char* second) {
  plat::copy_text(out, 16, std::strlen(first) < 16 ? first : second);
}

void draw_sums(int pairs, int split) {
  const int divisor = pairs * reps();
  const int start = std::clamp(display_start, 0, std::max(npts - 1, 0));
  // With npts at least 1, start is at most npts - 1, so the upper limit is at least 1 and the
  // clamp has a valid range.
  const int length = std::clamp(display_length, 1, npts - start);
  ui_box& p = plot_panel;
  current_plot_panel = &p;
  draw_box(&p);
  {
    int fg, bg;
    get_text_colors(&fg, &bg);
    const int cw = ui_settings.char_width, lh = ui_settings.line_height;
    set_text_colors(15, p.bg);
    text_printf(p.left + 4 + 8 * cw, p.top + lh, "A");
    set_text_colors(14, p.bg);
    text_printf(p.left + 4 + 10 * cw, p.top + lh, "B");
    set_text_colors(fg, bg);
  }
  const double ms = 1000.0 / sample_rate;
  if (!split) {
    plot_color = 15;
    plot_average(divisor, sum_a + start, length, 1);
    plot_color = 14;
    plot_average(divisor, sum_b + start, length, 0);
    draw_x_labels(start * ms, length * ms, 1, "ms");
    return;
  }
  // A above B, each in its half, on A's scale.
  ui_box upper = p, lower = p;
  upper.bottom = (p.top + p.bottom) / 2;
  lower.top = upper.bottom;
  current_plot_panel = &upper;
  plot_color = 15;
  plot_average(divisor, sum_a + start, length, 1);
  current_plot_panel = &lower;
  plot_color = 14;
  plot_average(divisor, sum_b + start, length, 0);
  draw_x_labels(start * ms, length * ms, 1, "ms");
  // upper and lower are locals, so the shared pointer has to leave them before the function
  // returns.
  current_plot_panel = &p;
}
}  // namespace

// ---- per buffer ------------------------------------------------------------------------

int teoae_clear_sums() {
  // The samples of all sub-buffers together, for example 4 of 512 giving 2048, must fit one
  // segment. If they do not, the sums stay untouched and the returned 0 keeps teoae_average from
  // starting.
  const long k = static_cast<long>(current_mode().count) * npts;
  if (npts < 1 || k > max_segment()) return 0;
  std::fill(sum_a, sum_a + npts, 0);
  std::fill(sum_b, sum_b + npts, 0);
  display_length = npts;
  return static_cast<int>(k);
}

// Each pass reads sample i of all sub-buffers before it writes, and writes only to places that
// held sample i, so the results may overwrite the input. Values 10 and 6 with w1 of 1 and 1, w2 of
// 1 and -1 and c of 2 give a total of 16 and a derived 2. The returned W is the sum of w1, here 2,
// the count by which the total is scaled later.
int combine_subbuffers() {
  const presentation_mode& m = current_mode();
  const int n = std::clamp<int>(m.count, 1, 6);
  const int c = m.c != 0 ? m.c : 1;
  int W = 0;
  for (int j = 0; j < n; ++j) W += m.w1[j];
  for (int i = 0; i < npts; ++i) {
    // Weighted sums of 32-bit samples can exceed 32 bits, so they are built in 64 bits and held to
    // the range only when stored. The division by c cuts toward zero.
    int64_t t = 0, d = 0;
    for (int j = 0; j < n; ++j) {
      const int64_t y = input32[i + static_cast<size_t>(j) * npts];
      t += m.w1[j] * y;
      d += m.w2[j] * y;
    }
    input32[i] = saturate32(t);
    input32[npts + i] = saturate32(d / c);
  }
  return W;
}

// Cut-offs become fractions of the sample rate: 3000 Hz at 25000 Hz is 0.12. One that is not
// between 0 and 0.5 switches its filter off. With both off the samples are left alone, as even the
// trip through float would round large values.
void teoae_bandpass(int32_t* x, int count) {
  if (count <= 0 || sample_rate <= 0) return;
  const double hp = filter_high_pass / sample_rate, lp = filter_low_pass / sample_rate;
  const bool use_hp = hp > 0 && hp < 0.5, use_lp = lp > 0 && lp < 0.5;
  if (!use_hp && !use_lp) return;
  static std::vector<float> f;
  f.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) f[i] = static_cast<float>(x[i]);
  if (use_hp) butter_filter_periodic(f.data(), count, hp, 2, 1);
  if (use_lp) butter_filter_periodic(f.data(), count, lp, 6, 0);
  for (int i = 0; i < count; ++i)
    x[i] = static_cast<int32_t>(std::clamp(std::trunc(static_cast<double>(f[i])), -2147483648.0,
                                           2147483647.0));
}

// Doubles the largest magnitude between 1 and 4 ms as the peak-to-peak value of one sweep. At
// 25000 Hz these are samples 25 to 99; a record that ends before 1 ms gives 0.
void stimulus_pp(const int32_t* x) {
  const int lo = std::max(0, static_cast<int>(std::trunc(sample_rate * 0.001 + 0.5)));
  const int hi = std::min(npts, static_cast<int>(std::trunc(sample_rate * 0.004 + 0.5)));
  const int64_t peak = peak_magnitude(x, lo, hi);
  stimulus_peak = static_cast<float>(2.0 * peak / (reps() * ad_sensitivity()));
}

// The ramps lie outside the window, so samples s to e - 1 keep their values. With s 10, e 20 and r
// 4, samples 6 to 9 are multiplied by 0, 0.25, 0.5 and 0.75, samples 20 to 23 by 1, 0.75, 0.5 and
// 0.25, and the rest becomes 0. All limits are clamped to the record.
void window_ramps(int32_t* x) {
  const int s = window_start, e = window_end, r = window_ramp;
  const double g = r > 0 ? 1.0 / r : 1.0;
  const auto in = [](int i) { return std::clamp(i, 0, npts); };
  for (int j = 0; j < in(s - r); ++j) x[j] = 0;
  for (int j = in(s - r); j < in(s); ++j)
    x[j] = static_cast<int32_t>(std::trunc(x[j] * g * (j - (s - r))));
  for (int j = in(e); j < in(e + r); ++j)
    x[j] = static_cast<int32_t>(std::trunc(x[j] * g * (e + r - j)));
  for (int j = in(e + r); j < npts; ++j) x[j] = 0;
}

// The result is 64-bit because the magnitude of the lowest 32-bit value, 2147483648, does not fit
// 32 bits. An empty range gives 0.
int64_t peak_magnitude(const int32_t* x, int from, int to) {
  int64_t peak = 0;
  for (int i = from; i < to; ++i)
    peak = std::max<int64_t>(peak, std::llabs(static_cast<int64_t>(x[i])));
  return peak;
}

// teoae_average passes the whole buffer, so one common mean is removed and level differences
// between the sub-buffers survive into the combination.
void remove_dc(int count, int32_t* x) {
  if (count <= 0) return;
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += x[i];
  const double mean = sum / count;
  for (int i = 0; i < count; ++i) x[i] = round_to_int(x[i] - mean);
}

void band_repro(const int32_t* a, const int32_t* b, int count, float out[5]) {
  for (int i = 0; i < 5; ++i) out[i] = 0;
  if (count < 1 || sample_rate <= 0) return;
  // A record that is no power of two is transformed zero-padded to the next one.
  int N = 2;
  while (N < count) N *= 2;
  static std::vector<float> w;
  // Each transform needs N + 2 floats: N / 2 + 1 bins, each a real and an imaginary part.
  w.assign(2 * (static_cast<size_t>(N) + 2), 0.0f);
  float* A = w.data();
  float* B = w.data() + N + 2;
  for (int i = 0; i < count; ++i) {
    A[i] = static_cast<float>(a[i]);
    B[i] = static_cast<float>(b[i]);
  }
  fast(A, N);
  fast(B, N);
  A[0] = A[1] = B[0] = B[1] = 0;
  A[N] = A[N + 1] = B[N] = B[N + 1] = 0;
  const double z = static_cast<double>(N) / sample_rate;
  for (int band = 0; band < 5; ++band) {
    // k1 is exclusive, so bands that meet at a frequency share no bin. At 25000 Hz with N of 512,
    // the band from 707.1 to 1414.2 Hz covers bins 14 to 28.
    const int k0 = std::clamp(round_to_int(z * bands[band][0]), 0, N / 2);
    const int k1 = std::clamp(round_to_int(z * bands[band][1]), 0, N / 2 + 1);
    float pa = 0, pb = 0, x = 0;
    for (int k = k0; k < k1; ++k) {
      const float ar = A[2 * k], ai = A[2 * k + 1], br = B[2 * k], bi = B[2 * k + 1];
      pa += ar * ar + ai * ai;
      pb += br * br + bi * bi;
      x += ar * br + ai * bi;
    }
    // The in-phase product of both spectra over the root of their powers is 1 when A and B agree
    // in shape and phase, whatever their size. Opposite phase gives 0, and the cap at 99.9 keeps
    // the figure within the readout's four characters.
    const double root = std::sqrt(static_cast<double>(pa) * pb);
    double v = root > 0 && x > 0 ? 100.0 * x / root : 0;
    if (v > 99.9) v = 99.9;
    out[band] = static_cast<float>(v);
  }
}

// ---- display ---------------------------------------------------------------------------

void teoae_display(int pairs, int split, int count, int) {
  // Without a complete pair the divisor of the averages would be 0.
  if (pairs < 1) return;
  if (count > 0) draw_buffer(input32, reps() * count);
  // Compares the latest total with that of the first pair, which teoae_average has put into stim32
  // before pairs reaches 1 here.
  stimulus_stability = static_cast<float>(stim_stability(1, input32, stim32, window_start));
  int y = stim_panel();
  draw_sums(pairs, split);
  window_values(pairs);
  if (last_values.valid) {
    const float* v = last_values.band;
    char line[128];
    std::snprintf(line, sizeof line, "Echo: %5.1lf dB SPL  Noise: %5.1lf dB SPL",
                  last_values.echo_db, last_values.noise_db);
    y = panel_line(y, "%s", line);
    panel_line(y, "Repro: %4.1f%%  (%4.1f | %4.1f %4.1f %4.1f %4.1f)", last_values.repro,
               static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]),
               static_cast<double>(v[3]), static_cast<double>(v[4]));
  }
  // plot_spectrum_db is handed no data and draws what ab_spectra left in shared storage, so each
  // plot must directly follow its own transform.
  ab_spectra(sum_a, sum_b, 1, pairs, 1, 0);
  plot_spectrum_db(spectrum_khz, spectrum_db, spectrum_ref, 11, 1);
  ab_spectra(sum_a, sum_b, 0, pairs, 1, 0);
  plot_spectrum_db(spectrum_khz, spectrum_db, spectrum_ref, 13, 0);
}

// ---- token file ------------------------------------------------------------------------

int64_t scale_to_int16(const int32_t* src, int16_t* dst, int count, int limit) {
  // The peak before scaling is returned, because tok_append needs it to undo the scaling. With a
  // limit of 32767, a peak of 65534 halves the samples, while a record within the limit is stored
  // unchanged.
  const int64_t peak = peak_magnitude(src, 0, count);
  if (peak > limit) {
    const double f = static_cast<double>(limit) / static_cast<double>(peak);
    for (int i = 0; i < count; ++i) dst[i] = static_cast<int16_t>(round_to_int(f * src[i]));
  } else {
    for (int i = 0; i < count; ++i) dst[i] = static_cast<int16_t>(src[i]);
  }
  return peak;
}

// Has to run before the first tok_append, because it resets the record number and the error flag.
// start_teoae_run passes 3 for nrec: the stimulus, A and B.
void tok_header(int nrec, int mode) {
  tfile* t = token_file;
  if (!t) return;
  // The rate is stored as a mantissa and a power of ten, 25000 Hz as 2500 and 1, which lets rates
  // above 32767 Hz fit 16 bits.
  t->header.rate_exponent = 1;
  t->header.rate_mantissa = saturate16(sample_rate / 10);
  put_text(t->header.type, 0, sizeof t->header.type, "TEOAE");
  t->dir.record_count = static_cast<int16_t>(nrec);
  t->dir.samples = static_cast<int16_t>(npts);
  t->dir.last_record = 0;
  std::memcpy(reinterpret_cast<char*>(&t->dir) + 26, &patient, sizeof patient);
  put<float>(&t->dir, 158, static_cast<float>(target_level / mp_sensitivity()));
  put<int16_t>(&t->dir, 224, static_cast<int16_t>(mode));
  records_written = 0;
  write_failed = false;
  tinit(t);
  check_stream();
  tfile_record_header& r = t->rec;
  put_text(&r, 82, 82, "");
  put_text(&r, 40, 42, current_stim_name);
  put<int16_t>(&r, 12, saturate16(teoae_sets));
  put<int16_t>(&r, 14, 0);
  put<int16_t>(&r, 22, saturate16(out_atten_db * 100.0));
  put<int16_t>(&r, 24, saturate16(out_atten_db * 100.0));
  put<int32_t>(&r, 36, 0);
  put<int16_t>(&r, 164, saturate16(window_start));
  put<int16_t>(&r, 166, saturate16(window_end));
  put<int16_t>(&r, 168, static_cast<int16_t>(-limit_count16()));
  put<int16_t>(&r, 170, limit_count16());
  note_write(twrite_rec_header(1, t) == static_cast<int>(sizeof r));
}

void tok_append(int count, const int32_t* data) {
  tfile* t = token_file;
  if (count == 0 || !t) return;
  // A record fills whole blocks of 256 samples: 500 samples take 2 blocks, and the last 12 places
  // stay zero.
  const int bpr = (npts + 255) / 256;
  std::vector<int16_t> samples(static_cast<size_t>(bpr) * 256, 0);
  const int64_t peak32 = scale_to_int16(data, samples.data(), npts, 32767);
  int peak16 = 0;
  for (int i = 0; i < npts; ++i) peak16 = std::max(peak16, std::abs(static_cast<int>(samples[i])));
  tfile_record_header& r = t->rec;
  // This field stops at 32767 sweeps, while the scale below uses the full count.
  put<int16_t>(&r, 12, saturate16(static_cast<double>(count) * reps()));
  put<int16_t>(&r, 14, 0);
  put<int16_t>(&r, 22, saturate16(out_atten_db * 100.0));
  put<int16_t>(&r, 24, saturate16(out_atten_db * 100.0));
  put<float>(&r, 26, 0.0f);
  put<int32_t>(&r, 30, static_cast<int32_t>(std::min<int64_t>(peak32, INT32_MAX)));
  put<int16_t>(&r, 34, static_cast<int16_t>(peak16));
  put<int32_t>(&r, 36, static_cast<int32_t>(std::time(nullptr)));
  put_text(&r, 40, 42, current_stim_name);
  put_text(&r, 82, 82, "");
  // The comment is copied without looking for its end, so the field's last byte, 163, is set to
  // zero separately. The next field starts at 164.
  std::memcpy(reinterpret_cast<char*>(&r) + 82, patient.comment,
              std::min(sizeof patient.comment, static_cast<size_t>(81)));
  reinterpret_cast<char*>(&r)[82 + 81] = 0;
  put<int16_t>(&r, 164, saturate16(window_start));
  put<int16_t>(&r, 166, saturate16(window_end));
  put<int16_t>(&r, 168, static_cast<int16_t>(-limit_count16()));
  put<int16_t>(&r, 170, limit_count16());
  // Factor from a stored sample back to the value of one sweep. A peak of 65534 stored as 32767
  // gives 2; over 100 buffers of 10 sweeps, with both sensitivities 1, the scale is 0.002. A
  // silent record has no ratio and gets 1.
  const double scale = peak16 > 0 ? (static_cast<double>(peak32) / peak16) /
                                        (static_cast<double>(count) * reps() * ad_sensitivity() *
                                         mp_sensitivity())
                                  : 1.0;
  put<float>(&r, 178, static_cast<float>(scale));
  put<float>(&r, 194, static_cast<float>(ad_sensitivity()));
  put<float>(&r, 198, static_cast<float>(mp_sensitivity()));
  // Records are numbered from 1, so the number rises before the write.
  ++records_written;
  note_write(twrite(samples.data(), records_written, t) == bpr * tfile_block);
}

// The third character is a letter counted from A, so C gives 3. It comes first in the text,
// followed by characters four and five, then one and two. A name under five characters leaves the
// text empty.
void date_text(const char* name, char out[16]) {
  out[0] = 0;
  if (!name || strnlen(name, 8) < 5) return;
  std::snprintf(out, 16, "%2d/%c%c/%c%c", name[2] - 64, name[3], name[4], name[0], name[1]);
}

// 190 of 200 gives "95% (190/200)". With 2000 of 2000 the long form has 16 characters and leaves
// no room for the terminating zero, so only "100%" is stored.
void acceptance_text(int accepted, int read, char out[16]) {
  const double p = read > 0 ? 100.0 * accepted / read : 0;
  char full[64], short_form[64];
  std::snprintf(full, sizeof full, "%.0f%% (%d/%d)", p, accepted, read);
  std::snprintf(short_form, sizeof short_form, "%.0f%%", p);
  fit_text(out, full, short_form);
}

void sweep_text(int pairs, int sweeps, char out[16]) {
  char full[64], short_form[64];
  std::snprintf(full, sizeof full, "%dx%d sweeps", pairs, sweeps);
  std::snprintf(short_form, sizeof short_form, "%dx%d", pairs, sweeps);
  fit_text(out, full, short_form);
}

// Returns 1 only when the file has its dated name. The caller closes the file first, since closing
// is when the last write errors show.
int save_token_file(const char* dated_name, int serial, int complete) {
  if (!complete) {
    plat::copy_text(data_file_name, "Not Saved");
    message("The recording could not be written completely (disk full?):",
            "nothing was saved; what was written stays in out.tok.");
    return 0;
  }
  if (!dated_name || !dated_name[0] || plat::rename_file(token_temp_name, dated_name) != 0) {
    plat::copy_text(data_file_name, "Not Saved");
    char a[128];
    std::snprintf(a, sizeof a, "The recording could not be saved as %s:",
                  dated_name && dated_name[0] ? dated_name : "a dated name");
    message(a, "it stays in out.tok.");
    return 0;
  }
  plat::copy_text(data_file_name, dated_name);
  // The serial is used up only after the rename has succeeded, so a failed save leaves the counter
  // and the count file as they were.
  teoae_counter = serial + 1;
  write_count_file();
  return 1;
}

// ---- the run ---------------------------------------------------------------------------

int run_panel_text(int* x, int* y) {
  // x and y tell teoae_average where the remaining count stands, so it can overwrite that line
  // alone. The return value is the line below "Accepted", for the progress.
  ui_box& p = averaging_panel;
  const int rh = ui_settings.row_height, lh = ui_settings.line_height;
  const int columns = std::max(1, (p.right - p.left - 8) / std::max(ui_settings.char_width, 1));
  draw_box(&p);
  *x = p.left + 4;
  // The first four lines are rows of the panel: a click on a row acts on it.
  const char* const rows[] = {"Space refresh", "-> or <- keys", "adjust reject", "Esc to stop"};
  for (int i = 0; i < 4; ++i) panel_text(*x, p.top + i * rh + lh, columns, rows[i], 0, 0);
  int line = p.top + 4 * rh + lh;
  panel_text(*x, line, columns, "Sweep Sets", 0, 0);
  panel_text(*x, line += lh, columns, "Remaining", 0, 0);
  panel_text(*x, line += lh, columns, "%5d (%2d)", teoae_sets, reps());
  *y = line;
  panel_text(*x, line += lh, columns, "Accepted", 0, 0);
  return line + lh;
}

void start_teoae_run() {
  char name[64];
  int serial = teoae_counter;
  // A free name is looked for first, so that no recording is made without one. It is not kept:
  // teoae_average looks again when the recording is finished.
  if (dated_file_name("T", "TOK", name, &serial) != 0) {
    message("No dated name is free for a TEOAE file today:", "the recording does not start.");
    return;
  }
  token_file = tcreate(token_temp_name);
  // A leftover file of that name may block the creation, so it is removed and the creation tried
  // once more.
  if (!token_file) {
    std::remove(token_temp_name);
    token_file = tcreate(token_temp_name);
  }
  if (!token_file) {
    message("The temporary file out.tok cannot be created:", "the recording does not start.");
    return;
  }
  draw_box(&condition_panel);
  tok_header(3, mode_index());
  teoae_average();
  close_token_file();
}

// Phase 0 expects an A buffer and phase 1 a B buffer; a rejected buffer leaves the phase as it is.
// remaining falls only when B is accepted, so sets - remaining counts complete pairs.
void teoae_average() {
  if (teoae_sets < 1 || npts < 1 || !token_file) return;
  const int k = teoae_clear_sums();
  if (k == 0) return;
  // The recording's own transfer, with the stimulus the calibration left.
  start_mode_transfer();
  const int sets = teoae_sets;
  save_under_box(&averaging_panel);
  int px = 0, sets_y = 0;
  const int progress_y = run_panel_text(&px, &sets_y);
  const int columns = 12;
  draw_meter_labels("Artifact", "Limit");
  draw_artifact_meter();
  const int64_t period = static_cast<int64_t>(std::trunc(teoae_settings.Trefresh * 1000.0));
  const int64_t start = plat::clock_ms();
  int64_t next = start + period;
  int64_t last_buffer = start;
  // A buffer takes this long; a run whose device stopped delivering is not waited for
  // beyond a few of them.
  const int64_t buffer_ms =
      static_cast<int64_t>(1000.0 * k * reps() / std::max(sample_rate, 1)) + 1;
  int remaining = sets, phase = 0, read = 0, W = 1;
  bool stop = false, fresh = false;
  // The A buffer last added, kept so that it can be taken out of sum_a if its partner does not
  // come.
  std::vector<int32_t> last_a(static_cast<size_t>(npts), 0);
  const int ms = std::max(1, static_cast<int>(std::trunc(sample_rate * 0.001)));

  // A stop takes effect only between pairs, so A and B hold equally many buffers and what repeats
  // cancels in their difference.
  while (remaining > 0 && !(stop && phase == 0)) {
    const int pairs = sets - remaining;
    const int64_t now = plat::clock_ms();
    // Draws only when something has changed. The next time is counted from the end of drawing, so
    // slow drawing still leaves a full period for buffers and keys.
    if (now > next && fresh) {
      teoae_display(pairs, 0, W, 0);
      fresh = false;
      next = plat::clock_ms() + period;
    }
    bool busy = false;
    if (dsp_buffer_done()) {
      busy = true;
      last_buffer = plat::clock_ms();
      // Two 16-bit words make one 32-bit sample, hence 2 * k.
      dsp_read(xfer_image.word[dsp_bw_acc], 2 * k, reinterpret_cast<uint16_t*>(input32));
      dsp_run(1);
      dsp_run(0);
      // The order matters: the offset goes while the sub-buffers are still separate, the stimulus
      // is measured before window_ramps zeroes the start of the record, and the artifact test
      // judges only the windowed response.
      remove_dc(k, input32);
      W = combine_subbuffers();
      ++read;
      int32_t* x = input32 + npts;
      teoae_bandpass(x, npts);
      stimulus_pp(x);
      window_ramps(x);
      if (!artifact_test(x)) {
        if (phase == 0) {
          add_to(sum_a, x);
          std::copy(x, x + npts, last_a.begin());
          phase = 1;
        } else {
          --remaining;
          panel_text(px, sets_y, 5, "%5d", remaining, 0);
          add_to(sum_b, x);
          phase = 0;
          if (sets - remaining == 1) {
            // The first pair: its total is the stimulus as measured in the ear, and the
            // reference of the stability.
            next = plat::clock_ms();
            // Stored before the forced refresh, whose stability figure needs stim32. The total
            // becomes record 1, with W as its count.
            std::copy(input32, input32 + npts, stim32);
            tok_append(W, input32);
            std::copy(stim32, stim32 + npts, input32);
          }
        }
      }
      fresh = true;
      panel_text(px, progress_y, columns, "%d / %d", 2 * (sets - remaining) + phase, read);
    }
    for (;;) {
      if (!poll_event()) break;
      const int e = get_event();
      busy = true;
      const int done = sets - remaining;
      if (e == ev_escape || e == ev_quit) {
        stop = true;
      } else if (e == ' ') {
        if (done > 0) {
          next = plat::clock_ms();
          fresh = true;
        } else {
          limit_keys(e);
        }
      } else if (e == 'd') {
        if (done > 0) {
          refresh_plot();
          // What lies beyond the derived response is what was read (or combined) there.
          const int shown = std::max(k, 2 * npts) - npts;
          plot_average(reps(), input32 + npts, shown, 1);
        } else {
          limit_keys(e);
        }
      } else if (e == ev_left_click) {
        int mx = 0, my = 0;
        get_mouse(&mx, &my);
        const ui_box& p = averaging_panel;
        if (mx >= p.left && mx <= p.right && my >= p.top && my <= p.bottom) {
          // Uses the same row height as run_panel_text, where row 0 is the refresh line and row 3
          // the stop line.
          const int row = (my - p.top) / std::max(ui_settings.row_height, 1);
          if (row == 0 && done > 0) {
            next = plat::clock_ms();
            fresh = true;
          } else if (row == 3) {
            stop = true;
          }
        }
      } else if (e == ev_tab) {
        display_start += ms;
        // Starts over when the view reaches the end of the record. With 512 samples at 25000 Hz
        // and a length of 462, the start goes to 25 and then back to 0; at full length it stays at
        // 0.
        if (display_start + display_length >= npts) display_start = 0;
        fresh = true;
      } else if (e == ev_shift_tab) {
        if (display_start > 0) {
          display_start = std::max(0, display_start - ms);
          fresh = true;
        } else {
          limit_keys(e);
        }
      } else if (e == '+') {
        // The view may grow only to the end of the record; the minus key leaves at least 16
        // samples.
        display_length = std::min(display_length + ms, npts - display_start);
        fresh = true;
      } else if (e == '-') {
        display_length = std::max(display_length - ms, 16);
        fresh = true;
      } else {
        limit_keys(e);
      }
    }
    // With 2048 samples, 10 sweeps and 25000 Hz a buffer counts as 820 ms, so the wait ends after
    // 5280 ms without one.
    if (stop && phase == 1 && plat::clock_ms() - last_buffer > 4 * buffer_ms + 2000) {
      // No matching B buffer comes: the unmatched A buffer leaves the sum again.
      for (int i = 0; i < npts; ++i)
        sum_a[i] = saturate32(static_cast<int64_t>(sum_a[i]) - last_a[i]);
      phase = 0;
    }
    // Sleeps only when neither a buffer nor an event came, so waiting work is not held up.
    if (!busy) plat::sleep_ms(1);
  }
  dsp_run(1);
  restore_under_box(&averaging_panel);

  const int pairs = sets - remaining;
  if (pairs < 1) {
    // Nothing to keep: the half-made temporary file goes.
    tclose(token_file);
    token_file = nullptr;
    std::remove(token_temp_name);
    return;
  }
  display_start = 0;
  display_length = npts;
  teoae_display(pairs, 0, W, 0);
  const int run_time = static_cast<int>((plat::clock_ms() - start) / 1000);
  // Both sums hold the same number of buffers, so they share one count; they become records 2 and
  // 3.
  tok_append(pairs, sum_a);
  tok_append(pairs, sum_b);

  char name[64];
  int serial = teoae_counter;
  const bool named = dated_file_name("T", "TOK", name, &serial) == 0;
  test_summary texts{};
  date_text(name, texts.date);
  sweep_text(pairs, reps(), texts.sweeps);
  acceptance_text(2 * pairs, read, texts.accepted);
  // These figures are known only after the run, so the directory is filled in and written here,
  // while the file is still open.
  tfile_directory& dir = token_file->dir;
  put<float>(&dir, 162, stimulus_stability);
  put<float>(&dir, 166, artifact_limit);
  put<float>(&dir, 170, stimulus_peak);
  put<int16_t>(&dir, 174, saturate16(run_time));
  put_text(&dir, 176, 16, texts.date);
  put_text(&dir, 192, 16, texts.accepted);
  put_text(&dir, 208, 16, texts.sweeps);
  put<int16_t>(&dir, 224, static_cast<int16_t>(mode_index()));
  note_write(twrite_directory(token_file) == static_cast<int>(sizeof dir));
  close_token_file();
  // Read after close_token_file, because its flush can still raise the flag.
  const bool complete = !write_failed;

  if (decide(1, 2, "Save the file", named ? name : "(no dated name is free)") == 1)
    save_token_file(named ? name : "", serial, complete);
  else
    plat::copy_text(data_file_name, "Not Saved");
  // The test type and the summary are set whether or not the file was saved.
  last_test_type = last_teoae;
  show_test_summary(run_time, texts);
}

}  // namespace kivo
