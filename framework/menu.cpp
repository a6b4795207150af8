// The menu engine: one pop-up per table, rows drawn from their typed values, keys and
// clicks moving over them, handlers whose results come back as the next key, and the
// trailer that runs once the menu that registered it has gone from the screen.
#include <algorithm>
#include <cstring>

#include "framework/events.h"
#include "framework/menu.h"

namespace {

constexpr int max_depth = 32;
constexpr int max_rows = 256;

menu_item* current_table = nullptr;
int depth_stack[max_depth];
// Number of open menus as counted by run_menu; the stack beside it holds the bottom edge of each.
int depth = 0;
trailer_fn trailer = nullptr;
// Set by set_trailer and cleared by the next run_menu to finish, so one registration runs the
// trailer once.
bool trailer_pending = false;
ui_box row_box = {0, 0, 0, 0, 0, 0};

int upper(int k) { return (k >= 'a' && k <= 'z') ? k - 'a' + 'A' : k; }

// The label's two halves around its '&'.
struct label_parts {
  int before;         // characters before the '&' (the whole label without one)
  const char* after;  // the text after the '&' ("" without one)
  int amp;            // index of the '&', -1 without one
};

// The '&' is left out when a row is drawn: "E&xit" splits into 1 character before, "xit" after and
// index 1, which is also the cell of the x on the screen.
label_parts split_label(const char* label) {
  const char* amp = std::strchr(label, '&');
  if (!amp) return {static_cast<int>(std::strlen(label)), "", -1};
  return {static_cast<int>(amp - label), amp + 1, static_cast<int>(amp - label)};
}

// The letter after the '&', or the first letter without one: "E&xit" gives X and "Quit" gives Q.
// An empty label gives 0, which get_event does not return.
int hot_key_of(const char* label) {
  const char* amp = std::strchr(label, '&');
  const unsigned char c = static_cast<unsigned char>(amp ? amp[1] : label[0]);
  return upper(c);
}

int row_count(const menu_item* table) {
  int n = 0;
  while (n < max_rows && table[n].label) ++n;
  return n;
}

const char* choice_text(choice_list* c) {
  // Wraps the index that draw_menu_row has stepped on. With three choices, stepping from 2 gives
  // 3, whose entry is null, so the row returns to choice 0. The corrected index is stored, not
  // just shown.
  if (c->at < 0 || c->at > max_choices || !c->list[c->at]) c->at = 0;
  return c->list[c->at] ? c->list[c->at] : "";
}

void draw_row_text(int x, int y, menu_item& row) {
  const label_parts p = split_label(row.label);
  const char* l = row.label;
  if (!row.value) {
    text_printf(x, y, "%.*s%s", p.before, l, p.after);
    return;
  }
  // The type decides how the value pointer is read, so it must match the variable behind it:
  // mi_short reads 16 bits, mi_long 32. Numbers are padded on the right to the row's width.
  switch (row.type) {
    case mi_string:
      text_printf(x, y, "%.*s%s %s", p.before, l, p.after, static_cast<char*>(row.value));
      break;
    case mi_short:
      text_printf(x, y, "%.*s%s %-*d", p.before, l, p.after, row.width,
                  *static_cast<int16_t*>(row.value));
      break;
    case mi_int:
      text_printf(x, y, "%.*s%s %-*d", p.before, l, p.after, row.width,
                  *static_cast<int*>(row.value));
      break;
    case mi_char:
      text_printf(x, y, "%.*s%s %c", p.before, l, p.after, *static_cast<char*>(row.value));
      break;
    case mi_long:
      text_printf(x, y, "%.*s%s %-*ld", p.before, l, p.after, row.width,
                  static_cast<long>(*static_cast<int32_t*>(row.value)));
      break;
    case mi_float:
      text_printf(x, y, "%.*s%s %-*.*f", p.before, l, p.after, row.width, row.precision,
                  static_cast<double>(*static_cast<float*>(row.value)));
      break;
    case mi_double:
      text_printf(x, y, "%.*s%s %-*.*f", p.before, l, p.after, row.width, row.precision,
                  *static_cast<double*>(row.value));
      break;
    case mi_choice:
      text_printf(x, y, "%.*s%s %s", p.before, l, p.after,
                  choice_text(static_cast<choice_list*>(row.value)));
      break;
    default:
      text_printf(x, y, "%.*s%s", p.before, l, p.after);
      break;
  }
}

bool inside(const ui_box& b, int x, int y) {
  return x >= b.left && x <= b.right && y >= b.top && y <= b.bottom;
}

}  // namespace

int measure_menu(const menu_item* table, int* widest) {
  int n = 0, wide = 0;
  for (; n < max_rows && table[n].label; ++n) {
    const menu_item& r = table[n];
    int value_length = 0;
    if (r.type == mi_string && r.value)
      value_length = static_cast<int>(strnlen(static_cast<const char*>(r.value), 256));
    // The '&' counts in the length though it is not drawn, which pays for the space before the
    // value: "&Name" with width 10 needs 5 + 10 = 15 cells, as does "Name", a space and 10
    // characters. A value takes at most 24 cells, so longer strings are clipped.
    const int w = static_cast<int>(std::strlen(r.label)) +
                  std::min(std::max<int>(r.width, value_length), 24);
    wide = std::max(wide, w);
  }
  if (widest) *widest = wide;
  return n;
}

// Mode 0 draws a normal row, 1 a highlighted one, and 2 also steps a choice row to its next entry
// before drawing. Disabled colours win over the highlight. Works on current_table and returns the
// row's hot key.
int draw_menu_row(int i, int mode, ui_box* box) {
  menu_item& row = current_table[i];
  if (mode == 2 && row.type == mi_choice && row.value) {
    choice_list* c = static_cast<choice_list*>(row.value);
    ++c->at;
  }
  row_box.left = box->left;
  row_box.right = box->right;
  row_box.top = box->top + i * ui_settings.row_height + 1;
  row_box.bottom = row_box.top + ui_settings.row_height;
  if (!row.enabled)
    set_box_colors(&row_box, ui_settings.disabled_fg, ui_settings.disabled_bg);
  else if (mode != 0)
    set_box_colors(&row_box, ui_settings.hilite_fg, ui_settings.hilite_bg);
  else
    set_box_colors(&row_box, ui_settings.row_fg, ui_settings.row_bg);
  const int x = draw_box(&row_box);
  draw_row_text(x, row_box.top + ui_settings.line_height, row);
  const label_parts p = split_label(row.label);
  // Leaves the cells after the label as the field width, where the value stands; the next draw_box
  // works it out afresh.
  ui_settings.field_width -= static_cast<int>(std::strlen(row.label));
  underline_char(p.amp >= 0 ? x + p.amp * ui_settings.char_advance : x,
                 row_box.top + ui_settings.line_height);
  return hot_key_of(row.label);
}

const ui_box& last_row_box() { return row_box; }

int menu_loop(ui_box* box) {
  const int saved = save_under_box(box);
  const int n = row_count(current_table);
  int hot[max_rows];
  for (int i = 1; i < n; ++i) hot[i] = draw_menu_row(i, 0, box);
  // The first row is drawn last, so that last_row_box and the field width describe the row that is
  // current.
  if (n > 0) hot[0] = draw_menu_row(0, 1, box);
  int cur = 0;
  bool activate = false, advance = false;
  menu_item* const table = current_table;
  menu_handler const key_handler = table[n].handler;

  auto close = [&](int result) {
    // When the stack was full nothing was saved for this box, and restoring would put back the
    // picture of another one.
    if (saved) restore_under_box(box);
    return result;
  };
  auto move_to = [&](int row) {
    if (row == cur) return;
    draw_menu_row(cur, 0, box);
    cur = row;
    draw_menu_row(cur, 1, box);
  };
  auto next_enabled = [&](int step) {
    for (int k = 1; k <= n; ++k) {
      // Wraps at both ends, the added n keeping the index from going negative: of 4 rows, down
      // from 3 gives 0 and up from 0 gives (-1 + 4) % 4 = 3. If no row is enabled, the current one
      // stays.
      const int r = ((cur + step * k) % n + n) % n;
      if (table[r].enabled) return r;
    }
    return cur;
  };

  for (;;) {
    // Runs the row chosen in the previous pass. The test for enabled is needed because the first
    // row is current at the start even when disabled.
    if (activate && n > 0 && table[cur].enabled) {
      menu_item& row = table[cur];
      int edited = 0;
      if (row.type != mi_choice) {
        // Where the value begins: in a label with one '&', the full length equals the drawn
        // letters plus the space that follows them.
        const int x = box->left + 4 +
                      static_cast<int>(std::strlen(row.label)) * ui_settings.char_advance;
        const int y = box->top + cur * ui_settings.row_height + 1 + ui_settings.line_height;
        edited = edit_field(x, y, row.width, row.precision, static_cast<int>(row.type),
                            row.value);
        draw_menu_row(cur, 1, box);
      } else {
        draw_menu_row(cur, advance ? 2 : 1, box);
      }
      // An edit that returns -1 skips the handler; a choice row leaves edited at 0, so its handler
      // runs each time.
      if (row.handler && edited != -1) {
        // The result becomes the next event, as if typed, so a handler can close this menu by
        // returning ev_accept or the exit key; 0 leaves the menu waiting. All rows are then
        // redrawn, since the handler may have changed their values.
        post_event(row.handler(row.value));
        for (int i = 0; i < n; ++i)
          if (i != cur) draw_menu_row(i, 0, box);
        draw_menu_row(cur, 1, box);
      }
    }
    activate = false;

    const int e = get_event();
    if (e == ev_quit) return 0;  // the box stays: the program is ending
    const int k = e < ev_extended ? upper(e) : e;
    if (k == ui_settings.exit_key) return close(0);
    if (e == ev_accept) return close(1);

    int hit = -1;
    for (int i = 0; i < n; ++i)
      if (hot[i] == k) {
        hit = i;
        break;
      }
    if (hit >= 0 && table[hit].enabled) {
      move_to(hit);
      activate = advance = true;
      continue;
    }

    switch (e) {
      case ev_tab:
      case ev_down:
        if (n > 0) move_to(next_enabled(1));
        break;
      case ev_shift_tab:
      case ev_up:
        if (n > 0) move_to(next_enabled(-1));
        break;
      case ev_enter:
        activate = advance = true;
        break;
      case ev_left_click: {
        int mx, my;
        get_mouse(&mx, &my);
        if (!inside(*box, mx, my)) return close(0);
        const int r = (my - box->top) / ui_settings.row_height;
        // The box's last line lies past the rows: with top 100, three rows of 19 and bottom 158, a
        // click at 158 gives 58 / 19 = 3, which is no row.
        if (r >= n || !table[r].enabled) break;
        if (r == cur) {
          activate = advance = true;
        } else {
          move_to(r);
          activate = true;
          // The first click on a choice row selects it and runs its handler without changing the
          // choice; a further click steps to the next one.
          advance = false;
        }
        break;
      }
      case ev_left:
      case ev_right:
        // Left and right close the menu and are passed on as its result, so the caller can tell
        // them from 0 and 1.
        return close(e);
      default:
        if (key_handler) post_event(key_handler(menu_key_arg(e)));
        break;
    }
  }
}

int run_menu(int x, int y, menu_item* table) {
  if (quit_requested()) return 3;
  ui_settings.char_advance = ui_settings.char_width;
  int widest = 0;
  const int rows = measure_menu(table, &widest);
  int sw = 0, sh = 0;
  get_screen_size(&sw, &sh);
  ui_box box;
  box.left = x;
  box.top = y;
  box.right = std::min(x + ui_settings.char_width * (widest + 1), sw - 1);
  box.bottom = y + 1 + rows * ui_settings.row_height;
  box.fg = ui_settings.row_fg;
  box.bg = ui_settings.row_bg;

  // A handler may open another menu inside this one. The table is put back afterwards because
  // draw_menu_row finds its rows through current_table.
  menu_item* const previous = current_table;
  current_table = table;
  if (depth < max_depth)
    depth_stack[depth++] = box.bottom;
  else
    depth_stack[max_depth - 1] = box.bottom;

  const int result = menu_loop(&box);

  if (depth > 0) --depth;
  if (trailer_pending) {
    // Cleared before the call, so that a menu opened by the trailer does not run it again and a
    // trailer registered meanwhile stays pending.
    trailer_pending = false;
    if (trailer) trailer();
  }
  current_table = previous;
  return result;
}

void set_trailer(trailer_fn t) {
  trailer = t;
  trailer_pending = true;
}

// The bottom edge of the innermost open menu, where a handler can place a menu below it; with none
// open, one row height from the top.
int next_menu_y() { return depth > 0 ? depth_stack[depth - 1] : ui_settings.row_height; }
