// The platform's open-file dialog, reached by name at the moment of use so that the
// programs start where it is missing; then Browse does nothing.
#pragma once

// 1 when a file was chosen (its path copied into destination, at most capacity - 1
// characters and a terminator), 0 when cancelled or unavailable (destination untouched).
// filter: pairs of zero-terminated texts (name, pattern) ending with an empty text, or
// null for "All Files" / "*.*".
int open_file_dialog(char* destination, int capacity, const char* filter);
