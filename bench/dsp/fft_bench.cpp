// fast / fsst against FFTW's single-precision real transforms at the sizes the programs use.
// Plans are made with FFTW_MEASURE outside the timed loops; every transform is in place on
// the same kind of buffer.
//
// BM_ratio_* measure the two side by side: rounds of a batch of ours and a batch of FFTW's,
// in alternating order, and report the median of the rounds' time ratios (ours / FFTW), which
// a busy machine disturbs far less than two separate timings. FFTW plans these with
// FFTW_PATIENT, so that a busy moment while planning does not leave it a slow plan. The
// second argument chooses our code: 1 the AVX2 code (where the processor has it), 0 the
// portable code.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "dsp/fft.h"
#include "dsp/fft_kernels.h"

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

// Ours and FFTW's transform of one direction: copy the source in, transform in place.
template <bool inverse>
void BM_ratio(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (fft_use_vector_code(state.range(1) != 0) != (state.range(1) != 0)) {
    state.SkipWithError("this processor has no AVX2 and FMA");
    fft_use_vector_code(true);
    return;
  }
  std::vector<float> src = random_record(n), b(n + 2);
  float* w = fftwf_alloc_real(n + 2);
  auto* wc = reinterpret_cast<fftwf_complex*>(w);
  fftwf_plan p = inverse ? fftwf_plan_dft_c2r_1d(n, wc, w, FFTW_PATIENT)
                         : fftwf_plan_dft_r2c_1d(n, w, wc, FFTW_PATIENT);
  if (inverse) fast(src.data(), n);  // a spectrum in both layouts (ours and FFTW's agree)
  const int batch = std::max(1, 65536 / n);
  auto ours = [&] {
    for (int k = 0; k < batch; ++k) {
      std::copy(src.begin(), src.end(), b.begin());
      if (inverse)
        fsst(b.data(), n);
      else
        fast(b.data(), n);
      benchmark::DoNotOptimize(b.data());
      benchmark::ClobberMemory();
    }
  };
  auto theirs = [&] {
    for (int k = 0; k < batch; ++k) {
      std::copy(src.begin(), src.end(), w);
      fftwf_execute(p);
      benchmark::DoNotOptimize(w);
      benchmark::ClobberMemory();
    }
  };
  using clock = std::chrono::steady_clock;
  auto time = [](auto& f) {
    const auto t0 = clock::now();
    f();
    return std::chrono::duration<double>(clock::now() - t0).count();
  };
  std::vector<double> ratios, ours_s, theirs_s;
  for (auto _ : state) {
    double a, t;
    if (ratios.size() % 2) {
      a = time(ours);
      t = time(theirs);
    } else {
      t = time(theirs);
      a = time(ours);
    }
    ratios.push_back(a / t);
    ours_s.push_back(a);
    theirs_s.push_back(t);
  }
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  if (!ratios.empty()) {
    state.counters["ratio"] = median(ratios);
    state.counters["ours_ns"] = median(ours_s) / batch * 1e9;
    state.counters["fftw_ns"] = median(theirs_s) / batch * 1e9;
  }
  fftwf_destroy_plan(p);
  fftwf_free(w);
  fft_use_vector_code(true);
}
void BM_ratio_forward(benchmark::State& state) { BM_ratio<false>(state); }
void BM_ratio_inverse(benchmark::State& state) { BM_ratio<true>(state); }

}  // namespace

BENCHMARK(BM_ratio_forward)
    ->ArgsProduct({{256, 1024, 4096, 16384}, {1, 0}})
    ->ArgNames({"n", "vector"});
BENCHMARK(BM_ratio_inverse)
    ->ArgsProduct({{256, 1024, 4096, 16384}, {1, 0}})
    ->ArgNames({"n", "vector"});
BENCHMARK(BM_fast)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BM_fftwf_forward)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BM_fsst)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK(BM_fftwf_inverse)->Arg(256)->Arg(1024)->Arg(4096)->Arg(16384);
BENCHMARK_MAIN();
