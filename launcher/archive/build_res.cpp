#include "launcher/archive/build_res.h"

#include <memory>

#include <fmt/format.h>

#include "launcher/archive/bvr2.h"
#include "launcher/archive/verify.h"
#include "launcher/manifest/rules.h"
#include "launcher/net/fetch.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"

namespace lum {

namespace {

// The installed entry that may stand in for `entry`: same logical path, the manifest's
// size, and a digest known (stored, or computed during the check) to be the manifest's.
const RESEntry* reuseCandidate(const RESIndex* oldIndex, const BVRBuildEntry& entry,
                               const Digest32& expected) {
  if (oldIndex == nullptr) return nullptr;
  auto it = oldIndex->Entries.find(entry.Logical);
  if (it == oldIndex->Entries.end()) return nullptr;
  const RESEntry& old = it->second;
  if (old.Size != entry.Remote.Size || !old.HasSHA256 || old.SHA256 != expected) return nullptr;
  return &old;
}

// Copies the entry's bytes from the installed archive; true when they arrived intact.
bool copiedIntact(platform::File& target, platform::File& installed, const RESEntry& old,
                  BVRBuildEntry& entry, const Digest32& expected) {
  Result<CopyOutcome> copy = copyEntryVerified(target, entry.Offset, installed, old, expected);
  if (!copy || !copy->Ok) return false;
  entry.CRC32 = copy->CRC32;
  return true;
}

Result<void> writeEntries(const HTTPClient& client, platform::File& target,
                          platform::File* installed, const RESIndex* oldIndex,
                          std::vector<BVRBuildEntry>& entries) {
  const Context context = launcherContext();
  const size_t n = entries.size();
  for (size_t i = 0; i < n; ++i) {
    BVRBuildEntry& entry = entries[i];
    // Copies never look at the work context: without this a cancelled rebuild from local
    // data would run to its end.
    LUM_TRY(context.err());
    updateState([&](UIState& s) {
      s.CurrentIndex = static_cast<int64_t>(i + 1);
      s.CurrentFile = entry.Logical;
      s.Detail = fmt::format("BVR2 Resource {} von {}", i + 1, n);
    });
    LUM_ASSIGN_OR_RETURN(const Digest32 expected, decodeHash32(entry.Remote.SHA256));

    const RESEntry* old = installed != nullptr ? reuseCandidate(oldIndex, entry, expected) : nullptr;
    if (old != nullptr) {
      if (copiedIntact(target, *installed, *old, entry, expected)) {
        updateState(addWork(entry.Remote.Size));
        continue;
      }
      updateState(note("Lokale Resource beschädigt – wird neu geladen: " + entry.Logical));
    }
    // Overwrites whatever a failed copy left in the entry's place.
    Result<uint32_t> crc = downloadInto(client, target, entry.Offset, entry.Remote);
    if (!crc) return std::unexpected(wrap("Download {} fehlgeschlagen: {}", entry.Logical, crc.error()));
    entry.CRC32 = *crc;
  }
  return ok();
}

Result<void> writeArchive(const HTTPClient& client, platform::FileSystem& fs,
                          const std::string& oldPath, const std::string& newPath,
                          const RESIndex* oldIndex, BVRLayout& layout) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> target,
                       fs.open(newPath, platform::OpenMode::CreateTruncate, 0644));
  // Reserves the index at its final length; the CRC-32 values follow once the data is in.
  LUM_TRY(writeBVR2HeaderAndIndex(*target, layout.Entries, layout.DataOffset, layout.FileSize));

  std::unique_ptr<platform::File> installed;
  if (oldIndex != nullptr) {
    // An installed archive that cannot be opened (locked, gone) only means no reuse.
    if (auto opened = fs.open(oldPath, platform::OpenMode::Read)) installed = std::move(*opened);
  }
  LUM_TRY(writeEntries(client, *target, installed.get(), oldIndex, layout.Entries));
  installed.reset();

  LUM_TRY(writeBVR2HeaderAndIndex(*target, layout.Entries, layout.DataOffset, layout.FileSize));
  LUM_TRY(target->truncate(layout.FileSize));
  LUM_TRY(target->sync());
  return target->close();
}

}  // namespace

Result<void> buildRES(const HTTPClient& client, platform::FileSystem& fs,
                      const std::string& oldPath, const std::string& newPath,
                      const RESIndex* oldIndex, const Manifest& manifest) {
  LUM_ASSIGN_OR_RETURN(BVRLayout layout, buildBVREntries(manifest));
  LUM_TRY(writeArchive(client, fs, oldPath, newPath, oldIndex, layout));

  updateState([](UIState& s) {
    s.Status = "BVR2-Archiv wird verifiziert …";
    s.Detail = "Index, CRC32 und SHA-256 aller Ressourcen werden geprüft";
  });
  if (Result<void> verified = verifyBVR2AgainstManifest(fs, newPath, manifest); !verified) {
    return std::unexpected(wrap("BVR2-Endprüfung fehlgeschlagen: {}", verified.error()));
  }
  return ok();
}

}  // namespace lum
