// The HEARING reader, its header-only pass, the signature check and the picker's preview on
// arbitrary files: every text stays within its field, every point is a number.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "fuzz/dsp/fuzz_input_file.h"
#include "vesk/hearing_file.h"

namespace {
// The array's length is deduced, so each field is measured against its own size: strnlen stops at
// N, and a result of N means no terminator was found.
template <size_t N>
void terminated(const char (&text)[N]) {
  if (strnlen(text, N) >= N) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!fuzz_write_input(data, size)) return 0;
  const char* path = fuzz_scratch_path().c_str();
  const int signed_file = vesk::is_hearing_file(path, 0);
  // Both passes must agree with the signature check: the full and the header-only read succeed
  // exactly when is_hearing_file returned 1.
  for (bool header_only : {false, true}) {
    vesk::hearing_contents c;
    const int r = vesk::read_hearing_file(path, c, header_only);
    if ((r == vesk::hearing_read) != (signed_file == 1)) __builtin_trap();
    const vesk::patient_record& p = c.patient;
    terminated(p.comment);
    terminated(p.last_name);
    terminated(p.first_name);
    terminated(p.id);
    terminated(p.birth_date);
    terminated(c.thevenin_source);
    terminated(c.ite[0]);
    terminated(c.ite[1]);
    terminated(c.stimulus);
    terminated(c.date);
    terminated(c.accepted);
    terminated(c.file_name);
    for (const auto& t : c.comments) terminated(t);
    if (c.comment_count < 0 || c.comment_count > 3) __builtin_trap();
    // Zero stands for an ear that the file did not name.
    if (p.ear != 0 && p.ear != 'L' && p.ear != 'R') __builtin_trap();
    if (header_only && !c.points.empty()) __builtin_trap();
    for (const auto& pt : c.points) {
      // The finite test comes first because a NaN would slip through the comparison with zero.
      if (!std::isfinite(pt.frequency) || pt.frequency <= 0 || !std::isfinite(pt.spl) ||
          !std::isfinite(pt.sil) || !std::isfinite(pt.fpl))
        __builtin_trap();
    }
  }
  char lines[5][100];
  const int n = vesk::preview_lines(path, false, lines);
  if (n != 1 && n != 5) __builtin_trap();
  // Only the n lines reported are looked at, since lines starts uninitialised and the rest may
  // hold nothing.
  for (int i = 0; i < n; ++i) terminated(lines[i]);
  return 0;
}
