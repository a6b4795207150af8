// Radix-4 real FFT (forward `fast`, inverse `fsst`) after Bergland and Dolan's FAST/FSST:
// an optional radix-2 pass, radix-4 passes whose butterfly groups run in bit-reversed order,
// then two in-place reorderings. The layout and the arithmetic of every element follow the
// published routines. Two things are arranged for speed without changing a result:
// - the twiddles of a pass span are computed once (double-precision cosine and sine, rounded
//   to single precision, exactly the values the pass would compute) and kept in a table;
// - the butterflies run four at a time in SIMD registers, along a block where the blocks are
//   long and across four groups of the last pass where they are one element long. Each lane
//   does the same operations in the same order as the scalar code, so the results are the
//   same bit for bit.
// On a processor with AVX2 and FMA, sizes 64 to 65536 go to fft_avx2.cpp instead: the same
// algorithm and twiddles with fewer trips through memory, equal to this code to rounding.
#include "dsp/fft.h"

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "dsp/fft_kernels.h"

namespace {

constexpr double pi = 3.14159265358979323846;

// log2 n for n = 2, 4, 8, ...; 0 when n is no power of two of at least 2.
int log2_of(int n) {
  if (n < 2 || (n & (n - 1)) != 0) return 0;
  int m = 0;
  while ((1 << m) < n) ++m;
  return m;
}

[[noreturn]] void size_error(const char* text) {
  std::fputs(text, stderr);
  std::fflush(stderr);
  std::exit(1);
}

unsigned bit_reverse(unsigned x, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i) {
    r = (r << 1) | (x & 1u);
    x >>= 1;
  }
  return r;
}

// ---------------------------------------------------------------------------------------
// Twiddles. A radix-4 pass of span nn visits nn / 8 butterfly groups; group g > 0 rotates by
// th, 2 th and 3 th with th = bitrev(g) * 2 pi / nn (bitrev over log2(nn / 8) bits). They are
// stored four groups to a chunk, lane g % 4 of chunk g / 4, so that four consecutive groups
// load as vectors.

fft_twiddle make_twiddle(unsigned g, int group_bits, int nn) {
  double arg = bit_reverse(g, group_bits) * 2.0 * pi / nn;
  double c1 = std::cos(arg), s1 = std::sin(arg);
  double c2 = c1 * c1 - s1 * s1, s2 = 2.0 * c1 * s1;
  double c3 = c1 * c2 - s1 * s2, s3 = c2 * s1 + s2 * c1;
  return {static_cast<float>(c1), static_cast<float>(s1), static_cast<float>(c2),
          static_cast<float>(s2), static_cast<float>(c3), static_cast<float>(s3)};
}

void fill_twiddle(fft_twiddle_chunk* t, unsigned g, int group_bits, int nn) {
  fft_twiddle w = make_twiddle(g, group_bits, nn);
  fft_twiddle_chunk& c = t[g / 4];
  unsigned lane = g % 4;
  c.c1[lane] = w.c1;
  c.s1[lane] = w.s1;
  c.c2[lane] = w.c2;
  c.s2[lane] = w.s2;
  c.c3[lane] = w.c3;
  c.s3[lane] = w.s3;
}

// Spans up to 2^table_bits get their table on first use (built once, then read-only); a
// larger span computes each group's fft_twiddle as it goes.
constexpr int table_bits = 16;
constexpr int chunks_of(int lg) { return lg < 4 ? 0 : ((1 << (lg - 3)) + 3) / 4; }
constexpr int total_chunks() {
  int total = 0;
  for (int lg = 4; lg <= table_bits; ++lg) total += chunks_of(lg);
  return total;
}
fft_twiddle_chunk table_store[total_chunks()];
const fft_twiddle_chunk* table_of[table_bits + 1];
std::once_flag table_once[table_bits + 1];

const fft_twiddle_chunk* twiddles_for(int lg) {
  if (lg < 4 || lg > table_bits) return nullptr;
  std::call_once(table_once[lg], [lg] {
    int offset = 0;
    for (int k = 4; k < lg; ++k) offset += chunks_of(k);
    fft_twiddle_chunk* t = table_store + offset;
    int nn = 1 << lg, groups = nn / 8;
    for (int g = 1; g < groups; ++g) fill_twiddle(t, static_cast<unsigned>(g), lg - 3, nn);
    table_of[lg] = t;
  });
  return table_of[lg];
}

void fr2tr(int len, float* b0, float* b1) {
  int k = 0;
#if KV_FFT_SIMD
  for (; k + 4 <= len; k += 4) {
    v4 x = ld(b0 + k), y = ld(b1 + k);
    st(b0 + k, x + y);
    st(b1 + k, x - y);
  }
#endif
  for (; k < len; ++k) {
    float t = b0[k] + b1[k];
    b1[k] = b0[k] - b1[k];
    b0[k] = t;
  }
}

#if KV_FFT_SIMD
// Four groups g .. g + 3 of a pass whose blocks are one element long (len 1). Within an
// octave of groups the J blocks step up by 8 elements and the K blocks down by 8; the four
// blocks of each kind are transposed into four vectors of one stream each.
template <bool inverse>
void four_unit_groups(float* b, int jr, int ji, const fft_twiddle_chunk& t) {
  float* ja = b + 4 * jr;
  float* ka = b + 4 * ji;
  v4 a0 = ld(ja), a1 = ld(ja + 8), a2 = ld(ja + 16), a3 = ld(ja + 24);
  v4 e0 = ld(ka), e1 = ld(ka - 8), e2 = ld(ka - 16), e3 = ld(ka - 24);
  _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
  _MM_TRANSPOSE4_PS(e0, e1, e2, e3);
  v4 c1 = _mm_load_ps(t.c1), s1 = _mm_load_ps(t.s1), c2 = _mm_load_ps(t.c2),
     s2 = _mm_load_ps(t.s2), c3 = _mm_load_ps(t.c3), s3 = _mm_load_ps(t.s3);
  if constexpr (inverse) {
    v4 z = _mm_setzero_ps();
    fr4syn_bfly(a0, a1, a2, a3, e0, e1, e2, e3, c1, z - s1, c2, z - s2, c3, z - s3);
  } else {
    fr4tr_bfly(a0, a1, a2, a3, e0, e1, e2, e3, c1, s1, c2, s2, c3, s3);
  }
  _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
  _MM_TRANSPOSE4_PS(e0, e1, e2, e3);
  st(ja, a0);
  st(ja + 8, a1);
  st(ja + 16, a2);
  st(ja + 24, a3);
  st(ka, e0);
  st(ka - 8, e1);
  st(ka - 16, e2);
  st(ka - 24, e3);
}
#endif

// One radix-4 pass of span nn = 2^lg over n = len * nn elements. After the first group,
// group g pairs the J block jr = 2 g (counting up) with the K block ji (odd, counting down
// within each octave of jr), blocks of 4 len elements.
template <bool inverse>
void radix4_pass(float* b, int len, int lg) {
  int nn = 1 << lg;
  first_group<inverse>(len, nn, b);
  int groups = nn / 8;
  if (groups < 2) return;
  const fft_twiddle_chunk* table = twiddles_for(lg);
  size_t len4 = static_cast<size_t>(4) * len;
  int jr = 2, ji = 3, jl = 2;
  for (int g = 1; g < groups;) {
#if KV_FFT_SIMD
    if (len == 1 && g % 4 == 0 && table) {
      // Octaves of four or more groups start at multiples of 4 and hold whole chunks.
      four_unit_groups<inverse>(b, jr, ji, table[g / 4]);
      g += 4;
      jr += 8;
      ji -= 8;
      if (ji <= jl) {
        ji = 2 * jr - 1;
        jl = jr;
      }
      continue;
    }
#endif
    fft_twiddle w;
    if (table) {
      w = twiddle_at(table, g, inverse);
    } else {
      w = make_twiddle(static_cast<unsigned>(g), lg - 3, nn);
      if (inverse) {
        w.s1 = -w.s1;
        w.s2 = -w.s2;
        w.s3 = -w.s3;
      }
    }
    group<inverse>(len, b + jr * len4, b + ji * len4, w);
    ++g;
    jr += 2;
    ji -= 2;
    if (ji <= jl) {
      ji = 2 * jr - 1;
      jl = jr;
    }
  }
}


// The published ORD2: exchanges complex pair p with pair q = bitrev(p) over the low m - 1
// index bits, for every p < q. For sizes up to 2^pair_bits the list of exchanges is made
// once per size (pair indices packed into 16 bits each), in an order that keeps to a few
// cache lines at a time; above that the reversed index is formed as it goes.
constexpr int pair_bits = 16;
constexpr int pairs_below(int m) {  // an upper bound of the exchanges of size 2^m
  return m < 2 ? 0 : (1 << (m - 2));
}
constexpr int total_pairs() {
  int total = 0;
  for (int m = 2; m <= pair_bits; ++m) total += pairs_below(m);
  return total;
}
uint32_t pair_store[total_pairs()];
const uint32_t* pairs_of[pair_bits + 1];
int pair_count[pair_bits + 1];
std::once_flag pair_once[pair_bits + 1];

inline void swap_pairs(float* b, size_t p, size_t q) {
  float x0 = b[2 * p], x1 = b[2 * p + 1];
  b[2 * p] = b[2 * q];
  b[2 * p + 1] = b[2 * q + 1];
  b[2 * q] = x0;
  b[2 * q + 1] = x1;
}

void ord2(int m, float* b) {
  int bits = m - 1;
  if (m <= pair_bits) {
    std::call_once(pair_once[m], [m, bits] {
      int offset = 0;
      for (int k = 2; k < m; ++k) offset += pairs_below(k);
      uint32_t* list = pair_store + offset;
      int count = 0;
      // Listed tile by tile: with p = (h, mid, l), h and l of t bits each, the pairs of one
      // value of mid touch 2^t cache lines of p's and 2^t of q's, each line wholly.
      const int t = bits >= 6 ? 3 : 0;
      const int mid_bits = bits - 2 * t;
      for (unsigned mid = 0; mid < (1u << mid_bits); ++mid)
        for (unsigned h = 0; h < (1u << t); ++h)
          for (unsigned l = 0; l < (1u << t); ++l) {
            unsigned p = (h << (bits - t)) | (mid << t) | l;
            unsigned q = rev_bits(p, bits);
            if (p < q) list[count++] = p | (q << 16);
          }
      pairs_of[m] = list;
      pair_count[m] = count;
    });
    const uint32_t* list = pairs_of[m];
    for (int i = 0, n = pair_count[m]; i < n; ++i) swap_pairs(b, list[i] & 0xffffu, list[i] >> 16);
    return;
  }
  int lo = bits / 2, hi = bits - lo;  // rev(a 2^lo + c) = rev(c) 2^hi + rev(a)
  for (unsigned a = 0; a < (1u << hi); ++a) {
    unsigned ra = rev_bits(a, hi);
    for (unsigned c = 0; c < (1u << lo); ++c) {
      unsigned p = (a << lo) | c;
      unsigned q = (rev_bits(c, lo) << hi) | ra;
      if (p < q) swap_pairs(b, p, q);
    }
  }
}

// Negates the odd elements 1, 3, ..., n - 1 (the imaginary slots) and multiplies the lot by
// scale (an exact power of two, so it rounds as the division by n does).
void negate_odd_and_scale(float* b, int n, float scale) {
  int i = 0;
#if KV_FFT_SIMD
  const v4 sign = _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0));
  const v4 s = splat(scale);
  for (; i + 4 <= n; i += 4) st(b + i, _mm_xor_ps(ld(b + i), sign) * s);
#endif
  for (; i < n; i += 2) {
    b[i] = b[i] * scale;
    b[i + 1] = -b[i + 1] * scale;
  }
}

std::atomic<bool> vector_code_allowed{true};

bool processor_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

// The AVX2 code serves the sizes its merged passes and tables cover, where the processor has
// AVX2 and FMA.
bool vector_code_for(int m) {
  static const bool present = fft_avx2_built() && processor_has_avx2();
  return present && vector_code_allowed.load(std::memory_order_relaxed) && m >= 6 && m <= 16;
}

}  // namespace

const fft_twiddle_chunk* fft_twiddles(int lg) { return twiddles_for(lg); }

bool fft_use_vector_code(bool allowed) {
  vector_code_allowed = allowed;
  return vector_code_for(10);
}

void fast(float* b, int n) {
  int m = log2_of(n);
  if (m == 0) size_error("fast: n is not a power of two\n");
  if (vector_code_for(m)) {
    fast_avx2(b, n, m);
    return;
  }
  int lg = 0;  // log2 of the span done so far
  if (m & 1) {
    fr2tr(n / 2, b, b + n / 2);
    lg = 1;
  }
  for (int it = 0; it < m / 2; ++it) {
    lg += 2;
    radix4_pass<false>(b, n >> lg, lg);
  }
  ord1(b, n / 2);
  ord2(m, b);
  float nyquist = b[1];
  negate_odd_and_scale(b, n, 1.0f);  // elements 3, 5, ..., n - 1; element 1 is reset below
  b[1] = 0.0f;
  b[n] = nyquist;
  b[n + 1] = 0.0f;
}

void fsst(float* b, int n) {
  int m = log2_of(n);
  if (m == 0) size_error("fsst: n is not a power of two");
  if (vector_code_for(m)) {
    fsst_avx2(b, n, m);
    return;
  }
  b[1] = -b[n];  // the Nyquist term, pre-negated: element 1 keeps its sign
  negate_odd_and_scale(b, n, 1.0f / static_cast<float>(n));
  ord2(m, b);
  ord1(b, n / 2);
  int lg = m;
  for (int it = 0; it < m / 2; ++it) {
    radix4_pass<true>(b, n >> lg, lg);
    lg -= 2;
  }
  if (m & 1) fr2tr(n / 2, b, b + n / 2);
}
