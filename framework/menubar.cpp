// The menu bar: entry width from the screen and the longest label, selection by arrows,
// hot keys and clicks, Left and Right leaving one pull-down for the next, and the screen
// dump on Ctrl+P / Ctrl+W.
#include "framework/menubar.h"

#include <algorithm>
#include <cstring>

#include "framework/events.h"
#include "framework/graphics.h"
#include "framework/printer.h"

namespace {

menu_bar_entry* bar = nullptr;
int count = 0;
int selected = 0;
int entry_width = 0;
bool open_flag = false;
bool leave_flag = false;
int last_pulldown_x = -1;

int upper(int k) { return (k >= 'a' && k <= 'z') ? k - 'a' + 'A' : k; }

// The entries share the screen width equally, or take less when 8 pixels per label character plus
// 8 are enough; the '&' counts as a character. On 640 pixels, 5 entries whose longest label has 9
// characters get min(128, 80) = 80 each.
void layout() {
  if (count <= 0) {
    entry_width = 0;
    return;
  }
  int longest = 0;
  for (int i = 0; i < count; ++i)
    longest = std::max<int>(longest, std::strlen(bar[i].label));
  int w = 0;
  get_screen_size(&w, nullptr);
  entry_width = std::min(w / count, 8 * longest + 8);
}

}  // namespace

// Counts the rows but leaves entry_width as it was; layout runs only in draw_menu_bar, so draw the
// bar before relying on entry positions.
void set_menu_bar(menu_bar_entry* table) {
  bar = table;
  count = 0;
  while (table && count < max_bar_entries && table[count].label) ++count;
  selected = 0;
}

// Returns the character after '&' as the hot key, or 0 for a label without one and for an index
// out of range. For "E&xit", at is 1: "Exit" is printed and the x, 8 pixels in, is underlined.
int draw_bar_entry(int i, int highlighted) {
  if (i < 0 || i >= count) return 0;
  ui_box b;
  b.left = i * entry_width;
  b.right = b.left + entry_width - 1;
  b.top = 0;
  b.bottom = ui_settings.row_height;
  if (highlighted)
    set_box_colors(&b, ui_settings.hilite_fg, ui_settings.hilite_bg);
  else
    set_box_colors(&b, ui_settings.row_fg, ui_settings.row_bg);
  draw_box(&b);
  const char* label = bar[i].label;
  const char* amp = std::strchr(label, '&');
  const int x = b.left + 4, y = ui_settings.line_height;
  if (!amp) {
    text_printf(x, y, "%s", label);
    return 0;
  }
  const int at = static_cast<int>(amp - label);
  text_printf(x, y, "%.*s%s", at, label, amp + 1);
  underline_char(x + 8 * at, y);
  return static_cast<unsigned char>(amp[1]);
}

int draw_menu_bar(char* hot_keys) {
  layout();
  for (int i = 0; i < count; ++i) {
    const int hot = draw_bar_entry(i, i == selected);
    if (hot_keys) hot_keys[i] = static_cast<char>(hot);
  }
  return count;
}

void clear_bar() {
  int w = count * entry_width;
  if (w <= 0) get_screen_size(&w, nullptr);  // no bar: the whole top row
  if (w > 0) fill_rect(0, 0, w - 1, ui_settings.row_height, ui_settings.screen_bg);
}

int bar_entry_x(int i) { return i * entry_width; }

// 320 serves until the first pull-down has been opened.
int pulldown_x() { return last_pulldown_x < 0 ? 320 : last_pulldown_x; }

// Only raises a flag, so a pull-down may call it while open: run_menu_bar returns after the
// pull-down has come back and the bar is redrawn.
void leave_menu_bar() { leave_flag = true; }

void run_menu_bar() {
  char hot[max_bar_entries] = {};
  // Reset before drawing, so that the entry left selected by the last call is not
  // still shown highlighted beside the first.
  selected = 0;
  draw_menu_bar(hot);
  open_flag = false;
  leave_flag = false;
  if (quit_requested()) return;
  int n = 0;
  for (;;) {
    if (count > 0) {
      // Wraps at both ends: Left from entry 0 of 5 makes n -1, and (-1 + 5) % 5 is 4.
      n = ((n % count) + count) % count;
      if (n != selected) {
        draw_bar_entry(selected, 0);
        draw_bar_entry(n, 1);
        selected = n;
      }
      if (open_flag) {
        // Stored before the call, so that the pull-down can get its position from pulldown_x.
        last_pulldown_x = selected * entry_width;
        const int r = bar[selected].open ? bar[selected].open() : 0;
        post_event(r);
        for (int i = 0; i < count; ++i) draw_bar_entry(i, i == selected);
        // Left or Right out of a pull-down keeps the flag up: once the posted key is read below it
        // moves n, and the neighbour opens on the next pass. Any other result leaves the bar
        // closed.
        open_flag = (r == ev_right || r == ev_left);
      }
    }
    if (leave_flag) return;
    const int e = get_event();
    if (leave_flag) return;
    // Letters are folded to capitals to match the hot keys; extended codes must stay as they are.
    const int k = e < ev_extended ? upper(e) : e;
    int hit = -1;
    for (int i = 0; i < count; ++i)
      if (hot[i] && static_cast<unsigned char>(hot[i]) == k) {
        hit = i;
        break;
      }
    // Hot keys are tried before the switch, so a hot key wins over a command with the same code.
    if (hit >= 0) {
      n = hit;
      open_flag = true;
    } else {
      switch (e) {
        case ev_left_click: {
          int mx, my;
          get_mouse(&mx, &my);
          const int entry = entry_width > 0 ? (mx + 1) / entry_width : -1;
          if (my <= ui_settings.row_height && entry >= 0 && entry < count) {
            n = entry;
            open_flag = true;
          }
          break;
        }
        case ev_quit:
          return;
        case ev_enter:
        case ev_down:
          open_flag = true;
          break;
        // The control codes of P and W, the 16th and 23rd letters.
        case 16:
        case 23:
          print_screen();
          break;
        case ev_left:
          n = selected - 1;
          break;
        case ev_right:
          n = selected + 1;
          break;
        default:
          break;
      }
    }
    if (quit_requested()) return;
  }
}
