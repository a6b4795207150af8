/*
 * Runs the sample path of the virtual card: a stream turns interleaved output codes into volts,
 * passes them through the analog side, delays the result in a ring and quantises it to input
 * codes. Opening a stream also records the card's converters, from which the default machine
 * layout is built. A layout set by hand takes the place of that default until it is reset.
 */
#include "platform/card.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/card_machine.h"

namespace plat::card {
namespace {

std::mutex conv_lock;
std::optional<vcard::converters> last_conv;

void remember(const vcard::converters& c) {
  std::lock_guard<std::mutex> g(conv_lock);
  last_conv = c;
}

inline int32_t read_code(const void* buf, int index, int bits) {
  if (bits == 16) return static_cast<const int16_t*>(buf)[index];
  return static_cast<const int32_t*>(buf)[index];
}

inline void write_code(void* buf, int index, int bits, int32_t code) {
  if (bits == 16)
    static_cast<int16_t*>(buf)[index] = static_cast<int16_t>(code);
  else
    static_cast<int32_t*>(buf)[index] = code;
}

}  // namespace

vcard::converters current_converters() {
  {
    std::lock_guard<std::mutex> g(conv_lock);
    if (last_conv) return *last_conv;
  }
  // conv_lock has been released here because remember() takes it again and std::mutex is not
  // recursive. Two first callers may each open the card; the later result stays.
  vcard::setup s = vcard::open_card();
  remember(s.conv);
  return s.conv;
}

const std::vector<double>& card_rates() {
  static const std::vector<double> rates = {8000,  11025, 16000, 22050,  32000,  44100,
                                            48000, 64000, 88200, 96000, 176400, 192000};
  return rates;
}

bool card_supports_rate(double rate) {
  for (double r : card_rates())
    if (r == rate) return true;
  return false;
}

double da_volts(int32_t code, double full_scale, int card_bits, int container) {
  // The converter takes the top card_bits of the word and ignores the rest.
  const int drop = container - std::clamp(card_bits, 1, container);
  // The shift rounds down for negatives also: with 8 bits dropped, 511 keeps 256 and -1 becomes
  // -256. Multiplying avoids a left shift of a negative number.
  const int64_t kept = (static_cast<int64_t>(code) >> drop) * (int64_t{1} << drop);
  return static_cast<double>(kept) / std::ldexp(1.0, container - 1) * full_scale;
}

int32_t ad_code(double volts, double full_scale, int card_bits, int container) {
  if (!(full_scale != 0) || !std::isfinite(volts)) return 0;
  int eff = std::min(card_bits, container);
  double scale = std::ldexp(1.0, eff - 1);
  double x = std::floor(volts / full_scale * scale + 0.5);
  // Clipping keeps positive full scale inside the code range. At 24 bits in 32 with 1 V full
  // scale, 0.5 V gives 4194304 * 256 = 1073741824, and 1 V is held to 8388607 * 256 = 2147483392.
  x = std::clamp(x, -scale, scale - 1);
  return static_cast<int32_t>(static_cast<int64_t>(x) * (int64_t{1} << (container - eff)));
}

void stream::open(double rate) {
  close();
  vcard::setup s = vcard::open_card();
  remember(s.conv);
  conv_ = s.conv;
  // The filter's delay counts towards the latency, so the ring adds just the rest: 40 frames with
  // a filter delay of 16 leave 24. A longer filter delay leaves 0, and process() skips the ring.
  delay_ = std::max(0, conv_.latency - conv_.filter_delay);
  line_.assign(static_cast<size_t>(delay_) * conv_.n_ad, 0.0);
  line_pos_ = 0;
  analog_ = s.side->open_stream(rate, conv_);
}

void stream::close() { analog_.reset(); }

void stream::process(const void* da, int n_out, int da_bits, const double* gain_out, void* ad,
                     int n_in, int ad_bits, int frames) {
  if (!analog_ || frames <= 0) return;
  const int nda = conv_.n_da, nad = conv_.n_ad;
  da_v_.resize(static_cast<size_t>(frames) * nda);
  ad_v_.resize(static_cast<size_t>(frames) * nad);
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < nda; ++c) {
      double v = 0;
      if (da && c < n_out) {
        v = da_volts(read_code(da, f * n_out + c, da_bits), conv_.da_volts[c], conv_.bits,
                     da_bits);
        if (gain_out) v *= gain_out[c];
      }
      da_v_[static_cast<size_t>(f) * nda + c] = v;
    }
  analog_->process(da_v_.data(), nda, ad_v_.data(), nad, frames);
  for (int f = 0; f < frames; ++f) {
    double* frame = &ad_v_[static_cast<size_t>(f) * nad];
    if (delay_ > 0) {
      double* slot = &line_[static_cast<size_t>(line_pos_) * nad];
      // The swap stores the new frame and takes out the one stored delay_ frames ago. With delay_
      // at 3, frame 0 comes out at frame 3, and the first three frames are silence.
      for (int c = 0; c < nad; ++c) std::swap(frame[c], slot[c]);
      line_pos_ = (line_pos_ + 1) % delay_;
    }
    // Checked after the ring, so the delay line stays in step while nothing is recorded.
    if (!ad) continue;
    for (int c = 0; c < n_in; ++c) {
      int32_t code = c < nad ? ad_code(frame[c], conv_.ad_volts[c], conv_.bits, ad_bits) : 0;
      write_code(ad, f * n_in + c, ad_bits, code);
    }
  }
}

}  // namespace plat::card

namespace plat::machine {
namespace {
std::mutex layout_lock;
std::optional<layout> layout_override;
}  // namespace

layout default_layout() {
  vcard::converters c = card::current_converters();
  layout l;
  l.wave_out.push_back({c.name, c.n_da, 32, 0});
  l.wave_in.push_back({c.name, c.n_ad, 32, 0});
  asio_driver d;
  d.name = c.name + " ASIO";
  d.description = c.name + " ASIO driver";
  d.outputs = c.n_da;
  d.inputs = c.n_ad;
  d.channel_prefix = c.name;
  l.asio.push_back(d);
  return l;
}

void set_layout(const layout& l) {
  {
    std::lock_guard<std::mutex> g(layout_lock);
    layout_override = l;
  }
  // Called with layout_lock released, so code behind it can call current_layout without blocking
  // on itself.
  builtin_registry_changed();
}

void reset_layout() {
  {
    std::lock_guard<std::mutex> g(layout_lock);
    layout_override.reset();
  }
  builtin_registry_changed();
}

layout current_layout() {
  {
    std::lock_guard<std::mutex> g(layout_lock);
    if (layout_override) return *layout_override;
  }
  return default_layout();
}

std::string clsid_of(const asio_driver& d) {
  if (!d.clsid.empty()) return d.clsid;
  // FNV-1a of the name, spread over the 128 bits.
  uint64_t h1 = 1469598103934665603ull, h2 = 1099511628211ull ^ 0x9E3779B97F4A7C15ull;
  for (unsigned char ch : d.name) {
    h1 = (h1 ^ ch) * 1099511628211ull;
    h2 = (h2 ^ ch) * 0x100000001B3ull + 0x632BE59BD9B4E019ull;
  }
  // h1 fills the first 16 digits and h2 the last 16; the 38 characters and the null fit. The same
  // name gives the same text, which load_asio_driver relies on to find a driver that has no
  // identifier of its own.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%04X-%012llX}",
                static_cast<unsigned>(h1 >> 32), static_cast<unsigned>((h1 >> 16) & 0xFFFF),
                static_cast<unsigned>(h1 & 0xFFFF), static_cast<unsigned>(h2 >> 48),
                static_cast<unsigned long long>(h2 & 0xFFFFFFFFFFFFull));
  return buf;
}

}  // namespace plat::machine
