// Token waveform file: a fixed number of records of 16-bit samples of equal length, each with
// its own header, plus a file header and a directory, all in 512-byte blocks at positions that
// follow from the record count and length, so that any record can be read or rewritten
// without scanning.
//
//   block 0                  tfile_header
//   blocks 1 .. D            data: record r in blocks (r - 1) bpr + 1 .. r bpr, 256 samples each
//   block D + 1              tfile_directory (first 226 bytes)
//   block D + 1 + r          tfile_record_header of record r (first 202 bytes), r = 1 .. N
//
// with S samples per record, bpr = (S + 255) / 256 blocks per record, N records and
// D = N bpr data blocks. All numbers little-endian.
#pragma once
#include <bit>
#include <cstdint>
#include <cstdio>

static_assert(std::endian::native == std::endian::little,
              "the token file images are the file's bytes: a little-endian host is assumed");

constexpr int tfile_block = 512;
constexpr int16_t tfile_magic = -32000;   // byte 124; readers refuse a file without it
constexpr int16_t tfile_magic2 = 11111;   // byte 126; tested by some readers only

#pragma pack(push, 1)
// Block 0. The fields marked "caller" are set by the creating application before `tinit`.
struct tfile_header {
  char reserved0[10];
  int16_t data_blocks;      // 10: D, set by tinit
  char reserved12[104];
  int32_t fixed116;         // 116: 1
  int16_t rate_exponent;    // 120: caller; rate = mantissa * 10^exponent
  int16_t rate_mantissa;    // 122: caller
  int16_t magic;            // 124: tfile_magic
  int16_t magic2;           // 126: tfile_magic2
  char type[128];           // 128: caller: type text, zero-terminated ("TEOAE", "DPOAE.CAL")
  int16_t fixed256;         // 256: 1
  int32_t fixed258[14];     // 258: 1 each
  char reserved314[198];
};

// At block D + 1. Bytes 26 on are the caller's (the emission averager lays its patient record
// over 26-157 and its own fields over 158-225).
struct tfile_directory {
  int16_t record_count;     // 0: caller: N
  int16_t samples;          // 2: caller: S
  char reserved4[2];
  int16_t last_record;      // 6: last record written, set by twrite
  char text[3][6];          // 8, 14, 20: caller: short texts
  char comment[82];         // 26: caller
  unsigned char app[118];   // 108: caller: application fields
};

// At block D + 1 + r.
struct tfile_record_header {
  int16_t record;               // 0: r, set by twrite
  int32_t first_block;          // 2: (r - 1) bpr + 1, set by twrite
  int32_t zero6;                // 6: set to 0 by twrite
  unsigned char numeric[30];    // 10: caller: numeric fields
  char stimulus[42];            // 40: caller: stimulus name
  char comment[82];             // 82: caller
  int16_t window_start;         // 164: caller: analysis window (samples)
  int16_t window_end;           // 166
  int16_t lower_limit;          // 168
  int16_t upper_limit;          // 170
  int32_t reserved172;
  unsigned char app[26];        // 176: caller: application fields
};
#pragma pack(pop)

static_assert(sizeof(tfile_header) == 512);
static_assert(sizeof(tfile_directory) == 226);
static_assert(sizeof(tfile_record_header) == 202);

// Open handle, owned by the caller from tcreate/topen to tclose. The application changes the
// three images directly between the calls. The images come first, so that their 16-bit
// fields and most 32-bit ones sit at naturally aligned addresses; still, take fields by value
// (the records are packed), never by reference or pointer.
struct tfile {
  tfile_header header;
  tfile_directory dir;
  tfile_record_header rec;
  std::FILE* file;
  char name[42];                // copy of the file name (at most 41 characters kept)
  const int16_t* data;          // data of the last twrite
  int record;                   // record of the last twrite (topen: the last record written)
};

// Writing. tcreate creates or truncates the file and fills the images with their defaults;
// nothing is written until tinit, which writes the header and the directory and gives the
// file its full length. tcreate gives nullptr when the file cannot be created.
tfile* tcreate(const char* path);
void tinit(tfile* t);
// Writes record r (1 .. N): the directory (last record written = r), record header r and bpr
// whole blocks from samples (which must hold bpr * 256). Returns the data bytes written, or 0
// for a record outside 1 .. N or a handle whose layout was never set up.
int twrite(const int16_t* samples, int r, tfile* t);
// Each returns the bytes written (0 when refused: a record outside 1 .. N, or a record header
// whose first block does not lie in the data blocks).
int twrite_directory(tfile* t);
int twrite_rec_header(int r, tfile* t);
int twrite_data(const int16_t* samples, tfile* t);
void tclose(tfile* t);

// Reading. topen gives nullptr when the file cannot be opened, lacks the magic, or is cut
// short or inconsistent (directory or last record header missing, D not N * bpr, last record
// outside 0 .. N); it reads the directory and, when a record was written, that record's
// header.
tfile* topen(const char* path);
// Reads record header r and then bpr blocks from its first data block into samples (which must
// hold bpr * 256). Returns the data bytes read, or -1 for a record outside 1 .. N, a record
// header that places the record outside the data blocks, or a file that ends early.
int tread(int16_t* samples, int r, tfile* t);
// Each returns the bytes read, or -1 (the image is then unchanged).
int tread_rec_header(int r, tfile* t);
int tread_header(tfile* t);
int tread_directory(tfile* t);

// Reads a stimulus: min(D, maximum / 256) data blocks from block 1 on (records back to back)
// into samples, then zeros up to maximum; total = D * 256 and rate = mantissa * 10^exponent.
// Returns the blocks read, -1 when the file cannot be opened or read (or is cut short), or
// -32000 when it lacks the magic.
int tread_stimulus(const char* path, int16_t* samples, int maximum, float* rate, int* total);
