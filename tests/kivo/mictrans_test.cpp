// The microphone transfer from text tables and container files, its lookups and
// "mptrans.txt", and the message box for files that cannot be used (the test answers it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "dsp/container.h"
#include "fw_harness.h"
#include "kivo/layout.h"
#include "kivo/mictrans.h"
#include "kivo/measure.h"
#include "kivo/startup.h"
#include "kivo_test_util.h"

namespace {

// Loads microphone transfers through kivo::set_mic_transfer from files written into a temporary
// directory, then checks the result through mic_lookup, mic_table, the sensitivity records and
// mptrans.txt. The fixture sets a known record length, sample rate and flat sensitivity of 0.05,
// and the expected numbers are worked out from these. Files are named relative to the working
// directory, so the fixture must change into its own directory before a test writes one. An
// unusable file makes the program wait in a message box; the test posts the answering key
// beforehand and collects the screen texts through a key hook.
constexpr double kTwoPi = 6.283185307179586;

// Emptied by SetUp and again before each unusable file is loaded; otherwise an earlier message
// could satisfy a later check.
std::vector<std::string> seen;  // screen texts while the program waited for the key

// The event is handed back unchanged, so recording does not take away the key that answers the
// box.
int record_screen(int event) {
  for (const std::string& t : fwt::screen_texts()) seen.push_back(t);
  return event;
}

// The text must lie within one drawn string; a phrase spread over two of them is not found.
bool was_shown(const std::string& text) {
  for (const std::string& t : seen)
    if (t.find(text) != std::string::npos) return true;
  return false;
}

class MicTransfer : public fwt::Fixture {
 protected:
  void SetUp() override {
    fwt::Fixture::SetUp();
    kt::startup_values().restore();
    get_screen_size(&kivo::screen_width, &kivo::screen_height);
    dir = kt::make_temp_dir();
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    old_dir = here;
    // Must come before any load, because mptrans.txt is looked for in the current directory too.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    saved_npts = kivo::npts;
    saved_rate = kivo::sample_rate;
    // 2048 samples at 32000 Hz give 1024 table rows, 32000 / 2048 = 15.625 Hz apart.
    kivo::npts = 2048;
    kivo::sample_rate = 32000;
    kivo::io_sensitivities.MP_sensitivity = 0.05f;
    kivo::work_sensitivities = kivo::io_sensitivities;
    kivo::set_mic_transfer("");
    seen.clear();
  }
  void TearDown() override {
    set_key_hook(nullptr);
    kivo::set_mic_transfer("");
    kivo::npts = saved_npts;
    kivo::sample_rate = saved_rate;
    // The process must be out of the temporary directory before it is removed, or later tests
    // would start in a directory that no longer exists.
    EXPECT_EQ(chdir(old_dir.c_str()), 0);
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    kt::startup_values().restore();
    fwt::Fixture::TearDown();
  }
  static double lookup(double f, double* phase = nullptr) {
    // The phase is in radians. It starts at -1, which no test expects, so a lookup that left it
    // unset would show.
    float p = -1;
    const double m = kivo::mic_lookup(f, &p);
    if (phase) *phase = p;
    return m;
  }
  std::string dir, old_dir;
  int saved_npts = 0, saved_rate = 0;
};

// A container of the named matrices, written with the container's writers.
struct container {
  std::FILE* f;
  explicit container(const std::string& path) : f(std::fopen(path.c_str(), "wb")) {}
  // Closing flushes the file. A container built as a temporary is closed at the end of its
  // statement, so the load on the next line reads it whole.
  ~container() { std::fclose(f); }
  // Returning the object lets calls be chained; the matrices stand in the file in the order of the
  // calls.
  container& floats(const char* name, const std::vector<float>& v) {
    mat_write_matrix(f, name, v.data(), static_cast<int>(v.size()), mat_float, mat_numeric, 0);
    return *this;
  }
  container& number(const char* name, double v) {
    mat_write_double(f, name, v);
    return *this;
  }
};

// The caller keeps "at" below m, since the index is not checked. The spectrum of such an impulse
// has magnitude a at every frequency, and a phase that falls with frequency in proportion to "at".
std::vector<float> impulse(int m, int at, float a) {
  std::vector<float> v(m, 0.0f);
  v[at] = a;
  return v;
}

TEST_F(MicTransfer, APlainNumberClearsTheTable) {
  kt::write_file("mic.txt", "1000 0.02 0\n");
  kivo::set_mic_transfer("mic.txt");
  ASSERT_EQ(kivo::mic_table.n, 1024);
  // The table load wrote this file. With it removed, its absence further down shows that a plain
  // number writes none.
  std::remove("mptrans.txt");
  kivo::set_mic_transfer("0.05");
  EXPECT_EQ(kivo::mic_table.n, 0);
  EXPECT_FALSE(kt::exists("mptrans.txt"));
  double phase;
  EXPECT_FLOAT_EQ(lookup(3000, &phase), 0.05f);
  EXPECT_EQ(phase, 0.0);
  EXPECT_STREQ(kivo::work_sensitivities.MP_transfer, "0.05");
  // A text that is no positive number leaves the sensitivity as it was.
  kivo::set_mic_transfer("no such file");
  EXPECT_FLOAT_EQ(kivo::work_sensitivities.MP_sensitivity, 0.05f);
  EXPECT_STREQ(kivo::work_sensitivities.MP_transfer, "0.05");
}

TEST_F(MicTransfer, TextTableHoldsItsEndsAndInterpolatesBetween) {
  // Columns are frequency in Hz, magnitude and phase in cycles. The rows also try a comment line,
  // a leading blank and a tab as separator.
  kt::write_file("mic.txt", "; microphone\n1000 0.02 0.1\n 2000\t0.06 0.3\n");
  kivo::set_mic_transfer("mic.txt");
  ASSERT_EQ(kivo::mic_table.n, 1024);
  EXPECT_FLOAT_EQ(kivo::mic_table.df, 15.625f);
  double phase;
  EXPECT_NEAR(lookup(500, &phase), 0.02, 1e-7);
  EXPECT_NEAR(phase, 0.1 * kTwoPi, 1e-6);
  EXPECT_NEAR(lookup(2500, &phase), 0.06, 1e-7);
  EXPECT_NEAR(phase, 0.3 * kTwoPi, 1e-6);
  // Half-way between the rows: (0.02 + 0.06) / 2 = 0.04, and (0.1 + 0.3) / 2 = 0.2 cycles.
  EXPECT_NEAR(lookup(1500, &phase), 0.04, 1e-7);
  EXPECT_NEAR(phase, 0.2 * kTwoPi, 1e-6);
  // Frequencies below 0 or beyond the table take the value at the nearer end.
  EXPECT_NEAR(lookup(-5), 0.02, 1e-7);
  EXPECT_NEAR(lookup(40000), 0.06, 1e-7);
}

// Without the row made by the leading line end, 500 Hz would hold the first magnitude, 0.02, as in
// the test above.
TEST_F(MicTransfer, BlankLineIsARowAtZero) {
  kt::write_file("mic.txt", "\n1000 0.02 0\n2000 0.06 0\n");
  kivo::set_mic_transfer("mic.txt");
  // Row 0 is (0, 0, 0): 500 Hz lies half-way to the 1000-Hz row.
  EXPECT_NEAR(lookup(500), 0.01, 1e-7);
  // At 0 Hz the row's zero magnitude gives way to the flat sensitivity.
  EXPECT_FLOAT_EQ(lookup(0), 0.05f);
}

TEST_F(MicTransfer, MptransHoldsTheTableInCycles) {
  kt::write_file("mic.txt", "0 0.02 0.25\n");
  kivo::set_mic_transfer("mic.txt");
  // The table in memory holds radians: 0.25 cycles is about 1.571. The file shows cycles again.
  EXPECT_NEAR(kivo::mic_table.phase[10], kTwoPi / 4, 1e-6);
  const std::string text = kt::read_file("mptrans.txt");
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  ASSERT_EQ(lines.size(), 5u + 1023u);  // row 0 (DC) is not written
  EXPECT_EQ(lines[0], "; mptrans.txt");
  EXPECT_EQ(lines[1], "; rate = 32000 (Hz)");
  EXPECT_EQ(lines[2], "; MP_transfer = mic.txt");
  // This is the flat sensitivity, not the 0.02 of the table.
  EXPECT_EQ(lines[3], "; MP_sensitivity = 0.050");
  EXPECT_EQ(lines[4], ";    f     mg     ph");
  // Row 1 lies at 15.625 Hz and prints as 16; the last row, 1023 x 15.625 = 15984.375 Hz, prints
  // as 15984.
  EXPECT_EQ(lines[5], "     16  0.0200  0.250");
  EXPECT_EQ(lines.back(), "  15984  0.0200  0.250");
}

TEST_F(MicTransfer, LongNamesKeepTheirFirst41Characters) {
  const std::string name(45, 'm');
  kt::write_file(name, "0 0.02 0\n");
  kivo::set_mic_transfer(name.c_str());
  EXPECT_EQ(std::string(kivo::work_sensitivities.MP_transfer), name.substr(0, 41));
}

TEST_F(MicTransfer, ContainerImpulseResponseGivesItsSpectrum) {
  // A delta of 1.5 at t = 0: a flat 1.5 x sens_mp, phase 0.
  container("mic.mat").number("fmax", 16000).floats("resp", impulse(256, 0, 1.5f)).number("sens_mp", 0.02);
  kivo::set_mic_transfer("mic.mat");
  ASSERT_EQ(kivo::mic_table.n, 1024);
  double phase;
  EXPECT_NEAR(lookup(1000, &phase), 0.03, 1e-7);
  EXPECT_NEAR(phase, 0.0, 1e-7);
  // The file's own sens_mp replaces the setting, so the next load would be scaled by 0.02 if the
  // test did not set 0.05 again.
  EXPECT_FLOAT_EQ(kivo::io_sensitivities.MP_sensitivity, 0.02f);  // until the program ends
  EXPECT_STREQ(kivo::work_sensitivities.MP_transfer, "mic.mat");
  // A delay of one sample of 32 kHz: phase -2 pi f / 32000.
  kivo::io_sensitivities.MP_sensitivity = 0.05f;
  // This file has no sens_mp, and its matrices come in the other order than in mic.mat.
  container("delay.mat").floats("resp", impulse(64, 1, 1.0f)).number("fmax", 16000);
  kivo::set_mic_transfer("delay.mat");
  EXPECT_NEAR(lookup(4000, &phase), 0.05, 1e-6);  // [SYSTEM] MP_sensitivity scales it
  // -2 pi x 4000 / 32000 is -pi / 4, about -0.785.
  EXPECT_NEAR(phase, -kTwoPi * 4000 / 32000, 1e-5);
  EXPECT_FLOAT_EQ(kivo::io_sensitivities.MP_sensitivity, 0.05f);
}

// Files that cannot be used: a message box says why, the flat sensitivity stays, and the
// program goes on.
TEST_F(MicTransfer, UnusableFilesGiveAMessage) {
  struct Case {
    const char* what;
    // Each writer leaves its file under the name "f", which the loop below loads. The lambdas
    // capture nothing, so they convert to plain function pointers.
    void (*write)();
    const char* reason;
  } cases[] = {
      {"short", [] {
         container("f").floats("resp", impulse(256, 0, 1)).number("fmax", 16000);
         std::string bytes = kt::read_file("f");
         // The last 300 bytes are the 33 of fmax and 267 of the samples of "resp", so the file
         // ends inside a matrix.
         kt::write_file("f", bytes.substr(0, bytes.size() - 300));
       }, "damaged or incomplete"},
      {"size claimed beyond the file", [] {
         // fmax goes first here so that the header of "resp" starts at a fixed offset.
         container("f").number("fmax", 16000).floats("resp", impulse(256, 0, 1));
         std::string bytes = kt::read_file("f");
         const int32_t rows = 1 << 28;  // the header of "resp" follows the 33 bytes of fmax
         // The row count is the second 4-byte field of the header. It now claims 2^28 floats, 1
         // GiB, where 1024 bytes follow.
         bytes.replace(33 + 4, 4, reinterpret_cast<const char*>(&rows), 4);
         kt::write_file("f", bytes);
       }, "damaged or incomplete"},
      {"oversized", [] { container("f").floats("resp", impulse(131072, 0, 1)).number("fmax", 16000); },
       "more than 65536"},
      {"no power of two", [] { container("f").floats("resp", impulse(1000, 0, 1)).number("fmax", 16000); },
       "no power of two"},
      {"one sample", [] { container("f").floats("resp", impulse(1, 0, 1)).number("fmax", 16000); },
       "too few"},
      {"no resp", [] { container("f").number("fmax", 16000); }, "no impulse response"},
      {"no fmax", [] { container("f").floats("resp", impulse(64, 0, 1)); }, "no frequency span"},
      {"fmax zero", [] { container("f").floats("resp", impulse(64, 0, 1)).number("fmax", 0); },
       "\"fmax\" that is no positive number"},
      {"resp of doubles", [] {
         // A named object, because the matrix of doubles is written straight to its FILE; the file
         // closes as the lambda ends.
         container c("f");
         std::vector<double> d(64, 1.0);
         mat_write_matrix(c.f, "resp", d.data(), 64, mat_double, mat_numeric, 0);
         c.number("fmax", 16000);
       }, "no vector of floats"},
      {"garbage", [] {
         // The fixed seed gives the same bytes on every run.
         std::mt19937 gen(99);
         std::string bytes(3000, 0);
         for (char& b : bytes) b = static_cast<char>(gen());
         kt::write_file("f", bytes);
       }, "no table rows"},
      {"comments only", [] { kt::write_file("f", "; nothing\n;\n"); }, "no table rows"},
      {"too many rows", [] {
         std::string t;
         // 32768 rows is one more than the limit.
         for (int i = 0; i < 32768; ++i) t += "1000 0.05 0\n";
         kt::write_file("f", t);
       }, "more than 32767"},
      {"not finite", [] { kt::write_file("f", "1000 0.05 0\n2000 nan 0\n"); }, "not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kt::write_file("good.txt", "1000 0.02 0\n");
    // A good table is loaded first, so an empty table afterwards shows that the failed load
    // cleared it.
    kivo::set_mic_transfer("good.txt");
    ASSERT_GT(kivo::mic_table.n, 0);
    c.write();
    seen.clear();
    set_key_hook(record_screen);
    // The key must be queued before the load, which waits in the message box until it is answered.
    fwt::post_char(' ');
    kivo::set_mic_transfer("f");
    set_key_hook(nullptr);
    EXPECT_TRUE(was_shown("Microphone transfer file")) << "no message box";
    EXPECT_TRUE(was_shown(c.reason)) << "the reason is not shown";
    EXPECT_EQ(poll_event(), 0);  // the key answered the box
    EXPECT_EQ(kivo::mic_table.n, 0);
    // 0.05 is the flat sensitivity; a leftover of the good table would give 0.02.
    EXPECT_FLOAT_EQ(lookup(1000), 0.05f);
  }
}

}  // namespace
