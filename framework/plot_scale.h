// The scale rules of the measurement plots that both programs share: tick spacing in
// pixels for a screen width, a rounded amplitude range with its tick step, the label step
// of an axis, and the unit prefix and decimals of an amplitude label. Everything each rule
// depends on is passed in, so each screen keeps its own state.
#pragma once

namespace plot_scale {

// Tick spacing in pixels for pixels_per_unit on a screen of that width.
double tick_pixel_step(double pixels_per_unit, int screen_width);

// The amplitude range of n counts of scale (volts per count) in display units
// (unit_factor display units per volt) rounded up to a round value: n is raised to the
// smallest whole count that reaches it, scale becomes the full range in volts (n x scale),
// and the tick step in display units is returned.
double amplitude_step(double* scale, double* n, double unit_factor);
double amplitude_step(double* scale, int* n, double unit_factor);

// The label step in units along an axis of pixels_per_unit, with labels of digits
// characters of char_width pixels.
double label_step(double pixels_per_unit, int char_width, int digits);

// How an amplitude x in milli-units is labelled: x times factor in the unit of that
// magnitude (0 micro, 1 milli, 2 the base unit), with that many decimals.
struct amplitude_unit {
  double factor;  // 1000, 1 or 0.001
  int magnitude;  // 0, 1, 2
  int decimals;   // 2 below 1, 1 below 10, else 0 (of x times factor)
};
amplitude_unit unit_for(double x);

}  // namespace plot_scale
