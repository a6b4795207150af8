// Date-stamped data file names and the small text, file and number utilities that both
// programs share.
#pragma once
#include <cstddef>

// The search pattern of count_files and list_files (for example "*.DAT", or a folder and a
// pattern); the application fills it before listing.
extern char search_pattern[128];

// Today's name for a kind of test: "%02d%c%02d%.1s%c%c.%s" with the year modulo 100, the
// month letter ('A' = January), the day, the kind's first character and a two-character
// serial, "00" .. "99" then "AA" .. "ZZ", the first whose file does not exist yet in the
// current folder (path holds 64 bytes). serial is the caller's index (0-99 digits, 100-775
// letters, 100 + 26 * first letter + second): the search starts there and the index of the
// name returned is stored back. Returns 0, or 1 when all are taken (the serial reads "##").
int dated_file_name(const char* kind, const char* extension, char* path, int* serial);

// Today's local date: month 0-11, day 1-31, year modulo 100.
void date_parts(int* month, int* day, int* year);

// Rounds half away from zero (values beyond the int range give its ends, NaN gives 0).
int round_to_int(double x);

// Cuts the text at width and fills it with blanks up to width (text holds width + 1 bytes).
void pad_blanks(char* text, int width);

// Removes trailing characters with codes 0-32 (blanks and control characters).
void trim_trailing(char* text);

// Replaces everything from the first '.' (or appends at the end when there is none) by '.'
// and the extension, within a buffer of size bytes (the result is cut to fit).
void set_extension(char* path, const char* extension, size_t size);
template <size_t N>
void set_extension(char (&path)[N], const char* extension) {
  set_extension(path, extension, N);
}

// The number of files that match search_pattern (0 when none).
int count_files();

// Writes the names of the matching files number first .. count - 1, in the platform's search
// order, into consecutive rows of 25 bytes: each name cut to 24 characters and padded with
// blanks to 24, then a zero. Rows past the last match are left blank.
void list_files(int first, int count, char* rows);

// Always 0: nothing is examined (kept for the count-file readers).
int file_present(const char* path);
