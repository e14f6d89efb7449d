// The window over SDL2.
#include "launcher/app/launcher_window.h"
#include "platform/sdl/sdl.h"

namespace lum {

WindowPlatform prepareWindowPlatform() {
  // The class name reaches SDL only before its video starts.
  platform::setSdlWindowClass(ui::windowClassName);
  return {&platform::sdlWindowSystem(), &platform::sdlFontSource(), &platform::sdlAudioOutput()};
}

}  // namespace lum
