// Reading resource data out of archives: hashing one entry, copying one entry into a new
// archive while hashing it, giving the entries of an installed BVR2 archive their
// SHA-256, and the full check of a new BVR2 archive against the manifest.
//
// Each call streams the data through one 1 MiB buffer of its own and reads every
// resource at most once. Any thread; files passed in stay open (the caller owns them),
// files opened here are closed on every path out. hydrateBVRHashes changes the index it
// is given, which no other thread may use during the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/archive/res_index.h"
#include "launcher/base/digest.h"
#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "platform/files.h"

namespace lum {

inline constexpr size_t kEntryBufferSize = 1 << 20;

struct EntryDigest {
  Digest32 SHA256{};
  uint32_t CRC32 = 0;
};

// SHA-256 and CRC-32 of the entry.Size bytes at entry.Offset of `file`. A file that ends
// before them gives the end-of-data error.
Result<EntryDigest> hashArchiveEntry(platform::File& file, const RESEntry& entry);

struct CopyOutcome {
  bool Ok = false;     // the copied bytes have the expected SHA-256
  uint32_t CRC32 = 0;  // CRC-32 of the copied bytes (the entry's stored one is not used)
};

// Copies the entry.Size bytes at entry.Offset of `src` to `dstOffset` of `dst`, hashing
// them on the way, with positioned reads that never leave the entry's extent. An error
// means the copy did not complete; Ok false means the bytes were copied but are not the
// expected ones. Either way the caller must overwrite what was written. `writeFailed`,
// when given, tells an error of writing `dst` (a full or failing disk, which no other
// source of the bytes changes) from one of reading `src` (unusable local bytes).
Result<CopyOutcome> copyEntryVerified(platform::File& dst, int64_t dstOffset, platform::File& src,
                                      const RESEntry& entry, const Digest32& expected,
                                      bool* writeFailed = nullptr);

// Gives SHA256 and HasSHA256 to the BVR2 entries whose logical path and size match a
// manifest resource and whose data can be read and matches their stored CRC-32; every
// other entry is left (or made) without a digest, so that it is downloaded again. Does
// nothing, and opens nothing, for a missing or legacy index. An archive that cannot be
// opened is an error; neither a CRC-32 mismatch nor an entry whose data cannot be read is.
Result<void> hydrateBVRHashes(platform::FileSystem& fs, const std::string& path, RESIndex* index,
                              const Manifest& manifest);

// Succeeds when the archive at `path` is a BVR2 archive holding exactly the manifest's
// resources, each with the manifest's size and SHA-256 and its stored CRC-32 matching
// its data. Stops at the first difference, in manifest order.
Result<void> verifyBVR2AgainstManifest(platform::FileSystem& fs, const std::string& path,
                                       const Manifest& manifest);

// True when a file with this hash and size is the manifest file `sha256`/`size` names.
// A hash text that is not valid names nothing.
bool sameContent(const FileHash& hash, std::string_view sha256, int64_t size);

}  // namespace lum
