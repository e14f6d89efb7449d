// The cheaper ways to a file's bytes (docs/patches.md): a patch from bytes the
// installation holds, or a zstd-compressed copy. Either is applied as it arrives, straight
// into the file's place; the file's own size and SHA-256 decide as for a download of the
// file itself. A way that does not work (the server has no such file, it is damaged, its
// result hashes wrong) is no failure: the caller then downloads the file itself, with all
// five attempts still before it.
//
// Runs on the calling worker thread, bound to the launcher's work context like the other
// downloads; progress counts the bytes on the wire (addDownload) and the bytes of the file
// written (addWork), and the expected download total is brought down to the way's size
// while it runs.
#pragma once

#include <cstdint>
#include <optional>

#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "launcher/net/http_client.h"
#include "platform/files.h"

namespace lum {

// Bytes the installation holds that may be a patch's base: `Size` bytes of `File` from
// `Offset` on (an entry of an installed archive, the installed program, the launcher).
// They are hashed before use; only bytes with the patch's base SHA-256 serve.
struct PatchBase {
  platform::File* File = nullptr;
  uint64_t Offset = 0;
  uint64_t Size = 0;
};

// A member serves only when complete: a "file" that passes the server file name rule, a
// "size" of at least 1, well-formed hashes; anything else is as if it were absent.
// usablePatch: a complete patch whose base has the size of `base` (none: no patch).
bool usablePatch(const ManifestFile& entry, const PatchBase* base);
bool usableCompressed(const ManifestFile& entry);
// Either of them.
bool hasCheaperWay(const ManifestFile& entry, const PatchBase* base);
// The bytes the way tried first would fetch: the patch's, else the compressed copy's, else
// the file's. What a plan counts for the entry, so that the remaining time is honest.
int64_t expectedWaySize(const ManifestFile& entry, const PatchBase* base);

// Writes `entry`'s bytes into `file` at `offset` the cheapest verifiable way other than the
// file itself: the patch when `base` holds its base, else the compressed copy. `earlier`:
// the place may hold what an earlier run wrote; the segments found intact there are kept
// and only the rest of the patch is fetched. The CRC-32 of the bytes when they verified;
// no value when neither way served (the place may then hold anything). Errors: a write to
// `file` failed, or the work was cancelled. `planned`: the expected download total counts
// the entry as expectedWaySize already (else as its own size); either way it counts the
// file's own size again when no way served.
Result<std::optional<uint32_t>> downloadCheaper(const UpdateServerClient& client,
                                                platform::File& file, int64_t offset,
                                                const ManifestFile& entry,
                                                const PatchBase* base, bool earlier = false,
                                                bool planned = false);

// downloadInto with the cheaper ways first: the CRC-32 of the verified bytes.
Result<uint32_t> downloadIntoCheapest(const UpdateServerClient& client, platform::File& file,
                                      int64_t offset, const ManifestFile& entry,
                                      const PatchBase* base, bool earlier = false);

// downloadToFile with the cheaper ways first; `basePath` (may be empty) is the installed
// file that `entry` replaces (the game program, the launcher), a patch's base when it has
// the base's SHA-256.
Result<void> downloadToFileCheapest(const UpdateServerClient& client, platform::FileSystem& fs,
                                    const std::string& path, const ManifestFile& entry,
                                    const std::string& basePath);

}  // namespace lum
