// The rule for a base URL that server file names resolve below: the update server's own
// and each further host a release names for its files ("mirrors"). Pure; any thread.
#pragma once

#include <string_view>

#include "errors/result.h"

namespace lum {

// An absolute "https://" URL with a host, whose path ends in "/" (so that a file name is
// appended below it, never beside it), without credentials ("user:password@"), query,
// fragment, white space, control characters or backslashes. A file is verified by its
// SHA-256 whatever host sent it, but a plain-HTTP host would show every player's requests
// to the network, and a password in a published manifest is no secret.
Result<void> validateBaseURL(std::string_view url);

}  // namespace lum
