// The HEARING data file: a text file whose first line is the signature ";HEARING", whose
// header and comment lines begin with ";" (a key, a separator and a value) and whose data
// lines hold one threshold per frequency with the history of its trials. Here: the line
// writers of the hearing test, the signature check, the reader that the viewer, the Open
// dialog's preview and the audiogram share, the viewers of HEARING and calibration files,
// the Open dialog with its file picker, and File Save, which rewrites the patient lines of
// the file that was viewed.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "framework/menu.h"
#include "vesk/calfiles.h"
#include "vesk/menus.h"
#include "vesk/startup.h"

namespace vesk {

extern const char hearing_signature[];  // ";HEARING"
extern const char temp_data_name[];     // "out.tth", the file a test writes first
constexpr int data_format_written = 2;

// "Right" for 'R', "Left" for 'L', "?" otherwise.
const char* ear_text(char ear);

// ---- writing (the hearing test) ---------------------------------------------------------

// The signature, the version line, the patient lines, ";DATfmt=2", ";Thev_source=" when a
// source is named (thevenin_source may be "" or null), ";Date:" from the date-stamped name
// the file will be saved under and ";Level_Ref = ".
void write_hearing_header(std::FILE* f, const patient_record& p, const char* thevenin_source,
                          const char* dated_name, const char* level_ref);
// An empty line, ";Calibrate=", ";Stimulus=" and ";Fz1__=" of one ear calibration.
void write_calibration_lines(std::FILE* f, const char* cal_name, const char* stimulus,
                             double fz1);
// ";Notch=" (protocol 1) or ";F2=" (protocol 2) with the frequency, an empty line, the
// run's title with its task ("Y/N", "2AFC") and procedure, the column header and ";".
void write_run_header(std::FILE* f, int protocol, double frequency, const char* task,
                      const char* procedure);
// The values of one frequency's data line (dB unless said).
struct threshold_values {
  double frequency;  // Hz
  double spl, sil, fpl, dbuv, tml, ret;
  double sd;       // the posterior's standard deviation
  double seconds;  // ET, the time spent on the frequency
};
// One data line: the values, ET, the number of trials and each trial's level with 'y' / 'n'
// (Y/N) or 'c' / 'w' (2AFC) from answers (1 yes or correct).
void write_data_line(std::FILE* f, const threshold_values& v, bool two_afc, int trials,
                     const float* levels, const unsigned char* answers);
// ";", the line that separates the octave part of Std+Notch from the notch part and ends
// the data lines of a run.
void write_separator_line(std::FILE* f);
// ";" and ";Test_Time = " after a run's data lines.
void write_run_end(std::FILE* f, double seconds);
// ";Ear: " after "&Other Ear".
void write_ear_line(std::FILE* f, char ear);
// An empty line, ";FileName: " and ";Elapsed_Time = " at the end of the file.
void write_hearing_end(std::FILE* f, const char* file_name, double seconds);

// ---- reading ----------------------------------------------------------------------------

// 1 when the file's first line begins with the signature as its first token; with report
// the reason is shown when it does not (or cannot be opened).
int is_hearing_file(const char* name, int report);
// 1 when the file opens as a calibration file of this program (either kind).
int is_cal_file(const char* name);

// A threshold of the audiogram.
struct hearing_point {
  double frequency;  // Hz
  double spl, sil, fpl;  // dB; fpl -400 when the file has none (data format 1)
  bool joined;  // joined to the point before: no empty header key lies between them
  bool after_header;  // a header line lies between it and the point before
  int calibration;    // the index of the calibration named last before it (-1 none)
  double g10;         // data format 1: the conductance level the line holds
  char ear;     // the ear of the Ear line before it ('L', 'R' or 0)
};

struct hearing_contents {
  patient_record patient{};  // the first line of each patient key
  char thevenin_source[40] = "";
  char ite[2][40] = {};      // the first two calibrations named that exist
  float notch[2] = {}, fz1[2] = {};
  int calibrations = 0;      // how many named calibrations exist
  std::string last_calibration;  // the path of the last of them
  std::vector<std::string> calibration_paths;  // all of them, in the file's order
  char stimulus[stim_name_size] = "";
  std::string other_ear;     // the path of the other ear's file
  char comments[3][40] = {};  // the comment lines after the first
  int comment_count = 0;
  char date[16] = "", accepted[16] = "";
  char file_name[name_size] = "";  // the ";FileName:" line, for information only
  int elapsed = 0, sweeps = 0, format = 1;
  std::vector<hearing_point> points;
};

enum { hearing_no_signature = -1, hearing_cannot_open = 0, hearing_read = 1 };
// Reads a HEARING file: with header_only it stops at the first data line. Names of other
// files that a line gives (calibrations, the other ear) are plain names looked for in the
// file's own folder; a name with a folder part is not taken.
int read_hearing_file(const char* path, hearing_contents& out, bool header_only = false);

// The conductance of each calibration the file names, plotted in the response spectrum
// panel when its THL file exists (with -r its load is first recomputed with the source that
// "probe.fnf" names); with the Conductance choice THL a format-1 point's intensity level
// then takes the ear's conductance at its frequency in place of the file's.
void apply_calibration_conductances(hearing_contents& c);

// The picker's preview of a file: lines of 26 characters. Returns the lines made.
int preview_lines(const char* path, bool calibration, char (&lines)[5][100]);

// ---- viewers, the Open dialog and File Save ---------------------------------------------

// Deferred actions of the Open dialog and the batch display: each shows the file named by
// the File Name (open_file_name); 1 shown.
int view_hearing_file();
int view_cal_file();
// The file's name and extension, its date and test time in the message panel.
void show_file_info(int seconds, const char* date, int extra);
// The last viewed HEARING file (the audiogram draws its points).
extern hearing_contents viewed_contents;
// Set by the viewer: File Save may rewrite viewed_file_name, the file that was opened.
extern int file_viewed;
extern char viewed_file_name[name_size];

// The Open dialog: the current folder, the File Type choice and the File Name.
extern char open_folder[name_size];
extern menu_item open_items[];
int open_dialog();
int open_file(void* unused);
int file_type_hook(void* unused);
int file_name_hook(void* unused);
int browse_files(void* unused);
// 1 saved, 0 not (and said why; the file is then as it was).
int file_save();

}  // namespace vesk
