// Text colours and field width for a stretch of drawing, put back when it ends: drawing
// state is global, and whatever changes it for a while restores it.
#pragma once

class text_scope {
 public:
  text_scope(int fg, int bg, int field_width);
  ~text_scope();
  text_scope(const text_scope&) = delete;
  text_scope& operator=(const text_scope&) = delete;

 private:
  int fg_, bg_, field_;
};
