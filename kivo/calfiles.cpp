/*
 * Reads and writes calibration recordings and Thevenin source and load files, and draws a
 * calibration on the plot panels. Containers are walked with container_reader, and the readers
 * gather values in locals, setting shared state such as npts, sample_rate, the sum buffers and
 * cal_params only once the file is accepted. Whole files are written through new_file, so the
 * target changes only at commit(). A failure leaves its reason in one shared refusal, which must
 * be fetched before the next read or write clears it. The drawing code shows whatever the last
 * successful read left in the shared buffers.
 */
#include "kivo/calfiles.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "dsp/container.h"
#include "dsp/token_file.h"
#include "framework/framework.h"
#include "kivo/file_commit.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/plots.h"
#include "kivo/settings.h"
#include "kivo/spectrum.h"
#include "kivo/startup.h"
#include "platform/crt.h"

namespace kivo {

calibration_parameters cal_params;
char cal_file_name[cal_name_size] = "";
// Copied from cal_params.cal_sets at the end of read_cal_file, whether or not the read succeeded.
int sweep_sets = 2;
// The cavity last asked of read_cal_file, counted from 1, while that function's argument counts
// from 0.
int cal_cavity = 0;
// What read_cal_file last found: 1 a token file, 2 a container, 0 neither.
int cal_format = 0;

namespace {

// Shared by all the readers and writers here. It can be empty after a failure, for example when
// the path is not a regular file, so code that shows it needs a fallback text.
refusal refuse;

// ---- the container, variable by variable -----------------------------------------------

// Element sizes of the type digit P, 8-bit text included (what other writers of the layout
// store text in); 0 for a digit the layout does not have.
int element_bytes(int p) {
  // Several digits share a width, so equal sizes do not prove equal types. The predicates below
  // therefore compare the digit itself.
  switch (p) {
    case 0: return 8;
    case 1:
    case 2: return 4;
    case 3:
    case 4: return 2;
    case 5: return 1;
    default: return 0;
  }
}

// One variable's place and shape in the file. A complex variable stores all its real parts and
// then all its imaginary parts, so 100 complex doubles have a count of 100 and 1600 bytes, and the
// imaginary block starts at element 100.
struct variable {
  long start = 0;  // its header
  long data = 0;   // its data
  mat_header h{};
  // The digits of the type number: [2] picks the element type and [3] tells numbers from text.
  // next() insists that [1] is 0, and the predicates below insist that [0] is 0.
  unsigned char parts[4] = {};
  char name[mat_name_max] = "";
  int64_t count = 0;  // elements (of one block)
  int64_t bytes = 0;  // data bytes, both blocks
};

// A container read variable by variable: each header is checked against the file's length
// before anything of its data is read, so no size a file claims is ever allocated or read.
class container_reader {
 public:
  explicit container_reader(const char* path) {
    // Folders, pipes and devices are turned away before opening, because the length taken by
    // seeking only means something for a regular file. Without a stream size_ stays 0, so next()
    // reports the end at once and does not touch f_.
    if (!path || plat::kind_of_path(path) != plat::path_kind::regular) return;
    f_ = std::fopen(path, "rb");
    if (!f_) return;
    std::fseek(f_, 0, SEEK_END);
    size_ = std::ftell(f_);
    std::fseek(f_, 0, SEEK_SET);
  }
  ~container_reader() {
    if (f_) std::fclose(f_);
  }
  // The reader owns its stream; a copy would close it a second time.
  container_reader(const container_reader&) = delete;
  container_reader& operator=(const container_reader&) = delete;

  bool is_open() const { return f_ != nullptr; }

  // 1 a variable (the stream at its data); 0 the end of the file; -1 damaged (reason set).
  int next(variable* v) {
    // The position is kept in next_ and sought again on each call, so a caller may read all, part
    // or none of a variable, or move the stream through file(), without upsetting the walk.
    const long at = next_;
    if (at >= size_) return 0;
    if (std::fseek(f_, at, SEEK_SET) != 0) return damaged("it cannot be read");
    *v = variable{};
    v->start = at;
    if (size_ - at < static_cast<long>(sizeof(mat_header)))
      return damaged("it ends inside a variable's header");
    const int namlen = mat_read_header(f_, v->parts, &v->h, v->name);
    if (namlen == 0) return damaged("a variable's header is damaged");
    const int elem = element_bytes(v->parts[2]);
    // Negative dimensions are refused here so that the count below cannot be negative and slip
    // under the length checks.
    if (v->parts[1] != 0 || elem == 0 || v->h.imagf < 0 || v->h.imagf > 1 || v->h.mrows < 0 ||
        v->h.ncols < 0)
      return damaged("variable '%s' has a type or size the layout does not have", v->name);
    v->data = at + static_cast<long>(sizeof(mat_header)) + namlen;
    v->count = static_cast<int64_t>(v->h.mrows) * v->h.ncols;
    // Every element takes at least a byte: a count beyond the file's length is cut short
    // (and is never multiplied out).
    if (v->count > size_ - v->data) return damaged("the file ends inside variable '%s'", v->name);
    // The count is now known to be no larger than the file, so multiplying by at most 16 cannot
    // overflow. Ten complex doubles give 10 * 8 * 2 = 160 bytes.
    v->bytes = v->count * elem * (v->h.imagf ? 2 : 1);
    if (v->bytes > size_ - v->data) return damaged("the file ends inside variable '%s'", v->name);
    // Moved on only after every check has passed; after damage, another call meets the same
    // variable again.
    next_ = v->data + static_cast<long>(v->bytes);
    return 1;
  }

  // The elements of a variable of element type p as T (the types must agree in size).
  template <class T>
  bool read(const variable& v, T* out, int64_t count, int64_t offset = 0) {
    // An empty read succeeds, which lets an empty length list or an empty name through. The offset
    // counts elements of T, not bytes.
    if (count <= 0) return true;
    if (std::fseek(f_, v.data + static_cast<long>(offset * sizeof(T)), SEEK_SET) != 0)
      return false;
    return std::fread(out, sizeof(T), static_cast<size_t>(count), f_) ==
           static_cast<size_t>(count);
  }

  // The end of the variable read last.
  long end() const { return next_; }
  std::FILE* file() const { return f_; }

 private:
  // The format attribute counts the hidden this pointer as argument 1, hence 2 and 3. The constant
  // -1 lets next() record the reason and return in one statement.
  int damaged(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    va_list args;
    va_start(args, format);
    refuse.set(format, args);
    va_end(args);
    return -1;
  }

  std::FILE* f_ = nullptr;
  long size_ = 0;
  long next_ = 0;
};

bool numeric(const variable& v, int p) {
  return v.parts[0] == 0 && v.parts[2] == p && v.parts[3] == mat_numeric && v.h.imagf == 0;
}
// Exactly one element by one. The T given to read_scalar must be as wide as the digit p checked
// here, or the read would take in neighbouring bytes.
bool scalar(const variable& v, int p) { return numeric(v, p) && v.h.mrows == 1 && v.h.ncols == 1; }
// Row and column vectors are both accepted, but an empty one is not; read_source_thev tests for
// empty lists separately.
bool vector_of(const variable& v, int p) {
  return numeric(v, p) && v.count >= 1 && (v.h.mrows == 1 || v.h.ncols == 1);
}
bool complex_vector(const variable& v) {
  return v.parts[0] == 0 && v.parts[2] == mat_double && v.parts[3] == mat_numeric &&
         v.h.imagf == 1 && v.count >= 1 && (v.h.mrows == 1 || v.h.ncols == 1);
}
// Text as the layout stores it (doubles) or as other writers do (8-bit characters).
bool text_of(const variable& v) {
  // Only a single row counts as text. Zero columns pass, giving an empty string.
  return v.parts[0] == 0 && v.parts[3] == mat_text && v.h.imagf == 0 && v.h.mrows == 1 &&
         (v.parts[2] == mat_double || v.parts[2] == 5);
}

template <class T>
bool read_scalar(container_reader& r, const variable& v, T* out) {
  return r.read(v, out, 1);
}

bool finite(double x) { return std::isfinite(x); }

// "cal%02d": the number, or -1 for any other name.
int record_number(const char* name) {
  // A bare "cal" has no number and gives -1. Leading zeros do not matter: "cal03" and "cal3" both
  // give 3.
  if (std::strncmp(name, "cal", 3) != 0 || name[3] == 0) return -1;
  int n = 0;
  for (const char* p = name + 3; *p; ++p) {
    // The limit is tested before another digit is taken in, so n reaches at most 100000000 * 10 +
    // 9 = 1000000009, which still fits an int.
    if (*p < '0' || *p > '9' || n > 100000000) return -1;
    n = n * 10 + (*p - '0');
  }
  return n;
}

// ---- writing ---------------------------------------------------------------------------

// A file written under a fresh name beside its target and then given the target's name.
class new_file {
 public:
  // A null target is treated as an empty path and gets no temporary name. Creation may fail, so
  // users must test file() before writing.
  explicit new_file(const char* target) : target_(target ? target : "") {
    temp_ = target_.empty() ? "" : fresh_name_beside(target_);
    f_ = create_private_file(temp_);
  }
  // Any early return from a writer ends here: the temporary file is closed and removed, and the
  // target stays as it was. After a commit f_ is null and committed_ is set, so nothing is done
  // twice.
  ~new_file() {
    if (f_) std::fclose(f_);
    if (!committed_ && !temp_.empty()) std::remove(temp_.c_str());
  }
  new_file(const new_file&) = delete;
  new_file& operator=(const new_file&) = delete;

  std::FILE* file() const { return f_; }
  // 0 when everything was written and the file has its name.
  int commit() {
    if (!f_) return 1;
    // The writers do not check each write, because the stream's error flag stays set once one
    // fails. It must be read before fclose, and fclose must be checked as well since it flushes
    // the last buffered bytes.
    const bool ok = std::ferror(f_) == 0;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    if (!ok || !closed) {
      refuse("%s could not be written", target_.c_str());
      return 1;
    }
    // The stream is already closed here, so the file that takes the target's name is complete.
    if (commit_file(temp_, target_) != 0) {
      refuse("%s could not take its name", target_.c_str());
      return 1;
    }
    committed_ = true;
    return 0;
  }

 private:
  std::string target_, temp_;
  std::FILE* f_ = nullptr;
  bool committed_ = false;
};

// Numbers are padded to at least two digits, so 3 becomes "cal03" and 120 becomes "cal120";
// record_number reads both. sums must hold npts values.
void write_record(std::FILE* f, int number, const int32_t* sums) {
  char name[16];
  std::snprintf(name, sizeof name, "cal%02d", number);
  mat_write_int32_vec(f, name, sums, npts);
}

std::vector<float> float_pairs(const acoustic::spectrum& s, int n) {
  // Real and imaginary parts alternate here, so n bins need 2n floats. s must hold at least n
  // bins, which start_thevenin checks before anything is written.
  std::vector<float> pairs(2 * static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    pairs[2 * k] = static_cast<float>(s[k].real());
    pairs[2 * k + 1] = static_cast<float>(s[k].imag());
  }
  return pairs;
}

void write_complex(std::FILE* f, const char* name, const acoustic::spectrum& s, int n) {
  const std::vector<float> pairs = float_pairs(s, n);
  mat_write_complex(f, name, pairs.data(), n);
}

// The new file of a Thevenin file of n bins, when n is within the bound and every array
// holds them; null (the reason set) otherwise.
std::FILE* start_thevenin(const new_file& out, const char* path, int n,
                          std::initializer_list<const acoustic::spectrum*> arrays) {
  refuse.clear();
  // Checking all arrays before the first write means the loops in write_complex cannot run past a
  // short spectrum. On refusal the caller returns, and its new_file clears away the temporary
  // file.
  bool hold = n >= 1 && n <= max_thevenin_bins;
  for (const acoustic::spectrum* s : arrays) hold = hold && static_cast<int>(s->size()) >= n;
  if (!hold) {
    refuse("%d bins, or arrays shorter than that", n);
    return nullptr;
  }
  if (!out.file()) refuse("%s cannot be created", path ? path : "");
  return out.file();
}

// ---- reading the Thevenin files --------------------------------------------------------

// The next variable must be a double scalar of that name.
bool next_double(container_reader& r, const char* name, double* out) {
  variable v;
  const int got = r.next(&v);
  // Damage has already been explained by next(), so its reason is kept rather than replaced by the
  // vaguer one below.
  if (got < 0) return false;
  if (got == 0 || std::strcmp(v.name, name) != 0 || !scalar(v, mat_double) ||
      !read_scalar(r, v, out) || !finite(*out)) {
    refuse("'%s' is missing or not a number", name);
    return false;
  }
  return true;
}

// The next variable must be a complex vector of that name with at least n values.
bool next_complex(container_reader& r, const char* name, int n, acoustic::spectrum* out) {
  variable v;
  const int got = r.next(&v);
  if (got < 0) return false;
  if (got == 0 || std::strcmp(v.name, name) != 0 || !complex_vector(v)) {
    refuse("'%s' is missing or not a complex array", name);
    return false;
  }
  // More bins than n are allowed and the surplus is ignored; fewer are refused.
  if (v.count < n) {
    refuse("'%s' holds %lld of its %d bins", name, static_cast<long long>(v.count), n);
    return false;
  }
  std::vector<double> re(static_cast<size_t>(n)), im(static_cast<size_t>(n));
  // The imaginary block starts after all the file's real values, not after the n wanted ones. With
  // 300 bins stored and 256 wanted, it begins at element 300.
  if (!r.read(v, re.data(), n) || !r.read(v, im.data(), n, v.count)) {
    refuse("'%s' cannot be read", name);
    return false;
  }
  out->assign(static_cast<size_t>(n), acoustic::cplx{});
  for (int k = 0; k < n; ++k) {
    // As the program holds them: float pairs.
    (*out)[k] = {static_cast<float>(re[k]), static_cast<float>(im[k])};
    // Tested after narrowing to float, so a double too large for a float is refused as well as one
    // that was not finite in the file.
    if (!finite((*out)[k].real()) || !finite((*out)[k].imag())) {
      refuse("'%s' holds a value that is no number", name);
      return false;
    }
  }
  return true;
}

// The first variable: an int16 bin count of one of the names, 1 .. limit.
bool first_bins(container_reader& r, const char* a, const char* b, int limit, int* n) {
  variable v;
  int16_t value = 0;
  const int got = r.next(&v);
  if (got < 0) return false;
  // The second name b may be null, in which case only a is accepted. The message names a in either
  // case.
  if (got == 0 || (std::strcmp(v.name, a) != 0 && (!b || std::strcmp(v.name, b) != 0)) ||
      !scalar(v, mat_int16) || !read_scalar(r, v, &value)) {
    refuse("its first variable is not %s", a);
    return false;
  }
  if (value < 1 || value > limit) {
    refuse("%d frequency bins (1 .. %d can be held)", value, limit);
    return false;
  }
  *n = value;
  return true;
}

// The optional "attn" and "sets" at the end; whatever follows them is not read.
bool trailing_attn_sets(container_reader& r, double* attn, int* sets) {
  variable v;
  // Both variables are optional, so the end of the file or a damaged tail stops the reading
  // quietly and the caller's values stand.
  if (r.next(&v) != 1) return true;
  // When the variable is not "attn" it is not skipped: the same one is then tried as "sets". An
  // "attn" that is no finite number is ignored, while a "sets" below 1 refuses the file.
  if (std::strcmp(v.name, "attn") == 0 && scalar(v, mat_double)) {
    double a;
    if (read_scalar(r, v, &a) && finite(a)) *attn = a;
    if (r.next(&v) != 1) return true;
  }
  if (std::strcmp(v.name, "sets") == 0 && scalar(v, mat_int16)) {
    int16_t s = 0;
    if (read_scalar(r, v, &s)) {
      if (s < 1) {
        refuse("%d sweep sets", s);
        return false;
      }
      *sets = s;
    }
  }
  return true;
}

void clamp_copy_name(char* dest, size_t size, const char* src, size_t src_size) {
  // The source may fill its field without a terminator, so the search is bounded by src_size. The
  // result is cut to size - 1 characters and always terminated; size must be at least 1.
  const size_t len = strnlen(src, src_size);
  const size_t n = std::min(len, size - 1);
  std::memcpy(dest, src, n);
  dest[n] = 0;
}

// A numeric field of a packed record image, by value.
template <class T>
T field(const unsigned char* bytes, int offset) {
  T value;
  // Fields in a packed record may lie at unaligned offsets, so the bytes are copied out instead of
  // being read through a cast pointer.
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

void scaleback_n(int tokmax, int maxval, const int16_t* source, int32_t* destination, int n) {
  // Undoes the scaling of 32-bit sums into 16-bit samples. With tokmax 16000 and maxval 80000 the
  // factor is 5, so a sample of 100 gives 500.5 and is stored as 500. A tokmax of zero or less
  // leaves the samples unscaled.
  const float f = tokmax > 0 ? static_cast<float>(maxval) / static_cast<float>(tokmax) : 1.0f;
  for (int i = 0; i < n; ++i) {
    // A factor out of a damaged file must not take the sum beyond what 32 bits hold.
    const double v = std::trunc(static_cast<double>(source[i] * f + 0.5f));
    destination[i] = static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
  }
}

// "name.ext" of a path, without its folders.
const char* base_name(const char* path) {
  // Both kinds of separator are looked for and the later one counts, so "a\\b/c.cal" gives
  // "c.cal". The result points into path and lives no longer than it does.
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  const char* last = slash > back ? slash : back;
  return last ? last + 1 : path;
}

}  // namespace

const char* cal_file_problem() { return refuse.text(); }

void show_cal_file_problem(const char* title, const char* path) {
  decide(0, 3, title, path ? path : "", refuse.empty() ? "it cannot be read" : refuse.text());
}

void scaleback(int tokmax, int maxval, const int16_t* source, int32_t* destination) {
  // Uses the current npts. read_cal_token calls scaleback_n with its own count instead, because
  // npts is not set until the file has been accepted.
  scaleback_n(tokmax, maxval, source, destination, npts);
}

// ---- calibration: reading --------------------------------------------------------------

int read_cal_token(const char* path) {
  // Returns 0 when the file was read, 1 when it could not be opened as a token file, 2 for a token
  // file of another type, and 3 for a DPOAE.CAL file whose contents were refused. read_cal_file
  // goes on to the container reader after 1 and 2 but not after 3.
  refuse.clear();
  if (!path || plat::kind_of_path(path) != plat::path_kind::regular) return 1;
  tfile* t = topen(path);
  if (!t) return 1;
  char type[129];
  clamp_copy_name(type, sizeof type, t->header.type, sizeof t->header.type);
  if (std::strcmp(type, "DPOAE.CAL") != 0) {
    refuse("a token file of type '%.40s', not DPOAE.CAL", type);
    tclose(t);
    return 2;
  }
  const int16_t exponent = t->header.rate_exponent, mantissa = t->header.rate_mantissa;
  // The rate is stored as a decimal mantissa and exponent: mantissa 48 with exponent 3 means 48000
  // Hz.
  const double rate = std::pow(10.0, exponent) * mantissa;
  const int samples = t->dir.samples;
  auto fail = [&](void) {
    tclose(t);
    return 3;
  };
  // Written as a negated range so that NaN, which an extreme exponent with a zero mantissa
  // produces, is refused too. The bounds also keep the later conversion to int in range.
  if (!(rate >= 1 && rate < 1e7)) {
    refuse("a sample rate of %g Hz", rate);
    return fail();
  }
  if (samples < 1 || samples > buffer_capacity) {
    refuse("%d points per record (1 .. %d can be held)", samples, buffer_capacity);
    return fail();
  }
  // Room for whole blocks of 256 words: 1000 samples give (1000 + 255) / 256 = 4 blocks, or 1024
  // words. Only the first samples words are converted.
  const size_t blocks = (static_cast<size_t>(samples) + 255) / 256 * 256;
  std::vector<int16_t> words(blocks);
  std::vector<int32_t> sums[2];
  unsigned char numeric[30], app[26];
  char stimulus[43];
  for (int r = 0; r < 2; ++r) {
    if (tread(words.data(), r + 1, t) < 0) {
      refuse("record %d cannot be read", r + 1);
      return fail();
    }
    // The header fields are copied out because t is closed before they are used. The second pass
    // overwrites the first, but each record has been scaled with its own peaks by then.
    std::memcpy(numeric, t->rec.numeric, sizeof numeric);
    std::memcpy(app, t->rec.app, sizeof app);
    sums[r].resize(static_cast<size_t>(samples));
    scaleback_n(field<int16_t>(numeric, 24), field<int32_t>(numeric, 20), words.data(),
                sums[r].data(), samples);
  }
  clamp_copy_name(stimulus, sizeof stimulus, t->rec.stimulus, sizeof t->rec.stimulus);
  tclose(t);

  // The record header of the last record read: its averages, peaks, scale and sensitivities.
  const int averages = field<int16_t>(numeric, 2);
  const int peak32 = field<int32_t>(numeric, 20);
  const int peak16 = field<int16_t>(numeric, 24);
  const float scale = field<float>(app, 2);
  float ad = field<float>(app, 18), mp = field<float>(app, 22);
  if (averages < 1) {
    refuse("%d sweeps averaged", averages);
    return 3;
  }
  // Sensitivities outside these ranges, NaN included, are taken as not recorded, and are replaced
  // by a fixed converter value and a microphone value worked out from the record.
  if (!(ad > 1000 && ad < 1e9 && mp > 1e-6 && mp < 1e6)) {
    ad = 3276.7f;
    if (peak16 < 1) {
      mp = 1.0f;
    } else {
      // The ratio of the two peaks gives the factor between sums and stored samples, and dividing
      // by averages * scale * 3276.7 leaves the microphone sensitivity. With 10 averages, scale
      // 0.01 and peaks of 65534 and 100, that is 655.34 / 327.67, about 2.
      const double d = averages * static_cast<double>(scale) * 3276.7;
      const double m = (static_cast<double>(peak32) / peak16) / d;
      if (!(d > 0) || !std::isfinite(m) || m <= 0) {
        refuse("no microphone sensitivity (scale %g)", static_cast<double>(scale));
        return 3;
      }
      mp = static_cast<float>(m);
    }
  }

  // Nothing below can refuse the file, so the shared values change together or not at all.
  sample_rate = static_cast<int>(rate);
  npts = samples;
  std::copy(sums[0].begin(), sums[0].end(), sum_a);
  std::copy(sums[1].begin(), sums[1].end(), sum_b);
  sweeps_per_buffer = averages;
  // Its two records are the two sources of one cavity and one channel.
  cal_params.nadc = 1;
  cal_params.ncav = 1;
  cal_params.nsrc = 2;
  cal_params.attn = 20.0f;
  cal_params.cal_sets = 1;
  plat::copy_text(stim_cache.name, stimulus);
  stim_cache.valid = false;  // only the name came from the file, not the samples
  work_sensitivities.AD_sensitivity = ad;
  work_sensitivities.MP_sensitivity = mp;
  set_plot_sensitivities(ad, mp);
  return 0;
}

// Reads the two sums of one cavity, counted from 0, together with the settings and the stimulus.
// Returns 0 on success and 1 on failure; when the file cannot be opened no reason is set.
int read_cal_mat(const char* path, int cavity) {
  refuse.clear();
  container_reader r(path);
  if (!r.is_open()) return 1;
  variable v;
  int got = r.next(&v);
  int16_t count = 0;
  if (got <= 0 || std::strcmp(v.name, "KIVO_CAL") != 0 || !scalar(v, mat_int16) ||
      !read_scalar(r, v, &count)) {
    if (got >= 0) refuse("its first variable is not KIVO_CAL");
    return 1;
  }

  // What the file says, taken only once the whole file has been found usable.
  calibration_parameters p = cal_params;
  // Stand for whatever the file leaves out. The tube's diam and temp have no default here and keep
  // the program's current values.
  p.nadc = 1;
  p.ncav = 1;
  p.nsrc = 2;
  p.cal_sets = 2;
  p.attn = 20.0f;
  // These also start from the current values, so a setting absent from the file stays as it was.
  int rate = sample_rate, points = npts, reps = sweeps_per_buffer;
  io_sensitivity_record sens = work_sensitivities;
  bool have_name = false, have_stim = false, have[2] = {false, false};
  char name[43] = "";
  std::vector<int16_t> stim;
  std::vector<int32_t> rec[2];

  while ((got = r.next(&v)) == 1) {
    const char* n = v.name;
    float fv = 0;
    int16_t iv = 0;
    if (scalar(v, mat_float) && read_scalar(r, v, &fv)) {
      // Only the values taken must be numbers ("scale", say, is the writer's alone).
      static const char* const taken[] = {"rate", "attn", "adsn", "da1sn", "da2sn",
                                          "mpsn", "diam", "temp"};
      const bool used = std::any_of(std::begin(taken), std::end(taken),
                                    [n](const char* t) { return std::strcmp(n, t) == 0; });
      if (used && !finite(fv)) {
        refuse("'%s' is no number", n);
        return 1;
      }
      if (std::strcmp(n, "rate") == 0) {
        // The range check must come before the conversion to int, which is undefined for a value
        // that does not fit.
        if (!(fv >= 1 && fv < 1e7)) {
          refuse("a sample rate of %g Hz", static_cast<double>(fv));
          return 1;
        }
        rate = static_cast<int>(fv);
      } else if (std::strcmp(n, "attn") == 0) {
        p.attn = fv;
      } else if (std::strcmp(n, "adsn") == 0) {
        sens.AD_sensitivity = fv;
      } else if (std::strcmp(n, "da1sn") == 0) {
        sens.DA1_sensitivity = fv;
      } else if (std::strcmp(n, "da2sn") == 0) {
        sens.DA2_sensitivity = fv;
      } else if (std::strcmp(n, "mpsn") == 0) {
        sens.MP_sensitivity = fv;
      } else if (std::strcmp(n, "diam") == 0) {
        p.diam = fv;
      } else if (std::strcmp(n, "temp") == 0) {
        p.temp = fv;
      }
      continue;
    }
    if (scalar(v, mat_int16) && read_scalar(r, v, &iv)) {
      struct {
        const char* key;
        int* to;
        int least;
        const char* what;
      } const counts[] = {{"npts", &points, 1, "points per record"},
                          {"reps", &reps, 1, "sweeps per buffer"},
                          {"nadc", &p.nadc, 1, "input channels"},
                          {"ncav", &p.ncav, 1, "cavities"},
                          {"nsrc", &p.nsrc, 1, "sources"},
                          {"sets", &p.cal_sets, 1, "sweep sets"}};
      // One table serves all the counts. The value is tested against its least before it is
      // stored, so a zero or negative count cannot reach the record arithmetic below.
      for (const auto& c : counts) {
        if (std::strcmp(n, c.key) != 0) continue;
        if (iv < c.least) {
          refuse("%d %s", iv, c.what);
          return 1;
        }
        *c.to = iv;
      }
      if (std::strcmp(n, "npts") == 0 && points > buffer_capacity) {
        refuse("%d points per record (at most %d can be held)", points, buffer_capacity);
        return 1;
      }
      continue;
    }
    if (std::strcmp(n, "stmfn") == 0 && text_of(v)) {
      // A longer name is passed over, not cut, and the cached name then stays as it was. Up to 41
      // characters and the terminator fit.
      if (v.count < 42) {
        const int len = static_cast<int>(v.count);
        name[len] = 0;
        bool ok = true;
        if (v.parts[2] == mat_double) {
          double c[42];
          ok = r.read(v, c, len);
          // Each double is clamped before conversion because a value outside the range of a char
          // has no defined result; one that is no number becomes '?'.
          for (int i = 0; ok && i < len; ++i)
            name[i] = finite(c[i]) ? static_cast<char>(static_cast<signed char>(
                                         std::clamp(c[i], -128.0, 127.0)))
                                   : '?';
        } else {
          ok = r.read(v, name, len);
        }
        have_name = ok;
      }
      continue;
    }
    if (std::strcmp(n, "stim") == 0 && vector_of(v, mat_int16)) {
      // Checked before the vector is resized and well before the copy into stim16, whose room is
      // what the bound stands for.
      if (v.count > buffer_capacity) {
        refuse("a stimulus of %lld points (at most %d can be held)",
               static_cast<long long>(v.count), buffer_capacity);
        return 1;
      }
      stim.resize(static_cast<size_t>(v.count));
      if (!r.read(v, stim.data(), v.count)) {
        refuse("'stim' cannot be read");
        return 1;
      }
      have_stim = true;
      continue;
    }
    const int number = record_number(n);
    // Records are numbered from 1 through all cavities. With 2 sources and 1 channel, cavity 1
    // starts at 1 * 2 * 1 + 1 = 3, so "cal03" fills slot 0 and "cal04" slot 1. nsrc and nadc must
    // therefore come before the records in the file. The arithmetic is 64-bit because the counts
    // come from the file.
    const int64_t first = static_cast<int64_t>(cavity) * p.nsrc * p.nadc + 1;
    const int64_t records = static_cast<int64_t>(p.nsrc) * p.nadc;
    // Slot 1 exists only when a cavity has more than one record. Other cavities' records get -1
    // and are passed over unread.
    const int slot = number == first && records > 0 ? 0 : number == first + 1 && records > 1 ? 1 : -1;
    if (slot >= 0 && vector_of(v, mat_int32)) {
      if (v.count > buffer_capacity) {
        refuse("record '%s' of %lld points (at most %d can be held)", n,
               static_cast<long long>(v.count), buffer_capacity);
        return 1;
      }
      rec[slot].resize(static_cast<size_t>(v.count));
      if (!r.read(v, rec[slot].data(), v.count)) {
        refuse("record '%s' cannot be read", n);
        return 1;
      }
      have[slot] = true;
    }
  }
  // Damage anywhere refuses the whole file, even when the wanted records came before it.
  if (got < 0) return 1;

  const int64_t wanted = static_cast<int64_t>(p.nsrc) * p.nadc;
  const int found = (have[0] ? 1 : 0) + (have[1] ? 1 : 0);
  // Only two slots exist, so a layout with more than two records per cavity can never match and is
  // refused here.
  if (found != wanted) {
    refuse("cavity %d: %d of its %lld records", cavity + 1, found, static_cast<long long>(wanted));
    return 1;
  }
  // Tested again because a file without "npts" leaves the program's own value in points. The check
  // of the tube values below covers inherited ones for the same reason.
  if (points < 1 || points > buffer_capacity) {
    refuse("%d points per record (at most %d can be held)", points, buffer_capacity);
    return 1;
  }
  if (!finite(p.diam) || !finite(p.temp) || !finite(p.attn)) {
    refuse("a tube diameter, temperature or attenuation that is no number");
    return 1;
  }

  sample_rate = rate;
  npts = points;
  sweeps_per_buffer = reps;
  work_sensitivities.AD_sensitivity = sens.AD_sensitivity;
  work_sensitivities.DA1_sensitivity = sens.DA1_sensitivity;
  work_sensitivities.DA2_sensitivity = sens.DA2_sensitivity;
  work_sensitivities.MP_sensitivity = sens.MP_sensitivity;
  cal_params = p;
  int32_t* sums[2] = {sum_a, sum_b};
  for (int s = 0; s < 2; ++s) {
    // With a single record per cavity the second buffer keeps what it held before.
    if (!have[s]) continue;
    const size_t n = rec[s].size();
    std::copy(rec[s].begin(), rec[s].end(), sums[s]);
    // A record shorter than npts is padded with zeros, so the samples of an earlier calibration do
    // not show through at the end.
    if (n < static_cast<size_t>(npts)) std::fill(sums[s] + n, sums[s] + npts, 0);
  }
  if (have_name) plat::copy_text(stim_cache.name, name);
  if (have_stim) {
    std::copy(stim.begin(), stim.end(), stim16);
    if (stim.size() < static_cast<size_t>(npts)) std::fill(stim16 + stim.size(), stim16 + npts, 0);
    // stim16 now holds the file's stimulus; the cache names it only when the file did.
    stim_cache.length = npts;
    stim_cache.rate = sample_rate;
    stim_cache.work_rate = sample_rate;
    stim_cache.seed = dpoae_settings.seed;
    stim_cache.valid = have_name;
  }
  return 0;
}

// Tries the token form first and then the container. Returns the format as in cal_format, or 0
// with a message shown to the user.
int read_cal_file(const char* path, int cavity) {
  int result = 0;
  const int token = read_cal_token(path);
  if (token == 0) {
    result = 1;
  } else if (token != 3) {
    // A token file of another kind is named as that, not by what the container reader
    // made of its bytes.
    const refusal foreign = refuse;
    if (read_cal_mat(path, cavity) == 0)
      result = 2;
    else if (token == 2)
      refuse = foreign;
  }
  cal_format = result;
  // A path that does not exist returns 0 without a message, so callers may probe for a file.
  if (result == 0 && path && plat::file_exists(path)) {
    if (refuse.empty()) refuse("it cannot be read");
    decide(0, 3, "Not a valid DPOAE calibration file", path, refuse.text());
  }
  sweep_sets = cal_params.cal_sets;
  cal_cavity = cavity + 1;
  return result;
}

// ---- calibration: writing --------------------------------------------------------------

int write_cal_mat(const char* path, int mode) {
  // With mode 0 or less a new file is written holding the first cavity; a positive mode is the
  // number of cavities already in the file, and the current sums are added as the next one.
  // Returns 0 on success and 1 with a reason set.
  refuse.clear();
  const calibration_parameters& p = cal_params;
  if (p.nsrc <= 0 || p.ncav <= 0) {
    refuse("%d sources, %d cavities", p.nsrc, p.ncav);
    return 1;
  }
  if (npts < 1 || npts > buffer_capacity) {
    refuse("%d points per record", npts);
    return 1;
  }
  const int32_t* sums[2] = {sum_a, sum_b};
  if (mode <= 0) {
    new_file out(path);
    std::FILE* f = out.file();
    if (!f) {
      refuse("%s cannot be created", path ? path : "");
      return 1;
    }
    const io_sensitivity_record& s = work_sensitivities;
    // Must come first: the readers and the append below look for it there. Its value is the number
    // of records, nsrc for a single cavity, and appending raises it.
    mat_write_int16(f, "KIVO_CAL", static_cast<int16_t>(p.nsrc));
    mat_write_float(f, "rate", static_cast<float>(sample_rate));
    mat_write_int16(f, "npts", static_cast<int16_t>(npts));
    mat_write_int16(f, "reps", static_cast<int16_t>(sweeps_per_buffer));
    mat_write_float(f, "attn", p.attn);
    mat_write_float(f, "adsn", s.AD_sensitivity);
    for (int k = 1; k <= p.nsrc; ++k) {
      char name[16];
      std::snprintf(name, sizeof name, "da%dsn", k);
      mat_write_float(f, name, k == 1 ? s.DA1_sensitivity : s.DA2_sensitivity);
    }
    mat_write_float(f, "mpsn", s.MP_sensitivity);
    // Turns a sum into a calibrated value: 16 sweeps, a converter value of 3276.7 and a microphone
    // value of 1 give 1 / (2 * 16 * 3276.7), about 9.54e-6. read_cal_mat does not take it back in.
    mat_write_float(f, "scale",
                    static_cast<float>(1.0 / (2.0 * sweeps_per_buffer * s.AD_sensitivity *
                                              s.MP_sensitivity)));
    mat_write_text(f, "stmfn", stim_cache.name);
    mat_write_int16_vec(f, "stim", stim16, npts);
    // These three must stay ahead of the records, because read_cal_mat works out which records
    // belong to a cavity as it meets them.
    mat_write_int16(f, "ncav", static_cast<int16_t>(p.ncav));
    mat_write_int16(f, "nsrc", static_cast<int16_t>(p.nsrc));
    mat_write_int16(f, "nadc", static_cast<int16_t>(p.nadc));
    if (p.ncav > 1) {
      mat_write_float(f, "diam", p.diam);
      mat_write_float(f, "temp", p.temp);
    }
    for (int k = 1; k <= p.nsrc; ++k) write_record(f, k, sums[k == 1 ? 0 : 1]);
    // Kept after the records so that an append, which copies only as far as the last record, drops
    // the old value and writes a new one.
    mat_write_int16(f, "sets", static_cast<int16_t>(p.cal_sets));
    return out.commit();
  }

  // Append: a copy of the file up to the last record of the cavities before, the new
  // records and sets after it, and the count; the copy then replaces the file.
  long copy_end = -1, count_at = -1;
  // The number of the last record already there. With mode 2 and 2 sources it is 4: the new
  // records become "cal05" and "cal06", and the count becomes 6.
  const int r_expected = mode * p.nsrc;
  {
    container_reader in(path);
    if (!in.is_open()) {
      refuse("%s cannot be opened", path ? path : "");
      return 1;
    }
    variable v;
    int16_t count = 0;
    if (in.next(&v) != 1 || std::strcmp(v.name, "KIVO_CAL") != 0 || !scalar(v, mat_int16) ||
        !read_scalar(in, v, &count)) {
      refuse("its first variable is not KIVO_CAL");
      return 1;
    }
    // An exact match is required, so a cavity can be neither appended twice nor added after a gap.
    if (count != r_expected) {
      refuse("it holds %d records, not the %d of %d cavities", count, r_expected, mode);
      return 1;
    }
    // The beginning of the file is copied byte for byte, so this position is also right in the new
    // file.
    count_at = v.data;
    int got;
    while ((got = in.next(&v)) == 1) {
      if (record_number(v.name) == r_expected) {
        // The end of the last old record; the old "sets" and anything else behind it are left out
        // of the copy.
        copy_end = in.end();
        break;
      }
    }
    if (copy_end < 0) {
      // A negative got means next() has already given the reason, which is more exact than a
      // missing record.
      if (got >= 0) refuse("record %d is missing", r_expected);
      return 1;
    }
    new_file out(path);
    std::FILE* f = out.file();
    if (!f) {
      refuse("%s cannot be created", path);
      return 1;
    }
    std::FILE* src = in.file();
    std::fseek(src, 0, SEEK_SET);
    char buf[4096];
    // Copied in pieces of at most 4096 bytes: a copy_end of 10000 goes as 4096, 4096 and 1808.
    for (long left = copy_end; left > 0;) {
      const size_t k = static_cast<size_t>(std::min<long>(left, sizeof buf));
      if (std::fread(buf, 1, k, src) != k) {
        refuse("%s cannot be read", path);
        return 1;
      }
      std::fwrite(buf, 1, k, f);
      left -= static_cast<long>(k);
    }
    for (int k = 1; k <= p.nsrc; ++k) write_record(f, r_expected + k, sums[k == 1 ? 0 : 1]);
    mat_write_int16(f, "sets", static_cast<int16_t>(p.cal_sets));
    const int16_t total = static_cast<int16_t>(r_expected + p.nsrc);
    // Written last by going back over the copied count; its two bytes replace the old ones and no
    // other data moves.
    std::fseek(f, count_at, SEEK_SET);
    std::fwrite(&total, sizeof total, 1, f);
    return out.commit();
  }
}

// New calibrations are always written as containers; the token form is only read.
int write_cal_file(const char* path, int mode) { return write_cal_mat(path, mode); }

// Changes the channel count in an existing file and in cal_params. The shared value is set first
// and stays set even if the file cannot be changed. Returns 0 on success and 1 otherwise.
int patch_nadc(const char* path, int nadc) {
  refuse.clear();
  cal_params.nadc = nadc;
  long at = -1;
  {
    container_reader in(path);
    if (!in.is_open()) return 1;
    variable v;
    int got;
    // Stops at the first "nadc"; variables after it are not examined.
    while ((got = in.next(&v)) == 1) {
      if (std::strcmp(v.name, "nadc") != 0) continue;
      if (!scalar(v, mat_int16)) {
        refuse("its 'nadc' is not a 16-bit number");
        return 1;
      }
      // Only the offset leaves this block, so the reader's stream is closed before the file is
      // opened again for writing.
      at = v.data;
      break;
    }
    if (at < 0) {
      if (got >= 0) refuse("it has no 'nadc'");
      return 1;
    }
  }
  // Two bytes in place: the file keeps its length and every other byte.
  std::FILE* f = std::fopen(path, "r+b");
  if (!f) return 1;
  const int16_t value = static_cast<int16_t>(nadc);
  const bool ok = std::fseek(f, at, SEEK_SET) == 0 && std::fwrite(&value, sizeof value, 1, f) == 1;
  // fclose stands first in the condition so that the file is closed even when the write failed,
  // and a failed flush counts as a failure too.
  return std::fclose(f) == 0 && ok ? 0 : 1;
}

// ---- calibration: drawing --------------------------------------------------------------

void show_cal_info(const char* path, int /*layout*/) {
  ui_box& p = averaging_panel;
  int fg, bg;
  get_text_colors(&fg, &bg);
  const int width = ui_settings.field_width;
  set_text_colors(p.fg, p.bg);
  // The width is in characters: a panel 200 wide with characters 8 wide gives 200 / 8 - 1 = 24.
  // The inner max avoids a division by zero, and the outer one keeps a narrow panel at 1. The old
  // width and colours are put back at the end, as other text shares them.
  ui_settings.field_width = std::max(1, (p.right - p.left) / std::max(1, ui_settings.char_width) - 1);
  const int x = p.left + 4, lh = ui_settings.line_height;
  int y = p.top + lh;
  text_printf(x, y, "Filename:");
  text_printf(x, y += lh, "  %s", base_name(path ? path : ""));
  text_printf(x, y += lh, "Stimulus:");
  text_printf(x, y += lh, "  %s", base_name(stim_cache.name));
  text_printf(x, y += lh, "cal_swps = %d", sweeps_per_buffer);
  text_printf(x, y += lh, "cal_sets = %d", cal_params.cal_sets);
  text_printf(x, y += lh, "cal_attn = %.0f", static_cast<double>(cal_params.attn));
  ui_settings.field_width = width;
  set_text_colors(fg, bg);
}

void show_cal(const char* path, int layout) {
  // The plotting calls take their panels and colour from these globals, so they are saved here and
  // restored after the last record.
  ui_box* const saved_panel = current_plot_panel;
  ui_box* const saved_spectrum = recal_spectrum_panel;
  const int saved_colour = plot_color;
  set_plot_sensitivities(work_sensitivities.AD_sensitivity, work_sensitivities.MP_sensitivity);
  const int records = cal_params.nadc * cal_params.nsrc;
  const int sets = std::max(1, cal_params.cal_sets);
  // The time the record spans: 2048 points at 48000 Hz last about 42.7 ms. A rate of zero gives 0
  // instead of a division by zero.
  const double span_ms = sample_rate > 0 ? npts * 1000.0 / sample_rate : 0;
  for (int j = 0; j < records; ++j) {
    const int32_t* sums = j == 0 ? sum_a : sum_b;
    const int colour = j == 0 ? 12 : 9;
    // Boxes, labels and axes belong to the first record only; the second is laid over the same
    // plot in its own colour, and drawing a box again would cover the first curve.
    const bool first = j == 0;
    if (layout != 0) {
      if (first) {
        for (ui_box* b : {&stimulus_panel, &stimulus_spectrum_panel, &plot_panel,
                          &averaging_panel, &spectrum_panel})
          draw_box(b);
        show_cal_info(path, layout);
      }
      current_plot_panel = &plot_panel;
      recal_spectrum_panel = nullptr;
      plot_color = colour;
      plot_average(sweeps_per_buffer * sets * 2, sums, npts, first);
      if (first) draw_x_labels(0, span_ms, 1, "ms");
      // plot_spectrum_db is given no samples, so the spectrum of this record has to be computed
      // just before it.
      response_spectrum(sums, sets, 0);
      plot_spectrum_db(dpoae_settings.FFTkHz, dpoae_settings.FFTdB, dpoae_settings.FFTref, colour,
                       first);
    } else {
      // The upper panels: the response over the stimulus panel, its spectrum beside it.
      if (first) {
        draw_box(&stimulus_panel);
        int fg, bg;
        get_text_colors(&fg, &bg);
        set_text_colors(15, ui_settings.screen_bg);
        text_printf(stimulus_panel.left + 4, stimulus_panel.top - 3, "Stim: %s",
                    base_name(stim_cache.name));
        set_text_colors(fg, bg);
      }
      current_plot_panel = &stimulus_panel;
      recal_spectrum_panel = &stimulus_spectrum_panel;
      plot_color = colour;
      plot_average(sweeps_per_buffer * 2 * sets, sums, npts, first);
      if (first) draw_x_labels(0, span_ms, 1, "ms");
      response_spectrum(sums, sets, 0);
      plot_spectrum_db(teoae_settings.FFTkHz, teoae_settings.FFTdB, teoae_settings.FFTref, colour,
                       first);
    }
  }
  current_plot_panel = saved_panel;
  recal_spectrum_panel = saved_spectrum;
  plot_color = saved_colour;
}

// ---- Thevenin files --------------------------------------------------------------------

thl_contents load_file_contents(const acoustic::load_result (&load)[2], int n, double rate,
                                double df, double attn, int sets) {
  thl_contents c;
  c.n = n;
  c.rate = rate;
  c.df = df;
  c.attn = attn;
  c.sets = sets;
  // The file holds z0 as an array like the others, so the single value is repeated over n bins
  // with no imaginary part. It is taken from the first load. A negative n gives an empty array,
  // which write_load_thev then refuses.
  c.z0.assign(static_cast<size_t>(std::max(n, 0)), acoustic::cplx(load[0].z0, 0));
  for (int s = 0; s < 2; ++s) {
    c.zl[s] = load[s].zl;
    c.pl[s] = load[s].pl;
    c.pr[s] = load[s].pr;
  }
  return c;
}

// read_source_thev expects the variables in exactly this order up to "lc2", so a change here needs
// the same change there. Returns 0 on success and 1 with a reason set.
int write_source_thev(const char* path, const ths_contents& c) {
  const int n = c.n;
  new_file out(path);
  std::FILE* f = start_thevenin(out, path, n,
                                {&c.src[0].zs, &c.src[1].zs, &c.src[0].ps, &c.src[1].ps,
                                 &c.src[0].px, &c.src[1].px});
  if (!f) return 1;
  mat_write_int16(f, "SRC_THV", static_cast<int16_t>(n));
  mat_write_double(f, "rate", c.rate);
  mat_write_double(f, "df", c.df);
  mat_write_double(f, "dc", c.dc);
  mat_write_double(f, "tc", c.tc);
  write_complex(f, "zs1", c.src[0].zs, n);
  write_complex(f, "zs2", c.src[1].zs, n);
  write_complex(f, "ps1", c.src[0].ps, n);
  write_complex(f, "ps2", c.src[1].ps, n);
  write_complex(f, "px1", c.src[0].px, n);
  write_complex(f, "px2", c.src[1].px, n);
  // The length lists have their own sizes, independent of n, and may be empty.
  mat_write_matrix(f, "lc1", c.lc[0].data(), static_cast<int>(c.lc[0].size()), mat_float,
                   mat_numeric, 0);
  mat_write_matrix(f, "lc2", c.lc[1].data(), static_cast<int>(c.lc[1].size()), mat_float,
                   mat_numeric, 0);
  mat_write_double(f, "attn", c.attn);
  mat_write_int16(f, "sets", static_cast<int16_t>(c.sets));
  return out.commit();
}

// The order up to "pr2" is fixed by read_load_thev; "attn" and "sets" come last because the reader
// treats them as optional.
int write_load_thev(const char* path, const thl_contents& c) {
  const int n = c.n;
  new_file out(path);
  std::FILE* f = start_thevenin(out, path, n,
                                {&c.z0, &c.zl[0], &c.pl[0], &c.pr[0], &c.zl[1], &c.pl[1], &c.pr[1]});
  if (!f) return 1;
  mat_write_int16(f, "LD_THV", static_cast<int16_t>(n));
  mat_write_double(f, "rate", c.rate);
  mat_write_double(f, "df", c.df);
  write_complex(f, "z0", c.z0, n);
  write_complex(f, "zl1", c.zl[0], n);
  write_complex(f, "pl1", c.pl[0], n);
  write_complex(f, "pr1", c.pr[0], n);
  write_complex(f, "zl2", c.zl[1], n);
  write_complex(f, "pl2", c.pl[1], n);
  write_complex(f, "pr2", c.pr[1], n);
  mat_write_double(f, "attn", c.attn);
  mat_write_int16(f, "sets", static_cast<int16_t>(c.sets));
  return out.commit();
}

namespace {
bool usable_rate_spacing(double rate, double df) {
  // The negated form also refuses NaN. The upper bound on rate is what lets both readers convert
  // it to int for sample_rate.
  if (!(rate >= 1 && rate < 1e7 && df > 0 && df <= rate)) {
    refuse("a rate of %g Hz with bins %g Hz apart", rate, df);
    return false;
  }
  return true;
}
}  // namespace

// Returns the number of bins, or 0 when the file is refused. out may be null, and then the file is
// still checked and the shared rate, attenuation and set count are still taken from it.
int read_source_thev(const char* path, ths_contents* out) {
  refuse.clear();
  container_reader r(path);
  if (!r.is_open()) return 0;
  ths_contents c;
  if (!first_bins(r, "SRC_THV", nullptr, max_thevenin_bins, &c.n)) return 0;
  if (!next_double(r, "rate", &c.rate) || !next_double(r, "df", &c.df) ||
      !next_double(r, "dc", &c.dc) || !next_double(r, "tc", &c.tc) ||
      !usable_rate_spacing(c.rate, c.df))
    return 0;
  acoustic::spectrum* arrays[6] = {&c.src[0].zs, &c.src[1].zs, &c.src[0].ps,
                                   &c.src[1].ps, &c.src[0].px, &c.src[1].px};
  const char* names[6] = {"zs1", "zs2", "ps1", "ps2", "px1", "px2"};
  for (int i = 0; i < 6; ++i)
    if (!next_complex(r, names[i], c.n, arrays[i])) return 0;
  for (int s = 0; s < 2; ++s) {
    const char* name = s == 0 ? "lc1" : "lc2";
    variable v;
    const int got = r.next(&v);
    if (got < 0) return 0;
    // An empty length list is as the writer leaves it for no cavities.
    const bool empty = got == 1 && numeric(v, mat_float) && v.count == 0;
    if (got == 0 || std::strcmp(v.name, name) != 0 || !(empty || vector_of(v, mat_float))) {
      refuse("'%s' is missing or not a list of lengths", name);
      return 0;
    }
    // At most 8 lengths are kept: a list of 12 is cut to its first 8, and an empty one stays
    // empty.
    const int k = static_cast<int>(std::min<int64_t>(v.count, 8));
    c.lc[s].resize(static_cast<size_t>(k));
    if (!r.read(v, c.lc[s].data(), k)) {
      refuse("'%s' cannot be read", name);
      return 0;
    }
  }
  if (!trailing_attn_sets(r, &c.attn, &c.sets)) return 0;
  sample_rate = static_cast<int>(c.rate);
  cal_params.attn = static_cast<float>(c.attn);
  cal_params.cal_sets = c.sets;
  if (out) *out = std::move(c);
  return out ? out->n : c.n;
}

// Returns the bins read or 0. Unlike the source reader it sets sample_rate alone and leaves the
// attenuation and set count in cal_params untouched.
int read_load_thev(const char* path, thl_contents* out, int max) {
  refuse.clear();
  container_reader r(path);
  if (!r.is_open()) return 0;
  thl_contents c;
  // The smaller of the caller's max and the program's own bound applies, so a max below 1 refuses
  // every file. "SRC_THV" is accepted as the first name too, but the load arrays must still
  // follow.
  if (!first_bins(r, "LD_THV", "SRC_THV", std::min(max, max_thevenin_bins), &c.n)) return 0;
  if (!next_double(r, "rate", &c.rate) || !next_double(r, "df", &c.df) ||
      !usable_rate_spacing(c.rate, c.df))
    return 0;
  acoustic::spectrum* arrays[7] = {&c.z0, &c.zl[0], &c.pl[0], &c.pr[0],
                                   &c.zl[1], &c.pl[1], &c.pr[1]};
  const char* names[7] = {"z0", "zl1", "pl1", "pr1", "zl2", "pl2", "pr2"};
  for (int i = 0; i < 7; ++i)
    if (!next_complex(r, names[i], c.n, arrays[i])) return 0;
  if (!trailing_attn_sets(r, &c.attn, &c.sets)) return 0;
  sample_rate = static_cast<int>(c.rate);
  const int n = c.n;
  if (out) *out = std::move(c);
  return n;
}

int thevenin_fits_calibration(const ths_contents& ths, int cal_npts, int cal_rate) {
  char line[80];
  // A calibration of 2048 points needs 1024 bins. Refusing fewer than 2 points here also keeps the
  // division below from dividing by zero.
  if (cal_npts < 2 || ths.n != cal_npts / 2) {
    std::snprintf(line, sizeof line, "bins = %d %d", ths.n, cal_npts / 2);
    decide(0, 2, "Error THS & CAL mismatch:", line);
    return 0;
  }
  const double df = static_cast<double>(cal_rate) / cal_npts;
  // The spacings may differ by one part in a million, which absorbs rounding: at 48000 Hz and 2048
  // points df is 23.4375 Hz. A NaN spacing fails the negated test and counts as a mismatch.
  if (!(std::fabs(ths.df - df) <= 1e-6 * df)) {
    std::snprintf(line, sizeof line, "df = %.4f %.4f Hz", ths.df, df);
    decide(0, 2, "Error THS & CAL mismatch:", line);
    return 0;
  }
  return 1;
}

}  // namespace kivo
