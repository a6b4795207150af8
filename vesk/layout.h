// The measurement screen: its panels under the menu bar, laid out from the screen size and
// the text metrics, the prompt box over them, the patient header, the program's colours for
// the framework's menus, and the sensitivities the plots scale by.
#pragma once
#include <cstdarg>

#include "framework/graphics.h"

namespace vesk {

extern ui_box stimulus_panel;           // stimulus waveform
extern ui_box stimulus_spectrum_panel;  // its spectrum
extern ui_box info_panel;               // the information box: patient header, readouts
extern ui_box response_panel;           // response waveform
extern ui_box response_spectrum_panel;  // response spectrum ("Spec:" above its plot)
extern ui_box message_panel;            // messages and readouts
extern ui_box meter_panel;              // the artifact meter at the foot of the screen

// The panel the next plot draws into: the response waveform panel after every layout.
extern ui_box* current_panel;

// Screen size in pixels, taken once the graphics are open.
extern int screen_width;
extern int screen_height;

// Computes the panels, draws them, the meter's titles "Artifact" and "Limit" and the
// response spectrum's "Spec:".
void draw_layout();
// Text at (x, baseline y) in the box's colours, clipped at the box's right edge; the drawing
// state is put back.
void box_printf(const ui_box& box, int x, int y, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void vbox_printf(const ui_box& box, int x, int y, const char* format, va_list args);

// The box of the stimulus-file prompts (not drawn by the layout).
ui_box prompt_box();

// The patient header in the information box; the baseline of its last line.
int draw_patient();

// The sensitivities the plots scale by: counts per volt and volts per pascal.
extern double plot_ad;
extern double plot_mp;
void set_plot_sensitivities(double ad, double mp);

}  // namespace vesk
