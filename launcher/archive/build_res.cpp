#include "launcher/archive/build_res.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "launcher/archive/bvr2.h"
#include "launcher/archive/rebuild.h"
#include "launcher/archive/verify.h"
#include "launcher/manifest/rules.h"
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

// How many bytes more (or, when negative, fewer) the rebuild fetches than the comparison
// of the installation counted (every resource the installed archive does not hold
// intact): an interrupted run's bytes kept in the staged file are not fetched again, and
// without an installed archive to copy from its intact resources are.
int64_t fetchedBeyondCounted(const std::vector<BVRBuildEntry>& entries,
                             const std::vector<PlannedEntry>& plan, const RESIndex* oldIndex) {
  int64_t beyond = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const int64_t size = entries[i].Remote.Size;
    if (reuseCandidate(oldIndex, entries[i], plan[i].Expected) == nullptr) beyond -= size;
    if (plan[i].Job || plan[i].Cheaper) beyond += size - plan[i].Started;
  }
  return beyond;
}

// The single archive's side of the rebuild: the installed archive as the local source,
// resources shown by their number in the archive, a damaged local copy noted. The hooks
// refer to `layout`'s entries, so it must stay where it is.
void describeSingleArchive(RebuildLayout& layout, const std::string& oldPath,
                           const RESIndex* oldIndex, platform::File* installed) {
  layout.Permissions = 0644;
  const std::vector<BVRBuildEntry>& entries = layout.Archive.Entries;
  layout.Local = [=, &entries](size_t i, const Digest32& expected) -> std::optional<LocalCopy> {
    const RESEntry* old = installed != nullptr ? reuseCandidate(oldIndex, entries[i], expected)
                                               : nullptr;
    if (old == nullptr) return std::nullopt;
    // The SHA-256 of a BVR2 entry was computed from its bytes during the check, which
    // found them matching their CRC-32; a legacy archive's is only stored.
    std::optional<uint32_t> hashed;
    if (oldIndex->Format == kBVR2Format) hashed = old->CRC32;
    return LocalCopy{.Path = oldPath, .File = installed, .Entry = *old, .HashedCRC32 = hashed};
  };
  // A patch's base: the installed entry under the same path with the base's size (its
  // bytes are hashed before use), else one whose known SHA-256 is the base's.
  layout.Base = [=, &entries](size_t i) -> std::optional<LocalCopy> {
    const SharedSources& sources = entries[i].Remote.Sources;
    if (installed == nullptr || oldIndex == nullptr || !sources) return std::nullopt;
    const FileSource& patch = sources->Patch;
    const Result<Digest32> base = decodeHash32(patch.BaseSHA256);
    if (patch.Remote.empty() || !base) return std::nullopt;
    auto copy = [&](const RESEntry& e) { return LocalCopy{.Path = oldPath, .File = installed, .Entry = e}; };
    if (auto same = oldIndex->Entries.find(entries[i].Logical);
        same != oldIndex->Entries.end() && same->second.Size == patch.BaseSize &&
        (!same->second.HasSHA256 || same->second.SHA256 == *base)) {
      return copy(same->second);
    }
    for (const auto& [path, e] : oldIndex->Entries) {
      if (e.Size == patch.BaseSize && e.HasSHA256 && e.SHA256 == *base) return copy(e);
    }
    return std::nullopt;
  };
  // The remaining time is reckoned from what this run has to fetch.
  layout.Planned = [=, &entries](const std::vector<PlannedEntry>& plan) {
    const int64_t beyond = fetchedBeyondCounted(entries, plan, oldIndex);
    if (beyond == 0) return;
    updateState([beyond](UIState& s) {
      s.DownloadTotal = std::max<int64_t>(0, s.DownloadTotal + beyond);
    });
  };
  layout.Begin = [&entries](size_t i) {
    updateState([&](UIState& s) {
      s.CurrentIndex = static_cast<int64_t>(i + 1);
      s.CurrentFile = entries[i].Logical;
      s.Detail = fmt::format("BVR2 Resource {} von {}", i + 1, entries.size());
    });
  };
  layout.Damaged = [&entries](size_t i) {
    updateState(note("Lokale Resource beschädigt – wird neu geladen: " + entries[i].Logical));
  };
}

// Writes the whole new archive and sets its final length; the file stays open for the
// flush.
Result<std::unique_ptr<platform::File>> writeArchive(const UpdateServerClient& client,
                                                     platform::FileSystem& fs,
                                                     const std::string& oldPath,
                                                     const std::string& newPath,
                                                     const RESIndex* oldIndex, BVRLayout archive) {
  std::unique_ptr<platform::File> installed;
  if (oldIndex != nullptr) {
    // An installed archive that cannot be opened (locked, gone) only means no reuse.
    if (auto opened = fs.open(oldPath, platform::OpenMode::Read)) installed = std::move(*opened);
  }
  RebuildLayout layout{.Path = newPath, .Archive = std::move(archive)};
  describeSingleArchive(layout, oldPath, oldIndex, installed.get());
  ServerDownloads server(client, fs);
  RebuildDownloads downloads = server.source();
  downloads.Fetch = [fetch = std::move(downloads.Fetch)](
                        platform::File& file, const DownloadAhead::Job& job,
                        std::optional<size_t> announced) -> Result<uint32_t> {
    LUM_ASSIGN_OR_RETURN(uint32_t crc, fetch(file, job, announced),
                         "Download {} fehlgeschlagen: {}", job.Entry.Path);
    return crc;
  };
  return rebuildArchive(fs, layout, downloads);
}

}  // namespace

Result<void> buildRES(const UpdateServerClient& client, platform::FileSystem& fs,
                      const std::string& oldPath, const std::string& newPath,
                      const RESIndex* oldIndex, const Manifest& manifest) {
  LUM_ASSIGN_OR_RETURN(BVRLayout layout, buildBVREntries(manifest));
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> target,
                       writeArchive(client, fs, oldPath, newPath, oldIndex, std::move(layout)));

  updateState([](UIState& s) {
    s.Status = "BVR2-Archiv wird verifiziert …";
    s.Detail = "Index, CRC32 und SHA-256 aller Ressourcen werden geprüft";
  });
  // The flush to the disk and the final check both take a while and need each other's
  // result only at the end: the check reads what was written through its own handle
  // while this thread waits for the disk. A flush failure is reported first, as if the
  // flush had come before the check.
  Result<void> synced = ok();
  std::thread flush([&] { synced = target->sync(); });
  Result<void> verified = verifyBVR2AgainstManifest(
      fs, newPath, manifest, {.Workers = 0, .Cancel = launcherContext()});
  flush.join();
  Result<void> closed = target->close();
  // A file that the disk would not take or that does not read back as written is of no
  // use to a later run either; one whose check was cancelled is kept for it to resume.
  if (!synced || !closed || (!verified && !isCancelled(verified.error()))) {
    (void)fs.removeFile(newPath);
  }
  LUM_TRY(synced);
  LUM_TRY(closed);
  if (!verified && isCancelled(verified.error())) return verified;
  LUM_TRY(verified, "BVR2-Endprüfung fehlgeschlagen: {}");
  return ok();
}

}  // namespace lum
