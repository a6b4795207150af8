// The calibration files (container and token-file forms), the Thevenin files, "probe.fnf"
// and the Thevenin text tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/container.h"
#include "dsp/token_file.h"
#include "vesk/calfiles.h"
#include "vesk/hearing_file.h"
#include "vesk_files_util.h"
#include "vesk_test_util.h"

namespace {

using namespace vesk;

// The working values the files' readers and writers change, put back after each test.
struct working_values {
  // The member initialisers take their copies when a working_values object is made. The fixture
  // holds one as a member, and gtest builds a new fixture object for each test, so the copies date
  // from before SetUp changes anything.
  int npts = vesk::npts, rate = vesk::rate, sweeps = working_sweeps;
  float att = attenuation, f1 = factor_f1, f2 = factor_f2;
  int value = cal_signature_value;
  int (*loader)(char*, int) = cal_stimulus_loader;
  bool notice = probe_fnf_notice_shown;
  // A std::string rather than a pointer, because thevenin_source_name is a buffer that loading a
  // source overwrites in place. A pointer would show the new name when restore copies it back.
  std::string source = thevenin_source_name;
  void restore() const {
    vesk::npts = npts;
    vesk::rate = rate;
    working_sweeps = sweeps;
    attenuation = att;
    factor_f1 = f1;
    factor_f2 = f2;
    cal_signature_value = value;
    cal_stimulus_loader = loader;
    probe_fnf_notice_shown = notice;
    plat::copy_text(thevenin_source_name, source.c_str());
  }
};

// The microphone, A/D and D/A values behind the expected factors: factor_f1 is 1 / (mp * ad *
// 1000), about 4.77e-9, and factor_f2 is 10^(-10/20) / da1, about 2.41e-5. A change here carries
// over to the expectations that name them, but not to literals such as those of the token-file
// tests.
constexpr float mp = 0.05f, ad = 4194303.5f, da1 = 13106.8f;

// Each test starts from the same working values, patient and stimulus and writes its files under
// bare names in the current folder. The tests spoil these globals on purpose before reading a file
// back, so that a value seen afterwards must have come from the file and not from the writing
// step.
class CalFiles : public vt::Fixture {
 protected:
  // The base fixture goes first and TearDown runs in the reverse order. The lengths, gains and
  // sweep count set here enter the expected numbers of the tests: with 50 sweeps, 20 pairs of two
  // buffers give 20 * 2 * 50 = 1000 sweeps.
  void SetUp() override {
    vt::Fixture::SetUp();
    vesk::npts = 256;
    vesk::rate = 32000;
    working_sensitivities = {mp, ad, da1, 0, 5, 5};
    attenuation = 10;
    working_sweeps = 50;
    probe_settings.temp = 25;
    probe_settings.diacav = 0.8f;
    patient = {};
    plat::copy_text(patient.last_name, "Doe");
    plat::copy_text(patient.first_name, "Jane");
    patient.ear = 'L';
    plat::copy_text(patient.comment, "left ear only");
    // A stimulus within -1000 to 1000 in which no value occurs twice among the 256, since 37 and
    // 2001 share no divisor. Sample 0 is -1000, sample 54 is 998 and sample 55 wraps to 34 - 1000
    // = -966, so a shifted or cut copy shows up at once.
    for (int i = 0; i < vesk::npts; ++i) stim_copy[i] = static_cast<int16_t>((i * 37) % 2001 - 1000);
  }
  // Both calibration files are closed even when an assertion left the test early, because gtest
  // calls TearDown after a fatal failure too. An open file would otherwise reach into the next
  // test.
  void TearDown() override {
    close_cal();
    close_cal_output();
    saved.restore();
    vt::Fixture::TearDown();
  }
  // The length follows npts at the time of the call, so a test that changes npts must restore it
  // or open a file that sets it before asking for the expected sums. Sets differ by a constant 100
  // per set: at index 10 set 1 holds about 951.47 and set 3 about 1151.47, which tells a wrong set
  // from a wrong sample.
  static std::vector<float> sums(int set) {
    std::vector<float> s(static_cast<size_t>(vesk::npts));
    for (int i = 0; i < vesk::npts; ++i)
      s[static_cast<size_t>(i)] = static_cast<float>(1000 * std::sin(0.1 * i) + i + 100 * set);
    return s;
  }
  // A calibration of `sets` sets of 20 accepted pairs each, as the calibration run writes it.
  static int write_cal(const char* path, const char* signature, int value, int sets) {
    // The results are joined with & and not &&, so the later calls run even after one has failed.
    // That also exercises the writers on a file that has already gone wrong, and end_cal gets its
    // turn in any case. The result is 1 when none of the calls reported 0.
    int ok = create_cal(path, signature, value);
    for (int k = 1; k <= sets; ++k) ok &= write_cal_set(20, sums(k).data());
    return ok & end_cal("03-Mar-26", 12);
  }
  working_values saved;
};

// The round trip of a container file in three steps: the record names and raw bytes, then the
// header with stimulus and patient, then the sums with their factors. Between them the working
// values are overwritten with wrong ones.
TEST_F(CalFiles, HearingCalibrationReadsBackWhatWasWritten) {
  ASSERT_EQ(write_cal("out.cal", "HEAR_CAL", 1, 1), 1);
  EXPECT_EQ(vt::record_names("out.cal"),
            (std::vector<std::string>{"HEAR_CAL", "rate", "npts", "info", "tok1", "car1", "stm1",
                                      "tim1", "mesg", "time"}));
  // "info" is the patient record byte for byte, as 33 text "floats" in a column.
  const std::string raw = vt::read_file("out.cal");
  // The search finds the record's name, and the header of five 32-bit integers stands 20 bytes
  // before it. The zero is part of the search text, so a longer word that begins with "info" does
  // not match.
  const size_t info = raw.find(std::string("info\0", 5)) - 20;
  int32_t h[5];
  std::memcpy(h, raw.data() + info, sizeof h);
  // The fields are type, rows, columns, imaginary flag and name length. Type 11 is single
  // precision (10) marked as text (1), 33 rows of 4 bytes make 132 bytes, and the length 5 counts
  // the zero of "info". The data therefore starts at 20 + 5 = 25.
  EXPECT_EQ(std::vector<int32_t>(h, h + 5), (std::vector<int32_t>{11, 33, 1, 0, 5}));
  EXPECT_EQ(std::memcmp(raw.data() + info + 25, &patient, sizeof patient), 0);

  // Kept apart from the global record, so the comparison further down does not depend on what
  // opening and reading do to it.
  const patient_record written = patient;
  std::fill(stim_copy, stim_copy + vesk::npts, int16_t{0});
  vesk::npts = 100;
  vesk::rate = 1;
  char message[cal_message_size];
  ASSERT_EQ(open_cal("out.cal", message, 1), 1) << message;
  EXPECT_EQ(vesk::npts, 256);
  EXPECT_EQ(vesk::rate, 32000);
  EXPECT_EQ(cal_signature_value, 1);
  EXPECT_FALSE(cal_is_token_form());

  char signature[cal_signature_size], stimulus[stim_name_size], mesg[cal_mesg_size];
  short seconds = 0, sets = 0;
  EXPECT_EQ(read_cal_header(signature, stimulus, mesg, &seconds, &sets), 1);
  EXPECT_STREQ(signature, "HEAR_CAL");
  // The file carries the samples themselves and no stimulus name, and the reader then reports this
  // fixed name. The samples go to both stim_copy and stim_buf, as the loop below checks.
  EXPECT_STREQ(stimulus, "~cal");
  EXPECT_STREQ(mesg, "03-Mar-26");
  EXPECT_EQ(seconds, 12);
  EXPECT_EQ(sets, 1);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(stim_copy[i], (i * 37) % 2001 - 1000) << i;
    ASSERT_EQ(stim_buf[i], stim_copy[i]) << i;
  }
  patient_record r{};
  ASSERT_EQ(read_cal_info(&r), 1);
  EXPECT_EQ(std::memcmp(&r, &written, sizeof r), 0);

  // Ones in place of the true sensitivities: MP and AD must come back from the set's factor
  // record, and a reader that left them alone would fail the last two checks.
  working_sensitivities = {1, 1, 1, 1, 1, 1};
  ASSERT_EQ(read_cal_set(1), 1);
  const std::vector<float> s = sums(1);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(sum_a[i], s[static_cast<size_t>(i)]) << i;
  EXPECT_EQ(working_sweeps, 1000);  // 20 pairs of two buffers of 50 sweeps
  EXPECT_FLOAT_EQ(factor_f1, 1.0f / (mp * ad * 1000.0f));
  EXPECT_FLOAT_EQ(factor_f2, static_cast<float>(std::pow(10.0, -0.5) / da1));
  EXPECT_EQ(working_sensitivities.MP, mp);
  EXPECT_EQ(working_sensitivities.AD, ad);
}

// The same signature value and set count, 5, are used here, but the count comes from the records
// that the header walk finds, while the value is the number stored in the signature record.
TEST_F(CalFiles, ProbeCalibrationHoldsOneSetPerCavity) {
  ASSERT_EQ(write_cal("out.cal", "PROBE_CAL", 5, 5), 1);
  std::vector<std::string> want = {"PROBE_CAL", "rate", "npts", "info"};
  for (int k = 1; k <= 5; ++k)
    for (const char* r : {"tok", "car", "stm", "tim"}) want.push_back(r + std::to_string(k));
  want.push_back("mesg");
  want.push_back("time");
  EXPECT_EQ(vt::record_names("out.cal"), want);

  char message[cal_message_size];
  // The third argument restricts opening to hearing calibrations. The probe file is well formed,
  // so this refusal depends on the signature alone, and the same file opens in the next call
  // without the restriction.
  EXPECT_EQ(open_cal("out.cal", message, 1), 0);
  EXPECT_STREQ(message, "Not a valid HEARING calibration file");
  ASSERT_EQ(open_cal("out.cal", message, 0), 1);
  EXPECT_EQ(cal_signature_value, 5);
  char signature[cal_signature_size], stimulus[stim_name_size], mesg[cal_mesg_size];
  short seconds = 0, sets = 0;
  read_cal_header(signature, stimulus, mesg, &seconds, &sets);
  EXPECT_STREQ(signature, "PROBE_CAL");
  EXPECT_EQ(sets, 5);
  ASSERT_EQ(read_cal_set(3), 1);
  EXPECT_EQ(sum_a[10], sums(3)[10]);
  EXPECT_EQ(read_cal_set(6), 0);
  EXPECT_EQ(sum_a[10], sums(3)[10]);  // a missing set leaves the sums
}

// Writes the first three records of a container calibration with the given values.
void write_head(std::FILE* f, const char* signature, float rate, int16_t npts) {
  // The signature is the name of the first record, not its content; the number stored in it ends
  // up in cal_signature_value. Callers pass a bad rate or length here to get a file that is wrong
  // in one place.
  mat_write_int16(f, signature, 1);
  mat_write_float(f, "rate", rate);
  mat_write_int16(f, "npts", npts);
}

// The defaults give a file the reader accepts, so a test changes just the argument it is about.
// The function returns void because ASSERT_NE needs that: it leaves with a bare return. The caller
// therefore goes on after a failed create and meets the failure again when it opens the file.
void make_token_cal(const char* path, const char* type, int samples, int16_t magic2 = 11111,
                    int16_t averages = 40, int32_t peak32 = 200000, int16_t peak16 = 20000,
                    float scale = 0.5f, float ad_sens = 2e6f, float mp_sens = 0.05f) {
  tfile* t = tcreate(path);
  ASSERT_NE(t, nullptr);
  plat::copy_text(t->header.type, type);
  t->header.magic2 = magic2;
  // The rate is stored as mantissa times a power of ten: 3200 * 10^1 = 32000, the rate the reader
  // is expected to report.
  t->header.rate_exponent = 1;
  t->header.rate_mantissa = 3200;
  t->dir.record_count = 1;
  t->dir.samples = static_cast<int16_t>(samples);
  // Fields of the directory and the record are filled by byte offset, through memcpy, since
  // several of them start at offsets that are no multiple of their size: the 32-bit peak at 30,
  // for example.
  auto* dir = reinterpret_cast<unsigned char*>(&t->dir);
  std::memcpy(dir + 26, &patient, sizeof patient);
  std::memcpy(dir + 176, "03-Mar-26", 9);
  const int16_t duration = 77;
  std::memcpy(dir + 174, &duration, 2);
  tinit(t);
  // These come after tinit so that it cannot overwrite them. In order: averages, 32-bit peak,
  // 16-bit peak, scale, and the A/D and microphone sensitivities.
  auto* rec = reinterpret_cast<unsigned char*>(&t->rec);
  std::memcpy(rec + 12, &averages, 2);
  std::memcpy(rec + 30, &peak32, 4);
  std::memcpy(rec + 34, &peak16, 2);
  std::memcpy(rec + 178, &scale, 4);
  std::memcpy(rec + 194, &ad_sens, 4);
  std::memcpy(rec + 198, &mp_sens, 4);
  std::memset(rec + 40, 'S', 42);  // a name of 42 characters fills its field: no zero
  // The samples are rounded up to whole blocks of 256, because twrite takes a block's worth from
  // the buffer: 300 samples need 512 values, 256 need 256 and 9000 need 9216. A vector of the bare
  // length would be read past its end.
  std::vector<int16_t> data(static_cast<size_t>((samples + 255) / 256) * 256);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int16_t>(i % 300 - 150);
  twrite(data.data(), 1, t);
  tclose(t);
}

// The token form has one set, and its fields sit at fixed places instead of in named records. 300
// samples are used because they do not fill their last block, so npts must come from the stored
// count and not from the block count, which would give 512.
TEST_F(CalFiles, TokenFormReadsItsFields) {
  make_token_cal("tok.cal", "HEAR_CAL", 300);
  char message[cal_message_size];
  ASSERT_EQ(open_cal("tok.cal", message, 1), 1) << message;
  EXPECT_TRUE(cal_is_token_form());
  EXPECT_EQ(vesk::npts, 300);
  EXPECT_EQ(vesk::rate, 32000);
  EXPECT_EQ(cal_signature_value, 1);
  char signature[cal_signature_size], stimulus[stim_name_size], mesg[cal_mesg_size];
  short seconds = 0, sets = 0;
  read_cal_header(signature, stimulus, mesg, &seconds, &sets);
  EXPECT_STREQ(signature, "HEAR_CAL");
  // The 42 characters fill the field in the file without a closing zero, so the reader has to add
  // one in its own buffer. Without it the string built here would run on into whatever follows.
  EXPECT_EQ(std::string(stimulus), std::string(42, 'S'));
  EXPECT_STREQ(mesg, "03-Mar-26");
  EXPECT_EQ(seconds, 77);
  EXPECT_EQ(sets, 1);
  patient_record r{};
  ASSERT_EQ(read_cal_info(&r), 1);
  EXPECT_STREQ(r.last_name, "Doe");
  EXPECT_EQ(r.ear, 'L');
  ASSERT_EQ(read_cal_set(1), 1);
  // The stored 16-bit samples are scaled back to sums by the ratio of the two peaks, 200000 /
  // 20000 = 10. Sample 0 is -150 and reads as -1500, and sample 299 is 149 and reads as 1490.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(sum_a[i], (i % 300 - 150) * 10.0f) << i;
  EXPECT_EQ(working_sweeps, 40);
  EXPECT_EQ(working_sensitivities.AD, 2e6f);
  EXPECT_EQ(working_sensitivities.MP, 0.05f);
  // In this form both factors follow from the sensitivities: 1 / 2e6 = 5e-7, and divided by the
  // microphone's 0.05 that is 1e-5.
  EXPECT_FLOAT_EQ(factor_f2, 1 / 2e6f);
  EXPECT_FLOAT_EQ(factor_f1, 1 / 2e6f / 0.05f);
  EXPECT_EQ(read_cal_set(2), 0);
}

// An A/D sensitivity below 1000 or above 1e9 is not believed. The reader then takes 3276.7 for it
// and works the microphone value out of the peaks, averages and scale: 10 / (40 * 0.5 * 3276.7),
// about 1.53e-4. With a 16-bit peak of 0 there is no ratio to form, and the microphone value
// becomes 1.
TEST_F(CalFiles, TokenFormSensitivitiesOutsideTheirRangesComeFromThePeaks) {
  struct {
    int16_t peak16;
    float ad;
    double want_mp;
  } cases[] = {
      {20000, 500.0f, 10.0 / (40 * 0.5 * 3276.7)},  // AD below 1000
      {20000, 2e9f, 10.0 / (40 * 0.5 * 3276.7)},    // AD above 1e9
      {0, 500.0f, 1.0},                             // and no 16-bit peak
  };
  for (const auto& c : cases) {
    make_token_cal("tok.cal", "PROBE_CAL", 256, 11111, 40, 200000, c.peak16, 0.5f, c.ad);
    char message[cal_message_size];
    ASSERT_EQ(open_cal("tok.cal", message, 0), 1) << message;
    ASSERT_EQ(read_cal_set(1), 1);
    EXPECT_EQ(working_sensitivities.AD, 3276.7f) << c.ad;
    EXPECT_FLOAT_EQ(working_sensitivities.MP, static_cast<float>(c.want_mp)) << c.ad;
    EXPECT_FLOAT_EQ(factor_f2, 1 / 3276.7f);
    // The next turn writes the same file name again, so the reader must have let go of it by then.
    close_cal();
  }
}

// One row for each way a file can be wrong: it cannot be opened, has no readable header, carries
// another program's signature, or holds a rate or length that cannot be used. The row that
// succeeds sits exactly on the limit, 8192 points, next to 8193, which is refused.
TEST_F(CalFiles, FilesThatAreNoCalibrationOfThisProgramAreRefused) {
  auto container = [](const char* path, auto body) {
    std::FILE* f = std::fopen(path, "wb");
    body(f);
    std::fclose(f);
  };
  container("kivo.cal", [](std::FILE* f) {  // the emission averager's calibration file
    mat_write_int16(f, "KIVO_CAL", 2);
    mat_write_float(f, "rate", 48000);
    mat_write_int16(f, "npts", 1024);
  });
  container("long.cal", [](std::FILE* f) { write_head(f, "HEAR_CAL", 32000, 8193); });
  container("longest.cal", [](std::FILE* f) { write_head(f, "HEAR_CAL", 32000, 8192); });
  container("norate.cal", [](std::FILE* f) { mat_write_int16(f, "HEAR_CAL", 1); });
  // NaN fails every ordered comparison, so a check written as "rate is too small or too large"
  // would let it through.
  container("badrate.cal", [](std::FILE* f) { write_head(f, "HEAR_CAL", NAN, 256); });
  container("zero.cal", [](std::FILE* f) { write_head(f, "HEAR_CAL", 32000, 0); });
  vt::write_file("text.cal", ";HEARING\nnot a calibration\n");
  vt::write_file("empty.cal", "");
  make_token_cal("legacy.cal", "DPOAE.CAL", 256);  // the emission averager's token form
  make_token_cal("token_long.cal", "HEAR_CAL", 9000);
  make_token_cal("token_magic.cal", "HEAR_CAL", 256, 4711);
  // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody does
  // here. A reader that opened the path without first looking at what it is would hang the test
  // instead of failing it.
  mkfifo("pipe.cal", 0600);
  // On Linux a folder can be opened for reading with fopen and fails at the first read, so the
  // expected "Can't open the file" needs a look at the file's kind as well.
  mkdir("folder.cal", 0700);
  struct {
    const char* path;
    int hearing_only;
    int result;
    const char* message;
  } cases[] = {
      {"missing.cal", 0, 0, "Can't open the file"},
      {"pipe.cal", 0, 0, "Can't open the file"},
      {"folder.cal", 0, 0, "Can't open the file"},
      {"empty.cal", 0, 0, "Not a valid CAL file"},
      {"text.cal", 0, 0, "Not a valid CAL file"},
      {"kivo.cal", 0, 0, "Not a valid VESK calibration file"},
      {"kivo.cal", 1, 0, "Not a valid HEARING calibration file"},
      {"legacy.cal", 0, 0, "Not a valid CAL file"},
      {"long.cal", 0, 0, "Not a valid CAL file"},
      {"longest.cal", 0, 1, ""},
      {"norate.cal", 0, 0, "Not a valid CAL file"},
      {"badrate.cal", 0, 0, "Not a valid CAL file"},
      {"zero.cal", 0, 0, "Not a valid CAL file"},
      {"token_long.cal", 0, 0, "Not a valid CAL file"},
      {"token_magic.cal", 0, 0, "Not a valid CAL file"},
  };
  for (const auto& c : cases) {
    // A refused file must leave npts at this 256, while the accepted one sets it to 8192. The
    // message starts as "x" so that success has to clear it to an empty string.
    vesk::npts = 256;
    char message[cal_message_size] = "x";
    EXPECT_EQ(open_cal(c.path, message, c.hearing_only), c.result) << c.path;
    EXPECT_STREQ(message, c.message) << c.path;
    EXPECT_EQ(vesk::npts, c.result ? 8192 : 256) << c.path;
    close_cal();
    // The check alone changes nothing of the working values.
    vesk::npts = 256;
    // is_cal_file has no hearing-only choice, so a row with that restriction has no matching
    // answer to compare with.
    if (!c.hearing_only) {
      EXPECT_EQ(is_cal_file(c.path), c.result) << c.path;
    }
    EXPECT_EQ(vesk::npts, 256) << c.path;
  }
}

TEST_F(CalFiles, RecordsThatDoNotFitTheBuffersAreRefused) {
  // Sets and stimuli of another length than the file's npts, a stimulus name longer than
  // a stimulus name can be, a factor record too short to hold the sensitivities.
  std::FILE* f = std::fopen("odd.cal", "wb");
  write_head(f, "HEAR_CAL", 32000, 256);
  // One buffer serves records of three lengths: 257 is one value too many for this file, 9000 is
  // beyond the 8192-point limit too, and 256 fits. The sets are numbered so that the good one
  // comes last, after both refused ones.
  std::vector<float> big(9000, 1.0f);
  std::vector<int16_t> stim(255, 3);
  vesk::mat_write_float_vec(f, "tok1", big.data(), 257);
  vesk::mat_write_float_vec(f, "tok2", big.data(), 9000);
  mat_write_int16_vec(f, "stm1", stim.data(), 255);
  vesk::mat_write_float_vec(f, "tok3", big.data(), 256);
  // The third value is factor one and the sixth factor two. The seventh and eighth, which would be
  // AD and MP, are absent, so the reader has to do without them.
  const float car[6] = {1000, 10, 2e-7f, 25, 0.8f, 2.0f};
  vesk::mat_write_float_vec(f, "car3", car, 6);
  std::fclose(f);

  char message[cal_message_size];
  ASSERT_EQ(open_cal("odd.cal", message, 1), 1) << message;
  char signature[cal_signature_size], stimulus[stim_name_size] = "", mesg[cal_mesg_size];
  short seconds = 0, sets = 0;
  // A marker value: a stimulus record of 255 samples must be passed over completely, without a
  // partial copy. The sums get -5 for the same purpose below.
  stim_copy[0] = 99;
  // The count is 3 although two of the sets do not fit. It says which sets the file names, and
  // whether one can be used is decided by read_cal_set.
  EXPECT_EQ(read_cal_header(signature, stimulus, mesg, &seconds, &sets), 3);
  EXPECT_STREQ(stimulus, "");
  EXPECT_EQ(stim_copy[0], 99);
  sum_a[0] = -5;
  EXPECT_EQ(read_cal_set(1), 0);
  EXPECT_EQ(read_cal_set(2), 0);
  EXPECT_EQ(sum_a[0], -5);
  // With no sensitivities in the record, the current microphone value stays and AD is worked back
  // from factor one: 1 / (0.1 * 2e-7 * 1000) = 50000.
  working_sensitivities.MP = 0.1f;
  ASSERT_EQ(read_cal_set(3), 1);
  EXPECT_EQ(sum_a[0], 1.0f);
  EXPECT_EQ(working_sweeps, 1000);
  EXPECT_FLOAT_EQ(factor_f1, 2e-7f);
  EXPECT_EQ(factor_f2, default_factor_f2);  // 2.0 is no factor of an attenuation
  EXPECT_EQ(working_sensitivities.MP, 0.1f);
  EXPECT_FLOAT_EQ(working_sensitivities.AD, 1 / (0.1f * 2e-7f * 1000));
}

// Both ends of the range are accepted, 1e-12 and 1, while 1e-13, 2 and NaN give way to the
// default. The other factors are the same in each turn, and AD and MP are taken as stored because
// this record has all eight values.
TEST_F(CalFiles, FactorTwoOutsideItsRangeIsReplaced) {
  struct {
    float f2;
    float want;
  } cases[] = {{2.0f, default_factor_f2},   {1e-13f, default_factor_f2},
               {NAN, default_factor_f2},    {1.0f, 1.0f},
               {1e-6f, 1e-6f},              {1e-12f, 1e-12f}};
  for (const auto& c : cases) {
    std::FILE* f = std::fopen("f2.cal", "wb");
    write_head(f, "HEAR_CAL", 32000, 256);
    std::vector<float> tok(256, 0.5f);
    vesk::mat_write_float_vec(f, "tok1", tok.data(), 256);
    const float car[8] = {100, 0, 1e-6f, 25, 0.8f, c.f2, 3e6f, 0.02f};
    vesk::mat_write_float_vec(f, "car1", car, 8);
    std::fclose(f);
    char message[cal_message_size];
    ASSERT_EQ(open_cal("f2.cal", message, 1), 1);
    ASSERT_EQ(read_cal_set(1), 1);
    EXPECT_EQ(factor_f2, c.want) << c.f2;
    EXPECT_EQ(working_sensitivities.AD, 3e6f);
    EXPECT_EQ(working_sensitivities.MP, 0.02f);
    close_cal();
  }
}

TEST_F(CalFiles, AStimulusNamedInTheFileGoesToTheLoader) {
  // The loader is a plain function pointer, so the lambda can capture nothing. It reaches these
  // two because they are static, and for the same reason they keep their values from one turn to
  // the next and are cleared at its start.
  static std::string loaded;
  static int loaded_n = 0;
  cal_stimulus_loader = [](char* name, int n) {
    loaded = name;
    loaded_n = n;
    return n;
  };
  // Lengths 9, 42 and 43: an ordinary name, the longest that fits and one character more. The long
  // one must reach neither the caller's buffer nor the loader.
  for (const std::string& name : {std::string("click.tok"), std::string(42, 'n'),
                                  std::string(43, 'x')}) {
    loaded.clear();
    std::FILE* f = std::fopen("named.cal", "wb");
    write_head(f, "HEAR_CAL", 32000, 256);
    // The stimulus record holds text in place of samples, and that is how the reader tells a name
    // from a stored stimulus. The "time" record is put after it so that its value shows whether
    // reading continued.
    vesk::mat_write_text16(f, "stm1", name.c_str());
    mat_write_int16(f, "time", 5);
    std::fclose(f);
    char message[cal_message_size];
    ASSERT_EQ(open_cal("named.cal", message, 1), 1);
    // The stimulus buffer is left unset here, so for the name that is too long the reader itself
    // has to make it an empty string.
    char signature[cal_signature_size], stimulus[stim_name_size], mesg[cal_mesg_size];
    short seconds = 0, sets = 0;
    read_cal_header(signature, stimulus, mesg, &seconds, &sets);
    EXPECT_EQ(seconds, 5) << name;  // the walk goes on past the name
    if (name.size() <= 42) {
      EXPECT_EQ(std::string(stimulus), name);
      EXPECT_EQ(loaded, name);
      EXPECT_EQ(loaded_n, 256);
    } else {
      EXPECT_STREQ(stimulus, "") << "a name cut to fit would name another file";
      EXPECT_EQ(loaded, "");
    }
    close_cal();
  }
}

TEST_F(CalFiles, FailingWritesAreReported) {
  // The file's folder does not exist: nothing is written, nothing goes wrong later.
  EXPECT_EQ(create_cal("no/such/out.cal", "HEAR_CAL", 1), 0);
  EXPECT_EQ(write_cal_set(20, sums(1).data()), 0);
  EXPECT_EQ(end_cal("03-Mar-26", 1), 0);
  // A disk that fills up in the middle of the sets.
  {
    // The limit lasts until the end of this block. One set's sums alone take 256 * 4 = 1024 bytes,
    // so the writing fails within the first set and the failure has to be carried through the
    // second set and end_cal. After the block the same call succeeds, which shows that no error
    // state is left behind.
    vt::full_disk full(600);
    EXPECT_EQ(write_cal("out.cal", "HEAR_CAL", 1, 2), 0);
  }
  EXPECT_EQ(write_cal("out.cal", "HEAR_CAL", 1, 2), 1);
}

// ---- Thevenin files ----

acoustic::thevenin_source test_source(int n) {
  acoustic::thevenin_source s;
  // A source with n bins has n + 1 values in each spectrum, from bin 0 up to and including bin n:
  // 65 values for 64 bins. The real and imaginary parts follow different formulas, so swapped
  // parts or swapped spectra are noticed.
  for (int k = 0; k <= n; ++k) {
    s.zs.push_back({100.0 + k, 0.5 * k - 3});
    s.ps.push_back({std::cos(0.1 * k) / 3, std::sin(0.1 * k) / 7});
    s.px.push_back({1e-3 * k, -1e-4 * k});
  }
  return s;
}

TEST_F(CalFiles, SourceAndLoadFilesReadBack) {
  const acoustic::thevenin_source src = test_source(64);
  char out[thev_name_size] = "";
  // The Thevenin writers return 0 for success, the opposite of the calibration writers. The output
  // name is made from the calibration's name by changing its ending and is handed back in out.
  ASSERT_EQ(write_source_thev("26C03P00.CAL", out, src, 64, 0.8, 25.0, {2.5, 3.25, 4.0},
                              {0.01, -0.02}),
            0);
  EXPECT_STREQ(out, "26C03P00.THS");
  EXPECT_EQ(vt::record_names(out), (std::vector<std::string>{"SRC_THV", "rate", "df", "zs", "ps",
                                                             "px", "dc", "tc", "lc", "sr"}));
  vesk::rate = 1;
  acoustic::thevenin_source got;
  source_file_values v;
  ASSERT_EQ(read_source_thev(out, got, thev_values_max, &v), 64);
  EXPECT_EQ(vesk::rate, 32000);
  EXPECT_EQ(got.zs, src.zs);
  EXPECT_EQ(got.ps, src.ps);
  EXPECT_EQ(got.px, src.px);
  EXPECT_EQ(v.df, 32000.0 / 256);
  EXPECT_EQ(v.dc, 0.8);
  EXPECT_EQ(v.tc, 25.0);
  EXPECT_EQ(v.lc, (std::vector<float>{2.5f, 3.25f, 4.0f}));
  // The capacity is counted in values, not bins, so a source of 64 bins needs room for 65.
  EXPECT_EQ(read_source_thev(out, got, 64, &v), 0);  // 65 values do not fit 64
  acoustic::spectrum z, p;
  // The load reader takes a source file too: it then delivers the source's impedance and pressure
  // as z and p, again with one value more than the bins it returns.
  ASSERT_EQ(read_load_thev(out, z, p, thev_values_max), 64);
  EXPECT_EQ(z, src.zs);
  EXPECT_EQ(p, src.ps);

  // A load file has no extra value at the end: of the 65 values handed over the first 64 are
  // stored, and 64 is both the count returned and the length read back. The second argument is the
  // name of the source file, not an output.
  ASSERT_EQ(write_load_thev("26C03H00.CAL", out, src.zs, src.ps, src.px, 64), 0);
  EXPECT_EQ(vt::record_names("26C03H00.THL"),
            (std::vector<std::string>{"LD_THV", "rate", "df", "zl", "pl", "pr", "tsf"}));
  ASSERT_EQ(read_load_thev("26C03H00.THL", z, p, thev_values_max), 64);
  EXPECT_EQ(z, acoustic::spectrum(src.zs.begin(), src.zs.begin() + 64));
  EXPECT_EQ(p, acoustic::spectrum(src.ps.begin(), src.ps.begin() + 64));
  EXPECT_EQ(read_load_thev("26C03H00.THL", z, p, 63), 0);

  // Written again with fewer bins, the file holds nothing of the longer one.
  ASSERT_EQ(write_source_thev("26C03P00.CAL", out, src, 8, 0.8, 25.0, {2.5}, {}), 0);
  ASSERT_EQ(read_source_thev(out, got, thev_values_max), 8);
  std::FILE* f = std::fopen(out, "rb");
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fclose(f);
  // Each record is 20 header bytes, the name with its zero and the data: "SRC_THV", "rate",
  // "df", three spectra of 9 complex doubles, "dc", "tc", one length, "sr".
  EXPECT_EQ(size, 30 + 33 + 31 + 3 * 167 + 2 * 31 + 27 + 39);
}

TEST_F(CalFiles, ForeignAndDamagedTheveninFilesAreRefused) {
  const acoustic::thevenin_source src = test_source(16);
  char out[thev_name_size];
  ASSERT_EQ(write_source_thev("good.CAL", out, src, 16, 0.8, 25, {3.0, 4.0}, {}), 0);
  const std::string good = vt::read_file("good.THS");
  // Flattens a spectrum to real, imaginary, real, imaginary and so on in single precision, the
  // layout handed to mat_write_complex. The temporary vector lives until the end of the call that
  // uses its data.
  auto pairs = [](const acoustic::spectrum& s) {
    std::vector<float> v;
    for (const auto& c : s) {
      v.push_back(static_cast<float>(c.real()));
      v.push_back(static_cast<float>(c.imag()));
    }
    return v;
  };
  {
    // The emission averager's source and load files, in their own record order.
    std::FILE* f = std::fopen("kivo.THS", "wb");
    mat_write_int16(f, "SRC_THV", 16);
    mat_write_double(f, "rate", 48000);
    mat_write_double(f, "df", 48000.0 / 32);
    mat_write_double(f, "dc", 0.8);
    mat_write_double(f, "tc", 25);
    for (const char* n : {"zs1", "zs2", "ps1", "ps2", "px1", "px2"})
      mat_write_complex(f, n, pairs(src.zs).data(), 17);
    std::fclose(f);
    f = std::fopen("kivo.THL", "wb");
    mat_write_int16(f, "LD_THV", 17);
    mat_write_double(f, "rate", 48000);
    mat_write_double(f, "df", 48000.0 / 32);
    for (const char* n : {"z0", "zl1", "pl1", "pr1", "zl2", "pl2", "pr2"})
      mat_write_complex(f, n, pairs(src.zs).data(), 17);
    std::fclose(f);
  }
  vt::write_file("cut.THS", good.substr(0, good.size() / 2));
  std::string bad_count = good;  // "SRC_THV" says 17 bins where the spectra hold 17 values
  // The low byte of the 16-bit count at 20 + 8 = 28 goes from 16 to 17. The file is otherwise
  // intact, but 17 bins ask for 18 values, so the reader must compare the count with the length of
  // the spectra.
  bad_count[28] = 17;  // the value after the 20-byte header and "SRC_THV"
  vt::write_file("count.THS", bad_count);
  vt::write_file("text.THS", "SRC_THV 16\n");
  mkfifo("pipe.THS", 0600);
  for (const char* path : {"kivo.THS", "kivo.THL", "cut.THS", "count.THS", "text.THS",
                           "pipe.THS", "missing.THS"}) {
    vesk::rate = 1234;
    // The outputs start with known contents, and both readers are tried on each path. After a
    // refusal the rate, the source and the single value in z must still be there, so a reader may
    // hand over its results only once the whole file has proved good.
    acoustic::thevenin_source got = src;
    acoustic::spectrum z{{1, 1}}, p;
    EXPECT_EQ(read_source_thev(path, got, thev_values_max), 0) << path;
    EXPECT_EQ(read_load_thev(path, z, p, thev_values_max), 0) << path;
    EXPECT_EQ(vesk::rate, 1234) << path;
    EXPECT_EQ(got.zs, src.zs) << path;
    EXPECT_EQ(z.size(), 1u) << path;
  }
}

// The old file must survive any failed write, so the new contents cannot be written over it
// directly.
TEST_F(CalFiles, AFailingThevWriteLeavesTheOldFile) {
  const acoustic::thevenin_source src = test_source(300);
  char out[thev_name_size];
  ASSERT_EQ(write_source_thev("x.CAL", out, src, 8, 0.8, 25, {3.0}, {}), 0);
  ASSERT_EQ(write_load_thev("x.CAL", "x.THS", src.zs, src.ps, src.px, 8), 0);
  const std::string old_ths = vt::read_file("x.THS"), old_thl = vt::read_file("x.THL");
  {
    // 4096 bytes hold the records of 8 bins but not those of 300, where a single spectrum of 301
    // complex doubles already takes 4816 bytes.
    vt::full_disk full(4096);
    EXPECT_EQ(write_source_thev("x.CAL", out, src, 300, 0.8, 25, {3.0}, {}), 1);
    EXPECT_EQ(write_load_thev("x.CAL", "x.THS", src.zs, src.ps, src.px, 300), 1);
  }
  EXPECT_EQ(vt::read_file("x.THS"), old_ths);
  EXPECT_EQ(vt::read_file("x.THL"), old_thl);
  // The exact list of files also shows that a failed write leaves no partial or temporary file in
  // the folder.
  EXPECT_EQ(vt::folder_files(dir), (std::vector<std::string>{"x.THL", "x.THS"}));
  {
    // Permissions do not stop a privileged user, so the helper reports whether the folder really
    // became read-only, and the test is skipped where it did not.
    vt::read_only_folder ro(dir);
    if (!ro.ok()) GTEST_SKIP() << "no way to make a folder read-only here";
    EXPECT_EQ(write_source_thev("x.CAL", out, src, 20, 0.8, 25, {3.0}, {}), 1);
  }
  EXPECT_EQ(vt::read_file("x.THS"), old_ths);
  // A name that does not fit the Info dialog's field is not made.
  EXPECT_EQ(write_source_thev((std::string(40, 'p') + ".CAL").c_str(), out, src, 8, 0.8, 25,
                              {3.0}, {}),
            1);
}

// The name runs from the first character to the first blank or line end, and its length is the
// result. A leading blank gives an empty name and so 0. The longest name accepted has 41
// characters, and when the result is 0 the caller's buffer keeps its old text.
TEST_F(CalFiles, ProbeFnfNamesTheSource) {
  struct {
    std::string text;
    int length;
    std::string name;
  } cases[] = {
      {"26C03P00.THS\n", 12, "26C03P00.THS"},
      {"26C03P00.THS   and a remark\n", 12, "26C03P00.THS"},
      {"26C03P00.THS\r\n", 12, "26C03P00.THS"},
      {"26C03P00.THS", 12, "26C03P00.THS"},
      {std::string(41, 'a') + "\n", 41, std::string(41, 'a')},
      {std::string(42, 'a') + "\n", 0, "before"},  // cut, it would name another file
      {std::string(300, 'a') + "\n", 0, "before"},
      {" lead.THS\n", 0, "before"},
      {"", 0, "before"},
  };
  for (const auto& c : cases) {
    vt::write_file(probe_fnf_name, c.text);
    char name[thev_name_size] = "before";
    EXPECT_EQ(read_probe_fnf(name), c.length) << c.text;
    EXPECT_EQ(std::string(name), c.name) << c.text;
  }
}

TEST_F(CalFiles, AMissingProbeFnfIsReportedOncePerRun) {
  // The flag lasts for the whole run, so an earlier test may have set it. Without this line the
  // message might not appear and the outcome would depend on the order of the tests.
  probe_fnf_notice_shown = false;
  with_keys("|x", [] {
    char name[thev_name_size] = "";
    EXPECT_EQ(read_probe_fnf(name), 0);
  });
  EXPECT_TRUE(seen("Can't open Thevenin source file-name file"));
  // Later calls show nothing: the key typed after them is still there.
  fwt::post_char('z');
  char name[thev_name_size] = "";
  EXPECT_EQ(read_probe_fnf(name), 0);
  EXPECT_EQ(read_probe_fnf(name), 0);
  int e = 0;
  // A poll may return 0 before the key comes through, so several are allowed. The limit makes a
  // key that was swallowed by a message box end in a failed comparison instead of an endless loop.
  for (int i = 0; i < 20 && e == 0; ++i) e = poll_event();
  EXPECT_EQ(e, 'z');
  post_event(0);
}

// Three answers to the offer: refused, accepted, and accepted where the file cannot be written.
// The result is 1 just for the second, and in the other two the file keeps the name it had.
TEST_F(CalFiles, OfferingTheSourceWritesProbeFnf) {
  vt::write_file(probe_fnf_name, "old.THS\n");
  with_keys("n", [] { EXPECT_EQ(offer_probe_fnf("new.THS"), 0); });
  EXPECT_EQ(vt::read_file(probe_fnf_name), "old.THS\n");
  with_keys("|y", [] { EXPECT_EQ(offer_probe_fnf("new.THS"), 1); });
  EXPECT_TRUE(seen("for 'load impedance' calculations?"));
  EXPECT_EQ(vt::read_file(probe_fnf_name), "new.THS\n");
  {
    vt::read_only_folder ro(dir);
    if (!ro.ok()) GTEST_SKIP() << "no way to make a folder read-only here";
    with_keys("y|x", [] { EXPECT_EQ(offer_probe_fnf("third.THS"), 0); });
  }
  EXPECT_TRUE(seen("Can't write the file"));
  EXPECT_EQ(vt::read_file(probe_fnf_name), "new.THS\n");
}

// The two steps together: the name is read from probe.fnf and the file of that name is then loaded
// into loaded_source. The return value is the number of bins, or 0 if the source cannot be read.
TEST_F(CalFiles, LoadingTheSourceNamedInProbeFnf) {
  const acoustic::thevenin_source src = test_source(128);
  char out[thev_name_size];
  ASSERT_EQ(write_source_thev("26C03P01.CAL", out, src, 128, 0.8, 25, {3.0, 4.0}, {}), 0);
  vt::write_file(probe_fnf_name, "26C03P01.THS\n");
  EXPECT_EQ(load_thevenin_source(), 128);
  EXPECT_STREQ(thevenin_source_name, "26C03P01.THS");
  EXPECT_EQ(loaded_source.ps, src.ps);
  // With Debug On a source that cannot be read is reported.
  vt::write_file(probe_fnf_name, "none.THS\n");
  debug_output.at = 1;
  with_keys("|x", [] { EXPECT_EQ(load_thevenin_source(), 0); });
  EXPECT_TRUE(seen("Error reading Thevenin source file"));
}

TEST_F(CalFiles, TextTablesOfSourceAndLoad) {
  acoustic::thevenin_source src = test_source(8);
  src.ps[2] = 0;  // a zero magnitude shows as the floor
  ASSERT_EQ(write_source_table("26C03P00.THS", src, 8, 125.0), 1);
  const std::string thev = vt::read_file("thev.dat");
  std::istringstream lines(thev);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_EQ(all.size(), 2u + 7u);  // bins 1 .. n - 1
  EXPECT_EQ(all[0], "; 26C03P00.THS");
  EXPECT_EQ(all[1], ";   f     |Ps|     Ps<    |Zs|     Zs<");
  char want[128];
  std::snprintf(want, sizeof want, "%6.0f %7.1f %7.1f %7.1f %7.1f", 250.0, -800.0, 0.0,
                20 * std::log10(std::hypot(102.0, -2.0)),
                std::atan2(-2.0, 102.0) * 180 / std::numbers::pi);
  // Index 3 is bin 2, after two heading lines and bin 1, at 2 * 125 = 250 Hz. Its pressure was set
  // to zero, hence -800 dB at 0 degrees, and its impedance 102 - 2i shows as about 40.2 dB at -1.1
  // degrees.
  EXPECT_EQ(all[3], want);

  acoustic::tube t;
  ASSERT_EQ(write_load_table("26C03H00.THL", src.zs, src.ps, src, 8, 125.0, 6.04, t), 1);
  const std::string load = vt::read_file("load.dat");
  // The inner find locates the end of the first line and the outer one the end of the second, so
  // the comparison covers exactly these two heading lines.
  EXPECT_EQ(load.substr(0, load.find('\n', load.find('\n') + 1) + 1),
            "; 26C03H00.THL\n; lentst =   6.04\n");
  EXPECT_NE(load.find(";    f    |Zl|     Zl<     Gl     |Pl|     Pl<    |Ps|     Ps<    "
                      "|Zs|     Zs<    |Zt|     Zt<\n"),
            std::string::npos);
}

}  // namespace
