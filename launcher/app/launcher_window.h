// The launcher's window as this build has it: the steps of the normal start-up that
// need a window system (creating the window, the music, the message loop).
#pragma once

#include <string>

#include "launcher/app/entry.h"
#include "launcher/ui/main_window.h"
#include "platform/audio.h"
#include "platform/text.h"
#include "platform/window_system.h"

namespace lum {

// Fills in createMainWindow, startMusic and messageLoop where this build has a window;
// leaves them absent where it has none (the normal start then says so).
void addWindowOperations(EntryOperations& operations, ui::WindowHooks hooks);

// Asks the window of the launcher that published `address` to come to the front
// (platform/window_front.h); an error where this build has no window system.
Result<void> askLauncherWindowToFront(const std::string& address);

// The window system, text and sound of this build, ready for the window to be created:
// SDL2 on Linux, Win32 on Windows (launcher_window_sdl.cpp, launcher_window_win32.cpp).
struct WindowPlatform {
  platform::WindowSystem* Windows = nullptr;
  platform::FontSource* Fonts = nullptr;
  platform::AudioOutput* Audio = nullptr;
};
WindowPlatform prepareWindowPlatform();

}  // namespace lum
