// The program's main and what it owns directly: the start-up order, the sample buffers that
// every test shares, the command line, the batch lists that show a series of data files,
// the main loop and the way out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "dsp/dsp_xfer.h"
#include "dsp/list_file.h"

namespace kivo {

// The version line of the banner, the About box and the data-file headers.
extern const char version_text[];

// Called by the framework's entry once the window exists; always returns 0.
int main(int argc, char** argv);

void init_board();
// The allocator of the three sample blocks: zeroed memory, or null when there is none
// (tests put in one that fails).
extern void* (*sample_block_alloc)(size_t bytes);
// Computes buffer_capacity and allocates the five sample buffers; ends the process when
// memory runs out.
void alloc_sample_buffers();
// nchan := 1 for n < 2, else 2; a change of the allocation reallocates the buffers (their
// contents are lost).
void set_input_channels(int n);
void parse_command_line();

// The batch lists: a list is read only from a regular file (null otherwise: a pipe or a
// device could feed it for ever), and at most batch_list_limit bytes of it.
constexpr long batch_list_limit = list_byte_limit;
std::FILE* open_batch_list(const char* name);
// The next line of a list, without its line end (and a CR before it); a line ends at its
// NUL byte as well, the rest of that line being skipped. `left` counts down the bytes that
// may still be read. 1: a line; 0: the end of the list; -1: the bound was reached.
int next_list_line(std::FILE* list, std::string& line, long& left);
// A name as a message box shows it: whole when it fits, else its start and end around an
// ellipsis.
std::string name_for_box(const std::string& name);
void run_batch_lists();
void batch_files(const char* list_name);
void exit_program();
void print_banner();

extern char list_option_name[128];  // the list named by -f ("" none)
extern char batch_list_name[128];   // the temporary list of the plain names ("" none)
extern int batch_print;             // -p: print every shown file unattended
// The chosen file: the open handlers read it.
extern char o_file_name[128];

// Board layout of the sample buffers.
extern int board_base;       // word address of the board memory
extern int xfer_address;     // word address of the transfer block
extern int buffer_capacity;  // frames per channel
extern int nchan;            // the working input channel count, 1 or 2

// The sweeps (segments) summed into one buffer of the current test, set by its settings
// loader (the record length and rate are measure.h's).
extern int sweeps_per_buffer;

// The program's image of the transfer block: word 10 holds the allocated input channel
// count, word 11 the stimulus word mode (2: 32-bit stimulus words), word 7 the board type;
// the stimulus output completes the rest before it writes the block to the board.
extern dsp_xfer_block xfer_image;

// The sample buffers, allocated zeroed at start-up and kept until the process ends
// (m = 2 with 32-bit stimulus words; cap = buffer_capacity):
//   sum_a, sum_b        int32, cap*m each, one block (sum_b follows sum_a)
//   input16 / input32   one block of cap*m*8 bytes seen as int16 or int32
//   stim16, stim32      int16 2*cap, then int32 cap, one block of cap*8 bytes
extern int32_t* sum_a;
extern int32_t* sum_b;
extern int16_t* input16;
extern int32_t* input32;
extern int16_t* stim16;
extern int32_t* stim32;

}  // namespace kivo
