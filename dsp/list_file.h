// Lists of file names, one a line, as both programs' batch runs read them.
#pragma once
#include <cstdio>
#include <string>

// The next line of the list, whatever its length, without its line end (LF, or CR LF of a
// list written elsewhere). False at the end of the list. A line that holds a NUL byte
// names no file: *has_nul is set for it (the line keeps its bytes).
bool read_list_line(std::FILE* list, std::string& line, bool* has_nul = nullptr);
