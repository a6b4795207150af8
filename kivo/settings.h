// The settings file "kivo.ini" (six sections over compiled-in defaults; the program never
// writes it), the line tokenizer and keyword matcher that every text reader of the
// program shares, the settings records, the I/O sensitivities with their working copy,
// and the count file "kivo.cnt" of the test serials.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "framework/menu.h"

namespace kivo {

// ---- tokenizer -------------------------------------------------------------------------

constexpr int line_size = 400;   // lines are read with this limit, terminator included
constexpr int token_size = 80;   // a token holds at most 79 characters

// Shared by every reader that uses next_token: the line read last and the current token.
extern char line_buffer[line_size];
extern char tokstr[token_size];

// The next token of line_buffer into tokstr (and returned); first != 0 starts again at
// the beginning of the line. Separators are tab, LF, CR, '=' and ':'; blanks and ',' are
// ordinary characters inside a token, leading and trailing blanks are cut. A token longer
// than 79 characters keeps its first 79; the rest of it is skipped.
char* next_token(int first);
// Just after the current token, separators skipped, a final newline cut.
char* rest_of_line();
int is_separator(char c);
// The 1-based index of the first entry that the word begins with (case-blind, over the
// entry's length; leading blanks of the word skipped), 0 when none. Tables end with "".
int match_keyword(const char* word, const char* const* table);
// Reads the next line of the file into line_buffer (at most line_size - 1 characters; the
// rest of a longer line is skipped). False at the end of the file.
bool read_line(std::FILE* file);

// ---- settings file ---------------------------------------------------------------------

constexpr int settings_name_size = 256;
extern char settings_file_name[settings_name_size];  // "kivo.ini", -i, "KIVO.INI", found path

// The program's arguments (main keeps them; the settings reader takes the program's folder
// from argument 0, the command-line parser walks them).
extern int arg_count;
extern char** arg_vector;

// The folder that the settings and stimulus files are also looked for in: that of
// argument 0, else the running program's.
std::string program_folder_of_args();

int find_section();           // 0..6 for tokstr
int find_key(int section);    // 1-based key index in that section's table, or 0

void set_defaults();
void read_settings();

// Section handlers: (key index, the value token read as a number); tokstr still holds the
// value token.
void system_section(int key, double value);
void printer_section(int key, double value);
void teoae_section(int key, double value);
void dpoae_section(int key, double value);
void probe_section(int key, double value);
void tone_section(int key, double value);

// 0 SPL, 1 SL, 2 V, 3 FPL, 4 SIL.
int parse_level_unit(const char* text);

// ---- records ---------------------------------------------------------------------------

constexpr int short_text = 43;  // the 42 characters the dialogs edit, and a terminator

// [SYSTEM]: the I/O sensitivities. The working copy is what a running test uses; every
// test start and the start-up copy the whole record over it.
struct io_sensitivity_record {
  float MP_sensitivity;   // microphone, V/Pa
  float AD_sensitivity;   // counts per volt (0: from the card)
  float unused;
  float DA1_sensitivity;  // counts per volt (0: from the card)
  float DA2_sensitivity;
  float LS1_sensitivity;  // sources, V/Pa
  float LS2_sensitivity;
  char MP_transfer[80];   // microphone transfer setting
};
extern io_sensitivity_record io_sensitivities;
extern io_sensitivity_record work_sensitivities;
// The working copy := the settings, and the AD and microphone sensitivities to the plots.
void copy_sensitivities();

struct system_settings_record {
  float Refresh;          // refresh time (s) of the measurement screens
  char DSP_code[128];     // the audio device text for the DSP layer ("" its default)
  int AD_chnoff;
  int DA_chnoff;
};
extern system_settings_record system_settings;

struct teoae_settings_record {
  int rate;
  int16_t sweeps;
  int16_t sets;
  int16_t size;
  char stimulus[short_text];
  float Limit;            // artifact rejection threshold, mPa
  float Time1, Time2;     // response window, ms
  char Target[token_size];  // target level with its unit
  int16_t FFTkHz, FFTdB, FFTref;
  char Adjust;            // 'A' automatic or 'M' manual level adjustment
  float Tolerance;        // dB
  char Checkfit[short_text];
  int16_t chk_swps;
  float chk_atten;
  float Trefresh;         // display refresh time (s) while averaging
  float F1, F2;           // response filter edges, Hz
  float HPF1, HPF2;       // input-filter corners, Hz (0 none)
};
extern teoae_settings_record teoae_settings;

struct dpoae_settings_record {
  int rate;
  int16_t sweeps;
  int16_t sets;
  int16_t size;
  int CalibratePhase;
  int scope;
  char list[short_text];  // parameter-list file
  float Limit;            // artifact rejection limit, mPa
  float atten;            // calibration attenuation, dB
  int16_t MinLevOrd, MaxLevOrd;  // DP-gram ordinate range, dB
  int16_t FFTkHz, FFTdB, FFTref;
  int16_t chk_swps;
  float chk_atten;
  int16_t cal_swps;
  int16_t nnsb;
  int16_t skips;
  float ramp;             // ms
  int16_t ramp_samples;   // derived from ramp
  int16_t MinLevAbs, MaxLevAbs;
  int16_t MinFrqOct, MaxFrqOct;
  float RedThr;
  int16_t NIC;            // input channels
  // The calibration stimulus; a successful in-ear calibration also keeps its file name
  // here, so it holds a whole file name.
  char calibrate[128];
  float HPF_freq;
  float HPF1, HPF2;
  char thsf[short_text];  // Thevenin source file for FPL/SIL units
  int16_t Level_Unit;
  int16_t ContAv;
  int seed;
  float NF_separation;    // Noise dialog, dB
  int16_t NFSB;
  int modcyc, modper;     // default modulation of SFOAE lists
};
extern dpoae_settings_record dpoae_settings;

struct probe_settings_record {
  int16_t FFTkHz, FFTdB, FFTref;
  float diacav;           // cavity diameter, cm
  float temp;             // deg C
  int16_t Niter;
  float Max_Len;
  int16_t Ncav;
  float minres;           // ohm
  float f1_erf, f2_erf;   // error band, Hz
  int16_t smooth;
  int write_txt;
  int16_t Nsrc;
  int16_t surge;
};
extern probe_settings_record probe_settings;

struct tone_settings_record {
  int rate;
  int16_t size;
  int16_t ramp_samples;   // derived from ramp
  int16_t skips;          // skipped sweeps
  int16_t FFTkHz, FFTdB, FFTref;
  float frequency;        // Hz
  float level;            // dB SPL
  float duration;         // s
  float ramp;             // ms
  float HPF1, HPF2;
};
extern tone_settings_record tone_settings;

// Choices that the settings set by keyword or letter and the dialogs show.
extern choice_list teoae_mode;        // Stimulus Presentation Mode ([TEOAE] mode)
extern choice_list dpftype;           // DP Frequency ([DPOAE] DP_freq)
extern choice_list display_type;      // Display Type of the parameter list ([DPOAE] abscissa)
extern choice_list reduction_mode;    // [DPOAE] signal
extern choice_list data_format;       // Data Format Type ([DPOAE] DataFmt)
extern choice_list save_binary;       // [DPOAE] SaveBin
extern choice_list spec_range_type;   // Spec. Freq. Range Type ([DPOAE] SpecFreqRange)
extern choice_list dp_octave;         // [DPOAE] Octave
extern choice_list hpf_type;          // [DPOAE] HPF_type
extern choice_list also_iterate;      // [PROBE] Ext_Iter
extern choice_list iterate_length;    // [PROBE] Iterate
extern choice_list crosstalk;         // [PROBE] Crosstalk
extern choice_list length_decrease;   // [PROBE] dec_len
// The keywords of the DP Frequency and Display Type choices in files and settings.
extern const char* const dp_freq_names[];
extern const char* const display_type_keys[];

// The spectrum range of the displays and the input-filter design of every test.
extern int16_t display_fft_khz;
extern int16_t display_fft_db;
extern int filter_design_type;   // 1 Bessel
extern int filter_design_order;

// ---- count file ------------------------------------------------------------------------

// The serials of the next TEOAE, DPOAE, (third, never changed) and PROBE data names.
extern int teoae_counter;
extern int dpoae_counter;
extern int third_counter;
extern int probe_counter;
extern char count_file_name[128];  // "kivo.cnt", in the current folder

void read_count_file();
// Writes the four counters; 1 when every byte reached the file, 0 when it could not be
// created or written (nothing is shown: the next save writes it again).
int write_count_file();

}  // namespace kivo
