// Waveform and spectrum plots of the measurement screens: averaged 32-bit sums, 16-bit
// samples and the power spectra of the spectrum workspace in dB, each in a panel with an
// automatic amplitude scale, ticks and labels; and the measured values of the last plotted
// waveform, which the readouts show.
#pragma once
#include <cstdint>

#include "framework/graphics.h"
#include "framework/plot_scale.h"

namespace kivo {

// Plot state. The panel drawn into is current_plot_panel (layout.h); callers set it.
extern int plot_color;     // colour of the next trace
// > 0: the next spectrum plot clears its panel and draws its axes; 0: it draws into the
// axes already there; < 0: it draws stems into them.
extern int plot_clear;
extern int spectrum_mode;  // set by plot_spectrum_db while it draws
extern int plot_per_hz;    // spectrum reference: 0 levels per bin ("dBSPL"), 1 per hertz ("dBLps")
// Where plot_spectrum_db draws instead of the spectrum panel (the re-calibration layout of
// a running DPOAE test sets it); null: the spectrum panel.
extern ui_box* recal_spectrum_panel;
// Set while a probe or cavity test or a Thevenin computation runs: every spectrum plot
// draws its axes afresh.
extern int spectrum_forced_clear;

// The measured values of the last plotted waveform, in volts.
struct waveform_values {
  float pp;          // max - min (1e-30 when max <= min)
  float rms;
  float max;
  float min;
  float mean;
  float mean_milli;  // mean * 1000
};
extern waveform_values last_waveform;

// The AD (counts per volt) and microphone (V/Pa) sensitivities of the scales; 1.0 until
// set. A value that is not positive keeps the one before.
void set_plot_sensitivities(double ad, double mp);
extern double plot_ad_sensitivity;
extern double plot_mp_sensitivity;

// count sums divided by divisor (and by the AD sensitivity) into the current panel;
// autoscale = 0 keeps the scale of the plot before, so that a second trace overlays the
// first. Returns 1 when drawn, 0 for count <= 0 or divisor 0.
int plot_average(int divisor, const int32_t* sums, int count, int autoscale);
// Samples (volts through the AD sensitivity), or dB values in spectrum mode; axes > 0 draws
// new axes (grid lines), axes <= 0 keeps the scale (< 0: stems in spectrum mode).
// level_range (dB) and x_range (kHz) serve the spectrum mode. Returns 1, or 0 for count <= 0.
int plot_trace16(const int16_t* values, int count, int axes, int level_range, int x_range);
// The power values of the spectrum workspace, converted in place to 16-bit dB values,
// up to range_khz kHz (bin pairs summed from 3 kHz on) over level_range dB.
void plot_spectrum_db(int range_khz, int level_range, int per_hz, int colour, int clear);
// The unit at the bottom right and labels from start over span units along the bottom.
void draw_x_labels(double start, double span, int from_origin, const char* unit);

// The polyline through the points in the colour, as the platform's line drawing draws it
// (every segment without its final point), written column band by column band: a dense
// trace's steep runs otherwise write the back buffer one row per pixel. Points whose
// columns would not each hold one run are drawn as the plain polyline (result 0; 1 when
// drawn by columns).
int draw_trace_points(const plat::point* pts, int n, int colour);

// Scale rules of this screen.
double nice_pixel_step(double pixels_per_unit);  // tick spacing in pixels
double amp_scale_step(double* scale, int* n);    // tick step in display units
void amp_label(double value);                    // the full scale, in display units
int max_abs4(int a, int b, int c, int d);

// The same rules with everything they depend on passed in (shared with the threshold
// program).
using plot_scale::amplitude_step;
using plot_scale::label_step;
using plot_scale::tick_pixel_step;

}  // namespace kivo
