// ZAPH, the sound-card library: one numbering of the machine's audio devices (wave devices
// first, then one device per output channel of every ASIO driver that loads), sound-card
// records that describe them, and a segment ring that plays and records on an open device.
//
// Every call runs on the caller's one thread. The library initialises itself at the first
// call that needs its device table. A device number outside 0 .. zaph_num_devs() - 1 gets
// the call's own "invalid device" result and changes nothing.
#pragma once

#include "platform/window.h"

// Back-end types for zaph_find_dev (the low byte of its argument).
constexpr unsigned IO_TYPE_ANY = 1;
constexpr unsigned IO_TYPE_ASIO = 2;
constexpr unsigned IO_TYPE_WIND = 3;
// Flag of zaph_find_dev: from then on the wave back end counts and names its input devices.
constexpr unsigned IO_LIST_INPUTS = 0x20;

// Posted by the wave back end when a buffer completes, to the window of zaph_set_wind:
// wParam 1 for an input buffer, 2 for an output buffer; lParam the device number.
constexpr unsigned IO_WM_DONE = 0x62B;

constexpr int IO_MAX_DEVICES = 40;  // device numbers in all
constexpr int IO_MAX_SEGMENTS = 1024;  // segment slots per ring
constexpr int IO_NUM_RATES = 27;  // entries of the rate table, bit i of a rate mask each
constexpr int IO_CARD_ROWS = 20;  // rows of the sound-card table

// Result codes (texts from zaph_err_msg).
constexpr int IO_OK = 0;
constexpr int IO_ERR_DEVICE_RANGE = 1;  // "device identifier out of range"
constexpr int IO_ERR_NOT_OPEN = 2;      // "device not open"
constexpr int IO_ERR_OPEN_WIND_BASE = 100;  // + the wave result 1..7 (101..107)
constexpr int IO_ERR_OPEN_BAD_FORMAT = 108;
constexpr int IO_ERR_OPEN_WIND_ID = 109;
constexpr int IO_ERR_OPEN_WIND = 110;
constexpr int IO_ERR_OPEN_ASIO = 120;
constexpr int IO_ERR_PREP_NOT_OPEN = 201;
constexpr int IO_ERR_PREP_CONVERSION = 202;
constexpr int IO_ERR_PREP_SIZES = 203;
constexpr int IO_ERR_PREP_SEGMENTS = 204;
constexpr int IO_ERR_PREP_SWEEPS = 205;
constexpr int IO_ERR_PREP_LOW_LEVEL = 206;
constexpr int IO_ERR_START_NOT_PREPARED = 301;
constexpr int IO_ERR_START_LOW_LEVEL = 302;  // the back end could not start the device
constexpr int IO_ERR_FMT_NULL = 401;
constexpr int IO_ERR_FMT_BYTES = 402;
constexpr int IO_ERR_FMT_INTERLEAVE = 403;
constexpr int IO_ERR_FMT_CONVERSION = 404;

// The caller's sample format. code: 2 int16, 4 int32, 6 float, 8 double. interleave: 1 =
// one buffer per segment slot holding all channels frame by frame; 0 = one buffer per
// segment slot and channel (array index slot x channels + channel).
struct zaph_fmt {
  int code;
  int interleave;
};

// A sound-card record. Devices take the first row whose name begins their device name.
struct card_type {
  char name[40];  // zero-terminated; an empty name ends the table
  int bits;       // converter resolution
  int left;       // left shift of a sample in its 32-bit word
  int nbps;       // bytes per device sample
  int ncad;       // A/D channels
  int ncda;       // D/A channels
  int gdsr;       // rate bit mask, kept and reported only
  double ad[8];   // A/D full scale per channel, volts (the sign is used)
  double da[8];   // D/A full scale per channel, volts
};

// The ring's callbacks, with the running segment number (slot = number mod nseg). They run
// inside zaph_poll (out_fill also inside zaph_prepare and zaph_refill), on the caller's
// thread; their results are ignored.
typedef int (*in_done)(int segment);
typedef int (*out_fill)(int segment);

using zaph_wind = plat::hwnd;

const char* zaph_version();
int zaph_num_devs();
// Copies the device's name, at most len characters (no terminator when the name fills
// them); 0, or 1 for an invalid device.
int zaph_dev_name(int dev, char* dst, int len);
// Lowest device of the type (low byte; IO_TYPE_ANY for any) whose name begins with the
// name of a 24-bit or wider card row; 0 when none, -1 when there are no devices.
int zaph_find_dev(unsigned type_and_flags);
// Lowest device whose name contains the text (case-insensitive); -1 when none or no
// devices; 0 for a null or empty text.
int zaph_find_dev_name(const char* text);
char* zaph_err_msg(int code, char* dst, int len);

int zaph_card_type(int dev);
int zaph_card_info(int dev, card_type* out);
void zaph_get_volts(int dev, double da[8], double ad[8]);
void zaph_set_volts(int dev, const double da[8], const double ad[8]);

double zaph_nearest_rate(int dev, double want);
unsigned zaph_rate_mask(int dev);
double zaph_actual_rate(int dev);

int zaph_open(int dev, double rate, int nin, int nout);
int zaph_open_ch(int dev, double rate, int nin, int nout, int in_off, int out_off);
int zaph_open_out(int dev, double rate, int nout);
int zaph_set_fmt(int dev, const zaph_fmt* fmt);
// out[0] = device bytes per sample, out[1] = device interleave flag; 0, 1 invalid, 2 not open.
int zaph_dev_fmt(int dev, int out[2]);
// Full-scale values of float and double samples (a null pointer leaves that one alone).
void zaph_set_scale(int dev, const double* in_scale, const double* out_scale);
void zaph_get_scale(int dev, double* in_scale, double* out_scale);
int zaph_set_callbacks(int dev, in_done in_cb, out_fill out_cb);

// seg_sizes (frames per slot) and the buffers must stay valid until zaph_stop. total is
// the number of segments in the run, 0 = until stopped.
int zaph_prepare(int dev, void** in_bufs, void** out_bufs, const int* seg_sizes, int nseg,
                 int total);
int zaph_prepare_sweeps(int dev, void** in_bufs, void** out_bufs, const int* seg_sizes,
                        int nseg, int sweeps);
int zaph_prepare_out(int dev, void** out_bufs, const int* seg_sizes, int nseg, int sweeps);
// 0; 1 invalid; 2 not open; 301 not prepared or already started; 302 the back end could not
// start (the device stays prepared and not started, so its polls answer -1).
int zaph_start(int dev);
// The done counter (segments finished since prepare); -1 not open or not started, -2 invalid.
int zaph_poll(int dev);
int zaph_wait(int dev);
int zaph_refill(int dev);
int zaph_overruns(int dev);
int zaph_option(int dev, int value);
int zaph_stop(int dev);
int zaph_close(int dev);
void zaph_close_all();
zaph_wind zaph_set_wind(zaph_wind window);
