/*
 * Exercises the tfile functions on scratch files and checks both the values they return and the
 * raw bytes on disk. For N records of S samples, each taking bpr blocks of 256 samples, block 0 is
 * the header, blocks 1 to D = N * bpr hold data, block D + 1 is the directory and N record headers
 * follow, all in 512-byte blocks. Writers go tcreate, set fields, tinit, twrite, tclose, and
 * twrite returns 0 before tinit. The helpers build expected or spoiled files by hand, so an offset
 * error shared by reader and writer still shows.
 */
#include "dsp/token_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/dsp/test_files.h"

namespace {

using dsp_test::bytes;
using dsp_test::put16;
using dsp_test::put32;
using dsp_test::put_text;

// The default file header, byte by byte, with D and the rate filled in.
void header_bytes(bytes& f, int d, int exponent, int mantissa, const std::string& type) {
  put16(f, 10, d);
  put32(f, 116, 1);
  put16(f, 120, exponent);
  put16(f, 122, mantissa);
  // The value -32000 at offset 124 is checked on opening: the tests below that overwrite it expect
  // topen to return null and tread_stimulus to return -32000.
  put16(f, 124, -32000);
  put16(f, 126, 11111);
  put_text(f, 128, type);
  put16(f, 256, 1);
  for (int i = 0; i < 14; ++i) put32(f, 258 + 4 * i, 1);
}

// The default directory at the given offset: N, S, last record, three texts of five blanks,
// comment of one blank.
void directory_bytes(bytes& f, size_t at, int n, int s, int last) {
  put16(f, at + 0, n);
  put16(f, at + 2, s);
  put16(f, at + 6, last);
  // Each text has a six-byte slot, five blanks and a zero byte, so the three start at 8, 14 and 20
  // and the comment follows at 26.
  for (int i = 0; i < 3; ++i) put_text(f, at + 8 + 6 * i, "     ");
  put_text(f, at + 26, " ");
}

// Rises by 7 per sample, so a shifted or swapped block shows up in a comparison, and different
// starts give different data. The highest value used, at the end of ramp(1024, 2000), is 9161,
// well inside int16_t.
std::vector<int16_t> ramp(int count, int start) {
  std::vector<int16_t> v(count);
  for (int i = 0; i < count; ++i) v[i] = static_cast<int16_t>(start + 7 * i);
  return v;
}

// The fields are set between tcreate and tinit because tinit derives the layout from them and
// writes them out. Returns null if the file can't be created; otherwise the caller still has to
// call tinit and, at the end, tclose.
tfile* create_three_by_300(const std::string& path) {
  tfile* t = tcreate(path.c_str());
  if (!t) return nullptr;
  t->dir.record_count = 3;
  t->dir.samples = 300;
  t->header.rate_exponent = 1;
  t->header.rate_mantissa = 4800;
  std::strcpy(t->header.type, "TEOAE");
  std::strcpy(t->rec.stimulus, "click");
  t->rec.window_start = 40;
  return t;
}

TEST(TokenFile, LayoutAfterInitAndOneRecordMatchesTheFixture) {
  dsp_test::scratch_dir dir;
  std::string path = dir.file("out.tok");
  tfile* t = create_three_by_300(path);
  ASSERT_NE(t, nullptr);
  tinit(t);
  // bpr = 2, D = 6: directory at block 7, record headers at 8-10, 11 blocks in all.
  EXPECT_EQ(dsp_test::read_file(path).size(), 11u * 512);
  // twrite takes whole blocks, so the buffer needs 2 * 256 = 512 samples although the record
  // length is 300.
  std::vector<int16_t> samples = ramp(512, -100);
  // Changed after tinit, so 290 is expected in record 2's header in block 9 but not in block 10,
  // which was written earlier.
  t->rec.window_end = 290;
  EXPECT_EQ(twrite(samples.data(), 2, t), 1024);
  tclose(t);

  bytes want(11 * 512, 0);
  header_bytes(want, 6, 1, 4800, "TEOAE");
  for (int i = 0; i < 512; ++i) put16(want, 3 * 512 + 2 * i, samples[i]);  // record 2: blocks 3-4
  directory_bytes(want, 7 * 512, 3, 300, 2);
  // Record 2's header at block 9: record, first block 3, zero, and the caller's fields.
  put16(want, 9 * 512 + 0, 2);
  put32(want, 9 * 512 + 2, 3);
  put_text(want, 9 * 512 + 40, "click");
  put16(want, 9 * 512 + 164, 40);
  put16(want, 9 * 512 + 166, 290);
  // Block 10 (record 3's place) holds the record-header image as it was at tinit.
  put16(want, 10 * 512 + 0, 1);
  put32(want, 10 * 512 + 2, 1);
  put_text(want, 10 * 512 + 40, "click");
  put16(want, 10 * 512 + 164, 40);

  bytes got = dsp_test::read_file(path);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(got[i], want[i]) << "byte " << i << " (block " << i / 512 << ", offset " << i % 512 << ")";
}

TEST(TokenFile, ReadsAHandMadeFile) {
  // N = 2, S = 256 (bpr 1, D 2), rate 1 * 10^4 ... here e = 1, m = 4410: 44100.
  bytes f(6 * 512, 0);
  header_bytes(f, 2, 1, 4410, "DPOAE.CAL");
  for (int i = 0; i < 256; ++i) {
    put16(f, 512 + 2 * i, i - 128);        // record 1
    put16(f, 1024 + 2 * i, 1000 - 3 * i);  // record 2
  }
  directory_bytes(f, 3 * 512, 2, 256, 2);
  for (int r = 1; r <= 2; ++r) {
    size_t at = (3 + r) * 512;
    put16(f, at, r);
    put32(f, at + 2, r);
    put16(f, at + 12, 100 * r);  // averages
    put_text(f, at + 40, r == 1 ? "tone1" : "tone2");
  }
  dsp_test::scratch_dir dir;
  std::string path = dir.file("cal.tok");
  dsp_test::write_file(path, f);

  tfile* t = topen(path.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(+t->header.data_blocks, 2);
  EXPECT_STREQ(t->header.type, "DPOAE.CAL");
  EXPECT_EQ(+t->header.magic2, 11111);
  EXPECT_EQ(+t->dir.record_count, 2);
  EXPECT_EQ(+t->dir.samples, 256);
  EXPECT_EQ(+t->dir.last_record, 2);
  EXPECT_STREQ(t->rec.stimulus, "tone2");  // the last record's header, read at open
  EXPECT_EQ(t->record, 2);
  std::vector<int16_t> data(256);
  // Reading record 1 replaces the image of record 2's header that topen had loaded, so t->rec
  // describes the record read last.
  EXPECT_EQ(tread(data.data(), 1, t), 512);
  EXPECT_STREQ(t->rec.stimulus, "tone1");
  int16_t averages;
  // The averages were put at offset 12 of the record header and are found at numeric + 2; memcpy
  // copies the two bytes without needing an aligned int16_t there.
  std::memcpy(&averages, t->rec.numeric + 2, 2);
  EXPECT_EQ(averages, 100);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(data[i], i - 128);
  EXPECT_EQ(tread(data.data(), 2, t), 512);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(data[i], 1000 - 3 * i);
  // Record numbers run from 1 to N, so 0 and N + 1 are both refused.
  EXPECT_EQ(tread(data.data(), 0, t), -1);
  EXPECT_EQ(tread(data.data(), 3, t), -1);
  tclose(t);

  // Prefilled with 77 so that the zeros expected after sample 512 must come from tread_stimulus
  // itself.
  std::vector<int16_t> stim(1000, 77);
  float rate = 0;
  int total = 0;
  // Takes the path, not a tfile. The 1000-sample buffer has room for three whole blocks, but the
  // file holds two, so 2 is returned and the total is 2 * 256 = 512.
  EXPECT_EQ(tread_stimulus(path.c_str(), stim.data(), 1000, &rate, &total), 2);
  EXPECT_EQ(rate, 44100.0f);
  EXPECT_EQ(total, 512);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(stim[i], i - 128);
  for (int i = 256; i < 512; ++i) ASSERT_EQ(stim[i], 1000 - 3 * (i - 256));
  for (int i = 512; i < 1000; ++i) ASSERT_EQ(stim[i], 0) << i;
}

TEST(TokenFile, WriteThenReadRoundTrip) {
  // The sizes sit around block edges: 256 samples fill one block, 257 need a second, one sample
  // still takes a block, and 1000 round up to 4 blocks of 1024 samples.
  struct { int n, s, bpr; } cases[] = {{3, 256, 1}, {3, 257, 2}, {1, 1, 1}, {2, 1000, 4}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " x " << c.s);
    dsp_test::scratch_dir dir;
    std::string path = dir.file("rt.tok");
    tfile* t = tcreate(path.c_str());
    ASSERT_NE(t, nullptr);
    t->dir.record_count = static_cast<int16_t>(c.n);
    t->dir.samples = static_cast<int16_t>(c.s);
    std::strcpy(t->header.type, "TEOAE");
    tinit(t);
    EXPECT_EQ(+t->header.data_blocks, c.n * c.bpr);
    // The full size exists right after tinit: for 3 x 257 that is 6 data blocks, 3 record headers,
    // the header and the directory, 11 in all.
    EXPECT_EQ(dsp_test::read_file(path).size(), (c.n * c.bpr + c.n + 2) * 512u);
    std::vector<std::vector<int16_t>> records;
    for (int r = 1; r <= c.n; ++r) {
      records.push_back(ramp(c.bpr * 256, 1000 * r));
      t->rec.window_end = static_cast<int16_t>(10 * r);
      ASSERT_EQ(twrite(records.back().data(), r, t), c.bpr * 512);
      EXPECT_EQ(+t->dir.last_record, r);
      // twrite fills in first_block itself; record 3 with two blocks each starts at 2 * 2 + 1 = 5.
      EXPECT_EQ(+t->rec.first_block, (r - 1) * c.bpr + 1);
    }
    tclose(t);
    EXPECT_EQ(dsp_test::read_file(path).size(), (c.n * c.bpr + c.n + 2) * 512u);

    t = topen(path.c_str());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(+t->dir.last_record, c.n);
    std::vector<int16_t> back(c.bpr * 256);
    for (int r = 1; r <= c.n; ++r) {
      ASSERT_EQ(tread(back.data(), r, t), c.bpr * 512);
      EXPECT_EQ(back, records[r - 1]);  // the whole blocks, tail included
      EXPECT_EQ(+t->rec.record, r);
      EXPECT_EQ(+t->rec.window_end, 10 * r);
    }
    tclose(t);
  }
}

TEST(TokenFile, RecordRewrittenInPlace) {
  dsp_test::scratch_dir dir;
  std::string path = dir.file("rw.tok");
  tfile* t = create_three_by_300(path);
  ASSERT_NE(t, nullptr);
  tinit(t);
  std::vector<int16_t> r1 = ramp(512, 1), r2 = ramp(512, 2), r3 = ramp(512, 3), r2b = ramp(512, -9);
  twrite(r1.data(), 1, t);
  twrite(r2.data(), 2, t);
  twrite(r3.data(), 3, t);
  // Read while t is still open, so the comparison below depends on twrite's bytes having reached
  // the file by now.
  bytes before = dsp_test::read_file(path);
  // Rewrite record 2's data and header only.
  std::strcpy(t->rec.comment, "second try");
  EXPECT_EQ(twrite(r2b.data(), 2, t), 1024);
  // The directory's last record drops from 3 to 2, as it follows the latest twrite and not the
  // highest number.
  EXPECT_EQ(+t->dir.last_record, 2);
  // And change record 1's header alone, through the image.
  ASSERT_EQ(tread_rec_header(1, t), 202);
  t->rec.upper_limit = 555;
  EXPECT_EQ(twrite_rec_header(1, t), 202);
  tclose(t);
  bytes after = dsp_test::read_file(path);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    size_t block = i / 512;
    // Record 2 owns data blocks 3 and 4 and header block 9; a change elsewhere is allowed only in
    // the directory's last-record field and in the two bytes of record 1's upper limit.
    bool record2 = block == 3 || block == 4 || block == 9;
    bool dir_last = i == 7 * 512 + 6 || i == 7 * 512 + 7;
    bool rec1_limit = block == 8 && (i % 512 == 170 || i % 512 == 171);
    if (!record2 && !dir_last && !rec1_limit) {
      ASSERT_EQ(after[i], before[i]) << "byte " << i;
    }
  }
  t = topen(path.c_str());
  ASSERT_NE(t, nullptr);
  std::vector<int16_t> back(512);
  EXPECT_EQ(tread(back.data(), 2, t), 1024);
  EXPECT_EQ(back, r2b);
  EXPECT_STREQ(t->rec.comment, "second try");
  EXPECT_EQ(tread(back.data(), 1, t), 1024);
  EXPECT_EQ(back, r1);
  EXPECT_EQ(+t->rec.upper_limit, 555);
  EXPECT_EQ(tread(back.data(), 3, t), 1024);
  EXPECT_EQ(back, r3);
  tclose(t);
}

TEST(TokenFile, DataRewrittenThroughTheRecordHeaderImage) {
  dsp_test::scratch_dir dir;
  std::string path = dir.file("d.tok");
  tfile* t = create_three_by_300(path);
  ASSERT_NE(t, nullptr);
  tinit(t);
  std::vector<int16_t> a = ramp(512, 5), b = ramp(512, 6);
  twrite(a.data(), 3, t);
  EXPECT_EQ(twrite_data(b.data(), t), 1024);  // at record 3's first block (5)
  t->dir.text[0][0] = 'X';
  EXPECT_EQ(twrite_directory(t), 226);
  tclose(t);
  bytes f = dsp_test::read_file(path);
  int16_t first;
  std::memcpy(&first, &f[5 * 512], 2);
  EXPECT_EQ(first, b[0]);
  EXPECT_EQ(f[7 * 512 + 8], 'X');
}

TEST(TokenFile, NewFileWithoutRecordsAndTheDefaults) {
  dsp_test::scratch_dir dir;
  std::string path = dir.file("new.tok");
  tfile* t = tcreate(path.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(dsp_test::read_file(path).size(), 0u);  // nothing written before tinit
  t->dir.record_count = 2;
  t->dir.samples = 256;
  tinit(t);
  tclose(t);
  t = topen(path.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(+t->dir.last_record, 0);
  EXPECT_EQ(+t->rec.record, 0);  // no record header read
  // With the rate read as mantissa * 10^exponent, these defaults stand for 1 * 10^3 = 1000.
  EXPECT_EQ(+t->header.rate_exponent, 3);
  EXPECT_EQ(+t->header.rate_mantissa, 1);
  EXPECT_EQ(std::string(t->dir.text[1], 6), std::string("     \0", 6));
  EXPECT_EQ(t->dir.comment[0], ' ');
  tclose(t);

  // No records at all: the preallocating block is the directory's own and keeps it.
  t = tcreate(path.c_str());
  // With N = 0 there are no data blocks, so the directory sits in block 1 and the file is 2 blocks
  // long, although the earlier file at this path had 6.
  t->dir.record_count = 0;
  t->dir.samples = 300;
  std::strcpy(t->dir.comment, "empty");
  tinit(t);
  tclose(t);
  EXPECT_EQ(dsp_test::read_file(path).size(), 2u * 512);
  t = topen(path.c_str());
  ASSERT_NE(t, nullptr);
  EXPECT_STREQ(t->dir.comment, "empty");
  EXPECT_EQ(+t->dir.samples, 300);
  tclose(t);
}

TEST(TokenFile, RefusedWrites) {
  dsp_test::scratch_dir dir;
  std::string path = dir.file("w.tok");
  std::vector<int16_t> s(512, 1);
  tfile* t = create_three_by_300(path);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(twrite(s.data(), 1, t), 0);  // before tinit the layout is not set up
  tinit(t);
  bytes before = dsp_test::read_file(path);
  EXPECT_EQ(twrite(s.data(), 0, t), 0);
  EXPECT_EQ(twrite(s.data(), -1, t), 0);
  EXPECT_EQ(twrite(s.data(), 4, t), 0);  // would land on the directory and headers
  EXPECT_EQ(twrite_rec_header(0, t), 0);
  EXPECT_EQ(twrite_rec_header(4, t), 0);
  t->rec.first_block = 6;  // a record from block 6 would run into the directory
  EXPECT_EQ(twrite_data(s.data(), t), 0);
  t->rec.first_block = 0;
  EXPECT_EQ(twrite_data(s.data(), t), 0);
  tclose(t);
  EXPECT_EQ(dsp_test::read_file(path), before);

  // A layout whose D does not fit its 16-bit field is refused by tinit: nothing is written.
  t = tcreate(path.c_str());
  // 32767 samples need 128 blocks, and 300 * 128 = 38400 exceeds the int16_t maximum of 32767.
  t->dir.record_count = 300;
  t->dir.samples = 32767;
  testing::internal::CaptureStderr();
  tinit(t);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("tinit:"), std::string::npos);
  EXPECT_EQ(twrite(s.data(), 1, t), 0);
  tclose(t);
  // The earlier 11-block file at this path is gone, since tcreate empties it, and the refused
  // tinit added nothing.
  EXPECT_EQ(dsp_test::read_file(path).size(), 0u);

  EXPECT_EQ(tcreate(dir.file("no/such/folder/x.tok").c_str()), nullptr);
}

// A good two-record file (S = 300, bpr 2, D 4) as the base of the bad-input cases.
bytes good_file() {
  bytes f(9 * 512, 0);
  header_bytes(f, 4, 1, 4800, "TEOAE");
  for (int i = 0; i < 4 * 256; ++i) put16(f, 512 + 2 * i, i);
  directory_bytes(f, 5 * 512, 2, 300, 2);
  for (int r = 1; r <= 2; ++r) {
    put16(f, (5 + r) * 512, r);
    put32(f, (5 + r) * 512 + 2, 2 * r - 1);
  }
  return f;
}

TEST(TokenFile, OpenRefusesBadFiles) {
  dsp_test::scratch_dir dir;
  std::string path = dir.file("bad.tok");
  dsp_test::write_file(path, good_file());
  // Without this check, the cases below could pass for a reason unrelated to their own spoiling.
  tfile* t = topen(path.c_str());
  ASSERT_NE(t, nullptr);  // the base case is good
  tclose(t);

  struct { const char* what; void (*spoil)(bytes&); } cases[] = {
      {"no magic", [](bytes& f) { put16(f, 124, 0); }},
      {"empty", [](bytes& f) { f.clear(); }},
      {"header cut", [](bytes& f) { f.resize(300); }},
      {"directory missing", [](bytes& f) { f.resize(5 * 512); }},
      {"directory cut", [](bytes& f) { f.resize(5 * 512 + 100); }},
      {"last record header missing", [](bytes& f) { f.resize(7 * 512 + 10); }},
      {"negative D", [](bytes& f) { put16(f, 10, -3); }},
      {"D not N * bpr", [](bytes& f) { put16(f, 5 * 512, 3); }},
      {"negative count", [](bytes& f) { put16(f, 5 * 512, -2); }},
      {"negative length", [](bytes& f) { put16(f, 5 * 512 + 2, -300); }},
      {"last record beyond N", [](bytes& f) { put16(f, 5 * 512 + 6, 3); }},
      {"negative last record", [](bytes& f) { put16(f, 5 * 512 + 6, -1); }},
      {"D huge", [](bytes& f) { put16(f, 10, 32767); }},
  };
  for (auto c : cases) {
    bytes f = good_file();
    c.spoil(f);
    dsp_test::write_file(path, f);
    t = topen(path.c_str());
    EXPECT_EQ(t, nullptr) << c.what;
    // t is null whenever the case passes, so the loop relies on tclose accepting null.
    tclose(t);
  }
  EXPECT_EQ(topen(dir.file("missing.tok").c_str()), nullptr);
}

// The faults lie in the record headers' first block, which topen lets through and tread must
// refuse. For record 2, starting at block 4 would cover 4 and 5, and 5 is the directory.
TEST(TokenFile, ReadRefusesBadRecords) {
  dsp_test::scratch_dir dir;
  std::string path = dir.file("bad.tok");
  struct { const char* what; int record; void (*spoil)(bytes&); } cases[] = {
      {"first block 0", 1, [](bytes& f) { put32(f, 6 * 512 + 2, 0); }},
      {"first block into the directory", 2, [](bytes& f) { put32(f, 7 * 512 + 2, 4); }},
      {"first block far out", 1, [](bytes& f) { put32(f, 6 * 512 + 2, 1 << 30); }},
      {"negative first block", 1, [](bytes& f) { put32(f, 6 * 512 + 2, -5); }},
  };
  for (auto c : cases) {
    bytes f = good_file();
    c.spoil(f);
    dsp_test::write_file(path, f);
    tfile* t = topen(path.c_str());
    ASSERT_NE(t, nullptr) << c.what;
    // The buffer is exactly bpr * 256 samples; a guard word after it must stay untouched.
    std::vector<int16_t> data(512 + 1, 0);
    data[512] = 4242;
    EXPECT_EQ(tread(data.data(), c.record, t), -1) << c.what;
    EXPECT_EQ(data[512], 4242);
    tclose(t);
  }
}

TEST(TokenFile, StimulusReader) {
  dsp_test::scratch_dir dir;
  std::string path = dir.file("stim.tok");
  // D = 10 blocks of data, nothing else needed by the stimulus reader.
  bytes f(11 * 512, 0);
  header_bytes(f, 10, 1, 4800, "STIM");
  for (int i = 0; i < 10 * 256; ++i) put16(f, 512 + 2 * i, i % 1000);
  dsp_test::write_file(path, f);

  std::vector<int16_t> s(1000 + 1, 99);
  float rate = 0;
  int total = 0;
  // 1000 / 256 gives three whole blocks, so 768 samples are read and the remaining 232 up to the
  // maximum are cleared. The total still counts the whole file, 10 * 256 = 2560.
  EXPECT_EQ(tread_stimulus(path.c_str(), s.data(), 1000, &rate, &total), 3);
  EXPECT_EQ(rate, 48000.0f);
  EXPECT_EQ(total, 2560);
  for (int i = 0; i < 768; ++i) ASSERT_EQ(s[i], i % 1000);
  for (int i = 768; i < 1000; ++i) ASSERT_EQ(s[i], 0);
  EXPECT_EQ(s[1000], 99);  // nothing past the maximum

  // A maximum below one block reads nothing and only clears up to the maximum.
  std::vector<int16_t> small(300, 5);
  EXPECT_EQ(tread_stimulus(path.c_str(), small.data(), 100, &rate, &total), 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(small[i], 0);
  for (int i = 100; i < 300; ++i) EXPECT_EQ(small[i], 5);

  // Errors: missing file, wrong magic, data cut short, header cut short.
  EXPECT_LT(tread_stimulus(dir.file("none.tok").c_str(), s.data(), 1000, &rate, &total), 0);
  bytes bad = f;
  put16(bad, 124, 1234);
  dsp_test::write_file(path, bad);
  EXPECT_EQ(tread_stimulus(path.c_str(), s.data(), 1000, &rate, &total), -32000);
  bad = f;
  // Leaves the header, one full data block and ten bytes of the second, fewer than the three
  // blocks the buffer has room for.
  bad.resize(2 * 512 + 10);
  dsp_test::write_file(path, bad);
  EXPECT_EQ(tread_stimulus(path.c_str(), s.data(), 1000, &rate, &total), -1);
  bad.resize(100);
  dsp_test::write_file(path, bad);
  EXPECT_EQ(tread_stimulus(path.c_str(), s.data(), 1000, &rate, &total), -1);
  bad = f;
  put16(bad, 10, -4);
  dsp_test::write_file(path, bad);
  EXPECT_EQ(tread_stimulus(path.c_str(), s.data(), 1000, &rate, &total), -1);
  EXPECT_EQ(s[1000], 99);
}

}  // namespace
