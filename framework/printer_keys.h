// The printer settings by their names, as both programs' settings files give them.
#pragma once

// "PostScript" sets type 0, "PCL" type 1 (whole words, without regard to case); any other
// text changes nothing.
void set_print_type_by_name(const char* text);
// "Landscape" sets orientation 0, "Portrait" 1, likewise.
void set_print_orientation_by_name(const char* text);
