// File helpers of the self-update: program copies, hashes.
// Internal to lum_selfupdate. Caller's thread, no state; errors come back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "errors/result.h"
#include "platform/files.h"

namespace lum::selfupdate {

// Writes `data` as a new program file at `path` with platform::writeFileDurably (an
// existing file there is removed first, so the file gets the permission bits of a
// program).
// The launcher copies that the exchange and the migration move onto "LUM.exe" must be
// runnable, which a private data file (rfWriteSync's 0600) is not.
Result<void> writeProgramSync(platform::FileSystem& fs, const std::string& path,
                              std::span<const std::byte> data);

std::span<const std::byte> bytesOf(std::string_view text);

// The lower-case SHA-256 text and the size of a whole file.
struct SelfFileHash {
  std::string SHA256;
  int64_t Size = 0;
};
Result<SelfFileHash> hashOf(platform::FileSystem& fs, const std::string& path);

// True when `path` hashes to exactly `sha` (byte for byte) and `size`; false on any
// error.
bool hashMatches(platform::FileSystem& fs, const std::string& path, std::string_view sha,
                 int64_t size);

}  // namespace lum::selfupdate
