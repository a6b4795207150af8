// The value hooks of the Options dialogs, the ramp rule, the screen layout and the device
// list lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kivo/layout.h"
#include "kivo_test_util.h"

namespace {

using namespace kivo;

// Calls the value hooks with a pointer to a setting, as a dialog row holds one, and checks that
// they correct the value in place and return 0. The ramp rule, the dialog tables, the panel layout
// and the device list lines are checked directly. Much of this works on global settings of kivo:
// rates, buffer sizes and screen measures must be set before the call that reads them, and the
// results are read back from the same globals.
class Options : public kt::Fixture {};

TEST_F(Options, PositiveHooks) {
  // One table serves both widths; -32768 is the lowest value a 16-bit field can hold.
  struct { int in, out; } cases[] = {{0, 1}, {-5, 1}, {1, 1}, {7, 7}, {-32768, 1}};
  for (auto c : cases) {
    int16_t s = static_cast<int16_t>(c.in);
    EXPECT_EQ(positive_short_hook(&s), 0);
    EXPECT_EQ(s, c.out);
    int32_t l = c.in;
    EXPECT_EQ(positive_int_hook(&l), 0);
    EXPECT_EQ(l, c.out);
  }
}

TEST_F(Options, BufferSizeHookKeepsTheSizeWithinTheBuffers) {
  // The upper limit comes from this variable, the lower one is 128.
  buffer_capacity = 16384;
  struct { int in, out; } cases[] = {
      {50, 128}, {127, 128}, {128, 128}, {2048, 2048}, {16384, 16384}, {20000, 16384},
      {-31072, 128}, {32767, 16384},  // the field's limit, where 100000 typed stops
  };
  for (auto c : cases) {
    // -31072 is what 100000 becomes in 16 bits (100000 - 2 x 65536); being negative, it ends at
    // 128.
    int16_t s = static_cast<int16_t>(c.in);
    EXPECT_EQ(buffer_size_hook(&s), 0);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST_F(Options, RampRule) {
  // Samples are rate x ms / 1000, and the time is then worked back from them: 0.2 ms at 32000 Hz
  // is 6.4 samples, raised to 16, shown as 0.5 ms. 5 ms at 44100 Hz is 220.5, rounded to 221. The
  // buffer limit wins over the minimum of 16, as the 10-sample buffer shows. 1e30 has to be
  // limited before it becomes an integer, which could not hold it.
  struct { int rate; int size; float ms; int samples; float shown; } cases[] = {
      {32000, 2048, 0.2f, 16, 0.5f},       // at least 16 samples
      {32000, 2048, 100, 2048, 64},        // at most one buffer
      {32000, 2048, 10, 320, 10},
      {44100, 2048, 5, 221, 221 * 1000.0f / 44100},  // whole samples
      {32000, 2048, 0.5f, 16, 0.5f},       // exactly 16
      {32000, 10, 100, 10, 10 * 1000.0f / 32000},  // a tiny buffer caps it
      {32000, 2048, 1e30f, 2048, 64},      // no overflow
  };
  for (auto c : cases) {
    // The rule overwrites the time it is given, so it gets a copy.
    float ms = c.ms;
    int16_t n = 0;
    apply_ramp_rule(c.rate, static_cast<int16_t>(c.size), &ms, &n);
    EXPECT_EQ(n, c.samples) << c.rate << " " << c.ms;
    EXPECT_FLOAT_EQ(ms, c.shown) << c.rate << " " << c.ms;
  }
}

TEST_F(Options, RampHooksUseTheirSections) {
  dpoae_settings.rate = 32000;
  dpoae_settings.ramp = 0.2f;
  EXPECT_EQ(set_dpoae_ramp(&dpoae_settings.ramp), 0);
  EXPECT_EQ(dpoae_settings.ramp_samples, 16);
  EXPECT_FLOAT_EQ(dpoae_settings.ramp, 0.5f);
  tone_settings.rate = 48000;
  tone_settings.size = 1024;
  tone_settings.ramp = 100;
  // 100 ms at 48000 Hz would be 4800 samples; the tone buffer allows 1024.
  EXPECT_EQ(set_tone_ramp(&tone_settings.ramp), 0);
  EXPECT_EQ(tone_settings.ramp_samples, 1024);
  // Still the value from the first hook: the tone hook left the other section alone.
  EXPECT_FLOAT_EQ(dpoae_settings.ramp, 0.5f);
}

TEST_F(Options, RejectionThresholdHookCopiesBack) {
  rejection_threshold = 3.25f;
  EXPECT_EQ(rejection_threshold_hook(&rejection_threshold), 0);
  EXPECT_FLOAT_EQ(teoae_settings.Limit, 3.25f);
}

TEST_F(Options, ToneRateStaysAsTypedWhileNoDeviceIsOpen) {
  // Not a usual device rate, so a hook that moved it to a supported one would show here.
  int32_t rate = 44000;
  EXPECT_EQ(tone_rate_hook(&rate), 0);
  EXPECT_EQ(rate, 44000);
}

TEST_F(Options, DialogRowsPointAtTheirSettings) {
  // Every typed row has room for what the editor stores into it.
  menu_item* tables[] = {io_sensitivity_items, dpoae_items, dpoae_stimuli_items,
                         dpoae_display_items, dpoae_spectrum_items, dpoae_datafile_items,
                         dpoae_hpf_items, dpoae_noise_items, teoae_items, teoae_filter_items,
                         probe_items, probe_cal_items, thevenin_items, tone_items, system_items};
  struct text_field { const char* text; size_t size; };
  const text_field texts[] = {
      {io_sensitivities.MP_transfer, sizeof io_sensitivities.MP_transfer},
      {dpoae_settings.calibrate, sizeof dpoae_settings.calibrate},
      {dpoae_settings.list, sizeof dpoae_settings.list},
      {teoae_settings.stimulus, sizeof teoae_settings.stimulus},
      {teoae_settings.Checkfit, sizeof teoae_settings.Checkfit}};
  int strings = 0;
  for (menu_item* t : tables) {
    int rows = 0;
    // A row without a label ends each table.
    for (; t->label; ++t, ++rows) {
      if (t->type == mi_choice) {
        // The row is wide enough for its longest choice.
        auto* c = static_cast<choice_list*>(t->value);
        for (int i = 0; c->list[i]; ++i) {
          EXPECT_GE(t->width, static_cast<int>(std::strlen(c->list[i]))) << t->label;
        }
      }
      if (t->type != mi_string) continue;
      ++strings;
      bool known = false;
      for (const text_field& f : texts) {
        // Rows are matched by address, so a string row that points at anything but these five
        // fields fails.
        if (t->value == f.text) {
          known = true;
          // One byte more than the width, for the terminating null.
          EXPECT_LE(static_cast<size_t>(t->width) + 1, f.size) << t->label;
        }
      }
      EXPECT_TRUE(known) << t->label;
    }
    EXPECT_LE(rows, 20);
  }
  // Six string rows share five fields, so at least one field is edited from two rows.
  EXPECT_EQ(strings, 6);
}

TEST_F(Options, LayoutOn640x480) {
  screen_width = 640;
  screen_height = 480;
  // Both heights must be set before layout_screen, which derives the panel edges from them.
  ui_settings.line_height = 16;
  ui_settings.row_height = 19;
  layout_screen();
  // c = 7 x 16 = 112 and d = 9 x 16 = 144, since 480 is not above 560 or 576.
  EXPECT_EQ(stimulus_panel.top, 39);
  EXPECT_EQ(stimulus_panel.bottom, 38 + 112 + 2);
  EXPECT_EQ(stimulus_panel.right, 160);
  EXPECT_EQ(stimulus_spectrum_panel.left, 161);
  EXPECT_EQ(stimulus_spectrum_panel.right, 280);
  EXPECT_EQ(condition_panel.left, 281);
  EXPECT_EQ(condition_panel.top, 20);
  EXPECT_EQ(plot_panel.top, 153);
  EXPECT_EQ(plot_panel.right, 519);
  EXPECT_EQ(plot_panel.bottom, 479);
  EXPECT_EQ(averaging_panel.left, 520);
  // 152 is the bottom of the stimulus panel, so this edge is 305 and the spectrum panel starts at
  // 306.
  EXPECT_EQ(averaging_panel.bottom, 152 + 144 + 9);
  EXPECT_EQ(spectrum_panel.top, averaging_panel.bottom + 1);
  EXPECT_EQ(spectrum_panel.bottom, meter_panel.top - 19 - 1);
  EXPECT_EQ(meter_panel.right, 639);
  EXPECT_EQ(prompt_panel.top, 480 - 19 - 112);
  EXPECT_EQ(prompt_panel.right, 540);
  EXPECT_EQ(current_plot_panel, &plot_panel);
  // Both colours in one number: 1505 means fg 15 and bg 5.
  EXPECT_EQ(plot_panel.fg * 100 + plot_panel.bg, 1505);
  EXPECT_EQ(condition_panel.fg * 100 + condition_panel.bg, 907);
}

TEST_F(Options, LayoutOn1024x768UsesFractionsOfTheScreen) {
  screen_width = 1024;
  screen_height = 768;
  ui_settings.line_height = 16;
  ui_settings.row_height = 19;
  layout_screen();
  // 768 is above 560 (5 x 112) and 576 (4 x 144), so the fractions replace the line counts. In
  // whole numbers 768 / 5 is 153, which gives 193; the averaging panel ends at 193 + 192 + 9 =
  // 394.
  EXPECT_EQ(stimulus_panel.bottom, 38 + 768 / 5 + 2);
  EXPECT_EQ(averaging_panel.bottom, stimulus_panel.bottom + 768 / 4 + 9);
}

TEST_F(Options, SwappingTwicePutsThePanelsBack) {
  screen_width = 640;
  screen_height = 480;
  layout_screen();
  // Copies taken before the swap; the edges are compared with these, not with fixed numbers.
  const ui_box plot = plot_panel;
  const ui_box spectrum = spectrum_panel;
  swap_panels();
  EXPECT_EQ(plot_panel.left, spectrum.left);
  EXPECT_EQ(plot_panel.bottom, spectrum.bottom);
  // The edges change places but the colours stay with their panel.
  EXPECT_EQ(plot_panel.fg * 100 + plot_panel.bg, 1505);
  EXPECT_EQ(spectrum_panel.left, plot.left);
  EXPECT_EQ(spectrum_panel.fg * 100 + spectrum_panel.bg, 1402);
  swap_panels();
  // Compares whole structures, so fields not checked above must come back as well.
  EXPECT_EQ(std::memcmp(&plot_panel, &plot, sizeof plot), 0);
  EXPECT_EQ(std::memcmp(&spectrum_panel, &spectrum, sizeof spectrum), 0);
}

TEST_F(Options, DeviceLinesAreCutToTheirBuffer) {
  // The 16 extra bytes, filled with '#', reveal a write past the line's limit.
  char line[device_line_bytes + 16];
  std::memset(line, '#', sizeof line);
  const std::string name(80, 'n');
  format_device_line(line, true, 12, name.c_str());
  // The 80-character name does not fit, so the line fills its buffer up to the terminating null.
  EXPECT_EQ(std::strlen(line), static_cast<size_t>(device_line_bytes - 1));
  EXPECT_EQ(std::string(line, 5), ">12: ");
  EXPECT_EQ(line[device_line_bytes], '#');  // nothing past the line
  format_device_line(line, false, 3, "Card");
  // A blank stands where the other line has '>', and the number is right-aligned in two columns.
  EXPECT_STREQ(line, "  3: Card");
}

}  // namespace
