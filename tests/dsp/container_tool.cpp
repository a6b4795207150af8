// Helper of the scipy check of the container: "write <path>" writes one matrix of every kind
// the writers produce; "read <path>" reads the matrices that container_scipy.py saves with
// scipy and prints each as "name count value ..." (values to full precision).
#include <cstdio>
#include <cstring>
#include <vector>

#include "dsp/container.h"

namespace {

int write(const char* path) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return 2;
  mat_write_double(f, "dbl", -1234.5678901234);
  mat_write_float(f, "flt", 0.1f);
  mat_write_int16(f, "i16", -32000);
  const int32_t ints[] = {1, -2, 2147483647, -2147483647 - 1};
  mat_write_int32_vec(f, "ivec", ints, 4);
  const int16_t shorts[] = {7, -8, 32767};
  mat_write_int16_vec(f, "svec", shorts, 3);
  mat_write_text(f, "stim", "click 80 dB");
  std::vector<float> pairs(2 * 100);
  for (int i = 0; i < 100; ++i) {
    pairs[2 * i] = 0.25f * i;
    pairs[2 * i + 1] = -1.0f / (i + 1);
  }
  mat_write_complex(f, "spec", pairs.data(), 100);
  const double m[] = {1.0, 2.0, 3.0};
  mat_write_matrix(f, "fvec", m, 3, mat_double, mat_numeric, 0);
  std::fclose(f);
  return 0;
}

template <class T>
void print(const char* name, int count, const T* values) {
  std::printf("%s %d", name, count);
  for (int i = 0; i < count; ++i) std::printf(" %.17g", static_cast<double>(values[i]));
  std::printf("\n");
}

int read(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return 2;
  char name[mat_name_max];
  double d[64];
  int n = mat_read_double(f, name, d, 64);
  print(name, n, d);  // "vec": a double column
  n = mat_read_double(f, name, d, 64);
  print(name, n, d);  // "mat": a 3 x 2 double matrix, column order
  float fl[64];
  n = mat_read_float(f, name, fl, 64);
  print(name, n, fl);  // "single"
  int16_t s[64];
  n = mat_read_int16(f, name, s, 64);
  print(name, n, s);  // "short"
  int32_t i[64];
  n = mat_read_matrix(f, name, i, 64, mat_int32, mat_numeric, 0);
  print(name, n, i);  // "long"
  float pairs[128];
  n = mat_read_complex(f, name, pairs, 64);
  print(name, 2 * n, pairs);  // "cplx", interleaved
  n = mat_read_double(f, name, d, 64);
  print(name, n, d);  // "scalar"
  std::fclose(f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "write") == 0) return write(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "read") == 0) return read(argv[2]);
  std::fprintf(stderr, "usage: container_tool write|read <path>\n");
  return 2;
}
