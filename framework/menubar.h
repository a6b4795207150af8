// The menu bar across the top row: entries with hot keys that open the applications'
// pull-downs, and the applications' main interaction loop.
#pragma once

struct menu_bar_entry {
  const char* label;  // '&' before the hot key (written as a capital); null ends the bar
  int (*open)();      // the pull-down; its result is taken as the next key
};

constexpr int max_bar_entries = 32;

void set_menu_bar(menu_bar_entry* table);
int draw_menu_bar(char* hot_keys);  // hot_keys: room for the entry count, or null
int draw_bar_entry(int i, int highlighted);
void clear_bar();
int bar_entry_x(int i);
int pulldown_x();
void leave_menu_bar();
void run_menu_bar();
