// The release channel an installation follows, as its player chose it in the window's
// game-version selector: the file "LUM.channel" in the installation folder, the channel's
// name and a line end. An installation without the file follows "stable". Switching
// channels is an update like any other: the choice only says which manifest the next
// check fetches.
//
// Written through a flushed temporary file and a durable replacing move, so the file holds
// the old choice or the new one. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "errors/result.h"
#include "platform/files.h"

namespace lum {

// The chosen channel; "stable" when there is no choice. A file that is not one valid name
// and a line end gives "LUM.channel ist beschädigt: ...".
Result<std::string> readChosenChannel(platform::FileSystem& fs, const std::string& folder);

// Keeps `channel` (a valid name) as the installation's choice ("LUM.channel nicht
// schreibbar: ..." on failure, and then the old choice stays).
Result<void> recordChosenChannel(platform::FileSystem& fs, const std::string& folder,
                                 std::string_view channel);

}  // namespace lum
