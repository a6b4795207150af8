// Transfers: the device, its rate, the input filters and output gains, and the runs in which
// ZAPH's segment ring plays the stimulus in board memory over and over while the callbacks
// filter, scale and add every recorded segment into the accumulators.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>

#include "audio/zaph.h"
#include "dsp/dsp_state.h"

namespace {

dsp_layer_state& st = dsp_state;

const char* const default_device = "CardDeluxe Analog";
constexpr float default_in_gain = 1.0f / 256;  // 2^-8: 24-bit samples in 32-bit words
constexpr zaph_fmt ring_format = {4, 0};       // int32, one buffer per segment and channel
constexpr int ring_segments = 2;
constexpr int channels = 2;
constexpr float min_gain = 1e-9f;

char device_name[81];
char device_name_at[81];

int32_t get32(const uint16_t* w) {
  return static_cast<int32_t>(static_cast<uint32_t>(w[0]) | static_cast<uint32_t>(w[1]) << 16);
}

// Sums wrap around like the board's 32-bit accumulators instead of overflowing.
void add32(uint16_t* w, int32_t v) {
  const uint32_t s = static_cast<uint32_t>(get32(w)) + static_cast<uint32_t>(v);
  w[0] = static_cast<uint16_t>(s);
  w[1] = static_cast<uint16_t>(s >> 16);
}

// Truncation toward zero; a value beyond the 32-bit range (the 16-bit sample -32768 times
// 65537, or an unstable filter) gives the range's end instead of undefined behaviour.
template <typename T>
int32_t to_int32(T v) {
  if (v >= static_cast<T>(2147483647.0)) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<T>(-2147483648.0)) return std::numeric_limits<int32_t>::min();
  if (v != v) return 0;
  return static_cast<int32_t>(v);
}

// The leading integer of a text as atoi reads it (blanks, a sign, digits), saturated.
int leading_number(const char* t) {
  while (*t == ' ' || (*t >= '\t' && *t <= '\r')) ++t;
  bool neg = false;
  if (*t == '+' || *t == '-') neg = *t++ == '-';
  long long v = 0;
  for (; *t >= '0' && *t <= '9'; ++t)
    if (v < 1LL << 40) v = v * 10 + (*t - '0');
  if (neg) v = -v;
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

void free_ring() {
  for (int i = 0; i < 2 * channels; ++i) {
    std::vector<int32_t>().swap(st.ring_in[i]);
    std::vector<int32_t>().swap(st.ring_out[i]);
    st.in_ptrs[i] = st.out_ptrs[i] = nullptr;
  }
}

// Ends the transfer on the device; the ring goes only after the device has let go of it.
void stop_device() {
  zaph_stop(st.device);
  st.active = 0;
  zaph_close(st.device);
  free_ring();
}

int fail(int code, const char* why) {
  std::fprintf(stderr, "DSP error: %s. error code = %d\n", why, code);
  return code;
}

int slot_of(int segment) { return 2 * (((segment % 2) + 2) % 2); }

// One input channel of one segment: the filter (its sections in double precision, a block
// at a time) always runs so that skipped segments settle it; sums only when acc is given.
void filter_and_sum(const int32_t* in, int n, dsp_filter& f, float gain, uint16_t* acc) {
  if (f.order <= 0) {
    if (acc)
      for (int i = 0; i < n; ++i) add32(acc + 2 * i, to_int32(static_cast<float>(in[i]) * gain));
    return;
  }
  constexpr int block = 256;
  double x[block], scratch[block];
  for (int i0 = 0; i0 < n; i0 += block) {
    const int len = std::min(block, n - i0);
    for (int i = 0; i < len; ++i) x[i] = in[i0 + i];
    iir_run(f.run, f.z.data(), x, scratch, len);
    if (acc)
      for (int i = 0; i < len; ++i)
        add32(acc + 2 * (i0 + i), to_int32(static_cast<float>(x[i]) * gain));
  }
}

template <bool wide>
double stim_at(const uint16_t* s, int i) {
  if constexpr (wide)
    return get32(s + 2 * i);
  else
    return static_cast<int16_t>(s[i]);
}

template <bool wide>
int fill_output(int s) {
  if (st.n <= 0 || st.ring_out[0].empty()) return 0;
  if (st.stop_request) {
    st.end = s + 1;
    st.stop_request = 0;
  }
  const int n = st.n, r = st.r, slot = slot_of(s);
  const double step = 1.0 / (r + 1);
  for (int c = 0; c < channels; ++c) {
    int32_t* out = st.ring_out[slot + c].data();
    const uint16_t* stim = st.memory.data() + st.stim_word[c];
    const float gf = st.out_gain[c] * st.base_gain;
    const double g = gf;
    if (r != 0 && s == 0) {
      for (int i = 0; i <= r; ++i) out[i] = to_int32(stim_at<wide>(stim, i) * g * (i * step));
      for (int i = r + 1; i < n; ++i) out[i] = to_int32(stim_at<wide>(stim, i) * g);
    } else if (r != 0 && s == st.end - 1) {
      for (int i = 0; i <= r; ++i) out[i] = to_int32(stim_at<wide>(stim, i) * g * ((r - i) * step));
      for (int i = r + 1; i < n; ++i) out[i] = 0;
    } else if (s >= st.end) {
      for (int i = 0; i < n; ++i) out[i] = 0;
    } else {
      for (int i = 0; i < n; ++i) out[i] = to_int32(stim_at<wide>(stim, i) * g);
    }
  }
  return 0;
}

}  // namespace

void dsp_reset_state() {
  if (st.active) stop_device();
  if (st.device >= 0) zaph_close(st.device);
  st = dsp_layer_state{};
}

int dsp_open(const char* device) {
  if (st.memory.empty()) {
    try {
      st.memory.assign(static_cast<size_t>(st.map.size), 0);
    } catch (const std::bad_alloc&) {
      return 1;
    }
  }
  if (zaph_num_devs() <= 0) return 1;
  const char* text = device && *device ? device : default_device;
  int dev;
  const int number = leading_number(text);
  if (number >= 1) {
    dev = number - 1;
  } else {
    dev = zaph_find_dev_name(text);
    if (dev < 0) {
      dev = zaph_find_dev(IO_TYPE_ASIO);
      if (dev <= 0) dev = zaph_find_dev(IO_TYPE_ANY);
    }
  }
  // A ring left running on the old device could never be stopped again: every later stop
  // goes to the new number.
  if (dev != st.device && st.active) stop_device();
  st.device = dev;
  st.out_gain[0] = st.out_gain[1] = 1.0f;
  st.in_gain = default_in_gain;
  return 0;
}

void dsp_full_scale(float ad[2], float da[2]) {
  double dav[8] = {}, adv[8] = {};
  zaph_get_volts(st.device, dav, adv);
  for (int c = 0; c < 2; ++c) {
    if (ad) ad[c] = static_cast<float>(adv[c]);
    if (da) da[c] = static_cast<float>(dav[c]);
  }
}

void dsp_set_filters(const dsp_filter_set& filters) {
  for (int c = 0; c < 2; ++c) {
    dsp_filter& f = st.filter[c];
    int m = filters.order[c];
    if (m < 0 || !filters.den[c] || !filters.num[c]) m = 0;
    f.run.branches.clear();
    if (m > 0) {
      f.a.assign(filters.den[c], filters.den[c] + m + 1);
      f.b.assign(filters.num[c], filters.num[c] + m + 1);
      f.a[0] = 1.0f;
    }
    // What runs: the designer's sections for its own coefficients, others as they are; a
    // filter that would grow without bound would turn every sum into garbage.
    if (m > 0 && !iir_runnable(f.b.data(), f.a.data(), m + 1, f.run)) {
      std::fprintf(stderr,
                   "DSP error: the input filter of channel %d is not stable; the channel runs "
                   "unfiltered.\n",
                   c + 1);
      m = 0;
    }
    if (m == 0) {
      f.a.assign(1, 1.0f);
      f.b.assign(1, 1.0f);
    }
    f.order = m;
    f.z.assign(static_cast<size_t>(f.run.state_size()), 0.0);
  }
}

int dsp_set_rate(int hz) {
  if (hz == static_cast<int>(st.rate)) return hz;
  zaph_close(st.device);
  if (zaph_open_ch(st.device, hz, 2, 2, 0, 0) != IO_OK) {
    st.rate = 0;
    return 0;
  }
  st.rate = zaph_actual_rate(st.device);
  return static_cast<int>(st.rate);
}

int dsp_nearest_rate(int hz) {
  if (st.device < 0) return 0;
  return static_cast<int>(zaph_nearest_rate(st.device, hz));
}

int dsp_set_out_gain(double gain, int channel) {
  if (channel < 0 || channel > 1) return channel;  // no such channel: nothing to set
  if (!(gain >= min_gain)) gain = min_gain;        // NaN too
  if (gain > 1.0) gain = 1.0;
  st.out_gain[channel] = static_cast<float>(gain);
  return channel;
}

double dsp_max_gain() { return 1.0; }

int dsp_run(int stop) {
  const int was = st.running;
  if (stop) {
    if (st.running) {
      stop_device();
      st.running = 0;
    }
  } else if (!st.running && set_xfer() == 0) {
    st.running = 1;
  }
  return was;
}

void dsp_check_progress() {
  if (!st.active) return;
  const int pos = zaph_poll(st.device);
  st.last_position = pos;
  if (pos > st.end) {
    st.requested = st.accumulated;
    stop_device();
  }
}

int dsp_poll() {
  if (st.running) dsp_check_progress();
  return st.new_segments;
}

int dsp_status(int16_t* remaining) {
  if (remaining) *remaining = static_cast<int16_t>(st.requested - st.accumulated);
  st.new_segments = 0;
  return 0;
}

void dsp_request_stop() {
  if (!st.running) return;
  st.stop_request = 1;
  dsp_check_progress();
}

void dsp_clear_acc() {
  const int inputs = st.block.inputs;
  for (int c = 0; c < 2; ++c)
    if (inputs > c && st.acc_word[c] >= 0)
      for (int i = 0; i < 2 * st.n; ++i) st.memory[static_cast<size_t>(st.acc_word[c] + i)] = 0;
  if (st.active) zaph_poll(st.device);
}

void dsp_set_count(int segments) {
  st.requested = static_cast<int16_t>(segments);
  st.end = st.skip + st.requested + (st.ramp != 0 ? 1 : 0);
}

int set_xfer() {
  if (st.active) stop_device();  // the ring is about to be replaced
  dsp_parse_block();
  const dsp_parsed_block& b = st.block;
  const int n = b.npts;
  if (n <= 0 || st.requested <= 0) return 1;

  // Every region the callbacks touch must lie inside the memory: a block is the
  // application's data, and a wrong address must not let a transfer write anywhere else.
  const long stim_words = st.word_mode == dsp_words16 ? n : 2L * n;
  const int n_acc = b.inputs >= 2 ? 2 : 1;
  const long s0 = dsp_element(b.stim[0], stim_words), s1 = dsp_element(b.stim[1], stim_words);
  const long a0 = dsp_element(b.acc, 2L * n * n_acc);
  if (s0 < 0 || s1 < 0 || a0 < 0) return 1;
  st.stim_word[0] = static_cast<int>(s0);
  st.stim_word[1] = static_cast<int>(s1);
  st.acc_word[0] = static_cast<int>(a0);
  st.acc_word[1] = n_acc == 2 ? static_cast<int>(a0) + 2 * n : -1;
  st.n_acc = n_acc;
  for (long i = 0; i < 2L * n * n_acc; ++i) st.memory[static_cast<size_t>(a0 + i)] = 0;

  try {
    for (int i = 0; i < 2 * channels; ++i) {
      st.ring_in[i].assign(static_cast<size_t>(n), 0);
      st.ring_out[i].assign(static_cast<size_t>(n), 0);
    }
  } catch (const std::bad_alloc&) {
    free_ring();
    st.n = 0;
    return fail(2, "can't allocate memory");
  }

  int r = st.ramp;
  if (r < 0) r = 0;
  if (r > n - 1) r = n - 1;
  st.ramp = static_cast<int16_t>(r);
  if (r != 0) st.skip = static_cast<int16_t>(st.skip + 1);  // the fade-in is never summed
  st.end = st.skip + st.requested + (r != 0 ? 1 : 0);       // the fade-out follows the sums
  st.stop_request = 0;
  for (int i = 0; i < 2 * channels; ++i) {
    st.seg_sizes[i] = n;
    st.in_ptrs[i] = st.ring_in[i].data();
    st.out_ptrs[i] = st.ring_out[i].data();
  }
  st.n = n;
  st.r = r;

  zaph_set_fmt(st.device, &ring_format);
  if (zaph_open_ch(st.device, st.rate, 2, 2, 0, 0) != IO_OK) {
    free_ring();
    st.n = 0;
    return fail(3, "can't open I/O device");
  }
  st.rate = zaph_actual_rate(st.device);

  const bool wide = st.word_mode != dsp_words16;
  st.base_gain = wide ? 1.0f : 65537.0f;  // (2^32 - 1) / (2^16 - 1): 16-bit to full scale
  if (zaph_set_callbacks(st.device, dsp_in_cb, wide ? dsp_out32_cb : dsp_out16_cb) != IO_OK) {
    free_ring();
    st.n = 0;
    return fail(4, "error in set_xfer");
  }

  // The ring must be prepared and started, or the transfer would wait for segments that
  // never come while the caller is told it runs.
  if (zaph_prepare(st.device, st.in_ptrs, st.out_ptrs, st.seg_sizes, ring_segments, 0) !=
      IO_OK) {
    zaph_close(st.device);
    free_ring();
    st.n = 0;
    return fail(4, "error in set_xfer");
  }
  st.new_segments = 0;
  st.accumulated = 0;
  if (zaph_start(st.device) != IO_OK) {
    zaph_close(st.device);
    free_ring();
    st.n = 0;
    return fail(4, "error in set_xfer");
  }
  st.active = 1;
  return 0;
}

int dsp_in_cb(int segment) {
  if (st.accumulated >= st.requested) return 0;
  if (st.n <= 0 || st.ring_in[0].empty()) return 0;
  const bool sum = segment >= st.skip;
  const int slot = slot_of(segment);
  for (int c = 0; c < st.n_acc; ++c) {
    uint16_t* acc = sum ? st.memory.data() + st.acc_word[c] : nullptr;
    filter_and_sum(st.ring_in[slot + c].data(), st.n, st.filter[c], st.in_gain, acc);
  }
  if (sum) {
    st.accumulated = static_cast<int16_t>(st.accumulated + 1);
    st.new_segments += 1;
  }
  return 0;
}

int dsp_out32_cb(int segment) { return fill_output<true>(segment); }
int dsp_out16_cb(int segment) { return fill_output<false>(segment); }

const char* dsp_device_name() {
  device_name[0] = 0;
  zaph_dev_name(st.device, device_name, 80);
  device_name[80] = 0;
  return device_name;
}

const char* dsp_device_name_at(int i) {
  if (i < 0 || i >= zaph_num_devs()) return nullptr;
  device_name_at[0] = 0;
  zaph_dev_name(i, device_name_at, 80);
  device_name_at[80] = 0;
  return device_name_at;
}

const char* dsp_lib_version() { return zaph_version(); }
