#include "dsp/fft.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "dsp/fft_kernels.h"

namespace {

constexpr double pi = 3.14159265358979323846;
const double eps = std::ldexp(1.0, -24);  // single-precision unit round-off

std::vector<float> buffer(std::initializer_list<float> x) {
  std::vector<float> b(x);
  b.resize(b.size() + 2, 0.0f);
  return b;
}

// Every test runs on the portable code and on the AVX2 code (where the processor has it),
// which serves 64 to 65536 points.
class Fft : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (fft_use_vector_code(GetParam()) != GetParam())
      GTEST_SKIP() << "this processor has no AVX2 and FMA";
  }
  void TearDown() override { fft_use_vector_code(true); }
};

TEST_P(Fft, SmallSizesLayout) {
  auto b = buffer({3.0f, 5.0f});
  fast(b.data(), 2);
  EXPECT_EQ(b, (std::vector<float>{8.0f, 0.0f, -2.0f, 0.0f}));

  // x = (x0, x1, x2, x3): bin 1 = (x0 - x2) + j (x3 - x1), Nyquist x0 - x1 + x2 - x3.
  b = buffer({1.0f, 2.0f, 4.0f, 8.0f});
  fast(b.data(), 4);
  EXPECT_EQ(b, (std::vector<float>{15.0f, 0.0f, -3.0f, 6.0f, -5.0f, 0.0f}));
}

TEST_P(Fft, ImpulseCosineAndSine) {
  for (int n : {2, 8, 32, 64, 512, 2048, 16384}) {
    std::vector<float> b(n + 2, 0.0f);
    b[0] = 1.0f;
    fast(b.data(), n);
    for (int k = 0; k <= n / 2; ++k) {
      ASSERT_EQ(b[2 * k], 1.0f) << n << " bin " << k;
      ASSERT_EQ(b[2 * k + 1], 0.0f) << n << " bin " << k;
    }
    if (n < 4) continue;
    for (int sine = 0; sine < 2; ++sine) {
      for (int t = 0; t < n; ++t)
        b[t] = static_cast<float>(sine ? std::sin(2 * pi * t / n) : std::cos(2 * pi * t / n));
      fast(b.data(), n);
      int peak = sine ? 3 : 2;
      EXPECT_NEAR(b[peak], sine ? -n / 2.0 : n / 2.0, n * 1e-6) << n;
      for (int i = 0; i < n + 2; ++i) {
        if (i != peak) {
          EXPECT_NEAR(b[i], 0.0, n * 1e-6) << n << " element " << i;
        }
      }
    }
  }
}

// Against FFTW in double precision, for every power of two from 2 to 65536 (and two beyond,
// where the twiddle and exchange tables give way to computing as it goes), forward on a
// random record and inverse on a random spectrum, within single-precision rounding:
// |error| <= 4 eps (log2 n + 1) times the root of the input's energy.
TEST_P(Fft, AgainstFftwForEveryPowerOfTwo) {
  std::mt19937 gen(20260303);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (int m = 1; m <= 18; ++m) {
    int n = 1 << m;
    SCOPED_TRACE(n);
    std::vector<double> x(n);
    std::vector<fftw_complex> spectrum(n / 2 + 1);

    // Forward.
    std::vector<float> b(n + 2);
    double energy = 0;
    for (int i = 0; i < n; ++i) {
      b[i] = u(gen);
      x[i] = b[i];
      energy += x[i] * x[i];
    }
    b[n] = 1e30f;  // scratch before the transform
    b[n + 1] = -7.0f;
    fftw_plan p = fftw_plan_dft_r2c_1d(n, x.data(), spectrum.data(), FFTW_ESTIMATE);
    fftw_execute(p);
    fftw_destroy_plan(p);
    fast(b.data(), n);
    double bound = 4 * eps * (m + 1) * std::sqrt(energy), worst = 0;
    for (int k = 0; k <= n / 2; ++k)
      worst = std::max(worst, std::hypot(b[2 * k] - spectrum[k][0], b[2 * k + 1] - spectrum[k][1]));
    EXPECT_LE(worst, bound);
    EXPECT_EQ(b[1], 0.0f);
    EXPECT_EQ(b[n + 1], 0.0f);

    // Inverse: a random half spectrum (DC and Nyquist real); element 1 and n + 1 hold
    // garbage that fsst must ignore.
    std::vector<float> c(n + 2);
    double spectral_energy = 0;
    for (int k = 0; k <= n / 2; ++k) {
      c[2 * k] = u(gen);
      c[2 * k + 1] = (k == 0 || k == n / 2) ? 0.0f : u(gen);
      spectrum[k][0] = c[2 * k];
      spectrum[k][1] = c[2 * k + 1];
      spectral_energy += (k == 0 || k == n / 2 ? 1 : 2) * (spectrum[k][0] * spectrum[k][0] +
                                                          spectrum[k][1] * spectrum[k][1]);
    }
    c[1] = 123.0f;
    c[n + 1] = -55.0f;
    p = fftw_plan_dft_c2r_1d(n, spectrum.data(), x.data(), FFTW_ESTIMATE);
    fftw_execute(p);  // unscaled: n times the inverse
    fftw_destroy_plan(p);
    fsst(c.data(), n);
    bound = 4 * eps * (m + 1) * std::sqrt(spectral_energy) / n;
    worst = 0;
    for (int t = 0; t < n; ++t) worst = std::max(worst, std::fabs(c[t] - x[t] / n));
    EXPECT_LE(worst, bound);
  }
}

TEST_P(Fft, InverseRestoresTheInput) {
  std::mt19937 gen(5);
  std::normal_distribution<float> g(0.0f, 1000.0f);
  for (int m = 1; m <= 14; ++m) {
    int n = 1 << m;
    std::vector<float> b(n + 2), x(n);
    for (int i = 0; i < n; ++i) x[i] = b[i] = g(gen);
    fast(b.data(), n);
    fsst(b.data(), n);
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    for (int i = 0; i < n; ++i) ASSERT_NEAR(b[i], x[i], 4 * eps * (m + 1) * peak) << n << " " << i;
  }
}

// Repeated calls of the same size (the second finds its tables made) and of mixed sizes
// give the same bits.
TEST_P(Fft, RepeatableAcrossCallsAndSizes) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(4098);
  for (int i = 0; i < 4096; ++i) x[i] = u(gen);
  std::vector<float> first = x;
  fast(first.data(), 4096);
  std::vector<float> other(1026, 0.5f);
  fast(other.data(), 1024);
  std::vector<float> again = x;
  fast(again.data(), 4096);
  EXPECT_EQ(first, again);
}

INSTANTIATE_TEST_SUITE_P(Code, Fft, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                           return i.param ? "Avx2" : "Portable";
                         });

TEST(FftDeathTest, SizeThatIsNoPowerOfTwoEndsTheProgram) {
  std::vector<float> b(64, 0.0f);
  EXPECT_EXIT(fast(b.data(), 6), testing::ExitedWithCode(1), "^fast: n is not a power of two\n$");
  EXPECT_EXIT(fast(b.data(), 0), testing::ExitedWithCode(1), "^fast: n is not a power of two\n$");
  EXPECT_EXIT(fast(b.data(), 1), testing::ExitedWithCode(1), "fast: n is not a power of two");
  EXPECT_EXIT(fsst(b.data(), 6), testing::ExitedWithCode(1), "^fsst: n is not a power of two$");
  EXPECT_EXIT(fsst(b.data(), 0), testing::ExitedWithCode(1), "^fsst: n is not a power of two$");
  EXPECT_EXIT(fsst(b.data(), -8), testing::ExitedWithCode(1), "fsst: n is not a power of two");
}

}  // namespace
