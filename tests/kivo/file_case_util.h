// What the tests of the calibration and result files share: a call run with a key ready for
// the one message box it may show (what the box said is then in kt::saw), and the cases of
// files that must be refused.
#pragma once
#include <functional>
#include <string>

#include "fw_harness.h"
#include "window_fixture.h"

namespace kt {

template <class F>
auto answered(F call) {
  fwt::checkpoint();
  fwt::post_char(' ');
  auto r = call();
  discard_input();
  return r;
}

// A file that must be refused: how it is made and the reason that must be given.
struct bad_file_case {
  const char* what;
  std::function<void(const std::string& path)> make;
  const char* reason;
};

}  // namespace kt
