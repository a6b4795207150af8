// The screen dump: the back buffer as Encapsulated PostScript (colour or black and
// white) or as a PCL raster, to the printer port's file or through a command; and the
// printer settings with their setup menu.
#pragma once
#include "framework/menu.h"

struct print_settings_record {
  char port[256];            // output file; after a '!' a command run on a temporary file
  choice_list type;          // 0 PostScript (mono), 1 PCL, otherwise colour PostScript
  choice_list orientation;   // 0 landscape, 1 portrait
  char label[80];            // drawn over the menu-bar row during the dump; "" none
  const char* creator;       // the EPS creator comment
  const char* title;         // the EPS title comment (null: empty)
};
extern print_settings_record print_settings;
extern menu_item printer_setup_menu[];

// The dump; 1 when it was written (and the port's command ran without fault), else 0
// after a message box that says why (an earlier dump at the port is kept then).
int print_screen();
int menu_print_screen(void* unused);
int menu_printer_setup(void* unused);

void set_print_port(const char* text);    // at most 255 characters kept
void set_print_label(const char* text);   // at most 79 characters kept
void set_print_type(int index);
void set_print_orientation(int index);
void set_print_title(const char* text);   // the pointer is kept
int port_command_pos();                   // index just after the first '!', 0 without

// The writers: 1 when the file was written whole, 0 when not (an earlier file at the
// path is then kept as it was).
int write_eps_color(const char* path);
int write_eps_mono(const char* path);
int write_pcl(const char* path);
int pcl_resolution(double a, double b);

void draw_print_label();
void erase_print_label();
