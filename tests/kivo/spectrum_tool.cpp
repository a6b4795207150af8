// Helper of the numpy check of the spectral analysis and the microphone transfer.
//   ab <input> <output>: the input's first line holds "npts rate reps count ad mp redthr f
//     nnsb mode spacing nfsb separation", then one line "a b" per sample of the two sums; the
//     output holds the mean spectrum's powers and phases ("P k power phase"), the DP line
//     ("DP level noise phase"), the consistency result ("NFSB r"), the level at f ("LEV db")
//     and the difference spectrum's powers ("D k power").
//   mic <file> <npts> <rate> <output>: reads the transfer file as a test start does and
//     writes the table as "mptrans.txt" does to the output; prints "SENS <MP_sensitivity>".
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kivo/mictrans.h"
#include "kivo/settings.h"
#include "kivo/spectrum.h"
#include "kivo/measure.h"
#include "kivo/startup.h"

namespace {

int ab(const char* in_path, const char* out_path) {
  std::FILE* in = std::fopen(in_path, "r");
  if (!in) return 2;
  double ad, mp, redthr, f, spacing, separation;
  int nnsb, mode, nfsb, count;
  if (std::fscanf(in, "%d %d %d %d %lf %lf %lf %lf %d %d %lf %d %lf", &kivo::npts,
                  &kivo::sample_rate, &kivo::sweeps_per_buffer, &count, &ad, &mp, &redthr, &f,
                  &nnsb, &mode, &spacing, &nfsb, &separation) != 13)
    return 3;
  std::vector<int32_t> a(kivo::npts), b(kivo::npts);
  for (int i = 0; i < kivo::npts; ++i)
    if (std::fscanf(in, "%d %d", &a[i], &b[i]) != 2) return 4;
  std::fclose(in);
  kivo::work_sensitivities.AD_sensitivity = static_cast<float>(ad);
  kivo::work_sensitivities.MP_sensitivity = static_cast<float>(mp);
  kivo::dpoae_settings.RedThr = static_cast<float>(redthr);
  std::FILE* out = std::fopen(out_path, "w");
  if (!out) return 5;
  kivo::ab_spectra(a.data(), b.data(), 1, count, 1, 0);
  const int N = kivo::fft_size;
  std::fprintf(out, "N %d\n", N);
  for (int k = 0; k <= N / 2; ++k)
    std::fprintf(out, "P %d %.9g %.9g\n", k, kivo::spec_work[k], kivo::spec_phase[k]);
  float level, noise, phase;
  kivo::dp_level_noise(f, nnsb, mode, spacing, &level, &noise, &phase);
  std::fprintf(out, "DP %.9g %.9g %.9g\n", level, noise, phase);
  std::fprintf(out, "NFSB %d\n",
               kivo::ab_consistency_reject(f, spacing, separation, static_cast<int16_t>(nfsb)));
  std::fprintf(out, "LEV %.9g\n", kivo::spectrum_level_db(f));
  kivo::ab_spectra(nullptr, nullptr, 0, count, 1, 0);
  for (int k = 0; k <= N / 2; ++k) std::fprintf(out, "D %d %.9g\n", k, kivo::spec_work[k]);
  std::fclose(out);
  return 0;
}

int mic(const char* path, int n, int rate, const char* out_path) {
  kivo::npts = n;
  kivo::sample_rate = rate;
  kivo::work_sensitivities = kivo::io_sensitivities;
  // The reading of a test start, without its message box: a refused file is an error here.
  int rows = kivo::mic_from_mat(path);
  if (rows == 0 && !*kivo::mic_transfer_problem()) rows = kivo::mic_from_text(path);
  if (rows == 0) {
    std::fprintf(stderr, "refused: %s\n", kivo::mic_transfer_problem());
    return 6;
  }
  std::snprintf(kivo::work_sensitivities.MP_transfer, sizeof kivo::work_sensitivities.MP_transfer,
                "%.41s", path);
  kivo::write_mptrans(out_path);
  std::printf("SENS %.9g\n", kivo::io_sensitivities.MP_sensitivity);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kivo::set_defaults();
  if (argc == 4 && std::string_view(argv[1]) == "ab") return ab(argv[2], argv[3]);
  if (argc == 6 && std::string_view(argv[1]) == "mic")
    return mic(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
  std::fprintf(stderr, "usage: spectrum_tool ab <input> <output> | mic <file> <npts> <rate> <output>\n");
  return 1;
}
