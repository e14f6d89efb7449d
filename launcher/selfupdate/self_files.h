// File helpers of the self-update: whole and bounded reads, program copies, hashes.
// Internal to lum_selfupdate. Caller's thread, no state; errors come back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "launcher/base/result.h"
#include "platform/files.h"

namespace lum::selfupdate {

// The whole content of the file at `path`.
Result<std::string> readWholeFile(platform::FileSystem& fs, const std::string& path);

// At most the first `limit` + 1 bytes of the file at `path`: enough to tell whether it
// holds more than `limit` bytes without reading a large file.
Result<std::string> readAtMost(platform::FileSystem& fs, const std::string& path,
                               size_t limit);

// Writes `data` as a new program file at `path` (an existing file there is removed
// first, so the file gets the permission bits of a program), flushes it and closes it.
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
