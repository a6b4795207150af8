// The field editor: the value as text in a window of field_width cells that scrolls over
// up to 256 characters; Enter converts the text back, Esc leaves the value alone.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <cstdlib>
#include <cstring>

#include "framework/events.h"
#include "framework/menu.h"

namespace {

// Longest text in characters; the edit buffer has one more byte for the terminator.
constexpr int max_text = 256;

// atoi / atol as lenient as the C library's, without undefined behaviour on overflow. A
// number beyond the field's type stops at the type's limit (the row's hook then keeps it
// in the row's own range); its low bits would be some unrelated value.
template <typename T>
T leading_integer(const char* text) {
  const long long v = std::strtoll(text, nullptr, 10);
  // For int16_t, 40000 becomes 32767 and -40000 becomes -32768. Text that does not begin with a
  // number gives 0.
  return static_cast<T>(std::clamp<long long>(v, std::numeric_limits<T>::min(),
                                              std::numeric_limits<T>::max()));
}

float leading_float(const char* text) {
  const double v = std::atof(text);
  constexpr double top = std::numeric_limits<float>::max();
  // A finite double beyond float's range has no defined conversion, so 1e39 becomes the largest
  // float. Infinities and NaN pass through unclamped.
  return static_cast<float>(std::isfinite(v) ? std::clamp(v, -top, top) : v);
}

// Numbers are left-justified and padded with blanks to width: 42 in width 5 is followed by three
// blanks, which count as text while editing. text must hold max_text + 1 bytes.
void format_value(char* text, int width, int precision, int type, const void* value) {
  const size_t size = max_text + 1;
  int written = 0;  // a text longer than the buffer is cut
  switch (type) {
    case mi_string: {
      const char* s = static_cast<const char*>(value);
      const size_t n = strnlen(s, max_text);
      std::memcpy(text, s, n);
      text[n] = 0;
      break;
    }
    case mi_short:
      written = std::snprintf(text, size, "%-*d", width, *static_cast<const int16_t*>(value));
      break;
    case mi_int:
      written = std::snprintf(text, size, "%-*d", width, *static_cast<const int*>(value));
      break;
    case mi_char:
      text[0] = *static_cast<const char*>(value);
      text[1] = 0;
      break;
    case mi_long:
      written = std::snprintf(text, size, "%-*ld", width,
                    static_cast<long>(*static_cast<const int32_t*>(value)));
      break;
    case mi_float:
      written = std::snprintf(text, size, "%-*.*f", width, precision,
                    static_cast<double>(*static_cast<const float*>(value)));
      break;
    case mi_double:
      written = std::snprintf(text, size, "%-*.*f", width, precision,
                    *static_cast<const double*>(value));
      break;
    default:
      text[0] = 0;
      break;
  }
  // A negative count is snprintf's failure, after which the buffer's content cannot be relied on.
  if (written < 0) text[0] = 0;
}

void store_value(const char* text, int width, int type, void* value) {
  switch (type) {
    case mi_string: {
      // The caller's buffer holds width + 1 characters; the text was cut to width.
      const size_t n = std::min<size_t>(std::strlen(text), static_cast<size_t>(width));
      std::memcpy(value, text, n);
      static_cast<char*>(value)[n] = 0;
      break;
    }
    case mi_short:
      *static_cast<int16_t*>(value) = leading_integer<int16_t>(text);
      break;
    case mi_int:
      *static_cast<int*>(value) = leading_integer<int>(text);
      break;
    // An emptied field stores the terminator, so the value becomes 0.
    case mi_char:
      *static_cast<char*>(value) = text[0];
      break;
    case mi_long:
      *static_cast<int32_t*>(value) = leading_integer<int32_t>(text);
      break;
    case mi_float:
      *static_cast<float*>(value) = leading_float(text);
      break;
    case mi_double:
      *static_cast<double*>(value) = std::atof(text);
      break;
    default:
      break;
  }
}

}  // namespace

// Returns width after Enter, -1 after Esc or a click outside the row, and 0 on quit or refused
// arguments; only Enter writes to value. Each pass of the loop redraws the field, waits for one
// event and applies it to the text.
int edit_field(int x, int y, int width, int precision, int type, void* value) {
  if (width < 1 || !value || type <= static_cast<int>(mi_action) ||
      type >= static_cast<int>(mi_choice))
    return 0;
  int saved_fg, saved_bg;
  get_text_colors(&saved_fg, &saved_bg);
  set_text_colors(ui_settings.edit_fg, ui_settings.edit_bg);
  // The exits from the loop go through here, so the caller's colours come back.
  auto finish = [&](int result) {
    set_text_colors(saved_fg, saved_bg);
    return result;
  };

  char text[max_text + 1] = {};
  format_value(text, width, precision, type, value);
  int length = static_cast<int>(std::strlen(text));
  // pos is the cursor's index in the text and col its cell in the window, so pos - col is the
  // first character shown. Edits must keep pos within 0 .. length.
  int pos = 0, col = 0;
  auto field = [] { return ui_settings.field_width; };
  auto right = [&] {
    if (pos < length) {
      // Past the last cell the window jumps on by about half: with 10 cells, moving from pos 9,
      // col 9 gives pos 10, col 4, and the view then starts at 6.
      if (++col >= field()) col = std::max(field() / 2 - 1, 0);
      ++pos;
    }
  };
  auto left = [&](bool erase) {
    // In the first cell the window first shifts back to make room: with 10 cells and pos 12, col
    // becomes 9, and the step then gives pos 11, col 8.
    if (col == 0) col = pos < field() ? pos : field() - 1;
    if (pos > 0) {
      // The moved count includes the terminator, so the text stays closed after the erase.
      if (erase) std::memmove(text + pos - 1, text + pos, length - pos + 1), --length;
      --pos;
      --col;
    }
  };

  for (;;) {
    const int fw = field();
    const int start = pos - col;
    // At least 1, because a click's position is divided by it below.
    const int adv = std::max(ui_settings.char_advance, 1);
    for (int i = 0; i < fw; ++i) fill_char_cell(x + i * adv, y, ui_settings.edit_bg);
    text_printf(x, y, "%s", text + std::clamp(start, 0, length));
    if (start > 0) draw_clip_dots(x, y);
    if (col >= 0 && col < fw) draw_cursor_cell(x + col * adv, y, ui_settings.cursor_color);
    flush_lines();

    const int e = get_event();
    if (e == ev_quit) return finish(0);
    fill_char_cell(x + col * adv, y, ui_settings.edit_bg);

    switch (e) {
      case 1:
      case ev_home:
        pos = col = 0;
        break;
      case 5:
      case ev_end:
        pos = length;
        // A long text leaves the cursor mid-window: length 30 in 10 cells gives col 5, with the
        // view starting at 25.
        col = length < fw ? length : fw / 2;
        break;
      case 2:
      case ev_left:
      case ev_ctrl_left:
        left(false);
        break;
      case ev_backspace:
        left(true);
        break;
      case 6:
      case ev_right:
      case ev_ctrl_right:
        right();
        break;
      case 4:
      case ev_delete:
        if (pos < length) {
          std::memmove(text + pos, text + pos + 1, length - pos);
          --length;
        }
        break;
      case 11:
        text[pos] = 0;
        length = pos;
        break;
      case 21:
        // Drops everything before the cursor; the tail moves to the front together with its
        // terminator.
        std::memmove(text, text + pos, length - pos + 1);
        length -= pos;
        pos = col = 0;
        break;
      case ev_enter: {
        // The cut comes before conversion, so 1234 in width 3 is stored as 123. Padding blanks at
        // the end are lost first: 42 padded to 5 and given a leading 1 still stores 142.
        const int cut = std::min(width, max_text);
        if (length > cut) text[cut] = 0;
        store_value(text, width, type, value);
        return finish(width);
      }
      case ev_escape:
        return finish(-1);
      case ev_left_click: {
        int mx, my;
        get_mouse(&mx, &my);
        const ui_box& b = last_row_box();
        if (mx < b.left || mx > b.right || my < b.top || my > b.bottom) return finish(-1);
        const int k = (mx - x) / adv;
        const int visible = length - start;
        // A click beyond the text lands on the last character shown: with 3 visible, cell 7
        // becomes col 2.
        col = k < visible ? k : visible - 1;
        // No text is visible, or the click was at least a cell left of the field. The cursor goes
        // back half a window: start 20 with 10 cells gives pos 15.
        if (col < 0) {
          pos = std::max(0, start - fw / 2);
          col = 0;
        } else {
          pos = start + col;
        }
        break;
      }
      default:
        if (e >= 32 && e <= 255 && length < max_text) {
          // Opens a gap, moving the terminator too; at 255 characters it lands on index 256, the
          // buffer's last.
          std::memmove(text + pos + 1, text + pos, length - pos + 1);
          text[pos] = static_cast<char>(e);
          ++length;
          // Must follow the increase of length, since right only moves while pos is below it.
          right();
        }
        break;
    }
  }
}
