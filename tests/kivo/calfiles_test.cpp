// The calibration files (container form written and read back, cavities appended, the
// channel count patched, the older token form read), the Thevenin source and load files,
// and files that cannot be used: each refused with its reason in the message box (answered
// by the test), every working value as it was. Runs on the headless window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dsp/container.h"
#include "dsp/token_file.h"
#include "fw_harness.h"
#include "kivo/calfiles.h"
#include "kivo/file_commit.h"
#include "kivo/plots.h"
#include "file_case_util.h"
#include "window_fixture.h"

namespace {

using namespace kivo;

// What a calibration read sets, to compare before and after.
struct working_state {
  int npts, rate, reps;
  calibration_parameters params;
  float ad, da1, da2, mp;
  std::vector<int32_t> a, b;
  std::vector<int16_t> stim;
  std::string name;

  // Copies the globals as they are now. n says how many values of the sums and the stimulus to
  // keep, independently of npts, so that states from before and after a read can cover the same
  // range even if the read changed npts.
  static working_state now(int n) {
    working_state s;
    s.npts = kivo::npts;
    s.rate = sample_rate;
    s.reps = sweeps_per_buffer;
    s.params = cal_params;
    s.ad = work_sensitivities.AD_sensitivity;
    s.da1 = work_sensitivities.DA1_sensitivity;
    s.da2 = work_sensitivities.DA2_sensitivity;
    s.mp = work_sensitivities.MP_sensitivity;
    s.a.assign(sum_a, sum_a + n);
    s.b.assign(sum_b, sum_b + n);
    s.stim.assign(stim16, stim16 + n);
    s.name = stim_cache.name;
    return s;
  }
  // Floats are compared exactly on purpose: a value that went through a file, or was not to be
  // touched, has to come back bit for bit.
  bool operator==(const working_state& o) const {
    const calibration_parameters &p = params, &q = o.params;
    return npts == o.npts && rate == o.rate && reps == o.reps && p.nadc == q.nadc &&
           p.ncav == q.ncav && p.nsrc == q.nsrc && p.cal_sets == q.cal_sets && p.attn == q.attn &&
           p.diam == q.diam && p.temp == q.temp && ad == o.ad && da1 == o.da1 && da2 == o.da2 &&
           mp == o.mp && a == o.a && b == o.b && stim == o.stim && name == o.name;
  }
};

// A calibration state of its own: record length n, sums and stimulus from the seed.
void set_calibration(int n, int seed) {
  kivo::npts = n;
  sample_rate = 32000 + seed;
  sweeps_per_buffer = 16 + seed;
  work_sensitivities.AD_sensitivity = 3276.7f + seed;
  work_sensitivities.DA1_sensitivity = 1000.5f + seed;
  work_sensitivities.DA2_sensitivity = 2000.25f + seed;
  work_sensitivities.MP_sensitivity = 0.05f;
  std::snprintf(stim_cache.name, sizeof stim_cache.name, "stim%d.tok", seed);
  // Clears all other parameters, so a test that needs its own ncav, nsrc or cal_sets must set them
  // after this call.
  cal_params = {};
  cal_params.cal_sets = 3 + seed;
  cal_params.attn = 25.5f + seed;
  // The two sums differ in sign and step, so that swapped records or a wrong cavity show. With the
  // lengths and seeds used here the products stay far inside 32 bits; the stimulus stays within
  // -1000 to 1000.
  for (int i = 0; i < n; ++i) {
    sum_a[i] = (i + seed) * 100003 - 7;
    sum_b[i] = -(i + 2 * seed) * 99991 + 3;
    stim16[i] = static_cast<int16_t>((i * 37 + seed) % 2001 - 1000);
  }
}

// Lists the variables in file order by reading only the headers. A file that cannot be opened
// gives an empty list.
std::vector<std::string> variable_names(const std::string& path) {
  std::vector<std::string> names;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return names;
  unsigned char parts[4];
  mat_header h;
  char name[mat_name_max];
  while (mat_read_header(f, parts, &h, name) > 0) {
    names.push_back(name);
    // The third digit of the type gives the element size: 0 is 8 bytes, 3 is 2 bytes, and the
    // other types met here take 4.
    const int size = parts[2] == 0 ? 8 : parts[2] == 3 ? 2 : 4;
    // Skips the data to reach the next header, twice as far when an imaginary part follows. A
    // record of 256 32-bit values is 1024 bytes.
    std::fseek(f, static_cast<long>(h.mrows) * h.ncols * size * (h.imagf ? 2 : 1), SEEK_CUR);
  }
  std::fclose(f);
  return names;
}

int16_t first_count(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  char name[mat_name_max];
  int16_t v = -1;
  mat_read_int16(f, name, &v, 1);
  std::fclose(f);
  return v;
}

// The tests use bare file names and some count what is in the current folder, so each one needs to
// start in an empty folder of its own.
class CalFiles : public kt::WindowFixture {};

TEST_F(CalFiles, WrittenCalibrationReadsBackAsItWas) {
  set_calibration(256, 1);
  const working_state written = working_state::now(256);
  ASSERT_EQ(write_cal_file("a.cal", 0), 0) << cal_file_problem();
  // The order matters: the identifying variable comes first, and sets comes last, behind the
  // records, where an append can replace it.
  EXPECT_EQ(variable_names("a.cal"),
            (std::vector<std::string>{"KIVO_CAL", "rate", "npts", "reps", "attn", "adsn", "da1sn",
                                      "da2sn", "mpsn", "scale", "stmfn", "stim", "ncav", "nsrc",
                                      "nadc", "cal01", "cal02", "sets"}));
  // The first variable holds the number of records: two for one cavity with two sources.
  EXPECT_EQ(first_count("a.cal"), 2);
  struct stat st;
  ASSERT_EQ(stat("a.cal", &st), 0);
  // Only the owner may read or write the new file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Other values everywhere, so that the comparison below passes only if the read really sets each
  // of them back.
  set_calibration(512, 7);
  // The call goes through answered so that a message box, should one appear, is closed instead of
  // stopping the test. The result 2 is the container form; 1 is the token form and 0 a refusal.
  EXPECT_EQ(kt::answered([] { return read_cal_file("a.cal", 0); }), 2);
  EXPECT_FALSE(kt::saw("Not a valid"));
  EXPECT_TRUE(working_state::now(256) == written);
  EXPECT_EQ(cal_format, 2);
  EXPECT_EQ(cal_cavity, 1);
  // One more than the cal_sets of 3 that were written.
  EXPECT_EQ(sweep_sets, 4);
  EXPECT_TRUE(stim_cache.valid);
}

TEST_F(CalFiles, CavitiesAreAppendedInOrderAndReadByCavity) {
  set_calibration(128, 0);
  // set_calibration has just cleared the parameters, so ncav has to follow it, here and for the
  // second cavity.
  cal_params.ncav = 2;
  const working_state cavity0 = working_state::now(128);
  ASSERT_EQ(write_cal_file("p.prb", 0), 0);
  set_calibration(128, 5);
  cal_params.ncav = 2;
  cal_params.cal_sets = 3;  // the sets the appended records end with
  // Copied now because the globals are overwritten again before the file is read back.
  const std::vector<int32_t> a1(sum_a, sum_a + 128), b1(sum_b, sum_b + 128);
  ASSERT_EQ(write_cal_file("p.prb", 1), 0) << cal_file_problem();
  // Two records for each of the two cavities.
  EXPECT_EQ(first_count("p.prb"), 4);
  const std::vector<std::string> names = variable_names("p.prb");
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 4, names.end()),
            (std::vector<std::string>{"cal02", "cal03", "cal04", "sets"}))
      << "the records of the cavity before are followed by the new ones and one sets";
  // The tube's diameter is in the file because there is more than one cavity; a file of a single
  // cavity leaves it out.
  EXPECT_NE(std::find(names.begin(), names.end(), "diam"), names.end());

  // A cavity out of order is refused and the file stays as it was.
  const std::string before = kt::read_file("p.prb");
  // Cavity 1 is in the file already, and 3 would leave a gap where 2 belongs.
  EXPECT_EQ(write_cal_file("p.prb", 1), 1);
  EXPECT_EQ(write_cal_file("p.prb", 3), 1);
  EXPECT_EQ(kt::read_file("p.prb"), before);

  set_calibration(64, 9);
  // Unlike read_cal_file, read_cal_mat returns 0 when it succeeds.
  ASSERT_EQ(read_cal_mat("p.prb", 1), 0) << cal_file_problem();
  EXPECT_EQ(std::vector<int32_t>(sum_a, sum_a + 128), a1);
  EXPECT_EQ(std::vector<int32_t>(sum_b, sum_b + 128), b1);
  ASSERT_EQ(read_cal_mat("p.prb", 0), 0);
  EXPECT_EQ(std::vector<int32_t>(sum_a, sum_a + 128), cavity0.a);
  EXPECT_EQ(std::vector<int32_t>(sum_b, sum_b + 128), cavity0.b);
  EXPECT_EQ(cal_params.ncav, 2);
  EXPECT_EQ(cal_params.cal_sets, 3);
  EXPECT_NE(read_cal_mat("p.prb", 2), 0) << "there is no third cavity";
}

TEST_F(CalFiles, AppendingTheSecondCavityToAOneCavityFileFails) {
  set_calibration(64, 0);
  ASSERT_EQ(write_cal_file("one.cal", 0), 0);
  const std::string before = kt::read_file("one.cal");
  // The file holds cavity 0 alone, so index 2 would skip index 1.
  EXPECT_EQ(write_cal_file("one.cal", 2), 1);
  EXPECT_EQ(kt::read_file("one.cal"), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                          std::filesystem::directory_iterator()),
            1)
      << "no file of the failed write is left behind";
}

TEST_F(CalFiles, LoadRecordingAppendedAndPatchedToTwoChannels) {
  set_calibration(64, 2);
  // With one source a write adds a single record, so the two writes give cal01 and cal02, each
  // from the sum_a of its moment.
  cal_params.nsrc = 1;
  const std::vector<int32_t> first(sum_a, sum_a + 64);
  ASSERT_EQ(write_cal_file("load.cal", 0), 0);
  set_calibration(64, 3);
  cal_params.nsrc = 1;
  const std::vector<int32_t> second(sum_a, sum_a + 64);
  ASSERT_EQ(write_cal_file("load.cal", 1), 0) << cal_file_problem();
  const std::string before = kt::read_file("load.cal");
  ASSERT_EQ(patch_nadc("load.cal", 2), 0);
  const std::string after = kt::read_file("load.cal");
  // The patch is made in place: the length stays the same and nothing behind the value moves.
  ASSERT_EQ(after.size(), before.size());
  int differing = 0;
  for (size_t i = 0; i < after.size(); ++i) differing += after[i] != before[i];
  EXPECT_EQ(differing, 1) << "only the low byte of nadc changes from 1 to 2";

  set_calibration(64, 8);
  ASSERT_EQ(read_cal_mat("load.cal", 0), 0) << cal_file_problem();
  EXPECT_EQ(cal_params.nadc, 2);
  EXPECT_EQ(cal_params.nsrc, 1);
  EXPECT_EQ(std::vector<int32_t>(sum_a, sum_a + 64), first);
  // With two channels and one source, the second record is read as channel 2 and lands in sum_b,
  // although it was written from sum_a.
  EXPECT_EQ(std::vector<int32_t>(sum_b, sum_b + 64), second);
  // A patch does not create a file that does not exist.
  EXPECT_EQ(patch_nadc("missing.cal", 2), 1);
}

TEST_F(CalFiles, OneCavityKeepsTubeValuesAndALongStimulusNameIsNotTaken) {
  set_calibration(64, 0);
  work_sensitivities.AD_sensitivity = 0;  // still to come from the card: "scale" is infinite
  // A name of 42 characters is written, but it is too long to be taken over when the file is read.
  std::memset(stim_cache.name, 'x', 42);
  stim_cache.name[42] = 0;
  ASSERT_EQ(write_cal_file("c.cal", 0), 0);
  const std::vector<std::string> names = variable_names("c.cal");
  EXPECT_EQ(std::find(names.begin(), names.end(), "diam"), names.end());
  // Set after the write and not contained in the file, so the read has to leave both as they are.
  cal_params.diam = 0.6f;
  cal_params.temp = 30.0f;
  std::snprintf(stim_cache.name, sizeof stim_cache.name, "previous");
  ASSERT_EQ(read_cal_mat("c.cal", 0), 0);
  EXPECT_EQ(cal_params.diam, 0.6f);
  EXPECT_EQ(cal_params.temp, 30.0f);
  EXPECT_STREQ(stim_cache.name, "previous");
}

// A calibration file of the layout with the changes a case makes.
struct cal_spec {
  // npts is the length the file claims, while record_length is what its records really hold, so a
  // case can make the two disagree.
  int16_t npts = 64, reps = 4, sets = 2, nsrc = 2;
  int record_length = 64;
  bool second_record = true;
  std::function<void(std::FILE*)> extra_first;  // written before "KIVO_CAL"
};
void write_spec(const std::string& path, const cal_spec& s) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (s.extra_first) s.extra_first(f);
  // Same order as a real file, with the records between the settings and sets; only extra_first
  // can put something ahead of the identifying variable.
  mat_write_int16(f, "KIVO_CAL", 2);
  mat_write_float(f, "rate", 32000);
  mat_write_int16(f, "npts", s.npts);
  mat_write_int16(f, "reps", s.reps);
  mat_write_int16(f, "nsrc", s.nsrc);
  std::vector<int32_t> r(static_cast<size_t>(s.record_length), 5);
  mat_write_int32_vec(f, "cal01", r.data(), s.record_length);
  if (s.second_record) mat_write_int32_vec(f, "cal02", r.data(), s.record_length);
  mat_write_int16(f, "sets", s.sets);
  std::fclose(f);
}

// A token file of the given type: two records of 16-bit data with their record headers.
void write_token(const std::string& path, const char* type, int samples, int16_t averages,
                 float ad, float mp, float scale, const std::vector<int16_t>& data) {
  tfile* t = tcreate(path.c_str());
  ASSERT_NE(t, nullptr);
  std::snprintf(t->header.type, sizeof t->header.type, "%s", type);
  // Together these mean 3200 x 10 = 32000 samples a second.
  t->header.rate_exponent = 1;
  t->header.rate_mantissa = 3200;
  t->dir.record_count = 2;
  t->dir.samples = static_cast<int16_t>(samples);
  // Comes after the type, rate and sizes have been filled in and before the first record is
  // written.
  tinit(t);
  // Records fill whole blocks of 256 samples: 300 samples take 512 and 20000 take 20224. What the
  // data does not cover is zero.
  const size_t room = (static_cast<size_t>(samples) + 255) / 256 * 256;
  for (int r = 1; r <= 2; ++r) {
    std::vector<int16_t> words(room, 0);
    // Record 2 holds the data doubled, so the two records can be told apart after the read.
    for (size_t i = 0; i < std::min(data.size(), room); ++i)
      words[i] = static_cast<int16_t>(data[i] * r);
    // The ratio of the two peaks is the factor back to sums: 100000 / 25000 = 4 for record 1 and
    // 100000 / 12500 = 8 for record 2.
    const int16_t peak16 = static_cast<int16_t>(25000 / r);
    const int32_t peak32 = 100000;
    // The values lie at fixed byte offsets, some of them not a multiple of 4, so they are copied
    // in bytewise rather than stored through a typed pointer.
    std::memcpy(t->rec.numeric + 2, &averages, 2);
    std::memcpy(t->rec.numeric + 20, &peak32, 4);
    std::memcpy(t->rec.numeric + 24, &peak16, 2);
    std::snprintf(t->rec.stimulus, sizeof t->rec.stimulus, "legacy.stm");
    std::memcpy(t->rec.app + 2, &scale, 4);
    std::memcpy(t->rec.app + 18, &ad, 4);
    std::memcpy(t->rec.app + 22, &mp, 4);
    ASSERT_GT(twrite(words.data(), r, t), 0);
  }
  tclose(t);
}

TEST_F(CalFiles, UnusableCalibrationFilesAreNamedAndChangeNothing) {
  set_calibration(64, 0);
  ASSERT_EQ(write_cal_file("good.cal", 0), 0);
  const std::string good = kt::read_file("good.cal");
  const std::vector<int16_t> ramp(300, 100);
  // Each case writes one kind of unusable file and names a part of the reason expected in the box.
  // Apart from the container cases' shortened variable list, a case changes one thing, so the
  // reason points at that change.
  const kt::bad_file_case cases[] = {
      {"text", [](const std::string& p) { kt::write_file(p, "hello, this is no calibration\n"); },
       "damaged"},
      {"empty", [](const std::string& p) { kt::write_file(p, ""); }, "not KIVO_CAL"},
      {"cut short", [&](const std::string& p) { kt::write_file(p, good.substr(0, good.size() - 100)); },
       "ends inside"},
      {"record length beyond the buffers", [](const std::string& p) {
         cal_spec s;
         s.npts = 20000;
         write_spec(p, s);
       }, "20000 points"},
      {"record beyond the buffers", [](const std::string& p) {
         cal_spec s;
         // npts stays at 64, so it is the record's own length that has to be refused, before its
         // data reaches the buffers.
         s.record_length = 16385;
         write_spec(p, s);
       }, "record 'cal01'"},
      {"no sweeps per buffer", [](const std::string& p) {
         cal_spec s;
         s.reps = 0;
         write_spec(p, s);
       }, "0 sweeps per buffer"},
      {"no sweep sets", [](const std::string& p) {
         cal_spec s;
         s.sets = 0;
         write_spec(p, s);
       }, "0 sweep sets"},
      {"no sources", [](const std::string& p) {
         cal_spec s;
         s.nsrc = 0;
         write_spec(p, s);
       }, "0 sources"},
      {"a record missing", [](const std::string& p) {
         // Two sources with one channel call for two records; only cal01 is written.
         cal_spec s;
         s.second_record = false;
         write_spec(p, s);
       }, "1 of its 2 records"},
      {"KIVO_CAL not first", [](const std::string& p) {
         cal_spec s;
         s.extra_first = [](std::FILE* f) { mat_write_double(f, "x", 1); };
         write_spec(p, s);
       }, "not KIVO_CAL"},
      {"a TEOAE token file", [&](const std::string& p) {
         write_token(p, "TEOAE", 300, 20, 5000, 0.03f, 1e-6f, ramp);
       }, "type 'TEOAE'"},
      {"token form without averages", [&](const std::string& p) {
         write_token(p, "DPOAE.CAL", 300, 0, 5000, 0.03f, 1e-6f, ramp);
       }, "0 sweeps averaged"},
      {"token form beyond the buffers", [&](const std::string& p) {
         write_token(p, "DPOAE.CAL", 20000, 20, 5000, 0.03f, 1e-6f, ramp);
       }, "20000 points"},
      {"token form without a scale", [&](const std::string& p) {
         // With both sensitivities out of range the scale would have to supply the microphone's,
         // and it is 0 too.
         write_token(p, "DPOAE.CAL", 300, 20, 0, 0, 0, ramp);
       }, "no microphone sensitivity"},
  };
  for (const kt::bad_file_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list collects over the whole test, so an earlier case's message could otherwise pass for
    // this one's.
    kt::seen_texts().clear();
    // c is a reference into the array, so the pointer difference is the index of the case and each
    // file gets a name of its own.
    const std::string path = std::string("bad_") + std::to_string(&c - cases) + ".cal";
    c.make(path);
    set_calibration(64, 4);
    const working_state before = working_state::now(64);
    EXPECT_EQ(kt::answered([&] { return read_cal_file(path.c_str(), 0); }), 0);
    EXPECT_TRUE(kt::saw("Not a valid DPOAE calibration file"));
    EXPECT_TRUE(kt::saw(path));
    EXPECT_TRUE(kt::saw(c.reason)) << "reason given: " << cal_file_problem();
    // A refusal may come late, after much of the file has been read, yet not one working value may
    // have changed by then.
    EXPECT_TRUE(working_state::now(64) == before);
    EXPECT_EQ(cal_format, 0);
  }
  // A file that does not exist says nothing.
  kt::seen_texts().clear();
  // A file that does not exist returns 0 like a refused one but shows no box, so a caller cannot
  // tell the two apart by the result.
  EXPECT_EQ(kt::answered([] { return read_cal_file("none.cal", 0); }), 0);
  EXPECT_FALSE(kt::saw("Not a valid"));
}

TEST_F(CalFiles, TokenFormIsRescaledToSums) {
  std::vector<int16_t> data(300);
  for (int i = 0; i < 300; ++i) data[i] = static_cast<int16_t>(i * 7 - 1000);
  // Sensitivities in range: taken from the record header.
  write_token("old.cal", "DPOAE.CAL", 300, 20, 5000, 0.03f, 1e-6f, data);
  set_calibration(64, 1);
  EXPECT_EQ(read_cal_file("old.cal", 0), 1);
  EXPECT_EQ(cal_format, 1);
  EXPECT_EQ(kivo::npts, 300);
  EXPECT_EQ(sample_rate, 32000);
  EXPECT_EQ(sweeps_per_buffer, 20);
  EXPECT_EQ(sweep_sets, 1);
  EXPECT_STREQ(stim_cache.name, "legacy.stm");
  EXPECT_EQ(work_sensitivities.AD_sensitivity, 5000.0f);
  EXPECT_EQ(work_sensitivities.MP_sensitivity, 0.03f);
  // Record 1: peaks 100000 / 25000, so each sample times 4; record 2 (data doubled): 100000 /
  // 12500, times 8.
  for (int i = 0; i < 300; ++i) {
    // 0.5 is added and the result cut toward zero, so negative sums end up one higher: the first
    // sample, -1000, gives -4000 + 0.5, cut to -3999.
    ASSERT_EQ(sum_a[i], static_cast<int32_t>(std::trunc(data[i] * 4.0 + 0.5))) << i;
    ASSERT_EQ(sum_b[i], static_cast<int32_t>(std::trunc(data[i] * 2 * 8.0 + 0.5))) << i;
  }
  // Out of range: the fixed AD sensitivity and the microphone's from the scale.
  write_token("older.cal", "DPOAE.CAL", 300, 20, 0, 0, 2e-6f, data);
  EXPECT_EQ(read_cal_token("older.cal"), 0);
  EXPECT_FLOAT_EQ(work_sensitivities.AD_sensitivity, 3276.7f);
  // Record 2 supplies the ratio: 8 / (20 x 2e-6 x 3276.7) is about 61.04.
  EXPECT_NEAR(work_sensitivities.MP_sensitivity, (100000.0 / 12500) / (20 * 2e-6 * 3276.7), 1e-3);

  // A factor of a token peak 0 copies the samples as they are.
  const int16_t in[3] = {-3, 0, 32767};
  int32_t out[3];
  // scaleback takes its sample count from this global, so it must match the arrays.
  kivo::npts = 3;
  // A zero first peak cannot be divided by, so the factor becomes 1 and the second peak, 999, has
  // no effect.
  scaleback(0, 999, in, out);
  EXPECT_EQ(out[0], -2) << "-3 + 0.5 truncated toward zero";
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 32767);
  scaleback(1, 2147483647, in, out);
  EXPECT_EQ(out[2], 2147483647) << "a damaged factor stays within 32 bits";
}

TEST_F(CalFiles, ShownOnTheTestScreenAndInTheUpperPanels) {
  set_calibration(256, 0);
  // A path with backslashes, stored as it came from another system; only its last part is to be
  // shown.
  std::snprintf(stim_cache.name, sizeof stim_cache.name, "C:\\stim\\click.tok");
  for (int i = 0; i < 256; ++i) {
    sum_a[i] = static_cast<int32_t>(1e6 * std::sin(i * 0.3));
    sum_b[i] = static_cast<int32_t>(5e5 * std::cos(i * 0.2));
  }
  show_cal("folder/cal_x.cal", 1);
  EXPECT_TRUE(fwt::screen_has_text("Filename:"));
  EXPECT_TRUE(fwt::screen_has_text("  cal_x.cal"));
  EXPECT_TRUE(fwt::screen_has_text("  click.tok"));
  EXPECT_TRUE(fwt::screen_has_text("cal_sets = 3"));
  EXPECT_TRUE(fwt::screen_has_text("cal_swps = 16"));
  // The attenuation is 25.5 and is shown as a whole number.
  EXPECT_TRUE(fwt::screen_has_text("cal_attn = 26"));
  // Counts the pixels of one colour strictly inside the box, so that its frame is left out.
  auto pixels_of = [](const ui_box& b, int colour) {
    int n = 0;
    for (int y = b.top + 1; y < b.bottom; ++y)
      for (int x = b.left + 1; x < b.right; ++x) n += fwt::pixel(x, y) == colour;
    return n;
  };
  EXPECT_GT(pixels_of(plot_panel, 12), 50) << "source 1 in its colour";
  EXPECT_GT(pixels_of(plot_panel, 9), 50) << "source 2 in its colour";
  // The two curves are counted together because one may be drawn over the other.
  EXPECT_GT(pixels_of(spectrum_panel, 12) + pixels_of(spectrum_panel, 9), 20);

  // Starts from a fresh screen, so that the first view's curves cannot satisfy the checks on the
  // upper panels.
  layout_screen();
  show_cal("cal_x.cal", 0);
  EXPECT_TRUE(fwt::screen_has_text("Stim: click.tok"));
  EXPECT_GT(pixels_of(stimulus_panel, 12), 50);
  EXPECT_GT(pixels_of(stimulus_spectrum_panel, 12) + pixels_of(stimulus_spectrum_panel, 9), 20);
  // The drawing is steered through global panel pointers; one left changed would send later plots
  // to the wrong place.
  EXPECT_EQ(current_plot_panel, &plot_panel) << "the plots' panel is put back";
  EXPECT_EQ(recal_spectrum_panel, nullptr);
}

// ---- Thevenin files --------------------------------------------------------------------

acoustic::spectrum ramp_spectrum(int n, double a, double b) {
  // Holds n + 1 values, bins 0 to n, while the files store only the first n. With a = 50 and b =
  // 2, bin 2 is 50.2 + 1.4i.
  acoustic::spectrum s(static_cast<size_t>(n) + 1);
  for (int k = 0; k <= n; ++k) s[k] = {a + 0.1 * k, b - 0.3 * k};
  return s;
}

ths_contents source_file(int n) {
  ths_contents c;
  c.n = n;
  c.rate = 32000;
  // n bins belong to a record of 2n samples: 16 bins at 32000 Hz are 1000 Hz apart.
  c.df = 32000.0 / (2 * n);
  c.dc = 0.75;
  c.tc = 23;
  for (int s = 0; s < 2; ++s)
    c.src[s] = {ramp_spectrum(n, s, 1), ramp_spectrum(n, 1000 + s, -5), ramp_spectrum(n, 1e-3, s)};
  c.lc[0] = {1.25f, 2.5f};
  c.lc[1] = {1.5f, 2.75f};
  c.attn = 14;
  c.sets = 6;
  return c;
}

void expect_float_pairs(const acoustic::spectrum& got, const acoustic::spectrum& want, int n) {
  // The file stores single precision and n bins, so the wanted values are narrowed to float before
  // an exact comparison, and their last bin, n, is not looked at.
  ASSERT_EQ(static_cast<int>(got.size()), n);
  for (int k = 0; k < n; ++k) {
    ASSERT_EQ(got[k].real(), static_cast<double>(static_cast<float>(want[k].real()))) << k;
    ASSERT_EQ(got[k].imag(), static_cast<double>(static_cast<float>(want[k].imag()))) << k;
  }
}

TEST_F(CalFiles, ThevenSourceReadsBackAndARewriteLeavesNoOldBytes) {
  // The longer file comes first: if a rewrite did not shorten it, its tail would remain and the
  // comparison with the fresh file would fail.
  ASSERT_EQ(write_source_thev("p.ths", source_file(128)), 0);
  ASSERT_EQ(write_source_thev("p.ths", source_file(16)), 0);
  ASSERT_EQ(write_source_thev("fresh.ths", source_file(16)), 0);
  EXPECT_EQ(kt::read_file("p.ths"), kt::read_file("fresh.ths"));

  // Changed so that the checks below prove the read sets these globals as well as the caller's
  // record.
  sample_rate = 44100;
  cal_params.attn = 0;
  cal_params.cal_sets = 1;
  ths_contents got;
  ASSERT_EQ(read_source_thev("p.ths", &got), 16) << cal_file_problem();
  const ths_contents want = source_file(16);
  for (int s = 0; s < 2; ++s) {
    expect_float_pairs(got.src[s].ps, want.src[s].ps, 16);
    expect_float_pairs(got.src[s].zs, want.src[s].zs, 16);
    expect_float_pairs(got.src[s].px, want.src[s].px, 16);
    EXPECT_EQ(got.lc[s], want.lc[s]);
  }
  EXPECT_EQ(got.df, 1000);
  EXPECT_EQ(got.dc, 0.75);
  EXPECT_EQ(sample_rate, 32000);
  EXPECT_EQ(cal_params.attn, 14.0f);
  EXPECT_EQ(cal_params.cal_sets, 6);
}

TEST_F(CalFiles, ThevenLoadReadsBack) {
  acoustic::load_result load[2];
  load[0].z0 = 98.5;
  load[0].zl = ramp_spectrum(32, 50, 2);
  load[0].pl = ramp_spectrum(32, 0.1, 0.01);
  load[0].pr = ramp_spectrum(32, 1, 0);
  load[1].zl = ramp_spectrum(32, 60, -1);
  load[1].pl = ramp_spectrum(32, 0.2, 0.03);
  load[1].pr = ramp_spectrum(32, 0.5, 0.1);
  ASSERT_EQ(write_load_thev("e.thl", load_file_contents(load, 32, 32000, 500, 14, 6)), 0);
  thl_contents got;
  ASSERT_EQ(read_load_thev("e.thl", &got, 32), 32) << cal_file_problem();
  // The file holds z0 as a spectrum, the one real value repeated in each of the 32 bins.
  expect_float_pairs(got.z0, acoustic::spectrum(32, {98.5, 0}), 32);
  for (int s = 0; s < 2; ++s) {
    expect_float_pairs(got.zl[s], load[s].zl, 32);
    expect_float_pairs(got.pl[s], load[s].pl, 32);
    expect_float_pairs(got.pr[s], load[s].pr, 32);
  }
  EXPECT_EQ(got.attn, 14);
  EXPECT_EQ(got.sets, 6);
  // The last argument is the number of bins the caller has room for; 32 in the file are too many
  // for 31.
  EXPECT_EQ(read_load_thev("e.thl", &got, 31), 0) << "more bins than the caller holds";
  // A source file is read as a load file by its first variable's other name too, and then
  // fails on its own second half.
  ASSERT_EQ(write_source_thev("s.ths", source_file(8)), 0);
  EXPECT_EQ(read_load_thev("s.ths", &got, 64), 0);
  // The error names the variable at which the two layouts part.
  EXPECT_NE(std::string(cal_file_problem()).find("'z0'"), std::string::npos) << cal_file_problem();
}

TEST_F(CalFiles, UnusableThevenFilesAreRefusedAndChangeNothing) {
  ASSERT_EQ(write_source_thev("good.ths", source_file(16)), 0);
  const std::string good = kt::read_file("good.ths");
  auto with = [](std::function<void(ths_contents&)> change) {
    // change is captured by value because the returned function is called after this one has ended
    // and its parameter is gone.
    return [change](const std::string& p) {
      ths_contents c = source_file(16);
      change(c);
      // Written variable by variable, because write_source_thev turns down a record whose arrays
      // do not fit and the damaged file would never exist.
      std::FILE* f = std::fopen(p.c_str(), "wb");
      mat_write_int16(f, "SRC_THV", static_cast<int16_t>(c.n));
      mat_write_double(f, "rate", c.rate);
      mat_write_double(f, "df", c.df);
      mat_write_double(f, "dc", c.dc);
      mat_write_double(f, "tc", c.tc);
      for (const char* name : {"zs1", "zs2", "ps1", "ps2", "px1", "px2"}) {
        // Two floats for each complex value. All six arrays take their length from the first
        // source's ps, so shortening that one shortens them all.
        std::vector<float> pairs(2 * c.src[0].ps.size(), 1.0f);
        mat_write_complex(f, name, pairs.data(), static_cast<int>(c.src[0].ps.size()));
      }
      mat_write_matrix(f, "lc1", c.lc[0].data(), 2, mat_float, mat_numeric, 0);
      mat_write_matrix(f, "lc2", c.lc[1].data(), 2, mat_float, mat_numeric, 0);
      mat_write_double(f, "attn", c.attn);
      mat_write_int16(f, "sets", static_cast<int16_t>(c.sets));
      std::fclose(f);
    };
  };
  const kt::bad_file_case cases[] = {
      {"no bins", with([](ths_contents& c) { c.n = 0; }), "0 frequency bins"},
      {"more bins than held", with([](ths_contents& c) { c.n = 9000; }), "9000 frequency bins"},
      {"arrays shorter than the bins", with([](ths_contents& c) { c.src[0].ps.resize(10); }),
       "holds 10 of its 16 bins"},
      {"no spacing", with([](ths_contents& c) { c.df = 0; }), "bins 0 Hz apart"},
      {"no sweep sets", with([](ths_contents& c) { c.sets = 0; }), "0 sweep sets"},
      {"cut short", [&](const std::string& p) { kt::write_file(p, good.substr(0, good.size() / 2)); },
       "ends inside"},
      {"a calibration file", [](const std::string& p) {
         set_calibration(64, 0);
         write_cal_file(p.c_str(), 0);
       }, "not SRC_THV"},
      {"text", [](const std::string& p) { kt::write_file(p, "no Thevenin file at all\n"); },
       "damaged"},
  };
  for (const kt::bad_file_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = std::string("bad_") + std::to_string(&c - cases) + ".ths";
    c.make(path);
    // Has to come after make, because the case with a calibration file changes these same globals
    // while it writes.
    sample_rate = 12345;
    cal_params.attn = 7;
    cal_params.cal_sets = 9;
    ths_contents got;
    // A value no file could give, to show that a refused read does not touch the caller's record.
    got.n = -5;
    EXPECT_EQ(read_source_thev(path.c_str(), &got), 0);
    EXPECT_NE(std::string(cal_file_problem()).find(c.reason), std::string::npos)
        << cal_file_problem();
    EXPECT_EQ(got.n, -5) << "the caller's record is left alone";
    EXPECT_EQ(sample_rate, 12345);
    EXPECT_EQ(cal_params.attn, 7.0f);
    EXPECT_EQ(cal_params.cal_sets, 9);
  }
  // With no record to fill, a refusal must still return 0 without using the pointer.
  EXPECT_EQ(read_source_thev("missing.ths", nullptr), 0);

  // What a caller shows of the last refusal.
  ASSERT_EQ(read_source_thev("bad_0.ths", nullptr), 0);
  kt::seen_texts().clear();
  kt::answered([] {
    show_cal_file_problem("Error reading THS file.", "bad_0.ths");
    return 0;
  });
  EXPECT_TRUE(kt::saw("Error reading THS file."));
  EXPECT_TRUE(kt::saw("bad_0.ths"));
  EXPECT_TRUE(kt::saw("0 frequency bins"));
}

TEST_F(CalFiles, ThevenSourcePairsOnlyWithACalibrationOfItsBins) {
  ths_contents ths = source_file(256);  // 256 bins at 62.5 Hz: a record of 512 at 32000 Hz
  EXPECT_EQ(kt::answered([&] { return thevenin_fits_calibration(ths, 512, 32000); }), 1);
  EXPECT_FALSE(kt::saw("mismatch"));
  // A record of 1024 samples has 512 bins, against the 256 of the source.
  EXPECT_EQ(kt::answered([&] { return thevenin_fits_calibration(ths, 1024, 32000); }), 0);
  EXPECT_TRUE(kt::saw("Error THS & CAL mismatch:"));
  EXPECT_TRUE(kt::saw("bins = 256 512"));
  kt::seen_texts().clear();
  EXPECT_EQ(kt::answered([&] { return thevenin_fits_calibration(ths, 512, 44100); }), 0);
  // The number of bins fits here, but 44100 / 512 is 86.1328 Hz against 62.5, so the spacing has
  // to be compared as well.
  EXPECT_TRUE(kt::saw("df = 62.5000 86.1328 Hz"));
}

TEST_F(CalFiles, AFailedWriteKeepsTheEarlierFile) {
  ASSERT_EQ(write_source_thev("keep.ths", source_file(16)), 0);
  const std::string before = kt::read_file("keep.ths");
  ths_contents bad = source_file(16);
  // Three values cannot fill the 16 bins, and only the last array of the second source is short,
  // so the arrays before it are fine.
  bad.src[1].px.resize(3);
  EXPECT_EQ(write_source_thev("keep.ths", bad), 1);
  EXPECT_EQ(kt::read_file("keep.ths"), before);
  set_calibration(64, 0);
  EXPECT_EQ(write_cal_file("no/such/folder/x.cal", 0), 1);
  // Without sources there are no records to write, so the call fails and does not leave a file
  // behind.
  cal_params.nsrc = 0;
  EXPECT_EQ(write_cal_file("x.cal", 0), 1);
  EXPECT_FALSE(kt::exists("x.cal"));

  // The new file cannot take the name: the earlier one is put back.
  kt::write_file("target.dat", "the earlier file\n");
  // The source file does not exist, so the rename must fail after the earlier target may already
  // have been moved aside.
  EXPECT_NE(commit_file("never_written.tmp", "target.dat"), 0);
  EXPECT_EQ(kt::read_file("target.dat"), "the earlier file\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                          std::filesystem::directory_iterator()),
            2)
      << "keep.ths and target.dat, nothing set aside left over";
}

}  // namespace
