// LUM.exe: the launcher program.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "launcher/app/check_driver.h"
#include "launcher/app/entry.h"
#include "launcher/app/game_start.h"
#include "launcher/app/launcher_lock.h"
#include "launcher/app/launcher_window.h"
#include "launcher/app/self_update_operations.h"
#include "launcher/app/process_end.h"
#include "launcher/net/http_client.h"
#include "launcher/net/player_controls.h"
#include "launcher/net/player_settings.h"
#include "launcher/rf/install_local.h"
#include "launcher/selfupdate/completion.h"
#include "launcher/selfupdate/staging.h"
#include "launcher/status/process_state.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "launcher/trust/channel_choice.h"
#include "launcher/ui/background_music.h"
#include "launcher/ui/main_window.h"
#include "platform/arguments.h"
#include "platform/files.h"

namespace {

// Writes by length, so a text that contains a zero byte goes out whole, and flushes at once, so
// each text appears without waiting for the buffer to fill. A failed write is ignored.
void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// What the window starts and asks: the update check ("UPDATE", "Erneut versuchen", the
// menu's check, the check owed after the game), the game start, the self-update.
lum::ui::WindowHooks windowHooks() {
  // None of the hooks captures anything: the folder, the services and the rate limit are looked up
  // at each call, so a hook stays valid after this function returns and works with the values of
  // that moment.
  lum::ui::WindowHooks hooks;
  hooks.LaunchGame = [](bool offline) {
    lum::GameStartServices services = lum::gameStartServices(lum::installationFolder());
    // Set before launchGame gets the services, so the game start can silence the music this window
    // plays.
    services.StopMusic = lum::ui::stopMusic;
    lum::launchGame(offline, services);
  };
  hooks.LocalPlayable = [] {
    return lum::localPlayable(lum::platform::realFileSystem(), lum::installationFolder());
  };
  hooks.CancelLauncherWork = lum::cancelLauncherWork;
  hooks.RateLimit = [] { return lum::downloadRate()->limit(); };
  hooks.SwitchRateLimit = [] {
    // The next limit is worked out from the one in force at the call, so repeated switching steps
    // on from the current value.
    lum::choosePlayerRateLimit(lum::platform::realFileSystem(), lum::playerSettingsPath(),
                               lum::nextRateLimit(lum::downloadRate()->limit()));
  };
  hooks.PauseDownloads = [](bool paused) {
    if (paused) {
      lum::pauseDownloads();
    } else {
      lum::resumeDownloads();
    }
  };
  hooks.BeginLauncherCheck = [](bool installRequested) {
    // A pause left from earlier work is lifted before the run starts, so that it does not hold up
    // the new downloads.
    lum::clearPause();
    lum::beginLauncherCheck(installRequested, lum::launcherUpdateServices());
  };
  hooks.ChooseChannel = [](const std::string& channel) {
    // The choice is written through the file system confined to the installation. It must be
    // recorded before the check begins, because the launcher's services follow the recorded
    // channel. If recording fails, the error goes into the status and no check starts. The check
    // itself passes false: changing the channel looks at the installation but does not install.
    lum::platform::FileSystem& fs = lum::platform::realFileSystemBelow(lum::installationFolder());
    if (lum::Result<void> chosen = lum::recordChosenChannel(fs, lum::installationFolder(), channel);
        !chosen) {
      lum::updateState(lum::fail(chosen.error()));
      return;
    }
    lum::beginLauncherCheck(false, lum::launcherUpdateServices());
  };
  hooks.LauncherCheckAfterGame = [] { lum::launcherCheckAfterGame(lum::launcherUpdateServices()); };
  hooks.BeginSelfUpdate = [] {
    // Staging the new launcher is the self-update's first write.
    if (std::optional<lum::Error> refused = lum::changeRefused(lum::installationFolder())) {
      // A hold that is busy, read-only or failed ends here: the status shows why, and neither the
      // pause nor the self-update is touched.
      lum::updateState(lum::fail(*refused));
      return;
    }
    lum::clearPause();
    lum::beginSelfUpdate(lum::realSelfUpdateEnvironment());
  };
  hooks.FinishLauncherUpdateActivation = [] {
    return lum::finishLauncherUpdateActivation(lum::realSelfUpdateEnvironment());
  };
  return hooks;
}

}  // namespace

// Fills the table of operations first and hands it to runEntry last. The lambdas set here do no
// work until they are called, so the order in which they are assigned does not matter, but each
// must be in place before runEntry.
int main(int argc, char** argv) {
  std::vector<std::string> arguments = lum::platform::programArguments(argc, argv);
  lum::EntryOperations operations;  // filled in as the subsystems arrive
  operations.rfInstallLocalSet = [](const std::string& source, const std::string& target) {
    return lum::installLocalSetLocked(source, target);
  };
  lum::addSelfUpdateOperations(operations);
  operations.holdInstallation = [](bool handedOver) {
    // With handedOver the claim waits up to 30000 ms for the predecessor to let go of the lock;
    // otherwise it waits 0 ms. A result of false means another launcher holds the installation
    // and, if it has published an address, was asked to come to the front.
    return lum::claimInstallation(lum::installationFolder(), handedOver,
                                  lum::askLauncherWindowToFront);
  };
  lum::addWindowOperations(operations, windowHooks());
  operations.applyPlayerSettings = [] { lum::applyPlayerSettings(lum::platform::realFileSystem()); };
  // The services are taken when the check starts: the installation folder is fixed by then.
  operations.beginLauncherCheck = [](bool installRequested) {
    lum::beginLauncherCheck(installRequested, lum::launcherUpdateServices());
  };
  lum::EntryOutput output{[](const std::string& t) { write(stdout, t); },
                          [](const std::string& t) { write(stderr, t); }};
  // endProcessNow never returns, so the operations and the output live until the process ends and
  // their destructors do not run.
  int code = lum::runEntry(arguments, operations, output);
  // Workers that may still run (a completion or clean-up worker) must not meet static
  // objects being destroyed under them.
  lum::endProcessNow(code);
}
