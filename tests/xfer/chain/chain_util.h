// Helpers of the transfer layer's tests through the real chain: a settings file for the
// virtual card in a private folder, the card's devices by back end, one transfer run from
// block to sums, and spectra with the system's own FFT.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/zaph.h"
#include "dsp/dsp_state.h"
#include "dsp/dsp_xfer.h"
#include "dsp/fft.h"
#include "platform/card.h"
#include "platform/card_machine.h"
#include "platform/clock.h"
#include "platform/vcard.h"

namespace chain {

constexpr int stim1_at = 0;
constexpr int stim2_at = 0x4000;
constexpr int acc_at = 0x8000;

// The virtual card's settings for one test, in a folder of its own. Its wave device paces
// itself on the program; its ASIO driver runs on its own thread unless manual_asio_clock()
// hands its periods to the test's polls.
class card_settings {
 public:
  card_settings() {
    std::random_device rd;
    for (;;) {
      dir_ = std::filesystem::temp_directory_path() /
             ("xfer_chain_" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(dir_)) break;
    }
    path_ = (dir_ / "vprobe.txt").string();
    write("load = silence\n");
    plat::vcard::set_settings_path(path_);
    plat::set_audio_fast_mode(true);
  }
  ~card_settings() {
    plat::set_audio_fast_mode(false);
    plat::machine::reset_layout();
    plat::vcard::set_settings_path("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Read again at the next device open.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  // From the next open on, the ASIO driver's periods run inside run_transfer's polls, one
  // before each, so that its results do not depend on how busy the machine is.
  void manual_asio_clock() {
    plat::machine::layout l = plat::machine::default_layout();
    for (auto& d : l.asio) d.manual_clock = true;
    plat::machine::set_layout(l);
  }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

// Device numbers of the virtual card that play and record two channels each, by back end:
// the wave device and the ASIO driver's first channel.
struct card_devices {
  int wave = -1;
  int asio = -1;
};

inline card_devices find_card_devices() {
  card_devices d;
  for (int i = 0; i < zaph_num_devs(); ++i) {
    const std::string name = dsp_device_name_at(i);
    if (name.find("Virtual Probe") == std::string::npos) continue;
    const bool asio = name.find("ASIO") != std::string::npos;
    int& slot = asio ? d.asio : d.wave;
    if (slot >= 0) continue;
    if (zaph_open_ch(i, 48000, 2, 2, 0, 0) != IO_OK) continue;
    zaph_close(i);
    slot = i;
  }
  return d;
}

struct run_spec {
  int device = 0;   // device number
  int mode = dsp_words32;
  int rate = 48000;
  int n = 4096;
  int count = 4;
  int skip = 1;
  int ramp = 0;
  int inputs = 1;
  std::vector<double> stim[2];  // fractions of full scale, n samples (empty: silence)
  double gain[2] = {1.0, 1.0};
};

struct run_result {
  bool started = false;
  // Overruns the device counted while the sums were made; -1 when the transfer's automatic
  // stop closed the device before its count of the last summed segments could be read.
  int overruns = -1;
  std::vector<int32_t> sums[2];    // per accumulated input
  std::vector<int32_t> codes[2];   // what a plain segment puts out, per output channel
  std::vector<double> da_volts[2]; // the same in D/A volts
  double rate = 0;
  float ad_fs[2] = {}, da_fs[2] = {};
};

// A stimulus word image: 16-bit samples, or 32-bit samples as two words low first.
inline std::vector<uint16_t> stimulus_words(const std::vector<double>& x, int n, int mode,
                                            std::vector<int32_t>& codes) {
  std::vector<uint16_t> w;
  codes.assign(n, 0);
  for (int i = 0; i < n; ++i) {
    const double v = i < static_cast<int>(x.size()) ? x[i] : 0.0;
    if (mode == dsp_words16) {
      const int16_t s = static_cast<int16_t>(std::lround(v * 32767));
      w.push_back(static_cast<uint16_t>(s));
      codes[i] = s;
    } else {
      const int32_t s = static_cast<int32_t>(std::llround(v * 2147483647.0));
      w.push_back(static_cast<uint16_t>(static_cast<uint32_t>(s)));
      w.push_back(static_cast<uint16_t>(static_cast<uint32_t>(s) >> 16));
      codes[i] = s;
    }
  }
  return w;
}

// One transfer as the programs make it: device, rate, block, stimulus and gains, start,
// polls until every sum is in, stop; then the sums out of board memory.
inline run_result run_transfer(const run_spec& s) {
  run_result out;
  dsp_set_board(3);
  dsp_set_mode(s.mode);
  EXPECT_EQ(dsp_open(std::to_string(s.device + 1).c_str()), 0);
  dsp_full_scale(out.ad_fs, out.da_fs);
  dsp_run(1);
  out.rate = dsp_set_rate(s.rate);
  dsp_xfer_block b{};
  b.word[dsp_bw_mode] = 2;
  b.word[dsp_bw_npts] = static_cast<uint16_t>(s.n);
  b.word[dsp_bw_count] = static_cast<uint16_t>(s.count);
  b.word[dsp_bw_skip] = static_cast<uint16_t>(s.skip);
  b.word[dsp_bw_stim1] = stim1_at;
  b.word[dsp_bw_stim2] = stim2_at;
  b.word[dsp_bw_acc] = acc_at;
  b.word[dsp_bw_board] = 3;
  b.word[dsp_bw_ramp_step] = s.ramp > 0 ? static_cast<uint16_t>(32768 / s.ramp) : 0;
  b.word[dsp_bw_ramp] = static_cast<uint16_t>(s.ramp);
  b.word[dsp_bw_inputs] = static_cast<uint16_t>(s.inputs);
  b.word[dsp_bw_word_size] = s.mode == dsp_words16 ? 1 : 2;
  dsp_write(dsp_board().xfer, dsp_block_words, b.word);
  const int card_bits = plat::card::current_converters().bits;
  for (int c = 0; c < 2; ++c) {
    std::vector<int32_t> codes;
    const std::vector<uint16_t> w = stimulus_words(s.stim[c], s.n, s.mode, codes);
    dsp_write(c == 0 ? stim1_at : stim2_at, static_cast<int>(w.size()), w.data());
    dsp_set_out_gain(s.gain[c], c);
    // What a plain segment puts out: the code times the gain (times 65537 for 16-bit
    // words), truncated, in volts of the card's D/A (which takes the card's bits of it).
    const float g = static_cast<float>(s.gain[c]) * (s.mode == dsp_words16 ? 65537.0f : 1.0f);
    out.codes[c].resize(s.n);
    out.da_volts[c].resize(s.n);
    for (int i = 0; i < s.n; ++i) {
      const double v = std::clamp(std::trunc(codes[i] * static_cast<double>(g)), -2147483648.0,
                                  2147483647.0);
      out.codes[c][i] = static_cast<int32_t>(v);
      out.da_volts[c][i] = plat::card::da_volts(out.codes[c][i], out.da_fs[c], card_bits, 32);
    }
  }
  dsp_run(0);
  out.started = dsp_state.active == 1;
  if (!out.started) return out;
  const int64_t give_up = plat::clock_ms() + static_cast<int64_t>(300000 * plat::speed_factor());
  int16_t remaining = 1;
  int overruns = 0;
  bool known = true;
  while (remaining > 0 && plat::clock_ms() < give_up) {
    const bool by_hand = plat::machine::asio_run_periods(1);
    const int before = dsp_state.last_position;
    if (dsp_poll() > 0) dsp_status(&remaining);
    const int o = zaph_overruns(s.device);
    if (o >= 0) overruns = o;
    else if (before < dsp_state.end) known = false;
    if (!by_hand) plat::sleep_ms(1);
  }
  EXPECT_EQ(remaining, 0) << "the transfer did not finish in time";
  out.overruns = known ? overruns : -1;
  dsp_run(1);
  out.rate = dsp_state.rate;
  const int nacc = s.inputs >= 2 ? 2 : 1;
  std::vector<uint16_t> w(static_cast<size_t>(4) * s.n);
  dsp_read(acc_at, 2 * s.n * nacc, w.data());
  for (int c = 0; c < nacc; ++c) {
    out.sums[c].resize(s.n);
    for (int i = 0; i < s.n; ++i) {
      const size_t k = static_cast<size_t>(2) * (c * s.n + i);
      out.sums[c][i] = static_cast<int32_t>(static_cast<uint32_t>(w[k]) + 65536u * w[k + 1]);
    }
  }
  return out;
}

// Spectrum (bins 0 .. n/2) of a real record with the system's FFT.
template <typename T>
std::vector<std::complex<double>> spectrum(const std::vector<T>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<float> b(n + 2, 0.0f);
  for (int i = 0; i < n; ++i) b[i] = static_cast<float>(x[i]);
  fast(b.data(), n);
  std::vector<std::complex<double>> s(n / 2 + 1);
  for (int k = 0; k <= n / 2; ++k) s[k] = {b[2 * k], b[2 * k + 1]};
  return s;
}

// A periodic multisine: every `step`-th bin from `first` up to 0.4 of the rate, random
// phases, scaled to the peak (a fraction of full scale).
inline std::vector<double> multisine(int n, int first, int step, int last, double peak,
                                     unsigned seed, std::vector<int>* bins = nullptr) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(0, 2 * M_PI);
  std::vector<double> x(n, 0.0);
  for (int k = first; k <= last; k += step) {
    const double ph = u(g);
    for (int i = 0; i < n; ++i) x[i] += std::cos(2 * M_PI * k * i / n + ph);
    if (bins) bins->push_back(k);
  }
  double m = 0;
  for (double v : x) m = std::max(m, std::abs(v));
  for (double& v : x) v *= peak / m;
  return x;
}

}  // namespace chain
