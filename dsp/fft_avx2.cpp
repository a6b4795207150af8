// The real FFT pair in AVX2 with fused multiply-adds, chosen at run time where the processor
// has both (fft.cpp decides). The same radix-4 algorithm and twiddles as the portable code,
// arranged for fewer trips through memory:
// - the passes whose blocks are long run eight floats at a time;
// - the last two radix-4 passes (blocks of four floats, then of one) run as one kernel: the
//   two blocks of a group of the next-to-last pass hold exactly the blocks of four groups of
//   the last pass, so all of it happens in registers, two groups at a time;
// - the first reordering (ORD1, which reverses the imaginary slots of each octave) maps the
//   two blocks of such a group onto each other, so it is folded into the kernel's stores;
// - the second reordering (the bit-reversed exchange of complex pairs) runs with the sign
//   change of the imaginary parts and, for the inverse, the division by n, in one pass.
// The inverse does the same in the reverse order. Results agree with the portable code to
// rounding (the fused products round once instead of twice).
//
// This file is compiled for AVX2 and FMA: it uses no library templates or other inline code
// that another file might share, so nothing built here can stand in for portable code.
#include "dsp/fft_kernels.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>

namespace {

using v8 = __m256;

inline v8 ld8(const float* p) { return _mm256_loadu_ps(p); }
inline void st8(float* p, v8 v) { _mm256_storeu_ps(p, v); }
// Two four-float pieces: lo into lanes 0-3, hi into lanes 4-7, and back.
inline v8 ld44(const float* lo, const float* hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}
inline void st44(float* lo, float* hi, v8 v) {
  _mm_storeu_ps(lo, _mm256_castps256_ps128(v));
  _mm_storeu_ps(hi, _mm256_extractf128_ps(v, 1));
}

// Four-by-four transpose within each half.
inline void transpose44(v8& r0, v8& r1, v8& r2, v8& r3) {
  const v8 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const v8 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  r0 = _mm256_shuffle_ps(t0, t2, 0x44);
  r1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  r2 = _mm256_shuffle_ps(t1, t3, 0x44);
  r3 = _mm256_shuffle_ps(t1, t3, 0xEE);
}

struct tw8 {
  v8 c1, s1, c2, s2, c3, s3;
};

inline tw8 splat_twiddle(const fft_twiddle& w) {
  return {_mm256_set1_ps(w.c1), _mm256_set1_ps(w.s1), _mm256_set1_ps(w.c2),
          _mm256_set1_ps(w.s2), _mm256_set1_ps(w.c3), _mm256_set1_ps(w.s3)};
}

inline void negate_sines(tw8& w) {
  const v8 z = _mm256_setzero_ps();
  w.s1 = z - w.s1;
  w.s2 = z - w.s2;
  w.s3 = z - w.s3;
}

// The general forward butterfly (FR4TR) with its rotations as fused multiply-adds.
inline void fr4tr_bfly8(v8& p0, v8& p1, v8& p2, v8& p3, v8& q0, v8& q1, v8& q2, v8& q3,
                        const tw8& w) {
  const v8 r1 = _mm256_fmsub_ps(p1, w.c1, q1 * w.s1);
  const v8 r5 = _mm256_fmadd_ps(p1, w.s1, q1 * w.c1);
  const v8 t2 = _mm256_fmsub_ps(p2, w.c2, q2 * w.s2);
  const v8 t6 = _mm256_fmadd_ps(p2, w.s2, q2 * w.c2);
  const v8 t3 = _mm256_fmsub_ps(p3, w.c3, q3 * w.s3);
  const v8 t7 = _mm256_fmadd_ps(p3, w.s3, q3 * w.c3);
  fr4tr_combine(p0, p1, p2, p3, q0, q1, q2, q3, r1, r5, t2, t6, t3, t7);
}

// The general inverse butterfly (FR4SYN); w holds the sines negated.
inline void fr4syn_bfly8(v8& p0, v8& p1, v8& p2, v8& p3, v8& q0, v8& q1, v8& q2, v8& q3,
                         const tw8& w) {
  const v8 t0 = p0 + q2, t1 = q3 - p1, t2 = p0 - q2, t3 = q3 + p1;
  const v8 t4 = p2 + q0, t5 = q1 - p3, t6 = q1 + p3, t7 = q0 - p2;
  const v8 u1 = t2 + t6, v1 = t3 + t7, u2 = t0 - t4, v2 = t1 - t5, u3 = t2 - t6, v3 = t3 - t7;
  p0 = t0 + t4;
  q0 = t1 + t5;
  p1 = _mm256_fmsub_ps(u1, w.c1, v1 * w.s1);
  q1 = _mm256_fmadd_ps(u1, w.s1, v1 * w.c1);
  p2 = _mm256_fmsub_ps(u2, w.c2, v2 * w.s2);
  q2 = _mm256_fmadd_ps(u2, w.s2, v2 * w.c2);
  p3 = _mm256_fmsub_ps(u3, w.c3, v3 * w.s3);
  q3 = _mm256_fmadd_ps(u3, w.s3, v3 * w.c3);
}

void fr2tr8(int len, float* b0, float* b1) {
  for (int k = 0; k < len; k += 8) {
    const v8 x = ld8(b0 + k), y = ld8(b1 + k);
    st8(b0 + k, x + y);
    st8(b1 + k, x - y);
  }
}

// A radix-4 pass of span 2^lg whose blocks are len >= 8 floats long.
template <bool inverse>
void pass8(float* b, int len, int lg) {
  const int nn = 1 << lg;
  {
    float *b0 = b, *b1 = b + len, *b2 = b + 2 * len, *b3 = b + 3 * len;
    const v8 two = _mm256_set1_ps(2.0f), r2 = _mm256_set1_ps(inverse ? p7two : p7);
    for (int i = 0; i < len; i += 8) {
      v8 x0 = ld8(b0 + i), x1 = ld8(b1 + i), x2 = ld8(b2 + i), x3 = ld8(b3 + i);
      if constexpr (inverse)
        fr4syn_first_bfly(x0, x1, x2, x3, two);
      else
        fr4tr_first_bfly(x0, x1, x2, x3);
      st8(b0 + i, x0);
      st8(b1 + i, x1);
      st8(b2 + i, x2);
      st8(b3 + i, x3);
    }
    if (nn > 4) {
      const int o = 4 * len;
      for (int i = o; i < o + len; i += 8) {
        v8 x0 = ld8(b0 + i), x1 = ld8(b1 + i), x2 = ld8(b2 + i), x3 = ld8(b3 + i);
        if constexpr (inverse)
          fr4syn_eighth_bfly(x0, x1, x2, x3, two, r2);
        else
          fr4tr_eighth_bfly(x0, x1, x2, x3, r2);
        st8(b0 + i, x0);
        st8(b1 + i, x1);
        st8(b2 + i, x2);
        st8(b3 + i, x3);
      }
    }
  }
  const int groups = nn / 8;
  if (groups < 2) return;
  const fft_twiddle_chunk* table = fft_twiddles(lg);
  const long len4 = 4L * len;
  int jr = 2, ji = 3, jl = 2;
  for (int g = 1; g < groups; ++g) {
    const tw8 w = splat_twiddle(twiddle_at(table, g, inverse));
    float* j0 = b + jr * len4;
    float* k0 = b + ji * len4;
    for (int i = 0; i < len; i += 8) {
      float *pj = j0 + i, *pk = k0 + i;
      v8 p0 = ld8(pj), p1 = ld8(pj + len), p2 = ld8(pj + 2 * len), p3 = ld8(pj + 3 * len);
      v8 q0 = ld8(pk), q1 = ld8(pk + len), q2 = ld8(pk + 2 * len), q3 = ld8(pk + 3 * len);
      if constexpr (inverse)
        fr4syn_bfly8(p0, p1, p2, p3, q0, q1, q2, q3, w);
      else
        fr4tr_bfly8(p0, p1, p2, p3, q0, q1, q2, q3, w);
      st8(pj, p0);
      st8(pj + len, p1);
      st8(pj + 2 * len, p2);
      st8(pj + 3 * len, p3);
      st8(pk, q0);
      st8(pk + len, q1);
      st8(pk + 2 * len, q2);
      st8(pk + 3 * len, q3);
    }
    jr += 2;
    ji -= 2;
    if (ji <= jl) {
      ji = 2 * jr - 1;
      jl = jr;
    }
  }
}

// ---------------------------------------------------------------------------------------
// The last two passes as one. A group (jr, ji) of the next-to-last pass (span n / 4, blocks of
// 4 floats) holds the J block of 16 floats at 16 jr, streams p0..p3, and the K block at 16 ji,
// streams q0..q3; with jr + ji = 3 jl - 1 in its octave jl, the last pass (span n, blocks of
// one float) pairs their blocks of four as the groups 2 jr: (p0, q3), 2 jr + 1: (p2, q1),
// 2 ji: (q0, p3) and 2 ji + 1: (q2, p1). ORD1 exchanges element 16 jr + r with 16 ji + 16 - r
// for odd r: the odd slots of p_s with those of q_(3-s), pair order reversed.

// The next-to-last pass's twiddles of groups g (even) and g + 1, one per half.
inline tw8 pair_twiddles(const fft_twiddle_chunk* t, int g) {
  const fft_twiddle_chunk& c = t[g / 4];
  const int a = g % 4;
  const __m256i idx = _mm256_setr_epi32(a, a, a, a, a + 1, a + 1, a + 1, a + 1);
  auto pick = [&](const float* v) {
    return _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(v)), idx);
  };
  return {pick(c.c1), pick(c.s1), pick(c.c2), pick(c.s2), pick(c.c3), pick(c.s3)};
}

// The last pass's twiddles of the four groups held by each of the next-to-last pass's groups
// (jr, ji) and (jr + 2, ji - 2): lanes 0, 1 of chunk jr / 2 (groups 2 jr, 2 jr + 1, jr even)
// and lanes 2, 3 of chunk (ji - 1) / 2 (groups 2 ji, 2 ji + 1, ji odd), then the same for the
// second group.
inline tw8 unit_twiddles(const fft_twiddle_chunk* t, int jr, int ji) {
  const fft_twiddle_chunk &a0 = t[jr / 2], &a1 = t[jr / 2 + 1];
  const fft_twiddle_chunk &k0 = t[(ji - 1) / 2], &k1 = t[(ji - 3) / 2];
  auto pick = [](const float* x0, const float* x1, const float* y0, const float* y1) {
    return _mm256_blend_ps(ld44(x0, x1), ld44(y0, y1), 0xCC);
  };
  return {pick(a0.c1, a1.c1, k0.c1, k1.c1), pick(a0.s1, a1.s1, k0.s1, k1.s1),
          pick(a0.c2, a1.c2, k0.c2, k1.c2), pick(a0.s2, a1.s2, k0.s2, k1.s2),
          pick(a0.c3, a1.c3, k0.c3, k1.c3), pick(a0.s3, a1.s3, k0.s3, k1.s3)};
}

// The eight streams of the two groups in hand: p0..p3 of the J blocks, q0..q3 of the K blocks.
struct streams {
  v8 p0, p1, p2, p3, q0, q1, q2, q3;
};

// ORD1 within a group: the odd slots of p_s and q_(3-s) exchanged, pair order reversed.
inline void ord1_exchange(streams& x) {
  auto odd_from = [](v8 keep, v8 other) {
    return _mm256_blend_ps(keep, _mm256_permute_ps(other, 0x4E), 0xAA);
  };
  const streams y = x;
  x.p0 = odd_from(y.p0, y.q3);
  x.p1 = odd_from(y.p1, y.q2);
  x.p2 = odd_from(y.p2, y.q1);
  x.p3 = odd_from(y.p3, y.q0);
  x.q0 = odd_from(y.q0, y.p3);
  x.q1 = odd_from(y.q1, y.p2);
  x.q2 = odd_from(y.q2, y.p1);
  x.q3 = odd_from(y.q3, y.p0);
}

// The last pass's four groups of a next-to-last group (in each half): their J blocks are
// p0, p2, q0, q2 and their K blocks q3, q1, p3, p1, transposed so that each lane is a group.
template <bool inverse>
inline void unit_groups(streams& x, tw8 w) {
  v8 a0 = x.p0, a1 = x.p2, a2 = x.q0, a3 = x.q2;
  v8 e0 = x.q3, e1 = x.q1, e2 = x.p3, e3 = x.p1;
  transpose44(a0, a1, a2, a3);
  transpose44(e0, e1, e2, e3);
  if constexpr (inverse) {
    negate_sines(w);
    fr4syn_bfly8(a0, a1, a2, a3, e0, e1, e2, e3, w);
  } else {
    fr4tr_bfly8(a0, a1, a2, a3, e0, e1, e2, e3, w);
  }
  transpose44(a0, a1, a2, a3);
  transpose44(e0, e1, e2, e3);
  x = {a0, e3, a1, e2, a2, e1, a3, e0};
}

// The first 64 floats: groups 0 and 1 of the next-to-last pass, groups 0 to 7 of the last,
// ORD1 of the octaves up to 32, with the shared scalar and four-wide pieces.
template <bool inverse>
void head(float* b, int n, int m) {
  const fft_twiddle_chunk* t_pen = fft_twiddles(m - 2);
  const fft_twiddle_chunk* t_last = fft_twiddles(m);
  auto next_to_last = [&] {
    first_group<inverse>(4, n / 4, b);
    group<inverse>(4, b + 32, b + 48, twiddle_at(t_pen, 1, inverse));
  };
  auto last = [&] {
    first_group<inverse>(1, n, b);
    const int jr[7] = {2, 4, 6, 8, 10, 12, 14}, ji[7] = {3, 7, 5, 15, 13, 11, 9};
    for (int g = 1; g < 8; ++g)
      group<inverse>(1, b + 4 * jr[g - 1], b + 4 * ji[g - 1], twiddle_at(t_last, g, inverse));
  };
  if constexpr (inverse) {
    ord1(b, 32);
    last();
    next_to_last();
  } else {
    next_to_last();
    last();
    ord1(b, 32);
  }
}

// Every group of the next-to-last pass from octave 4 on, two at a time.
template <bool inverse>
void last_two(float* b, int n, int m) {
  head<inverse>(b, n, m);
  const fft_twiddle_chunk* t_pen = fft_twiddles(m - 2);
  const fft_twiddle_chunk* t_last = fft_twiddles(m);
  const int groups = n / 32;
  for (int jl = 4; jl / 2 < groups; jl *= 2) {
    for (int g = jl / 2; g < jl; g += 2) {
      const int jr = 2 * g, ji = 3 * jl - 1 - jr;
      float *j1 = b + 16 * jr, *k1 = b + 16 * ji, *j2 = j1 + 32, *k2 = k1 - 32;
      streams x = {ld44(j1, j2),      ld44(j1 + 4, j2 + 4), ld44(j1 + 8, j2 + 8),
                   ld44(j1 + 12, j2 + 12), ld44(k1, k2),       ld44(k1 + 4, k2 + 4),
                   ld44(k1 + 8, k2 + 8), ld44(k1 + 12, k2 + 12)};
      tw8 w = pair_twiddles(t_pen, g);
      if constexpr (inverse) {
        ord1_exchange(x);
        unit_groups<true>(x, unit_twiddles(t_last, jr, ji));
        negate_sines(w);
        fr4syn_bfly8(x.p0, x.p1, x.p2, x.p3, x.q0, x.q1, x.q2, x.q3, w);
      } else {
        fr4tr_bfly8(x.p0, x.p1, x.p2, x.p3, x.q0, x.q1, x.q2, x.q3, w);
        unit_groups<false>(x, unit_twiddles(t_last, jr, ji));
        ord1_exchange(x);
      }
      st44(j1, j2, x.p0);
      st44(j1 + 4, j2 + 4, x.p1);
      st44(j1 + 8, j2 + 8, x.p2);
      st44(j1 + 12, j2 + 12, x.p3);
      st44(k1, k2, x.q0);
      st44(k1 + 4, k2 + 4, x.q1);
      st44(k1 + 8, k2 + 8, x.q2);
      st44(k1 + 12, k2 + 12, x.q3);
    }
  }
}

// ORD2 with the imaginary parts negated and everything times scale (1, or 1 / n for the
// inverse; a power of two, so it rounds as the division does), by tiles of 4 x 4 complex
// pairs: with the pair index p = (h, mid, l) over B = m - 1 bits, h and l of two bits each,
// bitrev(p) = (rev2 l, rev(mid), rev2 h), so tile mid goes to tile rev(mid) transposed, with
// rows and columns in rev2 order. A row (4 pairs, l = 0..3) is one vector.
struct cols4 {
  __m256d c0, c1, c2, c3;
};

// The columns l = 0..3 of the tile at rows r0..r3 (rows h = 0, 2, 1, 3: rev2 order), lanes in
// that row order, times k.
inline cols4 tile_columns(const double* r0, const double* r1, const double* r2,
                          const double* r3, __m256 k) {
  auto row = [k](const double* r) {
    return _mm256_castps_pd(_mm256_mul_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(r)), k));
  };
  const __m256d a = row(r0), b = row(r1), c = row(r2), d = row(r3);
  const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
  const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
  return {_mm256_permute2f128_pd(t0, t2, 0x20), _mm256_permute2f128_pd(t1, t3, 0x20),
          _mm256_permute2f128_pd(t0, t2, 0x31), _mm256_permute2f128_pd(t1, t3, 0x31)};
}

// Column l of the old tile is row rev2(l) of the new one, and r0..r3 are in rev2 order.
inline void store_columns(double* r0, double* r1, double* r2, double* r3, const cols4& c) {
  _mm256_storeu_pd(r0, c.c0);
  _mm256_storeu_pd(r1, c.c1);
  _mm256_storeu_pd(r2, c.c2);
  _mm256_storeu_pd(r3, c.c3);
}

void reorder(float* b, int m, float scale) {
  const int bits = m - 1, mid_bits = bits - 4;
  const long s1 = 1L << (bits - 2), s2 = 2 * s1, s3 = 3 * s1;  // rows h = 1, 2, 3
  const __m256 k = _mm256_setr_ps(scale, -scale, scale, -scale, scale, -scale, scale, -scale);
  double* pairs = reinterpret_cast<double*>(b);  // a pair is one 64-bit unit here
  for (unsigned mid = 0; mid < (1u << mid_bits); ++mid) {
    const unsigned rmid = rev_bits(mid, mid_bits);
    if (rmid < mid) continue;  // done with its partner
    double* a = pairs + 4 * mid;
    const cols4 ca = tile_columns(a, a + s2, a + s1, a + s3, k);
    if (rmid == mid) {
      store_columns(a, a + s2, a + s1, a + s3, ca);
      continue;
    }
    double* z = pairs + 4 * rmid;
    const cols4 cz = tile_columns(z, z + s2, z + s1, z + s3, k);
    store_columns(z, z + s2, z + s1, z + s3, ca);
    store_columns(a, a + s2, a + s1, a + s3, cz);
  }
}

}  // namespace

bool fft_avx2_built() { return true; }

void fast_avx2(float* b, int n, int m) {
  int lg = 0;
  if (m & 1) {
    fr2tr8(n / 2, b, b + n / 2);
    lg = 1;
  }
  for (int it = 0; it < m / 2 - 2; ++it) {
    lg += 2;
    pass8<false>(b, n >> lg, lg);
  }
  last_two<false>(b, n, m);
  const float nyquist = b[1];
  reorder(b, m, 1.0f);
  b[1] = 0.0f;
  b[n] = nyquist;
  b[n + 1] = 0.0f;
}

void fsst_avx2(float* b, int n, int m) {
  b[1] = -b[n];  // the Nyquist term, pre-negated: element 1 keeps its sign
  reorder(b, m, 1.0f / static_cast<float>(n));
  last_two<true>(b, n, m);
  int lg = m - 2;
  for (int it = 0; it < m / 2 - 2; ++it) {
    lg -= 2;
    pass8<true>(b, n >> lg, lg);
  }
  if (m & 1) fr2tr8(n / 2, b, b + n / 2);
}

#else  // a build without AVX2: fft.cpp never calls these

bool fft_avx2_built() { return false; }
void fast_avx2(float*, int, int) {}
void fsst_avx2(float*, int, int) {}

#endif
