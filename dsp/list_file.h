// Lists of file names, one a line, as both programs' batch runs read them.
#pragma once
#include <cstdio>
#include <string>

// The most a batch list is read of: a list longer than this is no list of names.
constexpr long list_byte_limit = 1L << 20;

// The next line of the list without its line end (LF, or CR LF of a list written
// elsewhere). A line ends at a NUL byte: what follows it up to the line end names nothing
// (*has_nul tells that there was one). With a bound, *left is the number of bytes the list
// may still give; it is counted down, and a line it runs out in is not taken (a line cut
// there would name some other file).
// Returns 1 for a line, 0 at the end of the list, -1 when the bound ran out.
int read_list_line(std::FILE* list, std::string& line, long* left = nullptr,
                   bool* has_nul = nullptr);

// The list of the plain names of a command line, one a line, created at the first name
// (nothing is created when no name comes).
struct name_list {
  const char* path;          // where the list goes ("" or null: nowhere)
  std::FILE* file = nullptr;
  bool tried = false;        // the file was opened or could not be
  bool failed = false;       // it could not be created, or a write failed
  int error = 0;             // errno of the failure (EEXIST when there was no name for it)
};
// Adds a name; a list that cannot be created drops the names.
void name_list_add(name_list& list, const char* name);
// Closes and removes what was written (the program ends before it would be read).
void name_list_discard(name_list& list);
// Closes the list: 1 when it was written whole, 0 when no name came, -1 when it could not
// be created or a write failed (the incomplete list is removed).
int name_list_close(name_list& list);
