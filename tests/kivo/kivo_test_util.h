// Helpers of the emission averager's unit tests: a private working folder per test and a
// snapshot of every settings value, so that no test sees another's settings.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/printer.h"
#include "tests/common/settings_cases.h"
#include "kivo/menus.h"
#include "kivo/options.h"
#include "kivo/settings.h"
#include "kivo/startup.h"

namespace kt {

inline std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kivo_test_XXXXXX";
  char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

using settings_cases::exists;
using settings_cases::read_file;
using settings_cases::write_file;

// Everything the settings reader, the dialogs and the command line may change.
struct snapshot {
  kivo::io_sensitivity_record io = kivo::io_sensitivities;
  kivo::system_settings_record sys = kivo::system_settings;
  kivo::teoae_settings_record teoae = kivo::teoae_settings;
  kivo::dpoae_settings_record dpoae = kivo::dpoae_settings;
  kivo::probe_settings_record probe = kivo::probe_settings;
  kivo::tone_settings_record tone = kivo::tone_settings;
  choice_list* const choices[19] = {
      &kivo::teoae_mode,     &kivo::dpftype,         &kivo::display_type,
      &kivo::reduction_mode, &kivo::data_format,     &kivo::save_binary,
      &kivo::spec_range_type, &kivo::dp_octave,      &kivo::hpf_type,
      &kivo::also_iterate,   &kivo::iterate_length,  &kivo::crosstalk,
      &kivo::length_decrease, &kivo::display_units,  &kivo::sweep_mode,
      &kivo::suppressor,     &kivo::adjust_f1,       &kivo::level_unit,
      &kivo::z_cav};
  int at[19];
  int counters[4] = {kivo::teoae_counter, kivo::dpoae_counter, kivo::third_counter,
                     kivo::probe_counter};
  print_settings_record print = print_settings;
  char settings_name[kivo::settings_name_size];
  char list_option[128];
  char batch_list[128];
  int batch_print = kivo::batch_print;
  float refresh = kivo::refresh_time;
  float checkfit = kivo::checkfit_time;

  snapshot() {
    for (int i = 0; i < 19; ++i) at[i] = choices[i]->at;
    std::memcpy(settings_name, kivo::settings_file_name, sizeof settings_name);
    std::memcpy(list_option, kivo::list_option_name, sizeof list_option);
    std::memcpy(batch_list, kivo::batch_list_name, sizeof batch_list);
  }
  void restore() const {
    kivo::io_sensitivities = io;
    kivo::system_settings = sys;
    kivo::teoae_settings = teoae;
    kivo::dpoae_settings = dpoae;
    kivo::probe_settings = probe;
    kivo::tone_settings = tone;
    for (int i = 0; i < 19; ++i) choices[i]->at = at[i];
    kivo::teoae_counter = counters[0];
    kivo::dpoae_counter = counters[1];
    kivo::third_counter = counters[2];
    kivo::probe_counter = counters[3];
    print_settings = print;
    std::memcpy(kivo::settings_file_name, settings_name, sizeof settings_name);
    std::memcpy(kivo::list_option_name, list_option, sizeof list_option);
    std::memcpy(kivo::batch_list_name, batch_list, sizeof batch_list);
    kivo::batch_print = batch_print;
    kivo::refresh_time = refresh;
    kivo::checkfit_time = checkfit;
  }
};

// The values as the program starts with them, taken before any test ran.
inline const snapshot& startup_values() {
  static const snapshot s;
  return s;
}

// Each test starts from the start-up values, in a folder of its own as its current folder,
// with no "KIVO.INI" in the environment.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    startup_values().restore();
    dir = make_temp_dir();
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    old_dir = here;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    unsetenv("KIVO.INI");
    kivo::arg_count = 0;
    kivo::arg_vector = nullptr;
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_dir.c_str()), 0);
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
    startup_values().restore();
  }
  // Reads the text as the settings file (from defaults, as the program does).
  void read_settings_text(const std::string& text) {
    const std::string path = dir + "/test.ini";
    write_file(path, text);
    std::snprintf(kivo::settings_file_name, sizeof kivo::settings_file_name, "%s", path.c_str());
    kivo::set_defaults();
    kivo::read_settings();
  }
  std::string dir;
  std::string old_dir;
};

}  // namespace kt
