// COM and the ASIO host calls, with a simulated ASIO driver for every driver of the machine
// (the virtual card's by default). Drivers are registered under "software\asio" in the
// registry (name, "CLSID", "Description") and loaded by name; one driver is current at a
// time. After asio_start the driver's own thread calls the host's buffer switch once per
// buffer period on the platform clock, with half-buffer index 0 and 1 in turn: the host
// reads the input half just recorded and writes the output half that plays one period
// later. Channels of the virtual card carry 32-bit integer samples, the card's converter
// codes left-justified.
#pragma once
#include <cstdint>

#include "platform/wave.h"  // guid

namespace plat {

// COM: the loading of drivers needs it initialised on the calling thread.
using hresult = long;
enum : hresult { com_ok = 0, com_already = 1, com_error = -1 };
hresult co_initialize(void* reserved);
void co_uninitialize();
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters) to a class identifier.
hresult clsid_from_string(const char* text, guid* out);

using asio_error = long;
enum : asio_error {
  asio_ok = 0,
  asio_success = 1,  // answer of a message that is understood
  asio_not_present = -1,
  asio_hw_malfunction = -2,
  asio_invalid_parameter = -3,
  asio_invalid_mode = -4,
  asio_sp_not_advancing = -5,
  asio_no_clock = -6,
  asio_no_memory = -7,
};

enum : long {
  asio_st_int16_lsb = 16,
  asio_st_int24_lsb = 17,
  asio_st_int32_lsb = 18,
  asio_st_float32_lsb = 19,
  asio_st_float64_lsb = 20,
};

// Selectors of the host's message callback.
enum : long {
  asio_selector_supported = 1,
  asio_engine_version = 2,
  asio_reset_request = 3,
  asio_buffer_size_change = 4,
  asio_resync_request = 5,
  asio_latencies_changed = 6,
  asio_supports_time_info = 7,
  asio_supports_time_code = 8,
};

struct asio_driver_info {
  long asio_version;     // in: the host's
  long driver_version;   // out
  char name[32];         // out
  char error_message[124];  // out
  void* sys_ref;         // in: the host's window, may be null
};

struct asio_channel_info {
  long channel;      // in
  long is_input;     // in
  long is_active;    // out: has a buffer
  long channel_group;
  long type;         // out: asio_st_...
  char name[32];     // out
};

struct asio_buffer_info {
  long is_input;     // in
  long channel_num;  // in
  void* buffers[2];  // out: the two half-buffers
};

struct asio_time {
  double sample_position;
  double system_time_ns;
  double sample_rate;
  unsigned long flags;
};

struct asio_callbacks {
  void (*buffer_switch)(long index, long direct_process);
  void (*sample_rate_did_change)(double rate);
  long (*asio_message)(long selector, long value, void* message, double* opt);
  asio_time* (*buffer_switch_time_info)(asio_time* params, long index, long direct_process);
};

// Makes the registered driver of that name current (the previous one is released).
bool load_asio_driver(const char* name);
asio_error asio_init(asio_driver_info* info);
asio_error asio_exit();  // releases the current driver
asio_error asio_get_channels(long* inputs, long* outputs);
asio_error asio_get_channel_info(asio_channel_info* info);
asio_error asio_can_sample_rate(double rate);
asio_error asio_get_sample_rate(double* rate);
asio_error asio_set_sample_rate(double rate);
asio_error asio_output_ready();
asio_error asio_get_buffer_size(long* min_size, long* max_size, long* preferred,
                                long* granularity);
asio_error asio_create_buffers(asio_buffer_info* infos, long count, long buffer_size,
                               const asio_callbacks* callbacks);
asio_error asio_dispose_buffers();
asio_error asio_get_latencies(long* input, long* output);
asio_error asio_start();
asio_error asio_stop();  // no buffer switch comes after it returns

}  // namespace plat
