// Errors from system calls, as the platform layer reports them.
#pragma once

#include <string>

#include "errors/error.h"

namespace lum::platform {

// The error of a failed system operation: "<operation> <path>: <system text>", with the
// portable kind and the platform's code. `code` is an errno value (a Win32 error on
// Windows builds).
Error systemError(const std::string& operation, const std::string& path, int code);

// The portable kind of a platform code.
ErrorKind errorKindOf(int code);

}  // namespace lum::platform
