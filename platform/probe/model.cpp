#include "platform/probe/model.h"

#include <algorithm>
#include <cmath>

#include "platform/probe/fft.h"
#include "platform/probe/physics.h"

namespace plat::probe {
namespace {

constexpr int block = 128;         // frames per block of the convolution
constexpr int max_taps = 4096;     // longest FIR the model realises
constexpr double env_tau = 0.010;  // s, the ear's estimate of the stimulus power
constexpr double te_gain = 0.01;   // transient-evoked emission relative to the stimulus
constexpr double sf_gain = 0.015;  // stimulus-frequency reflection at low levels
// The compressive distortion's knees: 20 and 60 dB SPL as powers (Pa^2).
constexpr double dp_p20 = p_ref * p_ref * 1e2, dp_p60 = p_ref * p_ref * 1e6;

double compressive_gain(double power) {
  if (power <= dp_p20) return dp_p60 / dp_p20;
  if (power <= dp_p60) return dp_p60 / power;
  return std::pow(dp_p60 / power, 1.25);
}

double dp_source(const design& d, double p, double level) {
  const double k = d.cfg.dp_scale * d.cfg.dp_k / 3;
  if (k == 0) return 0;
  // The level that sets the compression never falls far below the instantaneous peak's,
  // so that a brief click is compressed as its peak asks (it never bites on two tones,
  // whose peak^2 is at most 4 times their power).
  const double g = d.cfg.dp_cubic ? 1.0 : compressive_gain(std::max(level, 0.125 * p * p));
  return k * g * p * p * p;
}

// What drives the reflection filter: the click-rate compressed pressure (TE) and the
// level-suppressed pressure (SF).
double te_drive(const design& d, double p) {
  if (d.cfg.te_scale == 0) return 0;
  const double x = p * d.te_inv_knee;
  return d.cfg.te_scale * te_gain * p / std::sqrt(std::sqrt(1 + x * x));
}
double sf_drive(const design& d, double p, double level) {
  if (d.cfg.sf_scale == 0) return 0;
  return d.cfg.sf_scale * sf_gain * p / std::sqrt(1 + level * d.sf_inv_knee2);
}

int next_pow2(int n) {
  int p = 1;
  while (p < n) p <<= 1;
  return p;
}

// Discrete Fourier transform of any length (the FFT for powers of two).
std::vector<cplx> dft(std::vector<cplx> x, bool inverse) {
  const int n = static_cast<int>(x.size());
  if (is_power_of_two(n)) {
    fft<double> f(n);
    inverse ? f.inverse(x.data()) : f.forward(x.data());
    return x;
  }
  std::vector<cplx> tw(n), out(n);
  for (int i = 0; i < n; ++i)
    tw[i] = std::polar(1.0, (inverse ? 2 : -2) * M_PI * i / n);
  for (int k = 0; k < n; ++k) {
    cplx s = 0;
    long long idx = 0;
    for (int i = 0; i < n; ++i) {
      s += x[i] * tw[idx];
      idx += k;
      if (idx >= n) idx -= n;
    }
    out[k] = s;
  }
  return out;
}

// The FIR of a source's pressure at the microphone: the analytic response (with the
// converters' filter) sampled densely, transformed, and cut at the shortest length (in
// whole blocks) whose response stays within max_error of the analytic one, from f_exact to
// 0.4 of the rate (the converters' pass band), wherever the
// response is above error_floor of its peak (relative to error_floor below that). The
// lossy tube's square-root frequency terms give a slow power-law tail, so the cut is
// chosen on the response rather than on the size of the taps.
constexpr double max_error = 2e-4;   // about 0.002 dB and 0.01 degree
constexpr double error_floor = 1e-4;
// Below this the sources are 40 dB down and the tube's low-frequency tail would need
// several times the taps; the response there is realised to about 1 %.
constexpr double f_exact = 20;

std::vector<double> linear_taps(const config& cfg, int s, double rate,
                                const std::vector<double>& conv, int half) {
  const int nd = std::clamp(next_pow2(static_cast<int>(rate / 2)), 8192, 1 << 17);
  std::vector<cplx> g(nd);
  for (int k = 0; k <= nd / 2; ++k) {
    const double f = k * rate / nd;
    g[k] = thevenin_pressure(s, f, cfg) * converter_response(conv, f, rate);
  }
  g[nd / 2] = g[nd / 2].real();
  for (int k = 1; k < nd / 2; ++k) g[nd - k] = std::conj(g[k]);
  const std::vector<cplx> target = g;
  fft<double> tr(nd);
  tr.inverse(g.data());
  double peak = 0;
  for (int k = 0; k <= nd / 2; ++k) peak = std::max(peak, std::abs(target[k]));
  auto taps = [&](int m) {
    std::vector<double> h(m);
    for (int i = 0; i < m; ++i) h[i] = g[((i - half) % nd + nd) % nd].real() / nd;
    return h;
  };
  const int k_hi = static_cast<int>(0.4 * nd);
  auto good = [&](int m) {
    std::vector<double> h = taps(m);
    std::vector<cplx> r(nd, 0.0);
    for (int i = 0; i < m; ++i) r[i] = h[i];
    tr.forward(r.data());
    for (int k = static_cast<int>(std::ceil(f_exact * nd / rate)); k <= k_hi; ++k) {
      const cplx want = target[k] * std::polar(1.0, -2 * M_PI * k * half / nd);
      const double ref = std::max(std::abs(want), error_floor * peak);
      if (std::abs(r[k] - want) > max_error * ref) return false;
    }
    return true;
  };
  int lo = 1, hi = max_taps / block;  // in blocks
  if (!good(hi * block)) return taps(max_taps);
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (good(mid * block)) hi = mid;
    else lo = mid + 1;
  }
  return taps(hi * block);
}

}  // namespace

int filter_delay_for(int latency) { return std::clamp(latency, 0, 32); }

double dp_gain(const config& cfg, double power) {
  return cfg.dp_cubic ? 1.0 : compressive_gain(power);
}

double dp_amplitude(const config& cfg, double a1, double a2) {
  return cfg.dp_scale * cfg.dp_k * dp_gain(cfg, (a1 * a1 + a2 * a2) / 2) * a1 * a1 * a2 / 4;
}

double te_drive_gain() { return te_gain; }
double sf_drive_gain() { return sf_gain; }

std::vector<double> steady_state::total() const {
  std::vector<double> t(frames);
  for (int i = 0; i < frames; ++i) t[i] = linear[i] + dp[i] + te[i] + sf[i];
  return t;
}

std::vector<wavelet> reflection_wavelets(const config& cfg, double rate) {
  std::mt19937_64 gen(0x9e3779b97f4a7c15ull ^ cfg.seed);
  auto uniform = [&] { return (gen() >> 11) * (1.0 / 9007199254740992.0); };
  const int parts = 30;
  std::vector<wavelet> w;
  for (int j = 0; j < parts; ++j) {
    const double f = 700 * std::pow(6000.0 / 700, j / (parts - 1.0));
    const double amp = 0.5 + uniform(), phase = 2 * M_PI * uniform();
    if (f >= 0.45 * rate) continue;
    const double width = 1 / f;
    const double delay = std::max(0.006 * std::pow(f / 1000, -0.5), 6.5 * width);
    w.push_back({f, amp, phase, delay, width});
  }
  return w;
}

std::vector<double> reflection_taps(const config& cfg, double rate) {
  std::vector<double> h;
  for (const wavelet& x : reflection_wavelets(cfg, rate)) {
    // The Gaussian fronts are cut where they vanish (6.5 widths from the centre).
    const int end = static_cast<int>(std::ceil((x.delay + 6.5 * x.width) * rate));
    if (static_cast<int>(h.size()) < end) h.resize(end, 0.0);
    for (int n = 0; n < end; ++n) {
      const double t = n / rate - x.delay;
      h[n] += x.amp * std::exp(-t * t / (2 * x.width * x.width)) *
              std::cos(2 * M_PI * x.freq * t + x.phase);
    }
  }
  if (h.empty()) return h;
  // Unit rms gain over the band where the emissions are strongest.
  const double f_hi = std::min(4000.0, 0.4 * rate);
  double sum = 0;
  int count = 0;
  for (double f = 1000; f <= f_hi; f += 50, ++count) {
    cplx r = 0;
    for (size_t n = 0; n < h.size(); ++n) r += h[n] * std::polar(1.0, -2 * M_PI * f * n / rate);
    sum += std::norm(r);
  }
  const double scale = count ? 1 / std::sqrt(sum / count) : 1;
  // The filter starts late, so its first block costs nothing.
  for (double& v : h) {
    v *= scale;
    if (std::abs(v) < 1e-12) v = 0;
  }
  if (static_cast<int>(h.size()) > max_taps) h.resize(max_taps);
  return h;
}

std::shared_ptr<const design> make_design(const config& cfg, double rate, int half) {
  auto d = std::make_shared<design>();
  d->cfg = cfg;
  d->rate = rate;
  d->half = half;
  d->conv_taps = converter_taps(half);
  for (int s = 0; s < 2; ++s) d->h[s] = linear_taps(cfg, s, rate, d->conv_taps, half);
  d->hr = reflection_taps(cfg, rate);
  d->dp_delay = static_cast<int>(std::lround(cfg.dp_delay * 1e-3 * rate));
  d->env_alpha = 1 - std::exp(-1 / (env_tau * rate));
  d->te_inv_knee = 1 / (p_ref * std::pow(10.0, cfg.te_knee / 20));
  d->sf_inv_knee2 = std::pow(10.0, -cfg.sf_knee / 10) / (p_ref * p_ref);
  d->noise_sigma = cfg.noise_on ? p_ref * std::pow(10.0, cfg.noise_level / 20) * std::sqrt(rate / 2) : 0;
  mic_biquad(rate, cfg, d->mic);
  return d;
}

steady_state compute_steady_state(const design& d, const double* da, int n_da, int frames) {
  steady_state st;
  st.rate = d.rate;
  st.frames = frames;
  const int n = frames;
  st.linear.assign(n, 0.0);
  st.dp.assign(n, 0.0);
  st.te.assign(n, 0.0);
  st.sf.assign(n, 0.0);
  st.volts.assign(n, 0.0);
  if (n <= 0) return st;
  // Linear: the analytic responses at the record's bins.
  std::vector<cplx> pk(n, 0.0);
  for (int s = 0; s < 2 && s < n_da; ++s) {
    std::vector<cplx> v(n);
    for (int i = 0; i < n; ++i) v[i] = da[i * n_da + s];
    v = dft(v, false);
    for (int k = 0; k <= n / 2; ++k) {
      const double f = k * d.rate / n;
      pk[k] += v[k] * thevenin_pressure(s, f, d.cfg) * converter_response(d.conv_taps, f, d.rate);
    }
  }
  if (n % 2 == 0) pk[n / 2] = pk[n / 2].real();
  for (int k = 1; k < (n + 1) / 2; ++k) pk[n - k] = std::conj(pk[k]);
  std::vector<cplx> p = dft(pk, true);
  for (int i = 0; i < n; ++i) st.linear[i] = p[i].real() / n;
  // The ear's level estimate (p^2 through one pole, y[i] = y[i-1] + a (x[i] - y[i-1])) in
  // its periodic steady state.
  const double a = d.env_alpha, b = 1 - a;
  std::vector<double> level(n);
  double e = 0, bk = 1;
  for (int m = 0; m < n; ++m, bk *= b) {
    const double x = st.linear[(n - 1 - m)];
    e += a * bk * x * x;
  }
  e /= 1 - bk;
  for (int i = 0; i < n; ++i) {
    e = b * e + a * st.linear[i] * st.linear[i];
    level[i] = e;
  }
  // Emissions.
  std::vector<double> ute(n), usf(n);
  for (int i = 0; i < n; ++i) {
    const int src = ((i - d.dp_delay) % n + n) % n;
    st.dp[i] = dp_source(d, st.linear[src], level[src]);
    ute[i] = te_drive(d, st.linear[i]);
    usf[i] = sf_drive(d, st.linear[i], level[i]);
  }
  for (int i = 0; i < n; ++i) {
    double te = 0, sf = 0;
    for (size_t m = 0; m < d.hr.size(); ++m) {
      const int src = static_cast<int>(((i - static_cast<long>(m)) % n + n) % n);
      te += d.hr[m] * ute[src];
      sf += d.hr[m] * usf[src];
    }
    st.te[i] = te;
    st.sf[i] = sf;
  }
  // The microphone, in its periodic steady state.
  std::vector<cplx> tot(n);
  for (int i = 0; i < n; ++i) tot[i] = st.linear[i] + st.dp[i] + st.te[i] + st.sf[i];
  tot = dft(tot, false);
  for (int k = 0; k <= n / 2; ++k)
    tot[k] *= d.cfg.mic_sensitivity * mic_response(k * d.rate / n, d.rate, d.cfg);
  if (n % 2 == 0) tot[n / 2] = tot[n / 2].real();
  for (int k = 1; k < (n + 1) / 2; ++k) tot[n - k] = std::conj(tot[k]);
  tot = dft(tot, true);
  for (int i = 0; i < n; ++i) st.volts[i] = tot[i].real() / n;
  return st;
}

// Uniformly partitioned convolution with a direct head: the first block of taps runs
// sample by sample (no added delay), the rest in the frequency domain one block behind.
// Three inputs: the two sources (summed into the linear pressure) and the reflection
// drive (its own output), so that the emissions never feed back into the stimulus.
class model::engine {
 public:
  explicit engine(const design& d) : fft_(2 * block) {
    // Without TE and SF the reflection filter has nothing to do.
    const std::vector<double> none;
    emissions_ = d.cfg.te_scale != 0 || d.cfg.sf_scale != 0;
    const std::vector<double>* taps[3] = {&d.h[0], &d.h[1], emissions_ ? &d.hr : &none};
    for (int i = 0; i < 3; ++i) {
      in_[i].parts = std::max<int>(1, (static_cast<int>(taps[i]->size()) + block - 1) / block);
      parts_ = std::max(parts_, in_[i].parts);
    }
    std::vector<std::complex<float>> buf(2 * block);
    for (int i = 0; i < 3; ++i) {
      input& x = in_[i];
      const std::vector<double>& h = *taps[i];
      x.head.assign(block, 0.f);
      x.head_on = false;
      for (int m = 0; m < block && m < static_cast<int>(h.size()); ++m) {
        x.head[block - 1 - m] = static_cast<float>(h[m]);
        if (h[m] != 0) x.head_on = true;
      }
      x.hre.assign(static_cast<size_t>(parts_) * stride, 0.f);
      x.him.assign(static_cast<size_t>(parts_) * stride, 0.f);
      for (int p = 1; p < x.parts; ++p) {
        std::fill(buf.begin(), buf.end(), std::complex<float>(0, 0));
        for (int m = 0; m < block; ++m) {
          const size_t t = static_cast<size_t>(p) * block + m;
          if (t < h.size()) buf[m] = static_cast<float>(h[t]);
        }
        fft_.forward(buf.data());
        for (int k = 0; k < bins; ++k) {
          x.hre[p * stride + k] = buf[k].real();
          x.him[p * stride + k] = buf[k].imag();
        }
      }
      x.xre.assign(static_cast<size_t>(parts_) * stride, 0.f);
      x.xim.assign(static_cast<size_t>(parts_) * stride, 0.f);
      x.time.assign(2 * block, 0.f);
    }
    z_.resize(2 * block);
    reset();
  }

  void reset() {
    for (input& x : in_) {
      std::fill(x.time.begin(), x.time.end(), 0.f);
      std::fill(x.xre.begin(), x.xre.end(), 0.f);
      std::fill(x.xim.begin(), x.xim.end(), 0.f);
    }
    std::fill(std::begin(lin_tail_), std::end(lin_tail_), 0.f);
    std::fill(std::begin(em_tail_), std::end(em_tail_), 0.f);
    pos_ = 0;
    newest_ = 0;
  }

  double linear(double x1, double x2) {
    in_[0].time[block + pos_] = static_cast<float>(x1);
    in_[1].time[block + pos_] = static_cast<float>(x2);
    return lin_tail_[pos_] + head(in_[0]) + head(in_[1]);
  }
  // After linear() for the same frame.
  double emission(double u) {
    in_[2].time[block + pos_] = static_cast<float>(u);
    const double e = em_tail_[pos_] + (in_[2].head_on ? head(in_[2]) : 0.0);
    if (++pos_ == block) end_block();
    return e;
  }

 private:
  static constexpr int bins = block + 1;
  static constexpr int stride = (bins + 3) / 4 * 4;  // bins padded to whole lanes
  struct input {
    int parts = 1;
    bool head_on = false;
    std::vector<float> head;      // the first block of taps, reversed
    std::vector<float> hre, him;  // spectra of the later blocks of taps
    std::vector<float> xre, xim;  // spectra of past input blocks, a ring of parts_ slots
    std::vector<float> time;      // previous and current input block
  };

  // Four lanes at a time with independent sums, so the head runs at the multiplier's
  // pace rather than the adder's latency.
  typedef float lanes __attribute__((vector_size(16)));
  static lanes load(const float* p) {
    lanes v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  }
  double head(const input& x) const {
    const float* t = x.time.data() + pos_ + 1;
    const float* h = x.head.data();
    lanes s0 = {0, 0, 0, 0}, s1 = s0;
    for (int m = 0; m < block; m += 8) {
      s0 += load(h + m) * load(t + m);
      s1 += load(h + m + 4) * load(t + m + 4);
    }
    s0 += s1;
    return (s0[0] + s0[1]) + (s0[2] + s0[3]);
  }

  // Spectra of the current input blocks of a and b (packed into one transform) into the
  // newest slot of their rings.
  void spectrum(input& a, input* b) {
    for (int i = 0; i < 2 * block; ++i) z_[i] = {a.time[i], b ? b->time[i] : 0.f};
    fft_.forward(z_.data());
    const size_t at = static_cast<size_t>(newest_) * stride;
    for (int k = 0; k < bins; ++k) {
      // z = a + j b: A = (Z[k] + conj Z[-k]) / 2, B = (Z[k] - conj Z[-k]) / 2j.
      const std::complex<float> zk = z_[k], zm = z_[(2 * block - k) % (2 * block)];
      a.xre[at + k] = 0.5f * (zk.real() + zm.real());
      a.xim[at + k] = 0.5f * (zk.imag() - zm.imag());
      if (b) {
        b->xre[at + k] = 0.5f * (zk.imag() + zm.imag());
        b->xim[at + k] = -0.5f * (zk.real() - zm.real());
      }
    }
  }

  static void accumulate(const input& x, int newest, int parts, float* yre, float* yim) {
    for (int p = 1; p < x.parts; ++p) {
      const int slot = ((newest - (p - 1)) % parts + parts) % parts;
      const float* ar = &x.xre[slot * stride];
      const float* ai = &x.xim[slot * stride];
      const float* br = &x.hre[p * stride];
      const float* bi = &x.him[p * stride];
      for (int k = 0; k < stride; k += 4) {
        const lanes a_r = load(ar + k), a_i = load(ai + k), b_r = load(br + k), b_i = load(bi + k);
        lanes y_r = load(yre + k), y_i = load(yim + k);
        y_r += a_r * b_r - a_i * b_i;
        y_i += a_r * b_i + a_i * b_r;
        __builtin_memcpy(yre + k, &y_r, sizeof y_r);
        __builtin_memcpy(yim + k, &y_i, sizeof y_i);
      }
    }
  }

  void end_block() {
    newest_ = (newest_ + 1) % parts_;
    spectrum(in_[0], &in_[1]);
    if (emissions_) spectrum(in_[2], nullptr);
    alignas(16) float lre[stride] = {}, lim[stride] = {}, ere[stride] = {}, eim[stride] = {};
    accumulate(in_[0], newest_, parts_, lre, lim);
    accumulate(in_[1], newest_, parts_, lre, lim);
    accumulate(in_[2], newest_, parts_, ere, eim);
    // Both outputs through one inverse transform: linear in the real part, emission in
    // the imaginary part.
    const int n = 2 * block;
    for (int k = 0; k < bins; ++k) {
      z_[k] = {lre[k] - eim[k], lim[k] + ere[k]};  // Yl + j Ye
      if (k > 0 && k < block) z_[n - k] = {lre[k] + eim[k], ere[k] - lim[k]};  // conj Yl + j conj Ye
    }
    fft_.inverse(z_.data());
    for (int i = 0; i < block; ++i) {
      lin_tail_[i] = z_[block + i].real() / n;
      em_tail_[i] = z_[block + i].imag() / n;
    }
    for (input& x : in_) std::copy(x.time.begin() + block, x.time.end(), x.time.begin());
    pos_ = 0;
  }

  fft<float> fft_;
  bool emissions_ = true;
  input in_[3];
  int parts_ = 1;
  int pos_ = 0;
  int newest_ = 0;
  float lin_tail_[block];
  float em_tail_[block];
  std::vector<std::complex<float>> z_;
};

// One device's stream: its own acoustic delay lines and filter states over the shared
// design; the ear's lasting state is the model's.
class model::stream final : public vcard::analog_stream {
 public:
  stream(model& m, std::shared_ptr<const design> d, double level)
      : m_(m), d_(std::move(d)), eng_(*d_), dp_ring_(d_->dp_delay + 1, 0.0), level_(level) {}

  void process(const double* da, int n_da, double* ad, int n_ad, int frames) override {
    if (frames <= 0 || n_ad <= 0) return;
    const design& d = *d_;
    const double a = d.env_alpha;
    const int ring = static_cast<int>(dp_ring_.size());
    const bool peaked = d.cfg.mic_peaked;
    const double sens = d.cfg.mic_sensitivity;
    // Artifact bursts: a 10 ms thump (200 Hz under a sine-squared envelope) whose centre
    // sample is the set peak; their starts form a Poisson process of the set rate.
    const int burst_len = 2 * static_cast<int>(std::lround(0.005 * d.rate));
    const bool artifacts = d.cfg.artifact_rate > 0 && d.cfg.artifact_peak > 0;
    std::lock_guard<std::mutex> g(m_.ear_lock_);
    auto next_interval = [&] {
      const double u = ((m_.art_gen_() >> 11) + 1) * (1.0 / 9007199254740993.0);
      return -std::log(u) * d.rate / d.cfg.artifact_rate;
    };
    if (artifacts && m_.art_next_ < 0) m_.art_next_ = next_interval();
    for (int f = 0; f < frames; ++f) {
      const double x1 = n_da > 0 ? da[f * n_da] : 0.0;
      const double x2 = n_da > 1 ? da[f * n_da + 1] : 0.0;
      const double p = eng_.linear(x1, x2);
      level_ += a * (p * p - level_);
      dp_ring_[dp_pos_] = dp_source(d, p, level_);
      int out = dp_pos_ + 1;
      if (out == ring) out = 0;
      const double e_dp = dp_ring_[out];
      dp_pos_ = out;
      const double e_r = eng_.emission(te_drive(d, p) + sf_drive(d, p, level_));
      double y = p + e_dp + e_r;
      if (d.noise_sigma > 0) y += d.noise_sigma * m_.gaussian();
      if (artifacts) {
        m_.art_next_ -= 1;
        while (m_.art_next_ < 0) {
          m_.bursts_.push_back({0, d.cfg.artifact_peak * 1e-3});
          m_.art_next_ += next_interval();
        }
      }
      if (!m_.bursts_.empty()) {
        for (auto& b : m_.bursts_) {
          const double t = b.first - burst_len / 2;
          const double env = std::sin(M_PI * b.first / burst_len);
          y += b.second * env * env * std::cos(2 * M_PI * 200 * t / d.rate);
          ++b.first;
        }
        std::erase_if(m_.bursts_, [&](const auto& b) { return b.first > burst_len; });
      }
      if (peaked) {
        // Transposed direct form II.
        const double o = d.mic[0] * y + mic_z_[0];
        mic_z_[0] = d.mic[1] * y - d.mic[3] * o + mic_z_[1];
        mic_z_[1] = d.mic[2] * y - d.mic[4] * o;
        y = o;
      }
      double* row = ad + static_cast<size_t>(f) * n_ad;
      row[0] = sens * y;
      for (int c = 1; c < n_ad; ++c) row[c] = 0;
    }
    m_.level_ = level_;
  }

 private:
  model& m_;
  std::shared_ptr<const design> d_;
  engine eng_;
  std::vector<double> dp_ring_;
  int dp_pos_ = 0;
  double mic_z_[2] = {0, 0};
  double level_;  // the level estimate, from where the last stream left it
};

model::model() : model(config()) {}

model::model(const config& cfg, int filter_delay)
    : next_cfg_(cfg), next_half_(filter_delay), design_(make_design(cfg, 48000, filter_delay)) {}

model::~model() = default;

void model::configure(const config& cfg, int filter_delay) {
  std::lock_guard<std::mutex> g(lock_);
  next_cfg_ = cfg;
  next_half_ = filter_delay;
}

config model::pending() const {
  std::lock_guard<std::mutex> g(lock_);
  return next_cfg_;
}

std::shared_ptr<const design> model::current() const {
  std::lock_guard<std::mutex> g(lock_);
  return design_;
}

// The design of the pending settings at this rate, made anew only when something changed.
std::shared_ptr<const design> model::design_for(double rate) {
  config cfg;
  int half;
  std::shared_ptr<const design> d;
  {
    std::lock_guard<std::mutex> g(lock_);
    cfg = next_cfg_;
    half = next_half_;
    d = design_;
  }
  if (!d || !(d->cfg == cfg) || d->rate != rate || d->half != half) d = make_design(cfg, rate, half);
  std::lock_guard<std::mutex> g(lock_);
  design_ = d;
  return d;
}

std::unique_ptr<vcard::analog_stream> model::open_stream(double rate, const vcard::converters&) {
  std::shared_ptr<const design> d = design_for(rate);
  double level;
  {
    std::lock_guard<std::mutex> g(ear_lock_);
    if (!seeded_ || seeded_with_ != d->cfg.seed) {
      noise_gen_.seed(d->cfg.seed);
      art_gen_.seed(d->cfg.seed ^ 0x5bd1e995u);
      seeded_ = true;
      seeded_with_ = d->cfg.seed;
      have_spare_ = false;
      art_next_ = -1;
      bursts_.clear();
    }
    level = level_;
  }
  // Built outside the lock: a device that runs meanwhile is not held up.
  return std::make_unique<stream>(*this, d, level);
}

double model::gaussian() {
  if (have_spare_) {
    have_spare_ = false;
    return spare_;
  }
  double u, v, s;
  do {
    u = (noise_gen_() >> 11) * (2.0 / 9007199254740992.0) - 1;
    v = (noise_gen_() >> 11) * (2.0 / 9007199254740992.0) - 1;
    s = u * u + v * v;
  } while (s >= 1 || s == 0);
  const double m = std::sqrt(-2 * std::log(s) / s);
  spare_ = v * m;
  have_spare_ = true;
  return u * m;
}

steady_state model::truth(const double* da, int n_da, int frames) const {
  std::shared_ptr<const design> d = current();
  return compute_steady_state(*d, da, n_da, frames);
}

std::complex<double> model::response(int s, double f) const {
  std::shared_ptr<const design> d = current();
  return thevenin_pressure(s, f, d->cfg) * converter_response(d->conv_taps, f, d->rate);
}

}  // namespace plat::probe
