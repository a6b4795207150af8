// The probe's own complex FFT (radix 2, in place). The probe sits below every other
// library, so it carries this small transform itself; it serves the filter design at
// each change of settings, the block convolution of the running model and the truth.
#pragma once
#include <cmath>
#include <complex>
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
    rev_.assign(n > 0 ? n : 0, 0);
    tw_.resize(n > 1 ? n / 2 : 0);
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    for (int i = 0; i < n; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b)
        if (i & (1 << b)) r |= 1 << (bits - 1 - b);
      rev_[i] = r;
    }
    for (int i = 0; i < n / 2; ++i) {
      double a = -2.0 * M_PI * i / n;
      tw_[i] = std::complex<T>(static_cast<T>(std::cos(a)), static_cast<T>(std::sin(a)));
    }
  }
  // Forward transform X[k] = sum x[n] e^{-j 2 pi k n / N}; inverse without the 1/N.
  void forward(std::complex<T>* x) const { run(x, false); }
  void inverse(std::complex<T>* x) const { run(x, true); }

 private:
  void run(std::complex<T>* x, bool inv) const {
    const int n = n_;
    for (int i = 0; i < n; ++i)
      if (i < rev_[i]) std::swap(x[i], x[rev_[i]]);
    const T sign = inv ? T(-1) : T(1);
    T* d = reinterpret_cast<T*>(x);
    for (int len = 2; len <= n; len <<= 1) {
      const int half = len / 2, step = n / len;
      for (int i = 0; i < n; i += len)
        for (int j = 0; j < half; ++j) {
          const T wr = tw_[j * step].real(), wi = sign * tw_[j * step].imag();
          T* a = d + 2 * (i + j);
          T* b = d + 2 * (i + j + half);
          const T vr = b[0] * wr - b[1] * wi, vi = b[0] * wi + b[1] * wr;
          b[0] = a[0] - vr;
          b[1] = a[1] - vi;
          a[0] += vr;
          a[1] += vi;
        }
    }
  }
  int n_ = 0;
  std::vector<int> rev_;
  std::vector<std::complex<T>> tw_;
};

inline bool is_power_of_two(int n) { return n > 0 && (n & (n - 1)) == 0; }

}  // namespace plat::probe
