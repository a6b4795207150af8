// The device-independent core: open with a rate and channel counts, the caller's sample
// format, and the segment ring with which one device plays and records at once.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/io_core.h"

// Runs each open device as a ring of nseg segments tracked by two counters, done for completed
// segments and queued for filled ones. Preparing fills and queues the first nseg segments,
// starting sets the back end going, and each poll asks which slots have finished, converts their
// input and queues them again with new output. No thread here drives this, so the ring advances
// only while the caller polls or waits. Sample formats live in io_fmts and outlast the device
// state in io_devs. The order is open, set a format, prepare, start, poll, with stop or close at
// the end.
const double io_rates[IO_NUM_RATES] = {
    4000,  5512,  6000,  8000,  8269,  10000, 11025,  12000,  16000,
    16538, 20000, 22050, 24000, 25000, 32000, 33075,  44100,  48000,
    50000, 64000, 88200, 96000, 100000, 128000, 176400, 192000, 200000};

namespace {

// Format tables by code 0..8.
const int fmt_bytes[9] = {0, 0, 2, 0, 4, 0, 4, 0, 8};
const int fmt_type[9] = {0, 0, 1, 0, 2, 0, 3, 0, 4};

bool valid_code(int code) { return code >= 0 && code <= 8 && fmt_bytes[code] != 0; }

const io_backend& backend_of(int dev) { return io_backends[io_device_backend[dev]]; }

// Bits wrap round within 32, negative offsets included: 2 channels at offset 2 give 0xC, and 2 at
// offset -1 give bits 31 and 0.
uint32_t channel_mask(int n, int off) {
  uint32_t m = 0;
  for (int i = 0; i < n; ++i) m |= 1u << (((off + i) % 32 + 32) % 32);
  return m;
}

void free_array(void** arr, int n) {
  if (!arr) return;
  for (int i = 0; i < n; ++i) std::free(arr[i]);
  std::free(arr);
}

// Under zero_copy the arrays belong to the caller and are forgotten, not freed. Pointers and
// counts are cleared, so a second call frees nothing.
void release_buffers(io_dev* d) {
  if (!d->zero_copy) {
    free_array(d->dev_in, d->n_in_bufs);
    free_array(d->dev_out, d->n_out_bufs);
  }
  d->dev_in = d->dev_out = nullptr;
  d->n_in_bufs = d->n_out_bufs = 0;
  d->zero_copy = 0;
  d->cvt_in = nullptr;
  d->cvt_out = nullptr;
}

bool all_present(void** arr, int n) {
  if (!arr) return false;
  for (int i = 0; i < n; ++i)
    if (!arr[i]) return false;
  return true;
}

// Allocates one direction's device buffers: nseg slot buffers when interleaved, nseg x
// channels when per channel, zero-filled. False when memory runs out.
bool alloc_direction(io_dev* d, int ch, void*** arr, int* count) {
  *arr = nullptr;
  *count = 0;
  if (ch <= 0) return true;
  int n = d->interleaved ? d->nseg : d->nseg * ch;
  void** a = static_cast<void**>(std::calloc(static_cast<size_t>(n), sizeof(void*)));
  if (!a) return false;
  *arr = a;
  for (int i = 0; i < n; ++i) {
    // Per channel, the buffers of one slot sit together: with 2 channels entries 0 and 1 belong to
    // slot 0, entries 2 and 3 to slot 1.
    int slot = d->interleaved ? i : i / ch;
    size_t frames = static_cast<size_t>(d->seg_sizes[slot]);
    size_t bytes = frames * static_cast<size_t>(d->nbps) * (d->interleaved ? ch : 1);
    a[i] = std::calloc(bytes ? bytes : 1, 1);
    if (!a[i]) {
      *count = i;
      return false;
    }
  }
  *count = n;
  return true;
}

// Device buffers and converters for the device's current format; 0, or 1 on failure.
int setup_buffers(io_dev* d) {
  release_buffers(d);
  const io_fmt_rec& f = io_fmts[d->dev];
  int nin_arr = d->interleaved ? d->nseg : d->nseg * d->dev_nin;
  int nout_arr = d->interleaved ? d->nseg : d->nseg * d->dev_nout;
  // The caller's buffers go straight to the device only when nothing needs converting. The test
  // compares the code, not the byte count, with nbps, so a 4-byte float, code 6, does not pass for
  // a 4-byte device sample.
  bool same = f.code == d->nbps && f.interleave == d->interleaved && d->nin == d->dev_nin &&
              d->nout == d->dev_nout &&
              (d->dev_nin == 0 || all_present(d->user_in, nin_arr)) &&
              (d->dev_nout == 0 || all_present(d->user_out, nout_arr));
  if (same) {
    d->dev_in = d->user_in;
    d->dev_out = d->user_out;
    d->zero_copy = 1;
    return 0;
  }
  // A format never set names no converter.
  if (!valid_code(f.code) || (d->nbps != 2 && d->nbps != 4)) return 1;
  if (!alloc_direction(d, d->dev_nin, &d->dev_in, &d->n_in_bufs) ||
      !alloc_direction(d, d->dev_nout, &d->dev_out, &d->n_out_bufs) || io_pick_cvt(d->dev)) {
    release_buffers(d);
    return 1;
  }
  return 0;
}

// The advance step; -1 when queueing a slot failed.
int advance(io_dev* d, bool finished, bool queue_on) {
  if (d->done < 0) return 0;
  if (finished) {
    // Input past the total, or with no caller buffers, is dropped without conversion or callback.
    // The callback comes after the conversion so that it sees the data.
    bool silent = (d->total != 0 && d->done >= d->total) || !d->user_in;
    if (!silent) {
      if (d->cvt_in) d->cvt_in(d, d->done % d->nseg);
      if (d->in_cb) d->in_cb(d->done);
    }
    d->done += 1;
    if (d->total != 0 && d->done >= d->total) queue_on = false;
  }
  // Tops the ring up until queued is nseg ahead of done. With nseg 3 the prepare fills segments 0
  // to 2; when segment 0 finishes, done becomes 1 and segment 3 goes into slot 0. Segments past
  // the total are filled as silence, because slots queued ahead of the end may still play.
  while (d->queued < d->done + d->nseg) {
    int s = d->queued % d->nseg;
    bool silent = (d->total != 0 && d->queued >= d->total) || !d->user_out;
    if (!silent && d->out_cb) d->out_cb(d->queued);
    if (d->cvt_out) d->cvt_out(d, s, silent ? 1 : 0);
    d->queued += 1;
    if (queue_on && backend_of(d->dev).queue(d->dev, s) < 0) return -1;
  }
  return 0;
}

// Takes finished slots in ring order and stops at the first unfinished one, so segments are not
// reported out of order. The bound of nseg lets a poll go round once at most. If every slot was
// finished, the device had no queued segment left, and that counts as one overrun.
void completion_check(io_dev* d) {
  if (d->total != 0 && d->done >= d->total) return;
  const io_backend& b = backend_of(d->dev);
  int finished = 0;
  for (int i = 0; i < d->nseg; ++i) {
    if (!b.done(d->dev, d->done % d->nseg)) break;
    ++finished;
    advance(d, true, true);
    if (d->total != 0 && d->done >= d->total) break;
  }
  if (finished == d->nseg) d->overruns += 1;
}

// Stop, back-end close and release, whatever the open flag.
void release_device(int dev) {
  io_dev* d = io_devs[dev];
  if (!d) return;
  const io_backend& b = backend_of(dev);
  d->started = 0;
  // A failed prepare leaves prepared at 0 but may have left back-end structures behind, hence the
  // second condition.
  if (d->prepared || d->prep_failed) {
    if (b.stop) b.stop(dev);
    release_buffers(d);
    d->prepared = 0;
  }
  if (b.close) b.close(dev);
  // Cleared last, because the back end's stop and close may look the state up through io_devs.
  io_devs[dev] = nullptr;
  delete d;
}

}  // namespace

// Distance is measured on a logarithmic scale, so ratios count rather than hertz: 113500 goes to
// 128000 (ratio 1.128), not to 100000 (ratio 1.135), although the latter is nearer in hertz. A
// device that is not open, or whose mask is 0, is matched against the whole table.
int io_nearest_rate(int dev, double want) {
  if (!io_valid(dev)) return 0;
  const io_dev* d = io_devs[dev];
  uint32_t mask = (d && d->opened && d->rate_mask) ? d->rate_mask : (1u << IO_NUM_RATES) - 1;
  int best = 16;
  double dist = std::fabs(std::log10(want / io_rates[16]));
  for (int i = 0; i < IO_NUM_RATES; ++i) {
    if (!(mask >> i & 1)) continue;
    double di = std::fabs(std::log10(want / io_rates[i]));
    if (di < dist) {
      best = i;
      dist = di;
    }
  }
  return static_cast<int>(io_rates[best]);
}

unsigned io_rate_mask(int dev) {
  io_init();
  const io_dev* d = io_state(dev);
  return (d && d->opened) ? d->rate_mask : 0;
}

double io_actual_rate(int dev) {
  io_init();
  const io_dev* d = io_state(dev);
  return (d && d->opened) ? static_cast<double>(d->rate) : 0.0;
}

int io_open(int dev, double rate, int nin, int nout, int in_off, int out_off) {
  io_init();
  if (!io_valid(dev)) return IO_ERR_DEVICE_RANGE;
  if (io_devs[dev]) io_close(dev);
  if (nin < 0) nin = 0;
  if (nout < 0) nout = 0;
  io_dev* d = new io_dev{};
  d->dev = dev;
  // A rate of 1000 or less, or NaN, falls back to 44100.
  d->rate_req = rate > 1000 ? rate : 44100;
  d->in_mask = channel_mask(nin, in_off);
  d->out_mask = channel_mask(nout, out_off);
  d->in_off = in_off;
  d->out_off = out_off;
  d->nin = nin;
  d->nout = nout;
  d->done = -1;
  d->queued = -1;
  d->opened = 1;
  card_type row;
  io_get_card(&row, io_card_index(dev));
  d->bits = row.bits;
  d->left = row.left;
  d->nbps = row.nbps;
  std::memcpy(d->ad_volts, row.ad, sizeof d->ad_volts);
  std::memcpy(d->da_volts, row.da, sizeof d->da_volts);
  d->dev_in_mask = d->in_mask;
  d->dev_out_mask = d->out_mask;
  d->dev_nin = nin;
  d->dev_nout = nout;
  // Published before the back end's open, which finds the state through io_state.
  io_devs[dev] = d;
  int r = backend_of(dev).open(dev);
  if (r == 0) return IO_OK;
  // Back-end results 1 to 7 map to consecutive codes from the base, and -1 is the wave back end's
  // answer to an identifier out of range.
  int code;
  if (io_backend_type[io_device_backend[dev]] == static_cast<int>(IO_TYPE_ASIO))
    code = IO_ERR_OPEN_ASIO;
  else if (r >= 1 && r <= 7)
    code = IO_ERR_OPEN_WIND_BASE + r;
  else if (r == 32)
    code = IO_ERR_OPEN_BAD_FORMAT;
  else if (r == -1)
    code = IO_ERR_OPEN_WIND_ID;
  else
    code = IO_ERR_OPEN_WIND;
  io_devs[dev] = nullptr;
  delete d;
  return code;
}

int io_open_dev(int dev, double rate, int nin, int nout) {
  return io_open(dev, rate, nin, nout, 0, 0);
}

// A null or invalid format stops the device and leaves the stored record as it was, while an
// unchanged one returns early without disturbing a running ring. The device need not be open.
int io_set_fmt(int dev, const zaph_fmt* fmt) {
  io_init();
  if (!io_valid(dev)) return IO_ERR_DEVICE_RANGE;
  if (!fmt) {
    io_stop(dev);
    return IO_ERR_FMT_NULL;
  }
  if (!valid_code(fmt->code)) {
    io_stop(dev);
    return IO_ERR_FMT_BYTES;
  }
  if (fmt->interleave != 0 && fmt->interleave != 1) {
    io_stop(dev);
    return IO_ERR_FMT_INTERLEAVE;
  }
  io_fmt_rec& rec = io_fmts[dev];
  if (rec.code == fmt->code && rec.interleave == fmt->interleave) return IO_OK;
  rec.code = fmt->code;
  rec.type = fmt_type[fmt->code];
  rec.bytes = fmt_bytes[fmt->code];
  rec.interleave = fmt->interleave;
  io_dev* d = io_devs[dev];
  if (d && d->opened && d->prepared) {
    // The back end's per-segment structures refer to the device buffers, so the run is
    // prepared again for the new format (and started again if it was running).
    bool was_started = d->started != 0;
    void** in_bufs = d->user_in;
    void** out_bufs = d->user_out;
    const int* sizes = d->seg_sizes;
    int nseg = d->nseg, total = d->total;
    if (io_prepare(dev, in_bufs, out_bufs, sizes, nseg, total) != 0) {
      io_stop(dev);
      return IO_ERR_FMT_CONVERSION;
    }
    if (was_started) io_start(dev);
  }
  return IO_OK;
}

int io_dev_fmt(int dev, int out[2]) {
  io_init();
  if (!io_valid(dev)) return 1;
  const io_dev* d = io_devs[dev];
  if (!d) return 2;
  if (out) {
    out[0] = d->nbps;
    out[1] = d->interleaved;
  }
  return 0;
}

void io_set_scale(int dev, const double* in_scale, const double* out_scale) {
  io_init();
  if (!io_valid(dev)) return;
  if (in_scale) io_fmts[dev].in_scale = *in_scale;
  if (out_scale) io_fmts[dev].out_scale = *out_scale;
}

void io_get_scale(int dev, double* in_scale, double* out_scale) {
  io_init();
  if (!io_valid(dev)) return;
  if (in_scale) *in_scale = io_fmts[dev].in_scale;
  if (out_scale) *out_scale = io_fmts[dev].out_scale;
}

// Set these before io_prepare if the first segments matter: prepare already calls the output
// callback for segments 0 to nseg - 1. A null callback is skipped.
int io_set_callbacks(int dev, in_done in_cb, out_fill out_cb) {
  io_init();
  if (!io_valid(dev)) return 1;
  io_dev* d = io_devs[dev];
  if (!d || !d->opened) return 2;
  d->in_cb = in_cb;
  d->out_cb = out_cb;
  return 0;
}

// Keeps the pointers to seg_sizes and the buffer arrays, not copies, so they must stay valid while
// the device is prepared; a format change prepares again from the same pointers.
int io_prepare(int dev, void** in_bufs, void** out_bufs, const int* seg_sizes, int nseg,
               int total) {
  io_init();
  if (!io_valid(dev)) return IO_ERR_DEVICE_RANGE;
  io_dev* d = io_devs[dev];
  if (!d) return IO_ERR_PREP_NOT_OPEN;
  if (!seg_sizes || nseg < 1) return IO_ERR_PREP_SIZES;
  if (nseg > IO_MAX_SEGMENTS) return IO_ERR_PREP_SEGMENTS;
  if (total > 0x40000000) return IO_ERR_PREP_SWEEPS;
  // The ring divides by nseg and sizes its buffers from the entries.
  for (int i = 0; i < nseg; ++i)
    if (seg_sizes[i] <= 0) return IO_ERR_PREP_SIZES;
  // Must run before nseg changes, because the wave back end's stop walks its headers by the old
  // nseg.
  io_stop(dev);
  d->total = total;
  d->nseg = nseg;
  d->seg_sizes = seg_sizes;
  d->user_in = d->nin != 0 ? in_bufs : nullptr;
  d->user_out = d->nout != 0 ? out_bufs : nullptr;
  if (setup_buffers(d)) return IO_ERR_PREP_CONVERSION;
  if (backend_of(dev).prepare(dev) < 0) {
    d->opened = 0;
    d->prep_failed = 1;
    return IO_ERR_PREP_LOW_LEVEL;
  }
  d->done = 0;
  d->queued = 0;
  if (advance(d, false, true) < 0) {
    // Nothing may stay queued on buffers that the next prepare releases.
    backend_of(dev).stop(dev);
    release_buffers(d);
    return -1;
  }
  d->prepared = 1;
  d->started = 0;
  return IO_OK;
}

// Stopping drops the prepared state, so a stopped device needs a new io_prepare first. A device
// already running gets the not-prepared code too.
int io_start(int dev) {
  if (!io_valid(dev)) return IO_ERR_DEVICE_RANGE;
  io_dev* d = io_devs[dev];
  if (!d) return IO_ERR_NOT_OPEN;
  if (d->prepared && !d->started) {
    // A device that did not start would never finish a segment: say so now.
    if (backend_of(dev).start(dev) != 0) return IO_ERR_START_LOW_LEVEL;
    d->started = 1;
    d->overruns = 0;
    return IO_OK;
  }
  return IO_ERR_START_NOT_PREPARED;
}

int io_poll(int dev) {
  io_init();
  if (!io_valid(dev)) return -2;
  io_dev* d = io_devs[dev];
  if (!d || !d->started) return -1;
  completion_check(d);
  return d->done;
}

// Spins on io_poll without sleeping until at least one more segment ends or a poll fails. Segments
// found by the first poll belong to the starting count, and a finished run returns at once.
int io_wait(int dev) {
  int first = io_poll(dev);
  if (first < 0) return first;
  const io_dev* d = io_devs[dev];
  if (d->total != 0 && first >= d->total) return first;
  int now = first;
  while (now == first) {
    now = io_poll(dev);
    if (now < 0) break;
  }
  return now;
}

int io_refill(int dev) {
  io_init();
  if (!io_valid(dev)) return 1;
  io_dev* d = io_devs[dev];
  if (!d) return 2;
  // Rewrites output that is queued but not yet due. With nseg 4 and done 10, queued drops back to
  // 12 and segments 12 and 13 are filled again, leaving the playing one and the next alone.
  // Nothing is queued, as the device already holds those slots; a ring of 2 has no such slot.
  if (d->nseg > 2 && d->done >= 0) {
    d->queued = d->done + 2;
    advance(d, false, false);
  }
  return 0;
}

int io_overruns(int dev) {
  io_init();
  if (!io_valid(dev)) return -1;
  const io_dev* d = io_devs[dev];
  if (!d || !d->opened) return -2;
  return d->overruns;
}

int io_option(int dev, int value) {
  io_init();
  if (!io_valid(dev)) return 1;
  const io_backend& b = backend_of(dev);
  return b.option ? b.option(dev, value) : 0;
}

// Keeps the device open, unlike io_close. The back end stops before the buffers are released, as
// it may still be using them.
int io_stop(int dev) {
  io_init();
  if (!io_valid(dev)) return 1;
  io_dev* d = io_devs[dev];
  if (!d || !d->opened) return 0;
  d->started = 0;
  if (d->prepared) {
    backend_of(dev).stop(dev);
    release_buffers(d);
    d->prepared = 0;
  }
  return 0;
}

int io_close(int dev) {
  io_init();
  if (!io_valid(dev)) return 1;
  io_dev* d = io_devs[dev];
  if (!d || (!d->opened && !d->prep_failed)) return 0;
  release_device(dev);
  return 0;
}

void io_close_all() {
  for (int dev = 0; dev < io_device_count; ++dev)
    if (io_devs[dev]) release_device(dev);
}
