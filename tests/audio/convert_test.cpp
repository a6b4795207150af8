// Every converter of both directions against the formula and the layout rule, written out
// here independently: one table of all 64 indices, with equal and differing channel counts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/io_core.h"

namespace {

constexpr int F = 5;      // frames in the slot
constexpr int NSEG = 2;
constexpr int SLOT = 1;   // the slot converted; slot 0 must stay untouched

struct layout {
  int subset, dev_pc, user_il, wide, type;
};

layout decode(int nn) { return {nn >> 5 & 1, nn >> 4 & 1, nn >> 3 & 1, nn >> 2 & 1, (nn & 3) + 1}; }

int user_bytes(int type) { return type == 1 ? 2 : type == 2 ? 4 : type == 3 ? 4 : 8; }

// A buffer set of one side: per slot (interleaved) or per slot and channel.
struct side {
  int nch = 0, bytes = 0;
  bool interleaved = false;
  std::vector<std::vector<unsigned char>> store;
  std::vector<void*> ptrs;
  void make(int channels, int sample_bytes, bool il) {
    nch = channels;
    bytes = sample_bytes;
    interleaved = il;
    int n = il ? NSEG : NSEG * channels;
    store.assign(static_cast<size_t>(n),
                 std::vector<unsigned char>(static_cast<size_t>(F * (il ? channels : 1) * sample_bytes), 0xAB));
    ptrs.clear();
    for (auto& s : store) ptrs.push_back(s.data());
  }
  unsigned char* at(int slot, int f, int c) {
    if (interleaved) return static_cast<unsigned char*>(ptrs[slot]) + (f * nch + c) * bytes;
    void* p = ptrs[static_cast<size_t>(slot * nch + c)];
    return p ? static_cast<unsigned char*>(p) + f * bytes : nullptr;
  }
};

// The device-side code of a test value.
int32_t dev_value(int f, int c, bool wide) {
  static const int32_t w[] = {0, 1, -1, 2147483647, -2147483647 - 1, 123456789, -98765432, 256, -65536, 1 << 30};
  static const int32_t n[] = {0, 1, -1, 32767, -32768, 12345, -23456, 256, -1024, 8192};
  int k = (f * 3 + c * 7) % 10;
  return wide ? w[k] : n[k];
}

// The caller's test value as a double, for its type.
double user_value(int f, int c, int type) {
  static const double i16[] = {0, 1, -1, 32767, -32768, 8192, -12345, 256, 100, -7};
  static const double i32[] = {0, 1, -1, 2147483647, -2147483648.0, 65536, -98765432, 1 << 30, 123456789, -65537};
  static const double real[] = {0, 1.0, -1.0, 0.5, -0.25, 1e-6, 0.999, -0.75, 2.5, -3.0};
  int k = (f * 3 + c * 5) % 10;
  return type == 1 ? i16[k] : type == 2 ? i32[k] : real[k];
}

void store_user(unsigned char* p, int type, double v) {
  if (type == 1) { int16_t x = static_cast<int16_t>(v); std::memcpy(p, &x, 2); }
  if (type == 2) { int32_t x = static_cast<int32_t>(v); std::memcpy(p, &x, 4); }
  if (type == 3) { float x = static_cast<float>(v); std::memcpy(p, &x, 4); }
  if (type == 4) { std::memcpy(p, &v, 8); }
}

double load_user(const unsigned char* p, int type) {
  if (type == 1) { int16_t x; std::memcpy(&x, p, 2); return x; }
  if (type == 2) { int32_t x; std::memcpy(&x, p, 4); return x; }
  if (type == 3) { float x; std::memcpy(&x, p, 4); return x; }
  double x; std::memcpy(&x, p, 8); return x;
}

void store_dev(unsigned char* p, bool wide, int32_t v) {
  if (wide) std::memcpy(p, &v, 4);
  else { int16_t x = static_cast<int16_t>(v); std::memcpy(p, &x, 2); }
}

int32_t load_dev(const unsigned char* p, bool wide) {
  if (wide) { int32_t x; std::memcpy(&x, p, 4); return x; }
  int16_t x; std::memcpy(&x, p, 2); return x;
}

// Input: caller's value of device code d.
double expect_in(int32_t d, bool wide, int type, double scale) {
  double full = wide ? 2147483647.0 : 32767.0;
  switch (type) {
    case 1: return wide ? static_cast<int16_t>(d >> 16) : d;
    case 2: return wide ? d : static_cast<double>(static_cast<int32_t>(d * 65536LL));
    case 3: return static_cast<float>(static_cast<float>(d) * static_cast<float>(scale / full));
    default: return d * (scale / full);
  }
}

// Output: device code of caller's value u (32-bit, ends kept; a 2-byte device its low half).
int32_t expect_out(double u, bool wide, int type, double scale) {
  double full = wide ? 2147483647.0 : 32767.0;
  double v;
  switch (type) {
    case 1: v = wide ? u * 65536 : u; break;
    case 2: v = wide ? u : static_cast<double>(static_cast<int32_t>(u) >> 16); break;
    case 3: v = std::floor(static_cast<double>(static_cast<float>(full / scale) * static_cast<float>(u)) + 0.5); break;
    default: v = std::floor(full / scale * u + 0.5);
  }
  int32_t i = v >= 2147483647.0 ? 2147483647 : v <= -2147483648.0 ? (-2147483647 - 1) : static_cast<int32_t>(v);
  return wide ? i : static_cast<int16_t>(i);
}

struct counts {
  int user, dev;
};

class Converters : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override { io_in_scale = io_out_scale = 1.0; }
};

TEST_P(Converters, InputMemberFollowsTheLayoutAndTheFormula) {
  const int nn = GetParam();
  const layout L = decode(nn);
  const int dev_bytes = L.wide ? 4 : 2;
  std::vector<counts> cases = L.subset ? std::vector<counts>{{3, 2}, {1, 2}} : std::vector<counts>{{2, 2}};
  for (counts n : cases) {
    for (double scale : {1.0, 2.5}) {
      io_in_scale = scale;
      side dev, user;
      dev.make(n.dev, dev_bytes, !L.dev_pc);
      user.make(n.user, user_bytes(L.type), L.user_il);
      for (int s = 0; s < NSEG; ++s)
        for (int f = 0; f < F; ++f)
          for (int c = 0; c < n.dev; ++c) store_dev(dev.at(s, f, c), L.wide, dev_value(f + s, c, L.wide));
      if (!L.user_il && n.user > 1) user.ptrs[SLOT * n.user + 1] = nullptr;  // a missing channel
      io_dev d{};
      d.nin = n.user;
      d.dev_nin = n.dev;
      int sizes[NSEG] = {F, F};
      d.seg_sizes = sizes;
      d.nseg = NSEG;
      d.dev_in = dev.ptrs.data();
      d.user_in = user.ptrs.data();
      io_cvt_in_table[nn](&d, SLOT);
      for (int f = 0; f < F; ++f)
        for (int c = 0; c < n.user; ++c) {
          unsigned char* p = user.at(SLOT, f, c);
          if (!p) continue;
          double want = c < n.dev ? expect_in(dev_value(f + SLOT, c, L.wide), L.wide, L.type, scale) : 0.0;
          ASSERT_EQ(load_user(p, L.type), want) << "index " << nn << " frame " << f << " channel " << c
                                                << " counts " << n.user << "/" << n.dev;
        }
      // Slot 0 is not touched.
      for (int i = 0; i < (L.user_il ? 1 : n.user); ++i)
        for (unsigned char x : user.store[static_cast<size_t>(i)]) ASSERT_EQ(x, 0xAB);
    }
  }
}

TEST_P(Converters, OutputMemberFollowsTheLayoutAndTheFormula) {
  const int nn = GetParam();
  const layout L = decode(nn);
  const int dev_bytes = L.wide ? 4 : 2;
  std::vector<counts> cases = L.subset ? std::vector<counts>{{1, 2}, {3, 2}} : std::vector<counts>{{2, 2}};
  for (counts n : cases) {
    for (double scale : {1.0, 0.5}) {
      for (int silent = 0; silent < 2; ++silent) {
        io_out_scale = scale;
        side dev, user;
        dev.make(n.dev, dev_bytes, !L.dev_pc);
        user.make(n.user, user_bytes(L.type), L.user_il);
        for (int s = 0; s < NSEG; ++s)
          for (int f = 0; f < F; ++f)
            for (int c = 0; c < n.user; ++c) store_user(user.at(s, f, c), L.type, user_value(f, c, L.type));
        bool missing = !L.user_il && n.user > 1;
        if (missing) user.ptrs[SLOT * n.user + 1] = nullptr;
        io_dev d{};
        d.nout = n.user;
        d.dev_nout = n.dev;
        int sizes[NSEG] = {F, F};
        d.seg_sizes = sizes;
        d.nseg = NSEG;
        d.dev_out = dev.ptrs.data();
        d.user_out = user.ptrs.data();
        io_cvt_out_table[nn](&d, SLOT, silent);
        for (int f = 0; f < F; ++f)
          for (int c = 0; c < n.dev; ++c) {
            bool plays = !silent && c < n.user && !(missing && c == 1);
            int32_t want = plays ? expect_out(user_value(f, c, L.type), L.wide, L.type, scale) : 0;
            ASSERT_EQ(load_dev(dev.at(SLOT, f, c), L.wide), want)
                << "index " << nn << " frame " << f << " channel " << c << " counts " << n.user << "/"
                << n.dev << " silent " << silent << " scale " << scale;
          }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllSixtyFour, Converters, ::testing::Range(0, 64));

TEST(ConverterIndex, TheTermsOfTheIndex) {
  EXPECT_EQ(io_cvt_index(0, 0, 0, 1, 2), 5);   // int32 per channel from a wave device
  EXPECT_EQ(io_cvt_index(1, 0, 0, 1, 2), 37);  // the same with mono raised to stereo
  EXPECT_EQ(io_cvt_index(0, 1, 0, 1, 2), 21);  // int32 per channel on an ASIO device
  EXPECT_EQ(io_cvt_index(1, 1, 1, 1, 4), 63);
}

// One caller's sample through the output member nn on a one-channel device.
int32_t out_one(int nn, double u) {
  const layout L = decode(nn);
  unsigned char user[8], dev[4] = {0xAB, 0xAB, 0xAB, 0xAB};
  store_user(user, L.type, u);
  void* up[1] = {user};
  void* dp[1] = {dev};
  int sizes[1] = {1};
  io_dev d{};
  d.nout = d.dev_nout = 1;
  d.nseg = 1;
  d.seg_sizes = sizes;
  d.user_out = up;
  d.dev_out = dp;
  io_cvt_out_table[nn](&d, 0, 0);
  return load_dev(dev, L.wide);
}

double in_one(int nn, int32_t code) {
  const layout L = decode(nn);
  unsigned char user[8], dev[4];
  store_dev(dev, L.wide, code);
  void* up[1] = {user};
  void* dp[1] = {dev};
  int sizes[1] = {1};
  io_dev d{};
  d.nin = d.dev_nin = 1;
  d.nseg = 1;
  d.seg_sizes = sizes;
  d.user_in = up;
  d.dev_in = dp;
  io_cvt_in_table[nn](&d, 0);
  return load_user(user, L.type);
}

TEST(ConverterValues, FullScaleOfTheDefaultScales) {
  EXPECT_EQ(out_one(8 + 4 + 3, 1.0), 2147483647);    // double on a 4-byte device
  EXPECT_EQ(out_one(8 + 4 + 3, -1.0), -2147483647);
  EXPECT_EQ(out_one(8 + 4 + 0, 8192), 536870912);    // int16 on a 4-byte device
  EXPECT_EQ(out_one(8 + 0 + 3, 0.5), 16384);         // double on a 2-byte device
  EXPECT_EQ(out_one(8 + 4 + 3, 0.5), 1073741824);
  EXPECT_EQ(in_one(8 + 0 + 3, 32767), 1.0);
  // A float of +1 lies beyond the 32-bit range on a 4-byte device and stays at its end.
  EXPECT_EQ(out_one(8 + 4 + 2, 1.0), 2147483647);
  EXPECT_EQ(out_one(8 + 4 + 2, -4.0), -2147483647 - 1);
  // On a 2-byte device a value beyond full scale wraps to the low 16 bits.
  EXPECT_EQ(out_one(8 + 0 + 3, 1.5), static_cast<int16_t>(49151));
}

}  // namespace
