// The device table that joins the back ends under one numbering, the searches, the error
// texts, the version text and the public calls.
#include <cctype>
#include <cstring>

#include "audio/io_core.h"

// Builds one run of device numbers over at most two back ends and serves the public calls through
// it. The first call that needs the table runs io_init, which registers the wave back end, then
// the ASIO one, and gives each that reports devices a contiguous block of numbers. From then on a
// device number leads through io_device_backend to the operations in io_backends, and through
// io_devs to the open state. Searches walk the same blocks by name, and the zaph_ calls at the end
// forward, some filling in offsets, null buffers or a segment total.
int io_backend_count = 0;
int io_backend_type[2];
io_backend io_backends[2];
// Back end b owns the numbers from io_backend_first[b] to io_backend_first[b] +
// io_backend_numbered[b] - 1; with three wave outputs and one ASIO device the blocks start at 0
// and 3.
int io_backend_first[2];
int io_backend_numbered[2];
int io_device_count = 0;
int io_device_backend[IO_MAX_DEVICES];
// Set by io_find_type and kept afterwards. The wave back end reads it whenever it counts or names
// devices, so a search for inputs also changes what later name calls report.
unsigned io_list_flags = 0;
io_dev* io_devs[IO_MAX_DEVICES];
// Indexed by device number and not cleared on close, so a format set once still holds after the
// device is reopened.
io_fmt_rec io_fmts[IO_MAX_DEVICES];

namespace {

int init_count = 0;

// Row order matters only for the first row, which io_err_msg uses as the text for a code it can't
// find.
struct io_error_row {
  int code;
  const char* text;
};

// The last row is this library's own addition: a start that the back end refused.
const io_error_row io_errors[] = {
    {-1, "unknown error code"},
    {0, "no errors"},
    {1, "device identifier out of range"},
    {2, "device not open"},
    {101, "io_open - MMSYSERR = unspecified error"},
    {102, "io_open - MMSYSERR = device ID out of range"},
    {103, "io_open - MMSYSERR = driver enable failed"},
    {104, "io_open - MMSYSERR = device already allocated"},
    {105, "io_open - MMSYSERR = unknown error"},
    {106, "io_open - MMSYSERR = no device driver present"},
    {107, "io_open - MMSYSERR = memory allocation error"},
    {108, "io_open - WAVERR = unsupported wave format"},
    {109, "io_open - WIND unknown device identifier"},
    {110, "io_open - WIND open error"},
    {120, "io_open - ASIO open error"},
    {140, "io_open - ALSA open error"},
    {160, "io_open - OS X open error"},
    {201, "io_prepare - device not opened"},
    {202, "io_prepare - unsupported data format conversion"},
    {203, "io_prepare - size matters"},
    {204, "io_prepare - too many segments per sweep"},
    {205, "io_prepare - too many sweeps"},
    {206, "io_prepare - failed low level prepare"},
    {301, "io_start - device not prepared"},
    {401, "io_set_fmt - NULL format"},
    {402, "io_set_fmt - unsupported bytes per sample"},
    {403, "io_set_fmt - unsupported interleave"},
    {404, "io_set_fmt - unsupported format conversion"},
    {302, "io_start - failed low level start"},
};
constexpr int n_errors = static_cast<int>(sizeof io_errors / sizeof io_errors[0]);

const char* const version_text = "ZAPH version 0.59, 16-Mar-20";

// A bounded copy that, like strncpy, adds no terminator when the text fills the buffer.
void bounded_copy(char* dst, const char* src, int len) {
  if (!dst || len <= 0) return;
  std::strncpy(dst, src ? src : "", static_cast<size_t>(len));
}

// An empty prefix matches everything. The casts are needed because tolower is undefined for a
// negative char, which an accented letter can be.
bool prefix_nocase(const char* prefix, const char* text) {
  for (; *prefix; ++prefix, ++text) {
    if (!*text) return false;
    if (std::tolower(static_cast<unsigned char>(*prefix)) !=
        std::tolower(static_cast<unsigned char>(*text)))
      return false;
  }
  return true;
}

// Numbers the devices of back end b, at most `n` of them, from the current count.
void number_devices(int b, int n) {
  int k = 0;
  while (k < n && io_device_count < IO_MAX_DEVICES) {
    io_device_backend[io_device_count++] = b;
    ++k;
  }
  io_backend_numbered[b] = k;
}

}  // namespace

void io_init() {
  // The count is raised even when neither back end reports a device, so an empty machine is not
  // scanned again until io_reset_for_tests.
  if (init_count) return;
  io_device_count = 0;
  io_backend_count = 0;
  int nw = win_io_register(0, 0);
  if (nw > 0) {
    io_backend_type[0] = IO_TYPE_WIND;
    io_backend_first[0] = 0;
    number_devices(0, nw);
    ++io_backend_count;
  }
  // The ASIO back end takes index 1 after the waves, or index 0 when there are none, and its
  // numbers start where the waves stopped.
  if (io_backend_count < 2 && io_device_count < IO_MAX_DEVICES) {
    int b = io_backend_count;
    int na = asio_io_register(b, io_device_count);
    if (na > 0) {
      io_backend_type[b] = IO_TYPE_ASIO;
      io_backend_first[b] = io_device_count;
      number_devices(b, na);
      ++io_backend_count;
    }
  }
  ++init_count;
}

void io_reset_for_tests() {
  // Must come first, because io_close_all walks io_device_count, and with the count at zero it
  // would leave open devices behind.
  io_close_all();
  init_count = 0;
  io_device_count = 0;
  io_backend_count = 0;
  io_list_flags = 0;
  for (io_fmt_rec& f : io_fmts) f = io_fmt_rec{};
  io_in_scale = io_out_scale = 1.0;
  card_reset_table();
  win_io_reset_for_tests();
  asio_io_reset_for_tests();
}

bool io_valid(int dev) { return dev >= 0 && dev < io_device_count; }

io_dev* io_state(int dev) { return io_valid(dev) ? io_devs[dev] : nullptr; }

const char* io_backend_name(int dev) {
  if (!io_valid(dev)) return nullptr;
  const io_backend& b = io_backends[io_device_backend[dev]];
  return b.name ? b.name(dev) : nullptr;
}

const char* io_version() { return version_text; }

int io_num_devs() {
  io_init();
  return io_device_count;
}

int io_dev_name(int dev, char* dst, int len) {
  io_init();
  if (!io_valid(dev)) return 1;
  bounded_copy(dst, io_backend_name(dev), len);
  return 0;
}

// The devices a search walks: back end by back end, each from its first device number.
// Only numbered devices are examined, so that a back end listing more devices than were
// numbered (the wave inputs under IO_LIST_INPUTS) never yields another back end's number.
template <class Match>
static int search(unsigned wanted_type, Match&& match) {
  for (int b = 0; b < io_backend_count; ++b) {
    const io_backend& be = io_backends[b];
    int n = be.count ? be.count() : 0;
    if (n <= 0) continue;
    if (n > io_backend_numbered[b]) n = io_backend_numbered[b];
    if (wanted_type != IO_TYPE_ANY && wanted_type != static_cast<unsigned>(io_backend_type[b]))
      continue;
    for (int j = 0; j < n; ++j) {
      int dev = io_backend_first[b] + j;
      const char* name = be.name ? be.name(dev) : nullptr;
      if (name && match(name)) return dev;
    }
  }
  return -1;
}

// Gives -1 when there are no devices at all, the first matching device, or 0 when nothing matches,
// so a result of 0 doesn't prove a match.
int io_find_type(unsigned a) {
  io_init();
  if (io_device_count == 0) return -1;
  // Must be stored before the search, since the wave back end picks its input or output list by
  // it.
  io_list_flags = a;
  // The low byte names the type; the input-listing flag in it is no part of the type, or a
  // search with the flag could never examine a device.
  unsigned wanted = a & 0xFF & ~IO_LIST_INPUTS;
  int found = search(wanted, [](const char* name) {
    for (int r = 0; r < IO_CARD_ROWS; ++r) {
      card_type row;
      io_get_card(&row, r);
      // A row with zero bits ends the table. Rows under 24 bits are passed over, so only cards of
      // 24 bits or more can be found by type.
      if (row.bits == 0) break;
      if (row.bits >= 24 && prefix_nocase(row.name, name)) return true;
    }
    return false;
  });
  return found < 0 ? 0 : found;
}

// Finds the text anywhere in a name, ignoring case. Unlike io_find_type, a miss gives -1, and a
// null or empty text gives device 0.
int io_find_name(const char* text) {
  io_init();
  if (io_device_count == 0) return -1;
  if (!text || !*text) return 0;
  size_t tl = std::strlen(text);
  return search(IO_TYPE_ANY, [&](const char* name) {
    size_t nl = std::strlen(name);
    // Adding on the left avoids the wrap of nl - tl when the text is longer than the name. For a
    // 4-letter text in a 10-letter name s runs from 0 to 6.
    for (size_t s = 0; s + tl <= nl; ++s)
      if (prefix_nocase(text, name + s)) return true;
    return false;
  });
}

char* io_err_msg(int code, char* dst, int len) {
  const char* text = io_errors[0].text;
  for (int r = 1; r < n_errors; ++r)
    if (io_errors[r].code == code) {
      text = io_errors[r].text;
      break;
    }
  bounded_copy(dst, text, len);
  return dst;
}

// The public calls: each forwards to its routine.
const char* zaph_version() { return io_version(); }
int zaph_num_devs() { return io_num_devs(); }
int zaph_dev_name(int dev, char* dst, int len) { return io_dev_name(dev, dst, len); }
int zaph_find_dev(unsigned type_and_flags) { return io_find_type(type_and_flags); }
int zaph_find_dev_name(const char* text) { return io_find_name(text); }
char* zaph_err_msg(int code, char* dst, int len) { return io_err_msg(code, dst, len); }
int zaph_card_type(int dev) { return io_card_index(dev); }
int zaph_card_info(int dev, card_type* out) { return io_card_info(dev, out); }
void zaph_get_volts(int dev, double da[8], double ad[8]) { io_get_volts(dev, da, ad); }
void zaph_set_volts(int dev, const double da[8], const double ad[8]) { io_set_volts(dev, da, ad); }
double zaph_nearest_rate(int dev, double want) { return io_nearest_rate(dev, want); }
unsigned zaph_rate_mask(int dev) { return io_rate_mask(dev); }
double zaph_actual_rate(int dev) { return io_actual_rate(dev); }
int zaph_open(int dev, double rate, int nin, int nout) { return io_open_dev(dev, rate, nin, nout); }
int zaph_open_ch(int dev, double rate, int nin, int nout, int in_off, int out_off) {
  return io_open(dev, rate, nin, nout, in_off, out_off);
}
int zaph_open_out(int dev, double rate, int nout) { return io_open(dev, rate, 0, nout, 0, 0); }
int zaph_set_fmt(int dev, const zaph_fmt* fmt) { return io_set_fmt(dev, fmt); }
int zaph_dev_fmt(int dev, int out[2]) { return io_dev_fmt(dev, out); }
void zaph_set_scale(int dev, const double* in_scale, const double* out_scale) {
  io_set_scale(dev, in_scale, out_scale);
}
void zaph_get_scale(int dev, double* in_scale, double* out_scale) {
  io_get_scale(dev, in_scale, out_scale);
}
int zaph_set_callbacks(int dev, in_done in_cb, out_fill out_cb) {
  return io_set_callbacks(dev, in_cb, out_cb);
}
int zaph_prepare(int dev, void** in_bufs, void** out_bufs, const int* seg_sizes, int nseg,
                 int total) {
  return io_prepare(dev, in_bufs, out_bufs, seg_sizes, nseg, total);
}
// nseg x sweeps without overflow: a product beyond the limit stays beyond it.
static int run_total(int nseg, int sweeps) {
  // Widening before the product keeps it exact: 4 segments x 1,000,000,000 sweeps is
  // 4,000,000,000, past a 32-bit int, and comes back as 0x40000001, which io_prepare turns down as
  // too many sweeps.
  long long t = static_cast<long long>(nseg) * sweeps;
  if (t > 0x40000000LL) return 0x40000001;
  if (t < -0x40000000LL) return -0x40000000;
  return static_cast<int>(t);
}
// The ring counts segments, not sweeps: 4 segments and 10 sweeps give a total of 40, and 0 sweeps
// give 0, which means no end.
int zaph_prepare_sweeps(int dev, void** in_bufs, void** out_bufs, const int* seg_sizes,
                        int nseg, int sweeps) {
  return io_prepare(dev, in_bufs, out_bufs, seg_sizes, nseg, run_total(nseg, sweeps));
}
// The null input array makes the ring skip input conversion and the input callback.
int zaph_prepare_out(int dev, void** out_bufs, const int* seg_sizes, int nseg, int sweeps) {
  return io_prepare(dev, nullptr, out_bufs, seg_sizes, nseg, run_total(nseg, sweeps));
}
int zaph_start(int dev) { return io_start(dev); }
int zaph_poll(int dev) { return io_poll(dev); }
int zaph_wait(int dev) { return io_wait(dev); }
int zaph_refill(int dev) { return io_refill(dev); }
int zaph_overruns(int dev) { return io_overruns(dev); }
int zaph_option(int dev, int value) { return io_option(dev, value); }
int zaph_stop(int dev) { return io_stop(dev); }
int zaph_close(int dev) { return io_close(dev); }
void zaph_close_all() { io_close_all(); }
zaph_wind zaph_set_wind(zaph_wind window) { return io_set_wind(window); }
