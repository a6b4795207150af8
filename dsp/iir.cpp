// Bilinear-transform design of Bessel and Butterworth filters, and the periodic Butterworth
// filter of whole records.
#include "dsp/iir.h"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;

// Bessel prototype poles, orders 1 to 16, order after order: the roots of the reverse Bessel
// polynomial theta_n(s) divided by theta_n(0)^(1/n), theta_n(0) = (2n)! / (2^n n!), so that
// the product of the pole magnitudes is 1 (both poles of order 2 lie on the unit circle).
// Pairs as (real, imaginary > 0) in order of decreasing imaginary part, the real pole last.
const double bessel_table[136] = {
    // 1
    -1,
    // 2
    -0.86602540378443882, 0.49999999999999983,
    // 3
    -0.74564038584807646, 0.71136662497283509,
    -0.94160002653320751,
    // 4
    -0.6572111716718837, 0.83016143500487372,
    -0.90475879678824389, 0.27091873300387614,
    // 5
    -0.59057594461191931, 0.90720675645745585,
    -0.85155361936883556, 0.4427174639443292,
    -0.92644207738776718,
    // 6
    -0.53855268166931314, 0.96168768819542771,
    -0.79965418583282355, 0.56217173469374071,
    -0.90939068304723136, 0.18569643967928545,
    // 7
    -0.49669172566723463, 1.0025085084544192,
    -0.75273554340931548, 0.65046963055226725,
    -0.88000293415233011, 0.32166527623075208,
    -0.91948715564905004,
    // 8
    -0.46217404125321288, 1.0343886811269039,
    -0.7111381808485302, 0.71865173141086514,
    -0.84732508023601505, 0.42590175382728845,
    -0.90968315466531191, 0.14124379766719303,
    // 9
    -0.43314155615536104, 1.0600736701359283,
    -0.67436226868550331, 0.77305462126915658,
    -0.81480211122679835, 0.50858156896317508,
    -0.8911217017079367, 0.25265809345811635,
    -0.91549577974974861,
    // 10
    -0.40832207328686743, 1.0812748428191175,
    -0.64175138669891074, 0.81758361671909507,
    -0.78376944130996373, 0.57591475385031465,
    -0.86884596412816117, 0.34300082337581622,
    -0.90913473209020634, 0.11395831373404997,
    // 11
    -0.38681495100550756, 1.0991174667631038,
    -0.61268715549151864, 0.85478138933144132,
    -0.75469389347178617, 0.63191500507258713,
    -0.84530440147067454, 0.41786969177891625,
    -0.89636567057420036, 0.20804803750923745,
    -0.91290672444940912,
    // 12
    -0.36796400855264344, 1.1143735756415409,
    -0.58663693218624513, 0.8863772751319946,
    -0.72766816153745273, 0.67929611787566035,
    -0.82172969400362228, 0.48102121151120381,
    -0.8802534341859608, 0.28717795036157373,
    -0.90844782342051122, 0.095506365192683088,
    // 13
    -0.35127923233900127, 1.1275915483177028,
    -0.56315598424330504, 0.91359003383236292,
    -0.70262346756919758, 0.7199611890168599,
    -0.79874606924833313, 0.53507521206521957,
    -0.86250941981081763, 0.35474137308629561,
    -0.89913146657877596, 0.17683429563091416,
    -0.91109146660690676,
    // 14
    -0.33638682249019097, 1.1391722978398289,
    -0.54187667751285007, 0.93730436835214193,
    -0.67942564249794701, 0.75528573050958026,
    -0.77665913874113401, 0.58191706770986573,
    -0.84411991609091075, 0.41316538261224306,
    -0.88695066750086671, 0.24700791776282785,
    -0.90779321388336254, 0.082196399528790182,
    // 15
    -0.32299630597678153, 1.1494161545837014,
    -0.52249540696251628, 0.95817872610870392,
    -0.65791965931836049, 0.78628955036356973,
    -0.75560271688270242, 0.62293963590536061,
    -0.82566314526336748, 0.46423487527845925,
    -0.87312646228744306, 0.30823524695526794,
    -0.90069816937031943, 0.15376811977521238,
    -0.90974823660539894,
    // 16
    -0.31087827556431258, 1.1585528411995383,
    -0.50476064443891, 0.97671374777373654,
    -0.63795025146716977, 0.81374535374673185,
    -0.73561663027060764, 0.65919508776323554,
    -0.80747902978791997, 0.50929337505878802,
    -0.85842642283598647, 0.36216972744037862,
    -0.89117230752437804, 0.21670896546501858,
    -0.90720995949900007, 0.072142113063992652,
};

using poly = std::vector<double>;

// p = p * q, with p of np values and q of nq; the product has np + nq - 1 values. Goes through
// a zeroed temporary, so q may alias p.
void poly_multiply(poly& p, const poly& q) {
  poly r(p.size() + q.size() - 1, 0.0);
  for (size_t i = 0; i < p.size(); ++i)
    for (size_t j = 0; j < q.size(); ++j) r[i + j] += p[i] * q[j];
  p = r;
}

// One low or high pass of the given prototype poles at cutoff fc (units of Nyquist), as its
// sections: one per conjugate pair, then one for the real pole of an odd order. Each section
// has a[0] = 1 and unit gain at DC (low pass) or at the Nyquist frequency (high pass) in
// closed form, so that the gain of the whole is 1 however small the sums of its expanded
// coefficients become.
std::vector<iir_stage> design(const poly& proto, int order, double fc, bool high) {
  const double w = std::tan(pi * fc / 2.0);  // pre-warp
  std::vector<iir_stage> out;
  for (int k = 0; k + 1 < order; k += 2) {
    const double sigma = proto[k] * w, omega = proto[k + 1] * w;
    const double m = sigma * sigma + omega * omega;
    const double a0 = 1.0 - 2.0 * sigma + m;
    // b = (m, +-2m, m) / a0; a high pass has gain m at the Nyquist frequency.
    const double g = high ? 1.0 / a0 : m / a0;
    out.push_back({{g, high ? -2.0 * g : 2.0 * g, g},
                   {1.0, 2.0 * (m - 1.0) / a0, (1.0 + 2.0 * sigma + m) / a0}});
  }
  if (order % 2) {
    const double x = proto[order - 1] * w;
    // b = (x, +-x) / (x - 1); a high pass has gain -x at the Nyquist frequency.
    const double g = high ? 1.0 / (1.0 - x) : x / (x - 1.0);
    out.push_back({{g, high ? -g : g}, {1.0, (x + 1.0) / (x - 1.0)}});
  }
  return out;
}

void expand(const std::vector<iir_stage>& stages, poly& b, poly& a) {
  b.assign(1, 1.0);
  a.assign(1, 1.0);
  for (const iir_stage& s : stages) {
    poly_multiply(b, s.b);
    poly_multiply(a, s.a);
  }
}

// Every root of sum a[i] z^-i (a[0] != 0) lies inside the circle of radius 1 - 1e-9: the
// step-down of the Schur-Cohn test on the polynomial with its roots scaled up by that radius.
// Holds a margin against rounding of the coefficients that run.
bool poles_inside(const poly& a) {
  constexpr long double radius = 1.0L - 1e-9L;
  std::vector<long double> c(a.size());
  long double scale = 1;
  for (size_t i = 0; i < a.size(); ++i, scale /= radius) c[i] = a[i] * scale;
  for (size_t m = c.size() - 1; m >= 1; --m) {
    const long double k = c[m] / c[0];
    if (!(std::fabs(k) < 1.0L)) return false;  // NaN too
    std::vector<long double> t(m);
    for (size_t i = 0; i < m; ++i) t[i] = c[i] - k * c[m - i];
    c.swap(t);
  }
  return true;
}

bool finite(const poly& p) {
  for (double v : p)
    if (!std::isfinite(v)) return false;
  return true;
}

bool runs_stably(const iir_structure& s) {
  for (const auto& branch : s.branches)
    for (const iir_stage& st : branch)
      if (!finite(st.b) || !finite(st.a) || !poles_inside(st.a)) return false;
  return true;
}

// Floats hold the coefficients: every value within the float range, and none lost to
// underflow beyond the float precision of the largest (a value below the smallest normal float
// that matters to the polynomial, or a polynomial that vanishes altogether).
bool held_in_floats(const poly& p) {
  double top = 0;
  for (double v : p) {
    if (!(std::fabs(v) <= std::numeric_limits<float>::max())) return false;  // NaN too
    top = std::max(top, std::fabs(v));
  }
  if (top < std::numeric_limits<float>::min()) return false;
  for (double v : p)
    if (std::fabs(v) < std::numeric_limits<float>::min() && std::fabs(v) > 0x1p-24 * top)
      return false;
  return true;
}

// The last designs made, newest last: their float coefficients and the sections they came
// from, so that the transfer layer, which is handed only the coefficients, runs the sections.
struct design_record {
  std::vector<float> b, a;
  iir_structure run;
};
constexpr size_t designs_kept = 8;
std::mutex designs_lock;
std::vector<design_record> designs;

void remember(const float* b, const float* a, size_t count, const iir_structure& run) {
  std::lock_guard<std::mutex> hold(designs_lock);
  if (designs.size() == designs_kept) designs.erase(designs.begin());
  designs.push_back({std::vector<float>(b, b + count), std::vector<float>(a, a + count), run});
}

int design_filter(const poly& proto, const float* cutoffs, float* b_out, float* a_out, int order,
                  int mode) {
  poly b, a;
  iir_structure run;
  switch (mode) {
    case iir_low_pass:
    case iir_high_pass:
      run.branches.push_back(design(proto, order, cutoffs[0], mode == iir_high_pass));
      expand(run.branches[0], b, a);
      break;
    case iir_band_pass: {
      // A high pass at the lower edge, then a low pass at the upper one.
      std::vector<iir_stage> stages = design(proto, order, cutoffs[0], true);
      for (iir_stage& s : design(proto, order, cutoffs[1], false)) stages.push_back(s);
      run.branches.push_back(stages);
      expand(stages, b, a);
      break;
    }
    case iir_band_stop: {
      // A low pass at the lower edge in parallel with a high pass at the upper edge.
      run.branches.push_back(design(proto, order, cutoffs[0], false));
      run.branches.push_back(design(proto, order, cutoffs[1], true));
      poly bl, al, bh, ah;
      expand(run.branches[0], bl, al);
      expand(run.branches[1], bh, ah);
      a = al;
      poly_multiply(a, ah);
      b = bl;
      poly_multiply(b, ah);
      poly t = al;
      poly_multiply(t, bh);
      for (size_t i = 0; i < b.size(); ++i) b[i] += t[i];
      break;
    }
    default:
      return 0;
  }
  if (!runs_stably(run) || !held_in_floats(b) || !held_in_floats(a)) return 0;
  for (size_t i = 0; i < b.size(); ++i) {
    b_out[i] = static_cast<float>(b[i]);
    a_out[i] = static_cast<float>(a[i]);
  }
  remember(b_out, a_out, b.size(), run);
  return order;
}

bool mode_ok(int mode) { return mode >= iir_low_pass && mode <= iir_band_stop; }

// The stages of one cascade over a block, in place, each in transposed direct form with its
// own state (order values).
void run_stage(const iir_stage& s, double* z, double* x, int len) {
  const double* b = s.b.data();
  const double* a = s.a.data();
  switch (s.order()) {
    case 0:
      for (int i = 0; i < len; ++i) x[i] *= b[0];
      return;
    case 1: {
      const double b0 = b[0], b1 = b[1], a1 = a[1];
      double z0 = z[0];
      for (int i = 0; i < len; ++i) {
        const double in = x[i], y = b0 * in + z0;
        z0 = b1 * in - a1 * y;
        x[i] = y;
      }
      z[0] = z0;
      return;
    }
    case 2: {
      const double b0 = b[0], b1 = b[1], b2 = b[2], a1 = a[1], a2 = a[2];
      double z0 = z[0], z1 = z[1];
      for (int i = 0; i < len; ++i) {
        const double in = x[i], y = b0 * in + z0;
        z0 = b1 * in - a1 * y + z1;
        z1 = b2 * in - a2 * y;
        x[i] = y;
      }
      z[0] = z0;
      z[1] = z1;
      return;
    }
    default: {
      const int m = s.order();
      for (int i = 0; i < len; ++i) {
        const double in = x[i], y = b[0] * in + z[0];
        for (int k = 0; k + 1 < m; ++k) z[k] = b[k + 1] * in + z[k + 1] - a[k + 1] * y;
        z[m - 1] = b[m] * in - a[m] * y;
        x[i] = y;
      }
    }
  }
}

// A cascade of K second-order sections and, when odd, a first-order one last (the designs'
// shape), sample by sample through all of them: the sections' recursions are independent
// chains that the processor overlaps, where one section after another would wait on each in
// turn. State and coefficients stay in registers.
template <int K, bool odd>
void run_sections(const iir_stage* st, double* z, double* x, int len) {
  double b0[K], b1[K], b2[K], a1[K], a2[K], s1[K], s2[K];
  for (int k = 0; k < K; ++k) {
    b0[k] = st[k].b[0];
    b1[k] = st[k].b[1];
    b2[k] = st[k].b[2];
    a1[k] = st[k].a[1];
    a2[k] = st[k].a[2];
    s1[k] = z[2 * k];
    s2[k] = z[2 * k + 1];
  }
  const double c0 = odd ? st[K].b[0] : 0, c1 = odd ? st[K].b[1] : 0, d1 = odd ? st[K].a[1] : 0;
  double t = odd ? z[2 * K] : 0;
  for (int i = 0; i < len; ++i) {
    double v = x[i];
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) {
      const double y = b0[k] * v + s1[k];
      s1[k] = b1[k] * v - a1[k] * y + s2[k];
      s2[k] = b2[k] * v - a2[k] * y;
      v = y;
    }
    if (odd) {
      const double y = c0 * v + t;
      t = c1 * v - d1 * y;
      v = y;
    }
    x[i] = v;
  }
  for (int k = 0; k < K; ++k) {
    z[2 * k] = s1[k];
    z[2 * k + 1] = s2[k];
  }
  if (odd) z[2 * K] = t;
}

using sections_fn = void (*)(const iir_stage*, double*, double*, int);
template <int... K>
constexpr std::array<sections_fn, sizeof...(K)> sections_table(bool odd,
                                                                std::integer_sequence<int, K...>) {
  return odd ? std::array<sections_fn, sizeof...(K)>{run_sections<K, true>...}
             : std::array<sections_fn, sizeof...(K)>{run_sections<K, false>...};
}
constexpr int max_sections = 6;  // order 12; higher orders run one stage after another
constexpr auto even_sections = sections_table(false, std::make_integer_sequence<int, max_sections + 1>{});
constexpr auto odd_sections = sections_table(true, std::make_integer_sequence<int, max_sections + 1>{});

double* run_cascade(const std::vector<iir_stage>& stages, double* state, double* x, int len) {
  const int n = static_cast<int>(stages.size());
  const bool odd = n > 0 && stages.back().order() == 1;
  const int pairs = odd ? n - 1 : n;
  bool sections = pairs <= max_sections;
  for (int k = 0; k < pairs && sections; ++k) sections = stages[k].order() == 2;
  if (sections && n > 0) {
    (odd ? odd_sections : even_sections)[pairs](stages.data(), state, x, len);
    return state + 2 * pairs + (odd ? 1 : 0);
  }
  for (const iir_stage& s : stages) {
    run_stage(s, state, x, len);
    state += s.order();
  }
  return state;
}

}  // namespace

int iir_structure::state_size() const {
  int n = 0;
  for (const auto& branch : branches)
    for (const iir_stage& s : branch) n += s.order();
  return n;
}

bool iir_runnable(const float* b, const float* a, int count, iir_structure& out) {
  out.branches.clear();
  if (count < 1) return false;
  {
    std::lock_guard<std::mutex> hold(designs_lock);
    for (auto d = designs.rbegin(); d != designs.rend(); ++d) {
      if (d->b.size() != static_cast<size_t>(count)) continue;
      if (!std::equal(b, b + count, d->b.begin())) continue;
      if (!std::equal(a + 1, a + count, d->a.begin() + 1)) continue;  // a[0] is taken as 1
      out = d->run;
      return true;
    }
  }
  iir_stage s{poly(b, b + count), poly(a, a + count)};
  s.a[0] = 1.0;
  out.branches.push_back({s});
  if (runs_stably(out)) return true;
  out.branches.clear();
  return false;
}

void iir_run(const iir_structure& s, double* state, double* x, double* scratch, int len) {
  if (s.branches.empty()) return;
  if (s.branches.size() == 1) {
    run_cascade(s.branches[0], state, x, len);
    return;
  }
  // A band stop's two branches, each from the same input, the outputs added.
  std::copy(x, x + len, scratch);
  state = run_cascade(s.branches[0], state, x, len);
  run_cascade(s.branches[1], state, scratch, len);
  for (int i = 0; i < len; ++i) x[i] += scratch[i];
}

const double* bessel_prototype(int order) {
  if (order < 1 || order > 16) return nullptr;
  return bessel_table + (order - 1) * order / 2;
}

int iir_bessel(const float* cutoffs, float* b, float* a, int order, int mode) {
  if (cutoffs[0] < 0.0013f) return 0;  // equality passes
  const double* poles = bessel_prototype(order);
  if (!poles || !mode_ok(mode)) return 0;
  return design_filter(std::vector<double>(poles, poles + order), cutoffs, b, a, order, mode);
}

int iir_butter(const float* cutoffs, float* b, float* a, int order, int mode) {
  if (cutoffs[0] < 1e-6f) return 0;  // equality passes
  if (order < 1 || !mode_ok(mode)) return 0;
  std::vector<double> poles(order);
  for (int k = 0; k < order / 2; ++k) {
    double theta = pi * (2 * k + 1) / (2.0 * order);
    poles[2 * k] = -std::sin(theta);
    poles[2 * k + 1] = std::cos(theta);
  }
  if (order % 2) poles[order - 1] = -1.0;
  return design_filter(poles, cutoffs, b, a, order, mode);
}

int butter_filter_periodic(float* x, int count, double fc, int order, int high_pass) {
  if (order <= 1 || !(fc > 0.0) || count <= 0) return 0;
  int n = order & ~1;
  double k = std::tan(pi * fc), k2 = k * k;
  for (int i = 0; i < n / 2; ++i) {
    double c = std::sin((i + 0.5) * pi / n);
    double d = 2.0 * k * c;
    double f = 1.0 + d + k2;
    double b0 = (high_pass ? 1.0 : k2) / f, b1 = (high_pass ? -2.0 : 2.0 * k2) / f, b2 = b0;
    double a1 = 2.0 * (k2 - 1.0) / f, a2 = (1.0 - d + k2) / f;
    // The first pass only settles the state (the last two inputs and outputs), so that the
    // second, which writes, starts as if the record had been playing before.
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    auto step = [&](double in) {
      double y = b0 * in + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = in;
      y2 = y1;
      y1 = y;
      return y;
    };
    for (int t = 0; t < count; ++t) step(x[t]);
    for (int t = 0; t < count; ++t) x[t] = static_cast<float>(step(x[t]));
  }
  return count;
}

void int_to_float(void* data, int count) {
  auto* p = static_cast<unsigned char*>(data);
  for (int i = 0; i < count; ++i, p += 4) {
    int32_t v;
    std::memcpy(&v, p, 4);
    float f = static_cast<float>(v);
    std::memcpy(p, &f, 4);
  }
}

void float_to_int(void* data, int count) {
  auto* p = static_cast<unsigned char*>(data);
  for (int i = 0; i < count; ++i, p += 4) {
    float f;
    std::memcpy(&f, p, 4);
    int32_t v;
    if (!(f == f))
      v = 0;
    else if (f >= 2147483648.0f)
      v = INT32_MAX;
    else if (f <= -2147483648.0f)
      v = INT32_MIN;
    else
      v = static_cast<int32_t>(f);  // truncates toward zero
    std::memcpy(p, &v, 4);
  }
}
