/*
 * Writes and reads calibration files and the Thevenin source and load files derived from them. A
 * calibration goes out through one shared output stream: create_cal opens it, write_cal_set adds
 * numbered sets, end_cal appends the closing records and closes it. For reading, open_cal settles
 * whether the file is in token or container form and sets the working npts and rate, on which the
 * later read calls for header, patient record and sets depend. Reading a set also replaces the
 * working sweeps, factors and sensitivities. Thevenin files are read completely before any result
 * is handed over, and are written under a temporary name that replaces the target when everything
 * went through.
 */
#include "vesk/calfiles.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <numbers>

#include "dsp/container.h"
#include "dsp/file_commit.h"
#include "dsp/file_names.h"
#include "dsp/token_file.h"
#include "framework/menu.h"
#include "platform/clock.h"
#include "platform/crt.h"
#include "vesk/options.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"

namespace vesk {

// The sweep count and the two factors are replaced by each read_cal_set that finds them in the
// file. write_cal_set multiplies working_sweeps into the count it stores.
int working_sweeps = 0;
float factor_f1 = 0;
float factor_f2 = default_factor_f2;
int cal_signature_value = 0;
// Called by read_cal_header when the file holds a stimulus name instead of samples; a null pointer
// skips the loading.
int (*cal_stimulus_loader)(char* name, int n) = load_stim;
acoustic::thevenin_source loaded_source;
bool probe_fnf_notice_shown = false;
const char probe_fnf_name[] = "probe.fnf";

namespace {

// The file being written and whether every write so far went through.
std::FILE* cal_out = nullptr;
// Sticky: once a write has failed it stays set through the later sets, until create_cal or
// reopen_cal starts again.
bool cal_out_failed = false;
// The number of the last set written. write_cal_set raises it first, so the first set after
// create_cal is tok1.
int set_counter = 0;

// The file being read: a container stream or a token-file handle.
std::FILE* cal_in = nullptr;
// At most one of cal_in and cal_token is set: open_cal closes both before it opens either, and
// tries the container only after the token form has failed.
tfile* cal_token = nullptr;

// Saturates where a plain cast would wrap: 40000 is stored as 32767, not as a negative number.
int16_t clamp16(long v) { return static_cast<int16_t>(std::clamp<long>(v, INT16_MIN, INT16_MAX)); }

// (int) of a value read from a file, without the undefined conversions of values the int
// cannot hold.
int truncate_to_int(double v) {
  // Infinities give 0 like NaN does; just finite values beyond the range saturate.
  if (!std::isfinite(v)) return 0;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// A sample rate a file may set the working rate to.
bool usable_rate(double r) { return std::isfinite(r) && r >= 1 && r <= 1e7; }

void set_message(char (&message)[cal_message_size], const char* text) {
  plat::copy_text(message, text);
}

// The stream keeps its error indicator, so one call after a group of writes covers them all. Data
// still in the buffer can fail later, which is why end_cal also checks fclose.
int note_writes() {
  if (!cal_out || std::ferror(cal_out)) cal_out_failed = true;
  return cal_out_failed ? 0 : 1;
}

// Converts the local clock time. The -1 in tm_isdst leaves it to mktime to find out whether
// daylight saving applies; a time it cannot convert is stored as 0.
int32_t seconds_since_1970() {
  const plat::civil_time t = plat::local_now();
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  const std::time_t v = std::mktime(&tm);
  return v == static_cast<std::time_t>(-1) ? 0 : static_cast<int32_t>(v);
}

// The name tests of both forms on the first record's name or the token file's type text.
bool signature_accepted(const char* name, int hearing_only, char (&message)[cal_message_size]) {
  // With hearing_only a PROBE_CAL file is refused too. The message is set on refusal alone.
  if (hearing_only) {
    if (std::strcmp(name, "HEAR_CAL") == 0) return true;
    set_message(message, "Not a valid HEARING calibration file");
    return false;
  }
  if (std::strcmp(name, "HEAR_CAL") == 0 || std::strcmp(name, "PROBE_CAL") == 0) return true;
  set_message(message, "Not a valid VESK calibration file");
  return false;
}

// On success cal_token takes over the handle and close_cal has to release it; each refusal after
// topen closes it here.
bool open_cal_token(const char* path, char (&message)[cal_message_size], int hearing_only) {
  tfile* t = topen(path);
  if (!t) {
    set_message(message, "Can't open the file");
    return false;
  }
  // One byte more than the field, so that the comparison with the signatures finds a terminator
  // even when the text fills the field.
  char type[sizeof t->header.type + 1];
  std::memcpy(type, t->header.type, sizeof t->header.type);
  type[sizeof t->header.type] = 0;
  const int16_t magic2 = t->header.magic2;
  if (magic2 != tfile_magic2) {
    set_message(message, "Not a valid TOKEN file");
    tclose(t);
    return false;
  }
  if (!signature_accepted(type, hearing_only, message)) {
    tclose(t);
    return false;
  }
  const int samples = t->dir.samples;
  // The rate is stored as a decimal mantissa and exponent: 4800 with exponent 1 gives 48000.
  const double r = t->header.rate_mantissa * std::pow(10.0, t->header.rate_exponent);
  // Records longer than the program's buffers cannot be shown or used.
  if (samples < 1 || samples > cal_points_max || !usable_rate(r)) {
    set_message(message, "Not a valid TOKEN file");
    tclose(t);
    return false;
  }
  // The working values change only after every check, so a refused file leaves npts and rate as
  // they were.
  npts = samples;
  rate = truncate_to_int(r);
  cal_signature_value = t->dir.record_count;
  cal_token = t;
  return true;
}

// Takes the first three records by position, in the order create_cal writes them: signature, rate,
// npts. Just the first one's name is compared. As in the token form, npts, rate and
// cal_signature_value are set last, and cal_in then owns the stream.
bool open_cal_container(const char* path, char (&message)[cal_message_size], int hearing_only) {
  std::FILE* f = plat::open_regular_file(path);
  if (!f) {
    set_message(message, "Can't open the file");
    return false;
  }
  char name[mat_name_max];
  int16_t signature = 0;
  if (mat_read_int16(f, name, &signature, 1) != 1) {
    set_message(message, "Not a valid CAL file");
    std::fclose(f);
    return false;
  }
  if (!signature_accepted(name, hearing_only, message)) {
    std::fclose(f);
    return false;
  }
  float r = 0;
  int16_t n = 0;
  if (mat_read_float(f, name, &r, 1) != 1 || mat_read_int16(f, name, &n, 1) != 1 ||
      !usable_rate(r) || n < 1 || n > cal_points_max) {
    set_message(message, "Not a valid CAL file");
    std::fclose(f);
    return false;
  }
  rate = truncate_to_int(r);
  npts = n;
  cal_signature_value = signature;
  cal_in = f;
  return true;
}

// Walks the records from the stream's position to the one of that name and leaves the
// stream at its data; false at the end of the records (a header that cannot be read or
// describes an empty matrix) or when data runs past the end of the file.
bool find_record(std::FILE* f, const char* wanted, unsigned char parts[4], mat_header& h) {
  char name[mat_name_max];
  // The search runs forward only. A caller that wants a record from anywhere in the file has to
  // rewind first, and one that looks for two records in a row finds the second only if it lies
  // behind the first.
  while (mat_read_header(f, parts, &h, name) != 0 && h.mrows != 0 && h.ncols != 0) {
    if (std::strcmp(name, wanted) == 0) return true;
    if (!mat_skip_data(f, parts, h)) return false;
  }
  return false;
}

// Tests the number format and the numeric or text type, and refuses complex records. parts[1]
// takes no part in the test.
bool is_kind(const unsigned char parts[4], const mat_header& h, int p, int t) {
  return parts[0] == 0 && parts[2] == p && parts[3] == t && h.imagf == 0;
}

// One factor is widened before the multiplication, so the product is formed in 64 bits and can be
// compared with npts or INT_MAX.
int64_t count_of(const mat_header& h) { return static_cast<int64_t>(h.mrows) * h.ncols; }

// Reads the record's values as floats, at most `maximum`; the count read.
int read_floats(std::FILE* f, const unsigned char parts[4], const mat_header& h, float* out,
                int maximum, int t) {
  // A record of another kind counts as no values, so callers treat it like a missing one.
  if (!is_kind(parts, h, mat_float, t)) return 0;
  return mat_read_data(f, parts, h, out, maximum, mat_float, t, 0);
}

// The record is a byte image from a file and its texts may lack terminators. The last byte of each
// field is overwritten, so a text that fills its field loses its last character.
void terminate_texts(patient_record& r) {
  r.comment[sizeof r.comment - 1] = 0;
  r.last_name[sizeof r.last_name - 1] = 0;
  r.first_name[sizeof r.first_name - 1] = 0;
  r.id[sizeof r.id - 1] = 0;
  r.birth_date[sizeof r.birth_date - 1] = 0;
}

// Fields of the token file's images by their byte offsets.
template <class T>
T field_at(const void* image, size_t offset) {
  // Copied, not read through a cast pointer: offsets such as 30 and 178 are no multiples of 4, and
  // an int32 or float there would be misaligned.
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(image) + offset, sizeof v);
  return v;
}

// The capacity must be at least 1, since capacity - 1 would wrap at 0. Longer input is cut, and
// the result is terminated in either case.
void copy_bytes_text(char* out, size_t capacity, const void* bytes, size_t n) {
  const size_t k = std::min(n, capacity - 1);
  std::memcpy(out, bytes, k);
  out[k] = 0;
}

// Undoes the layout write_cal_set gives car: [0] sweeps, [2] 1 / (MP * AD * sweeps), [5]
// factor_f2, [6] AD, [7] MP. The caller zeroes the array first, so elements missing from a short
// record read as 0.
void apply_car(const float (&car)[8], int count) {
  working_sweeps = truncate_to_int(car[0]);
  factor_f1 = car[2];
  const float f2 = car[5];
  // A missing value (0), a NaN or anything outside 1e-12 ... 1 fails the comparison and falls back
  // to the default.
  factor_f2 = (f2 >= 1e-12f && f2 <= 1.0f) ? f2 : default_factor_f2;
  if (count >= 8) {
    working_sensitivities.MP = car[7];
    working_sensitivities.AD = car[6];
  } else {
    // A record with fewer than 8 values lacks AD, so car[2] is solved for it with the MP now in
    // use. With MP 0.05, 100 sweeps and car[2] = 1/15000, AD is 1 / (0.05 * 100 / 15000) = 3000.
    const double ad = 1.0 / (static_cast<double>(working_sensitivities.MP) * car[2] * car[0]);
    // A zero car[2] or sweep count makes the quotient infinite; the present AD is then kept.
    if (std::isfinite(ad) && ad > 0) working_sensitivities.AD = static_cast<float>(ad);
  }
}

// Sets are numbered from 1, as write_cal_set names them. The samples decide the result: a set
// without a usable car record still returns 1, with the factors and sensitivities left from
// before.
int read_set_container(int k) {
  char name[16];
  unsigned char parts[4];
  mat_header h;
  std::rewind(cal_in);
  std::snprintf(name, sizeof name, "tok%d", k);
  if (!find_record(cal_in, name, parts, h)) return 0;
  if (!is_kind(parts, h, mat_float, mat_numeric) || count_of(h) != npts) return 0;
  // Read into a buffer of its own first, so a record cut short leaves sum_a untouched.
  std::vector<float> tok(static_cast<size_t>(npts));
  if (mat_read_data(cal_in, parts, h, tok.data(), npts, mat_float, mat_numeric, 0) != npts)
    return 0;
  std::copy(tok.begin(), tok.end(), sum_a);
  // Searched from behind the tok record without a rewind, which works because write_cal_set writes
  // car after tok.
  std::snprintf(name, sizeof name, "car%d", k);
  float car[8] = {};
  const int count = find_record(cal_in, name, parts, h)
                        ? read_floats(cal_in, parts, h, car, 8, mat_numeric)
                        : 0;
  if (count > 0) apply_car(car, count);
  return 1;
}

// Fills sum_a and the working values from a record of the token file. The numeric fields are
// fetched by byte offset from the record header.
int read_set_token(int k) {
  tfile* t = cal_token;
  const int samples = t->dir.samples;
  // The buffer is rounded up to whole blocks of 256 samples: 1000 samples give (1000 + 255) / 256
  // = 4 blocks, 1024 words. Just the first 1000 are used afterwards.
  std::vector<int16_t> data(static_cast<size_t>((samples + 255) / 256) * 256);
  if (tread(data.data(), k, t) <= 0) return 0;
  const tfile_record_header& rec = t->rec;
  const int averages = field_at<int16_t>(&rec, 12);
  const double peak32 = field_at<int32_t>(&rec, 30);
  const double peak16 = field_at<int16_t>(&rec, 34);
  const double scale = field_at<float>(&rec, 178);
  const double ad = field_at<float>(&rec, 194);
  const double mp = field_at<float>(&rec, 198);
  // The stored 16-bit samples are scaled back by the ratio of the two peaks. With peaks of 320000
  // and 32000 the ratio is 10, and a stored 1500 becomes 15000. Without a positive 16-bit peak the
  // samples are taken as they are.
  const double ratio = peak16 > 0 ? peak32 / peak16 : 1.0;
  for (int i = 0; i < samples; ++i) sum_a[i] = static_cast<float>(data[i] * ratio);
  working_sweeps = averages;
  // Comparisons with NaN are false, so a damaged field also ends in the fallback below.
  if (ad > 1000 && ad < 1e9 && mp > 1e-6 && mp < 1e6) {
    working_sensitivities.AD = static_cast<float>(ad);
    working_sensitivities.MP = static_cast<float>(mp);
  } else {
    working_sensitivities.AD = 3276.7f;
    // Chosen so that factor_f1 below comes out as averages * scale / ratio. With ratio 10, 100
    // averages and scale 0.01, MP is 10 / 3276.7 = 0.00305 and factor_f1 is 0.1.
    double m = peak16 < 1 ? 1.0 : ratio / (averages * scale * 3276.7);
    // A record without its averages or scale would give no number at all.
    if (!std::isfinite(m) || m <= 0) m = 1.0;
    working_sensitivities.MP = static_cast<float>(m);
  }
  factor_f2 = 1.0f / working_sensitivities.AD;
  // 1 / (AD * MP), with no sweep count in it, whereas the car[2] that apply_car takes for
  // factor_f1 was also divided by the sweeps.
  factor_f1 = factor_f2 / working_sensitivities.MP;
  return 1;
}

// ---- Thevenin records ----

void write_spectrum(std::FILE* f, const char* name, const acoustic::spectrum& s, int count) {
  // All real parts come first, then all imaginary parts: for 3 values, elements 0 to 2 and 3 to 5.
  // The spectrum must hold at least count values; the callers check that before they open the
  // file.
  std::vector<double> d(2 * static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    d[static_cast<size_t>(i)] = s[static_cast<size_t>(i)].real();
    d[static_cast<size_t>(count + i)] = s[static_cast<size_t>(i)].imag();
  }
  mat_write_column(f, name, d.data(), count, mat_double, mat_numeric, 1);
}

// Takes the very next record and fails when it has another name. Unlike find_record it skips
// nothing, so the Thevenin files must keep the order in which they are written.
bool read_named_header(std::FILE* f, const char* wanted, unsigned char parts[4], mat_header& h) {
  char name[mat_name_max];
  return mat_read_header(f, parts, &h, name) != 0 && std::strcmp(name, wanted) == 0;
}

bool read_named_double(std::FILE* f, const char* wanted, double& value) {
  unsigned char parts[4];
  mat_header h;
  return read_named_header(f, wanted, parts, h) &&
         mat_read_data(f, parts, h, &value, 1, mat_double, mat_numeric, 0) == 1;
}

// A complex record of exactly count values.
bool read_named_spectrum(std::FILE* f, const char* wanted, acoustic::spectrum& out, int count) {
  unsigned char parts[4];
  mat_header h;
  // The count must match exactly, because the position of the imaginary parts in the buffer
  // depends on it.
  if (!read_named_header(f, wanted, parts, h) || count_of(h) != count) return false;
  std::vector<double> d(2 * static_cast<size_t>(count));
  if (mat_read_data(f, parts, h, d.data(), count, mat_double, mat_numeric, 1) != count)
    return false;
  out.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    out[static_cast<size_t>(i)] = {d[static_cast<size_t>(i)], d[static_cast<size_t>(count + i)]};
  return true;
}

// The int16 first record of a Thevenin file: its name and value.
bool read_first_record(std::FILE* f, char (&name)[mat_name_max], int& n) {
  int16_t v = 0;
  if (mat_read_int16(f, name, &v, 1) != 1) return false;
  n = v;
  return true;
}

// The floor is continuous with the formula: 20 * log10(1e-40) is -800. It also keeps a zero out of
// the logarithm.
double db20(acoustic::cplx v) {
  const double a = std::abs(v);
  return a <= 1e-40 ? -800.0 : 20.0 * std::log10(a);
}

double degrees(acoustic::cplx v) { return std::arg(v) * 180.0 / std::numbers::pi; }

// The real part of 1 / zl in dB, computed as Re(zl) / |zl|^2. For 3 + 4i that is 3 / 25 = 0.12, or
// about -9.2 dB. The lower bound on the square avoids a division by zero, and a zero or negative
// conductance is shown as -400.
double conductance_level(acoustic::cplx zl) {
  const double m2 = std::max(std::norm(zl), 1e-40);
  const double g = zl.real() / m2;
  return g < 1e-40 ? -400.0 : 10.0 * std::log10(g);
}

// Starts a Thevenin file named after the calibration: its name into out, then the bin
// count under the file's own first name, "rate" and "df".
bool begin_thevenin_file(replacement_file& r, const char* cal_name, const char* extension,
                         char* out, size_t size, const char* first, int n) {
  // The callers have made sure that n fits an int16 and that npts is not 0. If this fails, the
  // destructor of r cleans up whatever was opened.
  if (!with_extension(cal_name, extension, out, size) || !begin_replacement(r, out, false))
    return false;
  mat_write_int16(r.f, first, static_cast<int16_t>(n));
  mat_write_double(r.f, "rate", rate);
  // The spacing of the bins: at 48000 Hz and 2048 points it is 23.4375 Hz.
  mat_write_double(r.f, "df", static_cast<double>(rate) / npts);
  return true;
}

}  // namespace

// ---- container variants -----------------------------------------------------------------

void mat_write_matrix(std::FILE* f, const char* name, const void* data, int n, int p, int t,
                      int imagf) {
  mat_write_column(f, name, data, n, p, t, imagf);
}

void mat_write_int32(std::FILE* f, const char* name, int32_t value) {
  mat_write_column(f, name, &value, 1, mat_int32, mat_numeric, 0);
}

void mat_write_float_vec(std::FILE* f, const char* name, const float* values, int n) {
  mat_write_column(f, name, values, n, mat_float, mat_numeric, 0);
}

void mat_write_text_bytes(std::FILE* f, const char* name, const void* bytes, int nbytes) {
  // The bytes are packed four to a float element and marked as text; they are not converted. A
  // remainder of up to 3 bytes is not written, so the size should be a multiple of 4, as the 48 of
  // mesg is.
  mat_write_column(f, name, bytes, nbytes / 4, mat_float, mat_text, 0);
}

void mat_write_text16(std::FILE* f, const char* name, const char* text) {
  const size_t n = std::strlen(text);
  std::vector<int16_t> chars(n);
  // Through unsigned char, so that a byte above 127 stays positive: 0xE9 is written as 233, not
  // -23.
  for (size_t i = 0; i < n; ++i) chars[i] = static_cast<unsigned char>(text[i]);
  ::mat_write_matrix(f, name, chars.data(), static_cast<int>(n), mat_int16, mat_text, 0);
}

// Returns the length, or 0 for an empty text, a failed read or a text that does not fit; the
// buffer is then an empty string, provided it has any room at all.
int mat_read_text16(std::FILE* f, char* buffer, int capacity, int n) {
  if (capacity < 1) return 0;
  buffer[0] = 0;
  if (n < 0) return 0;
  // Strictly less, to leave room for the terminator. A text that is too long is still read to its
  // end, so the stream stands at the next record: 100 characters for a buffer of 80 are consumed
  // as 64 + 36 and the result is 0.
  const bool fits = n < capacity;
  int16_t block[64];
  for (int i = 0; i < n;) {
    const int k = std::min(64, n - i);
    if (std::fread(block, sizeof block[0], static_cast<size_t>(k), f) != static_cast<size_t>(k)) {
      buffer[0] = 0;
      return 0;
    }
    if (fits)
      for (int j = 0; j < k; ++j) buffer[i + j] = static_cast<char>(block[j] & 0xFF);
    i += k;
  }
  if (!fits) return 0;
  buffer[n] = 0;
  return n;
}

// ---- writing calibrations ---------------------------------------------------------------

int create_cal(const char* path, const char* signature, int value) {
  // An output still open is closed as it stands, without the closing records of end_cal. The new
  // file then replaces any earlier one at that path.
  close_cal_output();
  set_counter = 0;
  cal_out = std::fopen(path, "w+b");
  cal_out_failed = cal_out == nullptr;
  if (!cal_out) return 0;
  mat_write_int16(cal_out, signature, clamp16(value));
  mat_write_float(cal_out, "rate", static_cast<float>(rate));
  mat_write_int16(cal_out, "npts", clamp16(npts));
  // The patient record goes out as a byte image, so read_cal_info depends on the same structure
  // layout.
  mat_write_text_bytes(cal_out, "info", &patient, sizeof patient);
  return note_writes();
}

// The caller supplies npts sums. The set consists of the records tokN, carN, stmN and timN;
// read_set_container relies on tok coming before car.
int write_cal_set(int count, const float* sum) {
  if (!cal_out) return 0;
  // The set's buffers are npts long: nothing else can be written whole.
  if (npts < 1 || npts > sample_buffer_words() || !stim_copy) {
    cal_out_failed = true;
    return 0;
  }
  // Raised before the writes, so a failed set uses up its number too.
  const int k = ++set_counter;
  const sensitivities& s = working_sensitivities;
  // The total of sweeps: 4 buffers of 25 sweeps give 100. Both are converted first, so the product
  // cannot overflow an int.
  const float n = static_cast<float>(count) * static_cast<float>(working_sweeps);
  // The indices are the file format that apply_car reads back. Element 5 is the attenuation as a
  // linear factor over DA1: 20 dB gives 0.1 / DA1.
  const float car[8] = {n,
                        attenuation,
                        1.0f / (s.MP * s.AD * n),
                        probe_settings.temp,
                        probe_settings.diacav,
                        static_cast<float>(std::pow(10.0, -attenuation / 20.0) / s.DA1),
                        s.AD,
                        s.MP};
  char name[16];
  std::snprintf(name, sizeof name, "tok%d", k);
  mat_write_float_vec(cal_out, name, sum, npts);
  std::snprintf(name, sizeof name, "car%d", k);
  mat_write_float_vec(cal_out, name, car, 8);
  std::snprintf(name, sizeof name, "stm%d", k);
  mat_write_int16_vec(cal_out, name, stim_copy, npts);
  std::snprintf(name, sizeof name, "tim%d", k);
  mat_write_int32(cal_out, name, seconds_since_1970());
  return note_writes();
}

int end_cal(const char* date_text, int seconds) {
  if (!cal_out) return 0;
  char mesg[48] = {};
  // At most 48 bytes are copied and the rest stays zero. A text of exactly 48 is stored without a
  // terminator, which copy_bytes_text supplies on reading.
  std::memcpy(mesg, date_text, strnlen(date_text, sizeof mesg));
  mat_write_text_bytes(cal_out, "mesg", mesg, sizeof mesg);
  mat_write_int16(cal_out, "time", clamp16(seconds));
  int ok = note_writes();
  // Closing writes out what is still buffered, so its failure counts as a failed write. The
  // pointer is cleared in either case, and further sets are refused until a file is opened again.
  if (std::fclose(cal_out) != 0) ok = 0;
  cal_out = nullptr;
  return ok;
}

void close_cal_output() {
  if (cal_out) std::fclose(cal_out);
  cal_out = nullptr;
}

long cal_output_size() {
  // Flushed first, so that the position returned is backed by bytes handed to the file; reopen_cal
  // compares its size with the file's. The -1 of a failed output is refused there.
  if (!cal_out || cal_out_failed || std::fflush(cal_out) != 0) return -1;
  return std::ftell(cal_out);
}

// Cuts the file back to size and goes on writing sets behind it, which drops anything later, such
// as the closing records of end_cal. sets is the number of sets in the part that is kept: with 3
// the next one is tok4.
int reopen_cal(const char* path, long size, int sets) {
  close_cal_output();
  std::error_code e;
  // The order matters: file_size sets e before it is tested last. A file shorter than size is
  // refused, because resize_file would lengthen it with zeros.
  if (size < 0 || std::filesystem::file_size(path, e) < static_cast<uintmax_t>(size) || e)
    return 0;
  std::filesystem::resize_file(path, static_cast<uintmax_t>(size), e);
  if (e) return 0;
  // Opened with r+b because w+b would empty the file.
  cal_out = std::fopen(path, "r+b");
  if (!cal_out || std::fseek(cal_out, size, SEEK_SET) != 0) {
    close_cal_output();
    return 0;
  }
  cal_out_failed = false;
  set_counter = sets;
  return 1;
}

const char* month_text(int month) {
  static const char* const names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 0 here: 0 is Jan, 11 is Dec.
  return month >= 0 && month < 12 ? names[month] : "???";
}

void cal_date_text(char (&text)[cal_mesg_size]) {
  int month, day, year;
  date_parts(&month, &day, &year);
  std::snprintf(text, sizeof text, "%02d-%s-%02d", day, month_text(month), year);
}

// ---- reading calibrations ---------------------------------------------------------------

int open_cal(const char* path, char (&message)[cal_message_size], int hearing_only) {
  // Whatever was open before is closed even when the new file turns out to be unusable.
  close_cal();
  message[0] = 0;
  // A pipe or a device would hold the program at the first read.
  if (!path || plat::kind_of_path(path) != plat::path_kind::regular) {
    set_message(message, "Can't open the file");
    return 0;
  }
  // A failed token attempt leaves its message behind. The container attempt replaces it when it
  // fails as well, so the user sees the container's reason; after a success it is cleared below.
  if (open_cal_token(path, message, hearing_only)) return 1;
  if (!open_cal_container(path, message, hearing_only)) return 0;
  message[0] = 0;
  return 1;
}

int cal_is_open() { return cal_in || cal_token ? 1 : 0; }
int cal_is_token_form() { return cal_token ? 1 : 0; }

int read_cal_header(char (&signature)[cal_signature_size], char (&stimulus)[stim_name_size],
                    char (&mesg)[cal_mesg_size], short* seconds, short* sets) {
  // Gives the number of sets and clears every output first, so anything the file lacks comes back
  // empty or 0. In a container it also loads the stored stimulus as a side effect.
  signature[0] = stimulus[0] = mesg[0] = 0;
  *seconds = *sets = 0;
  if (cal_token) {
    const tfile* t = cal_token;
    copy_bytes_text(signature, sizeof signature, t->header.type, 12);
    copy_bytes_text(stimulus, sizeof stimulus, t->rec.stimulus, sizeof t->rec.stimulus);
    // The text and the seconds lie at fixed byte offsets in the directory image.
    copy_bytes_text(mesg, sizeof mesg, reinterpret_cast<const unsigned char*>(&t->dir) + 176, 48);
    *seconds = field_at<int16_t>(&t->dir, 174);
    *sets = t->dir.record_count;
    return *sets;
  }
  if (!cal_in) return 0;
  // One pass over all records, which may come in any order after the first. consumed tells that
  // the branch has read the data itself; otherwise the record is skipped at the end of the loop.
  std::rewind(cal_in);
  bool first = true;
  int found = 0;
  for (;;) {
    unsigned char parts[4];
    mat_header h;
    char name[mat_name_max];
    if (mat_read_header(cal_in, parts, &h, name) == 0 || h.mrows == 0 || h.ncols == 0) break;
    // The signature of a container is the name of its first record, not a value in it.
    if (first) plat::copy_text(signature, name);
    first = false;
    if (std::strncmp(name, "tok", 3) == 0) ++found;
    bool consumed = false;
    bool damaged = false;
    if (std::strcmp(name, "stm1") == 0 && is_kind(parts, h, mat_int16, mat_numeric)) {
      // The stored stimulus fits the program's stimulus buffers only as a whole buffer.
      if (count_of(h) == npts && stim_copy && stim_buf) {
        // Reached with a length of exactly npts only. A stimulus of another length stays
        // unconsumed and is skipped, with the stimulus name left empty.
        consumed = true;
        damaged = mat_read_data(cal_in, parts, h, stim_copy, npts, mat_int16, mat_numeric, 0) != npts;
        if (!damaged) {
          // Both buffers get the samples, and the name ~cal shows that they came from the
          // calibration and not from a stimulus file.
          std::copy(stim_copy, stim_copy + npts, stim_buf);
          plat::copy_text(stimulus, "~cal");
        }
      }
    } else if (std::strcmp(name, "stm1") == 0 && is_kind(parts, h, mat_int16, mat_text)) {
      consumed = true;
      // Here stm1 holds a file name as 16-bit text. A name too long for the buffer is read past
      // without loading anything, and the walk goes on.
      const int64_t n = count_of(h);
      damaged = n < 0 || n > INT_MAX;
      if (!damaged && mat_read_text16(cal_in, stimulus, sizeof stimulus, static_cast<int>(n)) > 0 &&
          cal_stimulus_loader) {
        cal_stimulus_loader(stimulus, npts);
      }
    } else if (std::strcmp(name, "mesg") == 0 && is_kind(parts, h, mat_float, mat_text)) {
      float text[12] = {};
      consumed = true;
      damaged = mat_read_data(cal_in, parts, h, text, 12, mat_float, mat_text, 0) == 0;
      copy_bytes_text(mesg, sizeof mesg, text, sizeof text);
    } else if (std::strcmp(name, "time") == 0 && is_kind(parts, h, mat_int16, mat_numeric)) {
      int16_t v = 0;
      consumed = true;
      damaged = mat_read_data(cal_in, parts, h, &v, 1, mat_int16, mat_numeric, 0) != 1;
      *seconds = v;
    }
    // Damage ends the walk but is not reported as an error: the caller gets the sets counted up to
    // that point.
    if (damaged || (!consumed && !mat_skip_data(cal_in, parts, h))) break;
  }
  *sets = clamp16(found);
  return found;
}

int read_cal_info(patient_record* record) {
  patient_record r{};
  if (cal_token) {
    std::memcpy(&r, reinterpret_cast<const unsigned char*>(&cal_token->dir) + 26, sizeof r);
  } else {
    if (!cal_in) return 0;
    unsigned char parts[4];
    mat_header h;
    std::rewind(cal_in);
    // Zeroed, so a record shorter than the structure leaves the remaining fields empty. The floats
    // merely carry the bytes, as mat_write_text_bytes stored them.
    float raw[sizeof r / 4] = {};
    if (!find_record(cal_in, "info", parts, h) ||
        read_floats(cal_in, parts, h, raw, sizeof r / 4, mat_text) == 0) {
      return 0;
    }
    std::memcpy(&r, raw, sizeof r);
  }
  // Needed for both forms, since each copies raw bytes from the file.
  terminate_texts(r);
  *record = r;
  return 1;
}

int read_cal_set(int k) {
  // The samples go to sum_a, so without that buffer no set can be read in either form.
  if (!sum_a) return 0;
  if (cal_token) return read_set_token(k);
  if (cal_in) return read_set_container(k);
  return 0;
}

// Can be called with nothing open. npts, rate and the working factors keep the values of the file
// that is closed.
void close_cal() {
  if (cal_in) std::fclose(cal_in);
  if (cal_token) tclose(cal_token);
  cal_in = nullptr;
  cal_token = nullptr;
}

// ---- Thevenin files ---------------------------------------------------------------------

int write_source_thev(const char* cal_name, char (&out_name)[thev_name_size],
                      const acoustic::thevenin_source& src, int n, double dc, double tc,
                      const std::vector<double>& lc, acoustic::cplx sr) {
  // n does not count the Nyquist bin, so each spectrum holds n + 1 values: 1025 for n = 1024. The
  // result is 0 for success and 1 for failure, the reverse of the calibration writers above.
  const size_t values = static_cast<size_t>(n) + 1;
  if (n < 1 || n > INT16_MAX || src.zs.size() < values || src.ps.size() < values ||
      src.px.size() < values || npts < 1) {
    return 1;
  }
  replacement_file r;
  if (!begin_thevenin_file(r, cal_name, "THS", out_name, sizeof out_name, "SRC_THV", n)) return 1;
  write_spectrum(r.f, "zs", src.zs, n + 1);
  write_spectrum(r.f, "ps", src.ps, n + 1);
  write_spectrum(r.f, "px", src.px, n + 1);
  mat_write_double(r.f, "dc", dc);
  mat_write_double(r.f, "tc", tc);
  // Narrowed to float because read_source_thev accepts this record as floats only; it also needs
  // at least one value and asks for no more than 8.
  const std::vector<float> lengths(lc.begin(), lc.end());
  mat_write_float_vec(r.f, "lc", lengths.data(), static_cast<int>(lengths.size()));
  write_spectrum(r.f, "sr", acoustic::spectrum{sr}, 1);
  return commit_replacement(r) ? 0 : 1;
}

int read_source_thev(const char* path, acoustic::thevenin_source& src, int max,
                     source_file_values* values) {
  std::FILE* f = plat::open_regular_file(path);
  if (!f) return 0;
  char name[mat_name_max];
  int n = 0;
  source_file_values v;
  acoustic::thevenin_source s;
  float lc[8];
  int cavities = 0;
  // The chain reads the records in the order of write_source_thev and stops at the first that does
  // not match. Everything goes into locals, so a bad file leaves src, values and rate unchanged.
  bool ok = read_first_record(f, name, n) && std::strcmp(name, "SRC_THV") == 0 && n >= 1 &&
            n + 1 <= max && read_named_double(f, "rate", v.rate) &&
            read_named_double(f, "df", v.df) && read_named_spectrum(f, "zs", s.zs, n + 1) &&
            read_named_spectrum(f, "ps", s.ps, n + 1) &&
            read_named_spectrum(f, "px", s.px, n + 1) && read_named_double(f, "dc", v.dc) &&
            read_named_double(f, "tc", v.tc);
  if (ok) {
    unsigned char parts[4];
    mat_header h;
    ok = read_named_header(f, "lc", parts, h) &&
         (cavities = read_floats(f, parts, h, lc, 8, mat_numeric)) > 0;
  }
  std::fclose(f);
  if (!ok || !usable_rate(v.rate)) return 0;
  v.lc.assign(lc, lc + cavities);
  // A successful read also sets the program's working rate.
  rate = truncate_to_int(v.rate);
  src = std::move(s);
  if (values) *values = std::move(v);
  return n;
}

int write_load_thev(const char* cal_name, const char* source_name,
                    const acoustic::spectrum& zl, const acoustic::spectrum& pl,
                    const acoustic::spectrum& pr, int n) {
  // Load spectra have n values, without the Nyquist bin that source files carry. As in
  // write_source_thev, 0 means success.
  const size_t values = static_cast<size_t>(n);
  if (n < 1 || n > INT16_MAX || zl.size() < values || pl.size() < values ||
      pr.size() < values || npts < 1) {
    return 1;
  }
  char out[name_size];
  replacement_file r;
  if (!begin_thevenin_file(r, cal_name, "THL", out, sizeof out, "LD_THV", n)) return 1;
  write_spectrum(r.f, "zl", zl, n);
  write_spectrum(r.f, "pl", pl, n);
  write_spectrum(r.f, "pr", pr, n);
  // Records which source file the load was computed with.
  mat_write_text16(r.f, "tsf", source_name);
  return commit_replacement(r) ? 0 : 1;
}

int read_load_thev(const char* path, acoustic::spectrum& z, acoustic::spectrum& p, int max) {
  std::FILE* f = plat::open_regular_file(path);
  if (!f) return 0;
  char name[mat_name_max];
  int n = 0;
  double r = 0, df = 0;
  acoustic::spectrum zz, pp;
  // Either kind of Thevenin file is accepted; its first record decides which spectra are read.
  bool ok = read_first_record(f, name, n) && n >= 1;
  const bool source = ok && std::strcmp(name, "SRC_THV") == 0;
  ok = ok && (source || std::strcmp(name, "LD_THV") == 0);
  // A source file holds the Nyquist bin too.
  const int count = source ? n + 1 : n;
  ok = ok && count <= max && read_named_double(f, "rate", r) && read_named_double(f, "df", df) &&
       read_named_spectrum(f, source ? "zs" : "zl", zz, count) &&
       read_named_spectrum(f, source ? "ps" : "pl", pp, count);
  std::fclose(f);
  if (!ok || !usable_rate(r)) return 0;
  rate = truncate_to_int(r);
  // For a source file z and p hold one value more than the n returned, the Nyquist bin at the end.
  // max has to cover that value too.
  z = std::move(zz);
  p = std::move(pp);
  return n;
}

// Gives the length of the name, or 0. The name is written on success only, so the caller's earlier
// text survives a failure.
int read_probe_fnf(char (&name)[thev_name_size]) {
  std::FILE* f = plat::open_regular_file(probe_fnf_name);
  if (!f) {
    // The notice appears once in a run, however often the name is looked up.
    if (!probe_fnf_notice_shown) {
      probe_fnf_notice_shown = true;
      decide(0, 2, "Can't open Thevenin source file-name file", probe_fnf_name);
    }
    return 0;
  }
  char line[256] = "";
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return 0;
  size_t n = 0;
  while (line[n] != 0) {
    const unsigned char c = static_cast<unsigned char>(line[n]);
    // The name ends at the first blank, control character or DEL, which also takes off the line
    // end. Through unsigned char, bytes above 127 count as part of the name.
    if (c <= ' ' || c == 127) break;
    ++n;
  }
  // A name that does not fit is refused: cut, it would name another file.
  if (n == 0 || n >= sizeof name) return 0;
  std::memcpy(name, line, n);
  name[n] = 0;
  return static_cast<int>(n);
}

int offer_probe_fnf(const char* ths_name) {
  if (!decide(1, 3, "Use the 'Thevenin source' file", ths_name,
              "for 'load impedance' calculations?")) {
    return 0;
  }
  replacement_file r;
  // Written as a replacement, so a failure leaves the previous choice in place, as the message
  // says.
  bool ok = begin_replacement(r, probe_fnf_name, true);
  if (ok) {
    std::fprintf(r.f, "%s\n", ths_name);
    ok = commit_replacement(r);
  }
  if (!ok) {
    decide(0, 3, "Can't write the file", probe_fnf_name, "(it is unchanged)");
    return 0;
  }
  return 1;
}

int load_thevenin_source() {
  // The result is not needed: when no name can be read, thevenin_source_name keeps its earlier
  // value and that file is tried.
  read_probe_fnf(thevenin_source_name);
  const int n = read_source_thev(thevenin_source_name, loaded_source, thev_values_max);
  if (n <= 0 && debug_output.at == 1)
    decide(0, 2, "Error reading Thevenin source file", thevenin_source_name);
  return n;
}

int write_source_table(const char* title, const acoustic::thevenin_source& src, int n,
                       double df) {
  std::FILE* f = std::fopen("thev.dat", "w");
  if (!f) return 0;
  std::fprintf(f, "; %s\n", title);
  std::fprintf(f, ";   f     |Ps|     Ps<    |Zs|     Zs<\n");
  // Bounded by the spectra as well as by n, so a table asked for more bins than there are ends
  // early. Bin 0 is left out; row k is at k * df.
  const int last = std::min<int>(n, static_cast<int>(std::min(src.ps.size(), src.zs.size())));
  for (int k = 1; k < last; ++k) {
    const acoustic::cplx ps = src.ps[static_cast<size_t>(k)];
    const acoustic::cplx zs = src.zs[static_cast<size_t>(k)];
    std::fprintf(f, "%6.0f %7.1f %7.1f %7.1f %7.1f\n", k * df, db20(ps), degrees(ps), db20(zs),
                 degrees(zs));
  }
  const bool ok = !std::ferror(f);
  // fclose stands first so that the file is closed even when a write has failed.
  return std::fclose(f) == 0 && ok ? 1 : 0;
}

int write_load_table(const char* title, const acoustic::spectrum& zl,
                     const acoustic::spectrum& pl, const acoustic::thevenin_source& src, int n,
                     double df, double lentst, const acoustic::tube& tube) {
  std::FILE* f = std::fopen("load.dat", "w");
  if (!f) return 0;
  std::fprintf(f, "; %s\n", title);
  std::fprintf(f, "; lentst =%7.2f\n", lentst);
  std::fprintf(f, ";    f    |Zl|     Zl<     Gl     |Pl|  "
                  "   Pl<    |Ps|     Ps<    |Zs|     Zs<  "
                  "  |Zt|     Zt<\n");
  // The shortest of the four spectra limits the rows, since each row takes one value from all of
  // them.
  const size_t sizes = std::min({zl.size(), pl.size(), src.ps.size(), src.zs.size()});
  const int last = std::min<int>(n, static_cast<int>(sizes));
  for (int k = 1; k < last; ++k) {
    const size_t i = static_cast<size_t>(k);
    const double fk = k * df;
    // The computed impedance of a tube of length lentst, printed in the last two columns beside
    // the measured load.
    const acoustic::cplx zt = acoustic::cavity_impedance(fk, lentst, tube);
    std::fprintf(f, "%6.0f %7.1f %7.1f %7.1f %7.1f ", fk, db20(zl[i]), degrees(zl[i]),
                 conductance_level(zl[i]), db20(pl[i]));
    std::fprintf(f, "%7.1f %7.1f %7.1f %7.1f %7.1f  ", degrees(pl[i]), db20(src.ps[i]),
                 degrees(src.ps[i]), db20(src.zs[i]), degrees(src.zs[i]));
    std::fprintf(f, "%7.1f %7.1f \n", db20(zt), degrees(zt));
  }
  const bool ok = !std::ferror(f);
  return std::fclose(f) == 0 && ok ? 1 : 0;
}

// ---- file helpers -----------------------------------------------------------------------

replacement_file::~replacement_file() {
  // f is still set only when commit_replacement was not reached, as on an early return; the
  // unfinished temporary file is then removed and the target stays as it was.
  if (f) {
    std::fclose(f);
    std::remove(temp.c_str());
  }
}

bool begin_replacement(replacement_file& r, const std::string& target, bool text) {
  r.target = target;
  // The new content is built under a fresh name beside the target, and the target is not touched
  // until commit_replacement.
  r.temp = fresh_name_beside(target);
  if (r.temp.empty()) return false;
  // The Thevenin files are the owner's; a text file gets the folder's usual permissions.
  r.f = text ? std::fopen(r.temp.c_str(), "wx") : create_private_file(r.temp);
  return r.f != nullptr;
}

bool commit_replacement(replacement_file& r) {
  if (!r.f) return false;
  bool ok = std::fflush(r.f) == 0 && !std::ferror(r.f);
  // fclose comes before ok in the expression so that it runs in any case. Clearing f afterwards
  // keeps the destructor from closing the stream again.
  ok = std::fclose(r.f) == 0 && ok;
  r.f = nullptr;
  // commit_file reports success as 0. On failure the temporary file is deleted here, because the
  // destructor no longer does it.
  if (!ok || commit_file(r.temp, r.target) != 0) {
    std::remove(r.temp.c_str());
    return false;
  }
  return true;
}

bool with_extension(const char* path, const char* extension, char* out, size_t size) {
  const std::string p = path ? path : "";
  // The extension is looked for behind the last separator or drive colon, so a dot in a folder
  // name does not count: C:\data.1\left.cal with THS becomes C:\data.1\left.THS.
  const size_t slash = p.find_last_of("/\\:");
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  // The first dot of the name is taken, not the last: a.b.cal becomes a.THS.
  const size_t dot = p.find('.', start);
  const std::string result = p.substr(0, dot == std::string::npos ? p.size() : dot) + "." + extension;
  // A path without a file name is refused, and so is a result that leaves no room for the
  // terminator; out is not written then.
  if (result.size() >= size || p.size() == start) return false;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return true;
}

}  // namespace vesk
