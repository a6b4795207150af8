// Keys as the window stand-in delivers them: the virtual-key code of a typed character
// (a US keyboard's layout), shared by the X11 back end and the scripted input.
#pragma once

namespace plat {

// The virtual-key code of the key that types the character (0 when there is none).
int vk_of_char(unsigned char c);
// Whether a US keyboard types the character with Shift held.
bool char_needs_shift(unsigned char c);

}  // namespace plat
