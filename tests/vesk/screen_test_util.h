// What the tests of the measurement screens share: the measurement values, the plot state
// and the screens' own state back to their start after each test, and the screen laid out.
#pragma once
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "vesk/fitcheck.h"
#include "vesk/plots.h"
#include "vesk/spectrum.h"
#include "vesk/tone.h"
#include "vesk_test_util.h"

namespace vt {

class Screen : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    get_screen_size(&vesk::screen_width, &vesk::screen_height);
    vesk::draw_layout();
    vesk::npts = 2048;
    vesk::rate = 32000;
    vesk::recorded_buffers = 1;
    vesk::working_sensitivities = {0.05f, 2097151.75f, 8191.75f, 8191.75f, 5.0f, 5.0f};
    vesk::set_plot_sensitivities(vesk::working_sensitivities.AD, vesk::working_sensitivities.MP);
    vesk::plot_redraw = 1;
    vesk::plot_colour = 15;
    vesk::vertical_full_scale = 0;
  }
  void TearDown() override {
    dsp_run(1);
    set_idle_callback(nullptr);
    vesk::npts = 2048;
    vesk::rate = 32000;
    vesk::recorded_buffers = 1;
    vesk::polls_per_run = 1;
    vesk::artifact_limit = 0;
    vesk::attenuation = 0;
    vesk::attenuation_divisor = 1;
    vesk::probe_mode = 0;
    vesk::cavity_counter = 0;
    vesk::reference_notch = 0;
    vesk::fz1 = 0;
    vesk::tone_channel.at = 0;
    vesk::current_panel = &vesk::response_panel;
    plat::copy_text(vesk::last_stim_name, "(none)");
    vesk::last_stim_length = -1;
    Fixture::TearDown();
  }
  // Colour number of the pixels of the box's inside that are not its background, counted.
  static int marked(const ui_box& b, int colour) {
    flush_lines();
    int n = 0;
    for (int y = b.top + 1; y < b.bottom; ++y)
      for (int x = b.left + 1; x < b.right; ++x) n += fwt::pixel(x, y) == colour;
    return n;
  }
  // The rightmost column of the box holding a pixel of the colour, or -1.
  static int rightmost(const ui_box& b, int colour) {
    flush_lines();
    for (int x = b.right - 1; x > b.left; --x)
      for (int y = b.top + 1; y < b.bottom; ++y)
        if (fwt::pixel(x, y) == colour) return x;
    return -1;
  }
  // A sinusoid of rms pressure p (Pa) at f as sums of `sweeps` buffers in counts.
  static std::vector<float> tone_sums(double p, double f, int sweeps, double phase = 0) {
    std::vector<float> x(static_cast<size_t>(vesk::npts));
    const double k = sweeps * double(vesk::working_sensitivities.AD) *
                     vesk::working_sensitivities.MP * p * std::numbers::sqrt2;
    for (int i = 0; i < vesk::npts; ++i)
      x[i] = static_cast<float>(k * std::sin(2 * std::numbers::pi * f * i / vesk::rate + phase));
    return x;
  }
};

}  // namespace vt
