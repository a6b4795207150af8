/*
 * Checks the matrix container's writers and readers byte for byte against records built by hand,
 * then reader against writer. Expected files come from a small header builder and a raw value
 * appender, and a scratch stream holds the bytes under test, so nothing stays on disk. A stream is
 * one shared file position: a test writes or loads, rewinds, then reads the records in order, and
 * a read that stops at the wrong byte makes the next record's checks fail. Spare elements with odd
 * values behind the output arrays reveal writes past the stated maximum.
 */
#include "dsp/container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/dsp/test_files.h"

namespace {

using dsp_test::bytes;
using dsp_test::put32;

// A scratch stream (removed when closed).
struct stream {
  std::FILE* f = std::tmpfile();
  ~stream() {
    if (f) std::fclose(f);
  }
  // Reads the whole file from the start, then puts the position back, so a test can compare the
  // bytes and go on writing where it stopped. The final seek also clears the end-of-file state and
  // allows the switch from reading to writing.
  bytes contents() {
    std::fflush(f);
    long at = std::ftell(f);
    std::rewind(f);
    bytes b;
    int c;
    while ((c = std::fgetc(f)) != EOF) b.push_back(static_cast<unsigned char>(c));
    std::fseek(f, at, SEEK_SET);
    return b;
  }
  // Leaves the position at the first byte, ready for a reader. Meant for a fresh stream, since it
  // writes at the current position.
  void load(const bytes& b) {
    std::fwrite(b.data(), 1, b.size(), f);
    std::rewind(f);
  }
};

// Five 32-bit fields followed by the name. The name length counts the terminating zero, so "ab"
// stores 3 and the whole header takes 23 bytes.
bytes header(int type, int rows, int cols, int imagf, const char* name) {
  bytes b(20);
  put32(b, 0, type);
  put32(b, 4, rows);
  put32(b, 8, cols);
  put32(b, 12, imagf);
  put32(b, 16, static_cast<int>(std::strlen(name)) + 1);
  b.insert(b.end(), name, name + std::strlen(name) + 1);
  return b;
}

// The element type is spelled out at the calls because it sets the stored width: append<int16_t>
// with {5, -6} adds 4 bytes, while plain int literals would add 8.
template <class T>
void append(bytes& b, std::initializer_list<T> values) {
  for (T v : values) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof v);
    b.insert(b.end(), raw, raw + sizeof v);
  }
}

TEST(Container, WritersLayout) {
  stream s;
  ASSERT_NE(s.f, nullptr);
  mat_write_double(s.f, "ab", 1.5);
  bytes want = header(0, 1, 1, 0, "ab");
  append<double>(want, {1.5});
  EXPECT_EQ(s.contents(), want);

  mat_write_text(s.f, "tx", "ab\xe9");
  // Text is a row, 1 x 3, with type 1: double precision plus the text digit. Byte 0xe9 is 233,
  // stored as 233 - 256 = -23.
  bytes t = header(1, 1, 3, 0, "tx");
  append<double>(t, {97.0, 98.0, -23.0});  // characters above 127 as signed 8-bit values
  // The expected bytes accumulate, because the stream still holds the first record in front of
  // this one.
  want.insert(want.end(), t.begin(), t.end());
  EXPECT_EQ(s.contents(), want);

  stream v;
  mat_write_float(v.f, "f", 2.25f);
  mat_write_int16(v.f, "s", -7);
  const int32_t ints[] = {1, -2, 70000};
  mat_write_int32_vec(v.f, "iv", ints, 3);
  const int16_t shorts[] = {5, -6};
  mat_write_int16_vec(v.f, "sv", shorts, 2);
  const float pairs[] = {1, 2, 3, 4, 5, 6};
  mat_write_complex(v.f, "Z", pairs, 3);
  bytes w = header(10, 1, 1, 0, "f");
  append<float>(w, {2.25f});
  bytes part = header(30, 1, 1, 0, "s");
  append<int16_t>(part, {-7});
  w.insert(w.end(), part.begin(), part.end());
  part = header(20, 3, 1, 0, "iv");
  append<int32_t>(part, {1, -2, 70000});
  w.insert(w.end(), part.begin(), part.end());
  part = header(30, 2, 1, 0, "sv");
  append<int16_t>(part, {5, -6});
  w.insert(w.end(), part.begin(), part.end());
  part = header(0, 3, 1, 1, "Z");
  // Interleaved pairs (1,2) (3,4) (5,6) become all real parts, then all imaginary parts, widened
  // from float to double.
  append<double>(part, {1, 3, 5, 2, 4, 6});
  w.insert(w.end(), part.begin(), part.end());
  EXPECT_EQ(v.contents(), w);
  EXPECT_EQ(mat_type_code(3, 1), 31);
}

TEST(Container, ColumnsAndStepsOverRecords) {
  // Text written as a column; a walk over the headers that steps over each record's data
  // and reads the one it wants.
  stream s;
  const float text[] = {1.5f, -2.0f};
  mat_write_column(s.f, "tx", text, 2, mat_float, mat_text, 0);
  const double z[] = {1, 2, 3, 4};
  mat_write_column(s.f, "zz", z, 2, mat_double, mat_numeric, 1);
  mat_write_int16(s.f, "end", 7);
  bytes want = header(11, 2, 1, 0, "tx");
  append<float>(want, {1.5f, -2.0f});
  bytes part = header(0, 2, 1, 1, "zz");
  append<double>(part, {1, 2, 3, 4});
  want.insert(want.end(), part.begin(), part.end());
  // The last record adds 20 header bytes, 4 for "end" with its zero, and 2 for one 16-bit value.
  EXPECT_EQ(s.contents().size(), want.size() + 20 + 4 + 2);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), s.contents().begin()));

  std::rewind(s.f);
  unsigned char parts[4];
  mat_header h;
  char name[mat_name_max];
  ASSERT_GT(mat_read_header(s.f, parts, &h, name), 0);
  EXPECT_EQ(mat_data_bytes(parts, h), 8);
  EXPECT_TRUE(mat_skip_data(s.f, parts, h));
  ASSERT_GT(mat_read_header(s.f, parts, &h, name), 0);
  // Two rows, real and imaginary, 8 bytes each: 2 x 2 x 8 = 32.
  EXPECT_EQ(mat_data_bytes(parts, h), 32);
  // The record holds doubles and floats are requested, so the result is 0. The position must not
  // move, since the next call reads the same data from its start.
  EXPECT_EQ(mat_read_data(s.f, parts, h, nullptr, 0, mat_float, mat_numeric, 1), 0);  // not asked for
  double back[4] = {};
  EXPECT_EQ(mat_read_data(s.f, parts, h, back, 1, mat_double, mat_numeric, 1), 1);
  EXPECT_EQ(back[0], 1);
  EXPECT_EQ(back[1], 3);  // one real part, then one imaginary part, the rest stepped over
  int16_t v = 0;
  EXPECT_EQ(mat_read_int16(s.f, name, &v, 1), 1);
  EXPECT_STREQ(name, "end");
  EXPECT_EQ(v, 7);

  // Headers that describe no data that can be read, and data cut short.
  mat_header bad = {0, -1, 1, 0, 2};
  // The four digits of the type code, thousands first; all zero means numeric doubles. The three
  // headers fail in turn for negative rows, an imaginary flag other than 0 or 1, and an unknown
  // precision digit 5.
  const unsigned char numeric[4] = {0, 0, 0, 0};
  EXPECT_EQ(mat_data_bytes(numeric, bad), -1);
  bad = {0, 1, 1, 2, 2};
  EXPECT_EQ(mat_data_bytes(numeric, bad), -1);
  const unsigned char unknown[4] = {0, 0, 5, 0};
  bad = {0, 1, 1, 0, 2};
  EXPECT_EQ(mat_data_bytes(unknown, bad), -1);
  stream cut;
  // The header promises 4 doubles, 32 bytes, and none follow. A plain seek past the end of a file
  // can succeed, so the skip has to detect the shortage itself.
  cut.load(header(0, 4, 1, 0, "c"));
  ASSERT_GT(mat_read_header(cut.f, parts, &h, name), 0);
  EXPECT_FALSE(mat_skip_data(cut.f, parts, h));
}

TEST(Container, ComplexWritesAndReadsInBuffers) {
  // Longer than one 64-value buffer, not a multiple of it.
  const int n = 150;
  std::vector<float> pairs(2 * n);
  // Multiples of 0.5 are exact in float and double, so the round trip can be compared for
  // equality.
  for (int i = 0; i < 2 * n; ++i) pairs[i] = 0.5f * i - 20;
  stream s;
  mat_write_complex(s.f, "spec", pairs.data(), n);
  EXPECT_EQ(s.contents().size(), 20u + 5 + 2 * n * 8);
  std::rewind(s.f);
  std::vector<float> back(2 * n + 2, 99.0f);
  char name[mat_name_max];
  EXPECT_EQ(mat_read_complex(s.f, name, back.data(), n), n);
  EXPECT_STREQ(name, "spec");
  for (int i = 0; i < 2 * n; ++i) ASSERT_EQ(back[i], pairs[i]) << i;
  EXPECT_EQ(back[2 * n], 99.0f);

  // A smaller maximum fills only that many pairs but returns the full count and consumes
  // the whole matrix.
  mat_write_double(s.f, "next", 3.0);
  std::rewind(s.f);
  std::vector<float> few(2 * 10 + 2, 99.0f);
  // Unlike mat_read_double, which returns the clipped count, this returns 150 with room for 10, so
  // a caller must not use the result as the number of pairs stored.
  EXPECT_EQ(mat_read_complex(s.f, name, few.data(), 10), n);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(few[i], pairs[i]);
  EXPECT_EQ(few[20], 99.0f);
  double d = 0;
  EXPECT_EQ(mat_read_double(s.f, name, &d, 1), 1);
  EXPECT_STREQ(name, "next");
  EXPECT_EQ(d, 3.0);
}

TEST(Container, ReadersRoundTripAndSkip) {
  stream s;
  std::vector<double> hundred(100);
  for (int i = 0; i < 100; ++i) hundred[i] = i * 1.25;
  mat_write_matrix(s.f, "long", hundred.data(), 100, mat_double, mat_numeric, 0);
  mat_write_float(s.f, "flt", -0.5f);
  const int16_t shorts[] = {1, 2, 3};
  mat_write_int16_vec(s.f, "sh", shorts, 3);
  const int32_t ints[] = {-100000, 5};
  mat_write_int32_vec(s.f, "in", ints, 2);
  std::rewind(s.f);

  char name[mat_name_max];
  std::vector<double> d(41, -1.0);
  EXPECT_EQ(mat_read_double(s.f, name, d.data(), 40), 40);  // the rest is skipped
  EXPECT_STREQ(name, "long");
  for (int i = 0; i < 40; ++i) EXPECT_EQ(d[i], i * 1.25);
  EXPECT_EQ(d[40], -1.0);
  float f = 0;
  EXPECT_EQ(mat_read_float(s.f, name, &f, 5), 1);
  EXPECT_STREQ(name, "flt");
  EXPECT_EQ(f, -0.5f);
  int16_t sh[3] = {};
  EXPECT_EQ(mat_read_int16(s.f, name, sh, 3), 3);
  EXPECT_EQ(sh[2], 3);
  int32_t in[2] = {};
  EXPECT_EQ(mat_read_matrix(s.f, name, in, 2, mat_int32, mat_numeric, 0), 2);
  EXPECT_EQ(in[0], -100000);

  // A matrix of another type is refused.
  std::rewind(s.f);
  std::vector<double> all(100);
  EXPECT_EQ(mat_read_double(s.f, name, all.data(), 100), 100);
  EXPECT_EQ(mat_read_double(s.f, name, all.data(), 100), 0);  // "flt" is a float matrix
}

TEST(Container, ImaginaryMatrixCutToTheMaximum) {
  // Through the general reader: the real parts first, then as many imaginary parts.
  stream s;
  const double parts[] = {1, 2, 3, 4, 10, 20, 30, 40};
  mat_write_matrix(s.f, "c", parts, 4, mat_double, mat_numeric, 1);
  mat_write_double(s.f, "after", 7.0);
  std::rewind(s.f);
  char name[mat_name_max];
  double got[4] = {};
  // Keeps 1 and 2, steps over 3 and 4, keeps 10 and 20, then steps over 30 and 40. The imaginary
  // parts start right behind the real ones kept, at got[2], not at the matrix's full row count.
  EXPECT_EQ(mat_read_matrix(s.f, name, got, 2, mat_double, mat_numeric, 1), 2);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 2);
  EXPECT_EQ(got[2], 10);
  EXPECT_EQ(got[3], 20);
  double after = 0;
  EXPECT_EQ(mat_read_double(s.f, name, &after, 1), 1);
  EXPECT_EQ(after, 7.0);
}

TEST(Container, HeaderReader) {
  stream s;
  // Type 1031 splits into the digits 1, 0, 3, 1. The reader returns the name length with its zero,
  // 4 for "abc".
  s.load(header(1031, 2, 3, 0, "abc"));
  unsigned char parts[4];
  mat_header h;
  char name[mat_name_max];
  EXPECT_EQ(mat_read_header(s.f, parts, &h, name), 4);
  EXPECT_EQ(parts[0], 1);
  EXPECT_EQ(parts[1], 0);
  EXPECT_EQ(parts[2], 3);
  EXPECT_EQ(parts[3], 1);
  EXPECT_EQ(h.mrows, 2);
  EXPECT_STREQ(name, "abc");

  // Name lengths 0 and 81 are refused, 80 accepted.
  for (int len : {0, 81, 80, 1}) {
    stream t;
    bytes b(20, 0);
    put32(b, 4, 1);
    put32(b, 8, 1);
    put32(b, 16, len);
    // The name bytes are all 'x' with no zero among them, so the reader has to terminate the name:
    // length 80 leaves 79 characters.
    b.resize(20 + 100, 'x');
    t.load(b);
    // Filled without a terminator, so the length check below also proves that a refused header
    // leaves a terminated name.
    std::memset(name, 'q', sizeof name);
    int got = mat_read_header(t.f, parts, &h, name);
    EXPECT_EQ(got, (len >= 1 && len <= 80) ? len : 0) << len;
    EXPECT_LT(std::strlen(name), 80u);  // always terminated inside the buffer
  }
}

TEST(Container, ReadersRefuseBadMatrices) {
  // Most entries are a bare header. In the overflow case 65536 x 65536 is 2^32, which wraps to 0
  // in 32 bits.
  struct { const char* what; bytes file; } cases[] = {
      {"short header", bytes(12, 0)},
      {"type above 9999", header(10000, 1, 1, 0, "x")},
      {"negative type", header(-1, 1, 1, 0, "x")},
      {"big-endian (M = 1)", header(1000, 1, 1, 0, "x")},
      {"text instead of numbers", header(1, 1, 1, 0, "x")},
      {"imaginary flag set", header(0, 1, 1, 1, "x")},
      {"empty", header(0, 0, 1, 0, "x")},
      {"negative rows", header(0, -4, 1, 0, "x")},
      {"negative columns", header(0, 4, -1, 0, "x")},
      {"rows times columns overflows", header(0, 65536, 65536, 0, "x")},
      {"data cut", header(0, 3, 1, 0, "x")},
      {"tail cut", header(0, 100, 1, 0, "x")},
      {"name cut", bytes{0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 'a'}},
  };
  // Cases are picked by position, so an entry inserted above "data cut" or "tail cut" shifts these
  // indices.
  append<double>(cases[10].file, {1.0, 2.0});          // 2 of 3 values
  // Ten values are more than the 5 requested below, yet the read must fail because the rest of the
  // matrix cannot be stepped over.
  for (int i = 0; i < 10; ++i) append<double>(cases[11].file, {1.0});  // 10 of 100
  for (auto& c : cases) {
    stream s;
    s.load(c.file);
    char name[mat_name_max];
    std::vector<double> d(5 + 1, -9.0);
    EXPECT_EQ(mat_read_double(s.f, name, d.data(), 5), 0) << c.what;
    EXPECT_EQ(d[5], -9.0) << c.what;
    std::rewind(s.f);
    std::vector<float> pairs(2 * 5 + 2, -9.0f);
    EXPECT_EQ(mat_read_complex(s.f, name, pairs.data(), 5), 0) << c.what;
    EXPECT_EQ(pairs[10], -9.0f) << c.what;
  }
  // The complex reader also wants the imaginary block, and doubles.
  stream s;
  // The imaginary flag is set but the type is float, so precision alone is enough to refuse it.
  s.load(header(10, 1, 1, 1, "x"));
  char name[mat_name_max];
  float pairs[2];
  EXPECT_EQ(mat_read_complex(s.f, name, pairs, 1), 0);
  stream r;
  // The opposite case: a complete double matrix, refused only because it has no imaginary part.
  bytes real = header(0, 1, 1, 0, "x");
  append<double>(real, {1.0});
  r.load(real);
  EXPECT_EQ(mat_read_complex(r.f, name, pairs, 1), 0);
}

}  // namespace
