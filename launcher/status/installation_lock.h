// One process at a time works on an installation: the launcher with its window, `lum
// update`, the local set installation into a target and the helper of a self-update each
// hold the installation's lock while they work on it, so that nobody's start-of-run
// clean-up or recovery runs into another process's download or transaction. The game
// start needs no lock.
//
// The lock is the platform's OS lock on the file "LUM.lock" in the installation folder
// (platform/installation_lock.h): a crash or a kill releases it. A process holds at most
// one installation's lock, for as long as it works (the launcher: its whole life).
//
// Threads: the main thread of each program; the held lock is process-wide state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "errors/result.h"

namespace lum {

inline constexpr std::string_view kInstallationLockName = "LUM.lock";

enum class InstallationHold {
  Held,  // this process holds the lock now
  Busy,  // another process still holds it
};

// Takes the lock of the installation `folder` (absolute), waiting up to `wait` while
// another process still holds it (a launcher that is handing over and ending). Holding
// it already is Held. An error: the lock file cannot be created or locked.
Result<InstallationHold> holdInstallation(const std::string& folder,
                                          std::chrono::milliseconds wait = {});
// Gives the lock up (nothing when none is held): the self-update's helper hands it over
// to the new launcher this way.
void releaseInstallation();

// Publishes `text` (one line) for a process that finds the held installation busy.
void publishInstallationText(std::string_view text);
// What the holder of the installation `folder`'s lock published; empty when nothing.
std::string publishedInstallationText(const std::string& folder);

// "Die Installation wird bereits von einem anderen LUM-Prozess bearbeitet: <folder>"
Error installationBusy(const std::string& folder);

}  // namespace lum
