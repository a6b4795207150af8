// The container's readers in a sequence chosen by the input's first bytes, over the rest of
// the input as the file; every buffer is exactly the maximum passed.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "dsp/container.h"

// Drives the readers through a plan of eight bytes, used twice over for up to 16 steps. In each
// byte the low three bits pick the reader and the rest picks the maximum: 26 gives 26 % 8 = 2, the
// int16 reader, and 26 / 8 = 3, a maximum of 64. All steps share one open file, so each reader
// starts where the one before it stopped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t plan_size = 8;
  if (size <= plan_size) return 0;
  std::FILE* f = std::tmpfile();
  if (!f) return 0;
  std::fwrite(data + plan_size, 1, size - plan_size, f);
  std::rewind(f);
  static const int maxima[] = {0, 1, 7, 64, 300};
  char name[mat_name_max];
  for (size_t step = 0; step < 16; ++step) {
    uint8_t b = data[step % plan_size];
    int maximum = maxima[(b / 8) % 5];
    int got = 0;
    switch (b % 8) {
      case 0: {
        std::vector<double> d(maximum);
        got = mat_read_double(f, name, d.data(), maximum);
        break;
      }
      case 1: {
        std::vector<float> v(maximum);
        got = mat_read_float(f, name, v.data(), maximum);
        break;
      }
      case 2: {
        std::vector<int16_t> v(maximum);
        got = mat_read_int16(f, name, v.data(), maximum);
        break;
      }
      case 3: {
        std::vector<float> pairs(2 * static_cast<size_t>(maximum));
        // Folded to 0 or 1, so both zero and a negative result end the run here.
        got = mat_read_complex(f, name, pairs.data(), maximum) > 0;
        break;
      }
      case 4: {
        std::vector<int32_t> v(maximum);
        got = mat_read_matrix(f, name, v.data(), maximum, mat_int32, mat_numeric, 0);
        break;
      }
      case 5: {
        std::vector<double> v(2 * static_cast<size_t>(maximum));
        got = mat_read_matrix(f, name, v.data(), maximum, mat_double, mat_numeric, 1);
        break;
      }
      case 6: {
        std::vector<double> v(maximum);
        got = mat_read_matrix(f, name, v.data(), maximum, mat_double, mat_text, 0);
        break;
      }
      default: {
        unsigned char parts[4];
        mat_header h;
        got = mat_read_header(f, parts, &h, name);
        break;
      }
    }
    // Cases 3 and 7 are left out because their result is not a count bounded by the maximum: a
    // successful 1 would exceed a maximum of 0.
    if (got > maximum && b % 8 != 3 && b % 8 != 7) __builtin_trap();
    if (got == 0) break;
  }
  std::fclose(f);
  return 0;
}
