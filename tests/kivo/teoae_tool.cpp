// What the TEOAE end-to-end test needs besides the program: the virtual probe's truth for a
// periodic stimulus, and a token file read back with the project's reader.
//
//   teoae_tool truth SETTINGS_FILE RATE < stimulus
//     The card's settings file as the program's card reads it, and one period of what the
//     two D/A outputs played (one line per frame: output 0 and output 1 as fractions of
//     the converters' full scale, the 32-bit code over 2^31).
//     Prints "latency L ad_volts A da_volts D mic S rate R", then per frame the
//     steady-state pressure at the microphone split into its parts and the A/D volts:
//     "linear dp te sf volts".
//   teoae_tool dump TOKEN_FILE
//     The file's header, directory and records as one JSON object.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "dsp/token_file.h"
#include "platform/probe/model.h"
#include "platform/vcard.h"

namespace {

template <class V>
V get(const void* image, int offset) {
  V v;
  std::memcpy(&v, static_cast<const char*>(image) + offset, sizeof v);
  return v;
}

// A zero-terminated text of at most size bytes, as a JSON string.
std::string text(const void* image, int offset, int size) {
  const char* p = static_cast<const char*>(image) + offset;
  std::string out = "\"";
  for (int i = 0; i < size && p[i]; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    char e[8];
    if (c == '"' || c == '\\' || c < 32 || c > 126) std::snprintf(e, sizeof e, "\\u%04x", c);
    else std::snprintf(e, sizeof e, "%c", c);
    out += e;
  }
  return out + "\"";
}

int dump(const char* path) {
  tfile* t = topen(path);
  if (!t) {
    std::fprintf(stderr, "cannot read %s as a token file\n", path);
    return 1;
  }
  const tfile_directory& d = t->dir;
  std::printf("{\"rate_exponent\": %d, \"rate_mantissa\": %d, \"type\": %s,\n",
              t->header.rate_exponent, t->header.rate_mantissa,
              text(&t->header, 128, 128).c_str());
  std::printf(" \"records\": %d, \"samples\": %d, \"last_record\": %d,\n", d.record_count,
              d.samples, d.last_record);
  std::printf(" \"patient\": [");
  for (int i = 0; i < 132; ++i)
    std::printf("%s%d", i ? ", " : "", get<unsigned char>(&d, 26 + i));
  std::printf("],\n \"target_pa\": %.9g, \"stability\": %.9g, \"limit\": %.9g, "
              "\"stimulus_pp\": %.9g, \"run_time\": %d,\n",
              get<float>(&d, 158), get<float>(&d, 162), get<float>(&d, 166), get<float>(&d, 170),
              get<int16_t>(&d, 174));
  std::printf(" \"date\": %s, \"accepted\": %s, \"sweeps\": %s, \"mode\": %d,\n \"data\": [",
              text(&d, 176, 16).c_str(), text(&d, 192, 16).c_str(), text(&d, 208, 16).c_str(),
              get<int16_t>(&d, 224));
  const int bpr = (d.samples + 255) / 256;
  std::vector<int16_t> samples(static_cast<size_t>(bpr) * 256 + 256);
  for (int r = 1; r <= d.last_record; ++r) {
    if (tread(samples.data(), r, t) < 0) {
      std::fprintf(stderr, "record %d cannot be read\n", r);
      tclose(t);
      return 1;
    }
    const tfile_record_header& h = t->rec;
    std::printf("%s\n  {\"record\": %d, \"averages\": %d, \"zero14\": %d, \"atten1\": %d, "
                "\"atten2\": %d, \"float26\": %.9g, \"peak32\": %d, \"peak16\": %d, "
                "\"time\": %u, \"stimulus\": %s, \"comment\": %s, \"window_start\": %d, "
                "\"window_end\": %d, \"lower_limit\": %d, \"upper_limit\": %d, "
                "\"scale\": %.9g, \"s_ad\": %.9g, \"s_mp\": %.9g,\n   \"samples\": [",
                r > 1 ? "," : "", h.record, get<int16_t>(&h, 12), get<int16_t>(&h, 14),
                get<int16_t>(&h, 22), get<int16_t>(&h, 24), get<float>(&h, 26),
                get<int32_t>(&h, 30), get<int16_t>(&h, 34), get<uint32_t>(&h, 36),
                text(&h, 40, 42).c_str(), text(&h, 82, 82).c_str(), get<int16_t>(&h, 164),
                get<int16_t>(&h, 166), get<int16_t>(&h, 168), get<int16_t>(&h, 170),
                get<float>(&h, 178), get<float>(&h, 194), get<float>(&h, 198));
    for (int i = 0; i < d.samples; ++i) std::printf("%s%d", i ? ", " : "", samples[i]);
    std::printf("]}");
  }
  std::printf("]}\n");
  tclose(t);
  return 0;
}

int truth(const char* settings, const char* rate_text) {
  const double rate = std::stod(rate_text);
  std::vector<double> da;
  double a = 0, b = 0;
  while (std::cin >> a >> b) {
    da.push_back(a);
    da.push_back(b);
  }
  const int frames = static_cast<int>(da.size() / 2);
  if (frames < 2 || !(rate > 0)) {
    std::fprintf(stderr, "no stimulus or no rate\n");
    return 2;
  }
  plat::vcard::set_settings_path(settings);
  const plat::vcard::setup card = plat::vcard::open_card();
  if (!card.errors.empty()) return 1;
  auto* probe = dynamic_cast<plat::probe::model*>(card.side);
  if (!probe) {
    std::fprintf(stderr, "the card's load is no probe (%s)\n", card.load.c_str());
    return 1;
  }
  for (int i = 0; i < frames; ++i) da[2 * i + 1] *= card.conv.da_volts[1];
  for (int i = 0; i < frames; ++i) da[2 * i] *= card.conv.da_volts[0];
  probe->start(rate, card.conv);
  const plat::probe::steady_state t = probe->truth(da.data(), 2, frames);
  std::printf("latency %d ad_volts %.17g da_volts %.17g mic %.17g rate %.17g\n",
              card.conv.latency, card.conv.ad_volts[0], card.conv.da_volts[0],
              probe->current()->cfg.mic_sensitivity, t.rate);
  for (int i = 0; i < frames; ++i)
    std::printf("%.17g %.17g %.17g %.17g %.17g\n", t.linear[i], t.dp[i], t.te[i], t.sf[i],
                t.volts[i]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "dump") == 0) return dump(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "truth") == 0) return truth(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s truth SETTINGS_FILE RATE < stimulus | dump TOKEN_FILE\n",
               argv[0]);
  return 2;
}
