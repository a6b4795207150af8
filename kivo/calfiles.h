// The calibration files of the emission averager and its Thevenin files, all in the
// token-record container: the calibration file (first variable "KIVO_CAL": the in-ear
// source calibration of a DPOAE test, or a probe's recordings in one or more cavities), the
// Thevenin source file (THS) and the Thevenin load file (THL). Written, read back and shown;
// the older calibration files of the token-file form ("DPOAE.CAL") are still read.
//
// Readers check what a file claims against what the program can hold (record lengths,
// channel and cavity counts, the counts it divides by) and refuse a file that does not fit,
// leaving every working value as it was; the reason of the last refusal is kept for the
// message. Writers build each file whole under a fresh name and only then give it its name,
// so that a failing write leaves the earlier file as it was.
#pragma once
#include <cstdint>
#include <vector>

#include "dsp/load_impedance.h"
#include "dsp/thevenin.h"

namespace kivo {

// ---- calibration parameters ------------------------------------------------------------

// What a calibration file says of itself beside its records. The readers set these, the
// writers store them: the calibration and probe tests set them before writing.
struct calibration_parameters {
  int nadc = 1;       // input channels recorded
  int ncav = 1;       // cavities (probe calibration)
  int nsrc = 2;       // sources (output channels)
  int cal_sets = 2;   // sweep sets (A/B pairs) of the calibration
  float attn = 20.0f; // calibration attenuation, dB
  float diam = 0.8f;  // tube diameter, cm (kept by a file of one cavity)
  float temp = 25.0f; // temperature, deg C (likewise)
};
extern calibration_parameters cal_params;

constexpr int cal_name_size = 128;
// The calibration in force: non-empty when a calibration is in memory and its file has this
// name; empty makes the next DPOAE test calibrate.
extern char cal_file_name[cal_name_size];

// The working number of sweep sets (A/B pairs) of the current test; reading a calibration
// sets it to the calibration's, which scales the source responses derived from it.
extern int sweep_sets;
// The cavity of the calibration read last, counted from 1.
extern int cal_cavity;
// The form of the calibration read last: 0 none (not valid), 1 token form, 2 container form.
extern int cal_format;

// ---- reading and writing calibrations --------------------------------------------------

// The token form, else the container form (that cavity's records into sum_a and sum_b).
// 1 token form read, 2 container form read, 0 not valid: a file that exists but cannot be
// used is named in the message box "Not a valid DPOAE calibration file" with the reason;
// one that does not exist says nothing. In every case sweep_sets := cal_sets and
// cal_cavity := cavity + 1.
int read_cal_file(const char* path, int cavity);

// The token form: 0 read, 1 cannot open (or no token file), 2 a token file of another type,
// 3 a "DPOAE.CAL" token file that cannot be used (the reason in cal_file_problem()).
// Records 1 and 2 become sum_a and sum_b; npts, rate, sweeps per buffer, the stimulus name
// and the sensitivities come from the file; cal_sets := 1 and the other parameters are those
// of one cavity, two sources and one channel.
int read_cal_token(const char* path);
// The container form: 0 read, 1 failure (the reason in cal_file_problem(), "" when the file
// cannot be opened). Every variable is taken by its name, and only with its expected type
// and size (others are skipped). Records cavity x nsrc x nadc + 1 and + 2 become sum_a and
// sum_b; the working record length, rate, sweeps per buffer, sensitivities, stimulus
// (stim16, with its name in stim_cache) and the calibration parameters come from the file.
int read_cal_mat(const char* path, int cavity);
// Why the last read or write was refused ("" when it was not).
const char* cal_file_problem();
// The message box of a refused file: the title, the path and why (waits for a key). The
// Thevenin readers say nothing themselves; their callers show this.
void show_cal_file_problem(const char* title, const char* path);

// Writes the container form. mode 0: a new file of the working state (an existing one is
// replaced once the new one is complete) with nsrc records, sum_a then sum_b; mode c >= 1:
// appends cavity c's nsrc records to the file, whose "KIVO_CAL" must then be c x nsrc.
// 0 written, 1 failure (nsrc or ncav not positive, the file not as required, or it could
// not be written: the earlier file is then as it was).
int write_cal_file(const char* path, int mode);
int write_cal_mat(const char* path, int mode);
// cal_params.nadc := nadc and the file's "nadc" rewritten in place with it. 0 done, 1 when
// the file has no "nadc" of its own size or cannot be written.
int patch_nadc(const char* path, int nadc);

// Draws the calibration in memory: layout != 0 the test screen (responses in the plot
// panel, spectra in the spectrum panel, show_cal_info in the averaging panel), layout 0 the
// upper panels (each response and its spectrum).
void show_cal(const char* path, int layout);
void show_cal_info(const char* path, int layout);

// destination[i] := source[i] x maxval / tokmax (a float factor; 1 when tokmax <= 0) plus
// 0.5, truncated toward zero, for i < npts: a token file's 16-bit record back to its sums.
void scaleback(int tokmax, int maxval, const int16_t* source, int32_t* destination);

// ---- Thevenin files --------------------------------------------------------------------

// Bins of a Thevenin file: half the longest record the sample buffers take.
constexpr int max_thevenin_bins = 8192;

// A Thevenin source file: per source (0, 1) its ps, zs and px of n bins (0 .. n - 1, at
// spacing df) and its fitted cavity lengths.
struct ths_contents {
  int n = 0;         // frequency bins
  double rate = 0;   // Hz
  double df = 0;     // rate / npts, Hz
  double dc = 0.8;   // tube diameter, cm
  double tc = 25;    // temperature, deg C
  acoustic::thevenin_source src[2];
  std::vector<float> lc[2];  // cavity lengths, cm (at most 8 read back)
  double attn = 20;          // attenuation of the recording, dB
  int sets = 2;              // its sweep sets
};

// A Thevenin load file: the tube's characteristic impedance in every bin, and per source the
// load impedance, the load pressure and the forward-pressure ratio.
struct thl_contents {
  int n = 0;
  double rate = 0;
  double df = 0;
  acoustic::spectrum z0;
  acoustic::spectrum zl[2], pl[2], pr[2];
  double attn = 20;
  int sets = 2;
};
// The file's contents from the load computed for each source: n bins of each spectrum.
thl_contents load_file_contents(const acoustic::load_result (&load)[2], int n, double rate,
                                double df, double attn, int sets);

// 0 written, 1 failure (cannot be written, or n not in 1 .. max_thevenin_bins, or an array
// shorter than n): the earlier file is then as it was.
int write_source_thev(const char* path, const ths_contents& c);
int write_load_thev(const char* path, const thl_contents& c);
// n, or 0 (the reason in cal_file_problem()). On success the sample rate := the file's
// rate, and for a source file cal_params.attn and cal_params.cal_sets := the file's (20 and
// 2 when it has none); on failure nothing changes. A load file also refuses more than max
// bins; "SRC_THV" is taken for its first variable as well as "LD_THV".
int read_source_thev(const char* path, ths_contents* c);
int read_load_thev(const char* path, thl_contents* c, int max);

// Whether a Thevenin source fits a calibration of cal_npts points at cal_rate: its bins must
// be cal_npts / 2 at a spacing of cal_rate / cal_npts. 1 when it does; else 0 after the
// message box "Error THS & CAL mismatch:" with the two values that differ.
int thevenin_fits_calibration(const ths_contents& ths, int cal_npts, int cal_rate);

}  // namespace kivo
