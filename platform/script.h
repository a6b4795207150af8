// Scripted input, draw trace and screenshots of the headless back end, so that tests
// drive the programs through their menus and dialogs as a person would. The programs
// take the script from PLAT_SCRIPT and the trace file from PLAT_TRACE (platform/README.md
// describes the script language).
#pragma once
#include <string>
#include <vector>

#include "platform/surface.h"

namespace plat {

// The exit status of a process whose script failed (a wait timed out, or the program
// ended before the script did).
constexpr int script_failure_status = 3;

// Starts running the script on this process's headless windows; false (with the reason:
// the file and line of a bad step) when it cannot. Tests call this; the programs' script
// comes from PLAT_SCRIPT.
bool script_start(const std::string& path, std::string& problem);
// Forgets the current script without touching the exit status (tests).
void script_stop();

// Parses a script's text without running it (tests, the fuzz target); false with the
// reason, as script_start gives it. The number of steps it makes goes to step_count.
bool script_parse(const std::string& text, std::string& problem, size_t* step_count = nullptr);

enum class script_state { none, running, done, failed };
script_state script_status();

// The text visible on a surface, one entry per line of text cells from top to bottom;
// runs on one line are joined, a gap between them becoming spaces. The script's text
// waits search these lines.
std::vector<std::string> screen_lines(const surface& s);

// The trace: every text drawn, "x top text" per line (cell's top-left corner; bytes
// outside printable ASCII and the backslash written as \xHH). PLAT_TRACE names the
// file; set_trace_file changes it ("" stops the trace).
void trace_text(int x, int top, const char* s, int n);
bool set_trace_file(const std::string& path);

}  // namespace plat
