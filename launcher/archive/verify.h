// Reading resource data out of archives: hashing one entry, copying one entry into a new
// archive while hashing it, giving the entries of an installed BVR2 archive their
// SHA-256, and the full check of a new BVR2 archive against the manifest.
//
// Each call streams the data through one 1 MiB buffer of its own and reads every resource
// at most once. The two checks of a whole archive (hydrateBVRHashes and
// verifyBVR2AgainstManifest) spread its resources over several threads, each with its own
// handle and a buffer of 64 KiB (together no more than the one of a single reader); their
// results and errors are the ones one thread reading in manifest order gives. Any thread; files passed in stay open (the caller owns them), files opened
// here are closed on every path out. hydrateBVRHashes changes the index it is given, which
// no other thread may use during the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/context.h"
#include "errors/result.h"
#include "launcher/archive/res_index.h"
#include "launcher/base/digest.h"
#include "launcher/manifest/manifest.h"
#include "platform/files.h"

namespace lum {

inline constexpr size_t kEntryBufferSize = 1 << 20;

struct EntryDigest {
  Digest32 SHA256{};
  uint32_t CRC32 = 0;
};

// How the checks of a whole archive read it.
struct ArchiveReading {
  // Threads that may read at once, the caller's own included; 0: one per processor. Beyond
  // the callers' own threads, all checks of the process together start no more helpers
  // than there are processors, so that archives checked side by side stay within a bound
  // of buffers.
  unsigned Workers = 0;
  // Ends the check before its next block of data with the cancellation error.
  Context Cancel;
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

// The same for bytes whose SHA-256 this run has computed already, from the same extent of
// the same file, together with their CRC-32 `hashedCRC32`: Ok means the copied bytes still
// have that CRC-32. Only CRC-32 is computed, a fraction of the cost of SHA-256: it tells a
// change since (a failing disk, another program writing the file) from the bytes that were
// hashed, and the final check of the new archive, which reads every byte back against the
// manifest's SHA-256, catches whatever CRC-32 cannot.
Result<CopyOutcome> copyEntryHashed(platform::File& dst, int64_t dstOffset, platform::File& src,
                                    const RESEntry& entry, uint32_t hashedCRC32,
                                    bool* writeFailed = nullptr);

// Gives SHA256 and HasSHA256 to the BVR2 entries whose logical path and size match a
// manifest resource and whose data can be read and matches their stored CRC-32; every
// other entry is left (or made) without a digest, so that it is downloaded again. Does
// nothing, and opens nothing, for a missing or legacy index. An archive that cannot be
// opened is an error; neither a CRC-32 mismatch nor an entry whose data cannot be read is.
// A cancellation is an error (the index is then left as it was).
Result<void> hydrateBVRHashes(platform::FileSystem& fs, const std::string& path, RESIndex* index,
                              const Manifest& manifest, const ArchiveReading& reading = {});

// Succeeds when the archive at `path` is a BVR2 archive holding exactly the manifest's
// resources, each with the manifest's size and SHA-256 and its stored CRC-32 matching
// its data. Reports the first difference in manifest order and starts reading no resource
// after it.
Result<void> verifyBVR2AgainstManifest(platform::FileSystem& fs, const std::string& path,
                                       const Manifest& manifest,
                                       const ArchiveReading& reading = {});

// True when a file with this hash and size is the manifest file `sha256`/`size` names.
// A hash text that is not valid names nothing.
bool sameContent(const FileHash& hash, std::string_view sha256, int64_t size);

}  // namespace lum
