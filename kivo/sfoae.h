// The stimulus-frequency emission of paired equal-frequency DPOAE conditions: the vector
// difference of the response at the probe frequency between the two conditions of each
// pair, written as a data file of the DPOAE layout (one row per pair). Levels and phases are
// recomputed from the binary sums file when there is one.
#pragma once
#include <cstddef>

namespace kivo {

constexpr int sfoae_line_limit = 512;  // characters of a line, its terminator included
constexpr int sfoae_row_numbers = 128;

// Reads the DPOAE data file input and writes output (input's name with its sixth character
// made "S"). 1 done; 0 with the reason in message: "Not a DPOAE file.", "Can't open input
// file.", "Can't open output file." or "Error: f1 != f2." (then no new output remains and an
// earlier file of that name is as it was).
int extract_sfoae(const char* input, char* output, size_t output_size, char* message,
                  size_t message_size);

// File > "Extract SFOAE" on the last recording (or the file shown): the new file is shown,
// or the message says why there is none.
int extract_sfoae_menu();

}  // namespace kivo
