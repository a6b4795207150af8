// Pop-up menus and fill-in dialogs: static tables of rows that run_menu shows, edits in
// place and hands to the rows' handlers; the field editor; the message box.
#pragma once
#include <cstdint>

#include "framework/graphics.h"

enum menu_item_type : uint32_t {
  mi_action = 0,  // the label alone; the handler only
  mi_string = 1,  // char[], at least width + 1 long
  mi_short = 2,   // int16_t
  mi_int = 3,     // int
  mi_char = 4,    // char
  mi_long = 5,    // int32_t (the 32-bit long of the files and dialogs)
  mi_float = 6,   // float
  mi_double = 7,  // double
  mi_choice = 8,  // choice_list
};

// A row handler gets the row's value pointer; the table's default key handler (the
// terminator row's) gets the event code, to be read with menu_key_of. The result is
// posted as the menu's next key.
using menu_handler = int (*)(void* value);

inline void* menu_key_arg(int event) {
  return reinterpret_cast<void*>(static_cast<intptr_t>(event));
}
inline int menu_key_of(void* arg) {
  return static_cast<int>(reinterpret_cast<intptr_t>(arg));
}

// One row; a row with a null label ends the table.
struct menu_item {
  const char* label;     // '&' before the hot key, else the first character is it
  void* value;           // null: an action row
  uint32_t type;         // a menu_item_type
  int16_t width;         // field width in characters
  int8_t precision;      // digits after the point (float, double)
  int8_t enabled;        // 0: shown disabled, skipped, never activated
  menu_handler handler;  // may be null
};

// The current index, then the choice texts, ended by a null text.
constexpr int max_choices = 31;
struct choice_list {
  int at;
  const char* list[max_choices + 1];
};

using trailer_fn = int (*)();

// Results: 0 closed by the exit key, a click outside or quit during the menu; 1 accepted
// (2161); 2123 / 2125 left with Left / Right; 3 at once when quit is already set.
int run_menu(int x, int y, menu_item* table);
int menu_loop(ui_box* box);
int measure_menu(const menu_item* table, int* widest);
int draw_menu_row(int row, int mode, ui_box* box);
void set_trailer(trailer_fn trailer);
int next_menu_y();
// The row box drawn last (the field editor's mouse test uses it).
const ui_box& last_row_box();

// Edits one typed value at (x, baseline y) in a window of field_width characters.
// Returns width when Enter stored the value, -1 on Esc or a click outside the row box,
// 0 at once for a width below 1, a null value or types 0 and 8, and on quit.
int edit_field(int x, int y, int width, int precision, int type, void* value);

// The message box: mode > 0 asks yes (1) / no (0); mode 0 waits for any event and
// returns it; mode < 0 waits at most -mode ticks (0 when the time ran out). The n
// lines follow as const char* arguments. 0 at once when quit is set.
int decide(int mode, int n, ...);
void set_decide_offset(int dx, int dy);
