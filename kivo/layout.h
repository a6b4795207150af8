// The test screen: one fixed arrangement of panels under the menu bar, laid out from the
// screen size and the text metrics, and the program's colours for the framework's menus
// and editor.
#pragma once
#include "framework/graphics.h"

namespace kivo {

extern ui_box prompt_panel;             // prompts over the screen; not drawn by the layout
extern ui_box stimulus_panel;           // stimulus or first calibration response
extern ui_box stimulus_spectrum_panel;  // its spectrum or the second response
extern ui_box condition_panel;          // patient header, file and condition texts
extern ui_box plot_panel;               // waveforms, DP-gram
extern ui_box meter_panel;              // artifact meter
extern ui_box averaging_panel;          // run texts, summaries, phase menus
extern ui_box spectrum_panel;           // spectra

// The panel the plots draw into (the plot panel after every layout).
extern ui_box* current_plot_panel;

// Screen size in pixels, taken once the graphics are open.
extern int screen_width;
extern int screen_height;

// Sets all eight panels, draws six of them, sets the meter panel and draws it with its
// labels "Artifact" and "Limit", and makes the plot panel the current plot panel.
void layout_screen();

// The artifact meter's panel: the box, one label on its first row and one on its last,
// and between them the frame of the meter's bar (meter_bar_box, which the meter fills).
void draw_meter_labels(const char* above, const char* below);
extern ui_box meter_bar_box;
// Exchanges the rectangles of the plot and spectrum panels (each keeps its colours).
void swap_panels();

// The program's defaults for the framework's menu and editing colours.
void default_menu_colors();
void default_edit_colors();

}  // namespace kivo
