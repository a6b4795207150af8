// The open-file dialog stand-in: a desktop file chooser (zenity or kdialog) when one is
// installed; otherwise its library is unavailable (load_library("comdlg32.dll") gives
// nullptr). Reached through platform/library.h as "GetOpenFileNameA".
#pragma once
#include <cstdint>

#include "platform/window.h"

namespace plat {

// The open-file-name record, in this tree's own declaration: the fields of the
// platform's record in their order.
struct open_file_name {
  uint32_t struct_size;      // open_file_name_size_v1, or sizeof(open_file_name)
  hwnd owner;
  void* instance;
  const char* filter;        // pairs of zero-terminated texts (name, patterns) and an empty text
  char* custom_filter;
  uint32_t max_custom_filter;
  uint32_t filter_index;     // 1-based: the filter shown first
  char* file;                // in: a file name to start with, or ""; out: the chosen path
  uint32_t max_file;         // characters of file, terminator included
  char* file_title;          // out: the chosen file's name alone, when not null
  uint32_t max_file_title;
  const char* initial_dir;
  const char* title;
  uint32_t flags;
  uint16_t file_offset;      // out: where the name starts in file
  uint16_t file_extension;   // out: where the extension starts in file (0: none)
  const char* default_ext;
  lparam cust_data;
  void* hook;
  const char* template_name;
};

// The record's size on the original platform without its later extensions, which the
// callers put into struct_size.
constexpr uint32_t open_file_name_size_v1 = 76;

enum : uint32_t {
  ofn_no_change_dir = 0x00000008,
  ofn_path_must_exist = 0x00000800,
  ofn_file_must_exist = 0x00001000,
};

using get_open_file_name_fn = int (*)(open_file_name*);

// Shows the chooser; 1 when a file was chosen (its path in file), 0 when the user
// cancelled, the chooser failed, or the path does not fit (file is then unchanged).
// The current folder is never changed.
int get_open_file_name(open_file_name* ofn);

// Whether a desktop file chooser is installed (on PATH).
bool file_chooser_installed();

}  // namespace plat
