// The File and Info pull-downs: the Open dialog with its file picker (patient preview,
// paging keys, mouse) and Browse through the platform's open-file dialog, Change Directory,
// New, File Save of the last recording with the current patient information, and the
// patient dialog. Also the trace log that the file code appends to.
//
// Names are never cut to fit a buffer: a chosen or typed name that does not fit the one it
// goes to is refused with a message, since a cut name would name some other file.
#pragma once
#include <string>
#include <vector>

#include "framework/menu.h"

namespace kivo {

// ---- file types and their open handlers ------------------------------------------------

enum open_type { open_teoae = 0, open_dpoae, open_dpswp, open_dpcal, open_probe, open_type_count };

// The File Type choice {"TEOAE", "DPOAE", "DPSWP", "DPCAL", "PROBE"}, DPOAE at start.
extern choice_list filetypes;
// "*.TOK", "*.DAT", "*.SWP", "*.CAL", "*.PRB", indexed like filetypes.
extern const char* const open_patterns[open_type_count];
// The handler that shows a file of each type (it reads o_file_name), indexed like
// filetypes. The Open dialog defers it so that it runs once the dialog has closed; File
// Save calls the DPOAE one to show a saved file again. A type whose viewer is not in this
// build has a handler that says so.
extern trailer_fn open_handlers[open_type_count];
// The File Type in force, within 0 .. open_type_count - 1.
int current_open_type();

// ---- Open dialog -----------------------------------------------------------------------

// The folder part (with its final separator) put before a pattern or a listed name; ""
// for the current folder.
constexpr int open_dir_size = 128;
extern char open_dir[open_dir_size];
// The File Name row edits this text; a name that fits is then taken into o_file_name.
constexpr int open_name_text_size = 257;
extern char open_name_text[open_name_text_size];
extern menu_item open_items[];

int file_open(void* unused);
int open_dialog();
int file_type_hook(void* unused);
int file_name_hook(void* unused);
int browse_files(void* unused);

// ---- picker ----------------------------------------------------------------------------

// The picker over the files that match o_file_name. value non-null (the Open dialog's row):
// with the preview, and the type's handler deferred on acceptance; null (the parameter
// list's chooser): it only picks. 27 chosen (o_file_name is then the folder of the pattern
// followed by the chosen name), 78 ('N') when nothing matches or on Tab, 0 otherwise.
int open_file(void* value);

constexpr int picker_rows = 15;      // names shown at once
constexpr int picker_row_chars = 24; // the narrowest row; longer names widen the list
// The picker's place, kept while the pattern stays the same.
struct picker_memory {
  std::string pattern;
  int first = 0;     // first visible index
  int selected = 0;  // selected index
};
extern picker_memory picker_place;

// The six preview lines of a file of the type (26 characters each, padded with blanks).
void preview_lines(const std::string& path, int type, char (&lines)[6][27]);

// How listed name `index` is shown in a row of `chars` characters: whole when it fits;
// else its start and end around "...", or, when it agrees with a neighbour in the list
// beyond its start, "..." and the part from a little before where it differs.
std::string picker_row_text(const std::vector<std::string>& names, int index, int chars);

// ---- Change Directory ------------------------------------------------------------------

constexpr int current_dir_text_size = 257;
extern char current_dir_text[current_dir_text_size];
extern menu_item chdir_items[];
int change_directory(void* unused);
// Changes the working folder to current_dir_text (a message when it cannot), then reads
// the working folder back into it.
int set_directory(void* unused);

// ---- New, Save, Exit -------------------------------------------------------------------

int file_new(void* unused);
// By last_test_type: TEOAE and DPOAE recordings get the current patient information (and a
// dated name when "Not Saved"); anything else is left alone. 27, or 0 when nothing was
// saved (a message said why; every file is as it was).
int file_save(void* unused);
// The TEOAE token file source written with the current patient record as target (which
// may be source itself); it replaces target only once it is whole. 0 done, else a message
// said why.
int rewrite_token_patient(const char* source, const char* target);

// ---- Info ------------------------------------------------------------------------------

extern choice_list ear_choice;  // {"Left", "Right"}
extern menu_item patient_items[];
// The patient dialog (also from the fit check's "Patient Info..." row).
int info_menu();
// A changed name asks the next DPOAE test to calibrate the probe anew.
int name_hook(void* unused);
// Ends each text field of the patient record inside its bytes (a record read from a file
// may fill a field to its end).
void terminate_patient_texts();

// ---- trace log -------------------------------------------------------------------------

constexpr const char trace_log_name[] = "kivo_crash.log";
// Appends the formatted line and a line end to the trace log; nothing when it cannot be
// opened.
void trace_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kivo
