// What a DPOAE test shows of its results: the DP-gram (levels of the primaries, of the
// distortion product and of the noise floor, one group of markers per condition, against
// a frequency, level or trial abscissa), the analysis of one condition from its A and B
// sums, one condition's spectrum and texts from the binary sums file, and the plotter of a
// saved DPOAE data file.
#pragma once
#include <cstdint>

#include "kivo/dpoae_files.h"

namespace kivo {

// The DP-gram's frame inside the plot panel (30 pixels left of it for the ordinate's
// labels, one text line below it for the abscissa's), set by reset_dpgram.
struct dpgram_frame {
  int left = 0, top = 0, right = 0, bottom = 0;
};
extern dpgram_frame dpgram_box;

// Values of a DP-gram point (13 used; 13 holds L4 for the viewers).
constexpr int dpgram_point_values = 14;
// Series colours (L2, L1, DP, noise) and the highlight's.
constexpr int dpgram_colours[4] = {12, 9, 14, 10};
constexpr int dpgram_highlight_colour = 11;
// The 12 pixels of each series' marker besides its centre, (dx, dy), y downward.
extern const int dpgram_marker[4][12][2];

// The frame from the plot panel; the trial counter 0; the condition list released; the
// working sweeps per buffer and sets from the settings.
void reset_dpgram();
// One data row's markers. x: the abscissa value of the frequency kinds (Hz); points: the
// point vector; row: the row's index from 0; row_in_group: 0 starts a new line; highlight:
// row x (Octave + 1) + octave point of the selected marker group, or -1; type: 0 normal, 1
// F1 = F2 (series 0 at L3), 2 SFOAE; call_count 0 clears the panel first.
void draw_dpgram(double x, const float* points, int row, int row_in_group, int highlight,
                 int type, int call_count);
// The plot type of a row: 2 for the SFOAE data format, else 1 when F1 = F2, else 0.
int dpgram_type(double F1, double F2);

// Positions as draw_dpgram places them (for the viewers' clicks and for tests).
int dpgram_y(double level);
// The x of a frequency in Hz on the frequency abscissa.
int dpgram_frequency_x(double f);

// Levels, noise and phases of the primaries and the DPs from the sums of sweep_sets pairs
// (first input channel for channel 0, else the second), with the spectra plotted; the
// reproducibility in percent (0 when A or B is zero in the first DP's bin).
float analyse_condition(const float* primary_freqs, int n_primaries, const float* dp_freqs,
                        int n_dp, float* primary_level, float* primary_noise,
                        float* primary_phase, float* dp_level, float* dp_noise, float* dp_phase,
                        int channel);

// The condition of that row from the data file's binary sums file, analysed and shown; 1
// when shown, 0 when there is no usable binary file or record.
int show_bin_condition(const char* data_path, int row, int octave_point, int channel);
// The condition panel's text of one condition.
void show_condition_info(int row, int octave_point, const bin_record& record);
// Plots a DPOAE data file's rows as the DP-gram, the selected one highlighted and shown
// (highlight as for draw_dpgram); the rows read, 0 when the file is no DPOAE data file.
int plot_dpoae_file(const char* path, int highlight, int channel);

}  // namespace kivo
