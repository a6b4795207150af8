// Helper of the scipy check of the filter designs: reads lines "family order mode fc0 fc1"
// (family bessel or butter, the cutoffs as floats) and prints for each one line
//   result n b0 .. b(n-1) a0 .. a(n-1) | branches [stages [order b.. a..] ..] ..
// with the designer's float coefficients and then the sections that the transfer layer runs
// once the coefficients are installed as channel 0's input filter (values to full precision).
#include <cstdio>
#include <cstring>
#include <vector>

#include "dsp/dsp_state.h"
#include "dsp/dsp_xfer.h"
#include "dsp/iir.h"

int main() {
  char family[16];
  int order = 0, mode = 0;
  float fc[2];
  while (std::scanf("%15s %d %d %f %f", family, &order, &mode, &fc[0], &fc[1]) == 5) {
    const int count = mode >= iir_band_pass ? 2 * order + 1 : order + 1;
    std::vector<float> b(count), a(count);
    const int result = std::strcmp(family, "bessel") == 0
                           ? iir_bessel(fc, b.data(), a.data(), order, mode)
                           : iir_butter(fc, b.data(), a.data(), order, mode);
    std::printf("%d %d", result, count);
    if (result > 0) {
      for (float v : b) std::printf(" %.9g", v);
      for (float v : a) std::printf(" %.9g", v);
      dsp_filter_set f{};
      f.num[0] = b.data();
      f.den[0] = a.data();
      f.order[0] = count - 1;
      dsp_set_filters(f);
      const iir_structure& run = dsp_state.filter[0].run;
      std::printf(" | %zu", run.branches.size());
      for (const auto& branch : run.branches) {
        std::printf(" %zu", branch.size());
        for (const iir_stage& s : branch) {
          std::printf(" %d", s.order());
          for (double v : s.b) std::printf(" %.17g", v);
          for (double v : s.a) std::printf(" %.17g", v);
        }
      }
    }
    std::printf("\n");
  }
  return 0;
}
