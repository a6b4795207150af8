// Test machines for the sound-card library: a layout of wave devices and ASIO drivers, a
// registry, the virtual card's settings (the electrical loopback by default), and a library
// that initialises itself afresh on them.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/io_core.h"
#include "platform/card_machine.h"
#include "platform/vcard.h"

namespace audio_test {

// A wave device pair of the given name, or an ASIO driver with 2 outputs and 2 inputs.
inline plat::machine::wave_device wave(const std::string& name, int channels = 2) {
  plat::machine::wave_device d;
  d.name = name;
  d.channels = channels;
  return d;
}

inline plat::machine::asio_driver driver(const std::string& name, int outputs = 2,
                                         int inputs = 2) {
  plat::machine::asio_driver d;
  d.name = name;
  d.outputs = outputs;
  d.inputs = inputs;
  d.channel_prefix = name;
  return d;
}

// Registry entries for the layout's ASIO drivers, and nothing else (the library keeps its
// built-in card rows).
inline std::string asio_registry(const plat::machine::layout& l) {
  std::string s;
  for (const auto& d : l.asio) {
    s += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ASIO\\" + d.name + "]\n";
    s += "\"CLSID\"=\"" + plat::machine::clsid_of(d) + "\"\n";
    s += "\"Description\"=\"" + d.name + " driver\"\n";
  }
  return s;
}

class machine {
 public:
  machine() {
    char tmpl[] = "/tmp/zaph_test_XXXXXX";
    const char* d = mkdtemp(tmpl);
    dir_ = d ? d : "";
    card_settings("load = loopback\n");
  }
  ~machine() {
    io_reset_for_tests();
    plat::machine::reset_layout();
    plat::machine::set_registry_file("");
    plat::vcard::set_settings_path("");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  machine(const machine&) = delete;
  machine& operator=(const machine&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
  }
  // The virtual card's settings file.
  void card_settings(const std::string& text) const {
    plat::vcard::set_settings_path(write("vcard.txt", text));
  }
  // Installs the machine; the library initialises on it at its next call.
  void install(const plat::machine::layout& l, const std::string& extra_registry = "") const {
    io_reset_for_tests();
    plat::machine::set_layout(l);
    plat::machine::set_registry_text(asio_registry(l) + extra_registry);
  }
  void install_default() const {
    io_reset_for_tests();
    plat::machine::reset_layout();
  }
  void registry(const std::string& text) const {
    io_reset_for_tests();
    plat::machine::set_registry_text(text);
  }

 private:
  std::string dir_;
};

}  // namespace audio_test
