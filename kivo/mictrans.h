// The microphone's transfer function on the FFT bins of the current measurement: built at
// every test start from the [SYSTEM] MP_transfer setting (a container file with the
// microphone's impulse response, a text table, or a plain sensitivity), looked up by the
// spectral analysis, and written to "mptrans.txt" for inspection. Without a usable table
// every lookup answers the flat working microphone sensitivity.
#pragma once
#include <cstdio>

namespace kivo {

// The table, rebuilt by set_mic_transfer for the current npts and sample rate.
struct mic_transfer_table {
  int n = 0;                   // rows, npts / 2 when built; 0: no table
  float df = 0;                // row spacing in Hz, rate / npts (the FFT bin spacing)
  float f_top = 0;             // n * df
  float* magnitude = nullptr;  // V/Pa at row k (frequency k * df)
  float* phase = nullptr;      // radians
};
extern mic_transfer_table mic_table;

// Bounds of what a file may bring: the impulse response ("resp", a power of two of
// samples) and the rows of a text table.
constexpr int mic_resp_max = 65536;
constexpr int mic_rows_max = 32767;

// Builds the table from the MP_transfer text (a file that cannot be used is reported with
// a message box and the flat sensitivity stays), or clears it; writes "mptrans.txt" when a
// table was built. Sets the working MP_transfer text.
void set_mic_transfer(const char* text);

// Sensitivity in V/Pa at f Hz and its phase in radians (phase may be null).
double mic_lookup(double f, float* phase);

// The rows built from a container file or a text table, or 0 (the file missing, not of
// that kind or unusable; an unusable file leaves its reason in mic_transfer_problem).
int mic_from_mat(const char* path);
int mic_from_text(const char* path);

// Why the last file could not be used ("" when it was, or when it was not of that kind).
const char* mic_transfer_problem();

// A container opened for reading at its start, with m = the samples of "resp" (0 when the
// container holds none, or when they are unusable: then null is returned and the reason
// kept). Null when the file is missing or no container.
std::FILE* mic_resp_size(const char* path, int* m);
// Reads "resp", "fmax" and "sens_mp" from the container that mic_resp_size opened and
// fills m / 2 + 1 rows of frequency, magnitude (V/Pa) and phase; closes the file. Returns m,
// or 0 when the file cannot be read as it was measured.
int mic_resp_read(std::FILE* file, float* freq, float* mag, float* phase);

// Resamples count rows of ascending frequency onto the table (linear interpolation; the
// end rows hold beyond the ends).
void mic_table_fill(int count, const float* freq, const float* mag, const float* phase);

// The table as text; nothing without a table.
void write_mptrans(const char* path);

}  // namespace kivo
