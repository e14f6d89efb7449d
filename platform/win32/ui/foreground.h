// Bringing a window to the front against Windows' foreground lock, for the launcher that
// just replaced itself and for a second start that hands over to the running launcher.
//
// Main thread of the calling process (the one that owns the input state to attach).
#pragma once

#include <windows.h>

#include <string>

namespace lum::platform::win32 {

// Raises `window` to the top (by a short trip through the topmost band) and asks for the
// foreground: directly, then with the input of the foreground window's thread attached.
// Windows may still refuse (the foreground lock protects the user's typing); the caller
// asks GetForegroundWindow whether it worked.
void bringToFront(HWND window);

}  // namespace lum::platform::win32
