// The wave back end (WIND): one wave input and one wave output handle per open device,
// one prepared header per segment slot and direction, completion found by polling the
// headers' done mark.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "audio/io_core.h"
#include "platform/clock.h"
#include "platform/wave.h"

namespace {

// Plays and records through the platform's wave calls, holding handles and headers in arrays
// indexed by wave identifier, which is the device number less first_dev. The core calls in through
// the table filled by win_io_register: open picks a rate and opens the handles, prepare lays one
// header over each slot's buffer, queue hands slots over, and start sets both directions going
// together. Progress is learned by testing the headers' done mark; the driver callbacks only post
// a message to a window and leave the ring alone. Stop must come before close, since it unprepares
// headers through the open handles.
int first_dev = 0;
// Holds 1 once an open has succeeded only with the extensible tag; it outlives a close, so later
// opens begin with that tag.
int ext_flag[IO_MAX_DEVICES];
plat::hwavein in_h[IO_MAX_DEVICES];
plat::hwaveout out_h[IO_MAX_DEVICES];
plat::wave_header** in_hdrs[IO_MAX_DEVICES];
plat::wave_header** out_hdrs[IO_MAX_DEVICES];
std::mutex start_section;  // brackets the joint start of input and output
// Shared by all wave devices: a returned name holds only until the next win_io_name call.
char name_buf[80];
std::atomic<zaph_wind> completion_window{nullptr};

int id_of(int dev) { return dev - first_dev; }

// The test on msg also drops the open and close notices that arrive through the same callback. The
// instance value is the device number given at open, so the window learns which device finished.
void win_io_in_cb(plat::wave_handle_rec*, unsigned msg, uintptr_t instance, uintptr_t,
                  uintptr_t) {
  zaph_wind w = completion_window.load(std::memory_order_acquire);
  if (msg == plat::wim_data && w)
    plat::post_message(w, IO_WM_DONE, 1, static_cast<plat::lparam>(instance));
}

void win_io_out_cb(plat::wave_handle_rec*, unsigned msg, uintptr_t instance, uintptr_t,
                   uintptr_t) {
  zaph_wind w = completion_window.load(std::memory_order_acquire);
  if (msg == plat::wom_done && w)
    plat::post_message(w, IO_WM_DONE, 2, static_cast<plat::lparam>(instance));
}

plat::wave_format_ext make_format(const io_dev* d, int id, int channels, uint32_t mask,
                                  uint32_t rate, bool with_avg) {
  plat::wave_format_ext f{};
  f.format.format_tag = ext_flag[id] ? plat::wave_format_extensible : plat::wave_format_pcm;
  f.format.channels = static_cast<uint16_t>(channels);
  f.format.samples_per_sec = rate;
  f.format.block_align = static_cast<uint16_t>(d->nbps * channels);
  f.format.avg_bytes_per_sec = with_avg ? f.format.block_align * rate : 0;
  // Container size and meaningful bits are separate: 24-bit samples in 4 bytes give 32 here and 24
  // below. Two such channels make a block of 8 bytes, or 384000 bytes a second at 48000.
  f.format.bits_per_sample = static_cast<uint16_t>(d->nbps * 8);
  f.format.cb_size = 22;
  f.valid_bits_per_sample = static_cast<uint16_t>(d->bits);
  f.channel_mask = mask;
  f.sub_format = plat::subtype_pcm;
  return f;
}

const char* win_io_name(int dev) {
  int id = id_of(dev);
  name_buf[0] = 0;
  if (io_list_flags & IO_LIST_INPUTS) {
    plat::wave_in_caps caps;
    if (plat::wave_in_get_dev_caps(static_cast<unsigned>(id), &caps, sizeof caps) == 0)
      std::snprintf(name_buf, sizeof name_buf, "%.31s", caps.pname);
  } else {
    plat::wave_out_caps caps;
    if (plat::wave_out_get_dev_caps(static_cast<unsigned>(id), &caps, sizeof caps) == 0)
      std::snprintf(name_buf, sizeof name_buf, "%.31s", caps.pname);
  }
  return name_buf;
}

int win_io_count() {
  return static_cast<int>((io_list_flags & IO_LIST_INPUTS) ? plat::wave_in_num_devs()
                                                           : plat::wave_out_num_devs());
}

unsigned win_io_rates(int dev) {
  io_dev* d = io_state(dev);
  int id = id_of(dev);
  unsigned mask = 0;
  for (int i = 0; i < IO_NUM_RATES; ++i) {
    plat::wave_format_ext f =
        make_format(d, id, d->dev_nout, d->dev_out_mask, static_cast<uint32_t>(io_rates[i]), false);
    if (plat::wave_in_open(nullptr, static_cast<unsigned>(id), &f.format, 0, 0,
                           plat::wave_format_query) == 0)
      mask |= 1u << i;
  }
  return mask;
}

// Opens one direction, retrying once with the extensible tag while the device's flag is 0.
template <class Open>
unsigned open_direction(io_dev* d, int id, int channels, uint32_t mask, Open&& open) {
  plat::wave_format_ext f = make_format(d, id, channels, mask, d->rate, true);
  unsigned r = open(f);
  if (r != 0 && !ext_flag[id]) {
    f.format.format_tag = plat::wave_format_extensible;
    r = open(f);
    ext_flag[id] = r == 0 ? 1 : 0;
  }
  return r;
}

// Open steps from the raising of mono on: the handles of both directions.
int open_handles(io_dev* d, int id) {
  // Mono is opened as two channels. The caller's nin stays 1, so setup_buffers sees a difference
  // and goes through a converter instead of handing over the caller's buffers. On the reopen from
  // win_io_prepare the counts are already 2 and don't change.
  if (d->dev_nin == 1) {
    d->dev_nin = 2;
    d->dev_in_mask = 3;
  }
  if (d->dev_nout == 1) {
    d->dev_nout = 2;
    d->dev_out_mask = 3;
  }
  // Fixes 4-byte samples whatever the card row says; make_headers counts on it when it multiplies
  // by 4.
  d->nbps = 4;
  uintptr_t instance = static_cast<uintptr_t>(d->dev);
  uint32_t flags = plat::callback_function | plat::wave_allowsync;
  if (d->dev_nin > 0) {
    unsigned r = open_direction(d, id, d->dev_nin, d->dev_in_mask, [&](plat::wave_format_ext& f) {
      return plat::wave_in_open(&in_h[id], static_cast<unsigned>(id), &f.format,
                                reinterpret_cast<uintptr_t>(&win_io_in_cb), instance, flags);
    });
    if (r) {
      in_h[id] = nullptr;
      return static_cast<int>(r);
    }
  }
  if (d->dev_nout > 0) {
    unsigned r = open_direction(d, id, d->dev_nout, d->dev_out_mask, [&](plat::wave_format_ext& f) {
      return plat::wave_out_open(&out_h[id], static_cast<unsigned>(id), &f.format,
                                 reinterpret_cast<uintptr_t>(&win_io_out_cb), instance, flags);
    });
    if (r) {
      out_h[id] = nullptr;
      // No half-open pair is left behind: when the output fails, the input opened just above is
      // closed too.
      if (in_h[id]) {
        plat::wave_in_close(in_h[id]);
        in_h[id] = nullptr;
      }
      return static_cast<int>(r);
    }
    plat::wave_out_set_volume(out_h[id], 0xFFFFFFFF);
  }
  return 0;
}

int win_io_open(int dev) {
  io_dev* d = io_state(dev);
  int id = id_of(dev);
  if (id < 0 || id >= IO_MAX_DEVICES || static_cast<unsigned>(id) >= plat::wave_out_num_devs())
    return -1;
  // A mask of 0 means not yet probed. If no rate passes, it stays 0 and io_nearest_rate picks from
  // the whole table.
  if (d->rate_mask == 0) d->rate_mask = win_io_rates(dev);
  d->rate = static_cast<uint32_t>(io_nearest_rate(dev, d->rate_req));
  d->interleaved = 1;
  return open_handles(d, id);
}

void win_io_close(int dev) {
  int id = id_of(dev);
  if (in_h[id]) {
    // Reset first: the wave calls refuse to close a handle that still has buffers queued.
    plat::wave_in_reset(in_h[id]);
    plat::wave_in_close(in_h[id]);
    in_h[id] = nullptr;
  }
  if (out_h[id]) {
    plat::wave_out_reset(out_h[id]);
    plat::wave_out_close(out_h[id]);
    out_h[id] = nullptr;
  }
}

// Unprepares and frees a direction's headers; a header the device still holds is retried
// for a while, then left allocated rather than freed under the device.
template <class Unprepare>
void release_headers(plat::wave_header**& hdrs, int nseg, Unprepare&& unprepare) {
  if (!hdrs) return;
  for (int s = 0; s < nseg; ++s) {
    plat::wave_header* h = hdrs[s];
    if (!h) continue;
    unsigned r = unprepare(h);
    // Sleeping 1 ms a try allows at least about five seconds per header. Only the still-playing
    // answer is retried; after any other result the header is freed at once.
    for (int tries = 0; r == plat::wave_stillplaying && tries < 5000; ++tries) {
      plat::sleep_ms(1);
      r = unprepare(h);
    }
    if (r != plat::wave_stillplaying) delete h;
  }
  delete[] hdrs;
  hdrs = nullptr;
}

void win_io_stop(int dev) {
  io_dev* d = io_state(dev);
  int id = id_of(dev);
  int nseg = d ? d->nseg : 0;
  if (in_h[id]) {
    // The reset hands all queued buffers back, without which unpreparing would report them as
    // still playing.
    plat::wave_in_reset(in_h[id]);
    release_headers(in_hdrs[id], nseg, [&](plat::wave_header* h) {
      return plat::wave_in_unprepare_header(in_h[id], h, sizeof *h);
    });
  }
  if (out_h[id]) {
    plat::wave_out_reset(out_h[id]);
    release_headers(out_hdrs[id], nseg, [&](plat::wave_header* h) {
      return plat::wave_out_unprepare_header(out_h[id], h, sizeof *h);
    });
  }
  // Headers left from handles that are gone (a failed reopen) are freed as they are.
  release_headers(in_hdrs[id], nseg, [](plat::wave_header*) { return 0u; });
  release_headers(out_hdrs[id], nseg, [](plat::wave_header*) { return 0u; });
}

// Headers over the slots' device buffers of one direction; false on any failure.
template <class Prepare>
bool make_headers(plat::wave_header**& hdrs, io_dev* d, void** bufs, int ch, Prepare&& prepare) {
  // Zeroed and stored before any header is prepared, so if one fails, release_headers can find
  // those made so far and skip the empty entries. A slot of 512 frames with 2 channels gets 512 x
  // 2 x 4 = 4096 bytes.
  hdrs = new plat::wave_header*[d->nseg]();
  for (int s = 0; s < d->nseg; ++s) {
    plat::wave_header* h = new plat::wave_header{};
    h->data = static_cast<char*>(bufs[s]);
    h->buffer_length = static_cast<uint32_t>(d->seg_sizes[s]) * static_cast<uint32_t>(ch) * 4;
    hdrs[s] = h;
    if (prepare(h) != 0) return false;
  }
  return true;
}

int win_io_prepare(int dev) {
  io_dev* d = io_state(dev);
  int id = id_of(dev);
  if (d->dev_nin > 0) {
    // Input and output start from fresh handles.
    win_io_close(dev);
    open_handles(d, id);
    if (!make_headers(in_hdrs[id], d, d->dev_in, d->dev_nin, [&](plat::wave_header* h) {
          return plat::wave_in_prepare_header(in_h[id], h, sizeof *h);
        }))
      return -1;
    // Input is stopped here and output paused below, so that the slots queued by the core's first
    // advance wait for win_io_start.
    if (plat::wave_in_stop(in_h[id]) != 0) return -1;
  }
  if (d->dev_nout > 0) {
    if (!make_headers(out_hdrs[id], d, d->dev_out, d->dev_nout, [&](plat::wave_header* h) {
          return plat::wave_out_prepare_header(out_h[id], h, sizeof *h);
        }))
      return -1;
    if (plat::wave_out_pause(out_h[id]) != 0) return -1;
  }
  return 0;
}

int win_io_start(int dev) {
  int id = id_of(dev);
  // Output restarts right after input under one lock, so another wave device's start can't come
  // between them.
  std::lock_guard<std::mutex> g(start_section);
  int r = 0;
  if (in_h[id] && plat::wave_in_start(in_h[id]) != 0) r = -1;
  if (out_h[id] && plat::wave_out_restart(out_h[id]) != 0) r = -1;
  return r;
}

int win_io_queue(int dev, int slot) {
  int id = id_of(dev);
  int r = 0;
  if (in_h[id] && in_hdrs[id] &&
      plat::wave_in_add_buffer(in_h[id], in_hdrs[id][slot], sizeof(plat::wave_header)) != 0)
    r = -1;
  if (out_h[id] && out_hdrs[id] &&
      plat::wave_out_write(out_h[id], out_hdrs[id][slot], sizeof(plat::wave_header)) != 0)
    r = -1;
  return r;
}

bool header_done(plat::wave_header** hdrs, int slot) {
  return hdrs && (hdrs[slot]->flags.load(std::memory_order_acquire) & plat::whdr_done);
}

int win_io_done(int dev, int slot) {
  io_dev* d = io_state(dev);
  int id = id_of(dev);
  // A slot counts as finished only when every direction in use has finished it, which keeps input
  // and output on the same segment number.
  if (d->dev_nin > 0 && !header_done(in_hdrs[id], slot)) return 0;
  if (d->dev_nout > 0 && !header_done(out_hdrs[id], slot)) return 0;
  return 1;
}

}  // namespace

int win_io_register(int index, int first) {
  int n = static_cast<int>(plat::wave_out_num_devs());
  if (n > 0) {
    first_dev = first;
    io_backends[index] = io_backend{win_io_name,  win_io_count, win_io_stop, win_io_close,
                                    win_io_open,  win_io_prepare, win_io_start, win_io_queue,
                                    win_io_done,  nullptr,        win_io_rates, nullptr};
  }
  if (card_load_registry()) card_load_cfg();
  return n;
}

// One window serves all wave devices, and null turns the messages off. The release store pairs
// with the acquire loads in the callbacks, which may run on a driver thread.
zaph_wind io_set_wind(zaph_wind w) {
  completion_window.store(w, std::memory_order_release);
  return w;
}

// Handles and headers aren't touched, because io_reset_for_tests has closed every device before it
// gets here.
void win_io_reset_for_tests() {
  for (int& f : ext_flag) f = 0;
  completion_window.store(nullptr);
}
