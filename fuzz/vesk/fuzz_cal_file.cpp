// The calibration readers (token-file form and container) on arbitrary files: a file either
// opens with npts within the sample buffers' views or is refused with a message, and every
// set, record and header read from it stays within its buffer.
#include <cstdint>
#include <cstring>

#include "fuzz/dsp/fuzz_input_file.h"
#include "vesk/calfiles.h"
#include "vesk/startup.h"
#include "vesk/stimulus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    vesk::alloc_buffers();
    vesk::cal_stimulus_loader = nullptr;  // a named stimulus would ask the operator
    return true;
  }();
  (void)ready;
  if (size < 1 || !fuzz_write_input(data + 1, size - 1)) return 0;
  const int hearing_only = data[0] & 1;
  char message[vesk::cal_message_size];
  vesk::npts = 2048;
  const int open = vesk::open_cal(fuzz_scratch_path().c_str(), message, hearing_only);
  if (strnlen(message, sizeof message) >= sizeof message) __builtin_trap();
  if (!open) {
    if (message[0] == 0 || vesk::cal_is_open()) __builtin_trap();
    return 0;
  }
  if (message[0] != 0 || vesk::npts < 1 || vesk::npts > vesk::cal_points_max) __builtin_trap();
  char signature[vesk::cal_signature_size], stimulus[vesk::stim_name_size];
  char mesg[vesk::cal_mesg_size];
  short seconds = 0, sets = 0;
  vesk::read_cal_header(signature, stimulus, mesg, &seconds, &sets);
  if (strnlen(signature, sizeof signature) >= sizeof signature ||
      strnlen(stimulus, sizeof stimulus) >= sizeof stimulus ||
      strnlen(mesg, sizeof mesg) >= sizeof mesg)
    __builtin_trap();
  vesk::patient_record r;
  if (vesk::read_cal_info(&r) && (strnlen(r.comment, sizeof r.comment) >= sizeof r.comment ||
                                  strnlen(r.birth_date, sizeof r.birth_date) >= sizeof r.birth_date))
    __builtin_trap();
  for (int k = 0; k <= (sets < 4 ? sets : 4) + 1; ++k) vesk::read_cal_set(k);
  vesk::close_cal();
  return 0;
}
