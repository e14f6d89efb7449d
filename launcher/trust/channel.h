// Release channels. A signed manifest names the feed it was published for ("stable",
// "beta", ...), inside the signed bytes, so that a server cannot pass one feed's release
// off as another's: a launcher acts only on a manifest of the channel it follows.
//
// A channel name becomes a line of LUM.sequence and may become a part of a file or folder
// name of a release folder, so the rule admits only names that can never change what a
// path or a line does: 1 to 32 of the characters a-z, 0-9 and "-", starting with a letter
// or a digit (no separator, no dot, no space, one letter case, so that two names never
// meet in one file on a case-insensitive file system), and none of the names Windows
// reserves for devices (con, nul, com1, ...). Pure functions; any thread.
#pragma once

#include <string_view>

#include "errors/result.h"

namespace lum {

// The channel of a release published without --channel and of a launcher told no other.
inline constexpr std::string_view kDefaultChannel = "stable";
inline constexpr size_t kMaxChannelName = 32;

// The error names the fault and quotes the name (a channel name is never a secret).
Result<void> validateChannelName(std::string_view name);

}  // namespace lum
