/*
 * Saves the global text colours and field width, then sets new ones; nested scopes must end in
 * reverse order.
 */
#include "framework/text_scope.h"

#include "framework/graphics.h"

text_scope::text_scope(int fg, int bg, int field_width) {
  get_text_colors(&fg_, &bg_);
  field_ = ui_settings.field_width;
  set_text_colors(fg, bg);
  ui_settings.field_width = field_width;
}

text_scope::~text_scope() {
  set_text_colors(fg_, bg_);
  ui_settings.field_width = field_;
}
