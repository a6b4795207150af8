// The probe's own complex FFT (radix 2). The probe sits below every other library, so it
// carries this small transform itself; it serves the filter design at each change of
// settings, the block convolution of the running model and the truth. The running model
// transforms a few hundred points per block, so the butterflies work on split real and
// imaginary arrays, four at a time for single precision.
#pragma once
#include <cmath>
#include <complex>
#include <cstring>
#include <type_traits>
#include <vector>

namespace plat::probe {

template <class T>
class fft {
 public:
  explicit fft(int n = 0) { resize(n); }
  int size() const { return n_; }
  // n must be a power of two (1 or more).
  void resize(int n) {
    n_ = n;
    swaps_.clear();
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    for (int i = 0; i < n; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b)
        if (i & (1 << b)) r |= 1 << (bits - 1 - b);
      if (i < r) swaps_.push_back({i, r});
    }
    // Twiddles of every stage, one after the other: stage len holds e^{-j 2 pi k / len}
    // for k < len / 2, starting at offset len / 2 - 1.
    wr_.assign(n > 1 ? n : 1, T(0));
    wi_.assign(n > 1 ? n : 1, T(0));
    for (int len = 2; len <= n; len <<= 1)
      for (int k = 0; k < len / 2; ++k) {
        const double a = -2.0 * M_PI * k / len;
        wr_[len / 2 - 1 + k] = static_cast<T>(std::cos(a));
        wi_[len / 2 - 1 + k] = static_cast<T>(std::sin(a));
      }
    re_.assign(n, T(0));
    im_.assign(n, T(0));
  }
  // Forward transform X[k] = sum x[n] e^{-j 2 pi k n / N}; inverse without the 1/N.
  void forward(std::complex<T>* x) { run(x, false); }
  void inverse(std::complex<T>* x) { run(x, true); }

 private:
  typedef float lanes __attribute__((vector_size(16)));

  void run(std::complex<T>* x, bool inv) {
    const int n = n_;
    T* re = re_.data();
    T* im = im_.data();
    // The inverse is the forward transform of the conjugate, conjugated.
    for (int i = 0; i < n; ++i) {
      re[i] = x[i].real();
      im[i] = inv ? -x[i].imag() : x[i].imag();
    }
    for (const auto& s : swaps_) {
      std::swap(re[s.first], re[s.second]);
      std::swap(im[s.first], im[s.second]);
    }
    int first = 2;
    if (n >= 4) {
      // The first two stages at once: twiddles 1 and -j need no multiplication.
      for (int i = 0; i < n; i += 4) {
        const T br0 = re[i] + re[i + 1], bi0 = im[i] + im[i + 1];
        const T cr = re[i] - re[i + 1], ci = im[i] - im[i + 1];
        const T dr = re[i + 2] + re[i + 3], di = im[i + 2] + im[i + 3];
        const T er = re[i + 2] - re[i + 3], ei = im[i + 2] - im[i + 3];
        re[i] = br0 + dr;
        im[i] = bi0 + di;
        re[i + 2] = br0 - dr;
        im[i + 2] = bi0 - di;
        re[i + 1] = cr + ei;
        im[i + 1] = ci - er;
        re[i + 3] = cr - ei;
        im[i + 3] = ci + er;
      }
      first = 8;
    }
    for (int len = first; len <= n; len <<= 1) {
      const int half = len / 2;
      const T* wr = wr_.data() + half - 1;
      const T* wi = wi_.data() + half - 1;
      for (int i = 0; i < n; i += len) {
        T* ar = re + i;
        T* ai = im + i;
        T* br = re + i + half;
        T* bi = im + i + half;
        int k = 0;
        if constexpr (std::is_same_v<T, float>) {
          for (; k + 4 <= half; k += 4) {
            lanes xr, xi, yr, yi, cr, ci;
            std::memcpy(&xr, ar + k, 16);
            std::memcpy(&xi, ai + k, 16);
            std::memcpy(&yr, br + k, 16);
            std::memcpy(&yi, bi + k, 16);
            std::memcpy(&cr, wr + k, 16);
            std::memcpy(&ci, wi + k, 16);
            const lanes vr = yr * cr - yi * ci, vi = yr * ci + yi * cr;
            const lanes or0 = xr + vr, oi0 = xi + vi, or1 = xr - vr, oi1 = xi - vi;
            std::memcpy(ar + k, &or0, 16);
            std::memcpy(ai + k, &oi0, 16);
            std::memcpy(br + k, &or1, 16);
            std::memcpy(bi + k, &oi1, 16);
          }
        }
        for (; k < half; ++k) {
          const T vr = br[k] * wr[k] - bi[k] * wi[k], vi = br[k] * wi[k] + bi[k] * wr[k];
          br[k] = ar[k] - vr;
          bi[k] = ai[k] - vi;
          ar[k] += vr;
          ai[k] += vi;
        }
      }
    }
    for (int i = 0; i < n; ++i) x[i] = std::complex<T>(re[i], inv ? -im[i] : im[i]);
  }

  int n_ = 0;
  std::vector<std::pair<int, int>> swaps_;
  std::vector<T> wr_, wi_, re_, im_;
};

inline bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace plat::probe
