/*
 * Decides what stands behind the virtual card's converters and reads the settings that shape it.
 * open_card() turns the settings file into key and value items, applies them in file order to the
 * converter values and a probe configuration, and returns one of three long-lived analog sides.
 * The caller then opens a stream on that side for its device. The loopback holds its noise level
 * and seed until open_stream() takes them, so open_card() has to come first.
 */
#include "platform/vcard.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

#include "platform/crt.h"
#include "platform/probe/model.h"

namespace plat::vcard {
namespace {

std::mutex open_lock;
std::string settings_override;

// The casts matter because isspace does not accept the negative values that a signed char gives
// for bytes above 127. A string of blanks moves a up to b and gives an empty result.
std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Each output channel wired to the input channel of the same number; optional white
// noise of a set rms from a seeded generator that keeps running across opens (and that
// devices running at once share).
class loopback final : public analog_side {
 public:
  // What the next open takes.
  void configure(double noise_rms, unsigned seed) {
    std::lock_guard<std::mutex> g(lock_);
    next_noise_ = noise_rms;
    next_seed_ = seed;
  }

  std::unique_ptr<analog_stream> open_stream(double, const converters&) override {
    std::lock_guard<std::mutex> g(lock_);
    // Reseeding only on a change lets the noise run on across opens: seed 1 twice continues the
    // sequence, while going from 1 to 2 starts a new one.
    if (next_seed_ != seeded_with_) {
      gen_.seed(next_seed_);
      seeded_with_ = next_seed_;
    }
    return std::make_unique<wire>(*this, next_noise_);
  }

 private:
  class wire final : public analog_stream {
   public:
    wire(loopback& side, double noise) : side_(side), noise_(noise) {}
    void process(const double* da, int n_da, double* ad, int n_ad, int frames) override {
      // An input without a matching output reads 0 volts. With n_da at 0, da is not touched, so it
      // may then be null.
      for (int f = 0; f < frames; ++f)
        for (int c = 0; c < n_ad; ++c) ad[f * n_ad + c] = c < n_da ? da[f * n_da + c] : 0.0;
      if (noise_ <= 0) return;
      // The generator belongs to the side and is shared by its streams, so drawing from it needs
      // the side's lock. A noise-free stream has returned before this and does not contend for it.
      std::lock_guard<std::mutex> g(side_.lock_);
      std::normal_distribution<double> norm(0.0, 1.0);
      for (int i = 0; i < frames * n_ad; ++i) ad[i] += noise_ * norm(side_.gen_);
    }

   private:
    // A reference, not ownership: the side must outlive every stream it has opened.
    loopback& side_;
    double noise_;
  };

  std::mutex lock_;
  double next_noise_ = 0;
  unsigned next_seed_ = 1;
  std::mt19937_64 gen_{1};
  unsigned seeded_with_ = 1;
};

class silence final : public analog_side {
  class quiet final : public analog_stream {
   public:
    void process(const double*, int, double* ad, int n_ad, int frames) override {
      for (int i = 0; i < frames * n_ad; ++i) ad[i] = 0;
    }
  };

 public:
  std::unique_ptr<analog_stream> open_stream(double, const converters&) override {
    return std::make_unique<quiet>();
  }
};

// The whole string has to be a number, so "4.0V" fails at the V, and "inf" and "nan" fail the
// finite test. out may be overwritten even when the result is false.
bool parse_number(const std::string& v, double& out) {
  if (v.empty()) return false;
  char* end = nullptr;
  out = std::strtod(v.c_str(), &end);
  return end && *end == 0 && std::isfinite(out);
}

// Goes through a double, so "24.0" is accepted as 24 and "24.5" is refused. The range is tested
// before the cast, which therefore cannot overflow, and out keeps its old value on failure.
bool parse_int(const std::string& v, int& out, int lo, int hi) {
  double d;
  if (!parse_number(v, d) || d != std::floor(d) || d < lo || d > hi) return false;
  out = static_cast<int>(d);
  return true;
}

}  // namespace

void analog_side::start(double rate, const converters& conv) {
  // The old stream is destroyed before the new one is opened, so the two do not exist together.
  own_.reset();
  own_ = open_stream(rate, conv);
}

void analog_side::process(const double* da, int n_da, double* ad, int n_ad, int frames) {
  if (!own_) start(48000, converters());
  own_->process(da, n_da, ad, n_ad, frames);
}

converters::converters() {
  // Fills every slot, not just the first n_da or n_ad, so raising the channel count later cannot
  // expose an unset full scale.
  for (int i = 0; i < max_channels; ++i) {
    da_volts[i] = 4.0;
    ad_volts[i] = 4.0;
  }
}

std::vector<setting> read_settings(const std::string& path, std::vector<std::string>& errors) {
  std::vector<setting> out;
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    // The comment is cut first, so a value cannot contain '#'. The split is at the first '=', so a
    // value may contain more of them: "Card.Bits = 16 # low" gives the key "card.bits" and the
    // value "16".
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      errors.push_back(path + ":" + std::to_string(n) + ": not a 'key = value' line");
      continue;
    }
    setting s;
    s.key = trim(line.substr(0, eq));
    for (char& c : s.key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    s.value = trim(line.substr(eq + 1));
    s.line = n;
    out.push_back(s);
  }
  return out;
}

void set_settings_path(const std::string& path) {
  std::lock_guard<std::mutex> g(open_lock);
  settings_override = path;
}

setup open_card() {
  static loopback the_loopback;
  static silence the_silence;
  static probe::model the_probe;
  std::lock_guard<std::mutex> g(open_lock);
  setup s;
  s.load = "ear";
  probe::config pc;
  std::string path = settings_override.empty() ? env("VPROBE_SETTINGS") : settings_override;
  std::vector<setting> items;
  if (!path.empty()) items = read_settings(path, s.errors);
  double noise = 0;
  unsigned seed = 1;
  // Items apply in file order, so for a repeated key the last valid value wins, and a bad one
  // leaves the earlier value standing.
  for (const setting& it : items) {
    auto bad = [&](const char* why) {
      s.errors.push_back(path + ":" + std::to_string(it.line) + ": " + it.key + ": " + why);
    };
    double d;
    int i;
    if (it.key == "card.name") {
      if (it.value.empty() || it.value.size() > 31)
        bad("a name of 1 to 31 characters");
      else
        s.conv.name = it.value;
    } else if (it.key == "card.bits") {
      if (parse_int(it.value, i, 8, 32)) s.conv.bits = i; else bad("a whole number 8 to 32");
    } else if (it.key == "card.outputs") {
      if (parse_int(it.value, i, 1, max_channels)) s.conv.n_da = i; else bad("1 to 8 channels");
    } else if (it.key == "card.inputs") {
      if (parse_int(it.value, i, 1, max_channels)) s.conv.n_ad = i; else bad("1 to 8 channels");
    } else if (it.key == "card.da_volts" || it.key == "card.ad_volts") {
      if (parse_number(it.value, d) && d > 0 && d < 100) {
        double* v = it.key == "card.da_volts" ? s.conv.da_volts : s.conv.ad_volts;
        for (int c = 0; c < max_channels; ++c) v[c] = d;
      } else {
        bad("a full scale above 0 and below 100 volts");
      }
    } else if (it.key == "card.latency") {
      if (parse_int(it.value, i, 0, 4096)) s.conv.latency = i; else bad("0 to 4096 frames");
    } else if (it.key == "load") {
      std::string why;
      // Loads other than these two are judged by the probe, which also records the choice in pc.
      // s.load changes only if the probe accepts the value.
      if (it.value == "loopback" || it.value == "silence") s.load = it.value;
      else if (probe::apply_setting(pc, it.key, it.value, why) && why.empty()) s.load = it.value;
      else bad("one of: ear, cavity, open, loopback, silence");
    } else if (it.key == "loopback.noise") {
      if (parse_number(it.value, d) && d >= 0) noise = d; else bad("an rms of 0 volts or more");
    } else if (it.key == "seed") {
      if (parse_int(it.value, i, 0, 2147483647)) {
        seed = static_cast<unsigned>(i);
        pc.seed = seed;
      } else {
        bad("a whole number 0 or more");
      }
    } else {
      std::string why;
      // A false result means the probe does not know the key; true with a non-empty why means it
      // knows the key but refuses the value.
      if (!probe::apply_setting(pc, it.key, it.value, why)) bad("unknown key");
      else if (!why.empty()) bad(why.c_str());
    }
  }
  for (const std::string& e : s.errors) std::fprintf(stderr, "virtual card: %s\n", e.c_str());
  if (s.load == "silence") {
    s.side = &the_silence;
  } else if (s.load != "loopback") {
    // Worked out after the loop because it depends on the final latency, wherever card.latency
    // stands in the file. The probe is given the same delay that the caller sees in conv.
    s.conv.filter_delay = probe::filter_delay_for(s.conv.latency);
    the_probe.configure(pc, s.conv.filter_delay);
    s.side = &the_probe;
  } else {
    the_loopback.configure(noise, seed);
    s.side = &the_loopback;
  }
  return s;
}

}  // namespace plat::vcard
