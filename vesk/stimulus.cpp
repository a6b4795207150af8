// DSP initialisation, the transfer block, stimulus buffers, built-in stimuli, stimulus
// files, the attenuation and the level limit.
#include "vesk/stimulus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "dsp/builtin_stimuli.h"
#include "dsp/dsp_xfer.h"
#include "dsp/file_names.h"
#include "dsp/find_file.h"
#include "dsp/token_file.h"
#include "framework/events.h"
#include "framework/graphics.h"
#include "framework/menu.h"
#include "platform/crt.h"
#include "vesk/layout.h"
#include "vesk/startup.h"

namespace vesk {

// A test sets npts and rate before its run; dsp_setup() then replaces rate with the one the device
// really gave.
int npts = 2048;
int rate = 32000;
int recorded_buffers = 1;
int polls_per_run = 1;
int artifact_limit = 0;

char last_stim_name[stim_name_size] = "";
int last_stim_length = 0;
int last_stim_rate = 0;
int last_stim_polarity = 0;
int stim_polarity = 0;

float attenuation = 0;
float attenuation_divisor = 1;

namespace {
bool stim_loaded = false;  // last_stim_* describe a stimulus in stim_copy

// Bounds n by one channel's share of the board memory. stim_buf and stim_copy hold four times as
// many int16 samples, so a count that passes here fits them too. Zero and negative counts are
// refused.
bool fits_channel(int n) { return n >= 1 && n <= buffer_capacity; }
}  // namespace

// ---- device and transfer block ---------------------------------------------------------

int dsp_init() {
  // A later step runs only while code is 0, so the first failure is the one returned.
  int code = dsp_set_mode(dsp_words16);
  if (code == 0) code = dsp_open(dsp_code);
  if (code == 0) {
    fill_full_scale();
    return 0;
  }
  decide(0, 1, "Can't initialize DSP.");
  return code;
}

void fill_full_scale_from(float ad_volts, float da1_volts, float da2_volts) {
  sensitivities& s = stored_sensitivities;
  // A field that is not 0 was set before and is kept. The result is in counts per volt: an output
  // with 2 V full scale gives 32767 / 2 = 16383.5. Zero volts leave the field at 0 instead of
  // dividing by it.
  if (s.AD == 0 && ad_volts != 0) s.AD = static_cast<float>(8388607.0 / std::fabs(ad_volts));
  if (s.DA1 == 0 && da1_volts != 0) s.DA1 = static_cast<float>(32767.0 / std::fabs(da1_volts));
  if (s.DA2 == 0 && da2_volts != 0) s.DA2 = static_cast<float>(32767.0 / std::fabs(da2_volts));
  // Corrections made in the working record alone, such as those of the tone's voltage dialog, are
  // lost here.
  working_sensitivities = stored_sensitivities;
}

void fill_full_scale() {
  // Starting from 0 makes an entry that is not filled in count as unknown, and
  // fill_full_scale_from() skips it.
  float ad[2] = {0, 0}, da[2] = {0, 0};
  dsp_full_scale(ad, da);
  fill_full_scale_from(ad[0], da[0], da[1]);
}

int dsp_setup(int mode, int n, int skipped, int r) {
  if (!fits_channel(n)) return 1;
  uint16_t* w = xfer_image.word;
  w[dsp_bw_mode] = static_cast<uint16_t>(mode);
  w[dsp_bw_npts] = static_cast<uint16_t>(n);
  w[dsp_bw_count] = static_cast<uint16_t>(std::clamp(recorded_buffers, 0, 0xFFFF));
  if (skipped > 0) {
    w[dsp_bw_skip] = static_cast<uint16_t>(std::min(skipped, 0xFFFF));
    if (r > 0) {
      // The ramp is kept within one buffer. The step spreads 0x8000 over its length: r = 32 gives
      // step 1024 and ramp word 31. Even a length of 1 gives 0x8000, which still fits the 16-bit
      // word.
      const int len = r < n ? r : n;
      w[dsp_bw_ramp_step] = static_cast<uint16_t>(0x8000 / len);
      w[dsp_bw_ramp] = static_cast<uint16_t>(len - 1);
    } else {
      w[dsp_bw_ramp_step] = 0;
      w[dsp_bw_ramp] = 0;
    }
  } else {
    w[dsp_bw_skip] = 0;
    w[dsp_bw_ramp_step] = 0;
    w[dsp_bw_ramp] = 0;
  }
  // The board memory holds two stimulus channels of one word per sample, then the sums at two
  // words per sample. With base 0 and capacity 16384 they start at 0, 16384 and 32768, and the
  // sums end at 65536, where the transfer block begins. send_stim() and the tone's read_sums()
  // compute the same addresses, so a change of layout concerns them too.
  w[dsp_bw_stim1] = static_cast<uint16_t>(board_base);
  w[dsp_bw_stim2] = static_cast<uint16_t>(board_base + buffer_capacity);
  w[dsp_bw_acc] = static_cast<uint16_t>(board_base + 2 * buffer_capacity);
  int result = 0;
  // The rate may change here, so samples that depend on it are best computed after this call. The
  // block is written even when the rate failed; the caller has to look at the result before it
  // starts a run.
  const int actual = dsp_set_rate(rate);
  if (actual > 0) rate = actual;
  else result = 2;
  dsp_write(xfer_address, dsp_block_words, w);
  return result;
}

int send_stim(int channel, const int16_t* buffer, int n) {
  if (!fits_channel(n)) return 1;
  const int address = board_base + (channel ? buffer_capacity : 0);
  return dsp_write(address, n, reinterpret_cast<const uint16_t*>(buffer));
}

int nearest_rate(int hz) {
  const int near = dsp_nearest_rate(hz);
  return near > 0 ? near : hz;
}

// ---- built-in stimuli ------------------------------------------------------------------

void make_sweep(int16_t* buffer, int n, double f_lo, double f_hi) {
  band_sweep(buffer, n, std::max(n, npts), f_lo, f_hi, rate);
}

void make_noise(int16_t* buffer, int n) {
  if (n < 1) return;
  // A buffer whose length is no power of two takes the start of the next longer noise.
  int m = 2;
  while (m < n) m *= 2;
  // n = 2048 is generated in place; n = 3000 makes 4096 samples and keeps the first 3000.
  if (m == n) {
    flat_noise(buffer, n, static_cast<unsigned>(probe_settings.seed));
    return;
  }
  std::vector<int16_t> longer(static_cast<size_t>(m));
  flat_noise(longer.data(), m, static_cast<unsigned>(probe_settings.seed));
  std::copy(longer.begin(), longer.begin() + n, buffer);
}

// load_stim() takes a result of 0 as the sign to look for a file of that name.
int make_stim(const char* name, int16_t* buffer) {
  if (!fits_channel(npts)) return 0;
  if (name[0] == 0) {
    std::fill(buffer, buffer + npts, int16_t{0});
    return npts;
  }
  if (std::strcmp(name, "~ssw") == 0) {
    // 1 ms in samples, 32 at 32000 Hz; a sweep longer than the buffer is refused.
    const int n = static_cast<int>(std::lround(rate * 0.001));
    if (n <= 0 || n > npts) return 0;
    make_sweep(buffer, n, 125, 5657);
    return n;
  }
  if (std::strcmp(name, "~lsw") == 0) {
    make_sweep(buffer, npts, 0, 0);
    return npts;
  }
  if (std::strcmp(name, "~bbn") == 0) {
    make_noise(buffer, npts);
    return npts;
  }
  if (std::strcmp(name, "~cal") == 0) return npts;
  return 0;
}

// ---- stimulus files --------------------------------------------------------------------

namespace {
// Reads the named token file into stim_buf; its length in samples (0 or less: not read).
int read_stim_file(const char* name, int n, int* file_rate) {
  // The search works on a copy, so the caller's name stays as typed and can be compared with the
  // next request.
  char path[1024];
  plat::copy_text(path, name);
  if (!find_file(path, sizeof path, program_folder.c_str())) return 0;
  // A pipe or a device could block the read or feed it without end.
  if (plat::kind_of_path(path) != plat::path_kind::regular) return 0;
  // Whole blocks of the file, as many as the buffer holds and n needs.
  const int words = sample_buffer_words();
  // Rounds up to blocks of 256 samples, so n = 300 asks for 512. The second term keeps the request
  // inside stim_buf and a multiple of 256.
  const int want = std::min(((n + 255) / 256) * 256, words - words % 256);
  float fr = 0;
  int total = 0;
  if (tread_stimulus(path, stim_buf, want, &fr, &total) < 0) return 0;
  *file_rate = std::isfinite(fr) ? static_cast<int>(std::lround(std::clamp(fr, -1e9f, 1e9f))) : 0;
  return total;
}

// The stimulus prompt: the name could not be read; the operator types another. false when
// the operator gave up (Esc, an empty name or the end of the program).
bool retype_name(char* name) {
  ui_box box = prompt_box();
  const int saved = save_under_box(&box);
  draw_box(&box);
  const int x = box.left + 8;
  const int lh = ui_settings.line_height;
  const int width = ui_settings.field_width;
  const int cw = ui_settings.char_width > 0 ? ui_settings.char_width : 8;
  // The field width is a shared setting, fitted to the box for this prompt and put back after the
  // edit. With x 400 pixels from the right edge and 8-pixel characters it becomes 49.
  ui_settings.field_width = std::max(8, (box.right - x) / cw - 1);
  text_printf(x, box.top + 2 * lh, "stimulus file '%s' not found or open error.", name);
  text_printf(x, box.top + 4 * lh, "Please retype stimulus file name: ");
  const int edited = edit_field(x, box.top + 6 * lh, stim_name_size - 1, 0, mi_string, name);
  ui_settings.field_width = width;
  if (saved) restore_under_box(&box);
  return edited > 0 && name[0] != 0 && !quit_requested();
}
}  // namespace

int load_stim(char* name, int n) {
  // A longer name would be cut in last_stim_name and no longer match a repeated request.
  if (strnlen(name, stim_name_size) >= static_cast<size_t>(stim_name_size)) return 0;
  if (!fits_channel(n) || !fits_channel(npts)) return 0;
  if (stim_loaded && std::strcmp(name, last_stim_name) == 0 && n == last_stim_length &&
      stim_polarity == last_stim_polarity) {
    return 0;
  }
  int length = 0;
  int stim_rate = rate;
  if (make_stim(name, stim_buf) > 0) {
    length = npts;
  } else {
    for (;;) {
      if (name[0] == 0 || quit_requested()) return 0;
      length = read_stim_file(name, n, &stim_rate);
      if (length > 0) break;
      if (!retype_name(name)) return 0;
      // The retyped name may be a built-in one. The rate is set again because a read that gave no
      // samples may have left the file's rate in stim_rate.
      if (make_stim(name, stim_buf) > 0) {
        length = npts;
        stim_rate = rate;
        break;
      }
    }
  }
  // Nothing is resampled: a 16000 Hz file used at 32000 Hz plays twice as fast, so the operator
  // has to agree.
  if (stim_rate != rate &&
      !decide(1, 2, "Stimulus uses a different sampling rate",
              "Do you still wish to use this stimulus?")) {
    return 0;
  }
  if (length > n) {
    if (!decide(1, 2, "The stimulus is longer than the token.",
                "Do you want to truncate the stimulus?")) {
      return 0;
    }
  } else if (length < n) {
    if (!decide(1, 2, "The stimulus is shorter than the token.",
                "Do you want to extend the stimulus with zeros?")) {
      return 0;
    }
    std::fill(stim_buf + length, stim_buf + n, int16_t{0});
  }
  // The load takes effect here. After an earlier return stim_buf may already be overwritten, but
  // stim_copy and last_stim_* still describe the previous stimulus together. Truncation needs no
  // step of its own, as just n samples are copied.
  std::copy(stim_buf, stim_buf + n, stim_copy);
  plat::copy_text(last_stim_name, name);
  last_stim_length = n;
  last_stim_rate = stim_rate;
  last_stim_polarity = stim_polarity;
  stim_loaded = true;
  return n;
}

int set_attenuation() {
  if (!(attenuation >= 0)) attenuation = 0;  // NaN too
  if (attenuation > 100) attenuation = 100;
  attenuation_divisor = static_cast<float>(std::pow(10.0, attenuation / 20.0));
  const int n = std::min(npts, buffer_capacity);
  for (int i = 0; i < n; ++i) {
    // Scaling starts from stim_copy, so repeated calls do not add up. The divisor is at least 1,
    // which keeps the result within int16. The cast drops the fraction: at 20 dB, 1005 becomes 100
    // and -1005 becomes -100.
    stim_buf[i] = static_cast<int16_t>(static_cast<int>(stim_copy[i] / attenuation_divisor));
  }
  return 0;
}

// ---- level limit -----------------------------------------------------------------------

double max_play_level() {
  // A setting of 95 gives 95; 130 or NaN gives the ceiling, 110.
  const double configured = hearing_settings.MaxLev;
  return std::isfinite(configured) && configured < level_ceiling_db ? configured
                                                                    : level_ceiling_db;
}

double limit_level(double requested, int* cut) {
  const double most = max_play_level();
  const bool lowered = !(requested <= most);  // NaN and infinities too
  if (cut) *cut = lowered ? 1 : 0;
  return lowered ? most : requested;
}

tone_amplitude amplitude_for_level(double level, double zero_db_peak, double gain,
                                   double lowest) {
  // Returned as it is when the sensitivity or gain is unusable: amplitude 0, so the tone is
  // silent.
  tone_amplitude t{0, -90, 0, 0};
  if (!(zero_db_peak > 0) || !(gain > 0) || !std::isfinite(zero_db_peak)) return t;
  const double l = limit_level(level, &t.level_cut);
  // With zero_db_peak 0.5 and gain 1, 60 dB needs 500 counts; a gain of 2 halves that to 250.
  const double a = zero_db_peak * std::pow(10.0, l / 20) / gain;
  t.amplitude = std::clamp(std::isfinite(a) ? a : 32767.0, lowest, 32767.0);
  // The level is worked back from the clamped amplitude, so it tells what is really produced. In
  // the same example 110 dB would need about 158000 counts, is held at 32767 and yields about 96.3
  // dB, which sets clipped. The small tolerance absorbs the rounding of pow and log10.
  t.level = 20 * std::log10(t.amplitude * gain / zero_db_peak);
  t.clipped = l - t.level > 1e-9 ? 1 : 0;
  return t;
}

// The text colours and field width are shared by other drawing code, so both are saved and put
// back.
void show_level_cut(double requested, double played) {
  const ui_box& box = message_panel;
  int fg, bg;
  get_text_colors(&fg, &bg);
  const int width = ui_settings.field_width;
  const int cw = ui_settings.char_width > 0 ? ui_settings.char_width : 8;
  ui_settings.field_width = std::max(1, (box.right - box.left) / cw - 1);
  set_text_colors(box.fg, box.bg);
  text_printf(box.left + 4, box.top + ui_settings.line_height, "Level %.1f dB cut to %.1f dB",
              requested, played);
  set_text_colors(fg, bg);
  ui_settings.field_width = width;
}

}  // namespace vesk
