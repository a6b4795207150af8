// The digital side of the virtual card, shared by the wave and the ASIO stand-ins: one
// stream per open device turns D/A sample codes into volts, runs them through the card's
// analog side, delays the answer by the card's fixed latency and quantises it to A/D codes.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/vcard.h"

namespace plat::card {

// The converters the devices describe themselves with: those of the last open_card(), or
// of a first open_card() when no device has been opened yet. Safe from any thread.
vcard::converters current_converters();

// The sample rates the virtual card runs at.
const std::vector<double>& card_rates();
bool card_supports_rate(double rate);

class stream {
 public:
  stream() = default;
  stream(const stream&) = delete;
  stream& operator=(const stream&) = delete;
  ~stream() { close(); }

  // Re-reads the card's settings (vcard::open_card) and starts its analog side at the rate.
  void open(double rate);
  void close();
  bool is_open() const { return analog_ != nullptr; }
  const vcard::converters& conv() const { return conv_; }

  // One block of frames on the card's clock. da: frames x n_out codes in containers of
  // da_bits (16 or 32) for the first n_out D/A channels (the others put out 0 V; null =
  // silence); ad: frames x n_in codes in containers of ad_bits for the first n_in A/D
  // channels (null = not recorded, the card still runs). gain_out scales each D/A channel
  // (null = unity). Called from the device's own thread only.
  void process(const void* da, int n_out, int da_bits, const double* gain_out, void* ad,
               int n_in, int ad_bits, int frames);

 private:
  vcard::converters conv_;
  std::unique_ptr<vcard::analog_stream> analog_;
  int delay_ = 0;              // frames of the input delay line
  std::vector<double> line_;   // delay line, delay_ x n_ad volts, ring
  int line_pos_ = 0;
  std::vector<double> da_v_, ad_v_;
};

// The converters at the card's resolution, for codes in containers of `container` bits
// (exposed for the tests): the A/D code of a voltage, rounded to the card's resolution and
// clipped; the D/A voltage of a code, of which the converter takes the top card_bits.
int32_t ad_code(double volts, double full_scale, int card_bits, int container);
double da_volts(int32_t code, double full_scale, int card_bits, int container);

}  // namespace plat::card
