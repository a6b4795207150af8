// Thevenin description of a probe source from its pressures in closed cavities: the
// pressure in a load Z is P = Ps Z / (Zs + Z), and cavities of unknown length, modelled as
// closed tubes, give Ps and Zs per frequency by least squares (exactly with two cavities),
// with the lengths (and optionally the diameter and temperature, the end reflection or the
// two loss corrections) refined by the simplex minimiser.
//
// Spectra are std::vector<cplx> indexed by frequency bin k, f = k * df, df = rate / npts.
// A recording of npts points gives nbins = npts / 2 and spectra of nbins + 1 entries (DC to
// Nyquist, as the real FFT leaves them); "all bins" of a fit are 1 .. size - 1. Pressures
// are in Pa per volt of source drive, impedances in cgs acoustic ohms. Nothing here holds a
// fixed-size array: every size comes from the data, and inputs of mismatched sizes are
// refused.
#pragma once
#include <functional>
#include <vector>

#include "dsp/tube.h"

namespace acoustic {

using spectrum = std::vector<cplx>;

// Source pressure, source impedance and crosstalk (the residual common to all cavities)
// per bin. Bin 0 holds ps = px = 1e-20 and zs = tube_z0.
struct thevenin_source {
  spectrum ps, zs, px;
};

// ---- Measured pressure -------------------------------------------------------------------

// Per bin k < count: scale * R_k / S_k from two spectra in the fft_buffer layout (bin k at
// 2k, 2k + 1), the quotient taken as R conj(S) / max(|S|^2, floor). The scale carries the
// program's sensitivities, sweep counts and attenuation; the floor is 1e-20 in the emission
// averager and 1e-40 in the threshold program.
spectrum pressure_ratio(const float* response, const float* stimulus, int count,
                        double scale, double floor);

// Moving average of `width` bins (the emission averager's `smooth`; limited to 32; 0 or 1
// leave p as it is): with h = width / 2 and nbins = p.size() - 1, p_k for
// k = h .. nbins - width + h - 1 becomes the mean of the unsmoothed p_{k-h} .. p_{k-h+width-1};
// the other bins stay.
void smooth_spectrum(spectrum& p, int width);

// Cavity length (cm) from the delay of the echo in the autocorrelation of |P|^2: bins
// 0 .. nbins - 1 of p are used (nbins a power of two, p.size() >= nbins; otherwise 0 is
// returned), E_0 = E_nbins = 1e-9, inverse real FFT over 2 nbins points. A lag is
// (c / rate) / 2 cm. From lag max(1, round(D / lag)) the search walks to the first local
// minimum and takes the first largest value up to round(max_len / lag) (at most
// 2 nbins - 1), then refines the peak by a parabola whose offset is limited to [-1, 1].
// Both programs: the emission averager's `echo_length`, the threshold program's
// `cavity_length`.
double echo_length(const spectrum& p, int nbins, double c, double rate, double diameter,
                   double max_len);

// ---- Fit ---------------------------------------------------------------------------------

// Fit band k1 .. k2 (inclusive) of the error: floor(f / df + 0.5), each limited to
// [1, kmax_all - 1] with kmax_all = the spectra's size (so a band above the Nyquist
// frequency ends at the last bin).
struct fit_band {
  int k1, k2;
};
fit_band make_fit_band(double f1, double f2, double df, int size);

// Ps and Zs at bins 1 .. kmax - 1 (kmax limited to the spectra's size) from the measured
// pressures p[i] of cavities of lengths lengths[i] in tube t: with two cavities the exact
// solution of P_i = Ps Z_i / (Zs + Z_i); with three or more the least-squares solution of
// the linear residual Ps Z_i - Zs P_i - P_i Z_i, its determinant floored at det_floor
// (1e-20 in the emission averager, 1e-40 in the threshold program). out is sized to the
// spectra; bin 0 as in thevenin_source; bins from kmax on are 0; px is cleared.
// false (out untouched) with fewer than 2 cavities, lengths.size() != p.size(), or spectra
// of different or zero sizes.
bool thevenin_fit(const std::vector<spectrum>& p, const std::vector<double>& lengths,
                  const tube& t, double df, int kmax, double det_floor,
                  thevenin_source& out);

// 1e4 x (residual power) / (measured power) over the band, the residual of cavity i being
// e_i = P_i - Ps Z_i / (Zs + Z_i) at bins 1 .. kmax - 1 (band bins at or above kmax count
// neither). cavity < 0: the total over all cavities; with crosstalk, px_k := mean_i e_i
// for bins 1 .. kmax - 1 and |sum_i e_i|^2 / ncav is taken off the error in the band.
// cavity = i: only e_i counts in the error (the power is that of all cavities), px is not
// touched. 0 when the power is 0, or on bad sizes.
double thevenin_residual(const std::vector<spectrum>& p, const std::vector<double>& lengths,
                         const tube& t, double df, int kmax, fit_band band,
                         thevenin_source& src, int cavity, bool crosstalk);

// ---- Iteration ---------------------------------------------------------------------------

// The second, extended iteration ("Ext_Iter"). The emission averager offers
// diameter_temperature and reflection; the threshold program diameter_temperature and
// losses. Parameters after the ncav lengths: D then T; R; or p1 (alpha_extra) then p2
// (beta_extra), which start from the tube's values.
enum class extra_params { none, diameter_temperature, reflection, losses };

struct fit_options {
  double f1_erf = 500, f2_erf = 8000;  // Hz, band of the error
  bool crosstalk = true;
  double det_floor = 1e-20;
};

// The objective of the minimiser (`thevenin_error`): the total residual with the fit over
// bins 1 .. k2 when iterating, over all bins otherwise; 10000 when the end reflection is
// above 1.000001. src receives the fit (and px with crosstalk).
double thevenin_error(const std::vector<spectrum>& p, const std::vector<double>& lengths,
                      const tube& t, double df, const fit_options& opt, bool iterating,
                      thevenin_source& src);

struct iteration_options {
  fit_options fit;
  int max_iterations = 100;        // `Niter`, the lengths alone
  extra_params extra = extra_params::none;
  int extra_max_iterations = 100;  // the extended pass: `Niter` (emission averager), 2 `Niter`
                                   // with losses in the threshold program
  // Called by the minimiser with its best vertex: n parameters followed by the objective's
  // value (the threshold program's `thevenin_progress` draws from it). May be empty.
  std::function<void(const float* row, int n)> progress;
  // Polled once per minimiser iteration; true stops it (Escape). An abort skips the
  // extended pass. May be empty.
  std::function<bool()> abort;
};

struct iteration_result {
  std::vector<double> lengths;  // the best vertex's lengths, cm
  tube best_tube;               // with the best vertex's D and T, R, or p1 and p2
  double error = 0;             // objective at the result, fit over all bins
  int iterations = 0;           // minimiser iterations run, both passes
  int evaluations = 0;          // objective evaluations, both passes
  bool aborted = false;
};

// Refines the lengths from `lengths` (and then the extra parameters from t) by the simplex
// minimiser, reporting every n iterations, and leaves in src the fit at the best vertex over
// all bins with its crosstalk. The result holds the best vertex, never the minimiser's last
// trial point. One minimisation at a time (the minimiser is module-wide). Fewer than 2
// cavities, or more than the minimiser's 20 parameters, gives an empty result (no
// iterations, lengths empty) and src untouched.
iteration_result iterate_thevenin(const std::vector<spectrum>& p, std::vector<double> lengths,
                                  const tube& t, double df, const iteration_options& opt,
                                  thevenin_source& src);

// ---- The whole computation for one source ----------------------------------------------

constexpr int min_cavities = 2, max_cavities = 8;

struct source_options {
  double rate = 48000;  // Hz; npts = 2 (p[i].size() - 1)
  tube start;           // D and T of the settings, R = 1 (the emission averager resets it)
  double max_len = 12;  // cm, `Max_Len`
  bool iterate = true;  // `Iterate` answered yes; only taken with 3 or more cavities
  iteration_options iteration;
};

struct source_solution {
  bool ok = false;                  // false: a refused input, nothing else is filled
  thevenin_source src;              // at the final lengths and tube
  std::vector<double> echo_lengths; // cm, from the echo delays
  std::vector<double> lengths;      // cm, final (the echo lengths when not iterated)
  std::vector<resonances> res;      // fz, fp of the final lengths at the final T
  tube final_tube;                  // final D, T, R or p1, p2
  double error = 0;                 // total error, fit over all bins
  std::vector<double> cavity_errors;
  iteration_result iteration;       // iterations 0 when not iterated
};

// Echo lengths, then with 3 or more cavities and `iterate` the iteration, then the fit at
// the final values with its total and per-cavity errors. Refused (ok false): fewer than 2
// or more than 8 cavities, spectra of different sizes, or a size - 1 that is no power of
// two.
source_solution solve_thevenin_source(const std::vector<spectrum>& p, const source_options& opt);

}  // namespace acoustic
