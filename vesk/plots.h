// The plots of the measurement screen: waveforms of averaged sums and of 16-bit stimuli with
// a rounded vertical scale, their statistics (which the readouts print), 1-dB spectra, the
// stimulus panels with the stimulus name above them, and the refresh of the plot panel.
#pragma once
#include <cstdint>

#include "framework/graphics.h"

namespace vesk {

// Plot state.
extern int plot_redraw;       // 1: the next plot autoscales and draws axes; 0: it keeps the scale
extern int plot_colour;       // colour of the next trace
extern int stimulus_display;  // 1 while the stimulus is drawn: spectra go to its spectrum panel
extern int spectrum_mode;     // 1 turns plot_int16 into the dB spectrum plot
extern double vertical_full_scale;  // volts over the panel height, of the last autoscale
extern int spectrum_top_level;      // dB at the top of the last autoscaled spectrum

// The statistics of the last plotted waveform, volts.
struct waveform_statistics {
  float pp;    // maximum - minimum
  float rms;   // about the mean
  float max;
  float min;
  float mean;
};
extern waveform_statistics waveform_stats;

// The extremes, the mean and the variance (about the mean, the sums of squares formed in
// double precision) of n >= 1 values.
struct value_summary {
  double min, max, mean, variance;
};
template <class T>
value_summary summarise(const T* x, int n) {
  double mn = x[0], mx = x[0], s = 0, s2 = 0;
  for (int i = 0; i < n; ++i) {
    const double v = x[i];
    mn = v < mn ? v : mn;
    mx = v > mx ? v : mx;
    s += v;
    s2 += v * v;
  }
  return {mn, mx, s / n, (s2 - s * s / n) / n};
}

// Display unit of the System dialog: 0 "mV", 1 "mPa".
double display_factor();          // display units per volt: 1000, or 1000 / MP
const char* display_unit_text();  // "mV" or "mPa"

// m of data (sums of navg buffers) in the current panel, autoscaled with redraw, the mean
// removed first with remove_mean; sets the statistics. 1 drawn; 0 when m or navg < 1.
int plot_waveform(int navg, float* data, int m, int redraw, int remove_mean);
// n samples at 1 / AD volts each (a = b = 1), or in spectrum mode n dB values over a dB
// (range) and b kHz. 1 drawn, 0 when n < 1.
int plot_int16(const int16_t* data, int n, int redraw, int a, int b);
// The tick spacing (display units) of a range of *range counts at *volts_per_count: both are
// raised to a round full scale (*volts_per_count becomes the full scale in volts).
double nice_scale(double* volts_per_count, double* range);
// Prints the full scale (display units) in the current panel; the factor of its unit.
double scale_label(double full_scale);
// Clears the current panel's inside, restarts the refresh timer and sets the redraw flag;
// 2120 (also the "Space& Refresh" row of the fit check).
int refresh_plot(void* unused = nullptr);

// The samples the waveform panels show of a buffer: npts / 8, or the scope setting when
// that is larger, at most npts.
int scope_length();

// The header rows over the stimulus panels: "Stim: <name>" and "Spec:".
void show_stim_name(const char* name);
// A stimulus (type 3: int16 samples) or a response (type 6: float sums of recorded_buffers)
// and its spectrum in the stimulus panels; with keep and type 6 the buffer is also copied
// into the kept average. N/2 of the spectrum.
int show_stimulus(int keep, void* buffer, int type);
enum { stimulus_int16 = 3, stimulus_sums = 6 };

// The drawing of the spectrum plot: count 1-dB values over khz kHz and db_range dB.
void draw_spectrum_values(const int16_t* values, int count, int khz, int db_range, int per_hz,
                          int redraw);

}  // namespace vesk
