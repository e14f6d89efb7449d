// The window system, text and sound over Win32: the only code that links user32, gdi32,
// msimg32, dwmapi, shell32 and winmm. Each returns one object for the whole process,
// created on first use on the main thread.
#pragma once

#include <string>

#include "platform/audio.h"
#include "platform/text.h"
#include "platform/window_system.h"

namespace lum::platform {

WindowSystem& win32WindowSystem();
FontSource& win32FontSource();
AudioOutput& win32AudioOutput();

}  // namespace lum::platform
