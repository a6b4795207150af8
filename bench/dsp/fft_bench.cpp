// fast / fsst against FFTW's single-precision real transforms at the sizes the programs use.
// Plans are made with FFTW_MEASURE outside the timed loops; every transform is in place on
// the same kind of buffer.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <random>
#include <vector>

#include "dsp/fft.h"

namespace {

std::vector<float> random_record(int n) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(n + 2);
  for (int i = 0; i < n; ++i) x[i] = u(gen);
  return x;
}

void BM_fast(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<float> src = random_record(n), b(n + 2);
  for (auto _ : state) {
    std::copy(src.begin(), src.end(), b.begin());
    fast(b.data(), n);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}

void BM_fsst(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<float> src = random_record(n), b(n + 2);
  fast(src.data(), n);
  for (auto _ : state) {
    std::copy(src.begin(), src.end(), b.begin());
    fsst(b.data(), n);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}

// The same work for FFTW: copy, then an in-place real-to-complex (or back) transform.
void BM_fftwf_forward(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<float> src = random_record(n);
  float* b = fftwf_alloc_real(n + 2);
  fftwf_plan p = fftwf_plan_dft_r2c_1d(n, b, reinterpret_cast<fftwf_complex*>(b), FFTW_MEASURE);
  for (auto _ : state) {
    std::copy(src.begin(), src.end(), b);
    fftwf_execute(p);
    benchmark::DoNotOptimize(b);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(p);
  fftwf_free(b);
}

void BM_fftwf_inverse(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  std::vector<float> src = random_record(n);
  float* b = fftwf_alloc_real(n + 2);
  fftwf_plan p = fftwf_plan_dft_c2r_1d(n, reinterpret_cast<fftwf_complex*>(b), b, FFTW_MEASURE);
  fftwf_plan f = fftwf_plan_dft_r2c_1d(n, b, reinterpret_cast<fftwf_complex*>(b), FFTW_ESTIMATE);
  std::copy(src.begin(), src.end(), b);
  fftwf_execute(f);
  std::copy(b, b + n + 2, src.begin());
  for (auto _ : state) {
    std::copy(src.begin(), src.end(), b);
    fftwf_execute(p);
    benchmark::DoNotOptimize(b);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(f);
  fftwf_destroy_plan(p);
  fftwf_free(b);
}

}  // namespace

BENCHMARK(BM_fast)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BM_fftwf_forward)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BM_fsst)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BM_fftwf_inverse)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK_MAIN();
