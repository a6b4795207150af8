/*
 * Implements the zaph_ functions over one shared record, z, which a test sets up beforehand and
 * inspects afterwards. Order matters: zaph_open_ch picks the device, zaph_set_callbacks stores the
 * two callbacks, and zaph_prepare already calls the output one, so they must be in place by then.
 * After zaph_start, zaph_poll works off z.pending and keeps the ring full. No thread or clock is
 * involved: callbacks run inside the caller's own prepare and poll calls.
 */
#include "tests/xfer/fake_zaph.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace fake {

zaph_state z;

void reset() { z = zaph_state{}; }

// Needs the whole first word to match, so "open" does not count an "open_ch 1 ..." entry.
int count_calls(const std::string& word) {
  return static_cast<int>(std::count_if(z.calls.begin(), z.calls.end(), [&](const std::string& c) {
    return c == word || c.rfind(word + " ", 0) == 0;
  }));
}

namespace {

bool valid(int dev) { return dev >= 0 && dev < static_cast<int>(z.names.size()); }

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Copies the samples out because the slot is overwritten nseg segments later. Buffers lie in
// pairs, one per channel: with nseg 2, segment 5 is slot 1, buffers 2 and 3.
void capture(int seg) {
  const int slot = seg % z.nseg;
  for (int c = 0; c < 2; ++c) {
    const int32_t* b = static_cast<const int32_t*>(z.out_bufs[slot * 2 + c]);
    auto& log = z.played[c];
    if (static_cast<int>(log.size()) <= seg) log.resize(seg + 1);
    log[seg].assign(b, b + z.sizes[slot]);
  }
}

void fill(int seg) {
  z.out_cb(seg);
  capture(seg);
}

}  // namespace

}  // namespace fake

using fake::z;

const char* zaph_version() { return "fake ZAPH"; }
int zaph_num_devs() { return static_cast<int>(z.names.size()); }

int zaph_dev_name(int dev, char* dst, int len) {
  if (!fake::valid(dev)) return 1;
  std::strncpy(dst, z.names[dev].c_str(), static_cast<size_t>(len));
  return 0;
}

int zaph_find_dev(unsigned type_and_flags) {
  z.find_dev_args.push_back(type_and_flags);
  if (z.names.empty()) return -1;
  // Only the low byte selects the answer; flags above it show up in find_dev_args alone.
  return (type_and_flags & 0xFF) == IO_TYPE_ASIO ? z.find_asio : z.find_any;
}

int zaph_find_dev_name(const char* text) {
  z.find_name_texts.push_back(text ? text : "(null)");
  if (z.names.empty()) return -1;
  if (!text || !*text) return 0;
  for (size_t i = 0; i < z.names.size(); ++i)
    if (fake::lower(z.names[i]).find(fake::lower(text)) != std::string::npos)
      return static_cast<int>(i);
  return -1;
}

void zaph_get_volts(int dev, double da[8], double ad[8]) {
  if (!fake::valid(dev)) return;
  // The size comes from z's array because the parameter da is a pointer, whose sizeof would be
  // that of an address.
  std::memcpy(da, z.da_volts, sizeof z.da_volts);
  std::memcpy(ad, z.ad_volts, sizeof z.ad_volts);
}

double zaph_nearest_rate(int dev, double want) {
  z.calls.push_back("nearest " + std::to_string(dev) + " " + std::to_string(static_cast<int>(want)));
  return fake::valid(dev) ? z.nearest : 0;
}

double zaph_actual_rate(int dev) { return dev == z.open_dev ? z.actual : 0; }

int zaph_open_ch(int dev, double rate, int nin, int nout, int in_off, int out_off) {
  z.calls.push_back("open_ch " + std::to_string(dev) + " " + std::to_string(static_cast<int>(rate)) +
                    " " + std::to_string(nin) + " " + std::to_string(nout) + " " +
                    std::to_string(in_off) + " " + std::to_string(out_off));
  if (!fake::valid(dev)) return IO_ERR_DEVICE_RANGE;
  // The previous device is dropped before the scripted result is looked at, so a failed open
  // leaves none open. An index out of range returns earlier and changes nothing.
  z.open_dev = -1;
  z.prepared = z.started = false;
  if (z.open_result != IO_OK) return z.open_result;
  z.open_dev = dev;
  return IO_OK;
}

int zaph_set_fmt(int dev, const zaph_fmt* fmt) {
  z.calls.push_back("set_fmt " + std::to_string(dev) + " " + std::to_string(fmt->code) + " " +
                    std::to_string(fmt->interleave));
  z.fmt = *fmt;
  return IO_OK;
}

int zaph_set_callbacks(int dev, in_done in_cb, out_fill out_cb) {
  z.calls.push_back("set_callbacks " + std::to_string(dev));
  if (!fake::valid(dev)) return 1;
  if (dev != z.open_dev) return 2;
  if (z.callbacks_result != IO_OK) return z.callbacks_result;
  z.in_cb = in_cb;
  z.out_cb = out_cb;
  return IO_OK;
}

int zaph_prepare(int dev, void** in_bufs, void** out_bufs, const int* seg_sizes, int nseg,
                 int total) {
  z.calls.push_back("prepare " + std::to_string(dev) + " " + std::to_string(nseg) + " " +
                    std::to_string(total));
  if (dev != z.open_dev) return IO_ERR_PREP_NOT_OPEN;
  if (z.prepare_result != IO_OK) return z.prepare_result;
  z.in_bufs = in_bufs;
  z.out_bufs = out_bufs;
  z.sizes = seg_sizes;
  z.nseg = nseg;
  z.done = z.queued = 0;
  z.pending = 0;
  z.played[0].clear();
  z.played[1].clear();
  // Runs last because fill reads the buffers, sizes and nseg stored above. With nseg 2 it plays
  // segments 0 and 1 and leaves queued at 2.
  for (; z.queued < nseg; ++z.queued) fake::fill(z.queued);
  z.prepared = true;
  z.started = false;
  return IO_OK;
}

int zaph_start(int dev) {
  z.calls.push_back("start " + std::to_string(dev));
  if (!fake::valid(dev)) return 1;
  if (!z.prepared || z.started) return IO_ERR_START_NOT_PREPARED;
  z.started = true;
  return IO_OK;
}

int zaph_poll(int dev) {
  z.calls.push_back("poll " + std::to_string(dev));
  if (!fake::valid(dev)) return -2;
  if (dev != z.open_dev || !z.started) return -1;
  // What exceeds one ring stays pending: with nseg 2 and 3 pending, this poll handles 2 and the
  // next one 1.
  for (int k = 0; k < z.nseg && z.pending > 0; ++k, --z.pending) {
    const int slot = z.done % z.nseg;
    const int n = z.sizes[slot];
    int32_t* in0 = static_cast<int32_t*>(z.in_bufs[slot * 2]);
    int32_t* in1 = static_cast<int32_t*>(z.in_bufs[slot * 2 + 1]);
    // The slot still holds older samples, so it is rewritten either way before the input callback
    // reads it.
    if (z.record)
      z.record(z.done, in0, in1, n);
    else
      for (int i = 0; i < n; ++i) in0[i] = in1[i] = 0;
    z.in_cb(z.done);
    ++z.done;
    // Relies on done having just advanced: with nseg 2, finishing segment 0 makes done 1, so
    // segment 2 is filled into the freed slot 0.
    for (; z.queued < z.done + z.nseg; ++z.queued) fake::fill(z.queued);
  }
  return z.done;
}

int zaph_stop(int dev) {
  z.calls.push_back("stop " + std::to_string(dev));
  if (!fake::valid(dev)) return 1;
  // Clearing prepared as well means a restart needs a new zaph_prepare; the device stays open.
  if (dev == z.open_dev) z.prepared = z.started = false;
  return 0;
}

int zaph_close(int dev) {
  z.calls.push_back("close " + std::to_string(dev));
  if (!fake::valid(dev)) return 1;
  // The call log and played segments survive closing, so a test can still check them.
  if (dev == z.open_dev) {
    z.prepared = z.started = false;
    z.open_dev = -1;
  }
  return 0;
}
