// What a known Thevenin source tells about the load it sits in: the load impedance from a
// recording, its surge (characteristic) impedance, the ratio of forward to total pressure,
// the factor from pressure to sound intensity, and the level corrections built on them
// (forward-pressure level FPL, sound-intensity level SIL, reflectance level RFL, and the
// threshold program's third level, the integrated pressure level). cgs units; arrays are
// indexed by frequency bin k, bin 0 being DC, which takes part in nothing.
#pragma once
#include <vector>

#include "dsp/thevenin.h"
#include "dsp/tube.h"

namespace acoustic {

// Surge impedance of an impedance curve zl (bins 1 .. size - 1; nbins = zl.size() is the
// window's length): starting from z0, `iterations` times Z := Z (1 + M / W), M the mean of
// w_k Re((zl_k - Z) / (zl_k + Z)) and W the mean of w_k, w the falling half of a Blackman
// window 0.42 + 0.5 cos(pi k / nbins) + 0.08 cos(2 pi k / nbins). 0 iterations give z0.
double surge_impedance(const spectrum& zl, double z0, int iterations);

// Factor from pressure to the intensity scale, SIL - SPL = 20 log10(sil), of a plane flow
// into impedance zl through the probe's area pi D^2 / 4:
//   sil = sqrt(Re(1/zl)) 2e-5 / sqrt((pi D^2 / 40000) 1e5 1e-12),
// i.e. (SIL - SPL) = 10 log10(40 Re(1/zl) / area in cm^2). 1e-9 when Re(1/zl) <= 0.
double intensity_factor(cplx zl, double diameter);

// The program's choices. Emission averager: the defaults (its `surge`, default 8, and
// `minres`, default -1000; the ratio's outliers replaced; no crosstalk taken off). Threshold
// program: surge_iterations 0 (its reference is the tube's characteristic impedance), its
// `minres` (default 10), subtract_crosstalk from its `Crosstalk`, no outlier replacement.
struct load_options {
  int surge_iterations = 8;
  double minres = -1000;  // acoustic ohms: lower limit of Re zl
  bool subtract_crosstalk = false;
  bool replace_ratio_outliers = true;
  double max_len = 12;  // cm, `Max_Len` of the echo search
};

struct load_result {
  spectrum pl;              // pressure used, Pa/V (crosstalk taken off); bin 0 = 1e-9
  spectrum zl;              // load impedance; bin 0 = the surge impedance (real)
  spectrum pr;              // forward-pressure ratio Pf / P = (1 + Z0s / Zl) / 2; bin 0 = 1
  spectrum pf;              // forward pressure pr pl, Pa/V; bin 0 = 1e-9
  std::vector<double> sil;  // intensity factor per bin; bin 0 = 1e-9
  double z0 = 0;            // the tube's characteristic impedance (the files' z0 in every bin)
  double surge = 0;         // Z0s, the reference of pr
  double source_scale = 1;  // g, the source pressure's scale that the surge iteration found
  double length = 0;        // cm, echo length of pl (0 when its size is no 2^m + 1 or 2^m)
};

enum class load_status {
  ok,
  no_source,      // the source's arrays are empty, all zero or not finite (a source that
                  // was never computed, or read from another channel)
  sizes_differ,   // ps, zs (and px when it is taken off) and pl must have one size >= 2
  bad_recording,  // pl has a value that is not finite
};

// Load of one recording with the Thevenin data of the source that made it (pass that
// source's own ps, zs, px: each source's recording pairs with its own source). The source
// pressure's scale g is found by `surge_iterations` rounds of Zl = zs P / (g ps - P),
// g := g Z0s(Zl) / z0 (g stays 1 with none), then
//   Zl_k = zs_k P_k / (g ps_k - P_k), Re Zl_k raised to minres,
//   Z0s = surge impedance of that Zl, pr_k = (1 + Z0s / Zl_k) / 2,
// optional outlier replacement of pr (k = 2 .. n - 2: pr_k := mean of its neighbours when
// |pr_k| > 2 |mean| or < |mean| / 2), pf = pr P, sil = intensity_factor(Zl, D).
// Quotients floor their |denominator|^2 at 1e-40. rate is used for the echo length only.
// out is filled only on ok.
load_status compute_load(const thevenin_source& src, const spectrum& pl, const tube& t,
                         double rate, const load_options& opt, load_result& out);

// ---- Level corrections -------------------------------------------------------------------

// dB tables per bin k < n (n = min(count, the result's size)):
//   fpl_db = 20 log10 max(|pr|, 1e-9)             (FPL - SPL)
//   sil_db = 20 log10 sil                         (SIL - SPL)
//   rfl_db = 20 log10 (|Zl - z0| / |Zl + z0|)     (reflectance level; -800 below 1e-40)
//   ipl_db = 20 log10 (|pr| + |1 - pr|)           (the threshold program's third level)
//   conductance_db = 10 log10 Re(1/Zl)            (-400 below 1e-40, and at bin 0)
struct level_tables {
  std::vector<double> fpl_db, sil_db, rfl_db, ipl_db, conductance_db;
  int size() const { return static_cast<int>(fpl_db.size()); }
};
level_tables make_level_tables(const load_result& r, int count);

// Levels at frequency f for a record of npts points at `rate`: bin k = round(f npts / rate)
// (half away from zero); with 1 <= k < size: FPL = fpl_db[k] + spl, SIL = sil_db[k] + spl,
// IPL = ipl_db[k] + spl, RFL = rfl_db[k], G = conductance_db[k]; any other bin (bin 0, beyond
// the tables, or empty tables) gives FPL = SIL = IPL = spl, RFL = 0 and G = -400. Both
// programs' lookups (the emission averager's `lookup_level_corrections`, the threshold
// program's `level_conversions` and `conductance_db`).
struct corrected_levels {
  double fpl, sil, ipl, rfl, conductance;
};
corrected_levels lookup_levels(const level_tables& t, double f, int npts, double rate,
                               double spl);

// The emission averager's in-ear calibration record set to forward-pressure or intensity
// units, bins k < min(count, r's size): FPL multiplies magnitude_k by |pr_k| and adds the
// phase of pr_k (|pr_k| < 1e-9 counts as 1e-9 with phase 0); SIL multiplies it by sil_k.
enum class level_unit { fpl, sil };
void apply_level_unit(float* magnitude, float* phase, int count, const load_result& r,
                      level_unit unit);

}  // namespace acoustic
