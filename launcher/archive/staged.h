// What an interrupted rebuild leaves behind, and how a later rebuild tells what of it is
// worth keeping. A rebuild writes the header and index of its archive first and each
// resource at its final offset; a file left by a rebuild of the same release therefore
// holds its completed resources exactly where the next rebuild puts them. Nothing in such
// a file is trusted: each resource kept is hashed against the manifest first.
//
// Any thread; each call opens what it reads, or reads the file it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "launcher/archive/bvr2.h"
#include "launcher/base/digest.h"
#include "platform/files.h"

namespace lum {

// True when `path` holds what a rebuild of `layout` writes first: the same header and
// index, apart from the CRC-32 values (0 until a rebuild ends). A run of the same release
// that was interrupted leaves such a file; its completed resources sit where this run
// puts them.
bool stagedWithLayout(platform::FileSystem& fs, const std::string& path, const BVRLayout& layout);

// The CRC-32 of `entry`'s bytes in `file` when they hash to `expected`; none when they do
// not, or cannot be read.
std::optional<uint32_t> verifiedInPlace(platform::File& file, const BVRBuildEntry& entry,
                                        const Digest32& expected);

// True when the file at `path` may be what an interrupted rebuild left (it starts like a
// BVR2 archive): worth keeping for the next rebuild, which checks every byte it keeps.
bool mayResumeStagedArchive(platform::FileSystem& fs, const std::string& path);

}  // namespace lum
