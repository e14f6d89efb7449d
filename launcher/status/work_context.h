// The work context: the cancellable context of the one long-running operation (an update
// check or a self-update download), the flag the current check was started with, and the
// manifest the launcher gate saw last. Everything here is guarded by workLock, which is
// held only to read or replace these values: never across a wait, never together with
// the status lock.
#pragma once

#include <cstdint>
#include <optional>

#include "errors/context.h"
#include "errors/result.h"
#include "launcher/manifest/manifest.h"

namespace lum {

// The current operation's context; before the first operation one that is never
// cancelled. The caller keeps its copy, so a later operation does not affect it.
Context launcherContext();

// Cancels the current operation; does nothing before the first one. Any thread.
void cancelLauncherWork();

// Waits `seconds` seconds or until the current operation is cancelled; the
// cancellation error in the second case.
Result<void> waitLauncherRetry(int64_t seconds);

// Starts a new operation: a new cancellable context replaces the previous one (which
// belongs to an operation that has ended). A check passes its installRequested; the
// self-update download passes nothing and leaves the flag as it is.
Context beginLauncherWork(std::optional<bool> installRequested);

// The flag with which the current check was started.
bool installRequested();

// A copy of the manifest the launcher gate saw last, if any.
std::optional<Manifest> lastManifest();
void setLastManifest(const Manifest& manifest);

}  // namespace lum
