// Libraries loaded by name at run time and functions looked up in them by name, as the
// framework reaches the open-file dialog so that the programs start where it is missing.
// The libraries are this tree's own stand-ins; one is available only when what it needs
// is installed.
#pragma once

namespace plat {

struct library;
using library_handle = library*;
using library_proc = void (*)();  // cast to the function's own type before calling

// The library of that name (without regard to case; ".dll" may be left out), or nullptr
// when there is no such library or it is not available here.
library_handle load_library(const char* name);
// The function of that name in the library, or nullptr.
library_proc get_proc_address(library_handle lib, const char* name);
// The stand-ins stay loaded; releasing one does nothing.
void free_library(library_handle lib);

}  // namespace plat
