// The highest release sequence an installation has accepted, kept in the file
// "LUM.sequence" of the installation folder (the decimal number and a line feed), so that
// a server can never bring an installation back to an older signed release. Written
// through a flushed temporary file and a durable replacing move: after a crash or a power
// loss the file holds the old or the new number, never a mix. Called on the check's worker
// thread.
#pragma once

#include <cstdint>
#include <string>

#include "launcher/base/installation_files.h"
#include "errors/result.h"
#include "platform/files.h"

namespace lum {

// 0 when the installation has accepted no signed release yet (no file).
Result<uint64_t> readAcceptedSequence(platform::FileSystem& fs, const std::string& folder);

// Keeps `sequence` as the highest accepted one.
Result<void> recordAcceptedSequence(platform::FileSystem& fs, const std::string& folder,
                                    uint64_t sequence);

}  // namespace lum
