// The two lines of the About boxes that name the audio library and the device in use.
#pragma once

struct audio_about_lines {
  char library[96];  // "Audio library: <version>"
  char device[96];   // "Device: <name>", or "(none opened)" before any device was opened
};
audio_about_lines audio_about();
