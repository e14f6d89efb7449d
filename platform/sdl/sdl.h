// The window system, text and sound over SDL2 and SDL2_ttf: the only code besides
// platform/curl that links a media library. Each returns one object for the whole process,
// created on first use on the main thread.
#pragma once

#include <string>

#include "platform/audio.h"
#include "platform/text.h"
#include "platform/window_system.h"

namespace lum::platform {

WindowSystem& sdlWindowSystem();
// The X11 class (WM_CLASS) of the window. SDL reads it once, when its video system
// starts (the first call of sdlWindowSystem().screen()), so call this before.
void setSdlWindowClass(const std::string& className);
FontSource& sdlFontSource();
AudioOutput& sdlAudioOutput();

}  // namespace lum::platform
