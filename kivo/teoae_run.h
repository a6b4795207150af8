// The TEOAE recording: buffers of the presentation mode's sub-buffers reduced to a total
// and a derived response, filtered, windowed, tested for artifacts and added alternately
// into sum A and sum B; the display of the two sums with the echo, noise,
// reproducibility and band values; and the token file "out.tok" with the in-ear stimulus
// and the two sums, saved under its dated name.
#pragma once
#include <cstdint>

struct tfile;

namespace kivo {

// The token file of the run (one at a time; null when none is open).
extern tfile* token_file;
constexpr char token_temp_name[] = "out.tok";

// The display window over the sums: first sample and length (the viewer shares it).
extern int display_start;
extern int display_length;

// Values kept for the file's directory.
extern float stimulus_stability;  // percent, at the last display
extern float stimulus_peak;       // volts peak-to-peak of the last buffer's derived response

// The values of the last display (NaN-free; valid = 0 when none could be computed).
struct teoae_values {
  int valid;
  double echo_db, noise_db, repro;
  float band[5];
};
extern teoae_values last_values;

void start_teoae_run();
void teoae_average();
// Draws waveforms, readouts and spectra of the sums; nothing when pairs < 1.
void teoae_display(int pairs, int split, int count, int unused);
// Zeroes the sums; the display length becomes npts; k = n * npts (0: no buffer fits).
int teoae_clear_sums();
// The sub-buffers of input32 into the total (first npts values) and the derived response
// (the next npts); the weight sum W of the total.
int combine_subbuffers();
void teoae_bandpass(int32_t* x, int count);
void stimulus_pp(const int32_t* x);
void window_ramps(int32_t* x);
void remove_dc(int count, int32_t* x);
// The largest magnitude of x[from .. to - 1] (0 for none).
int64_t peak_magnitude(const int32_t* x, int from, int to);
void band_repro(const int32_t* a, const int32_t* b, int count, float out[5]);
// Header, directory and the set-up of record 1; 0 when nothing could be written.
void tok_header(int nrec, int mode);
void tok_append(int count, const int32_t* data);
// The peak magnitude of src; dst := src, or src scaled to the limit when it is larger.
int64_t scale_to_int16(const int32_t* src, int16_t* dst, int count, int limit);
// The run panel's fixed texts; the baseline of the progress line.
int run_panel_text(int* x, int* y);

// The texts of the directory, each within its 16 bytes: "%2d/%c%c/%c%c" from a dated name
// (a name too short for a date gives ""), "%.0f%% (%d/%d)" (or "%.0f%%" when the counts do
// not fit) and "%dx%d sweeps".
void date_text(const char* dated_name, char out[16]);
void acceptance_text(int accepted, int read, char out[16]);
void sweep_text(int pairs, int sweeps, char out[16]);

// Moves "out.tok" to the dated name: 1 saved (the data file name becomes it, the TEOAE
// serial moves past it and the count file is written), 0 not: a message says why, and
// "out.tok", the name and the serial stay as they were. complete = 0 (a write of the run
// failed) refuses the save.
int save_token_file(const char* dated_name, int serial, int complete);

}  // namespace kivo
