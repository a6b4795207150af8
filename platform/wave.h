// The wave audio stand-in: numbered input and output devices with their capabilities, the
// format query and open (plain PCM or the extensible format), headers prepared over the
// caller's buffers, queueing, start/pause/restart/stop/reset/close and volume. Each device
// pair (input n with output n) is one stream of the virtual card on one clock, run by the
// device's own thread: it plays and records the queued buffers, sets their done flag
// asynchronously and calls the completion callback.
#pragma once
#include <atomic>
#include <cstdint>

namespace plat {

using mmresult = unsigned;
enum : mmresult {
  mm_noerror = 0,
  mm_error = 1,          // unspecified error
  mm_baddeviceid = 2,    // device identifier out of range
  mm_notenabled = 3,     // driver enable failed
  mm_allocated = 4,      // device already allocated
  mm_invalhandle = 5,
  mm_nodriver = 6,       // no device driver present
  mm_nomem = 7,          // memory allocation error
  mm_invalflag = 10,
  mm_invalparam = 11,
  wave_badformat = 32,   // unsupported wave format
  wave_stillplaying = 33,
  wave_unprepared = 34,
};

constexpr uint16_t wave_format_pcm = 1;
constexpr uint16_t wave_format_extensible = 0xFFFE;

// Open flags.
constexpr uint32_t wave_format_query = 0x0001;
constexpr uint32_t wave_allowsync = 0x0002;
constexpr uint32_t callback_null = 0x00000;
constexpr uint32_t callback_function = 0x30000;

// Callback messages.
enum : unsigned {
  wom_open = 0x3BB, wom_close = 0x3BC, wom_done = 0x3BD,
  wim_open = 0x3BE, wim_close = 0x3BF, wim_data = 0x3C0,
};

struct guid {
  uint32_t data1;
  uint16_t data2, data3;
  uint8_t data4[8];
};
bool operator==(const guid& a, const guid& b);
// The integer-PCM sub-format of the extensible format.
extern const guid subtype_pcm;

struct wave_format {
  uint16_t format_tag;
  uint16_t channels;
  uint32_t samples_per_sec;
  uint32_t avg_bytes_per_sec;
  uint16_t block_align;
  uint16_t bits_per_sample;
  uint16_t cb_size;  // bytes of extension that follow (22 for the extensible format)
};

struct wave_format_ext {
  wave_format format;
  uint16_t valid_bits_per_sample;
  uint32_t channel_mask;
  guid sub_format;
};

// Header flags.
constexpr uint32_t whdr_done = 0x01;
constexpr uint32_t whdr_prepared = 0x02;
constexpr uint32_t whdr_inqueue = 0x10;

struct wave_header {
  char* data;                     // the caller's buffer
  uint32_t buffer_length;         // bytes
  uint32_t bytes_recorded;        // input: bytes filled when done
  uintptr_t user;
  std::atomic<uint32_t> flags;    // set by the device's thread while the buffer is queued
  uint32_t loops;
  wave_header* next;
  uintptr_t reserved;
};

struct wave_out_caps {
  uint16_t mid, pid;
  uint32_t driver_version;
  char pname[32];
  uint32_t formats;
  uint16_t channels;
  uint16_t reserved;
  uint32_t support;
};

struct wave_in_caps {
  uint16_t mid, pid;
  uint32_t driver_version;
  char pname[32];
  uint32_t formats;
  uint16_t channels;
  uint16_t reserved;
};

struct wave_handle_rec;
using hwavein = wave_handle_rec*;
using hwaveout = wave_handle_rec*;

// Called on the device's thread (open and close messages on the caller's thread). It
// must not call back into the wave functions.
using wave_callback = void (*)(wave_handle_rec* handle, unsigned msg, uintptr_t instance,
                               uintptr_t param1, uintptr_t param2);

unsigned wave_in_num_devs();
unsigned wave_out_num_devs();
mmresult wave_in_get_dev_caps(unsigned id, wave_in_caps* caps, unsigned size);
mmresult wave_out_get_dev_caps(unsigned id, wave_out_caps* caps, unsigned size);

// format points to a wave_format, followed by its extension when cb_size says so (the
// extensible format). With wave_format_query nothing is opened (handle may be null).
// callback is a wave_callback cast to an integer (callback_function), or 0.
mmresult wave_in_open(hwavein* handle, unsigned id, const wave_format* format,
                      uintptr_t callback, uintptr_t instance, uint32_t flags);
mmresult wave_out_open(hwaveout* handle, unsigned id, const wave_format* format,
                       uintptr_t callback, uintptr_t instance, uint32_t flags);

mmresult wave_in_prepare_header(hwavein h, wave_header* hdr, unsigned size);
mmresult wave_in_unprepare_header(hwavein h, wave_header* hdr, unsigned size);
mmresult wave_in_add_buffer(hwavein h, wave_header* hdr, unsigned size);
mmresult wave_in_start(hwavein h);
mmresult wave_in_stop(hwavein h);    // the buffer being filled is returned, the rest stay
mmresult wave_in_reset(hwavein h);   // stops and returns every queued buffer
mmresult wave_in_close(hwavein h);   // refused while buffers are queued

mmresult wave_out_prepare_header(hwaveout h, wave_header* hdr, unsigned size);
mmresult wave_out_unprepare_header(hwaveout h, wave_header* hdr, unsigned size);
mmresult wave_out_write(hwaveout h, wave_header* hdr, unsigned size);
mmresult wave_out_pause(hwaveout h);
mmresult wave_out_restart(hwaveout h);
mmresult wave_out_reset(hwaveout h);  // stops and returns every queued buffer; not paused
mmresult wave_out_close(hwaveout h);  // refused while buffers are queued
// Low word: left (even channels), high word: right (odd channels); 0xFFFF = unity.
mmresult wave_out_set_volume(hwaveout h, uint32_t volume);
mmresult wave_out_get_volume(hwaveout h, uint32_t* volume);

}  // namespace plat
