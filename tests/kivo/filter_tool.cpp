// Prints the input filter that the measurement start-up installs for a corner, so that a
// script can hold it against scipy.signal: "filter_tool TYPE ORDER CORNER_HZ RATE" prints
// the order, then the numerator and the denominator, one line each.
#include <cstdio>
#include <cstdlib>

#include "dsp/dsp_state.h"
#include "kivo/measure.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s TYPE ORDER CORNER_HZ RATE\n", argv[0]);
    return 2;
  }
  const float corners[2] = {static_cast<float>(std::atof(argv[3])), 0};
  kivo::set_filters(std::atoi(argv[1]), std::atoi(argv[2]), corners, std::atoi(argv[4]));
  const dsp_filter& f = dsp_state.filter[0];
  std::printf("%d\n", f.order);
  for (int k = 0; k <= f.order; ++k) std::printf("%.9g ", static_cast<double>(f.b[k]));
  std::printf("\n");
  for (int k = 0; k <= f.order; ++k) std::printf("%.9g ", static_cast<double>(f.a[k]));
  std::printf("\n");
  return 0;
}
