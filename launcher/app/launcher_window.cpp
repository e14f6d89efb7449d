// The launcher's window steps, the same over every window system.
#include <cstdlib>
#include <optional>
#include <string>

#include "launcher/app/launcher_window.h"
#include "launcher/assets/embedded.h"
#include "launcher/selfupdate/environment.h"
#include "launcher/status/installation_lock.h"
#include "launcher/ui/background_music.h"
#include "platform/window_front.h"

namespace lum {

namespace {

std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

void addWindowOperations(EntryOperations& operations, ui::WindowHooks hooks) {
  operations.createMainWindow = [hooks = std::move(hooks)]() -> Result<void> {
    const WindowPlatform window = prepareWindowPlatform();
    // SDL_AUDIODRIVER "dummy" means no sound on every platform, not only under SDL. The
    // loop renders on a worker while the window is made, and starts when it is ready.
    ui::configureMusic(window.Audio, assets::launcherMusic, environmentValue("SDL_AUDIODRIVER"));
    LUM_TRY(ui::createMainWindow(*window.Windows, *window.Fonts, hooks));
    // The self-update brings this window forward once its exchange is done.
    setLauncherWindow(ui::launcherMainWindow());
    // A second start of the launcher asks this window to the front.
    publishInstallationText(ui::launcherMainWindow()->frontAddress());
    return {};
  };
  operations.startMusic = ui::startMusic;
  operations.messageLoop = ui::messageLoop;
}

Result<void> askLauncherWindowToFront(const std::string& address) {
  return platform::askWindowToFront(address);
}

}  // namespace lum
