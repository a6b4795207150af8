// Prints the probe's tube model and loads over a grid of frequencies, lengths, diameters
// and temperatures, for tube_model_check.py to compare with its own computation. One line
// per point: "tube f L D T z0 alpha beta re im" (the closed tube) and
// "ear f L D T R F V re im" (a canal ending in the eardrum of resistance R, resonance F and
// volume V), all in cgs units.
#include <cstdio>

#include "platform/probe/physics.h"

int main() {
  using namespace plat::probe;
  const double fs[] = {20, 100, 250, 1000, 2000, 3462, 5000, 9000, 14000, 20000};
  const double lengths[] = {0.5, 1.4, 2.5, 9.0};
  const double diameters[] = {0.3, 0.75, 0.8, 1.5};
  const double temps[] = {-10, 20, 26.85, 37};
  for (double t : temps)
    for (double d : diameters)
      for (double l : lengths)
        for (double f : fs) {
          const cplx g = tube_gamma(f, d, t);
          const cplx z = cavity_impedance(f, l, d, t);
          std::printf("tube %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", f, l, d, t,
                      tube_z0(d, t), g.real(), g.imag(), z.real(), z.imag());
        }
  const double drums[][3] = {{120, 1200, 0.7}, {40, 800, 0.3}, {900, 3000, 2.0}};
  for (const auto& drum : drums)
    for (double l : {0.6, 1.4, 2.8})
      for (double f : fs) {
        config cfg;
        cfg.load = "ear";
        cfg.ear_length = l;
        cfg.ear_diameter = 0.75;
        cfg.temperature = 35;
        cfg.drum_resistance = drum[0];
        cfg.drum_resonance = drum[1];
        cfg.drum_volume = drum[2];
        const cplx z = load_impedance(f, cfg);
        std::printf("ear %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", f, l, 0.75, 35.0,
                    drum[0], drum[1], drum[2], z.real(), z.imag());
      }
  return 0;
}
