// The virtual sound card: the default card on a machine without one. The wave and ASIO
// stand-ins own its digital side (devices, buffers, pacing, converter scaling and
// latency); what stands behind the converters - an electrical loopback, silence, or the
// probe in an ear or a cavity - is an analog_side, chosen by the card's settings file.
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace plat::vcard {

constexpr int max_channels = 8;

// The converter side of the card, as the stand-ins and the registry's card record see it.
struct converters {
  std::string name = "Virtual Probe";  // device names begin with it
  int bits = 24;                       // converter resolution
  int n_da = 2;                        // output (D/A) channels
  int n_ad = 2;                        // input (A/D) channels
  double da_volts[max_channels];       // D/A full scale (peak volts) per channel
  double ad_volts[max_channels];       // A/D full scale per channel
  int latency = 64;                    // frames from a D/A sample to the A/D, < one segment
  // Frames of that latency spent in the analog side's converter filter (0 for the
  // loopback and silence): the digital side's delay line is latency - filter_delay.
  int filter_delay = 0;
  converters();
};

// One open device's connection to the analog side: what it needs of its own while it runs
// (delay lines, filter states), so that several devices can run at once.
class analog_stream {
 public:
  virtual ~analog_stream() = default;
  // da: frames x n_da volts interleaved (what the D/A converters put out);
  // ad: frames x n_ad volts interleaved, to be filled (what the A/D converters see).
  // Called from the device's own thread, in time order, frames > 0.
  virtual void process(const double* da, int n_da, double* ad, int n_ad, int frames) = 0;
};

// What the D/A outputs drive and the A/D inputs hear: "loopback", "silence", or the
// virtual probe (platform/probe/) in an "ear" (the default), a "cavity" or "open" air. One
// instance per kind lives for the whole process, so the state of an ear (noise generator,
// emission phases) carries over device opens and closes; each open device has a stream of
// its own, and the streams of devices that run at the same time may be used from their
// threads at once.
class analog_side {
 public:
  virtual ~analog_side() = default;
  // A device was opened at this rate, with these converters (settings just re-read).
  virtual std::unique_ptr<analog_stream> open_stream(double rate, const converters& conv) = 0;

  // The side used directly, as one device would (tests): start() opens the side's own
  // stream, process() runs it (opening one at 48 kHz if none was started).
  void start(double rate, const converters& conv);
  void process(const double* da, int n_da, double* ad, int n_ad, int frames);

 private:
  std::unique_ptr<analog_stream> own_;
};

// One line of the settings file: key = value, with its line number for messages.
struct setting {
  std::string key;    // lower case
  std::string value;  // blanks trimmed
  int line = 0;
};

// Reads the settings file: "key = value" lines; '#' starts a comment; blank lines are
// skipped. A line without '=' is reported in `errors`. Keys are lower-cased.
std::vector<setting> read_settings(const std::string& path, std::vector<std::string>& errors);

// The card's own keys: card.name (1 to 31 characters), card.bits (8 to 32), card.outputs
// and card.inputs (1 to 8), card.da_volts and card.ad_volts (full scale of every channel,
// above 0 and below 100 V), card.latency (0 to 4096 frames), load, loopback.noise (rms
// volts of the loopback's noise) and seed. The probe's keys: platform/probe/README.md.

// What the next device open uses.
struct setup {
  converters conv;
  analog_side* side = nullptr;  // never null
  std::string load;             // the load's name ("ear", "cavity", "open", "loopback", "silence")
  std::vector<std::string> errors;  // bad settings, each naming its key and line
};

// Re-reads the settings file named by the environment variable VPROBE_SETTINGS (none, or
// a missing file: the defaults, an adult ear with emissions; keys in platform/probe/README.md) and returns the converters and the analog side for the
// next open. Bad values keep their defaults; each is reported once on the standard error
// stream and in `errors`. Safe to call from any thread; opens are serialised.
setup open_card();

// The settings file in force for open_card(), overriding VPROBE_SETTINGS ("" = use the
// environment). For tests.
void set_settings_path(const std::string& path);

}  // namespace plat::vcard
