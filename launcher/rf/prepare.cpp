#include "launcher/rf/prepare.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "launcher/archive/bvr2.h"
#include "launcher/archive/res_index.h"
#include "launcher/archive/verify.h"
#include "launcher/base/digest.h"
#include "launcher/base/path.h"
#include "launcher/base/text.h"
#include "launcher/manifest/rules.h"
#include "launcher/manifest/validate.h"
#include "launcher/rf/catalog.h"
#include "launcher/rf/paths.h"
#include "launcher/status/ui_state.h"

namespace lum {

namespace {

constexpr std::string_view kPreparedFolder = "Update.tmp/prepared";
constexpr std::string_view kLegacyArchiveName = "Lumenfall.RES";
constexpr std::string_view kSetArchivePrefix = "Lumenfall.RF";

// A verified local copy of a resource: the open file that holds it and where.
struct rfLocal {
  platform::File* file = nullptr;
  RESEntry entry;  // SHA256 verified, HasSHA256 true
};

// The content key of a manifest resource: its hash text exactly as published. Only a
// lower-case text meets the keys of local data.
std::string manifestKey(const ManifestFile& resource) {
  return resource.SHA256 + "/" + std::to_string(resource.Size);
}

std::string localKey(const Digest32& sha256, int64_t size) {
  return hexLower(sha256) + "/" + std::to_string(size);
}

// Everything one run holds: the handles it opened (closed when the run ends, however it
// ends) and the local content index that points into them.
struct Run {
  platform::FileSystem& fs;
  std::string installation;
  const Manifest& manifest;
  const RFDownload& download;
  rfPrepared& result;
  std::string folder;  // the prepared folder, checked

  std::vector<std::unique_ptr<platform::File>> handles;
  std::unordered_map<std::string, rfLocal> local;
  std::unordered_set<std::string> oldPaths;  // lower-cased logical paths of old entries
  int64_t progress = 0;

  platform::File* keep(std::unique_ptr<platform::File> file) {
    handles.push_back(std::move(file));
    return handles.back().get();
  }
};

// The old archives that may hold reusable bytes: the installation's set archives in
// ascending byte order of their names, then the single archive.
std::vector<std::string> candidateArchives(Run& run) {
  std::vector<std::string> names;
  // A folder that cannot be listed offers no candidates; nothing is lost but reuse.
  if (auto entries = run.fs.listDirectory(run.installation)) {
    for (const platform::DirectoryEntry& entry : *entries) {
      if (entry.Name.starts_with(kSetArchivePrefix)) names.push_back(entry.Name);
    }
  }
  std::sort(names.begin(), names.end());
  names.emplace_back(kLegacyArchiveName);
  return names;
}

// Indexes every entry of an old archive whose bytes hash consistently. Nothing here is an
// error: an unreadable archive or entry only means its bytes are downloaded.
void indexOldArchive(Run& run, const std::string& name) {
  if (name != kLegacyArchiveName && !rfInstallTarget(name)) return;
  std::string path = joinPath(run.installation, name);
  Result<RESIndex> index = readRESIndex(run.fs, path);
  if (!index) return;
  Result<std::unique_ptr<platform::File>> opened = run.fs.open(path, platform::OpenMode::Read);
  if (!opened) return;
  platform::File* file = run.keep(std::move(*opened));
  for (const std::string& logical : index->Order) {
    const RESEntry& entry = index->Entries.at(logical);
    run.oldPaths.insert(unicodeLower(entry.Path));
    Result<EntryDigest> digest = hashArchiveEntry(*file, entry);
    if (!digest) continue;
    // A set archive stores each entry's CRC-32: bytes that do not match it are damaged.
    // The legacy format stores none; its entries count on their hash alone.
    if (index->Format == kBVR2Format && digest->CRC32 != entry.CRC32) continue;
    rfLocal copy{file, entry};
    copy.entry.SHA256 = digest->SHA256;
    copy.entry.HasSHA256 = true;
    run.local.insert_or_assign(localKey(digest->SHA256, entry.Size), std::move(copy));
  }
}

void publishPlanningCounts(Run& run) {
  int64_t unchanged = 0, changed = 0, fresh = 0;
  std::unordered_set<std::string> counted;
  for (const ManifestFile& resource : run.manifest.Resources) {
    std::string key = manifestKey(resource);
    if (run.local.contains(key)) {
      ++unchanged;
      continue;
    }
    if (run.oldPaths.contains(unicodeLower(resource.Path))) {
      ++changed;
    } else {
      ++fresh;
    }
    if (counted.insert(key).second) run.result.needed += resource.Size;
  }
  updateState([&, needed = run.result.needed](UIState& s) {
    s.DownloadTotal = needed;
    s.NewCount = fresh;
    s.ChangedCount = changed;
    s.UnchangedCount = unchanged;
  });
}

bool isCurrent(Run& run, const RFArchive& archive) {
  Result<FileHash> hash = hashFile(run.fs, joinPath(run.installation, Name(archive)));
  return hash && hash->Size == archive.Size && hash->Hex == archive.SHA256;
}

Manifest subManifest(const Manifest& manifest, uint32_t number) {
  Manifest sub = manifest;
  sub.Resources.clear();
  for (const ManifestFile& resource : manifest.Resources) {
    if (resource.Archive == number) sub.Resources.push_back(resource);
  }
  return sub;
}

// Writes the bytes of one entry into the new archive: a verified local copy when there
// is one, else a download. Returns the CRC-32 of what was written.
Result<uint32_t> fillEntry(Run& run, platform::File& file, const BVRBuildEntry& entry,
                           const std::string& key, const Digest32& expected) {
  auto found = run.local.find(key);
  if (found != run.local.end()) {
    const rfLocal& copy = found->second;
    Result<CopyOutcome> outcome =
        copyEntryVerified(file, entry.Offset, *copy.file, copy.entry, expected);
    if (outcome && outcome->Ok) {
      run.result.reused += entry.Size;
      updateState(addWork(entry.Size));
      return outcome->CRC32;
    }
    // The local bytes were not what they claimed: the download overwrites them.
  }
  LUM_ASSIGN_OR_RETURN(uint32_t crc, run.download(file, entry.Offset, entry.Remote));
  run.result.downloaded += entry.Size;
  return crc;
}

Result<void> buildArchive(Run& run, const RFArchive& archive) {
  std::string name = Name(archive);
  Manifest sub = subManifest(run.manifest, archive.Number);
  LUM_ASSIGN_OR_RETURN(BVRLayout layout, buildBVREntries(sub));
  if (layout.FileSize != static_cast<uint64_t>(archive.Size)) {
    return std::unexpected(Error("RF size differs from resource layout"));
  }
  std::string path = joinPath(run.folder, name);
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> created,
                       run.fs.open(path, platform::OpenMode::CreateTruncate, 0600));
  platform::File* file = run.keep(std::move(created));
  LUM_TRY(writeBVR2HeaderAndIndex(*file, layout.Entries, layout.DataOffset, layout.FileSize));

  for (BVRBuildEntry& entry : layout.Entries) {
    const ManifestFile& resource = entry.Remote;
    int64_t index = ++run.progress;
    updateState([index, path = resource.Path](UIState& s) {
      s.CurrentIndex = index;
      s.CurrentFile = path;
    });
    std::string key = manifestKey(resource);
    LUM_ASSIGN_OR_RETURN(Digest32 expected, decodeHash32(resource.SHA256));
    LUM_ASSIGN_OR_RETURN(entry.CRC32, fillEntry(run, *file, entry, key, expected));
    if (entry.CRC32 != resource.CRC32) {
      return std::unexpected(errorf("RF manifest CRC differs: {}", resource.Path));
    }
    // Later resources with the same content, here or in a later archive, copy from here.
    rfLocal copy{file, {}};
    copy.entry.Path = resource.Path;
    copy.entry.StoredPath = entry.Stored;
    copy.entry.Offset = entry.Offset;
    copy.entry.Size = entry.Size;
    copy.entry.SHA256 = expected;
    copy.entry.HasSHA256 = true;
    copy.entry.CRC32 = entry.CRC32;
    run.local.insert_or_assign(std::move(key), std::move(copy));
  }

  LUM_TRY(writeBVR2HeaderAndIndex(*file, layout.Entries, layout.DataOffset, layout.FileSize));
  LUM_TRY(file->truncate(layout.FileSize));
  LUM_TRY(file->sync());
  LUM_TRY(verifyBVR2AgainstManifest(run.fs, path, sub));
  Result<FileHash> hash = hashFile(run.fs, path);
  if (!hash || hash->Size != archive.Size || hash->Hex != archive.SHA256) {
    return std::unexpected(errorf("RF archive SHA-256 differs: {}", name));
  }
  updateReplacement move;
  move.source = path;
  move.target = joinPath(run.installation, name);
  run.result.moves.push_back(std::move(move));
  return ok();
}

Result<void> buildArchives(Run& run) {
  for (const RFArchive& archive : run.manifest.Archives) {
    if (!archive.Active) continue;  // neither built nor installed nor removed
    if (isCurrent(run, archive)) {
      for (const ManifestFile& resource : run.manifest.Resources) {
        if (resource.Archive != archive.Number) continue;
        updateState(addWork(resource.Size));
        ++run.progress;
      }
      continue;
    }
    LUM_TRY(buildArchive(run, archive));
  }
  return ok();
}

// True when the file at `path` holds exactly `text`; a file that cannot be read differs.
bool holdsExactly(platform::FileSystem& fs, const std::string& path, std::string_view text) {
  Result<std::unique_ptr<platform::File>> file = fs.open(path, platform::OpenMode::Read);
  if (!file) return false;
  Result<uint64_t> size = (*file)->size();
  if (!size || *size != text.size()) return false;
  std::vector<std::byte> block(std::min<size_t>(text.size(), 1 << 20) + 1);
  uint64_t offset = 0;
  for (;;) {
    Result<size_t> got = (*file)->readAt(offset, block);
    if (!got) return false;
    if (*got == 0) return offset == text.size();
    if (offset + *got > text.size() ||
        std::memcmp(block.data(), text.data() + offset, *got) != 0) {
      return false;
    }
    offset += *got;
  }
}

Result<void> writeCatalog(Run& run) {
  std::vector<RFSource> sources;
  sources.reserve(run.manifest.Resources.size());
  for (const ManifestFile& resource : run.manifest.Resources) {
    sources.push_back({resource.Archive, resource.Physical, "Resource/" + resource.Path,
                       resource.SHA256, resource.Size, resource.CRC32});
  }
  std::string text = rfRuntimeCatalog(run.manifest.Archives, sources);
  std::string installed = joinPath(run.installation, kRFCatalogName);
  if (holdsExactly(run.fs, installed, text)) return ok();
  std::string path = joinPath(run.folder, kRFCatalogName);
  LUM_TRY(rfWriteSync(run.fs, path, std::as_bytes(std::span(text.data(), text.size()))));
  updateReplacement move;
  move.source = path;
  move.target = installed;
  run.result.moves.push_back(std::move(move));
  return ok();
}

}  // namespace

Result<void> prepareRFSet(platform::FileSystem& fs, std::string_view installation,
                          const RFDownload& download, const Manifest& manifest,
                          rfPrepared& prepared) {
  LUM_TRY(validateRFManifest(manifest));
  Run run{fs, std::string(installation), manifest, download, prepared, {}, {}, {}, {}, 0};
  prepared.folder = joinPath(installation, kPreparedFolder);
  LUM_TRY(rfMakeUpdateDirectory(fs, installation, "prepared"));
  LUM_ASSIGN_OR_RETURN(run.folder, rfCheckedJoin(fs, installation, kPreparedFolder));

  for (const std::string& name : candidateArchives(run)) indexOldArchive(run, name);
  publishPlanningCounts(run);
  LUM_TRY(buildArchives(run));
  return writeCatalog(run);
}

}  // namespace lum
