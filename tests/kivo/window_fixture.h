// A test of the emission averager inside the program's (headless) window: the settings
// snapshot and private folder of kt::Fixture, the framework put back after start-up with a
// watchdog, what the screen showed at each checkpoint, the DSP layer fresh on board type 3,
// and the virtual card on a settings file of the test's own. The binary runs inside WinMain
// (tests/framework/fw_test_main.cpp).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsp/dsp_state.h"
#include "fw_harness.h"
#include "kivo/layout.h"
#include "kivo/measure.h"
#include "kivo/source_transfer.h"
#include "kivo/stimulus.h"
#include "kivo_test_util.h"
#include "tests/xfer/chain/chain_util.h"

namespace kt {

// Texts on the screen at every checkpoint since the test began.
inline std::vector<std::string>& seen_texts() {
  static std::vector<std::string> seen;
  return seen;
}
inline void record_screen() {
  for (const std::string& t : fwt::screen_texts()) seen_texts().push_back(t);
}
inline bool saw(const std::string& text) {
  for (const std::string& t : seen_texts())
    if (t.find(text) != std::string::npos) return true;
  return false;
}

// Drops whatever typed input the code under test left unread, also from the event slot.
inline void discard_input() {
  fwt::drain_queue();
  post_event(0);
}

class WindowFixture : public Fixture {
 protected:
  void SetUp() override {
    // The program's start-up, once: its board and sample buffers.
    static const bool started = [] {
      kivo::init_board();
      return true;
    }();
    (void)started;
    Fixture::SetUp();
    fwt::reset();
    fwt::start_watchdog();
    seen_texts().clear();
    fwt::watch_checkpoints(record_screen);
    get_screen_size(&kivo::screen_width, &kivo::screen_height);
    kivo::layout_screen();
    dsp_reset_state();
    dsp_set_board(3);
    kivo::stim_cache = {};
    kivo::npts = 512;
    kivo::sample_rate = 32000;
    kivo::set_input_channels(1);
    kivo::forget_thresholds();
    kivo::correction_on = 0;
    for (int32_t& c : kivo::correction_sum) c = 0;
    for (kivo::source_transfer_record& r : kivo::source_xfer) r = {};
  }
  void TearDown() override {
    dsp_reset_state();
    card_.reset();
    for (kivo::source_transfer_record& r : kivo::source_xfer) r = {};
    fwt::stop_watchdog();
    fwt::reset();
    Fixture::TearDown();
  }
  // The virtual card with these settings, opened through the measurement start-up; false
  // when it is not there.
  bool open_card(const std::string& settings) {
    card_ = std::make_unique<chain::card_settings>();
    card_->write(settings);
    const chain::card_devices d = chain::find_card_devices();
    if (d.wave < 0) return false;
    device_ = d.wave;
    std::snprintf(kivo::system_settings.DSP_code, sizeof kivo::system_settings.DSP_code, "%d",
                  d.wave + 1);
    return kivo::dsp_init() == 0;
  }
  std::unique_ptr<chain::card_settings> card_;
  int device_ = -1;
};

}  // namespace kt
