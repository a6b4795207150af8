// Helpers of the threshold test's unit tests: they run inside the framework's entry on the
// headless window (so that dialogs and message boxes can be driven with posted keys), each
// in a private working folder, and every settings value is put back after each test.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "framework/printer.h"
#include "tests/common/settings_cases.h"
#include "platform/crt.h"
#include "fw_harness.h"
#include "vesk/layout.h"
#include "vesk/menus.h"
#include "vesk/options.h"
#include "vesk/settings.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"

namespace vt {

using settings_cases::exists;
using settings_cases::read_file;
using settings_cases::write_file;

// Everything the settings reader, the dialogs and the command line may change.
struct snapshot {
  vesk::sensitivities stored = vesk::stored_sensitivities;
  vesk::sensitivities working = vesk::working_sensitivities;
  vesk::hearing_settings_record hearing = vesk::hearing_settings;
  vesk::probe_settings_record probe = vesk::probe_settings;
  vesk::tone_settings_record tone = vesk::tone_settings;
  float refresh = vesk::refresh_time;
  std::string dsp_code = vesk::dsp_code;
  print_settings_record print = print_settings;
  vesk::patient_record patient = vesk::patient;
  std::vector<choice_list*> choices = {
      &vesk::file_type,     &vesk::frequency_set,   &vesk::protocol_set,
      &vesk::ear_choice,    &vesk::display_units,   &vesk::level_reference,
      &vesk::conductance,   &vesk::simulate_listener, &vesk::procedure,
      &vesk::task,          &vesk::random_order,    &vesk::connect,
      &vesk::high_frequency, &vesk::crosstalk,      &vesk::iterate_length,
      &vesk::also_iterate,  &vesk::debug_output,    &vesk::checkfit_compute};
  std::vector<int> at;
  std::string names[6] = {vesk::settings_file_name, vesk::list_file_name,
                          vesk::batch_list_name,    vesk::cal_file_name,
                          vesk::data_file_name,     vesk::open_file_name};
  int flags[3] = {vesk::mono_request, vesk::print_each, vesk::recompute_load};
  int serials[3] = {vesk::serials[0], vesk::serials[1], vesk::serials[2]};

  snapshot() {
    for (choice_list* c : choices) at.push_back(c->at);
  }
  void restore() const {
    vesk::stored_sensitivities = stored;
    vesk::working_sensitivities = working;
    vesk::hearing_settings = hearing;
    vesk::probe_settings = probe;
    vesk::tone_settings = tone;
    vesk::refresh_time = refresh;
    plat::copy_text(vesk::dsp_code, dsp_code.c_str());
    print_settings = print;
    vesk::patient = patient;
    for (size_t i = 0; i < choices.size(); ++i) choices[i]->at = at[i];
    plat::copy_text(vesk::settings_file_name, names[0].c_str());
    plat::copy_text(vesk::list_file_name, names[1].c_str());
    plat::copy_text(vesk::batch_list_name, names[2].c_str());
    plat::copy_text(vesk::cal_file_name, names[3].c_str());
    plat::copy_text(vesk::data_file_name, names[4].c_str());
    plat::copy_text(vesk::open_file_name, names[5].c_str());
    vesk::mono_request = flags[0];
    vesk::print_each = flags[1];
    vesk::recompute_load = flags[2];
    for (int i = 0; i < 3; ++i) vesk::serials[i] = serials[i];
  }
};

// The values as the program starts with them, taken before any test ran.
inline const snapshot& startup_values() {
  static const snapshot s;
  return s;
}

// Each test starts from the start-up values and a fresh framework state, in a folder of
// its own as its current folder.
class Fixture : public fwt::Fixture {
 protected:
  void SetUp() override {
    startup_values().restore();
    fwt::Fixture::SetUp();
    dir = fwt::temp_dir();
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    old_dir = here;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    vesk::arg_count = 0;
    vesk::arg_vector = nullptr;
    vesk::program_folder.clear();
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_dir.c_str()), 0);
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
    startup_values().restore();
    fwt::Fixture::TearDown();
  }
  // Reads the text as the settings file, from the defaults, as the program does.
  void read_settings_text(const std::string& text) {
    write_file(dir + "/test.ini", text);
    std::snprintf(vesk::settings_file_name, sizeof vesk::settings_file_name, "test.ini");
    vesk::set_defaults();
    vesk::read_settings();
  }
  // Runs the command-line parser on the arguments (the program's name first).
  void parse(std::vector<std::string> args) {
    args.insert(args.begin(), "vesk");
    storage = args;
    pointers.clear();
    for (std::string& a : storage) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    vesk::arg_count = static_cast<int>(storage.size());
    vesk::arg_vector = pointers.data();
    vesk::parse_command_line();
  }
  // Posts the keys ('|' marks a checkpoint, where the screen's texts are kept for seen()),
  // then enough Esc to close every dialog; runs the action and drops the keys it left.
  template <class Action>
  void with_keys(const std::string& keys, Action action) {
    screen_at_checkpoints().clear();
    fwt::watch_checkpoints(+[] {
      for (const std::string& t : fwt::screen_texts()) screen_at_checkpoints().push_back(t);
    });
    for (char c : keys) {
      if (c == '|') fwt::checkpoint();
      else fwt::post_char(static_cast<unsigned char>(c));
    }
    for (int i = 0; i < 4; ++i) fwt::post_char(27);
    action();
    fwt::drain_queue();
    post_event(0);
    set_key_hook(nullptr);
  }
  // Whether the text was on the screen at a checkpoint of the last with_keys.
  static bool seen(const std::string& text) {
    for (const std::string& t : screen_at_checkpoints())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
  static std::vector<std::string>& screen_at_checkpoints() {
    static std::vector<std::string> texts;
    return texts;
  }
  std::string dir;
  std::string old_dir;
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

}  // namespace vt
