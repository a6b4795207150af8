/*
 * Turns a microphone description into magnitude and phase rows on the FFT bins and answers lookups
 * from them. set_mic_transfer tries the text as a container file, then as a text table, then as a
 * number; both file readers end in mic_table_fill, which resamples what they read. An empty reason
 * string after a reader returns 0 means that the file was not of its kind, so the next one may
 * try. The bins follow npts and sample_rate, so these must be set before the table is built, and
 * the table rebuilt when they change.
 */
#include "kivo/mictrans.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/container.h"
#include "dsp/fft.h"
#include "dsp/file_names.h"
#include "framework/menu.h"
#include "kivo/settings.h"
#include "kivo/measure.h"
#include "kivo/startup.h"

namespace kivo {

mic_transfer_table mic_table;

namespace {

constexpr double two_pi = 6.283185307179586;

std::string problem;   // why the last file could not be used
// Handed from mic_resp_size to mic_resp_read, which takes it and sets it to 0; a second read
// without a new sizing sees m = 0 and is refused.
int pending_resp = 0;  // samples of "resp" found by mic_resp_size

void set_problem(const char* format, long long value = 0) {
  char text[120];
  std::snprintf(text, sizeof text, format, value);
  problem = text;
}

// Resetting the whole record clears n with the pointers, so mic_lookup goes back to the flat value
// and a repeated call frees only nulls.
void free_table() {
  std::free(mic_table.magnitude);
  std::free(mic_table.phase);
  mic_table = mic_transfer_table{};
}

int element_size(int p) {
  switch (p) {
    case mat_double: return 8;
    case mat_float: return 4;
    case mat_int32: return 4;
    case mat_int16: return 2;
    default: return 0;
  }
}

// One matrix of a container: where it starts, what it is, how much data follows.
struct matrix_info {
  long start = 0;
  unsigned char parts[4] = {};
  mat_header header{};
  int64_t count = 0;
  char name[mat_name_max] = "";
};

// scan_end is a stop exactly at the file's end. scan_no_header on the first matrix means no
// container at all; on a later one it counts as damage.
enum scan_result { scan_end, scan_ok, scan_damaged, scan_no_header };

// Reads the header at the current position and steps over the data, refusing a matrix
// whose data would run past the end of the file.
scan_result next_matrix(std::FILE* f, long file_size, matrix_info& m) {
  m.start = std::ftell(f);
  if (m.start == file_size) return scan_end;
  if (mat_read_header(f, m.parts, &m.header, m.name) == 0) return scan_no_header;
  const mat_header& h = m.header;
  const int size = element_size(m.parts[2]);
  if (size == 0 || h.mrows < 0 || h.ncols < 0 || (h.imagf != 0 && h.imagf != 1))
    return scan_damaged;
  m.count = static_cast<int64_t>(h.mrows) * h.ncols;
  // Each element takes at least a byte: more elements than the file has bytes is damage
  // (and keeps the byte count below from overflowing).
  if (m.count > static_cast<int64_t>(file_size)) return scan_damaged;
  // A complex matrix stores a second block of the same size, so 100 complex doubles take 1600
  // bytes.
  const int64_t bytes = m.count * size * (h.imagf ? 2 : 1);
  const long data = std::ftell(f);
  if (data < 0 || bytes > static_cast<int64_t>(file_size) - data) return scan_damaged;
  if (std::fseek(f, static_cast<long>(data + bytes), SEEK_SET) != 0) return scan_damaged;
  return scan_ok;
}

long file_size_of(std::FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  const long size = std::ftell(f);
  std::rewind(f);
  return size;
}

bool real_double(const matrix_info& m) {
  return m.parts[0] == 0 && m.parts[2] == mat_double && m.parts[3] == mat_numeric &&
         m.header.imagf == 0 && m.count >= 1;
}

}  // namespace

const char* mic_transfer_problem() { return problem.c_str(); }

// First pass: it checks the matrices' headers and reads none of their data. The caller clears the
// reason beforehand, because the final test takes any reason left over as a refusal of this file.
std::FILE* mic_resp_size(const char* path, int* m) {
  *m = 0;
  pending_resp = 0;
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return nullptr;
  const long size = file_size_of(f);
  matrix_info info;
  // A file whose first bytes are no matrix header is no container (a text table, say).
  scan_result r = size < 0 ? scan_no_header : next_matrix(f, size, info);
  // The reason stays empty here, which lets set_mic_transfer go on to read the file as a text
  // table.
  if (r == scan_no_header || r == scan_end) {
    std::fclose(f);
    return nullptr;
  }
  bool have_resp = false, have_fmax = false;
  matrix_info resp;
  for (; r == scan_ok; r = next_matrix(f, size, info)) {
    if (!have_resp && std::strcmp(info.name, "resp") == 0) {
      have_resp = true;
      resp = info;
    } else if (std::strcmp(info.name, "fmax") == 0) {
      if (!real_double(info)) set_problem("has an \"fmax\" that is no number.");
      have_fmax = true;
    } else if (std::strcmp(info.name, "sens_mp") == 0 && !real_double(info)) {
      set_problem("has a \"sens_mp\" that is no number.");
    }
  }
  if (r != scan_end) {
    set_problem("is damaged or incomplete.");
  } else if (!have_resp) {
    set_problem("holds no impulse response \"resp\".");
  } else if (resp.parts[0] != 0 || resp.parts[2] != mat_float || resp.parts[3] != mat_numeric ||
             resp.header.imagf != 0 || (resp.header.mrows != 1 && resp.header.ncols != 1)) {
    set_problem("has a \"resp\" that is no vector of floats.");
  } else if (resp.count < 2) {
    set_problem("has a \"resp\" of %lld samples, too few.", resp.count);
  } else if (resp.count > mic_resp_max) {
    set_problem("has a \"resp\" of %lld samples, more than 65536.", resp.count);
  } else if ((resp.count & (resp.count - 1)) != 0) {
    // A power of two shares no bit with the number below it: 1024 & 1023 is 0, while 1000 & 999 is
    // 992.
    set_problem("has a \"resp\" of %lld samples, no power of two.", resp.count);
  } else if (!have_fmax) {
    set_problem("holds no frequency span \"fmax\".");
  }
  if (!problem.empty()) {
    std::fclose(f);
    return nullptr;
  }
  std::rewind(f);
  *m = pending_resp = static_cast<int>(resp.count);
  return f;
}

int mic_resp_read(std::FILE* f, float* freq, float* mag, float* phase) {
  const int m = pending_resp;
  pending_resp = 0;
  if (!f) return 0;
  const long size = file_size_of(f);
  // The transform works in place and leaves m / 2 + 1 complex values, two floats more than the m
  // samples: 1024 samples need 1026 floats.
  std::vector<float> resp(m >= 2 ? static_cast<size_t>(m) + 2 : 0);
  double fmax = 0, sens = io_sensitivities.MP_sensitivity;
  bool have_resp = false, have_fmax = false, have_sens = false, damaged = m < 2 || size < 0;
  matrix_info info;
  char name[mat_name_max];
  for (scan_result r; !damaged && (r = next_matrix(f, size, info)) != scan_end;) {
    if (r != scan_ok) {
      damaged = true;
      break;
    }
    // The read functions start from a matrix's header, so the file goes back to info.start; the
    // saved position then brings the loop to the next matrix, whatever was read.
    const long next = std::ftell(f);
    std::fseek(f, info.start, SEEK_SET);
    if (!have_resp && std::strcmp(info.name, "resp") == 0) {
      // The size found by the first pass bounds what is read (the file may have changed).
      have_resp = mat_read_float(f, name, resp.data(), m) == m && info.count == m;
      damaged = !have_resp;
    } else if (std::strcmp(info.name, "fmax") == 0) {
      have_fmax = mat_read_double(f, name, &fmax, 1) == 1;
    } else if (std::strcmp(info.name, "sens_mp") == 0) {
      have_sens = mat_read_double(f, name, &sens, 1) == 1;
    }
    std::fseek(f, next, SEEK_SET);
  }
  std::fclose(f);
  if (damaged || !have_resp || !have_fmax) {
    set_problem("is damaged or incomplete.");
    return 0;
  }
  if (!std::isfinite(fmax) || fmax <= 0) {
    set_problem("has an \"fmax\" that is no positive number.");
    return 0;
  }
  if (!std::isfinite(sens) || sens <= 0) {
    set_problem("has a \"sens_mp\" that is no positive number.");
    return 0;
  }
  for (int i = 0; i < m; ++i)
    if (!std::isfinite(resp[i])) {
      set_problem("holds numbers that are not finite.");
      return 0;
    }
  // Stored after the checks, so a refused file leaves the setting as it was.
  if (have_sens) io_sensitivities.MP_sensitivity = static_cast<float>(sens);
  fast(resp.data(), m);
  const int half = m / 2;
  for (int i = 0; i <= half; ++i) {
    const double re = resp[2 * i], im = resp[2 * i + 1];
    // Bin m / 2 lies at fmax: with m = 1024 and fmax = 24000, bin 1 is 46.875 Hz and bin 512 is
    // 24000 Hz.
    freq[i] = static_cast<float>(i * fmax / half);
    mag[i] = static_cast<float>(std::hypot(re, im) * sens);
    phase[i] = static_cast<float>(std::atan2(im, re));
  }
  return m;
}

int mic_from_mat(const char* path) {
  problem.clear();
  int m = 0;
  std::FILE* f = mic_resp_size(path, &m);
  if (!f) return 0;
  const int rows = m / 2 + 1;
  std::vector<float> freq(rows), mag(rows), phase(rows);
  if (mic_resp_read(f, freq.data(), mag.data(), phase.data()) != m) return 0;
  mic_table_fill(rows, freq.data(), mag.data(), phase.data());
  return rows;
}

int mic_from_text(const char* path) {
  problem.clear();
  std::FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char line[line_size];
  auto is_row = [&line] {
    const unsigned char c = static_cast<unsigned char>(line[0]);
    return c != ';' && c != 0 && c < 128;
  };
  long rows = 0;
  while (std::fgets(line, sizeof line, f))
    if (is_row()) ++rows;
  if (rows > mic_rows_max) {
    std::fclose(f);
    set_problem("has more than 32767 table rows.");
    return 0;
  }
  std::rewind(f);
  // The second pass reads at most the rows the first one counted.
  std::vector<float> freq(rows), mag(rows), phase(rows);
  int n = 0, usable = 0;
  bool finite = true;
  while (n < rows && std::fgets(line, sizeof line, f)) {
    if (!is_row()) continue;
    float r[3] = {0, 0, 0};
    if (std::sscanf(line, " %f %f %f", &r[0], &r[1], &r[2]) >= 2) ++usable;
    finite = finite && std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]);
    freq[n] = r[0];
    mag[n] = r[1];
    // The file gives phase in cycles and the table holds radians: 0.25 becomes about 1.571.
    // write_mptrans divides it back.
    phase[n] = r[2] * 6.2831855f;
    ++n;
  }
  std::fclose(f);
  if (usable == 0) {
    set_problem("holds no table rows.");
    return 0;
  }
  if (!finite) {
    set_problem("holds numbers that are not finite.");
    return 0;
  }
  mic_table_fill(n, freq.data(), mag.data(), phase.data());
  return n;
}

// The old table goes first, so a size or rate that allows no table, or a failed allocation, ends
// with none, and lookups answer the flat value.
void mic_table_fill(int count, const float* freq, const float* mag, const float* phase) {
  free_table();
  if (npts < 2 || sample_rate <= 0) return;
  const int n = npts / 2;
  float* m = static_cast<float*>(std::malloc(sizeof(float) * n));
  float* p = static_cast<float*>(std::malloc(sizeof(float) * n));
  if (!m || !p) {
    std::free(m);
    std::free(p);
    return;
  }
  mic_table.n = n;
  // 48000 Hz and 1024 samples give 512 rows 46.875 Hz apart, with f_top at 24000 Hz.
  mic_table.df = static_cast<float>(sample_rate) / static_cast<float>(npts);
  mic_table.f_top = static_cast<float>(n) * mic_table.df;
  mic_table.magnitude = m;
  mic_table.phase = p;
  // Stays outside the loop: f rises with k, so the segment search goes on from where the last bin
  // left it.
  int i = 0;
  for (int k = 0; k < n; ++k) {
    const float f = static_cast<float>(k) * mic_table.df;
    if (count <= 0) {
      m[k] = p[k] = 0;
    } else if (f <= freq[0]) {
      m[k] = mag[0];
      p[k] = phase[0];
    } else if (f >= freq[count - 1]) {
      m[k] = mag[count - 1];
      p[k] = phase[count - 1];
    } else {
      while (i + 1 < count - 1 && f > freq[i + 1]) ++i;
      // The weight w below is the share of the lower row: between rows at 100 and 200 Hz, 125 Hz
      // gives w = 0.75.
      const float span = freq[i + 1] - freq[i];
      // Rows out of order can leave an empty segment; its upper row stands for it.
      const float w = span != 0 ? (freq[i + 1] - f) / span : 0.0f;
      m[k] = mag[i + 1] * (1 - w) + mag[i] * w;
      p[k] = phase[i + 1] * (1 - w) + phase[i] * w;
    }
  }
}

double mic_lookup(double f, float* phase) {
  if (mic_table.n > 0) {
    int k;
    // The range is tested before the quotient is rounded, so a huge f cannot overflow the int.
    // Rounding can still reach n: with 512 rows at 46.875 Hz, 23990 Hz rounds to 512 and is held
    // at 511.
    if (f <= 0) k = 0;
    else if (f >= mic_table.f_top) k = mic_table.n - 1;
    else k = std::min(round_to_int(f / mic_table.df), mic_table.n - 1);
    // A magnitude of 0, as a fill without input rows leaves it, counts as no data and gets the
    // flat sensitivity.
    if (mic_table.magnitude[k] != 0) {
      if (phase) *phase = mic_table.phase[k];
      return mic_table.magnitude[k];
    }
  }
  if (phase) *phase = 0;
  return work_sensitivities.MP_sensitivity;
}

void write_mptrans(const char* path) {
  if (mic_table.n == 0) return;
  std::FILE* f = std::fopen(path, "w");
  if (!f) return;
  std::fprintf(f, "; %s\n", path);
  std::fprintf(f, "; rate = %d (Hz)\n", sample_rate);
  std::fprintf(f, "; MP_transfer = %s\n", work_sensitivities.MP_transfer);
  std::fprintf(f, "; MP_sensitivity = %.3f\n", work_sensitivities.MP_sensitivity);
  std::fprintf(f, ";    f     mg     ph\n");
  // Starts at 1, leaving out the 0 Hz row. Since the heading lines begin with a semicolon and
  // phase is written in cycles, mic_from_text can read the result.
  for (int k = 1; k < mic_table.n; ++k)
    std::fprintf(f, " %6.0f %7.4f %6.3f\n", k * mic_table.df, mic_table.magnitude[k],
                 mic_table.phase[k] / two_pi);
  std::fclose(f);
}

void set_mic_transfer(const char* text) {
  // The text may be the working copy's own field, which is rewritten below.
  char t[sizeof work_sensitivities.MP_transfer];
  std::snprintf(t, sizeof t, "%s", text ? text : "");
  // A container that was recognised but is unusable leaves a reason, and the text reader is then
  // skipped, so binary data is not parsed as table rows.
  int rows = mic_from_mat(t);
  if (rows == 0 && problem.empty()) rows = mic_from_text(t);
  if (rows > 0) {
    // Stored before the file is written, because write_mptrans prints this text in its heading.
    std::snprintf(work_sensitivities.MP_transfer, sizeof work_sensitivities.MP_transfer,
                  "%.41s", t);
    write_mptrans("mptrans.txt");
    return;
  }
  if (!problem.empty())
    decide(0, 4, "Microphone transfer file", t, problem.c_str(),
           "The flat microphone sensitivity is used.");
  // The plain-number case: with no file called "0.05", that text leaves no reason and becomes the
  // sensitivity. Text that does not start with a number gives 0 and keeps the old value, which
  // then replaces the text in MP_transfer.
  const double s = std::atof(t);
  if (s > 0) work_sensitivities.MP_sensitivity = static_cast<float>(s);
  free_table();
  std::snprintf(work_sensitivities.MP_transfer, sizeof work_sensitivities.MP_transfer, "%.4g",
                work_sensitivities.MP_sensitivity);
}

}  // namespace kivo
