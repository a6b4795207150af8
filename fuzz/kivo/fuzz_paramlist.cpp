// The DPOAE parameter-list reader on arbitrary files: whatever a file holds, the list keeps
// only conditions that can be measured, never more than its store holds, and the values
// that directives set stay inside their rules.
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "fuzz/dsp/fuzz_input_file.h"
#include "kivo/options.h"
#include "kivo/paramlist.h"
#include "kivo/settings.h"
#include "kivo/startup.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The finite test is needed as well, since infinity is greater than zero.
bool finite_positive(float x) { return std::isfinite(x) && x > 0; }
}  // namespace

// Reads one list into the global condition chain, then walks the chain and checks each record and
// the settings.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo;
  if (!fuzz_write_input(data, size)) return 0;
  std::FILE* f = std::fopen(fuzz_scratch_path().c_str(), "r");
  if (!f) return 0;
  // The chain and the working values are globals that outlive one input, so they are reset here;
  // otherwise a result would depend on the inputs run before.
  free_conditions();
  repeats = 1;
  conditions = 0;
  dpoae_work = dpoae_working_values{};
  list_read_report report;
  const int added = read_list_lines(f, &report);
  std::fclose(f);

  int n = 0;
  for (const condition_record* r = condition_head; r; r = r->next, ++n) {
    // Frequencies may be zero, while T below must be strictly positive.
    check(std::isfinite(r->F2) && r->F2 >= 0 && std::isfinite(r->F1) && r->F1 >= 0);
    check(finite_positive(r->T));
    check(std::isfinite(r->L2) && std::isfinite(r->L1) && std::isfinite(r->Noise) &&
          std::isfinite(r->SNR) && std::isfinite(r->F3) && std::isfinite(r->L3) &&
          std::isfinite(r->F4) && std::isfinite(r->L4) && std::isfinite(r->F1_phase) &&
          std::isfinite(r->spare));
    check(r->group_start == 0 || r->group_start == 1);
    // Finite F1 and F2 do not by themselves prove that the value computed from them is finite.
    check(std::isfinite(dp_freq(r->F1, r->F2)));
  }
  // The reader's returned count must equal the records really linked, which n counted in the walk.
  check(n == added && n <= max_conditions);
  check((n == 0) == (condition_head == nullptr));
  // A zero in the last byte guarantees that the text ends inside its array, however long the
  // refused line was.
  check(report.refused_text[sizeof report.refused_text - 1] == 0);
  check(repeats > 0 && dpoae_work.sweeps > 0);
  check(dpoae_work.dp_octave >= 0 && dpoae_work.dp_octave <= 2);
  check(dpoae_work.nnsb >= -8 && dpoae_work.nnsb <= 8);
  check(std::isfinite(dpoae_work.artifact_limit));
  // This function does not reset these choices beforehand, so their ranges must hold across a
  // whole series of inputs.
  check(display_type.at >= 0 && display_type.at <= 6);
  check(dpftype.at >= 0 && dpftype.at <= 4);
  check(data_format.at >= 0 && data_format.at <= 4);
  check(level_unit.at >= 0 && level_unit.at <= 4);
  check(nchan == 1 || nchan == 2);
  free_conditions();
  return 0;
}
