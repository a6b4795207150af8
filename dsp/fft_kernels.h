// Private to the real FFT: the butterflies, twiddle records and pass pieces that its portable
// code and its AVX2 code share, and the tables that the portable code keeps for both. The
// functions have internal linkage: each file compiles its own copy for its own instruction
// set, so that no code built for AVX2 ever stands in for the portable code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#define KV_FFT_SIMD 1
#else
#define KV_FFT_SIMD 0
#endif

// A radix-4 pass of span nn visits nn / 8 butterfly groups; group g > 0 rotates by th, 2 th
// and 3 th with th = bitrev(g) * 2 pi / nn (bitrev over log2(nn / 8) bits). The tables keep
// them four groups to a chunk, lane g % 4 of chunk g / 4, so that four consecutive groups
// load as vectors.
struct alignas(16) fft_twiddle_chunk {
  float c1[4], s1[4], c2[4], s2[4], c3[4], s3[4];
};

struct fft_twiddle {
  float c1, s1, c2, s2, c3, s3;
};

// The twiddle table of span 2^lg for 4 <= lg <= 16 (nullptr otherwise), made on first use.
const fft_twiddle_chunk* fft_twiddles(int lg);

// The AVX2 and FMA transforms of 2^m points, 6 <= m <= 16; only on a processor that has
// them (fft_avx2_built says whether this build holds them at all).
bool fft_avx2_built();
void fast_avx2(float* b, int n, int m);
void fsst_avx2(float* b, int n, int m);

// For the tests, which check both: allows or forbids the AVX2 code; returns whether it now
// runs (at 1024 points).
bool fft_use_vector_code(bool allowed);

namespace {

constexpr float p7 = 0.70710678118654752440f;     // 1 / sqrt(2)
constexpr float p7two = 1.41421356237309504880f;  // 2 / sqrt(2)

// ---------------------------------------------------------------------------------------
// Butterflies, written once for a float and for a vector of four floats (operators of the
// compiler's vector types), so that every lane computes exactly what the scalar code does.

template <class T>
inline void fr4tr_first_bfly(T& b0, T& b1, T& b2, T& b3) {
  T t0 = b0 + b2;
  T t1 = b1 + b3;
  b2 = b0 - b2;
  b3 = b1 - b3;
  b0 = t0 + t1;
  b1 = t0 - t1;
}

template <class T>
inline void fr4tr_eighth_bfly(T& b0, T& b1, T& b2, T& b3, T r2) {
  T pr = r2 * (b1 - b3);
  T pi_ = r2 * (b1 + b3);
  b3 = b2 + pi_;
  b1 = pi_ - b2;
  b2 = b0 - pr;
  b0 = b0 + pr;
}

// The sums and differences that end the forward butterfly, from the rotated streams r1, r5
// (of p1, q1), t2, t6 (of p2, q2) and t3, t7 (of p3, q3).
template <class T>
inline void fr4tr_combine(T& p0, T& p1, T& p2, T& p3, T& q0, T& q1, T& q2, T& q3, T r1, T r5,
                          T t2, T t6, T t3, T t7) {
  T t0 = p0 + t2;
  T t4 = q0 + t6;
  t2 = p0 - t2;
  t6 = q0 - t6;
  T t1 = r1 + t3;
  T t5 = r5 + t7;
  t3 = r1 - t3;
  t7 = r5 - t7;
  p0 = t0 + t1;
  q3 = t4 + t5;
  q2 = t0 - t1;
  p1 = t5 - t4;
  p2 = t2 - t7;
  q1 = t6 + t3;
  q0 = t2 + t7;
  p3 = t3 - t6;
}

template <class T>
inline void fr4tr_bfly(T& p0, T& p1, T& p2, T& p3, T& q0, T& q1, T& q2, T& q3, T c1, T s1,
                       T c2, T s2, T c3, T s3) {
  T r1 = p1 * c1 - q1 * s1;
  T r5 = p1 * s1 + q1 * c1;
  T t2 = p2 * c2 - q2 * s2;
  T t6 = p2 * s2 + q2 * c2;
  T t3 = p3 * c3 - q3 * s3;
  T t7 = p3 * s3 + q3 * c3;
  fr4tr_combine(p0, p1, p2, p3, q0, q1, q2, q3, r1, r5, t2, t6, t3, t7);
}

template <class T>
inline void fr4syn_first_bfly(T& b0, T& b1, T& b2, T& b3, T two) {
  T t0 = b0 + b1;
  T t1 = b0 - b1;
  T t2 = b2 * two;
  T t3 = b3 * two;
  b0 = t0 + t2;
  b2 = t0 - t2;
  b1 = t1 + t3;
  b3 = t1 - t3;
}

template <class T>
inline void fr4syn_eighth_bfly(T& b0, T& b1, T& b2, T& b3, T two, T r2two) {
  T t2 = b0 - b2;
  T t3 = b1 + b3;
  b0 = (b0 + b2) * two;
  b2 = (b3 - b1) * two;
  b1 = (t2 + t3) * r2two;
  b3 = (t3 - t2) * r2two;
}

// Inverse butterflies; the caller passes the twiddle's sines negated.
template <class T>
inline void fr4syn_bfly(T& p0, T& p1, T& p2, T& p3, T& q0, T& q1, T& q2, T& q3, T c1, T s1,
                        T c2, T s2, T c3, T s3) {
  T t0 = p0 + q2;
  T t1 = q3 - p1;
  T t2 = p0 - q2;
  T t3 = q3 + p1;
  T t4 = p2 + q0;
  T t5 = q1 - p3;
  T t6 = q1 + p3;
  T t7 = q0 - p2;
  p0 = t0 + t4;
  q0 = t1 + t5;
  p1 = (t2 + t6) * c1 - (t3 + t7) * s1;
  q1 = (t2 + t6) * s1 + (t3 + t7) * c1;
  p2 = (t0 - t4) * c2 - (t1 - t5) * s2;
  q2 = (t0 - t4) * s2 + (t1 - t5) * c2;
  p3 = (t2 - t6) * c3 - (t3 - t7) * s3;
  q3 = (t2 - t6) * s3 + (t3 - t7) * c3;
}

#if KV_FFT_SIMD
using v4 = __m128;
inline v4 ld(const float* p) { return _mm_loadu_ps(p); }
inline void st(float* p, v4 v) { _mm_storeu_ps(p, v); }
inline v4 splat(float x) { return _mm_set1_ps(x); }
#endif

// Applies `op` to element i of four streams of a block, four elements at a time where the
// block is long enough (len is a power of two, so a multiple of 4 once it is at least 4).
template <class Op>
inline void over_block(int len, float* s0, float* s1, float* s2, float* s3, Op op) {
  int i = 0;
#if KV_FFT_SIMD
  for (; i + 4 <= len; i += 4) {
    v4 a = ld(s0 + i), b = ld(s1 + i), c = ld(s2 + i), d = ld(s3 + i);
    op(a, b, c, d);
    st(s0 + i, a);
    st(s1 + i, b);
    st(s2 + i, c);
    st(s3 + i, d);
  }
#endif
  for (; i < len; ++i) op(s0[i], s1[i], s2[i], s3[i]);
}

// The group with a zero fft_twiddle: plain butterflies on the first four blocks and, for spans
// above 4, the eighth-of-a-turn rotation on the next four.
template <bool inverse>
void first_group(int len, int nn, float* b) {
  float *b0 = b, *b1 = b + len, *b2 = b + 2 * len, *b3 = b + 3 * len;
  auto first = [](auto& w, auto& x, auto& y, auto& z) {
    using T = std::remove_reference_t<decltype(w)>;
    if constexpr (inverse)
      fr4syn_first_bfly<T>(w, x, y, z, T{} + 2.0f);
    else
      fr4tr_first_bfly<T>(w, x, y, z);
  };
  over_block(len, b0, b1, b2, b3, first);
  if (nn <= 4) return;
  auto eighth = [](auto& w, auto& x, auto& y, auto& z) {
    using T = std::remove_reference_t<decltype(w)>;
    if constexpr (inverse)
      fr4syn_eighth_bfly<T>(w, x, y, z, T{} + 2.0f, T{} + p7two);
    else
      fr4tr_eighth_bfly<T>(w, x, y, z, T{} + p7);
  };
  int o = 4 * len;
  over_block(len, b0 + o, b1 + o, b2 + o, b3 + o, eighth);
}

inline fft_twiddle twiddle_at(const fft_twiddle_chunk* t, int g, bool inverse) {
  const fft_twiddle_chunk& c = t[g / 4];
  int l = g % 4;
  float sign = inverse ? -1.0f : 1.0f;
  return {c.c1[l], sign * c.s1[l], c.c2[l], sign * c.s2[l], c.c3[l], sign * c.s3[l]};
}

// One general group: the J block at j0 and the K block at k0, each four streams of len.
template <bool inverse>
void group(int len, float* j0, float* k0, const fft_twiddle& w) {
  float *p0 = j0, *p1 = j0 + len, *p2 = j0 + 2 * len, *p3 = j0 + 3 * len;
  float *q0 = k0, *q1 = k0 + len, *q2 = k0 + 2 * len, *q3 = k0 + 3 * len;
  int i = 0;
#if KV_FFT_SIMD
  if (len >= 4) {
    v4 c1 = splat(w.c1), s1 = splat(w.s1), c2 = splat(w.c2), s2 = splat(w.s2),
       c3 = splat(w.c3), s3 = splat(w.s3);
    for (; i + 4 <= len; i += 4) {
      v4 a0 = ld(p0 + i), a1 = ld(p1 + i), a2 = ld(p2 + i), a3 = ld(p3 + i);
      v4 e0 = ld(q0 + i), e1 = ld(q1 + i), e2 = ld(q2 + i), e3 = ld(q3 + i);
      if constexpr (inverse)
        fr4syn_bfly(a0, a1, a2, a3, e0, e1, e2, e3, c1, s1, c2, s2, c3, s3);
      else
        fr4tr_bfly(a0, a1, a2, a3, e0, e1, e2, e3, c1, s1, c2, s2, c3, s3);
      st(p0 + i, a0);
      st(p1 + i, a1);
      st(p2 + i, a2);
      st(p3 + i, a3);
      st(q0 + i, e0);
      st(q1 + i, e1);
      st(q2 + i, e2);
      st(q3 + i, e3);
    }
  }
#endif
  for (; i < len; ++i) {
    if constexpr (inverse)
      fr4syn_bfly(p0[i], p1[i], p2[i], p3[i], q0[i], q1[i], q2[i], q3[i], w.c1, w.s1, w.c2,
                  w.s2, w.c3, w.s3);
    else
      fr4tr_bfly(p0[i], p1[i], p2[i], p3[i], q0[i], q1[i], q2[i], q3[i], w.c1, w.s1, w.c2,
                 w.s2, w.c3, w.s3);
  }
}

// The published ORD1: walking j = 4, 6, ..., n (Fortran indices) against a counter k that
// runs down from 2 kl within each octave (kl, 2 kl], it exchanges B(j) and B(k) while k > j;
// that reverses the imaginary slots of every octave. Done here directly as that reversal:
// 0-based odd elements kl + 1 ... 2 kl - 1 for kl = 4, 8, ..., n / 2 (kl = 2 holds one).
// Octaves kl = 4 ... last (a power of two; n / 2 for the whole transform).
inline void ord1(float* b, int last) {
  for (int kl = 4; kl <= last; kl *= 2) {
    for (int lo = kl + 1, hi = 2 * kl - 1; lo < hi; lo += 2, hi -= 2) {
      float t = b[lo];
      b[lo] = b[hi];
      b[hi] = t;
    }
  }
}


constexpr unsigned char rev8_entry(unsigned x) {
  unsigned r = 0;
  for (int i = 0; i < 8; ++i) r |= ((x >> i) & 1u) << (7 - i);
  return static_cast<unsigned char>(r);
}
struct rev8_table {
  unsigned char v[256];
  constexpr rev8_table() : v() {
    for (unsigned x = 0; x < 256; ++x) v[x] = rev8_entry(x);
  }
};
constexpr rev8_table rev8{};

// x reversed over k bits, x < 2^k, k <= 16.
inline unsigned rev_bits(unsigned x, int k) {
  unsigned r16 = (static_cast<unsigned>(rev8.v[x & 255u]) << 8) | rev8.v[(x >> 8) & 255u];
  return r16 >> (16 - k);
}

}  // namespace
