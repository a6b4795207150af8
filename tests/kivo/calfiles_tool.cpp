// Helper of the scipy check of the calibration and Thevenin files.
//   write <folder>        writes ours.cal (two cavities), ours.ths and ours.thl there, every
//                         value from the formulas that calfiles_scipy.py evaluates itself;
//   cal <path> <cavity>   reads a calibration file and prints what it set;
//   ths <path>, thl <path>  read a Thevenin file and print it.
// Printed lines are "name value ..." with every value to full precision.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kivo/calfiles.h"
#include "kivo/measure.h"
#include "kivo/settings.h"
#include "kivo/startup.h"

namespace {

using namespace kivo;

// Prints an array as one line. Widening to double is exact for the 16-bit and 32-bit integers and
// the floats passed here, and 17 significant digits let the reader get back the same double. With
// n = 0 the line is the name alone.
template <class T>
void print(const char* name, const T* values, int n) {
  std::printf("%s", name);
  for (int i = 0; i < n; ++i) std::printf(" %.17g", static_cast<double>(values[i]));
  std::printf("\n");
}

// Real and imaginary parts alternate, so a spectrum of 65 bins prints 130 numbers after its name.
void print_spectrum(const char* name, const acoustic::spectrum& s) {
  std::printf("%s", name);
  for (const acoustic::cplx& z : s) std::printf(" %.17g %.17g", z.real(), z.imag());
  std::printf("\n");
}

// Builds n + 1 bins, 0 to n inclusive, with bin k = (a + b*k, c*k - 0.5). For make(64, 0, 0.5,
// -0.25) bin 2 is (1, -1). The imaginary part of bin 0 is -0.5, so a bin 0 stored as real shows
// up.
acoustic::spectrum make(int n, double a, double b, double c) {
  acoustic::spectrum s(static_cast<size_t>(n) + 1);
  for (int k = 0; k <= n; ++k) s[k] = {a + b * k, c * k - 0.5};
  return s;
}

// write_cal_file takes just a path and a cavity, so what it stores has to be put in the working
// globals first. A failed write ends the run with exit code 3.
int write(const std::string& dir) {
  npts = 256;
  sample_rate = 32000;
  sweeps_per_buffer = 16;
  work_sensitivities.AD_sensitivity = 3276.7f;
  work_sensitivities.DA1_sensitivity = 1000.0f;
  work_sensitivities.DA2_sensitivity = 2000.0f;
  work_sensitivities.MP_sensitivity = 0.05f;
  std::snprintf(stim_cache.name, sizeof stim_cache.name, "cal_stim.tok");
  // Stays within -1000 to 1000, so the cast loses nothing: i = 0 gives -1000, i = 55 gives 2035 %
  // 2001 - 1000 = -966.
  for (int i = 0; i < npts; ++i) stim16[i] = static_cast<int16_t>(i * 37 % 2001 - 1000);
  cal_params = {};
  cal_params.nsrc = 2;
  cal_params.ncav = 2;
  cal_params.nadc = 1;
  cal_params.cal_sets = 3;
  cal_params.attn = 25.5f;
  cal_params.diam = 0.75f;
  cal_params.temp = 22.5f;
  // Both signs, and beyond 16 bits: at i = 255 the sums are 254993 and -254742.
  for (int i = 0; i < npts; ++i) {
    sum_a[i] = i * 1000 - 7;
    sum_b[i] = -i * 999 + 3;
  }
  const std::string cal = dir + "/ours.cal";
  if (write_cal_file(cal.c_str(), 0) != 0) return 3;
  // New sums before the second call on the same path, so that a reader picking the wrong cavity is
  // noticed: sum_a[10] is 9993 in cavity 0 and 95 in cavity 1.
  for (int i = 0; i < npts; ++i) {
    sum_a[i] = i * i - 5;
    sum_b[i] = 17 * i;
  }
  if (write_cal_file(cal.c_str(), 1) != 0) return 3;

  // With df = 125 the last bin lies at 64 * 125 = 8000 Hz, below half the sample rate.
  const int n = 64;
  ths_contents ths;
  ths.n = n;
  ths.rate = 32000;
  ths.df = 125;
  ths.dc = 0.8;
  ths.tc = 24.5;
  ths.src[0] = {make(n, 0, 0.5, -0.25), make(n, 1000, 1, 1), make(n, 0, 1e-3, 0)};
  ths.src[1] = {make(n, 1, -0.5, 0.75), make(n, 900, -2, 3), make(n, 2e-3, 0, 1e-3)};
  // These fractions are exact in binary, so they print as short decimals even with 17 digits.
  ths.lc[0] = {1.5f, 2.25f, 3.125f};
  ths.lc[1] = {1.75f, 2.5f, 3.0f};
  ths.attn = 12;
  ths.sets = 4;
  if (write_source_thev((dir + "/ours.ths").c_str(), ths) != 0) return 3;

  // The two loads differ in zl, pl and pr, while the file contents have a single z0.
  acoustic::load_result load[2];
  load[0].z0 = 100.5;
  load[0].zl = make(n, 50, 2, -1);
  load[0].pl = make(n, 0.1, 0.01, 0.02);
  load[0].pr = make(n, 1, -0.001, 0.002);
  load[1].zl = make(n, 60, -1, 1);
  load[1].pl = make(n, 0.2, -0.01, 0.03);
  load[1].pr = make(n, 0.5, 0.004, -0.002);
  const thl_contents thl = load_file_contents(load, n, 32000, 125, 12, 4);
  if (write_load_thev((dir + "/ours.thl").c_str(), thl) != 0) return 3;
  return 0;
}

// read_cal_mat puts what it reads into the working globals, which are printed from there. Zero
// means success.
int read_cal(const char* path, int cavity) {
  // Emptied first, so that a name printed below cannot be one left from before the read.
  stim_cache.name[0] = 0;
  if (read_cal_mat(path, cavity) != 0) {
    std::printf("refused %s\n", cal_file_problem());
    return 1;
  }
  std::printf("npts %d\nrate %d\nreps %d\n", npts, sample_rate, sweeps_per_buffer);
  std::printf("params %d %d %d %d %.17g %.17g %.17g\n", cal_params.nadc, cal_params.ncav,
              cal_params.nsrc, cal_params.cal_sets, static_cast<double>(cal_params.attn),
              static_cast<double>(cal_params.diam), static_cast<double>(cal_params.temp));
  const io_sensitivity_record& s = work_sensitivities;
  std::printf("sens %.17g %.17g %.17g %.17g\n", static_cast<double>(s.AD_sensitivity),
              static_cast<double>(s.DA1_sensitivity), static_cast<double>(s.DA2_sensitivity),
              static_cast<double>(s.MP_sensitivity));
  std::printf("stmfn %s\n", stim_cache.name);
  // npts is by now the value of the file and sets how many values are printed.
  print("stim", stim16, npts);
  print("sum_a", sum_a, npts);
  print("sum_b", sum_b, npts);
  return 0;
}

// Here the result is the bin count and 0 means refused, the reverse of read_cal_mat.
int read_ths(const char* path) {
  ths_contents c;
  const int n = read_source_thev(path, &c);
  if (n == 0) {
    std::printf("refused %s\n", cal_file_problem());
    return 1;
  }
  std::printf("n %d\nrate %.17g\ndf %.17g\ndc %.17g\ntc %.17g\n", n, c.rate, c.df, c.dc, c.tc);
  const char* names[2][3] = {{"zs1", "ps1", "px1"}, {"zs2", "ps2", "px2"}};
  for (int s = 0; s < 2; ++s) {
    print_spectrum(names[s][0], c.src[s].zs);
    print_spectrum(names[s][1], c.src[s].ps);
    print_spectrum(names[s][2], c.src[s].px);
  }
  print("lc1", c.lc[0].data(), static_cast<int>(c.lc[0].size()));
  print("lc2", c.lc[1].data(), static_cast<int>(c.lc[1].size()));
  // The three values after "working" come from the globals and not from c: they show what the
  // working settings are after the read.
  std::printf("attn %.17g\nsets %d\nworking %d %.17g %d\n", c.attn, c.sets, sample_rate,
              static_cast<double>(cal_params.attn), cal_params.cal_sets);
  return 0;
}

int read_thl(const char* path) {
  thl_contents c;
  const int n = read_load_thev(path, &c, max_thevenin_bins);
  if (n == 0) {
    std::printf("refused %s\n", cal_file_problem());
    return 1;
  }
  std::printf("n %d\nrate %.17g\ndf %.17g\n", n, c.rate, c.df);
  print_spectrum("z0", c.z0);
  const char* names[2][3] = {{"zl1", "pl1", "pr1"}, {"zl2", "pl2", "pr2"}};
  for (int s = 0; s < 2; ++s) {
    print_spectrum(names[s][0], c.zl[s]);
    print_spectrum(names[s][1], c.pl[s]);
    print_spectrum(names[s][2], c.pr[s]);
  }
  std::printf("attn %.17g\nsets %d\n", c.attn, c.sets);
  return 0;
}

}  // namespace

// Exit codes: 0 done, 1 file refused, 2 wrong arguments, 3 write failed. A refusal is printed on
// standard output, where the values would be; the usage goes to standard error.
int main(int argc, char** argv) {
  init_board();
  if (argc == 3 && std::strcmp(argv[1], "write") == 0) return write(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "cal") == 0) return read_cal(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "ths") == 0) return read_ths(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "thl") == 0) return read_thl(argv[2]);
  std::fprintf(stderr, "usage: calfiles_tool write <folder> | cal <path> <cavity> | ths|thl <path>\n");
  return 2;
}
