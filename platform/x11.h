// The X11 back end's window identifier of a window, for tests that drive the window from
// outside (xdotool, another X client). 0 when the window is not an X11 window.
#pragma once
#include "platform/window.h"

namespace plat {

unsigned long x11_window_id(hwnd w);

}  // namespace plat
