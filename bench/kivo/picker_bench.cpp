// The Open dialog's picker over a folder of 10,000 data files: from the call until the
// first page of names is on the screen and a key has been taken (here Esc, queued before),
// with the preview box, as the File menu opens it. The target is no visible pause: well
// below 200 ms. The listing alone is timed beside it. Its main is spectrum_bench.cpp's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/framework.h"
#include "kivo/filemenu.h"
#include "kivo/startup.h"
#include "platform/crt.h"
#include "platform/window.h"

namespace {

constexpr int kFiles = 10000;

// A folder of kFiles data files with names of 9 to 48 characters, made once and removed
// when the benchmarks end.
struct file_folder {
  std::string path;
  file_folder() {
    namespace fs = std::filesystem;
    path = plat::make_temp_file();
    fs::remove(path);
    fs::create_directories(path);
    for (int i = 0; i < kFiles; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "%05d%.*s.%s", i, i % 40,
                    "patient_visit_left_ear_second_probe_fit", i % 2 ? "DAT" : "dat");
      std::ofstream(path + "/" + name) << ";DPOAE\n;LastName:  Doe\n";
    }
  }
  ~file_folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
const std::string& folder() {
  static const file_folder made;
  return made.path;
}

void picker_opens_on_10000_files(benchmark::State& state) {
  const std::string pattern = folder() + "/*.DAT";
  // The trace log goes to the current folder.
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::current_path(folder());
  for (auto _ : state) {
    plat::copy_text(kivo::o_file_name, pattern.c_str());
    plat::post_message(main_window(), plat::msg_char, 27, 0);
    if (kivo::open_file(&kivo::open_items[0]) != 0) state.SkipWithError("the picker chose");
  }
  std::filesystem::remove(std::string(kivo::trace_log_name));
  std::filesystem::current_path(here);
}
BENCHMARK(picker_opens_on_10000_files)->Unit(benchmark::kMillisecond);

void listing_of_10000_files(benchmark::State& state) {
  const std::string pattern = folder() + "/*.DAT";
  for (auto _ : state) {
    auto names = plat::list_files(pattern);
    if (names.size() != kFiles) state.SkipWithError("files missing");
    benchmark::DoNotOptimize(names.data());
  }
}
BENCHMARK(listing_of_10000_files)->Unit(benchmark::kMillisecond);

}  // namespace
