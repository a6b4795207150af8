/*
 * Reads a DPOAE data file line by line, keeps the even row of each pair as a complex value, and
 * writes one row with the vector difference when the odd row arrives. Where a usable sums file
 * lies beside the text, each row's level and phase first pass through the shared spectrum
 * workspace, whose size and scale come from globals set from that file's header. Output goes to a
 * temporary file that is committed under the final name only after every step has succeeded. The
 * menu entry runs the extraction and hands the new name to the display function through a static
 * buffer.
 */
#include "kivo/sfoae.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/file_names.h"
#include "framework/menu.h"
#include "kivo/calfiles.h"
#include "kivo/dpgram.h"
#include "kivo/dpoae_files.h"
#include "kivo/file_commit.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/paramlist.h"
#include "kivo/patient.h"
#include "kivo/settings.h"
#include "kivo/spectrum.h"
#include "kivo/startup.h"
#include "platform/crt.h"

namespace kivo {

namespace {

constexpr double pi = 3.1415927;

void say(char* message, size_t size, const char* text) {
  if (message && size > 0) plat::copy_text(message, size, text);
}

// The part of a path after its folders.
size_t base_offset(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  const char* last = std::max(slash, back);
  return last ? static_cast<size_t>(last - path + 1) : 0;
}

// One line (without its line end) of at most limit - 1 characters; the rest of a longer line
// is skipped. False at the end of the file.
bool read_limited(std::FILE* f, std::string& line, size_t limit) {
  // A last line without a newline still counts, because any is set by its first character; an
  // empty line returns true with empty text.
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (line.size() + 1 < limit) line.push_back(static_cast<char>(c));
  }
  return any;
}

// A data row's numbers with the layout they were printed in.
struct row_numbers {
  int count = 0;
  double v[sfoae_row_numbers];
  int width[sfoae_row_numbers];
  int decimals[sfoae_row_numbers];
};

// Stops at the first token that is not a finite number, so the count tells the caller whether the
// line is a data row. The width includes the blanks before the token: "   12.50" gives width 8 and
// 2 decimals, and printing with these keeps the columns aligned.
void parse_row(const std::string& line, row_numbers* r) {
  r->count = 0;
  const char* s = line.c_str();
  size_t at = 0;
  while (r->count < sfoae_row_numbers) {
    const size_t start = at;
    while (s[at] == ' ') ++at;
    // The terminator and control characters, tab included, end the row here.
    if (static_cast<unsigned char>(s[at]) < ' ') break;
    const size_t token = at;
    while (static_cast<unsigned char>(s[at]) > ' ') ++at;
    const std::string text(s + token, at - token);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(v)) break;
    const size_t dot = text.rfind('.');
    r->v[r->count] = v;
    r->width[r->count] = static_cast<int>(at - start);
    r->decimals[r->count] = dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
    ++r->count;
  }
}

// The binary sums file of the input, when it has one that can be used.
struct sums_file {
  std::FILE* f = nullptr;
  bin_header h;
  // Closes the file on every way out of the extraction, the early returns included.
  ~sums_file() {
    if (f) std::fclose(f);
  }
};

// Row r's level and phase from its sums (false when the record cannot be read).
bool recompute(sums_file& b, int r, double F1, double F2, double* level, double* phase) {
  bin_record rec;
  if (!b.f || !read_bin_condition(b.f, b.h, r, &rec, sum_a, sum_b, 0)) return false;
  // The record holds its total of sweeps, the header the sweeps of one set: 64 sweeps at 16 per
  // set make 4 sets. Zero sets must stop here, since ab_spectra would return at once and leave the
  // previous row's spectra to be read.
  const int sets = rec.sweeps / b.h.sweeps;
  if (sets <= 0) return false;
  // Fills spec_a and spec_b, which dp_level_noise reads next. No power spectrum is asked for,
  // because dp_level_noise applies the microphone correction itself.
  ab_spectra(sum_a, sum_b, 1, sets, 0, 0);
  float L = 0, N = 0, P = 0;
  dp_level_noise(dp_freq(F1, F2), dpoae_work.nnsb, dpoae_work.reduction_mode, F2 - F1, &L, &N, &P);
  *level = L;
  *phase = P;
  return true;
}

}  // namespace

int extract_sfoae(const char* input, char* output, size_t output_size, char* message,
                  size_t message_size) {
  if (!input || !output || output_size == 0) return 0;
  const size_t base = base_offset(input);
  // The sixth character of the name, not of the whole path, marks the file type; the length test
  // comes first so that the index is valid.
  if (std::strlen(input) <= base + 5 || std::toupper(static_cast<unsigned char>(input[base + 5])) != 'D') {
    say(message, message_size, "Not a DPOAE file.");
    return 0;
  }
  std::FILE* in = plat::kind_of_path(input) == plat::path_kind::regular ? std::fopen(input, "r")
                                                                       : nullptr;
  if (!in) {
    say(message, message_size, "Can't open input file.");
    return 0;
  }
  std::string out_name = input;
  out_name[base + 5] = 'S';
  plat::copy_text(output, output_size, out_name.c_str());
  // The new file takes its name only once it is whole: an earlier extraction stays until then.
  const std::string temp = fresh_name_beside(out_name);
  std::FILE* out = temp.empty() ? nullptr : create_private_file(temp);
  if (!out) {
    std::fclose(in);
    say(message, message_size, "Can't open output file.");
    return 0;
  }

  sums_file bin;
  {
    char bin_name[data_file_name_size];
    plat::copy_text(bin_name, input);
    set_extension(bin_name, "BIN");
    bin.f = open_bin_file(bin_name, &bin.h, 0);
    if (bin.f && bin.h.sweeps == 0) {
      // No sweeps per set to divide by: the text's values stand.
      std::fclose(bin.f);
      // Cleared so that the destructor does not close the file a second time, and so that
      // recompute sees there is none.
      bin.f = nullptr;
    }
    if (bin.f) {
      // The analysis takes its sizes and scale from these globals, so they must describe the
      // recording before the first recompute call. They are not restored afterwards. The header
      // keeps the sensitivities as reciprocals.
      sample_rate = static_cast<int>(bin.h.rate);
      conditions = bin.h.items;
      npts = bin.h.npts;
      repeats = 1;
      work_sensitivities.AD_sensitivity = 1.0f / bin.h.ad_inverse;
      work_sensitivities.MP_sensitivity = 1.0f / bin.h.mp_inverse;
      set_input_channels(bin.h.nchan);
      sweeps_per_buffer = bin.h.sweeps;
    }
  }

  std::string line;
  row_numbers row;
  // Counts data rows only; it is both the record number in the sums file and, by its parity, the
  // place within the pair.
  int rows = 0;
  double even_re = 0, even_im = 0, even_noise = 0;
  bool failed = false;
  while (read_limited(in, line, sfoae_line_limit)) {
    if (!line.empty() && line[0] == ';') {
      if (line.compare(0, 7, ";Items=") == 0) {
        // Two rows become one: 10 items give 5. With an odd number the last row has no partner and
        // is not written.
        std::fprintf(out, ";Items=%d\n", std::atoi(line.c_str() + 7) / 2);
      } else {
        // The new label is padded to the same seven characters, so the columns after it do not
        // move.
        if (line.size() >= 48 && line.compare(41, 7, "2*F1-F2") == 0) line.replace(41, 7, "SFOAE  ");
        std::fprintf(out, "%s\n", line.c_str());
      }
      continue;
    }
    parse_row(line, &row);
    if (row.count < 8) {
      // Not a data row of the layout (a blank line, say): copied as it is.
      std::fprintf(out, "%s\n", line.c_str());
      continue;
    }
    // The difference has meaning only at one frequency, so unequal values end the whole
    // extraction, not just this row.
    if (row.v[0] != row.v[1]) {
      std::fprintf(stderr, "%s\nv[0]=%.6g v[1]=%.6g\n", line.c_str(), row.v[0], row.v[1]);
      failed = true;
      break;
    }
    double level = row.v[5], phase = row.v[7];
    // The result is not needed: on failure level and phase keep the values printed in the text.
    recompute(bin, rows, row.v[1], row.v[0], &level, &phase);
    const double a = std::pow(10.0, level / 20), phi = phase * pi / 180;
    const double re = a * std::cos(phi), im = a * std::sin(phi);
    if (rows % 2 == 0) {
      even_re = re;
      even_im = im;
      even_noise = row.v[6];
    } else {
      // The even row minus the odd one. For 20 dB at 0 degrees and 20 dB at 180 degrees the values
      // are 10 and -10, the difference is 20, and p = 400 gives 26.02 dB at 0 degrees.
      const double dr = even_re - re, di = even_im - im;
      const double p = dr * dr + di * di;
      if (p >= 1e-40) {
        row.v[5] = 10 * std::log10(p);
        row.v[7] = std::atan2(di, dr) * 180 / pi;
      } else {
        // Equal vectors have no logarithm or angle; -400 dB is what the limit of 1e-40 itself
        // would give.
        row.v[5] = -400;
        row.v[7] = 0;
      }
      // The noise is the mean of the two powers, not of the decibels: 10 dB and 0 dB give (10 + 1)
      // / 2 = 5.5, or 7.4 dB.
      row.v[6] =
          10 * std::log10((std::pow(10.0, even_noise / 10) + std::pow(10.0, row.v[6] / 10)) / 2);
      for (int i = 0; i < row.count; ++i)
        std::fprintf(out, "%*.*f", row.width[i], row.decimals[i], row.v[i]);
      std::fprintf(out, "\n");
    }
    ++rows;
  }
  std::fclose(in);
  // Both checks are needed, as buffered output may fail only when the close flushes it. The file
  // must be closed before it is committed.
  const bool written = std::ferror(out) == 0;
  const bool closed = std::fclose(out) == 0;
  if (failed) {
    std::remove(temp.c_str());
    say(message, message_size, "Error: f1 != f2.");
    return 0;
  }
  if (!written || !closed || commit_file(temp, out_name) != 0) {
    std::remove(temp.c_str());
    say(message, message_size, "Can't open output file.");
    return 0;
  }
  return 1;
}

namespace {
char shown_name[data_file_name_size] = "";

int show_extracted() {
  layout_screen();
  plot_dpoae_file(shown_name, 0, 0);
  return 0;
}
}  // namespace

int extract_sfoae_menu() {
  char out[data_file_name_size];
  char message[96] = "";
  if (extract_sfoae(data_file_name, out, sizeof out, message, sizeof message)) {
    // The display function takes no arguments, so the name must outlive this call in shown_name.
    plat::copy_text(o_file_name, out);
    plat::copy_text(shown_name, out);
    set_trailer(show_extracted);
  } else {
    decide(0, 3, "Extract SFOAE:", data_file_name, message);
  }
  return 27;
}

}  // namespace kivo
