// The X11 back end: one X window per window record, showing the record's picture with
// XPutImage, and X input turned into the platform's messages (virtual keys, characters,
// system keys, buttons, mouse moves, size changes and the window manager's close).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/crt.h"
#include "platform/x11.h"
#include "platform/window_internal.h"
#include "platform/window_keys.h"

namespace plat {

// x11_create allocates this and x11_destroy frees it. A null image means its allocation failed;
// x11_put then draws nothing, while input still works.
struct x11_window {
  Window xid = 0;
  XImage* image = nullptr;
  int last_x = -1, last_y = -1;  // the last position reported as a mouse move
};

namespace {

// The state of the one X connection, filled in by x11_open. A null dpy means there is no
// connection, which x11_pump and x11_fd check for; the other functions need an opened display.
struct x_display {
  Display* dpy = nullptr;
  int screen = 0;
  Visual* visual = nullptr;
  int depth = 0;
  Colormap colormap = 0;
  bool true_color = false;
  unsigned long masks[3] = {0, 0, 0};  // red, green, blue
  std::map<colorref, unsigned long> allocated;  // colours of a palette visual
  Atom wm_protocols = 0, wm_delete = 0, net_wm_name = 0, utf8_string = 0, motif_hints = 0;
  std::mutex mu;  // the window map
  std::map<Window, window_rec*> windows;
};

// The object is created at the first call and never deleted, so it can still be used while static
// objects are being destroyed at exit.
x_display& xd() {
  static x_display* d = new x_display;
  return *d;
}

// Xlib's default handler ends the process on a protocol error. With this one installed the program
// carries on, and Xlib ignores the value returned.
int quiet_error_handler(Display* dpy, XErrorEvent* e) {
  // A request about a window that has just gone is harmless; report the rest.
  if (e->error_code == BadWindow) return 0;
  char text[256] = "";
  XGetErrorText(dpy, e->error_code, text, sizeof text);
  std::fprintf(stderr, "X11 error: %s (request %d)\n", text, e->request_code);
  return 0;
}

// Scales an 8-bit channel into the bits of a visual's mask.
unsigned long channel(unsigned v, unsigned long mask) {
  // Without this test a zero mask would keep the first loop below searching for a set bit forever.
  if (!mask) return 0;
  int shift = 0, bits = 0;
  while (!((mask >> shift) & 1)) ++shift;
  while ((mask >> (shift + bits)) & 1) ++bits;
  // For the mask 0xF800, shift is 11 and bits is 5: 255 >> 3 gives 31, and 31 << 11 fills the
  // mask. A 10-bit channel goes the other way, 255 << 2 giving 1020.
  const unsigned long scaled = bits >= 8 ? static_cast<unsigned long>(v) << (bits - 8)
                                         : static_cast<unsigned long>(v) >> (8 - bits);
  return (scaled << shift) & mask;
}

unsigned long x_pixel(x_display& d, colorref c) {
  // A colorref holds red in its lowest byte: 0x0000FF is pure red.
  const unsigned r = c & 255, g = (c >> 8) & 255, b = (c >> 16) & 255;
  if (d.true_color) return channel(r, d.masks[0]) | channel(g, d.masks[1]) | channel(b, d.masks[2]);
  auto it = d.allocated.find(c);
  if (it != d.allocated.end()) return it->second;
  XColor xc{};
  // X channels have 16 bits. Multiplying by 257 spreads 0 to 255 over the full range, as 255 * 257
  // is 65535.
  xc.red = static_cast<unsigned short>(r * 257);
  xc.green = static_cast<unsigned short>(g * 257);
  xc.blue = static_cast<unsigned short>(b * 257);
  xc.flags = DoRed | DoGreen | DoBlue;
  // When the colormap has no room, the colour becomes black or white by its brightness: grey 127
  // sums to 381 and turns black, grey 128 sums to 384 and turns white.
  const unsigned long p = XAllocColor(d.dpy, d.colormap, &xc)
                              ? xc.pixel
                              : ((r + g + b) > 381 ? WhitePixel(d.dpy, d.screen)
                                                   : BlackPixel(d.dpy, d.screen));
  // The black or white substitute is remembered too, so a colour that was refused once is not
  // asked for again.
  d.allocated.emplace(c, p);
  return p;
}

// Returns null for a window that x11_destroy has already removed, whose events may still be
// waiting in Xlib's queue. The lock covers the lookup, not the later use of the record.
window_rec* find(Window xid) {
  x_display& d = xd();
  std::lock_guard<std::mutex> lock(d.mu);
  auto it = d.windows.find(xid);
  return it == d.windows.end() ? nullptr : it->second;
}

// Builds an image of the record's current size, so it has to run again after each size change. On
// failure the image stays null. The new image is blank until x11_put converts pixels into it.
void make_image(window_rec* w) {
  x_display& d = xd();
  if (w->x->image) XDestroyImage(w->x->image);  // frees its pixel buffer too
  w->x->image = nullptr;
  XImage* img = XCreateImage(d.dpy, d.visual, static_cast<unsigned>(d.depth), ZPixmap, 0, nullptr,
                             static_cast<unsigned>(w->width), static_cast<unsigned>(w->height),
                             32, 0);
  if (!img) return;
  // The buffer comes after the image because XCreateImage works out bytes_per_line, padding
  // included. It must come from the malloc family, since XDestroyImage releases it with free.
  img->data = static_cast<char*>(std::calloc(static_cast<size_t>(img->bytes_per_line),
                                             static_cast<size_t>(w->height)));
  if (!img->data) {
    XDestroyImage(img);
    return;
  }
  w->x->image = img;
}

// Has to be repeated whenever the record's size changes, or the window manager would go on holding
// the window to the old size.
void set_size_hints(window_rec* w) {
  x_display& d = xd();
  XSizeHints* h = XAllocSizeHints();
  if (!h) return;
  // The user cannot resize the window: its smallest and largest sizes are its size.
  h->flags = PSize | PMinSize | PMaxSize;
  h->width = h->min_width = h->max_width = w->width;
  h->height = h->min_height = h->max_height = w->height;
  XSetWMNormalHints(d.dpy, w->x->xid, h);
  XFree(h);
}

// Alt is taken to be the Mod1 modifier, its usual place in an X keyboard mapping.
uint8_t modifier_bits(unsigned state) {
  uint8_t k = 0;
  if (state & ShiftMask) k |= key_bit_shift;
  if (state & ControlMask) k |= key_bit_control;
  if (state & Mod1Mask) k |= key_bit_alt;
  return k;
}

// The button and modifier flags of a mouse message.
wparam mouse_flags(unsigned state) {
  wparam f = 0;
  if (state & Button1Mask) f |= 0x0001;
  // X numbers the right button 3; button 2 is the middle one, which has no flag here.
  if (state & Button3Mask) f |= 0x0002;
  if (state & ShiftMask) f |= 0x0004;
  if (state & ControlMask) f |= 0x0008;
  return f;
}

struct key_map_entry {
  KeySym sym;
  int vk;
};

// Left and right modifiers share one code. The XK_KP_ movement keys are what the keypad sends with
// Num Lock off, and XK_ISO_Left_Tab is what Shift+Tab usually produces.
constexpr key_map_entry key_map[] = {
    {XK_BackSpace, vk_back},  {XK_Tab, vk_tab},         {XK_ISO_Left_Tab, vk_tab},
    {XK_Return, vk_return},   {XK_KP_Enter, vk_return}, {XK_Escape, vk_escape},
    {XK_Shift_L, vk_shift},   {XK_Shift_R, vk_shift},   {XK_Control_L, vk_control},
    {XK_Control_R, vk_control}, {XK_Alt_L, vk_menu},    {XK_Alt_R, vk_menu},
    {XK_Meta_L, vk_menu},     {XK_Meta_R, vk_menu},     {XK_Prior, vk_prior},
    {XK_KP_Prior, vk_prior},  {XK_Next, vk_next},       {XK_KP_Next, vk_next},
    {XK_End, vk_end},         {XK_KP_End, vk_end},      {XK_Home, vk_home},
    {XK_KP_Home, vk_home},    {XK_Left, vk_left},       {XK_KP_Left, vk_left},
    {XK_Up, vk_up},           {XK_KP_Up, vk_up},        {XK_Right, vk_right},
    {XK_KP_Right, vk_right},  {XK_Down, vk_down},       {XK_KP_Down, vk_down},
    {XK_Insert, vk_insert},   {XK_KP_Insert, vk_insert}, {XK_Delete, vk_delete},
    {XK_KP_Delete, vk_delete}, {XK_space, ' '},
};

// Returns 0 for a key without a code. The function keys and keypad digits have consecutive
// keysyms, so an offset is enough: XK_F3 gives vk_f1 + 2.
int vk_of_keysym(KeySym sym) {
  for (const key_map_entry& e : key_map)
    if (e.sym == sym) return e.vk;
  if (sym >= XK_F1 && sym <= XK_F12) return vk_f1 + static_cast<int>(sym - XK_F1);
  if (sym >= XK_KP_0 && sym <= XK_KP_9) return '0' + static_cast<int>(sym - XK_KP_0);
  // Keysyms in this range equal the Latin-1 character codes. An accented letter such as 0xE9 gets
  // 0 from vk_of_char, yet on_key can still post its character.
  if (sym >= 0x20 && sym <= 0xFF) return vk_of_char(static_cast<unsigned char>(sym));
  return 0;
}

bool is_modifier_vk(int vk) { return vk == vk_shift || vk == vk_control || vk == vk_menu; }

// Keys that move or edit but type nothing (X gives Delete the character 127).
bool types_nothing(int vk) {
  return (vk >= vk_prior && vk <= vk_down) || vk == vk_insert || vk == vk_delete ||
         (vk >= vk_f1 && vk <= vk_f12) || is_modifier_vk(vk);
}

// Posts the key message first and then, for a press that types something, the character message. A
// release posts a key-up at most.
void on_key(window_rec* w, XKeyEvent& e, bool press) {
  char buf[16] = {};
  KeySym sym = NoSymbol;
  // The keysym already reflects Shift, which is why vk_of_char accepts both characters of a key.
  // Control is applied to the text: Ctrl+A puts the character 1 in buf.
  const int n = XLookupString(&e, buf, sizeof buf - 1, &sym, nullptr);
  const int vk = vk_of_keysym(sym);
  uint8_t keys = modifier_bits(e.state);
  // The state of the event is from before it: the modifier's own press or release counts.
  const uint8_t own = vk == vk_shift ? key_bit_shift
                      : vk == vk_control ? key_bit_control
                      : vk == vk_menu ? key_bit_alt : 0;
  // Pressing Alt arrives without Mod1Mask, so its bit is added here; releasing Shift arrives with
  // ShiftMask still set, so its bit is removed.
  keys = press ? (keys | own) : (keys & ~own);
  // Alt's own release has lost the Alt bit by now, so the vk_menu test is what makes it a system
  // key. F10 counts as one even without Alt.
  const bool system = (keys & key_bit_alt) || vk == vk_f10 || vk == vk_menu;
  // The low part is a repeat count of 1. On a release, bit 30 says the key was down before and bit
  // 31 that it is going up.
  const lparam lp = press ? 1 : (1 | (lparam{1} << 30) | (lparam{1} << 31));
  if (!press) {
    if (vk) post_input(w, system ? msg_syskeyup : msg_keyup, static_cast<wparam>(vk), lp, keys);
    return;
  }
  if (vk) post_input(w, system ? msg_syskeydown : msg_keydown, static_cast<wparam>(vk), lp, keys);
  if (types_nothing(vk)) return;
  int ch = -1;
  switch (vk) {
    case vk_return: ch = (keys & key_bit_control) ? 10 : 13; break;
    case vk_tab: ch = 9; break;
    case vk_escape: ch = 27; break;
    case vk_back: ch = 8; break;
    default:
      // Keys with no virtual-key code reach this too, so a character can be posted without a
      // key-down. Text of more than one byte, or none, posts nothing.
      if (n == 1 && static_cast<unsigned char>(buf[0]) != 127) ch = static_cast<unsigned char>(buf[0]);
  }
  if (ch < 0) return;
  if (system) {
    if (keys & key_bit_alt) post_input(w, msg_syschar, static_cast<wparam>(ch), lp, keys);
  } else {
    post_input(w, msg_char, static_cast<wparam>(ch), lp, keys);
  }
}

// Drops a report of the position already known, as when a click follows the motion that led to it.
// A change of buttons or modifiers alone therefore posts no move.
void mouse_at(window_rec* w, int x, int y, unsigned state) {
  if (x == w->x->last_x && y == w->x->last_y) return;
  w->x->last_x = x;
  w->x->last_y = y;
  post_input(w, msg_mousemove, mouse_flags(state), pack_point(x, y), modifier_bits(state));
}

void on_event(XEvent& ev) {
  x_display& d = xd();
  // This event concerns the keyboard rather than one of our windows, so it must be handled before
  // the window lookup would discard it.
  if (ev.type == MappingNotify) {
    XRefreshKeyboardMapping(&ev.xmapping);
    return;
  }
  window_rec* w = find(ev.xany.window);
  if (!w || !w->alive) return;
  switch (ev.type) {
    case KeyPress:
    case KeyRelease:
      on_key(w, ev.xkey, ev.type == KeyPress);
      break;
    case MotionNotify:
      mouse_at(w, ev.xmotion.x, ev.xmotion.y, ev.xmotion.state);
      break;
    case EnterNotify:
      mouse_at(w, ev.xcrossing.x, ev.xcrossing.y, ev.xcrossing.state);
      break;
    case ButtonPress: {
      const XButtonEvent& b = ev.xbutton;
      // X reports wheel steps as buttons 4 and up; they are dropped here along with the middle
      // button.
      if (b.button != Button1 && b.button != Button3) break;
      // A click comes where the pointer is: report a move there first, as the pointer
      // would have moved to reach it.
      mouse_at(w, b.x, b.y, b.state);
      const bool left = b.button == Button1;
      // The event's state is from before the press, so the button going down has to be added by
      // hand.
      const wparam f = mouse_flags(b.state) | (left ? 0x0001 : 0x0002);
      post_input(w, left ? msg_lbuttondown : msg_rbuttondown, f, pack_point(b.x, b.y),
                 modifier_bits(b.state));
      break;
    }
    case Expose: {
      const XExposeEvent& e = ev.xexpose;
      // X gives a position and a size while rect wants edges: x 10 with width 20 becomes left 10,
      // right 30. The area is redrawn from the stored picture without asking the program.
      x11_put(w, rect{e.x, e.y, e.x + e.width, e.y + e.height});
      break;
    }
    case ConfigureNotify: {
      const XConfigureEvent& c = ev.xconfigure;
      // This event also comes for moves and as the echo of x11_resize, where the record already
      // has the size; neither needs any work.
      if (c.width != w->width || c.height != w->height) {
        // The record is told first because the calls after it take the size from the record.
        window_was_resized(w, c.width, c.height);
        make_image(w);
        set_size_hints(w);
        x11_put(w, rect{0, 0, w->width, w->height});
      }
      break;
    }
    case ClientMessage:
      // The window manager only asks for the close. The window stays until the program acts on
      // msg_close.
      if (ev.xclient.message_type == d.wm_protocols && ev.xclient.format == 32 &&
          static_cast<Atom>(ev.xclient.data.l[0]) == d.wm_delete)
        post_input(w, msg_close, 0, 0, 0);
      break;
    default:
      break;
  }
}

// Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9 becomes
// 0xC3 0xA9.
std::string utf8_of_latin1(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

bool x11_open(std::string& problem) {
  x_display& d = xd();
  // XInitThreads has to come before any other Xlib call in the process for Xlib's locking to work.
  XInitThreads();
  d.dpy = XOpenDisplay(nullptr);
  if (!d.dpy) {
    problem = "cannot open the X display \"" + env("DISPLAY") + "\"";
    return false;
  }
  XSetErrorHandler(quiet_error_handler);
  d.screen = DefaultScreen(d.dpy);
  d.visual = DefaultVisual(d.dpy, d.screen);
  d.depth = DefaultDepth(d.dpy, d.screen);
  d.colormap = DefaultColormap(d.dpy, d.screen);
  XVisualInfo templ{};
  templ.visualid = XVisualIDFromVisual(d.visual);
  int count = 0;
  if (XVisualInfo* vi = XGetVisualInfo(d.dpy, VisualIDMask, &templ, &count)) {
    // For these visuals x_pixel computes a pixel from the masks. For others true_color stays false
    // and each new colour is requested from the colormap.
    if (count > 0 && (vi->c_class == TrueColor || vi->c_class == DirectColor)) {
      d.true_color = true;
      d.masks[0] = vi->red_mask;
      d.masks[1] = vi->green_mask;
      d.masks[2] = vi->blue_mask;
    }
    XFree(vi);
  }
  d.wm_protocols = XInternAtom(d.dpy, "WM_PROTOCOLS", False);
  d.wm_delete = XInternAtom(d.dpy, "WM_DELETE_WINDOW", False);
  d.net_wm_name = XInternAtom(d.dpy, "_NET_WM_NAME", False);
  d.utf8_string = XInternAtom(d.dpy, "UTF8_STRING", False);
  d.motif_hints = XInternAtom(d.dpy, "_MOTIF_WM_HINTS", False);
  return true;
}

void x11_desktop(rect& r) {
  x_display& d = xd();
  r = {0, 0, DisplayWidth(d.dpy, d.screen), DisplayHeight(d.dpy, d.screen)};
}

// Creates the window unmapped; x11_show makes it visible. The record's size must be set
// beforehand, and the caller keeps ownership of the record.
bool x11_create(window_rec* w) {
  x_display& d = xd();
  XSetWindowAttributes a{};
  a.background_pixel = BlackPixel(d.dpy, d.screen);
  a.border_pixel = BlackPixel(d.dpy, d.screen);
  a.colormap = d.colormap;
  // A new case in on_event needs its mask here as well. StructureNotifyMask is what brings
  // ConfigureNotify.
  a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | PointerMotionMask |
                 EnterWindowMask | ExposureMask | StructureNotifyMask;
  const Window xid = XCreateWindow(
      d.dpy, RootWindow(d.dpy, d.screen), 0, 0, static_cast<unsigned>(w->width),
      static_cast<unsigned>(w->height), 0, d.depth, InputOutput, d.visual,
      CWBackPixel | CWBorderPixel | CWColormap | CWEventMask, &a);
  // The id is made on the client side, so a nonzero value does not prove that the server accepted
  // the window; a refusal arrives later through quiet_error_handler.
  if (!xid) return false;
  w->x = new x11_window;
  w->x->xid = xid;
  // Announcing WM_DELETE_WINDOW makes the window manager send a message on close. Without it, it
  // would usually cut the whole connection.
  XSetWMProtocols(d.dpy, xid, &d.wm_delete, 1);
  set_size_hints(w);
  XClassHint* ch = XAllocClassHint();
  if (ch) {
    // XClassHint wants writable strings, hence the copies. They must outlive XSetClassHint, while
    // XFree releases only the structure.
    std::string res_name = program_invocation_short_name;
    std::string res_class = w->class_name;
    ch->res_name = res_name.data();
    ch->res_class = res_class.data();
    XSetClassHint(d.dpy, xid, ch);
    XFree(ch);
  }
  XWMHints* wm = XAllocWMHints();
  if (wm) {
    wm->flags = InputHint | StateHint;
    wm->input = True;
    wm->initial_state = NormalState;
    XSetWMHints(d.dpy, xid, wm);
    XFree(wm);
  }
  // Move, minimise and close only: no sizing border and no maximise box.
  const long motif[5] = {1 /* functions */, 4 | 8 | 32 /* move, minimise, close */, 0, 0, 0};
  // Xlib reads format 32 data as an array of long, even where long has 64 bits, so the element
  // type must stay long.
  XChangeProperty(d.dpy, xid, d.motif_hints, d.motif_hints, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif), 5);
  x11_caption(w);
  make_image(w);
  {
    // Registered last, so that find and x11_pump meet only records whose X part is complete.
    std::lock_guard<std::mutex> lock(d.mu);
    d.windows[xid] = w;
  }
  XFlush(d.dpy);
  return true;
}

void x11_destroy(window_rec* w) {
  x_display& d = xd();
  if (!w->x) return;
  {
    std::lock_guard<std::mutex> lock(d.mu);
    // Taken out of the map first, so events still queued for this window find no record.
    d.windows.erase(w->x->xid);
  }
  XDestroyWindow(d.dpy, w->x->xid);
  if (w->x->image) XDestroyImage(w->x->image);
  delete w->x;
  // A null x makes a second destroy, and later calls to resize, show, caption or put, return at
  // once.
  w->x = nullptr;
  XFlush(d.dpy);
}

void x11_resize(window_rec* w) {
  x_display& d = xd();
  if (!w->x) return;
  // The limits change before the size, because a window manager may refuse a size outside the old
  // ones.
  set_size_hints(w);
  XResizeWindow(d.dpy, w->x->xid, static_cast<unsigned>(w->width),
                static_cast<unsigned>(w->height));
  make_image(w);
  x11_put(w, rect{0, 0, w->width, w->height});
  XFlush(d.dpy);
}

void x11_show(window_rec* w, bool show) {
  x_display& d = xd();
  if (!w->x) return;
  if (show)
    XMapWindow(d.dpy, w->x->xid);
  else
    XUnmapWindow(d.dpy, w->x->xid);
  XFlush(d.dpy);
}

void x11_caption(window_rec* w) {
  x_display& d = xd();
  if (!w->x) return;
  // WM_NAME is Latin-1, as the programs' texts are; _NET_WM_NAME wants UTF-8.
  XStoreName(d.dpy, w->x->xid, w->caption.c_str());
  const std::string u = utf8_of_latin1(w->caption);
  // The size is in bytes and leaves out the terminator. Nothing is flushed here, so the request
  // goes out with a later XFlush or when x11_pump looks for events.
  XChangeProperty(d.dpy, w->x->xid, d.net_wm_name, d.utf8_string, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(u.data()), static_cast<int>(u.size()));
}

// Converts the given part of the picture into the image and sends just that part. The right and
// bottom edges are exclusive.
void x11_put(window_rec* w, const rect& area) {
  x_display& d = xd();
  if (!w->x || !w->x->image) return;
  XImage* img = w->x->image;
  const int x0 = std::max(area.left, 0), y0 = std::max(area.top, 0);
  const int x1 = std::min({area.right, w->width, img->width});
  const int y1 = std::min({area.bottom, w->height, img->height});
  // Besides skipping empty areas, this ensures that the pixel read to set up last_c lies inside
  // the area.
  if (x1 <= x0 || y1 <= y0) return;
  const colorref* px = w->picture.data();
  const int pw = w->picture.width();
  // Whole 32-bit pixels can be stored directly only when the image has the byte order of this
  // machine; otherwise XPutPixel arranges the bytes.
  const bool direct = d.true_color && img->bits_per_pixel == 32 &&
                      img->byte_order == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst
                                                                                    : MSBFirst);
  // The complement differs from the first pixel, so the first comparison fails and last_p is
  // computed before it is used. After that, a run of one colour is converted once.
  colorref last_c = ~px[static_cast<size_t>(y0) * pw + x0];
  unsigned long last_p = 0;
  for (int y = y0; y < y1; ++y) {
    const colorref* row = px + static_cast<size_t>(y) * pw;
    uint32_t* out = reinterpret_cast<uint32_t*>(img->data + static_cast<size_t>(y) * img->bytes_per_line);
    for (int x = x0; x < x1; ++x) {
      if (row[x] != last_c) {
        last_c = row[x];
        last_p = x_pixel(d, last_c);
      }
      if (direct)
        out[x] = static_cast<uint32_t>(last_p);
      else
        XPutPixel(img, x, y, last_p);
    }
  }
  XPutImage(d.dpy, w->x->xid, DefaultGC(d.dpy, d.screen), img, x0, y0, x0, y0,
            static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0));
}

void x11_pump() {
  x_display& d = xd();
  if (!d.dpy) return;
  // Pictures drawn on directly since the last look go to the screen whole.
  std::vector<window_rec*> touched;
  {
    // The lock ends with this block because on_event takes the same non-recursive mutex through
    // find. Windows of other threads keep their flag until their owner pumps.
    std::lock_guard<std::mutex> lock(d.mu);
    for (auto& [xid, w] : d.windows)
      if (w->picture_handed_out && w->owner == std::this_thread::get_id()) touched.push_back(w);
  }
  for (window_rec* w : touched) {
    w->picture_handed_out = false;
    x11_put(w, rect{0, 0, w->width, w->height});
  }
  // XNextEvent blocks on an empty queue, so XPending is asked before each call. It also flushes
  // the requests made so far. Events of all windows are handled here, whichever thread owns them.
  while (XPending(d.dpy) > 0) {
    XEvent ev;
    XNextEvent(d.dpy, &ev);
    on_event(ev);
  }
}

int x11_fd() {
  x_display& d = xd();
  return d.dpy ? ConnectionNumber(d.dpy) : -1;
}

// The back end is checked first, and is_window comes before the record is read, so a handle that
// is no window gives 0.
unsigned long x11_window_id(hwnd w) {
  if (window_backend() != backend::x11 || !is_window(w) || !w->x) return 0;
  return w->x->xid;
}

}  // namespace plat
