// The launcher's claim on its installation at start-up (the lock itself is in
// launcher/status/installation_lock.h).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "errors/result.h"

namespace lum {

// How long a launcher that a self-update or a migration started waits for its
// predecessor (which still holds the lock while it ends) before it gives up.
inline constexpr std::chrono::milliseconds kHandOverWait{30000};

// Takes the installation lock of `folder` for the rest of the process. True: go on (the
// lock is held, for changes or, in a folder this user may only read, for checks). False:
// another launcher works on the installation; it has been asked to bring its window to
// the front through `askToFront` with the address it published, and this start ends. An
// error: the lock cannot be taken at all. `handedOver`: this start continues a
// self-update or a migration, so it waits for the lock.
Result<bool> claimInstallation(const std::string& folder, bool handedOver,
                               const std::function<Result<void>(const std::string&)>& askToFront);

// The error for a change (the self-update) that this process may not make because it
// holds the installation only for checks, or does not hold it; nothing when it may.
std::optional<Error> changeRefused(const std::string& folder);

// `LUM.exe --install-local SOURCE TARGET`: the local set installation under the target's
// installation lock ("Die Installation wird bereits ..." while another process holds
// it; the text of installationNotWritable for a target this user cannot write), with the target confined (no link followed below it) under the same absolute,
// clean spelling the installation uses for its own paths, however TARGET was written.
Result<void> installLocalSetLocked(const std::string& source, const std::string& target);

}  // namespace lum
