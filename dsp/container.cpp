/*
 * Writers put out a header, the name and then the data, and readers take them in the same order
 * from the caller's stream, so each call must start where the last one left off. A matrix can be
 * read in one call, or its header first and then its data read or skipped according to what the
 * header says. Element sizes and counts are checked before data is touched, and counts are
 * computed in 64 bits.
 */
#include "dsp/container.h"

#include <algorithm>
#include <climits>
#include <bit>
#include <cstring>
#include <vector>

static_assert(std::endian::native == std::endian::little,
              "the container's numbers are written as they lie in memory: little-endian");

namespace {

// Returns 0 for an element type that is not supported, which callers take as a refusal.
int element_size(int p) {
  switch (p) {
    case mat_double: return 8;
    case mat_float:
    case mat_int32: return 4;
    case mat_int16: return 2;
    default: return 0;
  }
}

void write_header(std::FILE* f, const char* name, int type, int rows, int cols, int imagf) {
  mat_header h{type, rows, cols, imagf, static_cast<int32_t>(std::strlen(name) + 1)};
  std::fwrite(&h, sizeof h, 1, f);
  std::fwrite(name, 1, static_cast<size_t>(h.namlen), f);
}

// Doubles of the values produced by `value(i)`, i < n, 64 to a write.
template <class F>
void write_doubles(std::FILE* f, int n, F value) {
  // Gathering 64 values at a time avoids a library call for each element and a heap copy of the
  // whole matrix.
  double buf[64];
  for (int i = 0; i < n;) {
    int k = std::min(64, n - i);
    for (int j = 0; j < k; ++j) buf[j] = value(i + j);
    std::fwrite(buf, sizeof(double), static_cast<size_t>(k), f);
    i += k;
  }
}

bool read_exact(std::FILE* f, void* data, size_t bytes) {
  return bytes == 0 || std::fread(data, 1, bytes, f) == bytes;
}

// Skips by reading, so that a matrix that runs past the end of the file shows as short.
bool skip(std::FILE* f, int64_t bytes) {
  unsigned char buf[512];
  while (bytes > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(bytes, sizeof buf));
    if (std::fread(buf, 1, k, f) != k) return false;
    bytes -= static_cast<int64_t>(k);
  }
  return true;
}

// The element count of a header: 0 for an empty matrix, negative dimensions, or a count
// beyond what the readers can report.
int64_t element_count(const mat_header& h) {
  if (h.mrows <= 0 || h.ncols <= 0) return 0;
  // The product needs 64 bits: 50000 x 50000 is 2.5e9, beyond a 32-bit int, and so is reported as
  // 0.
  int64_t count = static_cast<int64_t>(h.mrows) * h.ncols;
  return count > INT32_MAX ? 0 : count;
}

}  // namespace

// Numeric int16 gives 3 * 10 + 0 = 30, and text held as doubles gives 1.
int mat_type_code(int p, int t) { return p * 10 + t; }

namespace {
void write_matrix(std::FILE* f, const char* name, const void* data, int n, int p, int t,
                  int imagf, bool as_row) {
  int size = element_size(p);
  // Returning before the header goes out keeps a half-written record from misplacing all that
  // follows it. With n = 0 the header is still written, and the readers report such a matrix as 0.
  if (size == 0 || n < 0) return;
  if (as_row)
    write_header(f, name, mat_type_code(p, t), 1, n, imagf);
  else
    write_header(f, name, mat_type_code(p, t), n, 1, imagf);
  std::fwrite(data, static_cast<size_t>(size), static_cast<size_t>(n) * (imagf ? 2 : 1), f);
}
}  // namespace

void mat_write_matrix(std::FILE* f, const char* name, const void* data, int n, int p, int t,
                      int imagf) {
  write_matrix(f, name, data, n, p, t, imagf, t == mat_text);
}

void mat_write_column(std::FILE* f, const char* name, const void* data, int n, int p, int t,
                      int imagf) {
  write_matrix(f, name, data, n, p, t, imagf, false);
}

void mat_write_double(std::FILE* f, const char* name, double value) {
  mat_write_matrix(f, name, &value, 1, mat_double, mat_numeric, 0);
}

void mat_write_float(std::FILE* f, const char* name, float value) {
  mat_write_matrix(f, name, &value, 1, mat_float, mat_numeric, 0);
}

void mat_write_int16(std::FILE* f, const char* name, int16_t value) {
  mat_write_matrix(f, name, &value, 1, mat_int16, mat_numeric, 0);
}

void mat_write_int32_vec(std::FILE* f, const char* name, const int32_t* values, int n) {
  mat_write_matrix(f, name, values, n, mat_int32, mat_numeric, 0);
}

void mat_write_int16_vec(std::FILE* f, const char* name, const int16_t* values, int n) {
  mat_write_matrix(f, name, values, n, mat_int16, mat_numeric, 0);
}

void mat_write_text(std::FILE* f, const char* name, const char* text) {
  int n = static_cast<int>(std::strlen(text));
  write_header(f, name, mat_type_code(mat_double, mat_text), 1, n, 0);
  // Through signed char the result does not depend on the platform's char: byte 0xE9 is stored as
  // -23 everywhere.
  write_doubles(f, n, [text](int i) { return static_cast<double>(static_cast<signed char>(text[i])); });
}

void mat_write_complex(std::FILE* f, const char* name, const float* pairs, int n) {
  if (n < 0) return;
  write_header(f, name, mat_type_code(mat_double, mat_numeric), n, 1, 1);
  // The layout wants all real parts before all imaginary ones, so the interleaved pairs are walked
  // twice.
  write_doubles(f, n, [pairs](int i) { return static_cast<double>(pairs[2 * i]); });
  write_doubles(f, n, [pairs](int i) { return static_cast<double>(pairs[2 * i + 1]); });
}

int mat_read_header(std::FILE* f, unsigned char parts[4], mat_header* header, char* name) {
  name[0] = 0;
  if (!read_exact(f, header, sizeof *header)) return 0;
  int type = header->type;
  // This also stops most byte-swapped headers: a type of 10 in the other byte order reads as
  // 167772160.
  if (type < 0 || type > 9999) return 0;
  parts[0] = static_cast<unsigned char>(type / 1000);
  parts[1] = static_cast<unsigned char>(type / 100 % 10);
  parts[2] = static_cast<unsigned char>(type / 10 % 10);
  parts[3] = static_cast<unsigned char>(type % 10);
  int n = header->namlen;
  // The length comes from the file, so it must be checked against the name buffer before the read
  // below.
  if (n < 1 || n > mat_name_max) return 0;
  if (!read_exact(f, name, static_cast<size_t>(n))) {
    name[0] = 0;
    return 0;
  }
  name[n - 1] = 0;  // a name without its zero is cut by one character rather than run on
  return n;
}

// An empty matrix gives 0 here, not -1, so it can be skipped although the data readers treat it as
// a failure. A complex 3 x 2 int16 matrix gives 6 * 2 * 2 = 24.
int64_t mat_data_bytes(const unsigned char parts[4], const mat_header& h) {
  const int size = element_size(parts[2]);
  if (size == 0 || (h.imagf != 0 && h.imagf != 1) || h.mrows < 0 || h.ncols < 0) return -1;
  const int64_t count = static_cast<int64_t>(h.mrows) * h.ncols;
  if (count > INT32_MAX) return -1;
  return count * size * (h.imagf ? 2 : 1);
}

bool mat_skip_data(std::FILE* f, const unsigned char parts[4], const mat_header& h) {
  const int64_t bytes = mat_data_bytes(parts, h);
  return bytes >= 0 && skip(f, bytes);
}

int mat_read_data(std::FILE* f, const unsigned char parts[4], const mat_header& h, void* data,
                  int maximum, int p, int t, int imagf) {
  int size = element_size(p);
  // Nothing has been read yet when a mismatch returns, so the stream is still at the data and
  // mat_skip_data can step over it with the same header.
  if (parts[0] != 0 || parts[2] != p || parts[3] != t || h.imagf != imagf || size == 0) return 0;
  int64_t count = element_count(h);
  if (count == 0) return 0;
  // A negative maximum counts as 0: the data is then skipped and 0 returned.
  int64_t k = std::min<int64_t>(count, std::max(maximum, 0));
  auto* out = static_cast<unsigned char*>(data);
  for (int part = 0; part < (imagf ? 2 : 1); ++part) {
    // The imaginary block lands right after the k real parts kept, not after count of them, so
    // data needs room for twice maximum when imagf is 1. With 10 complex doubles and a maximum of
    // 4, bytes 0-31 get real parts, 48 bytes are skipped, bytes 32-63 get imaginary parts and 48
    // more are skipped.
    if (!read_exact(f, out + part * k * size, static_cast<size_t>(k * size))) return 0;
    if (!skip(f, (count - k) * size)) return 0;
  }
  return static_cast<int>(k);
}

int mat_read_matrix(std::FILE* f, char* name, void* data, int maximum, int p, int t, int imagf) {
  unsigned char parts[4];
  mat_header h;
  if (mat_read_header(f, parts, &h, name) == 0) return 0;
  return mat_read_data(f, parts, h, data, maximum, p, t, imagf);
}

int mat_read_double(std::FILE* f, char* name, double* data, int maximum) {
  return mat_read_matrix(f, name, data, maximum, mat_double, mat_numeric, 0);
}

int mat_read_float(std::FILE* f, char* name, float* data, int maximum) {
  return mat_read_matrix(f, name, data, maximum, mat_float, mat_numeric, 0);
}

int mat_read_int16(std::FILE* f, char* name, int16_t* data, int maximum) {
  return mat_read_matrix(f, name, data, maximum, mat_int16, mat_numeric, 0);
}

// The result can exceed maximum, which tells the caller that pairs were left out; it must not be
// used unclamped as the number stored. If the file ends early, 0 is returned but pairs may already
// be partly overwritten.
int mat_read_complex(std::FILE* f, char* name, float* pairs, int maximum) {
  unsigned char parts[4];
  mat_header h;
  if (mat_read_header(f, parts, &h, name) == 0) return 0;
  if (parts[0] != 0 || parts[2] != mat_double || parts[3] != mat_numeric || h.imagf != 1)
    return 0;
  int64_t count = element_count(h);
  if (count == 0) return 0;
  double buf[64];
  for (int part = 0; part < 2; ++part) {
    // The inner loop advances i, so 100 elements are taken as 64 and then 36.
    for (int64_t i = 0; i < count;) {
      int k = static_cast<int>(std::min<int64_t>(64, count - i));
      if (!read_exact(f, buf, sizeof(double) * k)) return 0;
      // Elements past maximum are still read, which keeps the stream in step for the imaginary
      // block and the next header.
      for (int j = 0; j < k; ++j, ++i)
        if (i < maximum) pairs[2 * i + part] = static_cast<float>(buf[j]);
    }
  }
  return static_cast<int>(count);
}
