// The threshold program's calibration and Thevenin files: the calibration file of an ear
// ("HEAR_CAL") or of the cavities of a probe calibration ("PROBE_CAL") in the token-record
// container, the same calibrations in the older token-file form (read only), the Thevenin
// source ("THS") and load ("THL") files, "probe.fnf" naming the source to use, and the
// text tables "thev.dat" and "load.dat". The emission averager's files of the same
// extensions have other records and are refused here.
//
// One calibration file is open for writing and at most one for reading at a time.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dsp/load_impedance.h"
#include "dsp/thevenin.h"
#include "dsp/tube.h"
#include "vesk/menus.h"
#include "vesk/settings.h"

namespace vesk {

// ---- the program's variants of the container writers and readers -----------------------

// Every record this program writes is n x 1, text records too.
void mat_write_matrix(std::FILE* f, const char* name, const void* data, int n, int p, int t,
                      int imagf);
void mat_write_int32(std::FILE* f, const char* name, int32_t value);
void mat_write_float_vec(std::FILE* f, const char* name, const float* values, int n);
// The raw bytes as nbytes / 4 "floats" of kind text: a text or a record kept byte for byte.
void mat_write_text_bytes(std::FILE* f, const char* name, const void* bytes, int nbytes);
// The text as a 1 x n row of 16-bit characters (type 31).
void mat_write_text16(std::FILE* f, const char* name, const char* text);
// After the header of such a row: its n characters, the low byte of each, into buffer
// (capacity bytes) with a terminating zero. Returns n; 0 when the file ends first or the
// text does not fit (the buffer is then empty: a cut name would name another file).
int mat_read_text16(std::FILE* f, char* buffer, int capacity, int n);

// ---- calibration files ------------------------------------------------------------------

// The sample buffers' views (sum_a, stim_buf, stim_copy) hold this many points: files of
// longer buffers are refused.
constexpr int cal_points_max = 8192;
constexpr int cal_message_size = 48;
constexpr int cal_signature_size = 16;
constexpr int cal_mesg_size = 49;  // the 48 bytes of "mesg" and a terminator

// Values the readers set and the writers store.
extern int working_sweeps;       // sweeps per buffer of the measurement or of the set read
extern float factor_f1;          // converts a set's summed response to pascals
extern float factor_f2;          // 10^(-attenuation / 20) / S_DA1 of the set
constexpr float default_factor_f2 = 9.65e-6f;
extern int cal_signature_value;  // 1 for an ear, the cavities for a probe calibration

// Writing (the calibration run). create_cal makes the file (replacing one of that name)
// and writes the signature with its value, "rate", "npts" and "info" (the patient record);
// 1 when the file was made. write_cal_set adds set k = 1, 2, ... from the npts sums: "tok",
// "car", "stm" (the stored stimulus) and "tim"; end_cal adds "mesg" (48 bytes of the date
// text) and "time" and closes the file. Each returns 1 while every byte so far was
// written, 0 when a write failed or no file is open (later writes are then skipped).
int create_cal(const char* path, const char* signature, int value);
int write_cal_set(int count, const float* sum);
int end_cal(const char* date_text, int seconds);
// Closes a file still open for writing (Exit).
void close_cal_output();
// The bytes of the file being written, every write so far on disk; -1 when none is open or
// a write failed.
long cal_output_size();
// Takes up a calibration file again after a failed write: cut back to `size` bytes (where
// its set `sets` ended) and open for the next set; 1 when it is as it was then.
int reopen_cal(const char* path, long size, int sets);
// "Jan" ... "Dec" for months 0 ... 11, "???" for others.
const char* month_text(int month);
// Today as the "mesg" text "%02d-%s-%02d" (day, "Jan" ... "Dec", two-digit year).
void cal_date_text(char (&text)[cal_mesg_size]);

// Reading. open_cal tries the token-file form, then the container; 1 when open (npts and
// rate are then the file's), 0 with the reason in message. hearing_only refuses probe
// calibrations.
int open_cal(const char* path, char (&message)[cal_message_size], int hearing_only);
// 1 while a file is open for reading, and whether it is in the token-file form.
int cal_is_open();
int cal_is_token_form();
// The signature, the stimulus name, the "mesg" text and the duration of the open file;
// returns the number of sets. A stimulus stored in the file becomes the current stimulus
// ("~cal"); one named in it is loaded through cal_stimulus_loader.
int read_cal_header(char (&signature)[cal_signature_size], char (&stimulus)[stim_name_size],
                    char (&mesg)[cal_mesg_size], short* seconds, short* sets);
extern int (*cal_stimulus_loader)(char* name, int n);  // load_stim unless replaced
// The patient record of the open file, every text terminated; 1 read, 0 none.
int read_cal_info(patient_record* record);
// Loads set k into sum_a and sets working_sweeps, the working AD and MP sensitivities and
// the two factors; 1 loaded, 0 when the set is missing or damaged (nothing changes then).
int read_cal_set(int k);
void close_cal();

// ---- Thevenin files ---------------------------------------------------------------------

// THS and THL names and the name in "probe.fnf": at most 41 characters.
constexpr int thev_name_size = 42;
// The spectra the probe computations hold: 4098 values each at most.
constexpr int thev_values_max = 4098;

// Writes the source of n bins (spectra of at least n + 1 values) into the calibration's
// name with the extension "THS", which is put into out_name. The file is written under a
// temporary name and replaces the old one only when whole. 0 written, 1 not.
int write_source_thev(const char* cal_name, char (&out_name)[thev_name_size],
                      const acoustic::thevenin_source& src, int n, double dc, double tc,
                      const std::vector<double>& lc, acoustic::cplx sr);
// What a THS holds beside the spectra.
struct source_file_values {
  double rate = 0, df = 0, dc = 0, tc = 0;
  std::vector<float> lc;
};
// Reads a THS: n when every record is there and the spectra of n + 1 values fit max (the
// working rate is then the file's), else 0 (nothing changes).
int read_source_thev(const char* path, acoustic::thevenin_source& src, int max,
                     source_file_values* values = nullptr);
// Writes the first n values of the load spectra into the calibration's name with the
// extension "THL", with the name of the source file used. 0 written, 1 not.
int write_load_thev(const char* cal_name, const char* source_name,
                    const acoustic::spectrum& zl, const acoustic::spectrum& pl,
                    const acoustic::spectrum& pr, int n);
// Reads the load impedance and pressure of a THL (or the source impedance and pressure of
// a THS) of at most max values; n or 0. The working rate is then the file's.
int read_load_thev(const char* path, acoustic::spectrum& z, acoustic::spectrum& p, int max);

extern const char probe_fnf_name[];  // "probe.fnf"
// The name in "probe.fnf" (the line up to its first blank or control character); its
// length, 0 when the file cannot be read or names nothing that fits (name unchanged). The
// first missing file of a run is reported.
int read_probe_fnf(char (&name)[thev_name_size]);
extern bool probe_fnf_notice_shown;
// Asks whether the source is to be used for load computations and writes its name into
// "probe.fnf"; 1 written, 0 declined or not written (said so). The caller shows the source
// tables first.
int offer_probe_fnf(const char* ths_name);
// The source named in "probe.fnf" (or in the Info dialog when there is none) into
// loaded_source; its bins, or 0.
extern acoustic::thevenin_source loaded_source;
int load_thevenin_source();

// The text tables of the Thevenin displays, for bins 1 .. n - 1 at df Hz: "thev.dat" of a
// source, "load.dat" of a load with its source and the closed test tube of length lentst.
// 1 written, 0 when the file cannot be written.
int write_source_table(const char* title, const acoustic::thevenin_source& src, int n,
                       double df);
int write_load_table(const char* title, const acoustic::spectrum& zl,
                     const acoustic::spectrum& pl, const acoustic::thevenin_source& src, int n,
                     double df, double lentst, const acoustic::tube& tube);

// ---- file helpers shared with the HEARING files -----------------------------------------

// A file written under a temporary name in its folder, which replaces the target only once
// every byte has been written: a failing write leaves the old file as it was.
struct replacement_file {
  std::FILE* f = nullptr;
  std::string target, temp;
  ~replacement_file();
};
// A text file (text) or a file of its owner's only.
bool begin_replacement(replacement_file& r, const std::string& target, bool text);
bool commit_replacement(replacement_file& r);
// The path with the extension of its last component replaced; false when it does not fit.
bool with_extension(const char* path, const char* extension, char* out, size_t size);

}  // namespace vesk
