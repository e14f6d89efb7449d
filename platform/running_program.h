// Whether a program file is being run by some process.
//
// Windows refuses to delete the file of a running program, and the self-update relies on
// that to learn when its helper has ended. Linux deletes it at once, so there the logic
// asks this first.
#pragma once

#include <string>

#include "errors/result.h"

namespace lum::platform {

// True when a process that this user may inspect runs the program at `path` (the same
// file, whatever name it was started by). The status error of `path` when it cannot be
// queried (NotFound for a missing file).
Result<bool> programRunning(const std::string& path);

}  // namespace lum::platform
