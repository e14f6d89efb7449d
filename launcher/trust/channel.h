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

#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"

namespace lum {

// The channel of a release published without --channel and of a launcher told no other.
inline constexpr std::string_view kDefaultChannel = "stable";
inline constexpr size_t kMaxChannelName = 32;

// The error names the fault and quotes the name (a channel name is never a secret).
Result<void> validateChannelName(std::string_view name);

// Where a channel's release lies in a release folder, below the one base URL that all
// channels share (and with it "files/" and "signatures/", so the same content is stored
// once): the stable channel's manifest is "manifest.json", as it always was, another's
// "channels/NAME/manifest.json". `channel` is a valid name.
std::string channelManifestName(std::string_view channel);

// The manifest of a channel's next release, published ahead of its opening beside the
// current one: "next/manifest.json", "channels/NAME/next/manifest.json".
std::string nextManifestName(std::string_view channel);

// The publisher's list of the channels of a release folder, beside "manifest.json": one
// name a line, "stable" first, the others in the order they were first published.
inline constexpr std::string_view kChannelListName = "channels.list";
inline constexpr size_t kChannelListLimit = 4096;

// The names of a list's text. A line that is not a valid name, or names a channel twice,
// makes the whole list invalid (a list is the publisher's, written by `lum publish`).
Result<std::vector<std::string>> parseChannelList(std::string_view text);
std::string channelListText(const std::vector<std::string>& channels);

}  // namespace lum
