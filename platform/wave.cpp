/*
 * Plays and records a program's buffers through the card, with a worker thread for each device
 * that is open. Input and output under one id share a wave_device, and with it one lock, stream,
 * rate and frame position. Program calls check the handle, change the queue or running state under
 * the lock and wake the thread. The thread works out how many frames are due, moves them between
 * buffers and stream, and marks finished buffers done. A buffer is prepared before it is queued,
 * and a direction closes only once its queue is empty.
 */
#include "platform/wave.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/card.h"
#include "platform/card_machine.h"
#include "platform/clock.h"

namespace plat {

const guid subtype_pcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

bool operator==(const guid& a, const guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

struct wave_device;

// What a program holds as its handle. It lives inside the wave_device, which is not freed, so
// live() can still examine a handle after its direction was closed and refuse it.
struct wave_handle_rec {
  wave_device* dev;
  bool input;
};

namespace {

constexpr int max_ids = 64;
// Also sets the size of da_block and ad_block, so process() must not be asked for more frames than
// this.
constexpr int max_block = 4096;              // frames per pass of the device thread
constexpr int64_t partial_start_grace_us = 20000;  // one direction started, the other not yet
// Fast mode: a buffer is finished only when the program has been quiet this long since it
// last queued one, so that a poll that requeues several slots in a row is not overtaken.
constexpr auto fast_quiet = std::chrono::microseconds(100);
// Fast mode: how long a program that has stopped queueing is waited for before the device
// runs on the clock, in real seconds (at least a buffer's length), so that a program that is
// only slowed down by a busy machine still loses nothing.
constexpr double fast_grace_s = 1.0;

// The state of one half of a device. Assigning direction{} at open and close resets all of it,
// including the volume and the pause.
struct direction {
  bool open = false;
  int channels = 0, bits = 0, block_align = 0;
  wave_callback cb = nullptr;
  uintptr_t instance = 0;
  // Holds the program's own headers, not copies, so a header and its data must stay in place until
  // the buffer is marked done.
  std::deque<wave_header*> queue;
  uint32_t front_pos = 0;     // bytes of the front header already played or recorded
  bool started = false;       // input: recording
  bool paused = false;        // output: paused
  uint32_t volume = 0xFFFFFFFF;
  size_t full = 0;            // the most buffers queued since the direction started

  // Whole frames left in the front buffer: 4096 bytes at 4 bytes a frame with 1024 already used
  // leave 768. The min keeps the unsigned subtraction from wrapping.
  int64_t front_frames() const {
    if (queue.empty() || block_align <= 0) return 0;
    uint32_t len = queue.front()->buffer_length;
    return (len - std::min(len, front_pos)) / block_align;
  }

  int64_t frames_queued() const {
    if (block_align <= 0) return 0;
    int64_t n = 0;
    for (size_t i = 0; i < queue.size(); ++i) {
      uint32_t len = queue[i]->buffer_length;
      if (i == 0) len -= std::min(len, front_pos);
      n += len / block_align;
    }
    return n;
  }
};

}  // namespace

// Once the thread runs, the directions, blocks and pacing fields change only under m. The thread
// gives m up while it waits, so program calls get in between its passes.
struct wave_device {
  int id = 0;
  std::mutex m;
  std::condition_variable cv;
  direction in, out;
  wave_handle_rec in_h{this, true}, out_h{this, false};
  card::stream stream;
  double rate = 0;
  std::thread thread;
  bool quit = false;
  std::vector<char> da_block, ad_block;

  // Pacing on the platform clock (microseconds of the scaled clock, frames of the stream).
  int64_t pos = 0;
  // While this is set, frame pos_ref counts as due at time t_ref, and later frames are measured
  // from that pair. Fast mode uses the same pair while fast_blocked is set.
  bool anchored = false;
  int64_t t_ref = 0, pos_ref = 0;
  bool fast_blocked = false;
  // When the wait for the second direction began; -1 means no such wait is under way.
  int64_t partial_since = -1;
  std::chrono::steady_clock::time_point last_enqueue{};

  ~wave_device() { stop_thread(); }

  direction& dir(bool input) { return input ? in : out; }
  wave_handle_rec& dir_handle(bool input) { return input ? in_h : out_h; }

  bool in_active() const { return in.open && in.started; }
  bool out_active() const { return out.open && !out.paused && !out.queue.empty(); }

  // The fields are reset before the thread exists, so they need no lock here. An earlier thread
  // must already be joined, because assigning over a joinable std::thread terminates the process.
  void start_thread() {
    quit = false;
    pos = 0;
    anchored = false;
    fast_blocked = false;
    partial_since = -1;
    thread = std::thread([this] { run(); });
  }

  void stop_thread() {
    {
      // Setting quit under the lock means the thread either sees it at the loop test or is already
      // waiting and gets the notification. The lock is released before the join, since the thread
      // needs it to leave its wait. Without a running thread the call does nothing more.
      std::lock_guard<std::mutex> g(m);
      quit = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
  }

  void notify() { cv.notify_all(); }

  // Takes the front buffer off the queue and hands it back; the queue must not be empty. The
  // callback runs with the device's lock held, so it must not call functions here that take the
  // same lock.
  void complete(direction& d, bool input) {
    wave_header* h = d.queue.front();
    d.queue.pop_front();
    if (input) h->bytes_recorded = d.front_pos;
    d.front_pos = 0;
    uint32_t f = h->flags.load(std::memory_order_relaxed);
    // The release order publishes the recorded bytes and bytes_recorded before the done flag. A
    // program that sees the flag with an acquire load therefore also sees the data.
    h->flags.store((f & ~whdr_inqueue) | whdr_done, std::memory_order_release);
    if (d.cb)
      d.cb(input ? &in_h : &out_h, input ? wim_data : wom_done, d.instance,
           reinterpret_cast<uintptr_t>(h), 0);
  }

  // Plays and records n frames; under the lock.
  void process(int n) {
    char* da = nullptr;
    if (out.open) {
      size_t bytes = static_cast<size_t>(n) * out.block_align;
      // Starts from silence, so a pause or a queue that runs dry plays zeros for the frames it
      // cannot fill.
      std::memset(da_block.data(), 0, bytes);
      if (!out.paused) {
        size_t done = 0;
        while (done < bytes && !out.queue.empty()) {
          wave_header* h = out.queue.front();
          // A trailing part of a frame is ignored: 1030 bytes at 4 bytes a frame give 1028 usable.
          // A buffer shorter than one frame has none, so it completes at once and the loop goes on
          // to the next, without a gap.
          uint32_t usable = h->buffer_length - h->buffer_length % out.block_align;
          size_t k = std::min<size_t>(bytes - done, usable - std::min(usable, out.front_pos));
          if (k) std::memcpy(da_block.data() + done, h->data + out.front_pos, k);
          done += k;
          out.front_pos += static_cast<uint32_t>(k);
          if (out.front_pos >= usable) complete(out, false);
        }
      }
      da = da_block.data();
    }
    double gains[vcard::max_channels];
    for (int c = 0; c < vcard::max_channels; ++c) {
      // The low 16 bits set the even channels and the high 16 bits the odd ones. 0xFFFF gives a
      // gain of 1, and 0x8000 gives 32768 / 65535, about 0.5.
      uint32_t v = (c % 2 == 0) ? (out.volume & 0xFFFF) : (out.volume >> 16);
      gains[c] = v / 65535.0;
    }
    bool rec = in_active();
    // The stream runs for every block, even with just one direction active, so its time advances
    // with pos. A direction that is closed, or an input that is not recording, takes part with 0
    // channels.
    stream.process(da, out.open ? out.channels : 0, out.bits, gains,
                   rec ? ad_block.data() : nullptr, rec ? in.channels : 0, in.bits, n);
    if (!rec) return;
    size_t bytes = static_cast<size_t>(n) * in.block_align, done = 0;
    while (done < bytes && !in.queue.empty()) {
      wave_header* h = in.queue.front();
      uint32_t usable = h->buffer_length - h->buffer_length % in.block_align;
      size_t k = std::min<size_t>(bytes - done, usable - std::min(usable, in.front_pos));
      if (k) std::memcpy(h->data + in.front_pos, ad_block.data() + done, k);
      done += k;
      in.front_pos += static_cast<uint32_t>(k);
      if (in.front_pos >= usable) complete(in, true);
    }
    // Frames with no buffer queued are dropped, as hardware would.
  }

  // Rounds down to whole frames: 1000 us at 44100 Hz is 44.1 and gives 44.
  int64_t frames_of_us(int64_t us) const { return static_cast<int64_t>(us * rate / 1e6); }

  // Real time to wait for `frames` more frames of the scaled clock.
  std::chrono::microseconds real_wait(int64_t frames) const {
    // Dividing by the speed factor turns scaled time into real time: 480 frames at 48000 Hz last
    // 10 ms, or 5 ms at factor 2. The added microsecond avoids a wait of zero, and the cap of 100
    // ms makes the loop look at its state again during long waits.
    double us = frames * 1e6 / rate / speed_factor();
    return std::chrono::microseconds(std::clamp<int64_t>(static_cast<int64_t>(us) + 1, 1, 100000));
  }

  // Each pass either waits and starts over from the top, or settles on n frames and processes
  // them. Starting over matters because any wait releases the lock, and the queues or flags may
  // have changed meanwhile.
  void run() {
    std::unique_lock<std::mutex> lk(m);
    // One millisecond of frames, 48 at 48000 Hz: the least the clock-paced paths process at a
    // time.
    const int chunk = std::max(1, static_cast<int>(rate / 1000));
    while (!quit) {
      // Nothing to play or record, so the thread sleeps until a call notifies it. Dropping the
      // anchor keeps the idle time from being made up as a burst of frames on the next start.
      if (!in_active() && !out_active()) {
        anchored = false;
        fast_blocked = false;
        partial_since = -1;
        cv.wait(lk);
        continue;
      }
      int64_t now = clock_us();
      // An open output counts as running unless paused, even with nothing queued; an open input
      // must have been started.
      bool all_running = (!in.open || in.started) && (!out.open || !out.paused);
      if (!all_running) {
        // Input and output start together; wait a moment for the second one.
        if (partial_since < 0) partial_since = now;
        // Once the grace is over, partial_since keeps its value, so the direction that did start
        // runs on without being held up again.
        if (now - partial_since < partial_start_grace_us) {
          cv.wait_for(lk, real_wait(frames_of_us(partial_start_grace_us - (now - partial_since))));
          continue;
        }
      } else {
        partial_since = -1;
      }
      int64_t n = 0;
      if (audio_fast_mode()) {
        // Paced on the program: the front buffer is finished only while the program keeps
        // every buffer it has been using queued, so another always waits behind it.
        bool out_run = out.open && !out.paused;
        bool in_run = in_active();
        // If a program cycles four buffers, full is 4: finishing one leaves three, and the device
        // holds until the program has queued a fourth again. A running output with an empty queue
        // is not ready either, even while input records.
        bool ready = (!in_run || (!in.queue.empty() && in.queue.size() >= in.full)) &&
                     (!out_run || (!out.queue.empty() && out.queue.size() >= out.full));
        if (ready) {
          auto quiet = std::chrono::steady_clock::now() - last_enqueue;
          if (quiet < fast_quiet) {
            cv.wait_for(lk, fast_quiet - quiet);
            continue;
          }
          // Stopping at the end of the nearer front buffer means the ready test is made again
          // before the buffer behind it is used up.
          n = max_block;
          if (in_run) n = std::min(n, in.front_frames());
          if (out_run) n = std::min(n, out.front_frames());
          // A front buffer shorter than one frame offers 0 frames. Running one frame lets
          // process() complete it; otherwise the loop would make no progress.
          if (n <= 0) n = 1;
          fast_blocked = false;
        } else {
          // A program that does not queue in time gets the hardware's behaviour, after the
          // time the last buffer would have taken to play or the grace, whichever is longer.
          if (!fast_blocked) {
            // Done once per stall, so the deadline stays put while the loop comes round. It is
            // cleared when the program has its buffers queued again.
            fast_blocked = true;
            int64_t last = 0;
            if (in_run && !in.queue.empty())
              last = std::max<int64_t>(last, in.queue.back()->buffer_length / in.block_align);
            if (out_run && !out.queue.empty())
              last = std::max<int64_t>(last, out.queue.back()->buffer_length / out.block_align);
            const double buffer_us = (last + chunk) * 1e6 / rate;
            // now is scaled time, so the grace of one real second is multiplied by the speed
            // factor. At factor 1, a 480-frame buffer at 48000 Hz plus a chunk of 48 is 11000 us,
            // and the grace of 1000000 us decides.
            t_ref = now + static_cast<int64_t>(std::max(buffer_us, fast_grace_s * 1e6 * speed_factor()));
            pos_ref = pos;
          }
          // Negative until t_ref is reached, which keeps the device still; after that the frames
          // fall due at the clock's pace. Half a second early at 48000 Hz gives -24000.
          int64_t due = pos_ref + frames_of_us(now - t_ref) - pos;
          if (due >= chunk) n = std::min<int64_t>(due, max_block);
          else {
            cv.wait_for(lk, real_wait(chunk - due));
            continue;
          }
        }
      } else {
        if (!anchored) {
          anchored = true;
          t_ref = now;
          pos_ref = pos;
        }
        // Measured from the anchor, not added up pass by pass, so rounding does not build up. At
        // 44100 Hz, 10 ms after the anchor 441 frames should have run; with 400 done, 41 are due,
        // fewer than the chunk of 44, so the thread waits for 3 more.
        int64_t due = pos_ref + frames_of_us(now - t_ref) - pos;
        if (due < chunk) {
          cv.wait_for(lk, real_wait(chunk - due));
          continue;
        }
        // What exceeds one block stays due for the following passes: a thread 10000 frames behind
        // runs 4096, 4096 and then 1808.
        n = std::min<int64_t>(due, max_block);
      }
      process(static_cast<int>(n));
      pos += n;
    }
  }
};

namespace {

std::mutex devices_lock;
// Never freed: a device left open at exit is stopped by stop_all_at_exit, which runs
// before the card's analog sides are destroyed.
wave_device* devices[max_ids];
bool exit_hook = false;

void stop_all_at_exit() {
  for (wave_device* d : devices) {
    if (!d) continue;
    // The thread uses the stream, so it has to be joined before the stream is closed.
    d->stop_thread();
    std::lock_guard<std::mutex> g(d->m);
    d->stream.close();
  }
}

// Creates the device on its first use and returns the same one from then on. The id indexes the
// array, so the caller must have checked it against max_ids.
wave_device* device(unsigned id) {
  std::lock_guard<std::mutex> g(devices_lock);
  if (!devices[id]) {
    devices[id] = new wave_device;
    devices[id]->id = static_cast<int>(id);
  }
  return devices[id];
}

void register_exit_hook() {
  std::lock_guard<std::mutex> g(devices_lock);
  if (!exit_hook) {
    exit_hook = true;
    std::atexit(stop_all_at_exit);
  }
}

// Returns a reference into the layout passed in, so callers keep that layout in a local variable
// for as long as they use the list.
const std::vector<machine::wave_device>& list(const machine::layout& l, bool input) {
  return input ? l.wave_in : l.wave_out;
}

unsigned num_devs(bool input) {
  machine::layout l = machine::current_layout();
  return static_cast<unsigned>(std::min<size_t>(list(l, input).size(), max_ids));
}

// The channels a device offers: its own, at most the card's.
int usable_channels(const machine::wave_device& d, bool input) {
  vcard::converters c = card::current_converters();
  return std::min(d.channels, input ? c.n_ad : c.n_da);
}

template <class Caps>
mmresult get_caps(unsigned id, Caps* caps, unsigned size, bool input) {
  // A larger size is accepted, but only sizeof(Caps) bytes are written. A name too long for pname
  // is cut short and still ends in a zero.
  if (!caps || size < sizeof(Caps)) return mm_invalparam;
  machine::layout l = machine::current_layout();
  const auto& v = list(l, input);
  if (id >= v.size() || id >= max_ids) return mm_baddeviceid;
  std::memset(caps, 0, sizeof(Caps));
  std::snprintf(caps->pname, sizeof caps->pname, "%s", v[id].name.c_str());
  caps->channels = static_cast<uint16_t>(usable_channels(v[id], input));
  caps->formats = 0xFFFFF;
  return mm_noerror;
}

mmresult check_format(const machine::wave_device& d, bool input, const wave_format* f) {
  if (!f) return mm_invalparam;
  int maxch = usable_channels(d, input);
  if (f->channels < 1 || f->channels > maxch) return wave_badformat;
  if (f->bits_per_sample != 16 && f->bits_per_sample != 32) return wave_badformat;
  // Frames must be packed without padding: 2 channels of 16 bits need 4 bytes, and 2 of 32 bits
  // need 8.
  if (f->block_align != f->channels * f->bits_per_sample / 8) return wave_badformat;
  if (!card::card_supports_rate(f->samples_per_sec)) return wave_badformat;
  if (f->format_tag == wave_format_pcm) {
    if (f->bits_per_sample > d.max_pcm_bits) return wave_badformat;
  } else if (f->format_tag == wave_format_extensible) {
    // The size must cover the extension before the cast below reads fields beyond the plain
    // format.
    if (f->cb_size < 22) return wave_badformat;
    const auto* x = reinterpret_cast<const wave_format_ext*>(f);
    if (!(x->sub_format == subtype_pcm)) return wave_badformat;
    // Fewer valid bits than the container holds are allowed, such as 24 in 32. A channel mask may
    // be 0, or must have one bit per channel: mask 3 fits two channels, not one.
    if (x->valid_bits_per_sample == 0 || x->valid_bits_per_sample > f->bits_per_sample)
      return wave_badformat;
    if (x->channel_mask != 0 && std::popcount(x->channel_mask) != f->channels)
      return wave_badformat;
  } else {
    return wave_badformat;
  }
  return mm_noerror;
}

// The order of the checks matters: a format query is answered before the handle and the device's
// own open_result are looked at. A query therefore needs no handle, and it can succeed on a device
// that then refuses to open.
mmresult open_dir(wave_handle_rec** handle, unsigned id, const wave_format* f, uintptr_t cb,
                  uintptr_t instance, uint32_t flags, bool input) {
  machine::layout l = machine::current_layout();
  const auto& v = list(l, input);
  if (id >= v.size() || id >= max_ids) return mm_baddeviceid;
  if (mmresult r = check_format(v[id], input, f)) return r;
  if (flags & wave_format_query) return mm_noerror;
  if (!handle) return mm_invalparam;
  if (v[id].open_result) return v[id].open_result;
  wave_device* dev = device(id);
  wave_callback callback = nullptr;
  // Compares all the bits of callback_function, not just one of them. With any other callback kind
  // the pointer stays null, and the program has to watch the header flags.
  if ((flags & callback_function) == callback_function)
    callback = reinterpret_cast<wave_callback>(cb);
  bool start = false;
  {
    std::lock_guard<std::mutex> g(dev->m);
    direction& d = dev->dir(input);
    direction& other = dev->dir(!input);
    if (d.open) return mm_allocated;
    // One clock for the pair: the second direction runs at the first one's rate.
    if (other.open && dev->rate != f->samples_per_sec) return wave_badformat;
    d = direction{};
    d.open = true;
    d.channels = f->channels;
    d.bits = f->bits_per_sample;
    d.block_align = f->block_align;
    d.cb = callback;
    d.instance = instance;
    // Room for the largest pass is set aside here, so process() does not allocate.
    size_t bytes = static_cast<size_t>(max_block) * d.block_align;
    if (input) dev->ad_block.assign(bytes, 0); else dev->da_block.assign(bytes, 0);
    if (!other.open) {
      dev->rate = f->samples_per_sec;
      dev->stream.open(dev->rate);
      start = true;
    }
    *handle = &dev->dir_handle(input);
  }
  if (start) {
    // Exit handlers and static destructors run in reverse order of registration and construction.
    // Hooking in after the stream was opened puts the hook ahead of the destructors of statics
    // built by then.
    register_exit_hook();
    dev->start_thread();
  }
  // Runs on the caller's thread without the device's lock, once the handle is stored, unlike the
  // done and close callbacks, which run under the lock.
  if (callback) callback(*handle, input ? wim_open : wom_open, instance, 0, 0);
  return mm_noerror;
}

// The direction behind a handle that is open, or null.
direction* live(wave_handle_rec* h, bool input) {
  // Refuses a handle of the other direction as well as a closed one. The caller holds the device's
  // lock, since open may change at any other time.
  if (!h || h->input != input || !h->dev) return nullptr;
  direction& d = h->dev->dir(input);
  return d.open ? &d : nullptr;
}

mmresult prepare_header(wave_handle_rec* h, wave_header* hdr, unsigned size, bool input) {
  if (!h || !h->dev) return mm_invalhandle;
  std::lock_guard<std::mutex> g(h->dev->m);
  if (!live(h, input)) return mm_invalhandle;
  if (!hdr || size < sizeof(wave_header) || !hdr->data) return mm_invalparam;
  uint32_t f = hdr->flags.load(std::memory_order_relaxed);
  hdr->flags.store((f | whdr_prepared) & ~(whdr_done | whdr_inqueue), std::memory_order_relaxed);
  return mm_noerror;
}

mmresult unprepare_header(wave_handle_rec* h, wave_header* hdr, unsigned size, bool input) {
  if (!h || !h->dev) return mm_invalhandle;
  std::lock_guard<std::mutex> g(h->dev->m);
  if (!live(h, input)) return mm_invalhandle;
  if (!hdr || size < sizeof(wave_header)) return mm_invalparam;
  // The acquire load pairs with the release store in complete(): once the buffer is seen as no
  // longer queued, its contents are settled too.
  uint32_t f = hdr->flags.load(std::memory_order_acquire);
  if (f & whdr_inqueue) return wave_stillplaying;
  hdr->flags.store(f & ~whdr_prepared, std::memory_order_relaxed);
  return mm_noerror;
}

mmresult enqueue(wave_handle_rec* h, wave_header* hdr, unsigned size, bool input) {
  if (!h || !h->dev) return mm_invalhandle;
  wave_device* dev = h->dev;
  {
    std::lock_guard<std::mutex> g(dev->m);
    direction* d = live(h, input);
    if (!d) return mm_invalhandle;
    if (!hdr || size < sizeof(wave_header)) return mm_invalparam;
    uint32_t f = hdr->flags.load(std::memory_order_relaxed);
    if (!(f & whdr_prepared)) return wave_unprepared;
    // Keeps a header from entering the queue twice, which would have it completed twice.
    if (f & whdr_inqueue) return wave_stillplaying;
    hdr->bytes_recorded = 0;
    hdr->flags.store((f | whdr_inqueue) & ~whdr_done, std::memory_order_relaxed);
    d->queue.push_back(hdr);
    // Raises the high-water mark that fast mode waits for; starting or resetting the direction
    // sets it anew.
    d->full = std::max(d->full, d->queue.size());
    dev->last_enqueue = std::chrono::steady_clock::now();
  }
  dev->notify();
  return mm_noerror;
}

// Changes the running state of a direction under the device's lock.
template <class F>
mmresult control(wave_handle_rec* h, bool input, F&& change) {
  if (!h || !h->dev) return mm_invalhandle;
  wave_device* dev = h->dev;
  {
    std::lock_guard<std::mutex> g(dev->m);
    direction* d = live(h, input);
    if (!d) return mm_invalhandle;
    // The change runs under the lock, so the thread sees it whole. The notification that follows
    // wakes a sleeping thread to test its state again.
    change(*dev, *d);
  }
  dev->notify();
  return mm_noerror;
}

// Returns every queued buffer, marked done.
void return_all(wave_device& dev, direction& d, bool input) {
  while (!d.queue.empty()) dev.complete(d, input);
}

mmresult close_dir(wave_handle_rec* h, bool input) {
  if (!h || !h->dev) return mm_invalhandle;
  wave_device* dev = h->dev;
  bool last = false;
  {
    std::lock_guard<std::mutex> g(dev->m);
    direction* d = live(h, input);
    if (!d) return mm_invalhandle;
    if (!d->queue.empty()) return wave_stillplaying;
    // Called before the direction is cleared, because that wipes the callback and its instance
    // value.
    if (d->cb) d->cb(h, input ? wim_close : wom_close, d->instance, 0, 0);
    *d = direction{};
    last = !dev->dir(!input).open;
  }
  if (last) {
    // Outside the lock, because the thread needs it to finish. If the other direction is still
    // open, the thread and stream carry on at the same rate.
    dev->stop_thread();
    std::lock_guard<std::mutex> g(dev->m);
    dev->stream.close();
  } else {
    dev->notify();
  }
  return mm_noerror;
}

}  // namespace

unsigned wave_in_num_devs() { return num_devs(true); }
unsigned wave_out_num_devs() { return num_devs(false); }

mmresult wave_in_get_dev_caps(unsigned id, wave_in_caps* caps, unsigned size) {
  return get_caps(id, caps, size, true);
}
mmresult wave_out_get_dev_caps(unsigned id, wave_out_caps* caps, unsigned size) {
  return get_caps(id, caps, size, false);
}

mmresult wave_in_open(hwavein* handle, unsigned id, const wave_format* format,
                      uintptr_t callback, uintptr_t instance, uint32_t flags) {
  return open_dir(handle, id, format, callback, instance, flags, true);
}
mmresult wave_out_open(hwaveout* handle, unsigned id, const wave_format* format,
                       uintptr_t callback, uintptr_t instance, uint32_t flags) {
  return open_dir(handle, id, format, callback, instance, flags, false);
}

mmresult wave_in_prepare_header(hwavein h, wave_header* hdr, unsigned size) {
  return prepare_header(h, hdr, size, true);
}
mmresult wave_in_unprepare_header(hwavein h, wave_header* hdr, unsigned size) {
  return unprepare_header(h, hdr, size, true);
}
mmresult wave_in_add_buffer(hwavein h, wave_header* hdr, unsigned size) {
  return enqueue(h, hdr, size, true);
}
mmresult wave_in_start(hwavein h) {
  return control(h, true, [](wave_device&, direction& d) {
    // Counts what is queued at the moment of starting. A second start while already recording
    // leaves the mark alone.
    if (!d.started) d.full = d.queue.size();
    d.started = true;
  });
}
mmresult wave_in_stop(hwavein h) {
  return control(h, true, [](wave_device& dev, direction& d) {
    d.started = false;
    // A partly filled buffer goes back with the bytes it holds, such as 1000 of 4096. Untouched
    // buffers stay queued for the next start.
    if (!d.queue.empty() && d.front_pos > 0) dev.complete(d, true);
  });
}
mmresult wave_in_reset(hwavein h) {
  return control(h, true, [](wave_device& dev, direction& d) {
    d.started = false;
    // The front buffer reports what it had recorded; those behind it report 0 bytes.
    return_all(dev, d, true);
    d.full = 0;
  });
}
mmresult wave_in_close(hwavein h) { return close_dir(h, true); }

mmresult wave_out_prepare_header(hwaveout h, wave_header* hdr, unsigned size) {
  return prepare_header(h, hdr, size, false);
}
mmresult wave_out_unprepare_header(hwaveout h, wave_header* hdr, unsigned size) {
  return unprepare_header(h, hdr, size, false);
}
mmresult wave_out_write(hwaveout h, wave_header* hdr, unsigned size) {
  return enqueue(h, hdr, size, false);
}
mmresult wave_out_pause(hwaveout h) {
  // The queue and the position in the front buffer are kept, so a restart goes on from the middle
  // of that buffer.
  return control(h, false, [](wave_device&, direction& d) { d.paused = true; });
}
mmresult wave_out_restart(hwaveout h) {
  return control(h, false, [](wave_device&, direction& d) {
    if (d.paused) d.full = d.queue.size();
    d.paused = false;
  });
}
mmresult wave_out_reset(hwaveout h) {
  return control(h, false, [](wave_device& dev, direction& d) {
    d.front_pos = 0;
    // Buffers come back marked done although their remaining frames were not played. The output is
    // then left running, even if it was paused before.
    return_all(dev, d, false);
    d.paused = false;
    d.full = 0;
  });
}
mmresult wave_out_close(hwaveout h) { return close_dir(h, false); }

mmresult wave_out_set_volume(hwaveout h, uint32_t volume) {
  // Takes effect from the next block the thread processes, and lasts until the output is closed.
  return control(h, false, [volume](wave_device&, direction& d) { d.volume = volume; });
}
mmresult wave_out_get_volume(hwaveout h, uint32_t* volume) {
  // Tested here because the change below writes through the pointer.
  if (!volume) return mm_invalparam;
  return control(h, false, [volume](wave_device&, direction& d) { *volume = d.volume; });
}

}  // namespace plat
