// The 64 input and 64 output sample-format converters between the ring's device buffers
// and the caller's. Every member is the same loop over channels and frames; they differ in
// the element types, the layouts on the two sides and the scale formula, so they are
// generated from one template and laid out in the tables by the converter index.
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "audio/io_core.h"

// Converts the samples of one ring slot between a 16-bit or 32-bit device format and the caller's
// integer or floating-point format. io_pick_cvt runs first: it sets the two scales from the
// device's format record, turns layouts and types into an index and stores a function pointer for
// each direction in the io_dev. Those functions later take a slot number and compute their factors
// from the scales as they then stand. Equal layouts and channel counts take a bulk path; otherwise
// samples move channel by channel with strides.
double io_in_scale = 1.0;
double io_out_scale = 1.0;

namespace {

// The scale factors of one converter call, from the library-wide scales.
struct factors {
  float kf;   // input, float caller: scale / full scale code, in single precision
  double kd;  // input, double caller
  float gf;   // output, float caller: full scale code / scale, in single precision
  double gd;  // output, double caller
};

// With a scale of 10 and a 16-bit device, input code 32767 becomes 10.0 and output 1.0 becomes
// 3276.7 codes before rounding. io_out_scale is a divisor, so it must not be zero.
template <bool Wide>
factors make_factors() {
  const double full = Wide ? 2147483647.0 : 32767.0;
  return {static_cast<float>(io_in_scale / full), io_in_scale / full,
          static_cast<float>(full / io_out_scale), full / io_out_scale};
}

// A rounded value as a 32-bit integer; values beyond the range stay at its ends.
inline int32_t to_int32(double v) {
  // Only NaN differs from itself. The range tests come before the cast because casting a double
  // outside int32_t is undefined.
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

template <bool Wide, class U>
inline U from_device(typename std::conditional<Wide, int32_t, int16_t>::type d, const factors& k) {
  if constexpr (std::is_same_v<U, int16_t>) {
    // The upper half is kept and the rest dropped without rounding: 98304 gives 1, and -1 stays
    // -1.
    if constexpr (Wide) return static_cast<int16_t>(d >> 16);
    else return d;
  } else if constexpr (std::is_same_v<U, int32_t>) {
    if constexpr (Wide) return d;
    else return static_cast<int32_t>(d) * 65536;
  } else if constexpr (std::is_same_v<U, float>) {
    return static_cast<float>(d) * k.kf;
  } else {
    return static_cast<double>(d) * k.kd;
  }
}

template <bool Wide, class U>
inline typename std::conditional<Wide, int32_t, int16_t>::type to_device(U u, const factors& k) {
  using D = typename std::conditional<Wide, int32_t, int16_t>::type;
  int32_t v;
  if constexpr (std::is_same_v<U, int16_t>) {
    if constexpr (Wide) v = static_cast<int32_t>(u) * 65536;
    else v = u;
  } else if constexpr (std::is_same_v<U, int32_t>) {
    if constexpr (Wide) v = u;
    else v = u >> 16;
  } else if constexpr (std::is_same_v<U, float>) {
    // The product is formed in single precision; the floor of value plus 0.5 then rounds to
    // nearest with halves going up, so 2.5 gives 3 and -2.5 gives -2.
    float p = k.gf * u;
    v = to_int32(std::floor(static_cast<double>(p) + 0.5));
  } else {
    v = to_int32(std::floor(k.gd * u + 0.5));
  }
  // A 2-byte device keeps the low 16 bits.
  return static_cast<D>(v);
}

template <int Type>
struct user_type;
template <> struct user_type<1> { using t = int16_t; };
template <> struct user_type<2> { using t = int32_t; };
template <> struct user_type<3> { using t = float; };
template <> struct user_type<4> { using t = double; };

// Where sample (frame f, channel c) of a buffer set lies: the buffer and its stride.
template <class T>
inline T* channel_base(void** arr, int slot, int c, int nch, bool interleaved, int& stride) {
  // For slot 2, channel 1 of 4, the base is arr[2] + 1 with stride 4 when interleaved, or else
  // arr[9] with stride 1. A null buffer stays null instead of becoming a small offset, so the
  // callers' null tests work.
  if (interleaved) {
    stride = nch;
    T* b = static_cast<T*>(arr[slot]);
    return b ? b + c : nullptr;
  }
  stride = 1;
  return static_cast<T*>(arr[slot * nch + c]);
}

template <int Index>
struct member {
  // These masks mirror the weights in io_cvt_index and must change with them. Index 45 is 32 + 8 +
  // 4 + 1: differing channel counts, both sides interleaved, a 32-bit device and an int32_t
  // caller. Bit 16 is inverted, as it means one device buffer per channel.
  static constexpr bool subset = (Index & 32) != 0;
  static constexpr bool dev_interleaved = (Index & 16) == 0;
  static constexpr bool user_interleaved = (Index & 8) != 0;
  static constexpr bool wide = (Index & 4) != 0;
  using D = typename std::conditional<wide, int32_t, int16_t>::type;
  using U = typename user_type<(Index & 3) + 1>::t;
  static constexpr bool same_type = std::is_same_v<D, U>;
  static constexpr bool same_layout = dev_interleaved == user_interleaved;

  static void in(io_dev* d, int slot) {
    const int frames = d->seg_sizes[slot];
    const factors k = make_factors<wide>();
    if constexpr (!subset && same_layout) {
      // Equal channel counts and layouts: whole buffers in one pass.
      const int nch = d->nin;
      const int parts = dev_interleaved ? 1 : nch;
      const int n = dev_interleaved ? frames * nch : frames;
      for (int p = 0; p < parts; ++p) {
        int idx = dev_interleaved ? slot : slot * nch + p;
        const D* src = static_cast<const D*>(d->dev_in[idx]);
        U* dst = static_cast<U*>(d->user_in[idx]);
        if (!dst || !src) continue;
        // Equal integer types are copied as they are; the scales apply only to float and double
        // callers.
        if constexpr (same_type) {
          std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(D));
        } else {
          for (int i = 0; i < n; ++i) dst[i] = from_device<wide, U>(src[i], k);
        }
      }
    } else {
      for (int c = 0; c < d->nin; ++c) {
        int us, ds;
        U* dst = channel_base<U>(d->user_in, slot, c, d->nin, user_interleaved, us);
        if (!dst) continue;
        // A caller channel the device lacks is filled with zeros; device channels beyond nin are
        // left unread.
        if (c >= d->dev_nin) {
          for (int f = 0; f < frames; ++f) dst[f * us] = U(0);
          continue;
        }
        const D* src = channel_base<D>(d->dev_in, slot, c, d->dev_nin, dev_interleaved, ds);
        for (int f = 0; f < frames; ++f) dst[f * us] = from_device<wide, U>(src[f * ds], k);
      }
    }
  }

  static void out(io_dev* d, int slot, int silent) {
    const int frames = d->seg_sizes[slot];
    const factors k = make_factors<wide>();
    if constexpr (!subset && same_layout) {
      const int nch = d->nout;
      const int parts = dev_interleaved ? 1 : nch;
      const int n = dev_interleaved ? frames * nch : frames;
      for (int p = 0; p < parts; ++p) {
        int idx = dev_interleaved ? slot : slot * nch + p;
        D* dst = static_cast<D*>(d->dev_out[idx]);
        const U* src = static_cast<const U*>(d->user_out[idx]);
        // Zeros are written rather than skipping the part, so that the slot's earlier content is
        // not played again.
        if (silent || !src) {
          std::memset(dst, 0, static_cast<size_t>(n) * sizeof(D));
        } else if constexpr (same_type) {
          std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(D));
        } else {
          for (int i = 0; i < n; ++i) dst[i] = to_device<wide, U>(src[i], k);
        }
      }
    } else {
      // The loop runs over the device's channels, so those the caller does not supply get silence.
      for (int c = 0; c < d->dev_nout; ++c) {
        int us = 1, ds;
        D* dst = channel_base<D>(d->dev_out, slot, c, d->dev_nout, dev_interleaved, ds);
        // The channel test must come before channel_base: with c at or beyond nout, a per-channel
        // lookup at slot * nout + c would not be this slot's pointer.
        const U* src = (silent || c >= d->nout)
                           ? nullptr
                           : channel_base<U>(d->user_out, slot, c, d->nout, user_interleaved, us);
        if (!src) {
          for (int f = 0; f < frames; ++f) dst[f * ds] = D(0);
          continue;
        }
        for (int f = 0; f < frames; ++f) dst[f * ds] = to_device<wide, U>(src[f * us], k);
      }
    }
  }
};

template <size_t... I>
constexpr auto in_table(std::index_sequence<I...>) {
  return std::array<io_cvt_in, sizeof...(I)>{&member<static_cast<int>(I)>::in...};
}
template <size_t... I>
constexpr auto out_table(std::index_sequence<I...>) {
  return std::array<io_cvt_out, sizeof...(I)>{&member<static_cast<int>(I)>::out...};
}

constexpr auto in_members = in_table(std::make_index_sequence<64>{});
constexpr auto out_members = out_table(std::make_index_sequence<64>{});

}  // namespace

const io_cvt_in io_cvt_in_table[64] = {
#define ROW(i) in_members[i], in_members[i + 1], in_members[i + 2], in_members[i + 3]
    ROW(0),  ROW(4),  ROW(8),  ROW(12), ROW(16), ROW(20), ROW(24), ROW(28),
    ROW(32), ROW(36), ROW(40), ROW(44), ROW(48), ROW(52), ROW(56), ROW(60),
#undef ROW
};

const io_cvt_out io_cvt_out_table[64] = {
#define ROW(i) out_members[i], out_members[i + 1], out_members[i + 2], out_members[i + 3]
    ROW(0),  ROW(4),  ROW(8),  ROW(12), ROW(16), ROW(20), ROW(24), ROW(28),
    ROW(32), ROW(36), ROW(40), ROW(44), ROW(48), ROW(52), ROW(56), ROW(60),
#undef ROW
};

// The flags must be exactly 0 or 1 and user_type 1 to 4, which keeps the result within 0 to 63.
// Arguments 1, 0, 1, 1, 2 give 45.
int io_cvt_index(int subset, int dev_per_channel, int user_interleaved, int wide, int user_type) {
  return 32 * subset + 16 * dev_per_channel + 8 * user_interleaved + 4 * wide + (user_type - 1);
}

int io_pick_cvt(int dev) {
  io_dev* d = io_devs[dev];
  const io_fmt_rec& f = io_fmts[dev];
  // A scale that is zero, negative or NaN becomes 1.0, which protects the division in
  // make_factors.
  io_in_scale = f.in_scale > 0 ? f.in_scale : 1.0;
  io_out_scale = f.out_scale > 0 ? f.out_scale : 1.0;
  // Cleared before the checks, so a refused format leaves no converter from an earlier pick.
  d->cvt_in = nullptr;
  d->cvt_out = nullptr;
  if (d->nbps != 2 && d->nbps != 4) return 1;
  if (f.type < 1 || f.type > 4) return 1;
  int wide = d->nbps == 4 ? 1 : 0;
  int per_ch = d->interleaved ? 0 : 1;
  // A direction without caller buffers or channels keeps a null pointer while the result is still
  // 0, so success does not mean that both converters exist.
  if (d->user_in && d->nin != 0)
    d->cvt_in = io_cvt_in_table[io_cvt_index(d->nin != d->dev_nin, per_ch, f.interleave, wide,
                                             f.type)];
  if (d->user_out && d->nout != 0)
    d->cvt_out = io_cvt_out_table[io_cvt_index(d->nout != d->dev_nout, per_ch, f.interleave,
                                               wide, f.type)];
  return 0;
}
