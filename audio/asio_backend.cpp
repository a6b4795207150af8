// The ASIO back end: every registered ASIO driver that loads offers one device per output
// channel; samples move between the driver's half-buffers and the ring's device buffers in
// the buffer switch, on the driver's thread, which raises the completed-segment count that
// the ring's poll takes one by one. One ASIO device is open at a time: the driver, its
// buffers and the cursors belong to the back end.
//
// A slot belongs to the program from the report of its segment until the ring queues the
// slot again for a later segment; the driver plays or records a segment only in a slot
// that has been queued for it. A segment whose slot the program still holds when the
// driver comes to it (a late poll) is played as silence and not recorded, and the poll
// counts it as an overrun, so the driver never writes a slot that the program reads.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "audio/io_core.h"
#include "platform/asio.h"
#include "platform/clock.h"
#include "platform/registry.h"

namespace {

struct asio_drv {
  plat::guid clsid;
  char name[40];
  char description[40];
  int loaded;
  int nchan;
};

struct asio_dev {
  char name[40];
  int driver;
  uint32_t rate_mask;
  int output;
};

struct asio_out_cur {
  int32_t* buffer;
  int size;
  int filled;
  int channel;
  int segment;  // the slot
  int seq;      // the running number of the segment the cursor now serves
};

struct asio_in_cur {
  int32_t* buffer;
  int size;
  int filled;
  int channel;
  int segment;
  int seq;
  int skipped;
  int skip_done;
};

// Whether the driver may use a slot for one segment, decided at the segment's first sample
// so that every channel of the segment follows the same answer. Driver thread only.
struct asio_gate {
  int seq;
  int open;
};

constexpr int max_drivers = 32;

asio_drv drivers[max_drivers];
int n_drivers = 0;
asio_dev devs[IO_MAX_DEVICES];
int n_devs = 0;
bool listed = false;
int first_dev = 0;

// The open device (main thread, except where noted).
io_dev* current = nullptr;
int loaded_driver = -1;
long drv_inputs = 0, drv_outputs = 0;
plat::asio_channel_info* chinfo = nullptr;
long buf_size = 0;
plat::asio_buffer_info* binfo = nullptr;
int n_binfo = 0;
bool buffers_made = false;
long in_latency = 0, out_latency = 0;
int lat_setting = 0;
bool out_ready = false;

// Shared with the driver's thread.
std::atomic<int> started{0};
std::atomic<int> completed{0};
std::atomic<int> skip_target{0};
// Segments queued since prepare: the ring queues a slot for segment s only after it has
// filled the slot's output and read its input of segment s - nseg, so the driver may use
// the slot for segment s once this count is above s.
std::atomic<int> queued_segs{0};
// Segments of the run that the driver found still held by the program; the poll counts
// them as overruns.
std::atomic<int> missed{0};

// Cursors and gates: built by the main thread while stopped, moved by the driver thread.
asio_out_cur* out_curs = nullptr;
asio_in_cur* in_curs = nullptr;
asio_out_cur* cur_out = nullptr;
asio_in_cur* cur_in = nullptr;
asio_gate* out_gates = nullptr;
asio_gate* in_gates = nullptr;
int ring_nseg = 0, ring_nout = 0, ring_nin = 0, ring_total = 0;

bool ok(plat::asio_error e) { return e == plat::asio_ok; }

bool load_driver(const char* name) {
  plat::co_initialize(nullptr);
  return plat::load_asio_driver(name);
}

bool init_driver() {
  plat::asio_driver_info info{};
  info.asio_version = 2;
  // This platform has no desktop window handle to hand over; the driver needs none.
  info.sys_ref = nullptr;
  return ok(plat::asio_init(&info));
}

// Copies at most 39 characters and terminates.
void copy_cut(char dst[40], const char* src) {
  size_t n = strnlen(src, 39);
  std::memmove(dst, src, n);
  dst[n] = 0;
}

void list_drivers() {
  listed = true;
  n_drivers = 0;
  n_devs = 0;
  plat::hkey key = nullptr;
  if (plat::reg_open_key(plat::hkey_local_machine, "software\\asio", &key) != plat::reg_ok)
    return;
  for (unsigned long i = 0; n_drivers < max_drivers; ++i) {
    char sub[256];
    unsigned long len = sizeof sub;
    if (plat::reg_enum_key(key, i, sub, &len) != plat::reg_ok) break;
    char path[300];
    std::snprintf(path, sizeof path, "software\\asio\\%s", sub);
    plat::hkey k = nullptr;
    if (plat::reg_open_key(plat::hkey_local_machine, path, &k) != plat::reg_ok) {
      n_drivers = 0;
      plat::reg_close_key(key);
      return;
    }
    asio_drv& d = drivers[n_drivers];
    d = asio_drv{};
    copy_cut(d.name, sub);
    char clsid[255];
    unsigned long clen = sizeof clsid, type = 0;
    if (plat::reg_query_value(k, "CLSID", &type, clsid, &clen) != plat::reg_ok ||
        type != plat::reg_sz) {
      plat::reg_close_key(k);
      plat::reg_close_key(key);
      n_drivers = 0;
      return;
    }
    clsid[sizeof clsid - 1] = 0;
    if (std::strlen(clsid) == 38) plat::clsid_from_string(clsid, &d.clsid);
    char desc[256];
    unsigned long dlen = sizeof desc;
    if (plat::reg_query_value(k, "Description", &type, desc, &dlen) == plat::reg_ok &&
        type == plat::reg_sz) {
      desc[sizeof desc - 1] = 0;
      copy_cut(d.description, desc);
    } else {
      copy_cut(d.description, d.name);
    }
    plat::reg_close_key(k);
    ++n_drivers;
  }
  plat::reg_close_key(key);

  int last = -1;
  for (int i = 0; i < n_drivers; ++i) {
    if (last >= 0) {
      plat::asio_exit();
      last = -1;
    }
    if (!load_driver(drivers[i].name) || !init_driver()) continue;
    drivers[i].loaded = 1;
    last = i;
    long nin = 0, nout = 0;
    if (!ok(plat::asio_get_channels(&nin, &nout))) {
      n_devs = 0;
      break;
    }
    drivers[i].nchan = static_cast<int>(nout);
    uint32_t mask = 0;
    for (int r = 0; r < IO_NUM_RATES; ++r)
      if (ok(plat::asio_can_sample_rate(io_rates[r]))) mask |= 1u << r;
    bool channels_ok = true;
    for (long c = 0; c < nout && channels_ok; ++c) {
      plat::asio_channel_info ci{};
      ci.channel = c;
      ci.is_input = 0;
      if (!ok(plat::asio_get_channel_info(&ci))) {
        channels_ok = false;
        break;
      }
      if (n_devs < IO_MAX_DEVICES) {
        asio_dev& a = devs[n_devs++];
        char nm[64];
        std::snprintf(nm, sizeof nm, "%.31s ASIO", ci.name);
        copy_cut(a.name, nm);
        a.driver = i;
        a.rate_mask = mask;
        a.output = 1;
      }
    }
    for (long c = 0; c < nin && channels_ok; ++c) {
      plat::asio_channel_info ci{};
      ci.channel = c;
      ci.is_input = 1;
      if (!ok(plat::asio_get_channel_info(&ci))) channels_ok = false;
    }
  }
  if (last >= 0) plat::asio_exit();
  loaded_driver = -1;
}

void release_cursors() {
  delete[] out_curs;
  delete[] in_curs;
  delete[] out_gates;
  delete[] in_gates;
  out_curs = nullptr;
  in_curs = nullptr;
  out_gates = nullptr;
  in_gates = nullptr;
  cur_out = nullptr;
  cur_in = nullptr;
}

// Releases everything an open set up.
void release_open() {
  if (started.load()) {
    plat::asio_stop();
    started.store(0);
  }
  if (buffers_made) plat::asio_dispose_buffers();
  buffers_made = false;
  delete[] chinfo;
  chinfo = nullptr;
  delete[] binfo;
  binfo = nullptr;
  n_binfo = 0;
  release_cursors();
  if (loaded_driver >= 0) plat::asio_exit();
  loaded_driver = -1;
  current = nullptr;
}

int latency_limit() { return static_cast<int>((in_latency + out_latency) / 256 * 256); }

void update_skip() { skip_target.store(std::max(0, latency_limit() - lat_setting)); }

// Whether the slot is the driver's for segment seq (driver thread).
bool slot_is_ours(asio_gate* gates, int slot, int seq) {
  asio_gate& g = gates[slot];
  if (g.seq != seq) {
    g.seq = seq;
    g.open = queued_segs.load(std::memory_order_acquire) > seq ? 1 : 0;
    // Segments past a finite run are never queued, and nobody waits for them.
    if (!g.open && (ring_total == 0 || seq < ring_total))
      missed.fetch_add(1, std::memory_order_acq_rel);
  }
  return g.open != 0;
}

void asio_copy_out(int32_t* h, int n, asio_out_cur* c) {
  int pos = 0;
  for (;;) {
    int k = std::min(n - pos, c->size - c->filled);
    if (k > 0) {
      if (slot_is_ours(out_gates, c->segment, c->seq))
        std::memcpy(h + pos, c->buffer + c->filled, static_cast<size_t>(k) * 4);
      else
        std::memset(h + pos, 0, static_cast<size_t>(k) * 4);
      c->filled += k;
      pos += k;
    }
    if (c->filled < c->size) return;
    int next = (c->segment + 1) % ring_nseg;
    int seq = c->seq + 1;
    if (c->channel == ring_nout - 1) {
      if (ring_nin == 0) completed.fetch_add(1, std::memory_order_acq_rel);
      cur_out = &out_curs[next * ring_nout];
    }
    c = &out_curs[next * ring_nout + c->channel];
    c->filled = 0;
    c->seq = seq;
    if (pos == n) return;
  }
}

void asio_copy_in(const int32_t* h, int n, asio_in_cur* c) {
  int pos = 0;
  if (!c->skip_done) {
    int target = skip_target.load(std::memory_order_relaxed);
    int drop = std::max(0, std::min(target - c->skipped, n));
    c->skipped += drop;
    pos = drop;
    if (c->skipped >= target) c->skip_done = 1;
  }
  for (;;) {
    int k = std::min(n - pos, c->size - c->filled);
    if (k > 0) {
      if (slot_is_ours(in_gates, c->segment, c->seq))
        std::memcpy(c->buffer + c->filled, h + pos, static_cast<size_t>(k) * 4);
      c->filled += k;
      pos += k;
    }
    if (c->filled < c->size) return;
    int next = (c->segment + 1) % ring_nseg;
    int seq = c->seq + 1;
    if (c->channel == ring_nin - 1) {
      completed.fetch_add(1, std::memory_order_acq_rel);
      cur_in = &in_curs[next * ring_nin];
    }
    c = &in_curs[next * ring_nin + c->channel];
    c->filled = 0;
    c->seq = seq;
    if (pos == n) return;
  }
}

void switch_halves(long b) {
  if (!started.load(std::memory_order_acquire)) return;
  asio_out_cur* oc = cur_out;
  asio_in_cur* ic = cur_in;
  for (int r = 0; r < n_binfo; ++r) {
    const plat::asio_buffer_info& bi = binfo[r];
    if (!bi.is_input) {
      if (chinfo[bi.channel_num].type == plat::asio_st_int32_lsb)
        asio_copy_out(static_cast<int32_t*>(bi.buffers[b]), static_cast<int>(buf_size), oc);
      ++oc;
    } else {
      if (chinfo[drv_outputs + bi.channel_num].type == plat::asio_st_int32_lsb)
        asio_copy_in(static_cast<const int32_t*>(bi.buffers[b]), static_cast<int>(buf_size), ic);
      ++ic;
    }
  }
  if (out_ready) plat::asio_output_ready();
}

plat::asio_time* asio_buffer_switch_time(plat::asio_time*, long index, long) {
  switch_halves(index);
  return nullptr;
}

void asio_buffer_switch(long index, long) { switch_halves(index); }

void asio_rate_changed(double) {}

const plat::asio_callbacks callbacks = {asio_buffer_switch, asio_rate_changed, asio_message,
                                        asio_buffer_switch_time};

const char* asio_io_name(int dev) {
  int i = dev - first_dev;
  if (i < 0 || i >= IO_MAX_DEVICES) return nullptr;
  return i < n_devs ? devs[i].name : "";
}

int asio_io_count() {
  if (!listed) list_drivers();
  return n_devs;
}

void asio_io_stop(int) {
  if (started.load()) {
    plat::asio_stop();
    started.store(0);
  }
}

void asio_io_close(int dev) {
  if (current != io_state(dev)) return;
  if (started.load()) {
    plat::asio_stop();
    started.store(0);
    plat::sleep_ms(1);
  }
  release_open();
}

int asio_io_open(int dev) {
  io_dev* d = io_state(dev);
  // The back end keeps one driver, one buffer set and one cursor set.
  if (current && current != d) return 1;
  int i = dev - first_dev;
  if (i < 0 || i >= n_devs) return 1;
  const asio_drv& drv = drivers[devs[i].driver];
  current = d;
  auto fail = [] {
    release_open();
    return 1;
  };
  if (!load_driver(drv.name)) return fail();
  loaded_driver = devs[i].driver;
  if (!init_driver()) return fail();
  drv_inputs = drv_outputs = 0;
  plat::asio_get_channels(&drv_inputs, &drv_outputs);
  long nch = drv_inputs + drv_outputs;
  chinfo = new (std::nothrow) plat::asio_channel_info[nch > 0 ? nch : 1]();
  if (!chinfo) return fail();
  for (long c = 0; c < nch; ++c) {
    chinfo[c].is_input = c >= drv_outputs ? 1 : 0;
    chinfo[c].channel = c >= drv_outputs ? c - drv_outputs : c;
    if (!ok(plat::asio_get_channel_info(&chinfo[c]))) {
      chinfo[c].type = 0;
      break;
    }
  }
  if (d->nout > drv_outputs || d->nin > drv_inputs) return fail();
  d->nbps = 4;
  d->interleaved = 0;
  if (d->rate_mask == 0) d->rate_mask = devs[i].rate_mask;
  d->rate = static_cast<uint32_t>(io_nearest_rate(dev, d->rate_req));
  if (!ok(plat::asio_set_sample_rate(d->rate))) return fail();
  out_ready = ok(plat::asio_output_ready());
  long mn = 0, mx = 0, pref = 0, gran = 0;
  if (!ok(plat::asio_get_buffer_size(&mn, &mx, &pref, &gran))) return fail();
  buf_size = pref;
  n_binfo = d->nout + d->nin;
  binfo = new (std::nothrow) plat::asio_buffer_info[n_binfo > 0 ? n_binfo : 1]();
  if (!binfo) return fail();
  for (int k = 0; k < d->nout; ++k) binfo[k] = {0, k, {nullptr, nullptr}};
  for (int k = 0; k < d->nin; ++k) binfo[d->nout + k] = {1, k, {nullptr, nullptr}};
  if (!ok(plat::asio_create_buffers(binfo, n_binfo, buf_size, &callbacks))) return fail();
  buffers_made = true;
  if (!ok(plat::asio_get_latencies(&in_latency, &out_latency))) return fail();
  for (int k = 0; k < n_binfo; ++k)
    for (int h = 0; h < 2; ++h) std::memset(binfo[k].buffers[h], 0, static_cast<size_t>(buf_size) * 4);
  lat_setting = 0;
  update_skip();
  completed.store(0);
  return 0;
}

int asio_io_prepare(int dev) {
  io_dev* d = io_state(dev);
  release_cursors();
  int nseg = d->nseg;
  if (d->dev_nout > 0) {
    out_curs = new (std::nothrow) asio_out_cur[static_cast<size_t>(nseg) * d->dev_nout];
    if (!out_curs) return -1;
  }
  if (d->dev_nin > 0) {
    in_curs = new (std::nothrow) asio_in_cur[static_cast<size_t>(nseg) * d->dev_nin];
    if (!in_curs) {
      release_cursors();
      return -1;
    }
  }
  out_gates = new (std::nothrow) asio_gate[static_cast<size_t>(nseg)];
  in_gates = new (std::nothrow) asio_gate[static_cast<size_t>(nseg)];
  if (!out_gates || !in_gates) {
    release_cursors();
    return -1;
  }
  for (int k = 0; k < nseg * d->dev_nout; ++k) {
    int seg = k / d->dev_nout;
    out_curs[k] = {static_cast<int32_t*>(d->dev_out[k]), d->seg_sizes[seg], 0, k % d->dev_nout, seg,
                   seg};
  }
  for (int k = 0; k < nseg * d->dev_nin; ++k) {
    int seg = k / d->dev_nin;
    in_curs[k] = {static_cast<int32_t*>(d->dev_in[k]), d->seg_sizes[seg], 0, k % d->dev_nin, seg,
                  seg, 0, seg == 0 ? 0 : 1};
  }
  for (int k = 0; k < nseg; ++k) out_gates[k] = in_gates[k] = {-1, 0};
  cur_out = out_curs;
  cur_in = in_curs;
  ring_nseg = nseg;
  ring_nout = d->dev_nout;
  ring_nin = d->dev_nin;
  ring_total = d->total;
  // A new run: nothing of the last one is left to report.
  completed.store(0);
  missed.store(0);
  queued_segs.store(0);
  update_skip();
  return 0;
}

int asio_io_start(int) {
  // Raised before the driver's thread can call the first buffer switch.
  started.store(1, std::memory_order_release);
  if (ok(plat::asio_start())) return 0;
  started.store(0);
  return -1;
}

int asio_io_queue(int, int) {
  // The slot's output is written and its last input read: the driver may have it.
  queued_segs.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

int asio_io_done(int dev, int) {
  // A driver that did not start has finished nothing.
  if (!started.load(std::memory_order_acquire)) return 0;
  int c = completed.load(std::memory_order_acquire);
  if (c == 0) return 0;
  io_dev* d = io_state(dev);
  if (c > 1) d->overruns += 1;
  d->overruns += missed.exchange(0, std::memory_order_acq_rel);
  completed.fetch_sub(1, std::memory_order_acq_rel);
  return 1;
}

int asio_io_option(int, int value) {
  if (value == 9999) return lat_setting;
  lat_setting = std::min(value, latency_limit());
  update_skip();
  return lat_setting;
}

unsigned asio_io_rates(int dev) {
  int i = dev - first_dev;
  return (i >= 0 && i < n_devs) ? devs[i].rate_mask : 0;
}

}  // namespace

long asio_message(long selector, long value, void*, double*) {
  switch (selector) {
    case plat::asio_selector_supported:
      return (value == 2 || value == 3 || value == 5 || value == 6 || value == 7 ||
              value == 8 || value == 10)
                 ? 1
                 : 0;
    case plat::asio_engine_version:
      return 2;
    case plat::asio_reset_request:
    case plat::asio_resync_request:
    case plat::asio_latencies_changed:
    case plat::asio_supports_time_info:
      return 1;
    default:
      return 0;
  }
}

int asio_io_register(int index, int first) {
  if (!listed) list_drivers();
  if (n_devs > 0) {
    first_dev = first;
    io_backends[index] = io_backend{asio_io_name,   asio_io_count, asio_io_stop,  asio_io_close,
                                    asio_io_open,   asio_io_prepare, asio_io_start, asio_io_queue,
                                    asio_io_done,   asio_io_option, asio_io_rates, nullptr};
  }
  return n_devs;
}

void asio_io_reset_for_tests() {
  release_open();
  listed = false;
  n_drivers = 0;
  n_devs = 0;
  completed.store(0);
  missed.store(0);
  queued_segs.store(0);
}
