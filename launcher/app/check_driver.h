// The update check: one run of runUpdater on a worker thread, the start of a run, and the
// automatic check owed after the game has ended.
//
// A check is automatic (it finishes an interrupted archive-set transaction and removes
// left-overs, then only reports) or installing (it goes through to the end). Every
// outcome is reported through the status model; nothing is returned. At most one run is
// in progress: a start is refused while the status says Running. A run's worker keeps
// working after it has set its final state (it removes "Update.tmp" when nothing there is
// needed and reads the game's version marker again); the next run's worker waits for
// that before it begins.
//
// Threads: beginLauncherCheck and launcherCheckAfterGame are called by the main thread
// (the entry, the window, the action button); runUpdater runs on the worker they start.
#pragma once

#include <chrono>

#include "launcher/app/update_services.h"

namespace lum {

// Starts a check on a new worker thread unless one is running; while a game started by
// the launcher runs, an installing request fails with "Bitte Lumenfall vor dem Update
// beenden." and an automatic one does nothing.
void beginLauncherCheck(bool installRequested, const UpdateServices& services);

// Starts the automatic check owed since the game ended, once nothing prevents it (no
// game, no run in progress, the window not closing). The window calls it on every status
// change and when the game has ended, so an owed check follows a run still in progress.
void launcherCheckAfterGame(const UpdateServices& services);

// The body of a run; reports everything through the status model. Never throws: an
// unexpected fault inside ends the run with "interner Fehler: <description>".
void runUpdater(const UpdateServices& services);

// Waits until no worker started by beginLauncherCheck is left, at most `timeout`; true
// when none is. For a caller that must not end before the run's final steps (the
// command line, the tests, a closing window).
bool waitForLauncherChecks(std::chrono::milliseconds timeout);

}  // namespace lum
