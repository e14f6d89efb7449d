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
// Where this process cannot write the installation (a folder it has no write right on, a
// read-only file system) no lock file can be made and nothing could be changed anyway:
// the lock is then held shared, for checks that write nothing. A shared holder keeps
// every writer out for as long as it holds, and is refused while a writer works, so a
// check never reads what a concurrent update is writing. (Only on Windows, in such a
// folder without any "LUM.lock", there is nothing to lock: such a check reads unlocked,
// still writing nothing, and an update running meanwhile can at worst make its answer
// wrong for that one check.)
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
  Held,      // this process holds the lock now, and may change the installation
  ReadOnly,  // this process cannot write the installation: it holds the lock shared
  Busy,      // another process still holds it
};

// Takes the lock of the installation `folder` (absolute), waiting up to `wait` while
// another process still holds it (a launcher that is handing over and ending). Holding
// it already gives the same answer again. An error: the lock cannot be taken at all, as
// lockEntryUnusable() when something else than a file stands at "LUM.lock".
Result<InstallationHold> holdInstallation(const std::string& folder,
                                          std::chrono::milliseconds wait = {});
// Gives the lock up (nothing when none is held): the self-update's helper hands it over
// to the new launcher this way.
void releaseInstallation();

// Publishes `text` (one line) for a process that finds the held installation busy, now
// or as soon as this process takes the lock.
void publishInstallationText(std::string_view text);
// What the holder of the installation `folder`'s lock published; empty when nothing.
std::string publishedInstallationText(const std::string& folder);

// "Die Installation wird bereits von einem anderen LUM-Prozess bearbeitet: <folder>"
Error installationBusy(const std::string& folder);

// What a process that needs to change the installation says when it holds it ReadOnly:
// the folder as the player writes it and what to do about it.
Error installationNotWritable(const std::string& folder);

// The lock entry "LUM.lock" of `folder` is no file (a folder, a link, a pipe): the
// player removes it. `cause`: what the system said.
Error lockEntryUnusable(const std::string& folder, const Error& cause);

}  // namespace lum
