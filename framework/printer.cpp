// The screen dump. Pixels are read back as colour numbers: 0-7 (the dark colours, the
// blue background among them) print as paper, 8-15 (text and traces) as ink. The
// picture is written a quarter turned, one screen column per data line or raster row.
#include "framework/printer.h"

#include <cerrno>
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

void write_eps(FILE* f, bool color) {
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

namespace {

void write_eps_color_to(FILE* f) { write_eps(f, true); }
void write_eps_mono_to(FILE* f) { write_eps(f, false); }

void write_pcl_to(FILE* f) {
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
}

using dump_writer = void (*)(FILE*);

// Writes the file and closes it; "" when every byte reached it, else why not.
std::string write_and_close(FILE* f, dump_writer write) {
  write(f);
  int error = 0;
  if (std::fflush(f) != 0 || std::ferror(f)) error = errno ? errno : EIO;
  if (std::fclose(f) != 0 && !error) error = errno ? errno : EIO;
  return error ? std::strerror(error) : "";
}

// The dump into `target`. A regular file, or a new one, is written beside the target and
// renamed over it only when every write and the close succeeded, so that a dump that fails
// (a full disk) leaves the earlier one as it was; anything else there (a printer device)
// is written directly. "" when the dump was written, else why not.
std::string write_dump(const std::string& target, dump_writer write) {
  errno = 0;
  switch (plat::kind_of_path(target)) {
    case plat::path_kind::folder:
      return "it is a folder";
    case plat::path_kind::other: {
      FILE* f = std::fopen(target.c_str(), "wb");
      if (!f) return std::strerror(errno);
      return write_and_close(f, write);
    }
    default:
      break;
  }
  std::string why;
  const std::string temp = plat::make_file_beside(target, &why);
  if (temp.empty()) return why;
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) {
    why = std::strerror(errno);
  } else {
    why = write_and_close(f, write);
    if (why.empty() && std::rename(temp.c_str(), target.c_str()) != 0) why = std::strerror(errno);
  }
  if (!why.empty()) std::remove(temp.c_str());
  return why;
}

dump_writer writer_of_type() {
  switch (print_settings.type.at) {
    case 0: return write_eps_mono_to;
    case 1: return write_pcl_to;
    default: return write_eps_color_to;
  }
}

}  // namespace

int write_eps_color(const char* path) { return write_dump(path, write_eps_color_to).empty(); }
int write_eps_mono(const char* path) { return write_dump(path, write_eps_mono_to).empty(); }
int write_pcl(const char* path) { return write_dump(path, write_pcl_to).empty(); }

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
  const int pos = port_command_pos();
  std::string why;  // why there is no dump, "" when there is one
  std::string path, command;
  if (pos > 0) {
    path = plat::make_temp_file();
    // Only the configured command runs; the file name goes to it as one quoted word.
    command = std::string(print_settings.port + pos) + " " + plat::shell_quote(path) + " > nul";
    errno = 0;
    FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "wb");
    if (path.empty())
      why = "no temporary file could be made";
    else
      why = f ? write_and_close(f, writer_of_type()) : std::strerror(errno);
  } else {
    why = write_dump(print_settings.port, writer_of_type());
  }
  erase_print_label();
  if (!path.empty()) {
    if (why.empty()) {
      const int status = plat::run_command(command);
      if (status < 0)
        why = "the print command could not be run";
      else if (status != 0)
        why = "the print command ended with status " + std::to_string(status);
    }
    std::remove(path.c_str());
  }
  end_output();
  draw_menu_bar(nullptr);
  if (why.empty()) return 1;
  std::fprintf(stderr, "Screen dump not written: %s: %s\n", print_settings.port, why.c_str());
  const std::string port = plat::fit_text(print_settings.port, 76);
  decide(0, 4, "Screen dump not written:", port.c_str(), why.c_str(), "Press any key to continue");
  return 0;
}

int menu_print_screen(void*) {
  set_trailer(print_screen);
  return 27;
}

int menu_printer_setup(void*) {
  return run_menu(bar_entry_x(3), 4 * ui_settings.row_height, printer_setup_menu);
}
