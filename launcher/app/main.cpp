// LUM.exe: the launcher program.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "launcher/app/entry.h"
#include "launcher/app/game_start.h"
#include "launcher/assets/embedded.h"
#include "launcher/status/process_state.h"
#include "launcher/status/work_context.h"
#include "launcher/ui/background_music.h"
#include "launcher/ui/main_window.h"
#include "platform/sdl/sdl.h"

namespace {

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::optional<std::string> environmentValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// What the window starts and asks: the subsystems of this build. The update check
// (beginLauncherCheck for "UPDATE", "Erneut versuchen" and the menu, the check after the
// game) and the self-update (beginSelfUpdate, its activation step) are connected here as
// they arrive; until then those buttons do nothing.
lum::ui::WindowHooks windowHooks() {
  lum::ui::WindowHooks hooks;
  hooks.LaunchGame = [](bool offline) {
    lum::GameStartServices services = lum::gameStartServices(lum::installationFolder());
    services.StopMusic = lum::ui::stopMusic;
    lum::launchGame(offline, services);
  };
  hooks.LocalPlayable = [] {
    return lum::localPlayable(lum::platform::realFileSystem(), lum::installationFolder());
  };
  hooks.CancelLauncherWork = lum::cancelLauncherWork;
  return hooks;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  lum::EntryOperations operations;  // filled in as the subsystems arrive
  operations.createMainWindow = [] {
    lum::platform::setSdlWindowClass(lum::ui::windowClassName);
    lum::ui::configureMusic(&lum::platform::sdlAudioOutput(), lum::assets::launcherMusic(),
                            environmentValue("SDL_AUDIODRIVER"));
    return lum::ui::createMainWindow(lum::platform::sdlWindowSystem(),
                                     lum::platform::sdlFontSource(), windowHooks());
  };
  operations.startMusic = lum::ui::startMusic;
  operations.messageLoop = lum::ui::messageLoop;
  lum::EntryOutput output{[](const std::string& t) { write(stdout, t); },
                          [](const std::string& t) { write(stderr, t); }};
  return lum::runEntry(arguments, operations, output);
}
