// Token-record container: a file of named matrices in the level-4 MAT-file layout, each a
// 20-byte header (five little-endian int32: type, rows, columns, imaginary flag, name length),
// the zero-terminated name and the data in column order (the real block, then the imaginary
// block when the flag is 1). The calibration and Thevenin files of both programs are written
// in it; which names come in which order belongs to the files' writers and readers.
//
// The routines work on a stream that the caller has opened in binary mode and positioned; the
// writers ignore write errors, as the files' writers check nothing between matrices.
#pragma once
#include <cstdint>
#include <cstdio>

// Element types (P of the type code) and data kinds (T).
enum { mat_double = 0, mat_float = 1, mat_int32 = 2, mat_int16 = 3 };
enum { mat_numeric = 0, mat_text = 1 };

constexpr int mat_name_max = 80;  // name buffers of the readers hold this many bytes

struct mat_header {
  int32_t type;    // M * 1000 + O * 100 + P * 10 + T; written with M = 0 (little-endian), O = 0
  int32_t mrows;
  int32_t ncols;
  int32_t imagf;   // 1 when an imaginary block follows the real block
  int32_t namlen;  // name length including its terminating zero
};
static_assert(sizeof(mat_header) == 20);

int mat_type_code(int p, int t);

// Writers. Numeric data as n x 1, text as 1 x n; with imagf 1 the data holds the real block
// followed by the imaginary block.
void mat_write_matrix(std::FILE* f, const char* name, const void* data, int n, int p, int t,
                      int imagf);
// The same as an n x 1 matrix whatever the kind (the threshold program writes its text
// records as columns too).
void mat_write_column(std::FILE* f, const char* name, const void* data, int n, int p, int t,
                      int imagf);
void mat_write_double(std::FILE* f, const char* name, double value);
void mat_write_float(std::FILE* f, const char* name, float value);
void mat_write_int16(std::FILE* f, const char* name, int16_t value);
void mat_write_int32_vec(std::FILE* f, const char* name, const int32_t* values, int n);
void mat_write_int16_vec(std::FILE* f, const char* name, const int16_t* values, int n);
// Each character's code, as a signed 8-bit value, stored as a double (1 x length, T 1).
void mat_write_text(std::FILE* f, const char* name, const char* text);
// n interleaved float (real, imaginary) pairs as a complex double n x 1 matrix.
void mat_write_complex(std::FILE* f, const char* name, const float* pairs, int n);

// Readers (the stream positioned at a header). Each returns 0 on failure: a short header or
// data, a type outside 0-9999, a name length outside 1-80, another kind of matrix than the
// one asked for, an empty matrix or one whose dimensions are negative. The stream position
// is then undefined and the caller stops reading that file.

// Reads a header and the name (into name, which holds mat_name_max bytes; always
// terminated); parts gets the type's digits M, O, P, T. Returns the name bytes read.
int mat_read_header(std::FILE* f, unsigned char parts[4], mat_header* header, char* name);
// After a header that mat_read_header accepted: the bytes of data that follow it, or -1
// when the header describes no data that can be read (an unknown element type, an
// imaginary flag other than 0 or 1, negative dimensions, more than INT32_MAX elements).
int64_t mat_data_bytes(const unsigned char parts[4], const mat_header& header);
// Steps over that data, so that the stream is at the next header. False when the header
// describes no data or the file ends first.
bool mat_skip_data(std::FILE* f, const unsigned char parts[4], const mat_header& header);
// Reads that data as mat_read_matrix does once it has read the header: 0 unless the matrix
// is of element type p, kind t and imaginary flag imagf (M = 0) and holds elements.
int mat_read_data(std::FILE* f, const unsigned char parts[4], const mat_header& header,
                  void* data, int maximum, int p, int t, int imagf);
// Reads a matrix of element type p, kind t and imaginary flag imagf: min(count, maximum)
// elements into data (with imagf 1: that many real parts, then as many imaginary parts), and
// skips the rest so that the stream is at the next header. Returns the elements read. The
// name is not compared: the caller compares it.
int mat_read_matrix(std::FILE* f, char* name, void* data, int maximum, int p, int t, int imagf);
int mat_read_double(std::FILE* f, char* name, double* data, int maximum);
int mat_read_float(std::FILE* f, char* name, float* data, int maximum);
int mat_read_int16(std::FILE* f, char* name, int16_t* data, int maximum);
// A complex double matrix into interleaved float pairs, at most maximum of them; always
// consumes the whole matrix and returns its full element count.
int mat_read_complex(std::FILE* f, char* name, float* pairs, int maximum);
