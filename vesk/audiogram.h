// The audiogram: the thresholds of a HEARING file over a logarithmic frequency axis from
// 250 Hz to 16 kHz in one of four level scales (the Level Reference): SPL, HL (threshold
// minus the reference threshold, drawn downward as a clinical audiogram is), SIL and FPL.
// It fills the plot panel down to the foot of the screen; the hearing test draws it after a
// test and the HEARING viewer after reading a file.
#pragma once
#include <vector>

#include "framework/graphics.h"
#include "vesk/hearing_file.h"

namespace vesk {

// The plot box, set by audiogram_frame: the plot panel with its bottom at the foot of the
// screen, one line height left free below it and 30 pixels at its left for the labels.
extern ui_box audiogram_box;

// Clears the plot panel down to the foot of the screen and frames the plot box.
void audiogram_frame();
// Reads the file and draws its thresholds under the patient header; 0 when it is no HEARING
// file (said so), 1 drawn.
int audiogram(const char* name);
// The thresholds read from a file into the box audiogram_frame set: each point is joined to
// the one before when the Connect choice is Yes and nothing breaks the series (with
// break_at_headers any header line does, else only an empty key).
void draw_hearing_points(const std::vector<hearing_point>& points, bool break_at_headers);

// One threshold on the Level Reference's scale. connect 0 starts a series (the axes are
// drawn first); 1 joins it to the previous point. The marker is plot_ear's.
void plot_threshold(double f, double spl, double sil, double fpl, int connect);
extern char plot_ear;  // 'L', 'R', or anything else for no ear

// Where a threshold lies on the Level Reference's scale: its value there, clamped to
// -10 ... 90 dB, and its pixel in the plot box. False for a value or frequency that is no
// number (nothing is drawn for it).
struct audiogram_pixel {
  double value;
  int x, y;
};
bool threshold_position(double f, double spl, double sil, double fpl, audiogram_pixel* at);

// Markers: kind 0 the left ear (an X), 1 the right ear (a plus), 2 no ear.
enum { marker_left = 0, marker_right = 1, marker_none = 2 };
constexpr int left_ear_colour = 9;    // light blue
constexpr int right_ear_colour = 12;  // light red
constexpr int no_ear_colour = 0;      // black
int marker_kind(char ear);
int marker_colour(int kind);
void draw_marker(int x, int y, int kind, int colour);

// The axis parts: a frequency tick with its label, a minor tick, a level tick with its
// value (and the dotted line of values divisible by 20).
void freq_tick(int x, double f);
void minor_tick(int x);
void level_tick(int y, int level);
// log10(f / 250): 0 at the left edge of the box.
double log_freq(double f);

}  // namespace vesk
