// The message box: a few centred lines near the top of the screen, then a yes/no
// question, a wait for any event, or a wait with a time limit. Everything it changes is
// put back before it returns, and the idle callback is off while it is shown.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/events.h"
#include "framework/menu.h"

namespace {
int offset_x = 0, offset_y = 0;
}

void set_decide_offset(int dx, int dy) {
  offset_x = dx;
  offset_y = dy;
}

int decide(int mode, int n, ...) {
  if (quit_requested()) return 0;
  std::vector<const char*> lines;
  va_list args;
  va_start(args, n);
  for (int i = 0; i < n; ++i) {
    const char* line = va_arg(args, const char*);
    lines.push_back(line ? line : "");
  }
  va_end(args);

  int W = 0, H = 0;
  get_screen_size(&W, &H);
  const int cw = ui_settings.char_width, rh = ui_settings.row_height;
  int cx = W / 2 + offset_x;
  const int top = H / 8 + offset_y;
  int text_width = 8;
  if (n >= 1) {
    text_width = 0;
    for (const char* l : lines) text_width = std::max<int>(text_width, std::strlen(l));
    text_width = std::clamp(text_width, 8, 80);
  }
  const int box_width = std::min(cw * (text_width + 2), W - 1);

  const int saved_fg = ui_settings.text_fg, saved_bg = ui_settings.text_bg;
  const int saved_field = ui_settings.field_width;
  const int half = box_width / 2;
  cx = std::max(cx, half);
  ui_box box;
  box.left = cx - half;
  box.right = box.left + box_width;
  box.top = top;
  box.bottom = top + (mode > 0 ? n + 1 : n) * rh;

  const idle_callback saved_idle = get_idle_callback();
  set_idle_callback(nullptr);
  const int saved = save_under_box(&box);
  set_box_colors(&box, ui_settings.decide_fg, ui_settings.decide_bg);
  draw_box(&box);
  // After draw_box, which narrows the field to the room inside the frame: a line as wide
  // as the box must keep its last character.
  if (cw > 0) ui_settings.field_width = box_width / cw;
  for (int i = 0; i < n; ++i) {
    const int length = static_cast<int>(std::strlen(lines[i]));
    text_printf(cx - (length * cw) / 2, top + ui_settings.line_height + i * rh, "%s",
                lines[i]);
  }

  int result = 0;
  if (mode > 0) {
    const int separator = box.bottom - rh;
    const int divider = box.left + half;
    draw_line(box.left, separator, box.right, separator, ui_settings.frame_color);
    draw_line(divider, separator, divider, box.bottom, ui_settings.frame_color);
    flush_lines();
    const int baseline = top + ui_settings.line_height + n * rh;
    text_printf(box.left + 4, baseline, "Yes");
    text_printf(box.left + 4 + half, baseline, "No");
    for (;;) {
      const int e = get_event();
      if (e == 'Y' || e == 'y') {
        result = 1;
        break;
      }
      if (e == 'N' || e == 'n' || e == ev_quit) {
        result = 0;
        break;
      }
      if (e == ev_left_click) {
        int mx, my;
        get_mouse(&mx, &my);
        if (my >= separator && my <= box.bottom && mx >= box.left && mx <= box.right) {
          result = mx < divider ? 1 : 0;
          break;
        }
      }
    }
  } else if (mode == 0) {
    result = get_event();
  } else {
    std::fputs("[DEBUG] decide: waiting for event\n", stderr);
    std::fflush(stderr);
    const long long ticks = -static_cast<long long>(mode);
    result = wait_event_timed(static_cast<int>(std::min<long long>(ticks, 0x7FFFFFFF)));
  }

  if (saved) restore_under_box(&box);
  set_text_colors(saved_fg, saved_bg);
  ui_settings.field_width = saved_field;
  set_idle_callback(saved_idle);
  return result;
}
