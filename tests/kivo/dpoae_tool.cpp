// What the DPOAE end-to-end tests need besides the program: the virtual probe's truth for
// the tones a condition played, the binary sums and sweep files read back with the
// project's readers, and a saved data file drawn by the program's data-file plotter.
//
//   dpoae_tool truth SETTINGS_FILE RATE NPTS < requests
//     The card as the settings file makes it, started at the rate. Request lines:
//       tone CHANNEL FREQUENCY PEAK_VOLTS   a tone on a D/A output, on the bin nearest the
//                                           frequency, its phase at the microphone 0 (as the
//                                           calibrated stimulus plays it); tones add up
//       bin FREQUENCY                       the steady state's complex amplitude (peak Pa)
//                                           on that bin: linear dp te sf total, re im each
//       closed A1 A2                        the 2f1-f2 closed form for primaries of peak
//                                           pressures A1 (f1) and A2 (f2), Pa
//     Prints "rate R sigma S mic M", then one line per bin or closed request.
//   dpoae_tool bin FILE          the binary sums file as JSON (header, records, sums)
//   dpoae_tool swp FILE          the sweep file as JSON (header, list path, run record, and
//                                per condition its raw buffers and sync word)
//   dpoae_tool plot DATFILE PNG [HIGHLIGHT]
//                                the data file drawn by the plotter on the headless
//                                window (kivo.ini of the current folder read first),
//                                written as a PNG
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/framework.h"
#include "kivo/dpgram.h"
#include "kivo/dpoae_files.h"
#include "kivo/layout.h"
#include "kivo/menus.h"
#include "kivo/settings.h"
#include "kivo/startup.h"
#include "platform/crt.h"
#include "platform/probe/model.h"
#include "platform/surface.h"
#include "platform/vcard.h"

namespace {

int truth(const char* settings, const char* rate_text, const char* npts_text) {
  const double rate = std::atof(rate_text);
  const int n = std::atoi(npts_text);
  if (!(rate > 0) || n < 2) {
    std::fprintf(stderr, "bad rate or record length\n");
    return 2;
  }
  plat::vcard::set_settings_path(settings);
  plat::vcard::setup card = plat::vcard::open_card();
  if (!card.errors.empty()) return 1;
  auto* probe = dynamic_cast<plat::probe::model*>(card.side);
  if (!probe) {
    std::fprintf(stderr, "the card's load is no probe (%s)\n", card.load.c_str());
    return 1;
  }
  probe->start(rate, card.conv);
  const auto design = probe->current();
  std::vector<double> da(2 * static_cast<size_t>(n), 0.0);
  std::vector<std::string> later;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string what;
    in >> what;
    if (what == "tone") {
      int ch = 0;
      double f = 0, volts = 0;
      in >> ch >> f >> volts;
      if (ch < 0 || ch > 1) continue;
      const int k = static_cast<int>(std::lround(f * n / rate));
      const double fk = k * rate / n;
      // The phase that makes this tone's pressure at the microphone a cosine.
      const double arg = std::arg(probe->response(ch, fk));
      for (int i = 0; i < n; ++i)
        da[2 * i + ch] += volts * std::cos(2 * M_PI * static_cast<double>(k) * i / n - arg);
    } else if (!what.empty()) {
      later.push_back(line);
    }
  }
  const plat::probe::steady_state t = probe->truth(da.data(), 2, n);
  std::printf("rate %.17g sigma %.17g mic %.17g\n", t.rate, design->noise_sigma,
              design->cfg.mic_sensitivity);
  const std::vector<double> total = t.total();
  auto bin = [&](const std::vector<double>& x, int k) {
    std::complex<double> s = 0;
    for (int i = 0; i < n; ++i) s += x[i] * std::polar(1.0, -2 * M_PI * static_cast<double>(k) * i / n);
    return s * (2.0 / n);
  };
  for (const std::string& l : later) {
    std::istringstream in(l);
    std::string what;
    in >> what;
    if (what == "bin") {
      double f = 0;
      in >> f;
      const int k = static_cast<int>(std::lround(f * n / rate));
      std::printf("bin %.17g", k * rate / n);
      for (const std::vector<double>* x : {&t.linear, &t.dp, &t.te, &t.sf, &total}) {
        const std::complex<double> c = bin(*x, k);
        std::printf(" %.17g %.17g", c.real(), c.imag());
      }
      std::printf("\n");
    } else if (what == "closed") {
      double a1 = 0, a2 = 0;
      in >> a1 >> a2;
      std::printf("closed %.17g %.17g %.17g\n", a1, a2,
                  plat::probe::dp_amplitude(design->cfg, a1, a2));
    }
  }
  return 0;
}

void print_ints(const int32_t* v, int n) {
  std::printf("[");
  for (int i = 0; i < n; ++i) std::printf("%s%d", i ? "," : "", v[i]);
  std::printf("]");
}

int dump_bin(const char* path) {
  kivo::buffer_capacity = 1 << 15;
  kivo::bin_header h;
  std::FILE* f = kivo::open_bin_file(path, &h, 0);
  if (!f) {
    std::fprintf(stderr, "cannot use %s: %s\n", path, kivo::dpoae_file_problem());
    return 1;
  }
  const int m = kivo::bin_sum_values(h);
  std::printf("{\"items\": %d, \"npts\": %d, \"rate\": %.9g, \"ad_inverse\": %.9g, "
              "\"mp_inverse\": %.9g, \"sweeps\": %d, \"nchan\": %d, \"records\": [",
              h.items, h.npts, static_cast<double>(h.rate), static_cast<double>(h.ad_inverse),
              static_cast<double>(h.mp_inverse), h.sweeps, h.nchan);
  std::vector<int32_t> a(static_cast<size_t>(m)), b(static_cast<size_t>(m));
  for (int row = 0;; ++row) {
    kivo::bin_record r;
    if (!kivo::read_bin_condition(f, h, row, &r, a.data(), b.data(), 0)) break;
    std::printf("%s\n {\"F2\": %.9g, \"L2\": %.9g, \"F1\": %.9g, \"L1\": %.9g, \"sweeps\": %d, "
                "\"seconds\": %d, \"F3\": %.9g, \"L3\": %.9g, \"F4\": %d, \"L4\": %d, \"a\": ",
                row ? "," : "", static_cast<double>(r.F2), static_cast<double>(r.L2),
                static_cast<double>(r.F1), static_cast<double>(r.L1), r.sweeps, r.seconds,
                static_cast<double>(r.F3), static_cast<double>(r.L3), r.F4, r.L4);
    print_ints(a.data(), m);
    std::printf(", \"b\": ");
    print_ints(b.data(), m);
    std::printf("}");
  }
  std::printf("]}\n");
  std::fclose(f);
  return 0;
}

int dump_swp(const char* path) {
  kivo::buffer_capacity = 1 << 15;
  kivo::sweep_header h;
  std::FILE* f = kivo::open_recorded_sweeps(path, &h, 0);
  if (!f) {
    std::fprintf(stderr, "cannot play %s: %s\n", path, kivo::dpoae_file_problem());
    return 1;
  }
  char list[kivo::sweep_name_bytes] = {};
  if (std::fread(list, 1, sizeof list, f) != sizeof list) {
    std::fprintf(stderr, "no list path\n");
    return 1;
  }
  list[sizeof list - 1] = 0;
  int npts = 0, sweeps = 0;
  if (!kivo::sweep_read_run(f, h.nchan, &npts, &sweeps, 0)) {
    std::fprintf(stderr, "no run record: %s\n", kivo::dpoae_file_problem());
    return 1;
  }
  std::printf("{\"npts\": %d, \"sweeps\": %d, \"rate\": %d, \"nchan\": %d, \"mp\": %.9g, "
              "\"ad\": %.9g, \"cal_file\": \"%s\", \"list\": \"%s\", \"run_npts\": %d, "
              "\"run_sweeps\": %d, \"older\": %s, \"conditions\": [",
              h.npts, h.sweeps, h.rate, h.nchan, static_cast<double>(h.mp_sensitivity),
              static_cast<double>(h.ad_sensitivity), h.cal_file, list, npts, sweeps,
              h.older ? "true" : "false");
  const int words = 2 * npts * h.nchan;
  std::vector<int16_t> buffer(static_cast<size_t>(words));
  for (int c = 0;; ++c) {
    // A condition: pairs of buffers until the sync word that counts them.
    int pairs = 0;
    std::vector<std::vector<int32_t>> buffers;
    bool ended = false;
    while (!kivo::sweep_sync_ahead(f, pairs)) {
      for (int half = 0; half < 2; ++half) {
        if (!kivo::sweep_read_words(f, buffer.data(), words)) {
          ended = true;
          break;
        }
        std::vector<int32_t> v(static_cast<size_t>(words / 2));
        std::memcpy(v.data(), buffer.data(), sizeof(int32_t) * v.size());
        buffers.push_back(std::move(v));
      }
      if (ended) break;
      ++pairs;
    }
    int sync = 0;
    if (ended || !kivo::sweep_read_sync(f, &sync)) break;
    std::printf("%s\n {\"sync\": %d, \"buffers\": [", c ? "," : "", sync);
    for (size_t i = 0; i < buffers.size(); ++i) {
      if (i) std::printf(",");
      print_ints(buffers[i].data(), static_cast<int>(buffers[i].size()));
    }
    std::printf("]}");
  }
  std::printf("]}\n");
  std::fclose(f);
  return 0;
}

std::string plot_input, plot_output;
int plot_highlight = -1;

int plot_main(int, char**) {
  kivo::set_defaults();
  kivo::init_board();
  kivo::read_settings();
  kivo::ui_setup();
  set_key_hook(nullptr);
  kivo::layout_screen();
  const int rows = kivo::plot_dpoae_file(plot_input.c_str(), plot_highlight, 0);
  flush_graphics(1);
  std::printf("rows %d frame %d %d %d %d\n", rows, kivo::dpgram_box.left, kivo::dpgram_box.top,
              kivo::dpgram_box.right, kivo::dpgram_box.bottom);
  if (!back_buffer() || !plat::write_png(*back_buffer(), plot_output)) {
    std::fprintf(stderr, "cannot write %s\n", plot_output.c_str());
    std::exit(1);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "truth") == 0) return truth(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "bin") == 0) return dump_bin(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "swp") == 0) return dump_swp(argv[2]);
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "plot") == 0) {
    plot_input = argv[2];
    plot_output = argv[3];
    if (argc == 5) plot_highlight = std::atoi(argv[4]);
    if (plat::env("PLAT_HEADLESS").empty()) setenv("PLAT_HEADLESS", "1", 1);
    char* args[] = {argv[0], nullptr};
    return start_program(1, args, plot_main);
  }
  std::fprintf(stderr,
               "usage: %s truth SETTINGS RATE NPTS < requests | bin FILE | swp FILE | "
               "plot DATFILE PNG [HIGHLIGHT]\n",
               argv[0]);
  return 2;
}
