// The search for a settings or stimulus file that both programs share: the name as given,
// then, for a plain name, the program's folder and the folders of PATH.
#pragma once
#include <cstddef>
#include <string>

// Looks for the file `name` (a zero-terminated text in a buffer of `capacity` bytes):
// (a) the name as given; (b) for a name with neither a drive nor a folder part, the
// program's folder (with its final separator, or "") followed by the name; (c) then each
// entry of PATH, split the local way, followed by a separator (unless it ends in one) and
// the name. The first candidate that exists wins and replaces the name; a candidate that
// would not fit the buffer is passed over. Returns 1 found, 0 not found (name unchanged).
int find_file(char* name, size_t capacity, const char* program_folder);

// True when the name has a drive ("C:") or a folder part.
bool has_folder_part(const char* name);

// The program's folder for the search: the drive and folder of the program's path
// (argument 0) with its final separator; the running program's own folder when the path
// has none (started through PATH); "" when neither is known.
std::string program_folder_of(const char* arg0);
