// The probe as a Thevenin source (source pressure Ps and impedance Zs per bin) and what it
// tells about a load: Test > Probe records the probe in closed cavities of unknown length
// and fits Ps and Zs to them (the shared solver of dsp/thevenin.h); Test > Cavity records
// one cavity. With a known source, a recording in an ear or a cavity gives the load
// impedance, its conductance and the level corrections (dsp/load_impedance.h) that the
// hearing test converts levels with, written as a THL file.
//
// The threshold program's choices in the shared code: determinants and quotients floored at
// 1e-40, its `Crosstalk` setting (the mean fit residual, subtracted again from the pressure
// of a load), the Src.Rfl. iteration as the two loss corrections p1, p2, no surge iteration:
// every load reference is rho c / (pi r^2) with rho c = 40, and Re Zl is raised to `minres`.
#pragma once
#include <vector>

#include "dsp/load_impedance.h"
#include "dsp/thevenin.h"
#include "framework/graphics.h"

namespace vesk {

// ---- tests and the computation on a calibration file ------------------------------------

// Deferred actions of Test > "&Probe" and Test > "&Cavity".
int probe_test();
int cavity_test();

// Reads a calibration file: the cavities of a probe calibration give a Thevenin source
// (kept until save_thevenin_source writes it), one set (an ear, a cavity) a load impedance
// with the source named in "probe.fnf" (written as a THL). name is the file's name as it
// is to be known (the source file takes it with the extension "THS"). Returns 1 when a
// source was computed, 2 when a load was, 0 otherwise (said why where the operator can do
// something about it).
int thevenin_procedure(const char* cal_path, const char* name);
// Writes the source computed last into the calibration's name with the extension "THS",
// shows its tables and offers it for the load computations ("probe.fnf"); 1 written.
int save_thevenin_source(const char* cal_name);
// The viewer of a calibration file: the computation, and for a source the question whether
// to save it.
int view_thevenin(const char* path);

// ---- loads ------------------------------------------------------------------------------

// The load of the calibration just recorded (sum_a, the run's pairs and sweeps), with the
// source named in "probe.fnf": computed and shown; 1 when computed. Its THL file is written
// by save_pending_load once the calibration is kept, or dropped by discard_pending_load.
int load_after_calibration(const char* name);
void save_pending_load();
void discard_pending_load();
// At the start of a fit check: the source for the live load impedance, when "Compute for
// Checkfit" is Yes and one fits the recording; sets or clears the fit check's hook.
void begin_live_load();
// The load of the fit check's latest buffer: shown, the frequency of the largest
// conductance between MinFz and MaxFz into *fz; 1 when computed.
int live_load(double* fz);
// The load of a stored calibration with the source of the THS file (the HEARING viewer's
// -r): written as its THL; shown when show != 0. 1 when computed.
int load_from_cal_file(const char* cal_path, const char* ths_path, int show);
// The conductance of the THL named after the calibration, plotted in the response spectrum
// panel: mode 0 clears the panel and titles it, colour 15 (even mode) or 14 (odd); the
// conductance lookups then use it. 1 when read.
int show_conductance(const char* cal_name, int mode);

// Lookups of the hearing test at frequency f for a level spl (dB SPL), from the last load:
// the intensity level (see intensity_level), the forward-pressure level and the third level;
// spl itself where there is no load at that bin.
void level_conversions(double f, double spl, double* sil, double* fpl, double* third);
// The conductance level G (dB re 1 cgs mho) at f; -400 where there is none.
double conductance_db(double f);
// SIL from the conductance level (10 log10 Re(1/Zl), cgs) and the SPL, through the area of
// the probe tube.
double intensity_level(double conductance, double spl);

// The tables of the last load (bins 0 .. nb - 1) and its conductance; empty until a load.
extern acoustic::level_tables load_levels;
extern std::vector<double> conductance_table;

// ---- pieces ---------------------------------------------------------------------------

// The pressure per volt of drive of a recording, bins 0 .. nb: the spectrum of the sums
// over that of the stored stimulus, times f1 (summed counts to pascals over the `sweeps`
// summed) over f2 (stimulus words to volts). Empty without a spectrum workspace.
acoustic::spectrum recording_pressure(const float* sum, int sweeps, double f1, double f2,
                                      int nb);
// A cavity's length (cm) from the echo in its pressure, at sound speed c.
double cavity_length(const acoustic::spectrum& p, int nb, double c);
// The simplex's report (the best vertex: parameters then the error) and its Esc test.
void thevenin_progress(const float* row, int n);
bool thevenin_abort();
// The plots below the response waveform: source (|Zs|, |Ps|) and load (|Zl|, conductance);
// with table also "thev.dat" / "load.dat".
void show_source(int table);
void show_load(int table);
// Per-bin dB values as a spectrum plot in the panel up to FFTkHz, over `range` dB; label
// 2 "dBcgs", 3 "dBP/V"; redraw > 0 clears and frames the panel first.
void plot_db_curve(const double* values, int n, const ui_box& panel, int label, int redraw,
                   int range, int colour);
// The set's summed response (sums of working_sweeps) and its spectrum in the response
// panels, in the plot colour; cleared first with the redraw flag.
void show_response(float* buffer);

}  // namespace vesk
