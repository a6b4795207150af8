// For tests only: the audio hardware the stand-ins show, and the registry they read.
// Programs never include this header; without a layout set here the machine has the
// virtual card as one wave device pair and one ASIO driver, and the built-in registry.
#pragma once
#include <string>
#include <vector>

namespace plat::machine {

struct wave_device {
  std::string name;        // at most 31 characters are shown
  int channels = 2;        // at most the virtual card's channels are usable
  int max_pcm_bits = 32;   // the plain PCM tag is refused above this; the extensible tag is not
  unsigned open_result = 0;  // non-zero: every open fails with this result
};

struct asio_driver {
  std::string name;        // the registry subkey and the name it is loaded by
  std::string clsid;       // "{8-4-4-4-12}"; empty: one is made from the name
  std::string description;
  bool registered = true;  // listed under "software\asio" of the built-in registry
  bool loads = true;       // false: loading by name fails
  bool inits = true;       // false: the driver's init fails
  bool starts = true;      // false: asio_start fails (the hardware does not run)
  int outputs = 2, inputs = 2;
  std::string channel_prefix;  // channel names: prefix + " Out n" / " In n"; empty: the name
  int input_latency = -1, output_latency = -1;  // -1: reported from the buffer and the card
  // Preferred buffer size in frames. Short, so that the host's input skip (about two
  // buffers) leaves a ring of two segments of 1024 frames room for a late poll.
  int buffer_size = 128;
  std::vector<int> non_int32_outputs;  // output channels whose sample type is not 32-bit integer
  bool manual_clock = false;  // no driver thread: asio_run_periods() runs the periods
};

struct layout {
  std::vector<wave_device> wave_out, wave_in;
  std::vector<asio_driver> asio;
};

// The machine of the virtual card alone, as the stand-ins show it by default.
layout default_layout();
// Replaces the machine for the rest of the process (tests); reset_layout() goes back to
// the default. Devices already open keep running on what they opened.
void set_layout(const layout& l);
void reset_layout();
layout current_layout();
// The driver's class identifier: its own, or one made from its name.
std::string clsid_of(const asio_driver& d);

// Runs n buffer periods of the current, started driver on the calling thread, when its
// clock is manual. False when there is no such driver.
bool asio_run_periods(int n);

// The registry: the text file named here (or "" for PLAT_REGISTRY / the built-in tree),
// or a text given directly. Takes effect at the next key opened.
void set_registry_file(const std::string& path);
void set_registry_text(const std::string& text);
// The built-in tree as text (the drivers of the current layout and the card's record).
std::string builtin_registry_text();
// Drops the registry read so far when it is the built-in tree (the layout changed).
void builtin_registry_changed();

}  // namespace plat::machine
