// The sound-card library's own state and routines behind the public zaph_ calls: the
// device table, the per-device state of the segment ring, the back-end operation tables,
// the converters and the sound-card table. The back ends and the tests use this header;
// callers of the library use zaph.h.
#pragma once
#include <cstdint>

#include "audio/zaph.h"

// The caller's format of one device number; lives for the process.
struct io_fmt_rec {
  int code;
  int type;  // 1 int16, 2 int32, 3 float, 4 double
  int bytes;
  int interleave;
  double in_scale;
  double out_scale;
};

struct io_dev;
typedef void (*io_cvt_in)(io_dev* d, int slot);
typedef void (*io_cvt_out)(io_dev* d, int slot, int silent);

// The state of one open device.
struct io_dev {
  double rate_req;
  double ad_volts[8], da_volts[8];
  uint32_t in_mask, out_mask;
  int in_off, out_off;
  int nin, nout;
  uint32_t dev_in_mask, dev_out_mask;
  int dev;
  int bits, left, nbps;
  int interleaved;
  int dev_nin, dev_nout;
  int n_in_bufs, n_out_bufs;
  int nseg;
  int opened, prepared, started;
  int done;
  int queued;
  int overruns;
  int total;
  uint32_t rate_mask;
  const int* seg_sizes;
  uint32_t rate;
  void** dev_in;
  void** dev_out;
  void** user_in;
  void** user_out;
  in_done in_cb;
  out_fill out_cb;
  io_cvt_in cvt_in;
  io_cvt_out cvt_out;
  int zero_copy;    // the device buffers are the caller's own
  int prep_failed;  // the back end's prepare failed: close must still release the device
};

// One back end's operations; each takes the library's device number.
struct io_backend {
  const char* (*name)(int dev);
  int (*count)();
  void (*stop)(int dev);
  void (*close)(int dev);
  int (*open)(int dev);
  int (*prepare)(int dev);
  int (*start)(int dev);
  int (*queue)(int dev, int slot);
  int (*done)(int dev, int slot);
  int (*option)(int dev, int value);
  unsigned (*rates)(int dev);
  void (*reserved)();
};

// Device table (device_table.cpp).
extern int io_backend_count;
extern int io_backend_type[2];
extern io_backend io_backends[2];
extern int io_backend_first[2];
extern int io_backend_numbered[2];  // devices numbered for each back end
extern int io_device_count;
extern int io_device_backend[IO_MAX_DEVICES];
extern unsigned io_list_flags;
extern io_dev* io_devs[IO_MAX_DEVICES];
extern io_fmt_rec io_fmts[IO_MAX_DEVICES];

extern const double io_rates[IO_NUM_RATES];

void io_init();
bool io_valid(int dev);
io_dev* io_state(int dev);  // null when closed or invalid
const char* io_backend_name(int dev);  // the back end's name for a device number, or null

// Public routines (the zaph_ calls forward to them).
const char* io_version();
int io_num_devs();
int io_dev_name(int dev, char* dst, int len);
int io_find_type(unsigned a);
int io_find_name(const char* text);
char* io_err_msg(int code, char* dst, int len);
int io_nearest_rate(int dev, double want);
unsigned io_rate_mask(int dev);
double io_actual_rate(int dev);
int io_open(int dev, double rate, int nin, int nout, int in_off, int out_off);
int io_open_dev(int dev, double rate, int nin, int nout);
int io_set_fmt(int dev, const zaph_fmt* fmt);
int io_dev_fmt(int dev, int out[2]);
void io_set_scale(int dev, const double* in_scale, const double* out_scale);
void io_get_scale(int dev, double* in_scale, double* out_scale);
int io_set_callbacks(int dev, in_done in_cb, out_fill out_cb);
int io_prepare(int dev, void** in_bufs, void** out_bufs, const int* seg_sizes, int nseg,
               int total);
int io_start(int dev);
int io_poll(int dev);
int io_wait(int dev);
int io_refill(int dev);
int io_overruns(int dev);
int io_option(int dev, int value);
int io_stop(int dev);
int io_close(int dev);
void io_close_all();
zaph_wind io_set_wind(zaph_wind w);

// Converters (convert.cpp).
extern double io_in_scale, io_out_scale;
extern const io_cvt_in io_cvt_in_table[64];
extern const io_cvt_out io_cvt_out_table[64];
int io_cvt_index(int subset, int dev_per_channel, int user_interleaved, int wide, int user_type);
int io_pick_cvt(int dev);

// Sound-card records (cards.cpp).
void io_get_card(card_type* out, int row);
void io_set_card(const card_type& record, int row);
int io_card_index(int dev);
int io_card_info(int dev, card_type* out);
void io_get_volts(int dev, double da[8], double ad[8]);
void io_set_volts(int dev, const double da[8], const double ad[8]);
int card_load_registry();
void card_load_cfg();
void card_parse_mv(const char* text, double out[8]);
int card_parse_hex(const char* text);
void card_reset_table();  // back to the built-in rows

// Back ends.
int win_io_register(int index, int first);
int asio_io_register(int index, int first);
// The ASIO host's answer to the driver's messages.
long asio_message(long selector, long value, void* message, double* opt);

// For tests: forgets the device table (after closing every device) so that the next call
// initialises the library again, on whatever machine the stand-ins then show.
void io_reset_for_tests();
void win_io_reset_for_tests();
void asio_io_reset_for_tests();
