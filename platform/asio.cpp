/*
 * Simulates an audio driver behind host calls. A load looks the name up in the registry, matches
 * its class identifier against the machine's drivers and makes one sim_driver current; the
 * forwarding macro holds drv_lock for the length of a call. A host initialises COM on its thread,
 * loads, inits, creates buffers and starts, in that order. A period runs the host's switch on one
 * buffer half, then passes the other half through the card stream. Periods come from the driver's
 * own thread, or from asio_run_periods under a manual clock.
 */
#include "platform/asio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/card.h"
#include "platform/card_machine.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace plat {
namespace {

// Nesting depth of co_initialize on this thread. load_asio_driver refuses at 0, so initialising
// COM on another thread does not help.
thread_local int com_count = 0;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex(const char* s, int digits, uint64_t& out) {
  out = 0;
  for (int i = 0; i < digits; ++i) {
    int d = hex_digit(s[i]);
    if (d < 0) return false;
    out = out * 16 + static_cast<uint64_t>(d);
  }
  return true;
}

constexpr long min_buffer = 64, max_buffer = 8192;

// Three facts make up the state: initialised_, whether bufs_ holds anything, and running_. create
// needs the first without the others, start needs the first two, and set_rate is refused under the
// third.
class sim_driver {
 public:
  explicit sim_driver(const machine::asio_driver& cfg) : cfg_(cfg) {}
  // dispose joins the driver thread before the members go; destroying a joinable std::thread would
  // end the process.
  ~sim_driver() { dispose(); }

  asio_error init(asio_driver_info* info) {
    if (!cfg_.inits) {
      if (info) std::snprintf(info->error_message, sizeof info->error_message,
                              "%s: the hardware does not answer", cfg_.name.c_str());
      return asio_not_present;
    }
    initialised_ = true;
    if (info) {
      info->driver_version = 1;
      std::snprintf(info->name, sizeof info->name, "%s", cfg_.name.c_str());
      std::snprintf(info->error_message, sizeof info->error_message, "no error");
    }
    return asio_ok;
  }

  bool initialised() const { return initialised_; }

  asio_error channels(long* in, long* out) const {
    if (!initialised_) return asio_not_present;
    if (in) *in = cfg_.inputs;
    if (out) *out = cfg_.outputs;
    return asio_ok;
  }

  long type_of(bool input, long ch) const {
    if (!input && std::count(cfg_.non_int32_outputs.begin(), cfg_.non_int32_outputs.end(), ch))
      return asio_st_int16_lsb;
    return asio_st_int32_lsb;
  }

  asio_error channel_info(asio_channel_info* info) const {
    if (!initialised_) return asio_not_present;
    if (!info) return asio_invalid_parameter;
    bool input = info->is_input != 0;
    long n = input ? cfg_.inputs : cfg_.outputs;
    if (info->channel < 0 || info->channel >= n) return asio_invalid_parameter;
    info->type = type_of(input, info->channel);
    info->channel_group = 0;
    info->is_active = 0;
    for (const auto& b : bufs_)
      if (b.is_input == input && b.channel == info->channel) info->is_active = 1;
    const std::string& prefix = cfg_.channel_prefix.empty() ? cfg_.name : cfg_.channel_prefix;
    std::snprintf(info->name, sizeof info->name, "%s %s %ld", prefix.c_str(),
                  input ? "In" : "Out", info->channel + 1);
    return asio_ok;
  }

  asio_error can_rate(double r) const {
    if (!initialised_) return asio_not_present;
    return card::card_supports_rate(r) ? asio_ok : asio_no_clock;
  }
  asio_error get_rate(double* r) const {
    if (!initialised_) return asio_not_present;
    if (!r) return asio_invalid_parameter;
    *r = rate_;
    return asio_ok;
  }
  asio_error set_rate(double r) {
    if (!initialised_) return asio_not_present;
    if (!card::card_supports_rate(r)) return asio_no_clock;
    if (running_) return asio_invalid_mode;
    rate_ = r;
    return asio_ok;
  }

  asio_error buffer_size(long* mn, long* mx, long* pref, long* gran) const {
    if (!initialised_) return asio_not_present;
    long p = std::clamp<long>(cfg_.buffer_size, min_buffer, max_buffer);
    if (mn) *mn = min_buffer;
    if (mx) *mx = max_buffer;
    if (pref) *pref = p;
    // The preferred size decides the step reported to the host: -1 stands for powers of two, 1 for
    // single frames. 128 & 127 is 0 and gives -1; 480 & 479 is 448 and gives 1.
    if (gran) *gran = (p & (p - 1)) == 0 ? -1 : 1;
    return asio_ok;
  }

  asio_error create(asio_buffer_info* infos, long count, long size, const asio_callbacks* cb) {
    if (!initialised_) return asio_not_present;
    if (!bufs_.empty() || running_) return asio_invalid_mode;
    if (!infos || count <= 0 || !cb || !cb->buffer_switch) return asio_invalid_parameter;
    if (size < min_buffer || size > max_buffer) return asio_invalid_mode;
    // The whole list is checked before any member changes, so a refused call leaves the driver
    // without buffers and ready for another try.
    for (long i = 0; i < count; ++i) {
      long n = infos[i].is_input ? cfg_.inputs : cfg_.outputs;
      if (infos[i].channel_num < 0 || infos[i].channel_num >= n) return asio_invalid_parameter;
      for (long j = 0; j < i; ++j)
        if (!infos[j].is_input == !infos[i].is_input &&
            infos[j].channel_num == infos[i].channel_num)
          return asio_invalid_parameter;
    }
    size_ = size;
    cb_ = *cb;
    // One block holds both halves of every entry, and bufs_ and the host keep pointers into it, so
    // it must not be resized before dispose. With size 64, entry 1 has its halves at 128 and 192.
    // A 16-bit channel uses just the first 2 * size bytes of a half.
    storage_.assign(static_cast<size_t>(count) * 2 * size, 0);
    bufs_.clear();
    for (long i = 0; i < count; ++i) {
      buf b;
      b.is_input = infos[i].is_input != 0;
      b.channel = infos[i].channel_num;
      b.type = type_of(b.is_input, b.channel);
      b.half[0] = &storage_[static_cast<size_t>(i) * 2 * size];
      b.half[1] = b.half[0] + size;
      infos[i].buffers[0] = b.half[0];
      infos[i].buffers[1] = b.half[1];
      bufs_.push_back(b);
    }
    da_.assign(static_cast<size_t>(size) * std::max(1, cfg_.outputs), 0);
    ad_.assign(static_cast<size_t>(size) * std::max(1, cfg_.inputs), 0);
    // The host gets the time-info switch only if it has the callback, knows the selector and then
    // asks for it; otherwise period() uses the plain switch.
    time_info_ = false;
    if (cb_.asio_message && cb_.buffer_switch_time_info &&
        cb_.asio_message(asio_selector_supported, asio_supports_time_info, nullptr, nullptr) == 1 &&
        cb_.asio_message(asio_supports_time_info, 0, nullptr, nullptr) == 1)
      time_info_ = true;
    stream_.open(rate_);
    return asio_ok;
  }

  asio_error dispose() {
    // The thread must be gone before the halves it reads and writes are freed. size_ is kept, so
    // latencies() goes on reporting the last created size.
    stop();
    if (bufs_.empty()) return initialised_ ? asio_invalid_mode : asio_not_present;
    bufs_.clear();
    storage_.clear();
    stream_.close();
    return asio_ok;
  }

  // A configured value of 0 or more replaces the computed one. With 256-frame buffers and a
  // converter latency of 40 frames the answers are 296 in and 256 out.
  asio_error latencies(long* in, long* out) const {
    if (!initialised_) return asio_not_present;
    long b = size_ ? size_ : std::clamp<long>(cfg_.buffer_size, min_buffer, max_buffer);
    vcard::converters c = bufs_.empty() ? card::current_converters() : stream_.conv();
    // The host writes a half one period before it plays, and reads a half one period
    // after it was recorded; the converters add the card's latency on the input side.
    if (in) *in = cfg_.input_latency >= 0 ? cfg_.input_latency : b + c.latency;
    if (out) *out = cfg_.output_latency >= 0 ? cfg_.output_latency : b;
    return asio_ok;
  }

  asio_error start() {
    if (!initialised_) return asio_not_present;
    if (bufs_.empty()) return asio_invalid_mode;
    if (running_) return asio_ok;
    if (!cfg_.starts) return asio_hw_malfunction;
    // Cleared before the thread exists: a flag left from an earlier stop would make run() leave at
    // once.
    stop_flag_ = false;
    running_ = true;
    period_ = 0;
    if (!cfg_.manual_clock) thread_ = std::thread([this] { run(); });
    return asio_ok;
  }

  // One period by hand (manual clock).
  bool step() {
    if (!running_ || !cfg_.manual_clock) return false;
    period(period_++);
    return true;
  }

  asio_error stop() {
    if (!running_) return initialised_ ? asio_ok : asio_not_present;
    {
      // Set under m_ because run() tests the flag and starts its wait under the same lock; a
      // notify between the two would be lost and the stop delayed until the wait ran out.
      std::lock_guard<std::mutex> g(m_);
      stop_flag_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    running_ = false;
    return asio_ok;
  }

 private:
  struct buf {
    bool is_input;
    long channel;
    long type;
    int32_t* half[2];
  };

  // One period of the card on halves h: the output the host wrote one period ago is
  // played, and the input for the host's next switch is recorded.
  void run_card(int h) {
    const int nout = cfg_.outputs, nin = cfg_.inputs;
    std::fill(da_.begin(), da_.end(), 0);
    for (const buf& b : bufs_) {
      if (b.is_input) continue;
      for (long f = 0; f < size_; ++f) {
        int32_t v = b.half[h][f];
        // 16-bit samples lie two bytes apart from the start of the half. Multiplying by 65536
        // moves them to the top of the 32-bit word: 1 becomes 65536 and -32768 becomes
        // -2147483648.
        if (b.type == asio_st_int16_lsb) {
          int16_t s;
          std::memcpy(&s, reinterpret_cast<const char*>(b.half[h]) + 2 * f, 2);
          v = static_cast<int32_t>(s) * 65536;
        }
        da_[static_cast<size_t>(f) * nout + b.channel] = v;
      }
    }
    stream_.process(da_.data(), nout, 32, nullptr, ad_.data(), nin, 32, static_cast<int>(size_));
    for (const buf& b : bufs_) {
      if (!b.is_input) continue;
      for (long f = 0; f < size_; ++f) b.half[h][f] = ad_[static_cast<size_t>(f) * nin + b.channel];
    }
  }

  void run() {
    const int64_t t0 = clock_us();
    const double period_us = size_ * 1e6 / rate_;
    std::unique_lock<std::mutex> lk(m_);
    for (int64_t t = 0; !stop_flag_; ++t) {
      // Each target is counted from t0 rather than from the last wake-up, so lateness does not add
      // up and overdue periods follow without a wait. 128 frames at 48000 Hz make about 2667 us,
      // so period 3 is due near 8000 us.
      int64_t target = t0 + static_cast<int64_t>(t * period_us);
      for (;;) {
        int64_t now = clock_us();
        if (now >= target || stop_flag_) break;
        // The gap is in platform time but the wait is in real time: at factor 4, 1000 us left
        // become 251 us. The extra microsecond keeps a tiny gap from turning into a zero wait.
        double real_us = (target - now) / speed_factor();
        cv_.wait_for(lk, std::chrono::microseconds(static_cast<int64_t>(real_us) + 1));
      }
      if (stop_flag_) break;
      // The host's code runs without m_, so stop() can set the flag meanwhile; the period under
      // way still finishes before the join returns.
      lk.unlock();
      period(t);
      lk.lock();
    }
  }

  // Period t: the host's switch on half t mod 2, then the card on the other half.
  void period(int64_t t) {
    long b = static_cast<long>(t % 2);
    if (time_info_) {
      asio_time tm{};
      tm.sample_position = static_cast<double>(t * size_);
      tm.system_time_ns = static_cast<double>(clock_us()) * 1000.0;
      tm.sample_rate = rate_;
      cb_.buffer_switch_time_info(&tm, b, 1);
    } else {
      cb_.buffer_switch(b, 1);
    }
    // The card takes the half the host has not just worked on. In period 0 the host fills half 0
    // and the card then plays half 1, still zeros after create; in period 1 the host reads the
    // input recorded into half 1, and the card plays half 0.
    run_card(static_cast<int>(1 - b));
  }

  machine::asio_driver cfg_;
  bool initialised_ = false;
  double rate_ = 48000;
  long size_ = 0;
  asio_callbacks cb_{};
  bool time_info_ = false;
  std::vector<int32_t> storage_;
  std::vector<buf> bufs_;
  std::vector<int32_t> da_, ad_;
  card::stream stream_;
  std::thread thread_;
  bool running_ = false;  // host thread only
  int64_t period_ = 0;    // manual clock
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_flag_ = false;
};

std::mutex drv_lock;  // host calls come from one thread; this guards exit against load
sim_driver* current = nullptr;
bool exit_hook = false;

void release_current() {
  delete current;
  current = nullptr;
}

void stop_at_exit() {
  std::lock_guard<std::mutex> g(drv_lock);
  release_current();
}

std::string registered_clsid(const char* name) {
  std::string path = std::string("software\\asio\\") + name;
  hkey k = nullptr;
  if (reg_open_key(hkey_local_machine, path.c_str(), &k) != reg_ok) return "";
  char buf[256];
  unsigned long len = sizeof buf, type = 0;
  std::string out;
  if (reg_query_value(k, "CLSID", &type, buf, &len) == reg_ok && type == reg_sz) {
    buf[sizeof buf - 1] = 0;
    out = buf;
  }
  reg_close_key(k);
  return out;
}

bool same_clsid(const std::string& a, const std::string& b) {
  guid ga{}, gb{};
  return clsid_from_string(a.c_str(), &ga) == com_ok && clsid_from_string(b.c_str(), &gb) == com_ok &&
         ga == gb;
}

}  // namespace

hresult co_initialize(void*) { return com_count++ == 0 ? com_ok : com_already; }

void co_uninitialize() {
  if (com_count > 0) --com_count;
}

hresult clsid_from_string(const char* s, guid* out) {
  // The length test comes before the fixed offsets, which therefore stay inside the text. out is
  // written after all five groups parse, so a failure leaves it untouched.
  if (!s || !out || std::strlen(s) != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' ||
      s[14] != '-' || s[19] != '-' || s[24] != '-')
    return com_error;
  uint64_t a, b, c, d, e;
  if (!parse_hex(s + 1, 8, a) || !parse_hex(s + 10, 4, b) || !parse_hex(s + 15, 4, c) ||
      !parse_hex(s + 20, 4, d) || !parse_hex(s + 25, 12, e))
    return com_error;
  out->data1 = static_cast<uint32_t>(a);
  out->data2 = static_cast<uint16_t>(b);
  out->data3 = static_cast<uint16_t>(c);
  out->data4[0] = static_cast<uint8_t>(d >> 8);
  out->data4[1] = static_cast<uint8_t>(d);
  // Bytes come from the high end: 0123456789AB is stored as 01, 23, 45, 67, 89, AB.
  for (int i = 0; i < 6; ++i) out->data4[2 + i] = static_cast<uint8_t>(e >> (40 - 8 * i));
  return com_ok;
}

bool load_asio_driver(const char* name) {
  std::lock_guard<std::mutex> g(drv_lock);
  // The old driver goes first, so a failed load leaves none current.
  release_current();
  if (!name || com_count == 0) return false;
  std::string clsid = registered_clsid(name);
  if (clsid.empty()) return false;
  // The class of that identifier among the machine's drivers.
  for (const machine::asio_driver& d : machine::current_layout().asio) {
    if (!same_clsid(machine::clsid_of(d), clsid)) continue;
    if (!d.loads) return false;
    current = new sim_driver(d);
    if (!exit_hook) {
      exit_hook = true;
      std::atexit(stop_at_exit);
    }
    return true;
  }
  return false;
}

// The lock lasts for the whole call, including the join in stop(). asio_output_ready takes no lock
// and so can return on the driver's thread during that join.
#define WITH_DRIVER(call)                                   \
  std::lock_guard<std::mutex> g(drv_lock);                  \
  if (!current) return asio_not_present;                    \
  return current->call

asio_error asio_init(asio_driver_info* info) { WITH_DRIVER(init(info)); }

asio_error asio_exit() {
  std::lock_guard<std::mutex> g(drv_lock);
  if (!current) return asio_not_present;
  release_current();
  return asio_ok;
}

asio_error asio_get_channels(long* inputs, long* outputs) {
  WITH_DRIVER(channels(inputs, outputs));
}
asio_error asio_get_channel_info(asio_channel_info* info) { WITH_DRIVER(channel_info(info)); }
asio_error asio_can_sample_rate(double rate) { WITH_DRIVER(can_rate(rate)); }
asio_error asio_get_sample_rate(double* rate) { WITH_DRIVER(get_rate(rate)); }
asio_error asio_set_sample_rate(double rate) { WITH_DRIVER(set_rate(rate)); }

// Called by the host inside its buffer switch, on the driver's thread: the output of the
// switch is ready. The simulated driver plays at the period's end anyway.
asio_error asio_output_ready() { return asio_ok; }

asio_error asio_get_buffer_size(long* min_size, long* max_size, long* preferred,
                                long* granularity) {
  WITH_DRIVER(buffer_size(min_size, max_size, preferred, granularity));
}
asio_error asio_create_buffers(asio_buffer_info* infos, long count, long buffer_size,
                               const asio_callbacks* callbacks) {
  WITH_DRIVER(create(infos, count, buffer_size, callbacks));
}
asio_error asio_dispose_buffers() { WITH_DRIVER(dispose()); }
asio_error asio_get_latencies(long* input, long* output) { WITH_DRIVER(latencies(input, output)); }
asio_error asio_start() { WITH_DRIVER(start()); }
asio_error asio_stop() { WITH_DRIVER(stop()); }

#undef WITH_DRIVER

}  // namespace plat

namespace plat::machine {

bool asio_run_periods(int n) {
  for (int i = 0; i < n; ++i) {
    sim_driver* d;
    {
      // The lock covers the pointer alone, so a switch run by step() can itself make asio_ calls,
      // but the driver must not be released meanwhile. A count of 0 or less gives true even
      // without a driver.
      std::lock_guard<std::mutex> g(drv_lock);
      d = current;
    }
    if (!d || !d->step()) return false;
  }
  return true;
}

}  // namespace plat::machine
