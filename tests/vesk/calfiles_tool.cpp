// Helper of the scipy check of the threshold program's container files.
//   write DIR   writes an ear and a probe calibration, a THS and a THL file and the two
//               Thevenin tables into DIR, from the values calfiles_scipy.py also computes;
//   read DIR    reads DIR/scipy_hear.cal, DIR/scipy.THS and DIR/scipy.THL (written by scipy)
//               with the program's readers and prints what they give, one "key values" line
//               each (values to full precision).
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/crt.h"
#include "vesk/calfiles.h"
#include "vesk/menus.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"

namespace {

using namespace vesk;
using cplx = std::complex<double>;

// These sizes and the formulas below are repeated in calfiles_scipy.py, so a change on one side
// needs the same change on the other. At 32000 Hz, 64 points give bins 500 Hz apart, and 32 bins
// reach 16000 Hz.
constexpr int points = 64;
constexpr int bins = 32;

std::vector<float> sums(int set) {
  std::vector<float> s(points);
  for (int i = 0; i < points; ++i)
    s[static_cast<size_t>(i)] = static_cast<float>(1000 * std::sin(0.1 * i) + i + 100 * set);
  return s;
}

acoustic::thevenin_source source() {
  acoustic::thevenin_source s;
  // The loop includes k = bins, which gives 33 values for 32 bins, the length a source file
  // stores.
  for (int k = 0; k <= bins; ++k) {
    s.zs.push_back({100.0 + k, 0.5 * k - 3});
    s.ps.push_back({std::cos(0.1 * k) / 3, std::sin(0.1 * k) / 7});
    s.px.push_back({1e-3 * k, -1e-4 * k});
  }
  return s;
}

// 0 selects the load impedance, 1 the pressure and any other value the third spectrum of the load
// file. The pressure is given by magnitude and phase: at k = 5 it is 0.06 at 1 radian.
acoustic::spectrum load(int which) {
  acoustic::spectrum v;
  for (int k = 0; k <= bins; ++k) {
    if (which == 0) v.push_back({50.0 + 3 * k, 20.0 - k});
    else if (which == 1) v.push_back(0.01 * (1 + k) * std::polar(1.0, 0.2 * k));
    else v.push_back({1.0 + 0.01 * k, -0.02 * k});
  }
  return v;
}

int write(const char* dir) {
  // The writers and the table functions use bare file names, so the current folder decides where
  // the files go. Status 2 means the folder could not be entered, and 1 that a file could not be
  // written.
  if (chdir(dir) != 0) return 2;
  // Needed before the samples are stored below, because the stimulus buffers are allocated here.
  alloc_buffers();
  npts = points;
  rate = 32000;
  working_sensitivities = {0.05f, 4194303.5f, 13106.8f, 0, 5, 5};
  attenuation = 10;
  working_sweeps = 50;
  probe_settings.temp = 25;
  probe_settings.diacav = 0.8f;
  patient = {};
  plat::copy_text(patient.last_name, "Doe");
  plat::copy_text(patient.first_name, "Jane");
  patient.ear = 'L';
  plat::copy_text(patient.id, "A-17");
  plat::copy_text(patient.birth_date, "1970-01-02");
  plat::copy_text(patient.comment, "left ear only");
  for (int i = 0; i < points; ++i) stim_copy[i] = static_cast<int16_t>((i * 37) % 2001 - 1000);

  int ok = create_cal("hear.cal", "HEAR_CAL", 1) & write_cal_set(20, sums(1).data()) &
           end_cal("03-Mar-26", 12);
  ok &= create_cal("probe.cal", "PROBE_CAL", 3);
  for (int k = 1; k <= 3; ++k) ok &= write_cal_set(20, sums(k).data());
  ok &= end_cal("03-Mar-26", 99);
  char ths[thev_name_size];
  const acoustic::thevenin_source src = source();
  // The Thevenin writers return 0 for success, so the comparison turns their result into the 1
  // that ok collects. This call also fills ths with the source file's name, which the load file
  // and the source table then use, so it has to come before them.
  ok &= write_source_thev("26C03P00.CAL", ths, src, bins, 0.8, 25.0, {2.5, 3.25, 4.0},
                          {0.01, -0.02}) == 0;
  ok &= write_load_thev("26C03H00.CAL", ths, load(0), load(1), load(2), bins) == 0;
  ok &= write_source_table(ths, src, bins, 500.0);
  acoustic::tube t;
  t.diameter = 0.8;
  t.temperature = 25;
  ok &= write_load_table("26C03H00.THL", load(0), load(1), src, bins, 500.0, 6.04, t);
  return ok ? 0 : 1;
}

template <class T>
void print(const char* key, const T* values, int n) {
  // 17 significant digits are enough to bring a double back exactly, and widening a float to
  // double loses nothing. The comparison with scipy can therefore be made without allowance for
  // the printing.
  std::printf("%s", key);
  for (int i = 0; i < n; ++i) std::printf(" %.17g", static_cast<double>(values[i]));
  std::printf("\n");
}

void print_spectrum(const char* key, const acoustic::spectrum& s) {
  std::vector<double> v;
  for (const cplx& c : s) {
    v.push_back(c.real());
    v.push_back(c.imag());
  }
  print(key, v.data(), static_cast<int>(v.size()));
}

// The program does not change folder here, so the paths are built from dir. A failed read shows up
// in the printed results and not in the exit status, which is 0 either way.
int read(const std::string& dir) {
  alloc_buffers();
  cal_stimulus_loader = nullptr;
  char message[cal_message_size];
  const int open = open_cal((dir + "/scipy_hear.cal").c_str(), message, 1);
  std::printf("open %d %s\n", open, message);
  if (open) {
    std::printf("npts %d\nrate %d\nvalue %d\n", npts, rate, cal_signature_value);
    char signature[cal_signature_size], stimulus[stim_name_size], mesg[cal_mesg_size];
    short seconds = 0, sets = 0;
    read_cal_header(signature, stimulus, mesg, &seconds, &sets);
    std::printf("signature %s\nstimulus %s\nmesg %s\nseconds %d\nsets %d\n", signature,
                stimulus, mesg, seconds, sets);
    print("stim", stim_copy, npts);
    patient_record r{};
    if (read_cal_info(&r)) std::printf("last_name %s\nfirst_name %s\n", r.last_name, r.first_name);
    // A known starting value: when a factor record is too short to hold the sensitivities, the
    // current MP is kept and AD is computed from it, so the printed factors would otherwise depend
    // on the program's defaults.
    working_sensitivities.MP = 1;
    const int set = read_cal_set(1);
    std::printf("set %d\nsweeps %d\n", set, working_sweeps);
    print("sum", sum_a, npts);
    const float f[4] = {factor_f1, factor_f2, working_sensitivities.AD, working_sensitivities.MP};
    print("factors", f, 4);
    close_cal();
  }
  acoustic::thevenin_source src;
  source_file_values v;
  std::printf("ths %d\n", read_source_thev((dir + "/scipy.THS").c_str(), src, thev_values_max, &v));
  // Reading the source file sets the working rate, so this must be printed after that call and
  // before the load file is read.
  std::printf("ths_rate %d\n", rate);
  print_spectrum("zs", src.zs);
  print_spectrum("ps", src.ps);
  print_spectrum("px", src.px);
  const double extra[3] = {v.df, v.dc, v.tc};
  print("extra", extra, 3);
  print("lc", v.lc.data(), static_cast<int>(v.lc.size()));
  acoustic::spectrum z, p;
  std::printf("thl %d\n", read_load_thev((dir + "/scipy.THL").c_str(), z, p, thev_values_max));
  print_spectrum("zl", z);
  print_spectrum("pl", p);
  return 0;
}

}  // namespace

// A wrong command line gives status 2, the same as a folder that cannot be entered in write.
int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "write") == 0) return write(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "read") == 0) return read(argv[2]);
  std::fprintf(stderr, "usage: calfiles_tool write|read <folder>\n");
  return 2;
}
