// Bilinear-transform design of Bessel and Butterworth filters, and the periodic Butterworth
// filter of whole records.
#include "dsp/iir.h"

#include <cmath>
#include <cstdint>
#include <cstring>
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

// p = p * q, with p of np values and q of nq; the product has np + nq - 1 values. Goes through
// a zeroed temporary, so q may alias p.
void poly_multiply(std::vector<double>& p, const std::vector<double>& q) {
  std::vector<double> r(p.size() + q.size() - 1, 0.0);
  for (size_t i = 0; i < p.size(); ++i)
    for (size_t j = 0; j < q.size(); ++j) r[i + j] += p[i] * q[j];
  p = r;
}

// One low or high pass of the given prototype poles at cutoff fc (units of Nyquist).
void design(const std::vector<double>& proto, int order, double fc, bool high,
            std::vector<double>& b, std::vector<double>& a) {
  double w = std::tan(pi * fc / 2.0);  // pre-warp
  b.assign(1, 1.0);
  a.assign(1, 1.0);
  for (int k = 0; k + 1 < order; k += 2) {
    double sigma = proto[k] * w, omega = proto[k + 1] * w;
    double m = sigma * sigma + omega * omega;
    poly_multiply(a, {1.0 - 2.0 * sigma + m, 2.0 * (m - 1.0), 1.0 + 2.0 * sigma + m});
    poly_multiply(b, {m, high ? -2.0 * m : 2.0 * m, m});
  }
  if (order % 2) {
    double x = proto[order - 1] * w;
    poly_multiply(a, {x - 1.0, x + 1.0});
    poly_multiply(b, {x, high ? -x : x});
  }
  double a0 = a[0];
  for (double& v : a) v /= a0;
  for (double& v : b) v /= a0;
  // Unit gain at DC for a low pass, at the Nyquist frequency for a high pass.
  double sb = 0, sa = 0, sign = 1;
  for (size_t i = 0; i < b.size(); ++i) {
    sb += sign * b[i];
    sa += sign * a[i];
    if (high) sign = -sign;
  }
  double gain = sb / sa;
  for (double& v : b) v /= gain;
}

int design_filter(const std::vector<double>& proto, const float* cutoffs, float* b_out,
                  float* a_out, int order, int mode) {
  std::vector<double> b, a;
  switch (mode) {
    case iir_low_pass:
    case iir_high_pass:
      design(proto, order, cutoffs[0], mode == iir_high_pass, b, a);
      break;
    case iir_band_pass: {
      std::vector<double> bl, al;
      design(proto, order, cutoffs[0], true, b, a);
      design(proto, order, cutoffs[1], false, bl, al);
      poly_multiply(b, bl);
      poly_multiply(a, al);
      break;
    }
    case iir_band_stop: {
      // Low pass at the lower edge in parallel with a high pass at the upper edge.
      std::vector<double> bl, al, bh, ah;
      design(proto, order, cutoffs[0], false, bl, al);
      design(proto, order, cutoffs[1], true, bh, ah);
      a = al;
      poly_multiply(a, ah);
      b = bl;
      poly_multiply(b, ah);
      std::vector<double> t = al;
      poly_multiply(t, bh);
      for (size_t i = 0; i < b.size(); ++i) b[i] += t[i];
      break;
    }
    default:
      return 0;
  }
  for (size_t i = 0; i < b.size(); ++i) {
    b_out[i] = static_cast<float>(b[i]);
    a_out[i] = static_cast<float>(a[i]);
  }
  return order;
}

bool mode_ok(int mode) { return mode >= iir_low_pass && mode <= iir_band_stop; }

}  // namespace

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
