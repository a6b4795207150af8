// The original platform's C run-time behaviours that results depend on: the 15-bit
// generator (so that generated noise stimuli are the same everywhere), the file rules
// (rename never replaces, patterns match without regard to case in sorted order), the
// local split of PATH, command execution with the null device, and safe temporary files.
#pragma once
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace plat {

constexpr int rand_max = 32767;
// The platform generator: 15-bit results 0..32767; seed 1 at start.
int rand();
void srand(unsigned seed);

// True when a regular file (or anything openable) exists at the path.
bool file_exists(const std::string& path);
// Opens a regular file for reading as text; null (with the reason in `why`) for anything
// else, so that a named pipe or a device given as a file can neither block nor feed
// endless input. Opening never waits for a writer.
std::FILE* open_regular_file(const std::string& path, std::string* why = nullptr);
// What is at a path: nothing, a regular file, a folder, or something else (a device, a
// named pipe, a socket).
enum class path_kind { none, regular, folder, other };
path_kind kind_of_path(const std::string& path);
// Renames; fails (returns non-zero, target untouched) when the target exists.
int rename_file(const std::string& from, const std::string& to);
// Case-insensitive wildcard match of a file name: '*' any run, '?' one character;
// "*.*" matches every name, with or without a dot.
bool match_pattern(const std::string& pattern, const std::string& name);
// The names (without folder) of the regular files that match the pattern's last
// component, in the pattern's folder (the current folder when it has none), sorted
// without regard to case.
std::vector<std::string> list_files(const std::string& pattern);

// PATH split the local way (':' here).
char path_list_separator();
std::vector<std::string> split_path_list(const std::string& list);
// The folder of the running program, with a trailing '/', or "" when unknown.
std::string program_folder();

// Runs a command line through the command processor. A redirection to the original
// platform's null device ("> nul", ">nul", "2>nul") goes to the null device here.
// Returns the command's exit status, or -1 when it could not be run.
int run_command(const std::string& command_line);
std::string map_null_device(const std::string& command_line);
// The text quoted so that the command processor passes it as one word, unchanged.
std::string shell_quote(const std::string& text);

// Creates a new, empty file in the folder of `target` (with the target's permissions when
// it exists), to be written and then renamed over the target, so that a failed write
// leaves the target as it was. Its path, or "" with the reason in `why`.
std::string make_file_beside(const std::string& target, std::string* why = nullptr);

// Creates a new, empty, private temporary file and returns its path ("" on failure).
std::string make_temp_file(const std::string& suffix = "");

// Copies at most capacity - 1 characters of the text (null: empty) and terminates it.
void copy_text(char* dest, size_t capacity, const char* text);
template <size_t N>
void copy_text(char (&dest)[N], const char* text) {
  copy_text(dest, N, text);
}

// The text whole when it has at most `room` characters, else its start and its end around
// "..." in that room (for names shown in a box of a fixed width).
std::string fit_text(const std::string& text, size_t room);

// The value of an environment variable, or "" when it is unset.
std::string env(const char* name);

}  // namespace plat
