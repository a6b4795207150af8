// The screen dump. Pixels are read back as colour numbers: 0-7 (the dark colours, the
// blue background among them) print as paper, 8-15 (text and traces) as ink. The
// picture is written a quarter turned, one screen column per data line or raster row.
#include "framework/printer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/events.h"
#include "framework/menubar.h"
#include "platform/clock.h"
#include "platform/crt.h"

print_settings_record print_settings = {
    "screen.ps",
    {2, {"PostScript", "PCL", "Color PostScript", nullptr}},
    {1, {"Landscape", "Portrait", nullptr}},
    "Corvalen",
    "CVLN KiVo",
    nullptr,
};

menu_item printer_setup_menu[] = {
    {"Printer &Port :", print_settings.port, mi_string, 80, 0, 1, nullptr},
    {"Printer &Type =", &print_settings.type, mi_choice, 0, 0, 1, nullptr},
    {"&Orientation =", &print_settings.orientation, mi_choice, 0, 0, 1, nullptr},
    {nullptr, nullptr, 0, 0, 0, 0, nullptr},
};

namespace {

bool portrait() { return print_settings.orientation.at != 0; }

// Files keep the original platform's text-mode line ends.
void put_line(FILE* f, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fwrite("\r\n", 1, 2, f);
}

void write_eps(const char* path, bool color) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return;
  int W = 0, H = 0;
  get_screen_size(&W, &H);
  std::string date = plat::ctime_text();
  while (!date.empty() && (date.back() == '\n' || date.back() == '\r')) date.pop_back();
  put_line(f, "%!PS-Adobe-2.0 EPSF-2.0");
  put_line(f, std::string("%%Creator: ") + (print_settings.creator ? print_settings.creator : ""));
  put_line(f, "%%CreationDate: " + date);
  put_line(f, std::string("%%Title: ") + (print_settings.title ? print_settings.title : ""));
  put_line(f, portrait() ? "%%BoundingBox: 0 324 612 792" : "%%BoundingBox: 0 0 612 792");
  put_line(f, "%%Pages 1");
  put_line(f, "%%EndComments");
  put_line(f, "%%Page: 1 1");
  put_line(f, "/picstr " + std::to_string(H) + " string def");
  if (portrait()) put_line(f, "606 324 translate 90 rotate 0.75 0.75 scale");
  put_line(f, "36 36 moveto currentpoint translate 540 720 scale");
  char buf[160];
  std::snprintf(buf, sizeof buf, "%d %d 4 [%d 0 0 %d 0 %d] {currentfile picstr readhexstring pop}",
                H, W, H, -W, W);
  put_line(f, buf);
  put_line(f, color ? "false 3 colorimage" : "image");

  static const char* const ink[8] = {"000", "009", "080", "064", "900", "606", "840", "333"};
  // Each sample row starts on a byte boundary; an odd count of hexadecimal digits
  // gets one digit of padding so that the rows stay aligned.
  const bool pad = color ? (3 * H) % 2 != 0 : H % 2 != 0;
  std::string line;
  for (int x = 0; x < W; ++x) {
    line.clear();
    for (int y = H - 1; y >= 0; --y) {
      const int c = get_pixel_index(x, y);
      if (color)
        line += c < 8 ? "FFF" : ink[c - 8];
      else
        line += c < 8 ? 'F' : '0';
    }
    if (pad) line += '0';
    put_line(f, line);
  }
  put_line(f, "showpage");
  std::fclose(f);
}

void put_escape(FILE* f, const std::string& text) {
  std::fputc(27, f);
  std::fwrite(text.data(), 1, text.size(), f);
}

void put_row(FILE* f, const std::string& bytes) {
  put_escape(f, "*b" + std::to_string(bytes.size()) + "W");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
}

}  // namespace

void set_print_port(const char* text) {
  plat::copy_text(print_settings.port, text);
}
void set_print_label(const char* text) {
  plat::copy_text(print_settings.label, text);
}
void set_print_type(int index) { print_settings.type.at = index; }
void set_print_orientation(int index) { print_settings.orientation.at = index; }
void set_print_title(const char* text) { print_settings.title = text; }

int port_command_pos() {
  const char* bang = std::strchr(print_settings.port, '!');
  return bang ? static_cast<int>(bang - print_settings.port) + 1 : 0;
}

int pcl_resolution(double a, double b) {
  const int m = static_cast<int>(a > b ? a : b);
  if (m < 75) return 75;
  if (m < 150) return 150;
  return 300;
}

void write_eps_color(const char* path) { write_eps(path, true); }
void write_eps_mono(const char* path) { write_eps(path, false); }

void write_pcl(const char* path) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return;
  int W = 0, H = 0;
  get_screen_size(&W, &H);
  put_escape(f, "E");
  put_escape(f, "&l0E");
  std::string row;
  if (portrait()) {
    const int R = pcl_resolution(W / 8.0, H / 10.5);
    const int h = static_cast<int>(std::trunc((8.5 - static_cast<double>(W) / R) * 0.5 * 720));
    put_escape(f, "&a720V");
    put_escape(f, "&a" + std::to_string(h) + "H");
    put_escape(f, "*t" + std::to_string(R) + "R");
    put_escape(f, "*t150R");
    put_escape(f, "*r1A");
    for (int y = 0; y < H; ++y) {
      row.assign((W + 7) / 8, '\0');
      for (int x = 0; x < W; ++x)
        if (get_pixel_index(x, y) > 7) row[x / 8] = static_cast<char>(row[x / 8] | (0x80 >> (x % 8)));
      put_row(f, row);
    }
  } else {
    const int R = pcl_resolution(W / 10.5, H / 8.0);
    const int v = static_cast<int>(std::trunc((11 - static_cast<double>(W) / R) * 0.5 * 720));
    const int h = static_cast<int>(std::trunc((8.5 - static_cast<double>(H) / R) * 0.5 * 720));
    put_escape(f, "&a" + std::to_string(v) + "V");
    put_escape(f, "&a" + std::to_string(h) + "H");
    put_escape(f, "*t" + std::to_string(R) + "R");
    put_escape(f, "*r1A");
    for (int x = 0; x < W; ++x) {
      row.assign((H + 7) / 8, '\0');
      for (int j = 0; j < H; ++j)
        if (get_pixel_index(x, H - 1 - j) > 7) row[j / 8] = static_cast<char>(row[j / 8] | (0x80 >> (j % 8)));
      put_row(f, row);
    }
  }
  put_escape(f, "E");
  std::fclose(f);
}

void draw_print_label() {
  const int n = static_cast<int>(strnlen(print_settings.label, sizeof print_settings.label));
  if (n == 0) return;
  clear_bar();
  int fg, bg;
  get_text_colors(&fg, &bg);
  const int field = ui_settings.field_width;
  set_text_colors(ui_settings.hilite_fg, ui_settings.screen_bg);
  ui_settings.field_width = n + 1;
  text_printf(4, ui_settings.line_height, "%s", print_settings.label);
  set_text_colors(fg, bg);
  ui_settings.field_width = field;
}

void erase_print_label() {
  const int n = static_cast<int>(strnlen(print_settings.label, sizeof print_settings.label));
  if (n == 0) return;
  fill_rect(4, 0, 4 + n * ui_settings.char_width, ui_settings.line_height - 1,
            ui_settings.screen_bg);
}

int print_screen() {
  draw_print_label();
  poll_event();
  std::string path = print_settings.port;
  std::string command;
  const int pos = port_command_pos();
  bool ok = true;
  if (pos > 0) {
    path = plat::make_temp_file();
    ok = !path.empty();
    // Only the configured command runs; the file name goes to it as one quoted word.
    command = std::string(print_settings.port + pos) + " " + plat::shell_quote(path) + " > nul";
  }
  if (ok) {
    switch (print_settings.type.at) {
      case 0: write_eps_mono(path.c_str()); break;
      case 1: write_pcl(path.c_str()); break;
      default: write_eps_color(path.c_str()); break;
    }
  }
  erase_print_label();
  if (pos > 0 && ok) {
    plat::run_command(command);
    std::remove(path.c_str());
  }
  end_output();
  draw_menu_bar(nullptr);
  return 0;
}

int menu_print_screen(void*) {
  set_trailer(print_screen);
  return 27;
}

int menu_printer_setup(void*) {
  return run_menu(bar_entry_x(3), 4 * ui_settings.row_height, printer_setup_menu);
}
