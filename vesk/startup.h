// The program's main and what it owns directly: the start-up order, the sample buffers that
// every measurement shares, the command line, the batch display of the files it names, the
// main loop, File New and the way out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "dsp/dsp_xfer.h"

namespace vesk {

// The version line of the banner, the About box and the data-file headers.
extern const char version_text[];

constexpr int name_size = 128;  // the names below hold at most 127 characters

// Called by the framework's entry once the window exists; always returns 0.
int main(int argc, char** argv);

// The board type and the three sample buffers; ends the process when memory runs out.
void alloc_buffers();
// The allocator of the sample buffers: zeroed memory, or null when there is none (tests
// put in one that fails).
extern void* (*sample_block_alloc)(size_t bytes);

void parse_command_line();
void run_batch_lists();
// Shows each file the list names; 0 when the list could not be opened.
int batch_files(const char* list_name);
// What a line of a batch list names: nothing (a blank or comment line), a name (copied
// into name), a line that holds a NUL byte, or a name too long for the File Name field.
enum { list_line_empty = 0, list_line_name = 1, list_line_bad = 2, list_line_too_long = 3 };
int batch_line_name(const std::string& line, bool has_nul, char (&name)[name_size]);
// The File menu's "E&xit" and the end of main: returns 0.
int file_exit(void* unused = nullptr);
// The File menu's "&New": the start-up settings again; returns 27.
int file_new(void* unused = nullptr);

extern char settings_file_name[name_size];  // "vesk.ini", or the -i name
extern char data_file_name[name_size];      // the current HEARING file
extern char list_file_name[name_size];      // -f ("" none)
extern char batch_list_name[name_size];     // "batch.fnf" while it exists, else ""
extern char open_file_name[name_size];      // the Open dialog's File Name
// The current calibration file; empty makes the next test calibrate first.
extern char cal_file_name[name_size];
// The drive and folder of the program's path, for the settings search.
extern std::string program_folder;

extern int mono_request;    // -m
extern int print_each;      // -p
extern int recompute_load;  // -r

// The program's arguments, kept by main for the command-line parser.
extern int arg_count;
extern char** arg_vector;

// The program's image of the transfer block: word 7 the board type, words 10 and 11 one
// input channel and 16-bit stimulus words; the stimulus output fills the rest.
extern dsp_xfer_block xfer_image;
// Board geometry of the sample buffers.
extern int board_base;       // word address of the stimulus memory
extern int xfer_address;     // word address of the transfer block
extern int buffer_capacity;  // words per channel
extern int view_offset;      // element offset of the buffers' second views

// The sample buffers, zeroed at start-up and kept until the process ends; each has
// 2 x buffer_capacity x 4 bytes:
//   stim_buf    int16: the stimulus written to the board (second view stim_buf2)
//   stim_copy   int16: the loaded stimulus before attenuation; kept_average, floats from
//               byte 2 x view_offset, the calibration's kept average
//   work_buf    float: the calibration's two sums, sum_a (the start) and sum_b
extern int16_t* stim_buf;
extern int16_t* stim_buf2;
extern int16_t* stim_copy;
extern float* kept_average;
extern float* work_buf;
extern float* sum_a;
extern float* sum_b;
// The int16 samples each of stim_buf and stim_copy can hold.
int sample_buffer_words();

}  // namespace vesk
