/*
 * Prepares what a measurement needs: the stimulus in stim16, the DSP and its sensitivities, the
 * input filters and the attenuation. load_stim first asks the cache, then builds or reads the
 * samples in a work buffer, and copies them to stim16 once the user has accepted them. stim_cache
 * describes what stim16 holds, so the two must change together. The prompt box used for retyping a
 * name is opened and closed as a pair that shares one flag.
 */
#include "kivo/measure.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dsp/dsp_xfer.h"
#include "dsp/fft.h"
#include "dsp/file_names.h"
#include "dsp/find_file.h"
#include "dsp/iir.h"
#include "dsp/token_file.h"
#include "framework/events.h"
#include "framework/menu.h"
#include "kivo/layout.h"
#include "kivo/settings.h"
#include "kivo/startup.h"
#include "kivo/stimulus.h"
#include "platform/crt.h"

namespace kivo {

int npts = 2048;
int sample_rate = 32000;

stimulus_cache stim_cache = {};

float atten_pair[2] = {0, 0};
// The linear ratio for atten_pair[0], kept in step by set_equal_atten; 0 dB is 1.0.
double atten_factor = 1.0;

namespace {
constexpr double pi = 3.14159265358979323846;
constexpr int name_width = 42;

// A single flag, so one prompt box can be open at a time.
bool prompt_saved = false;

void message(const char* line1, const char* line2) {
  decide(0, 3, line1, line2, "Press any key to continue");
}

// A linear sweep of count samples from 0 Hz to its top frequency, band-limited by the
// corners a (high pass) and b (low pass) when they are set; only the first n samples are
// kept, the rest of the n are zeros.
void sweep(int16_t* out, int count, int n, double a, double b, double rate) {
  // With b at 5657 and a rate of 32000 the sweep ends at 11314 Hz; without b it runs up to half
  // the rate.
  const double top = (b > 0 && rate / 2 > 2 * b) ? 2 * b : rate / 2;
  double phi = 0;
  for (int i = 0; i < count && i < n; ++i) {
    // A sweep of one sample stays at 0 Hz.
    const double f = count > 1 ? top * i / (count - 1) : 0.0;
    double w;
    // Each corner halves the amplitude at its own frequency. At 0 Hz the weight is 0, which also
    // avoids the division by f.
    if (a > 0 && f > 0) w = 1.0 / (std::pow(a / f, 16) + 1);
    else w = f != 0 ? 1.0 : 0.0;
    if (b > 0) w /= std::pow(f / b, 16) + 1;
    // The phase is accumulated, so the wave stays continuous while its frequency rises.
    phi += 2 * pi * f / rate;
    out[i] = static_cast<int16_t>(round_to_int(w * 32767 * std::sin(phi)));
  }
  for (int i = count; i < n; ++i) out[i] = 0;
}

bool power_of_two(int n) { return n >= 2 && (n & (n - 1)) == 0; }

// Flat-spectrum noise of n samples with random phases, four standard deviations at full
// scale.
int noise(int16_t* out, int n) {
  if (!power_of_two(n)) {
    char line[96];
    std::snprintf(line, sizeof line, "a buffer size that is a power of two, not %d.", n);
    message("The noise stimulus ~bbn needs", line);
    return 0;
  }
  // Seeding on each call makes the same seed give the same noise, which is why the cache compares
  // seeds.
  plat::srand(static_cast<unsigned>(dpoae_settings.seed));
  // Holds a half spectrum of n / 2 + 1 real and imaginary pairs, hence the two extra values. For n
  // = 2048 the loop fills x[2] to x[2047] with unit vectors; the first and last bins are real.
  std::vector<float> x(static_cast<size_t>(n) + 2, 0.0f);
  x[0] = 1;
  for (int j = 1; j < n / 2; ++j) {
    const double theta = plat::rand() * 2 * pi / 32767;
    x[2 * j] = static_cast<float>(std::cos(theta));
    x[2 * j + 1] = static_cast<float>(std::sin(theta));
  }
  x[n] = 1;
  fsst(x.data(), n);
  double sum = 0, sum2 = 0;
  for (int k = 0; k < n; ++k) {
    sum += x[k];
    sum2 += static_cast<double>(x[k]) * x[k];
  }
  const double var = (sum2 - sum * sum / n) / n;
  const double sigma = var > 0 ? std::sqrt(var) : 0;
  for (int k = 0; k < n; ++k) {
    // One standard deviation becomes about 8192. Rarer peaks beyond four of them are clipped to
    // plus or minus 32767.
    int v = sigma > 0 ? round_to_int(32767 / 4.0 / sigma * x[k]) : 0;
    if (v > 32767) v = 32767;
    if (v < -32767) v = -32767;
    out[k] = static_cast<int16_t>(v);
  }
  return n;
}

bool is_noise(const char* name) { return std::strcmp(name, "~bbn") == 0; }

// What stim16 holds already serves this request: the same name and length, made or read
// for the same working rate, a built-in for the same buffer size and a noise from the
// same seed.
bool cache_serves(const char* name, int count) {
  const stimulus_cache& c = stim_cache;
  if (!c.valid || std::strcmp(name, c.name) != 0 || count != c.length) return false;
  if (c.work_rate != sample_rate) return false;
  if (is_builtin_stimulus(name) && c.length != npts) return false;
  if (is_noise(name) && c.seed != dpoae_settings.seed) return false;
  return true;
}

// The retry prompt for a file that could not be read: the name is edited in place (Esc
// leaves it as it was).
void retype_name(char* name) {
  char line[128];
  std::snprintf(line, sizeof line, "stimulus file '%s' not found or open error.", name);
  prompt_edit(line, "Please retype stimulus file name: ", name_width, name);
}
}  // namespace

// The word mode is set before the card is opened, and the sensitivities are read only after a
// successful open. A nonzero result is the code of the step that failed.
int dsp_init() {
  const int none = dsp_set_mode(dsp_words32);
  if (none != 0) {
    decide(0, 1, "Can't initialize DSP.");
    return none;
  }
  const int rc = dsp_open(system_settings.DSP_code);
  if (rc == 0) card_sensitivities();
  return rc;
}

void card_sensitivities() {
  float ad[2] = {0, 0}, da[2] = {0, 0};
  dsp_full_scale(ad, da);
  io_sensitivity_record& s = io_sensitivities;
  // A sensitivity that is already set is kept; only zeros are filled from the card's full scale. A
  // D/A full scale of 5 or -5 gives 32767 / 5 = 6553.4 counts per unit.
  if (s.AD_sensitivity == 0 && ad[0] != 0) s.AD_sensitivity = 8388607.0f / std::fabs(ad[0]);
  if (s.DA1_sensitivity == 0 && da[0] != 0) s.DA1_sensitivity = 32767.0f / std::fabs(da[0]);
  if (s.DA2_sensitivity == 0 && da[1] != 0) s.DA2_sensitivity = 32767.0f / std::fabs(da[1]);
  copy_sensitivities();
}

bool is_builtin_stimulus(const char* name) {
  return name[0] == 0 || std::strcmp(name, "~ssw") == 0 || std::strcmp(name, "~lsw") == 0 ||
         is_noise(name);
}

// The buffer must hold npts samples, and all of them are written on success. The result is the
// length of the signal itself, or 0 on failure or for an unknown name: ~ssw at 32000 Hz returns
// 32.
int make_stim(const char* name, int16_t* buffer) {
  const int n = npts;
  if (name[0] == 0) {
    for (int i = 0; i < n; ++i) buffer[i] = 0;
    return n;
  }
  if (std::strcmp(name, "~ssw") == 0) {
    const int m = round_to_int(sample_rate * 0.001);
    if (m <= 0) {
      char line[96];
      std::snprintf(line, sizeof line, "a rate of at least 500 Hz, not %d Hz.", sample_rate);
      message("The short sweep ~ssw needs", line);
      return 0;
    }
    sweep(buffer, m, n, 125, 5657, sample_rate);
    return m;
  }
  if (std::strcmp(name, "~lsw") == 0) {
    sweep(buffer, n, n, 0, 0, sample_rate);
    return n;
  }
  if (is_noise(name)) return noise(buffer, n);
  return 0;
}

// Returns count after a new load. A 0 means that stim16 was not touched, either because it already
// serves the request or because the load was refused. name may come back changed by the retry
// prompt.
int load_stim(char* name, int editable, int count) {
  if (cache_serves(name, count)) return 0;
  if (count <= 0 || count > buffer_capacity || npts <= 0 || npts > buffer_capacity) {
    char line[96];
    std::snprintf(line, sizeof line, "%d samples, at most %d.", count > npts ? count : npts,
                  buffer_capacity);
    message("The stimulus buffer cannot hold", line);
    return 0;
  }
  // Read whole blocks covering the buffer (a file's blocks hold 256 samples each); nothing
  // reaches stim16 before the stimulus is accepted, so a refused one leaves the last in
  // place.
  const int read_max = ((npts + 255) / 256) * 256;
  // The work buffer must fit the larger of the token, the buffer and the whole blocks read. With
  // npts 2000 and count 1500, kept is 2000 but the read needs 2048.
  const int kept = count > npts ? count : npts;
  std::vector<int16_t> work(static_cast<size_t>(kept > read_max ? kept : read_max), 0);
  int length = 0;
  int rate = sample_rate;
  bool other_rate = false;
  const bool builtin = is_builtin_stimulus(name);
  if (builtin) {
    if (make_stim(name, work.data()) == 0) return 0;
    // A built-in always counts as npts long, even the short sweep, whose remainder is zeros.
    length = npts;
  } else {
    const std::string folder = program_folder_of_args();
    // Repeats until a file is read. Leaving the prompt with the name unchanged tries that name
    // again; an emptied name or a quit request ends the loop.
    for (;;) {
      if (name[0] == 0 || quit_requested()) return 0;
      // The search works on a copy, so name stays as typed for the cache and the next prompt.
      char path[256];
      plat::copy_text(path, name);
      float file_rate = 0;
      int total = 0;
      if (find_file(path, sizeof path, folder.c_str()) &&
          tread_stimulus(path, work.data(), read_max, &file_rate, &total) > 0) {
        length = total;
        other_rate = file_rate != static_cast<float>(sample_rate);
        // A rate that is not finite or does not fit an int becomes 0, since converting it would be
        // undefined.
        rate = std::isfinite(file_rate) && std::fabs(file_rate) < 2e9f
                   ? static_cast<int>(file_rate)
                   : 0;
        break;
      }
      if (!editable) {
        char line[128];
        std::snprintf(line, sizeof line, "stimulus file '%s' not found or open error.", name);
        message(line, "");
        return 0;
      }
      retype_name(name);
    }
    if (other_rate &&
        decide(1, 2, "Stimulus uses a different sampling rate",
               "Do you still wish to use this stimulus?") != 1)
      return 0;
  }
  if (count < length) {
    if (decide(1, 2, "The stimulus is longer than the token.",
               "Do you want to truncate the stimulus?") != 1)
      return 0;
  } else if (length < count) {
    if (decide(1, 2, "The stimulus is shorter than the token.",
               "Do you want to extend the stimulus with zeros?") != 1)
      return 0;
  }
  // Clears everything past the accepted samples up to kept. With count 1024 and npts 2048, the
  // upper 1024 are zeros and nothing of an earlier stimulus remains.
  for (int i = 0; i < kept; ++i) stim16[i] = i < count && i < length ? work[i] : 0;
  stimulus_cache& c = stim_cache;
  plat::copy_text(c.name, name);
  // The stimulus's own length, not count: one that was cut or extended does not match the same
  // request later and is loaded again.
  c.length = length;
  c.rate = rate;
  c.work_rate = sample_rate;
  c.seed = dpoae_settings.seed;
  c.valid = true;
  rescale_stimulus(1);
  return count;
}

void set_filters(int type, int order, const float* corners, int rate) {
  const size_t size = static_cast<size_t>(order > 0 ? order : 0) + 1;
  // An order n filter has n + 1 coefficients. The filter set holds bare pointers into these
  // vectors, so they must live until dsp_set_filters has been called.
  std::vector<float> num[2] = {std::vector<float>(size, 0.0f), std::vector<float>(size, 0.0f)};
  std::vector<float> den[2] = {std::vector<float>(size, 0.0f), std::vector<float>(size, 0.0f)};
  dsp_filter_set set{};
  for (int i = 0; i < 2; ++i) {
    set.num[i] = num[i].data();
    set.den[i] = den[i].data();
    set.order[i] = 0;
    // A missing, zero or NaN corner leaves that input unfiltered without a message.
    if (!corners || !(corners[i] > 0) || rate <= 0 || order <= 0) continue;
    // The designer takes its corner in units of the Nyquist frequency.
    float fc = corners[i] / (rate / 2.0f);
    int got = 0;
    // A corner at or above half the rate cannot be designed and ends in the message below. At
    // 32000 Hz a corner of 100 Hz becomes 0.00625.
    if (fc < 1) {
      got = type == 0 ? iir_butter(&fc, num[i].data(), den[i].data(), order, iir_high_pass)
                      : iir_bessel(&fc, num[i].data(), den[i].data(), order, iir_high_pass);
    }
    if (got <= 0) {
      char line1[96], line2[96];
      std::snprintf(line1, sizeof line1, "Input filter %d: a corner of %g Hz", i + 1,
                    static_cast<double>(corners[i]));
      std::snprintf(line2, sizeof line2, "cannot be designed at %d Hz.", rate);
      char line3[64];
      std::snprintf(line3, sizeof line3, "Input %d runs unfiltered.", i + 1);
      decide(0, 4, line1, line2, line3, "Press any key to continue");
      got = 0;
    }
    set.order[i] = got;
  }
  dsp_set_filters(set);
}

int set_equal_atten() {
  // The negated test also turns a NaN into 0. The value is then capped at 100 dB and copied to the
  // second source; 20 dB gives a factor of 10.
  if (!(atten_pair[0] >= 0)) atten_pair[0] = 0;
  if (atten_pair[0] > 100) atten_pair[0] = 100;
  atten_factor = std::pow(10.0, atten_pair[0] / 20.0);
  atten_pair[1] = atten_pair[0];
  return 0;
}

int peak_abs(const int16_t* values, int n) {
  int peak = 0;
  for (int i = 0; i < n; ++i) {
    // The negation is done in int, so -32768 gives 32768 instead of overflowing. No values give a
    // peak of 0.
    const int v = values[i] < 0 ? -values[i] : values[i];
    if (v > peak) peak = v;
  }
  return peak;
}

int open_prompt_box(int* x) {
  // The screen is saved before the box is drawn over it. The returned y is the first text row.
  prompt_saved = save_under_box(&prompt_panel) != 0;
  draw_box(&prompt_panel);
  if (x) *x = prompt_panel.left + 4;
  return prompt_panel.top + ui_settings.line_height;
}

// Edits text in place and returns edit_field's result. The text colours and field width are
// borrowed for the prompt and put back before the return.
int prompt_edit(const char* line, const char* prompt, int width, char* text) {
  int x = 0;
  int y = open_prompt_box(&x);
  int fg, bg;
  get_text_colors(&fg, &bg);
  set_text_colors(prompt_panel.fg, prompt_panel.bg);
  const int field = ui_settings.field_width;
  const int cw = ui_settings.char_width > 0 ? ui_settings.char_width : 8;
  // With 8-pixel characters and a box from 100 to 540 there are 436 / 8 = 54 columns; an
  // 18-character prompt leaves 36 for the field.
  const int columns = (prompt_panel.right - x) / cw;
  ui_settings.field_width = columns > 0 ? columns : 1;
  if (line) {
    text_printf(x, y, "%s", line);
    y += ui_settings.line_height;
  }
  text_printf(x, y, "%s", prompt);
  const int plen = static_cast<int>(std::strlen(prompt));
  // The field takes what is left of the row after the prompt.
  ui_settings.field_width = columns - plen > 1 ? columns - plen : 1;
  const int rc = edit_field(x + plen * cw, y, width, 0, mi_string, text);
  ui_settings.field_width = field;
  set_text_colors(fg, bg);
  close_prompt_box();
  return rc;
}

void close_prompt_box() {
  if (prompt_saved) restore_under_box(&prompt_panel);
  // Clearing the flag makes a second close do nothing, so old screen contents are not drawn again.
  prompt_saved = false;
}

}  // namespace kivo
