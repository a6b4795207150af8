/*
 * Keeps a handle's three images (file header, directory and one record header) in step with block
 * positions computed from the record count and length. A new file goes through tcreate, the
 * caller's edits of the images, tinit, which derives D and sets the file's length, and then
 * twrite; an existing one goes through topen and then tread. Every transfer on a handle seeks
 * first, so calls need not follow the file's order. The record calls refuse a handle whose D
 * disagrees with N and S. tread_stimulus stands apart and works from a path, without a handle.
 */
#include "dsp/token_file.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>

namespace {

int blocks_per_record(const tfile* t) {
  int s = t->dir.samples;
  // Rounds up to whole blocks of 256 samples: 256 gives 1, 257 gives 2. A zero or negative S gives
  // 0, so such records own no data blocks.
  return s > 0 ? (s + 255) / 256 : 0;
}

// The layout the images describe is one this handle can use: counts not negative and D
// equal to N * bpr.
bool layout_ok(const tfile* t) {
  // The product is an int of at most 32767 * 128, so it cannot overflow. If the caller changes N
  // or S so that the product differs, this fails until tinit sets D again.
  return t->dir.record_count >= 0 && t->dir.samples >= 0 && t->header.data_blocks >= 0 &&
         t->header.data_blocks == t->dir.record_count * blocks_per_record(t);
}

bool seek_block(std::FILE* f, long block) { return std::fseek(f, block * tfile_block, SEEK_SET) == 0; }

int write_at(std::FILE* f, long block, const void* data, size_t bytes) {
  if (!seek_block(f, block)) return 0;
  size_t n = std::fwrite(data, 1, bytes, f);
  // Hands the bytes to the system at once, so a finished record does not wait in the stdio buffer
  // for tclose.
  std::fflush(f);
  return static_cast<int>(n);
}

int read_at(std::FILE* f, long block, void* data, size_t bytes) {
  if (!seek_block(f, block)) return 0;
  return static_cast<int>(std::fread(data, 1, bytes, f));
}

// The 1L counts block 0, the file header. With N = 10 and bpr = 2, D is 20, the directory is block
// 21 and the header of record 3 is block 24.
long directory_block(const tfile* t) { return t->header.data_blocks + 1L; }
long record_header_block(const tfile* t, int r) { return t->header.data_blocks + 1L + r; }

bool record_in_range(const tfile* t, int r) { return r >= 1 && r <= t->dir.record_count; }

// The record header's first data block places the whole record inside the data blocks.
bool data_in_range(const tfile* t, long first) {
  int bpr = blocks_per_record(t);
  // With D = 20 and bpr = 2 the highest first block accepted is 19. Records without samples pass
  // with any first block, since no data is transferred for them.
  return bpr == 0 || (first >= 1 && first + bpr - 1 <= t->header.data_blocks);
}

void set_name(tfile* t, const char* path) {
  std::strncpy(t->name, path, sizeof t->name - 1);
  // strncpy leaves no terminator when the path fills the space, so the last byte is set here.
  t->name[sizeof t->name - 1] = 0;
}

void default_images(tfile* t) {
  std::memset(&t->header, 0, sizeof t->header);
  t->header.fixed116 = 1;
  // Exponent 3 and mantissa 1 make the default rate 1000.
  t->header.rate_exponent = 3;
  t->header.rate_mantissa = 1;
  t->header.magic = tfile_magic;
  t->header.magic2 = tfile_magic2;
  t->header.fixed256 = 1;
  for (size_t i = 0; i < sizeof t->header.fixed258 / sizeof t->header.fixed258[0]; ++i)
    t->header.fixed258[i] = 1;

  std::memset(&t->dir, 0, sizeof t->dir);
  // N stays 0, so no record is in range until the caller sets it.
  t->dir.samples = 256;
  for (auto& text : t->dir.text) std::memcpy(text, "     ", 6);
  t->dir.comment[0] = ' ';

  std::memset(&t->rec, 0, sizeof t->rec);
  t->rec.record = 1;
  t->rec.first_block = 1;
}

// A handle on the file opened in the given mode, its images zeroed.
tfile* open_handle(const char* path, const char* mode) {
  std::FILE* f = std::fopen(path, mode);
  if (!f) return nullptr;
  // A failed allocation gives null instead of an exception, so the file can be closed before
  // returning.
  tfile* t = new (std::nothrow) tfile{};
  if (!t) {
    std::fclose(f);
    return nullptr;
  }
  t->file = f;
  set_name(t, path);
  return t;
}

}  // namespace

tfile* tcreate(const char* path) {
  // This mode also permits reading, so tread works on a handle that is still being written.
  tfile* t = open_handle(path, "w+b");
  if (t) default_images(t);
  return t;
}

void tinit(tfile* t) {
  int n = t->dir.record_count, s = t->dir.samples;
  // Worked out as a long before narrowing: N = 300 and S = 30000 give 118 blocks each, 35400 in
  // all, which is refused. A refusal leaves the header and the file as they were.
  long d = n >= 0 && s >= 0 ? static_cast<long>(n) * ((s + 255) / 256) : -1;
  if (d < 0 || d > INT16_MAX) {
    // D would not fit its 16-bit field: the positions would not be those the header gives.
    std::fputs("tinit: record count or record length out of range\n", stderr);
    return;
  }
  // D has to be stored before the seeks below, because directory_block and record_header_block
  // read it from the header image.
  t->header.data_blocks = static_cast<int16_t>(d);
  if (!seek_block(t->file, 0)) {
    std::perror("tinit: lseek failed");
    return;
  }
  if (std::fwrite(&t->header, 1, sizeof t->header, t->file) < sizeof t->header)
    std::perror("tinit: error writing header");
  if (!seek_block(t->file, directory_block(t))) {
    std::perror("tinit: lseek failed");
    return;
  }
  std::fwrite(&t->dir, 1, sizeof t->dir, t->file);
  // Preallocate: one whole block at the last record header's place. The block holds the
  // record-header image and zeros; with no records that place is the directory's own block,
  // which then gets the directory and zeros.
  unsigned char block[tfile_block] = {};
  if (n > 0)
    std::memcpy(block, &t->rec, sizeof t->rec);
  else
    std::memcpy(block, &t->dir, sizeof t->dir);
  // Writing the far end first gives the file its full length of D + N + 2 blocks: with D = 20 and
  // N = 10 this is block 31, the last of 32.
  if (!seek_block(t->file, record_header_block(t, n))) {
    std::perror("tinit: lseek failed");
    return;
  }
  if (std::fwrite(block, 1, sizeof block, t->file) < sizeof block)
    std::printf("not enough contiguous free disk space\n");
  std::fflush(t->file);
}

int twrite(const int16_t* samples, int r, tfile* t) {
  if (!record_in_range(t, r) || !layout_ok(t)) return 0;
  int bpr = blocks_per_record(t);
  t->rec.record = static_cast<int16_t>(r);
  // Replaces any position left in the image by an earlier read or write. Record 3 with bpr = 2
  // starts at block 5.
  t->rec.first_block = (r - 1) * bpr + 1;
  t->rec.zero6 = 0;
  // Follows the order of calls, not the highest number: rewriting record 2 after record 5 leaves 2
  // here.
  t->dir.last_record = static_cast<int16_t>(r);
  // Only the pointer is kept, so it is usable just as long as the caller's buffer lives.
  t->data = samples;
  t->record = r;
  write_at(t->file, directory_block(t), &t->dir, sizeof t->dir);
  write_at(t->file, record_header_block(t, r), &t->rec, sizeof t->rec);
  return write_at(t->file, t->rec.first_block, samples, static_cast<size_t>(bpr) * tfile_block);
}

int twrite_directory(tfile* t) {
  if (!layout_ok(t)) return 0;
  return write_at(t->file, directory_block(t), &t->dir, sizeof t->dir);
}

int twrite_rec_header(int r, tfile* t) {
  if (!record_in_range(t, r) || !layout_ok(t)) return 0;
  // r selects the block only; the record number inside the image is written as it stands.
  return write_at(t->file, record_header_block(t, r), &t->rec, sizeof t->rec);
}

int twrite_data(const int16_t* samples, tfile* t) {
  // The position comes from the record header image, not from a record number. The range test
  // keeps a first block of 0 from overwriting the file header.
  if (!layout_ok(t) || !data_in_range(t, t->rec.first_block)) return 0;
  return write_at(t->file, t->rec.first_block, samples,
                  static_cast<size_t>(blocks_per_record(t)) * tfile_block);
}

void tclose(tfile* t) {
  if (!t) return;
  if (t->file) std::fclose(t->file);
  delete t;
}

tfile* topen(const char* path) {
  tfile* t = open_handle(path, "rb");
  if (!t) return nullptr;
  std::FILE* f = t->file;
  // The order of the tests matters: D must be known and not negative before it can locate the
  // directory, and layout_ok needs both images.
  bool ok = read_at(f, 0, &t->header, sizeof t->header) == sizeof t->header &&
            t->header.magic == tfile_magic && t->header.data_blocks >= 0 &&
            read_at(f, directory_block(t), &t->dir, sizeof t->dir) == sizeof t->dir &&
            layout_ok(t) && t->dir.last_record >= 0 &&
            t->dir.last_record <= t->dir.record_count;
  // A last record of 0 means none was written; the record header image then stays zeroed.
  if (ok && t->dir.last_record > 0)
    ok = read_at(f, record_header_block(t, t->dir.last_record), &t->rec, sizeof t->rec) ==
         sizeof t->rec;
  if (!ok) {
    tclose(t);
    return nullptr;
  }
  t->record = t->dir.last_record;
  return t;
}

int tread_rec_header(int r, tfile* t) {
  if (!record_in_range(t, r) || !layout_ok(t)) return -1;
  // Read into a local first, so that a short read leaves the handle's image unchanged.
  tfile_record_header rec;
  if (read_at(t->file, record_header_block(t, r), &rec, sizeof rec) != sizeof rec) return -1;
  t->rec = rec;
  return sizeof rec;
}

int tread(int16_t* samples, int r, tfile* t) {
  // Replaces the handle's record header even if the data read below then fails.
  if (tread_rec_header(r, t) < 0) return -1;
  if (!data_in_range(t, t->rec.first_block)) return -1;
  size_t bytes = static_cast<size_t>(blocks_per_record(t)) * tfile_block;
  if (bytes == 0) return 0;
  if (static_cast<size_t>(read_at(t->file, t->rec.first_block, samples, bytes)) != bytes) return -1;
  return static_cast<int>(bytes);
}

int tread_header(tfile* t) {
  tfile_header h;
  if (read_at(t->file, 0, &h, sizeof h) != sizeof h) return -1;
  t->header = h;
  return sizeof h;
}

int tread_directory(tfile* t) {
  tfile_directory d;
  // The directory is located by the D in memory, so if the file's header has changed, tread_header
  // must come first.
  if (t->header.data_blocks < 0 ||
      read_at(t->file, directory_block(t), &d, sizeof d) != sizeof d)
    return -1;
  t->dir = d;
  return sizeof d;
}

// total and rate are set only once the header is accepted, and they stay set if the data then
// prove too short.
int tread_stimulus(const char* path, int16_t* samples, int maximum, float* rate, int* total) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return -1;
  tfile_header h;
  if (std::fread(&h, 1, sizeof h, f) != sizeof h || h.data_blocks < 0) {
    std::fclose(f);
    return -1;
  }
  if (h.magic != tfile_magic) {
    std::fclose(f);
    return tfile_magic;
  }
  *total = h.data_blocks * 256;
  *rate = static_cast<float>(h.rate_mantissa * std::pow(10.0, h.rate_exponent));
  // Only whole blocks are read: a maximum of 1000 allows 3 blocks, or 768 samples, and the
  // remaining 232 are zeroed below.
  int blocks = maximum > 0 ? maximum / 256 : 0;
  if (blocks > h.data_blocks) blocks = h.data_blocks;
  size_t bytes = static_cast<size_t>(blocks) * tfile_block;
  bool ok = bytes == 0 || static_cast<size_t>(read_at(f, 1, samples, bytes)) == bytes;
  std::fclose(f);
  if (!ok) return -1;
  for (int i = blocks * 256; i < maximum; ++i) samples[i] = 0;
  return blocks;
}
