// Staging a self-update: the running launcher downloads the new release as the candidate
// "LUM.candidate.exe" of the self-update folder, verifies it, writes the plan, starts the
// candidate as the replacement helper and asks its own window to close, which releases
// "LUM.exe" for the exchange.
#pragma once

#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "launcher/net/http_client.h"
#include "launcher/selfupdate/environment.h"

namespace lum {

// Main thread, for "Launcher aktualisieren": unless an operation runs, starts a new
// cancellable operation ("ABBRECHEN" ends the download) and, when the manifest the gate
// saw last has a launcher entry, marks the download in the status record and stages it
// on a worker. The worker's error goes to the status record through fail.
void beginSelfUpdate(const SelfUpdateEnvironment& env);

// The self-update worker. Nothing on success: the helper runs and the window was asked
// to close (WindowMessage::Close with wParam 1). Errors come back unchanged: those of
// validateLauncher, of the folder, of the download (its cancellation included), of the
// random source, of hashing the own executable, of writing the plan and of starting the
// helper. Until the helper has started, every way out removes the candidate.
Result<void> stageSelfUpdate(const SelfUpdateEnvironment& env, const UpdateServerClient& client,
                             const LauncherRelease& release);

}  // namespace lum
