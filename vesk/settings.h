// The settings file "vesk.ini" (five sections over compiled-in defaults; the program never
// writes it), the line tokenizer that the program's text readers share, the settings
// records, the sensitivity records and the count file "vesk.cnt".
#pragma once
#include <cstdint>
#include <cstdio>

namespace vesk {

// ---- tokenizer -------------------------------------------------------------------------

constexpr int line_size = 1024;  // a line holds at most 1023 characters and its terminator
constexpr int token_size = 80;   // a token holds at most 79 characters

// The line the tokenizer works on and its current token.
extern char line_buffer[line_size];
extern char tokstr[token_size];
// Set when the current token was longer than the token buffer (its tail is skipped):
// such a token is never taken as a name.
extern bool token_cut;

// Ends the line at its first ';', CR or LF and removes the blanks before that point.
void cut_comment(char* line);
// The next token of line_buffer into tokstr (returned). reset != 0 starts at the line's
// beginning and ends the token at a blank too, so that a key stops at its first blank;
// later tokens end only at a separator and keep their inner blanks.
char* next_token(int reset);
// From the current position, after a run of separators: the rest of the line.
char* rest_of_line();
int is_separator(char c);  // TAB, LF, CR, '=' and ':'
// The 1-based index of the entry equal to the word (whole word, without regard to case,
// leading blanks of the word skipped); 0 when none. Tables end with "".
int match_keyword(const char* word, const char* const* table);
// The next line of the file into line_buffer: at most line_size - 1 characters; the rest
// of a longer line is skipped, never taken as a line of its own. False at the end.
bool read_line(std::FILE* file);

// ---- settings file ---------------------------------------------------------------------

int find_section();         // 1-5 for tokstr, 0 when it names no section
int find_key(int section);  // 1-based index of tokstr in the section's keys, 0 none

void set_defaults();
// Reads the file named by settings_file_name (found as given, in the program's folder or
// along PATH); a missing or unreadable file changes nothing.
void read_settings();

// Section handlers: (key index, the value text's number); tokstr still holds the value.
void system_section(int key, double value);
void printer_section(int key, double value);
void hearing_section(int key, double value);
void probe_section(int key, double value);
void tone_section(int key, double value);

// ---- records ---------------------------------------------------------------------------

// The converter and transducer sensitivities: the stored record holds the settings and
// the I/O Sensitivity dialog edits it; the measurements use the working copy.
struct sensitivities {
  float MP;   // microphone, V/Pa
  float AD;   // input, counts/V (0: from the device's full scale)
  float DA1;  // output 1, counts/V (0: from the device)
  float DA2;  // output 2, counts/V (0: from the device)
  float LS1;  // source 1, V/Pa
  float LS2;  // source 2, V/Pa
};
extern sensitivities stored_sensitivities;
extern sensitivities working_sensitivities;

struct hearing_settings_record {
  float Level_start;    // dB
  float Level_step;     // dB
  float Level_end;      // dB
  float Tone_duration;  // s
  float ramp;           // ms
  float Freq_start;     // Hz
  float Freq_stop;      // Hz
  float Min_gap;        // s
  float Max_gap;        // s
  float Response_time;  // s
  float Min_sd;         // dB
  float limit;          // artifact limit of the level meter, mPa
  float MinFz, MaxFz;   // Hz, the notch search range of the fit check
  float MinLev, MaxLev; // dB, the level limits
  float Obn_max;        // Hz
  int16_t Per_octave;
  int16_t Max_trials;
  int16_t Protocol;
  int16_t hfthr;
  char list[token_size];  // stored, not read
};
extern hearing_settings_record hearing_settings;

constexpr int stim_name_size = 43;  // a stimulus name of at most 42 characters

struct probe_settings_record {
  int32_t rate;
  int16_t size;       // samples per buffer
  int16_t FFTkHz;
  int16_t FFTdB;
  int16_t FFTref;     // 0 dB SPL, 1 dB Lps
  int16_t chk_skps;
  int16_t chk_swps;
  int16_t cal_skps;
  int16_t cal_swps;
  int16_t cal_sets;
  int16_t Niter;
  int16_t Ncav;
  float Atten;        // dB
  float temp;         // deg C
  float diacav;       // cm
  float Max_Len;      // cm
  float limit;
  float minres;
  float f1_erf, f2_erf;  // Hz
  int32_t seed;
  char Calibrate[stim_name_size];
  double lentst;
  int32_t scope;      // samples the waveform panels show at least (also [HEARING] scope)
};
extern probe_settings_record probe_settings;

struct tone_settings_record {
  int32_t rate;
  int16_t size;       // samples per buffer
  int16_t skips;      // skipped buffers (also the hearing test's)
  int16_t FFTkHz;
  int16_t FFTdB;
  float frequency;    // Hz
  float level;        // dB SPL
  float duration;     // s
  float ramp;         // ms
};
extern tone_settings_record tone_settings;

// [SYSTEM] values.
extern float refresh_time;   // s; 0: no periodic refresh
constexpr int dsp_code_size = 128;
extern char dsp_code[dsp_code_size];  // the device text for the DSP layer

// The samples a buffer may hold: the sizes from the settings are kept within it.
extern int size_limit;

// ---- count file ------------------------------------------------------------------------

// The serials of the date-stamped names P...CAL, H...CAL and H...TTH.
enum { serial_probe_cal = 0, serial_hearing_cal = 1, serial_hearing_data = 2 };
extern int serials[3];
extern const char count_file_name[];  // "vesk.cnt"

void read_count_file();
void write_count_file();

}  // namespace vesk
