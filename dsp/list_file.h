// Lists of file names, one a line, as both programs' batch runs read them.
#pragma once
#include <cstdio>
#include <string>

// The next line of the list, whatever its length, without its line end (LF, or CR LF of a
// list written elsewhere). False at the end of the list. A line that holds a NUL byte
// names no file: *has_nul is set for it (the line keeps its bytes).
bool read_list_line(std::FILE* list, std::string& line, bool* has_nul = nullptr);

// The list of the plain names of a command line, one a line, created at the first name
// (nothing is created when no name comes).
struct name_list {
  const char* path;          // where the list goes ("" or null: nowhere)
  std::FILE* file = nullptr;
  bool tried = false;        // the file was opened or could not be
  bool failed = false;       // a write failed
};
// Adds a name; a list that cannot be created drops the names.
void name_list_add(name_list& list, const char* name);
// Closes and removes what was written (the program ends before it would be read).
void name_list_discard(name_list& list);
// Closes the list: 1 when it was written whole, 0 when there is none, -1 when a write
// failed (the incomplete list is removed).
int name_list_close(name_list& list);
