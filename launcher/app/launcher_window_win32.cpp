// The window over Win32.
#include "launcher/app/launcher_window.h"
#include "platform/win32/ui/win32_ui.h"

namespace lum {

WindowPlatform prepareWindowPlatform() {
  return {&platform::win32WindowSystem(), &platform::win32FontSource(),
          &platform::win32AudioOutput()};
}

}  // namespace lum
