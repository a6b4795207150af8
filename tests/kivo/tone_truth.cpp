// The virtual probe's truth for a tone, for the tone generator's end-to-end test: the card
// as its settings file (VPROBE_SETTINGS) makes it, the probe started at the rate, and the
// steady state of one buffer of a pure tone of the given peak volts on one output.
//
// Usage: tone_truth RATE NPTS CHANNEL FREQUENCY PEAK_VOLTS
// Prints key = value lines: the card's full-scale volts, the tone's bin, and at that bin the
// rms pressure at the microphone (total and linear, Pa), the rms A/D volts and the
// source's pressure per volt.
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/probe/model.h"
#include "platform/vcard.h"

namespace {

std::complex<double> bin(const std::vector<double>& x, int k) {
  std::complex<double> s = 0;
  const int n = static_cast<int>(x.size());
  for (int i = 0; i < n; ++i) s += x[i] * std::polar(1.0, -2 * M_PI * static_cast<double>(k) * i / n);
  return s;
}

// The rms of the sinusoid that bin k of n samples holds.
double bin_rms(const std::vector<double>& x, int k) {
  return std::abs(bin(x, k)) / (x.size() / 2.0) / std::sqrt(2.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: tone_truth RATE NPTS CHANNEL FREQUENCY PEAK_VOLTS\n");
    return 2;
  }
  const double rate = std::atof(argv[1]);
  const int n = std::atoi(argv[2]);
  const int channel = std::atoi(argv[3]);
  const double f = std::atof(argv[4]);
  const double volts = std::atof(argv[5]);
  if (!(rate > 0) || n < 2 || channel < 0 || channel > 1 || !(f > 0) || !(volts >= 0)) {
    std::fprintf(stderr, "tone_truth: bad arguments\n");
    return 2;
  }
  plat::vcard::setup card = plat::vcard::open_card();
  if (!card.errors.empty()) return 1;
  auto* probe = dynamic_cast<plat::probe::model*>(card.side);
  if (!probe) {
    std::fprintf(stderr, "tone_truth: the card's load is no probe (%s)\n", card.load.c_str());
    return 1;
  }
  probe->start(rate, card.conv);

  // One buffer of the tone on its bin, as the program plays it.
  const int k = static_cast<int>(std::lround(f * n / rate));
  std::vector<double> da(2 * static_cast<size_t>(n), 0.0);
  for (int i = 0; i < n; ++i)
    da[2 * i + channel] = volts * std::sin(2 * M_PI * static_cast<double>(k) * i / n);
  const plat::probe::steady_state truth = probe->truth(da.data(), 2, n);

  std::printf("da_volts = %.9g\n", card.conv.da_volts[channel]);
  std::printf("ad_volts = %.9g\n", card.conv.ad_volts[0]);
  std::printf("bin = %d\n", k);
  std::printf("frequency = %.9g\n", k * rate / n);
  std::printf("pressure_rms = %.9g\n", bin_rms(truth.total(), k));
  std::printf("linear_rms = %.9g\n", bin_rms(truth.linear, k));
  std::printf("mic_volts_rms = %.9g\n", bin_rms(truth.volts, k));
  std::printf("pa_per_volt = %.9g\n", std::abs(probe->response(channel, k * rate / n)));
  return 0;
}
