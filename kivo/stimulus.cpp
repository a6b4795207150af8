#include "kivo/stimulus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "dsp/file_names.h"
#include "framework/menu.h"
#include "kivo/measure.h"
#include "kivo/options.h"
#include "kivo/settings.h"
#include "kivo/source_transfer.h"
#include "kivo/startup.h"
#include "platform/crt.h"

namespace kivo {

double out_gain[2] = {1.0, 1.0};
double voltage_levels[4] = {-800, -800, -800, -800};
float out_atten_db = 80;
float out_divisor = 10000;
int32_t correction_sum[correction_length] = {};
int correction_on = 0;

const presentation_mode presentation_modes[presentation_mode_count] = {
    {1, 1, {{1}, {0}}, {1}, {1}, 1},                                            // "+1"
    {2, 1, {{1, -1}, {0, 0}}, {1, 0}, {1, 1}, 1},                               // "+1 -1"
    {3, 2, {{1, 1, -2}, {0, 0, 0}}, {1, 1, 0}, {1, 1, 1}, 1},                   // "+1 +1 -2"
    {4, 3, {{1, 1, 1, -3}, {0, 0, 0, 0}}, {1, 1, 1, 0}, {1, 1, 1, 1}, 1},       // "+1 +1 +1 -3"
    {3, 1, {{1, 0, 1}, {0, 1, 1}}, {1, 1, 0}, {1, 1, -1}, 1},                   // "L R B"
    {5, 1, {{1, 0, 1, 0, 2}, {0, 1, 0, 1, 2}}, {1, 1, 1, 1, 0}, {1, 1, 1, 1, -1}, 1},  // "L R L R B*2"
};

namespace {
constexpr double pi = 3.14159265358979323846;
constexpr double full_scale = 2147483647.0;  // F, the 32-bit output's full scale
constexpr double smallest = 1e-6;

// What the calls that build one channel leave for the next: type 0 starts afresh. A
// component that was left out (or refused) is absent, and nothing of an earlier synthesis
// stands in for it.
struct synthesis_state {
  double amp[3] = {0, 0, 0};    // 32-bit sample units, as asked
  double step[3] = {0, 0, 0};   // radians per sample
  double phase[3] = {0, 0, 0};  // start phases
  bool present[3] = {false, false, false};
  int lower_bin = 0, upper_bin = 0;
  bool lower_edge = false;
};
synthesis_state S;

double dp_low = 0, dp_high = 0;  // 2 F1 - F2 and 2 F2 - F1 of the XBPN band

struct remembered_threshold {
  double f, value;
};
remembered_threshold thresholds[8];
int threshold_count = 0;

void message2(const char* a, const char* b) { decide(0, 3, a, b, "Press any key to continue"); }

bool wide_words() { return xfer_image.word[dsp_bw_word_size] == 2; }

int stim_address(int channel) { return board_base + channel * buffer_capacity; }

float da_sensitivity(int source) {
  return source == 0 ? work_sensitivities.DA1_sensitivity : work_sensitivities.DA2_sensitivity;
}

bool in_band(double f) { return f > 0 && f < sample_rate / 2; }

// The amplitude a component asks for, in 16-bit sample units (before the 32-bit scaling),
// with the start-phase offset of the calibration: with the "V" unit the level in volts
// times the channel's D/A sensitivity, otherwise through the source's transfer. ok is false
// when the amplitude cannot be known.
double asked_amplitude(double f, double level, int source, double* offset, bool* ok) {
  *offset = 0;
  *ok = true;
  if (level_unit.at == 2) {
    const double da = da_sensitivity(source);
    if (!(da > 0)) *ok = false;
    return level * da;
  }
  const double a = level_to_amplitude(f, level, source, offset);
  if (!(a > 0)) *ok = false;
  return a;
}

// a limited to [1e-6, room]; over tells that the room cut it.
double limited(double a, double room, bool* over) {
  if (room < 0) room = 0;
  if (a > room) {
    *over = true;
    return room;
  }
  return a < smallest ? std::min(smallest, room) : a;
}

int32_t to_sample(double v) { return static_cast<int32_t>(round_to_int(v)); }

void refuse_level(double f, double level, int source, bool calibrated) {
  char a[96], b[96];
  if (!calibrated) {
    std::snprintf(a, sizeof a, "Source %d cannot give a level at %.0f Hz:", source + 1, f);
    std::snprintf(b, sizeof b, "%s", level_unit.at == 2 ? "its D/A sensitivity is not known."
                                                        : "it has no calibration there.");
  } else {
    std::snprintf(a, sizeof a, "A level of %.1f at %.0f Hz on source %d", level, f, source + 1);
    std::snprintf(b, sizeof b, "would drive the output beyond full scale.");
  }
  message2(a, b);
}

// The largest |e(i)| of the modulation envelope 1 - (cos + 1) x depth / 200.
double envelope_peak(int depth) { return std::max(1.0, std::fabs(1.0 - depth / 100.0)); }

// The noise band of bins lower .. upper with the first tone, into stim32.
void noise_band(double a0, double a1, double a2, int x1, int x2) {
  const int lower = S.lower_bin;
  const int K = S.upper_bin - lower + 1;
  const double r1 = a1 / std::sqrt(static_cast<double>(K));
  const double r2 = a2 / std::sqrt(static_cast<double>(K));
  const double g0 = std::log(std::max(r1, 1e-300));
  const double slope = K >= 2 ? (std::log(std::max(r2, 1e-300)) - g0) / (K - 1) : 0.0;
  std::vector<float> theta(static_cast<size_t>(K));
  for (int j = 0; j < K; ++j) theta[j] = static_cast<float>(plat::rand() * 2 * pi / 32767);
  // The tone and the band apart, so that a band that overflows is lowered without being
  // drawn again.
  std::vector<double> tone(static_cast<size_t>(npts)), band(static_cast<size_t>(npts));
  for (int i = 0; i < npts; ++i) {
    tone[i] = a0 * std::sin(i * S.step[0]);
    double v = 0;
    for (int j = 0; j < K; ++j) {
      const int k = lower + j;
      if (k == x1 || k == x2) continue;
      v += std::exp(j * slope) * std::sin(k * 2 * pi / npts * i + theta[j]);
    }
    band[i] = v;
  }
  double scale = std::exp(g0);
  bool told = false;
  for (int tries = 0;; ++tries) {
    bool over = false;
    for (int i = 0; i < npts && !over; ++i) over = std::fabs(tone[i] + scale * band[i]) > full_scale;
    if (!over) break;
    if (!told) {
      decide(0, 2, "Stimulus overflow!", "Reducing WBN level!");
      told = true;
    }
    scale = tries < 4000 ? scale * std::exp(std::log(0.1) / 10) : 0;  // 2 dB lower
  }
  for (int i = 0; i < npts; ++i) stim32[i] = to_sample(tone[i] + scale * band[i]);
}

// Whether a buffer of that many samples fits the layout; says so when it does not.
bool segment_fits(long samples) {
  const int most = max_segment();
  if (samples <= 0) return false;  // no buffer at all: the transfer refuses it anyway
  if (samples <= most) return true;
  char a[96], b[96];
  std::snprintf(a, sizeof a, "A buffer of %ld samples does not fit the board memory:", samples);
  std::snprintf(b, sizeof b, "at most %d samples, sub-buffers included.", most);
  message2(a, b);
  return false;
}

// The factors a presentation mode multiplies the stimulus by, on either channel (1 alone
// for the buffer as it is).
std::vector<int> mode_factors(int mode) {
  if (mode < 0 || mode >= presentation_mode_count) return {1};
  std::vector<int> f;
  const presentation_mode& m = presentation_modes[mode];
  for (int c = 0; c < 2; ++c)
    for (int j = 0; j < m.count; ++j) f.push_back(m.factor[c][j]);
  return f;
}

// Whether every sample of stim16 divided by d (rounded as rescale_stimulus rounds) times
// each factor stays within the 16-bit range of the output.
bool fits_16(double d, const std::vector<int>& factors) {
  for (int i = 0; i < npts; ++i) {
    const long q = static_cast<long>(std::trunc(stim16[i] / d + 0.5));
    for (int f : factors)
      if (q * f > 32767 || q * f < -32768) return false;
  }
  return true;
}

// The smallest divisor from d up with which the stimulus times the factors fits.
float fitting_divisor(float d, const std::vector<int>& factors) {
  if (fits_16(d, factors)) return d;
  int largest = 1;
  for (int f : factors) largest = std::max(largest, std::abs(f));
  const double bound = peak_abs(stim16, npts) / (32767.0 / largest - 0.5);
  float r = static_cast<float>(std::max<double>(d, bound));
  while (!fits_16(r, factors)) r = std::nextafter(r, 1e30f) * 1.00001f;
  return r;
}
}  // namespace

// ---- rates and the transfer block --------------------------------------------------

int near_rate(int hz) { return dsp_nearest_rate(hz); }

double snap_freq(double f) {
  if (npts <= 0 || sample_rate <= 0) return f;
  return std::floor(npts * f / sample_rate + 0.5) * sample_rate / npts;
}

int max_segment() {
  const int cap = buffer_capacity;
  // Each channel's stimulus region is cap words long; a 32-bit sample takes two words.
  const int stimulus = wide_words() ? cap / 2 : cap;
  const long acc_start = static_cast<long>(board_base) + 2L * cap;
  if (acc_start > 65535) return 0;  // block words 4 to 6 hold 16-bit addresses
  const int inputs = static_cast<int16_t>(xfer_image.word[dsp_bw_inputs]) >= 2 ? 2 : 1;
  const long sums = (xfer_address - acc_start) / (2L * inputs);
  long most = std::min<long>(stimulus, sums);
  most = std::min<long>(most, 32767);  // block word 1 is a signed 16-bit count
  return most > 0 ? static_cast<int>(most) : 0;
}

void dsp_setup(short mode, int n, int skip, int ramp, int sweeps) {
  dsp_xfer_block& b = xfer_image;
  const bool fits = segment_fits(n);
  b.word[dsp_bw_mode] = static_cast<uint16_t>(mode);
  b.word[dsp_bw_npts] = static_cast<uint16_t>(fits ? n : 0);  // a refused buffer never runs
  b.word[dsp_bw_count] = static_cast<uint16_t>(sweeps);
  b.word[dsp_bw_skip] = static_cast<uint16_t>(skip > 0 ? skip : 0);
  b.word[dsp_bw_stim1] = static_cast<uint16_t>(stim_address(0));
  b.word[dsp_bw_stim2] = static_cast<uint16_t>(stim_address(1));
  b.word[dsp_bw_acc] = static_cast<uint16_t>(board_base + 2 * buffer_capacity);
  if (skip > 0 && ramp > 0) {
    const int r = ramp < n ? ramp : n;
    b.word[dsp_bw_ramp_step] = static_cast<uint16_t>(r > 0 ? 32768 / r : 0);
    b.word[dsp_bw_ramp] = static_cast<uint16_t>(r > 0 ? r - 1 : 0);
  } else {
    b.word[dsp_bw_ramp_step] = 0;
    b.word[dsp_bw_ramp] = 0;
  }
  b.word[dsp_bw_word_size] = 2;
  sample_rate = dsp_set_rate(sample_rate);
  dsp_write(xfer_address, dsp_block_words, b.word);
}

void send_stim(int channel, int count, double gain, int from32) {
  if (channel < 0 || channel > 1 || count <= 0) return;
  const long total = static_cast<long>(count) * npts;
  if (!segment_fits(total)) return;
  const int n = static_cast<int>(total);
  if (from32) {
    for (int i = 0; i < n; ++i) input16[i] = static_cast<int16_t>(stim32[i] >> 16);
  } else {
    for (int i = 0; i < n; ++i) stim32[i] = static_cast<int32_t>(input16[i]) * 65536;
  }
  if (wide_words()) {
    std::vector<uint16_t> words(2 * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const uint32_t v = static_cast<uint32_t>(stim32[i]);
      words[2 * i] = static_cast<uint16_t>(v);
      words[2 * i + 1] = static_cast<uint16_t>(v >> 16);
    }
    dsp_write(stim_address(channel), 2 * n, words.data());
  } else {
    std::vector<uint16_t> words(input16, input16 + n);
    dsp_write(stim_address(channel), n, words.data());
  }
  dsp_set_out_gain(gain, channel);
}

// ---- synthesis ---------------------------------------------------------------------

double level_to_amplitude(double f, double level, int source, double* phase) {
  if (phase) *phase = 0;
  if (level_unit.at == 1) level += ask_threshold(f);
  if (source < 0 || source > 1) return 0;
  const source_transfer_record& rec = source_xfer[source];
  const int bins = rec.bins;
  if (bins <= 0 || !rec.magnitude || rec.rate <= 0 || !(f >= 0)) return 0;
  int b = round_to_int(bins * f * 2 / rec.rate);
  if (b >= bins) {
    // Within the top half bin the last bin stands; above the calibration's own band there
    // is nothing to go by.
    if (f > rec.rate / 2.0) return 0;
    b = bins - 1;
  }
  const double mag = rec.magnitude[b];
  if (!(mag > 0) || !std::isfinite(mag) || std::isnan(level)) return 0;
  const double amplitude = std::pow(10.0, level / 20) * std::sqrt(2.0) / mag * 0.5;
  if (phase && f > 0 && dpoae_settings.CalibratePhase && rec.phase) *phase = pi / 2 - rec.phase[b];
  return amplitude;
}

double ask_threshold(double f) {
  for (int k = 0; k < threshold_count; ++k)
    if (thresholds[k].f == f) return thresholds[k].value;
  char prompt[64];
  std::snprintf(prompt, sizeof prompt, "Threshold at %.0f Hz (dB SPL) = ", f);
  char text[21] = "";
  const int rc = prompt_edit(nullptr, prompt, 20, text);
  const double value = rc > 0 ? std::atof(text) : 0.0;
  const int keep = std::min(threshold_count, 7);
  for (int k = keep; k > 0; --k) thresholds[k] = thresholds[k - 1];
  thresholds[0] = {f, value};
  threshold_count = keep + 1;
  return value;
}

void forget_thresholds() { threshold_count = 0; }

void set_suppressor_dps(double f1, double f2) {
  dp_low = 2 * f1 - f2;
  dp_high = 2 * f2 - f1;
}

int synth_stim(double f, double level, double phase_deg, int source, int type, int mod_cyc,
               int mod_per) {
  if (source < 0 || source > 1 || npts <= 0 || npts > buffer_capacity) return 0;
  out_gain[source] = dsp_max_gain();
  if (type == 0) S = synthesis_state{};
  const int slot = type == 1 || type == 11 ? 1 : type == 2 || type == 12 ? 2 : 0;
  auto leave_out = [&] {
    // Nothing of this component plays, and nothing of it is left for later components.
    S.present[slot] = false;
    S.amp[slot] = 0;
    if (type == 11) S.lower_edge = false;
    if (type == 0)
      for (int i = 0; i < npts; ++i) stim32[i] = 0;
  };
  if (!in_band(f)) {
    leave_out();
    return 1;
  }
  double offset = 0;
  bool ok = true;
  double A = asked_amplitude(f, level, source, &offset, &ok);
  if (!ok) {
    refuse_level(f, level, source, false);
    leave_out();
    return 0;
  }
  A *= full_scale / 32767;
  const double step = 2 * pi * snap_freq(f) / sample_rate;
  if (step == 0) offset = 0;
  S.amp[slot] = A;
  S.present[slot] = true;
  bool over = false, told = false;  // told: an earlier component already reported the cut
  const double a0 = S.present[0] ? limited(S.amp[0], full_scale, &told) : 0;
  switch (type) {
    case 0: {
      S.step[0] = step;
      S.phase[0] = phase_deg * pi / 180 + offset;
      const bool modulated = static_cast<int16_t>(mod_cyc) >= 1 && static_cast<int16_t>(mod_per) >= 1;
      const int cycles = static_cast<int16_t>(mod_cyc), depth = static_cast<int16_t>(mod_per);
      // A deep modulation swings past 1: the envelope's peak counts against full scale.
      const double peak = modulated ? envelope_peak(depth) : 1.0;
      over = false;
      const double a = limited(A, full_scale / peak, &over);
      for (int i = 0; i < npts; ++i) {
        const double e =
            modulated ? 1 - (std::cos(i * 2 * pi * cycles / npts) + 1) * depth / 200.0 : 1.0;
        stim32[i] = to_sample(a * std::sin(i * S.step[0] + S.phase[0]) * e);
      }
      break;
    }
    case 1:
    case 2: {
      S.step[slot] = step;
      S.phase[slot] = offset;  // the phase argument is not used after the first tone
      const double a1 =
          S.present[1] ? limited(S.amp[1], full_scale - a0, type == 1 ? &over : &told) : 0;
      const double a2 =
          type == 2 && S.present[2] ? limited(S.amp[2], full_scale - a0 - a1, &over) : 0;
      for (int i = 0; i < npts; ++i) {
        double v = a1 * std::sin(i * S.step[1] + S.phase[1]) +
                   a0 * std::sin(i * S.step[0] + S.phase[0]);
        if (type == 2) v += a2 * std::sin(i * S.step[2] + S.phase[2]);
        stim32[i] = to_sample(v);
      }
      break;
    }
    case 11:
      S.lower_bin = round_to_int(npts * f / sample_rate);
      S.lower_edge = true;
      break;
    case 12: {
      S.upper_bin = round_to_int(npts * f / sample_rate);
      // A band without its lower edge contributes nothing.
      if (!S.lower_edge || !S.present[1] || S.upper_bin - S.lower_bin + 1 <= 0) break;
      int x1 = 0, x2 = 0;
      if (suppressor.at == 3) {
        x1 = round_to_int(npts * dp_low / sample_rate);
        x2 = round_to_int(npts * dp_high / sample_rate);
      }
      const double K = S.upper_bin - S.lower_bin + 1;
      const double a1 = limited(S.amp[1], full_scale - a0, &over);
      const double a2 = limited(S.amp[2], full_scale - a0 - a1 / std::sqrt(K), &over);
      noise_band(a0, a1, a2, x1, x2);
      break;
    }
    default:
      break;
  }
  if (over) {
    refuse_level(f, level, source, true);
    return 0;
  }
  return 1;
}

void clear_sums() {
  const size_t m = wide_words() ? 2 : 1;
  std::fill(sum_a, sum_a + 2 * m * buffer_capacity, 0);
}

void clear_input() {
  const size_t m = wide_words() ? 2 : 1;
  std::fill(input32, input32 + 2 * m * buffer_capacity, 0);
}

namespace {
// A component's level in dB re 1 V, from its amplitude in 16-bit units and its channel's
// D/A sensitivity; -800 for a component that is not played.
double component_volts(double f, double level, int source) {
  if (!in_band(f)) return -800;
  double offset = 0;
  bool ok = true;
  const double a = asked_amplitude(f, level, source, &offset, &ok);
  const double da = da_sensitivity(source);
  if (!ok || !(da > 0)) return -800;
  return db20(a / da);
}

void voltages(const condition_stimulus& c) {
  voltage_levels[0] = component_volts(c.f1, c.l1, 1);
  voltage_levels[1] = component_volts(c.f2, c.l2, 0);
  const bool suppressed = suppressor.at != 0;
  voltage_levels[2] = suppressed ? component_volts(c.f3, c.l3, 0) : -800;
  voltage_levels[3] = suppressed ? component_volts(c.f4, c.l4, 0) : -800;
}
}  // namespace

int stimulate_condition(const condition_stimulus& c) {
  if (sweep_mode.at == 2) {  // PLAY BACK: nothing is played
    clear_sums();
    clear_input();
    voltages(c);
    return 1;
  }
  const int octave = dp_octave.at;
  int ok = synth_stim(c.f2, c.l2, 0, 0, 0, 0, 0);
  if (octave == 0) {
    switch (suppressor.at) {
      case 1:
        ok &= synth_stim(c.f3, c.l3, 0, 0, 1, 0, 0);
        ok &= synth_stim(c.f4, c.l4, 0, 0, 2, 0, 0);
        break;
      case 2:
      case 3:
        set_suppressor_dps(c.f1, c.f2);
        ok &= synth_stim(c.f3, c.l3, 0, 0, 11, 0, 0);
        ok &= synth_stim(c.f4, c.l4, 0, 0, 12, 0, 0);
        break;
      default:
        break;
    }
  } else {
    ok &= synth_stim(2.0 * c.f2, c.l2, 0, 0, 1, 0, 0);
    if (octave == 2) ok &= synth_stim(4.0 * c.f2, c.l2, 0, 0, 2, 0, 0);
  }
  if (ok) send_stim(0, 1, out_gain[0], 1);
  if (ok) {
    ok &= synth_stim(c.f1, c.l1, c.f1_phase, 1, 0, c.mod_cyc, c.mod_per);
    if (octave >= 1) ok &= synth_stim(2.0 * c.f1, c.l1, 0, 1, 1, 0, 0);
    if (octave == 2) ok &= synth_stim(4.0 * c.f1, c.l1, 0, 1, 2, 0, 0);
  }
  if (!ok) {
    // A refused level plays nothing at all rather than a stimulus other than the one the
    // data file would name.
    dsp_run(1);
    std::fill(stim32, stim32 + npts, 0);
    send_stim(0, 1, out_gain[0], 1);
    send_stim(1, 1, out_gain[1], 1);
    clear_sums();
    clear_input();
    voltages(c);
    return 0;
  }
  send_stim(1, 1, out_gain[1], 1);
  clear_sums();
  clear_input();
  dsp_run(1);
  dsp_run(0);
  voltages(c);
  return 1;
}

// ---- loaded stimuli ----------------------------------------------------------------

void set_atten(double db) {
  if (!(db >= 0)) db = 0;
  if (db > 100) db = 100;
  out_atten_db = static_cast<float>(db);
  out_divisor = static_cast<float>(std::pow(10.0, db / 20));
}

void rescale_stimulus(double divisor) {
  float d = divisor > 0 ? static_cast<float>(divisor) : 1.0f;
  if (!fits_16(d, {1})) {
    d = fitting_divisor(d, {1});
    message2("The stimulus would exceed full scale:", "its level has been lowered to fit.");
  }
  for (int i = 0; i < npts; ++i)
    input16[i] = static_cast<int16_t>(std::trunc(stim16[i] / static_cast<double>(d) + 0.5));
}

int mode_headroom(int mode) {
  const bool tabled = mode >= 0 && mode < presentation_mode_count;
  const float least = tabled ? presentation_modes[mode].min_divisor : 1.0f;
  // Beyond the table's minimum, whatever the stimulus's own peak needs so that no
  // sub-buffer's product leaves the 16-bit range.
  const float need = fitting_divisor(std::max(least, out_divisor), mode_factors(mode));
  int result = 1;
  if (need > out_divisor) {
    out_divisor = need;
    out_atten_db = static_cast<float>(20 * std::log10(need));
    result = 0;
  }
  rescale_stimulus(out_divisor);
  return result;
}

int make_subbuffers(int channel, int mode) {
  if (channel < 0 || channel > 1) return 0;
  const bool tabled = mode >= 0 && mode < presentation_mode_count;
  const int count = tabled ? presentation_modes[mode].count : 1;
  const long total = static_cast<long>(count) * npts;
  if (!segment_fits(total)) return 0;
  std::vector<long> out(static_cast<size_t>(total));
  for (int i = 0; i < npts; ++i) {
    const long x = input16[i];
    for (int j = 0; j < count; ++j)
      out[i + static_cast<size_t>(j) * npts] = tabled ? x * presentation_modes[mode].factor[channel][j] : x;
  }
  if (channel == 0 && mode == 3 && correction_on)
    for (int k = 0; k < correction_length && k < npts; ++k) out[3 * npts + k] -= correction_sum[k];
  bool fits = true;
  for (long v : out) fits = fits && v <= 32767 && v >= -32768;
  if (!fits) {
    char a[96];
    std::snprintf(a, sizeof a, "The stimulus exceeds full scale in mode \"%s\":",
                  tabled ? teoae_mode.list[mode] : "+1");
    message2(a, "raise the attenuation. Silence is played.");
  }
  for (long i = 0; i < total; ++i) input16[i] = fits ? static_cast<int16_t>(out[i]) : 0;
  send_stim(channel, count, 1.0, 0);
  return fits ? 1 : 0;
}

}  // namespace kivo
