/*
 * Both lines are printed with a size limit, so a long version or device name is cut but stays
 * terminated.
 */
#include "dsp/about_text.h"

#include <cstdio>

#include "dsp/dsp_xfer.h"

audio_about_lines audio_about() {
  audio_about_lines l;
  std::snprintf(l.library, sizeof l.library, "Audio library: %s", dsp_lib_version());
  const char* name = dsp_device_name();
  std::snprintf(l.device, sizeof l.device, "Device: %s",
                name && name[0] ? name : "(none opened)");
  return l;
}
