// The registry stand-in: a read-only tree of keys with string and DWORD values. It is read
// from the text file named by PLAT_REGISTRY, or, without one, is the built-in tree that
// registers the virtual card's ASIO driver under "software\asio" and holds the card's
// record under "SOFTWARE\CVLN\ZAPH\CardInfo".
//
// The file: one key per "[HKEY_LOCAL_MACHINE\path\to\key]" line (HKLM and
// HKEY_CURRENT_USER / HKCU also name roots), followed by its values, one per line:
//   "Name"="text"        (\\ and \" inside the quotes stand for \ and ")
//   "bits"=dword:00000018 (hexadecimal)
// Lines beginning with ';' or '#' and blank lines are skipped; a line that cannot be read
// is reported on the standard error stream and skipped. Names of keys and values are
// matched without regard to case; subkeys are listed in the order of the file.
#pragma once

namespace plat {

struct reg_key_rec;
using hkey = reg_key_rec*;
extern const hkey hkey_local_machine;
extern const hkey hkey_current_user;

enum : long {
  reg_ok = 0,
  reg_file_not_found = 2,
  reg_invalid_handle = 6,
  reg_invalid_parameter = 87,
  reg_more_data = 234,
  reg_no_more_items = 259,
};

enum : unsigned long { reg_sz = 1, reg_dword = 4 };

// Opens the subkey path (backslash-separated, relative to parent; "" or null = parent
// itself) for reading.
long reg_open_key(hkey parent, const char* subkey, hkey* result);
// The name of subkey `index`; *name_len is the buffer size in characters on entry and
// the name's length (without the terminator) on success.
long reg_enum_key(hkey key, unsigned long index, char* name, unsigned long* name_len);
// A value's type and data. data null: only the size. A string comes with its
// terminator, a DWORD as 4 bytes. reg_more_data when the buffer is too small
// (*data_len then holds the size needed).
long reg_query_value(hkey key, const char* value_name, unsigned long* type, void* data,
                     unsigned long* data_len);
long reg_close_key(hkey key);

}  // namespace plat
