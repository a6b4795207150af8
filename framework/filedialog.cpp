// The platform's open-file dialog, loaded by name when first used: the programs start
// and run where it is missing, and Browse then does nothing.
#include "framework/filedialog.h"

#include <cstring>

#include "framework/window.h"
#include "platform/filedialog.h"
#include "platform/library.h"

namespace {

// Loaded once and never released; a library that is not there is looked for again.
plat::library_handle dialog_library = nullptr;

// "All Files" matching "*.*": pairs of texts, ended by an empty one.
constexpr char all_files[] = "All Files\0*.*\0";

}  // namespace

int open_file_dialog(char* destination, int capacity, const char* filter) {
  if (!destination || capacity < 1) return 0;
  if (!dialog_library) dialog_library = plat::load_library("comdlg32.dll");
  if (!dialog_library) return 0;
  const auto show = reinterpret_cast<plat::get_open_file_name_fn>(
      plat::get_proc_address(dialog_library, "GetOpenFileNameA"));
  if (!show) return 0;

  char file[260] = "";
  plat::open_file_name ofn = {};
  ofn.struct_size = plat::open_file_name_size_v1;
  ofn.owner = main_window();
  ofn.filter = filter ? filter : all_files;
  ofn.filter_index = 1;
  ofn.file = file;
  ofn.max_file = sizeof file;
  ofn.flags = plat::ofn_file_must_exist | plat::ofn_path_must_exist | plat::ofn_no_change_dir;
  if (!show(&ofn)) return 0;

  std::strncpy(destination, file, static_cast<size_t>(capacity));
  destination[capacity - 1] = 0;
  return 1;
}
