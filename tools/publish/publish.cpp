#include "tools/publish/publish.h"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "launcher/archive/bvr2.h"
#include "launcher/base/hash.h"
#include "launcher/base/path.h"
#include "launcher/base/text.h"
#include "launcher/manifest/base_url.h"
#include "launcher/manifest/decode.h"
#include "launcher/manifest/rules.h"
#include "launcher/manifest/validate.h"
#include "launcher/trust/release_check.h"
#include "launcher/trust/sequence_record.h"
#include "launcher/trust/signature_file.h"
#include "tools/publish/deltas.h"

namespace lum::publish {

namespace {

constexpr size_t kBlock = 1 << 20;

UtcTime utcNow() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }
constexpr std::string_view kFilesFolder = "files";

// One file below the resource folder.
struct Found {
  std::string Relative;  // "/"-separated, below the resource folder
  std::string Path;      // as the file system reaches it
};

struct ContentHash {
  std::string SHA256;  // lower-case hex
  uint32_t CRC32 = 0;
  int64_t Size = 0;
};

// Appends files depth first in listing order; the caller sorts them. `relative` is empty at the
// top, so a file b.txt in the subfolder a becomes "a/b.txt" without a leading slash. Empty folders
// leave no entry in `found`.
Result<void> walk(platform::FileSystem& fs, const std::string& folder, const std::string& relative,
                  std::vector<Found>& found) {
  LUM_ASSIGN_OR_RETURN(std::vector<platform::DirectoryEntry> entries, fs.listDirectory(folder));
  for (const platform::DirectoryEntry& e : entries) {
    const std::string rel = relative.empty() ? e.Name : relative + "/" + e.Name;
    const std::string path = joinPath(folder, e.Name);
    switch (e.Type) {
      case platform::FileType::Regular:
        found.push_back({rel, path});
        break;
      case platform::FileType::Directory:
        LUM_TRY(walk(fs, path, rel, found));
        break;
      default:
        // A link would publish whatever it points to at this moment: refuse it.
        return std::unexpected(errorf("{}: weder Datei noch Ordner (symbolischer Link?)", path));
    }
  }
  return ok();
}

std::span<const std::byte> bytesOf(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Streams the file through SHA-256 and CRC-32; when `copy` is given, writes every block
// there as well.
Result<ContentHash> hashContent(platform::FileSystem& fs, const std::string& path,
                                platform::File* copy = nullptr) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file, fs.open(path, platform::OpenMode::Read));
  std::vector<std::byte> block(kBlock);
  Sha256 sha;
  ContentHash h;
  uint64_t offset = 0;
  for (;;) {
    LUM_ASSIGN_OR_RETURN(const size_t n, file->readAt(offset, block));
    if (n == 0) break;
    std::span<const std::byte> data(block.data(), n);
    // The copy is written at the offset just read, so it matches the hashed bytes even when reads
    // come back short.
    if (copy != nullptr) LUM_TRY(copy->writeAt(offset, data));
    sha.update(data);
    h.CRC32 = crc32Update(h.CRC32, data);
    offset += n;
  }
  h.SHA256 = hexLower(sha.finish());
  // The size is the count of bytes hashed, not a figure asked of the file system, so size and
  // hashes describe the same data.
  h.Size = static_cast<int64_t>(offset);
  return h;
}

// Creates `path` and any missing folders above it.
Result<void> ensureFolder(platform::FileSystem& fs, const std::string& path) {
  // Only a missing path leads to its parents; any other stat error is left for the calls below to
  // report. With just "out" present, "out/files/ab" first recurses to "out/files", then creates
  // "ab". A path that is its own parent, "." and "/" end the recursion.
  if (Result<platform::FileStatus> there = fs.statNoFollow(path);
      !there && isNotFound(there.error())) {
    const std::string parent = parentPath(path);
    if (parent != path && parent != "." && parent != "/") LUM_TRY(ensureFolder(fs, parent));
  }
  if (Result<void> made = fs.makeDirectory(path, 0755); !made && !isAlreadyExists(made.error())) {
    return made;
  }
  // "Already exists" is also the answer when a file has the name, so the type is checked. Links
  // are not followed, which means a link to a folder is refused too.
  LUM_ASSIGN_OR_RETURN(const platform::FileStatus status, fs.statNoFollow(path));
  if (status.Type != platform::FileType::Directory) {
    return std::unexpected(errorf("{}: kein Ordner", path));
  }
  return ok();
}

// Writes `data` to `path` through a temporary file beside it, flushed before it takes
// the name: a server never serves half a file under the final name.
Result<void> writeWhole(platform::FileSystem& fs, const std::string& path,
                        std::span<const std::byte> data) {
  // Being in the same folder, the temporary file can take its final name by a rename within one
  // file system. CreateTruncate drops what an interrupted run left under this name.
  const std::string partial = path + ".partial";
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(partial, platform::OpenMode::CreateTruncate, 0644));
  LUM_TRY(file->writeAt(0, data));
  LUM_TRY(file->sync());
  LUM_TRY(file->close());
  return fs.moveReplace(partial, path);
}

// The server files of one run: each content once, kept when an earlier run stored it.
class ContentStore {
 public:
  // Keeps a reference to `fs`, which must outlive the store.
  ContentStore(platform::FileSystem& fs, std::string out) : fs_(fs), out_(std::move(out)) {}

  // Called before any input is read, so an output folder that cannot be created ends the run at
  // once.
  Result<void> prepare() {
    LUM_TRY(ensureFolder(fs_, out_));
    return ensureFolder(fs_, joinPath(out_, kFilesFolder));
  }

  // Stores the file at `source`, whose content was hashed as `hash`; its server name.
  Result<std::string> store(const std::string& source, const ContentHash& hash) {
    const std::string name = contentName(hash.SHA256);
    if (!stored_.insert(hash.SHA256).second) return name;
    const std::string target = joinPath(out_, name);
    if (Result<FileHash> there = hashFile(fs_, target);
        there && sameSHA256(there->Hex, hash.SHA256) && there->Size == hash.Size) {
      return name;
    }
    LUM_TRY(ensureFolder(fs_, parentPath(target)));
    const std::string partial = target + ".partial";
    LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                         fs_.open(partial, platform::OpenMode::CreateTruncate, 0644));
    LUM_ASSIGN_OR_RETURN(const ContentHash copied, hashContent(fs_, source, file.get()));
    if (!sameSHA256(copied.SHA256, hash.SHA256) || copied.Size != hash.Size) {
      (void)file->close();
      (void)fs_.removeFile(partial);
      return std::unexpected(errorf("{}: hat sich während der Veröffentlichung geändert", source));
    }
    LUM_TRY(file->truncate(static_cast<uint64_t>(hash.Size)));
    LUM_TRY(file->sync());
    LUM_TRY(file->close());
    LUM_TRY(fs_.moveReplace(partial, target));
    ++filesWritten_;
    bytesWritten_ += hash.Size;
    return name;
  }

  // Takes the file `made`, written below the release folder, as the server file of its
  // content; its server name.
  Result<std::string> adopt(const std::string& made, const std::string& sha256, int64_t size) {
    const std::string name = contentName(sha256);
    const std::string target = joinPath(out_, name);
    if (!stored_.insert(sha256).second) {
      LUM_TRY(fs_.removeFile(made));
      return name;
    }
    LUM_TRY(ensureFolder(fs_, parentPath(target)));
    LUM_TRY(fs_.moveReplace(made, target));
    ++filesWritten_;
    bytesWritten_ += size;
    return name;
  }

  // A free name below the release folder for a file being made.
  std::string scratch() const { return joinPath(out_, std::string(kFilesFolder) + "/making.partial"); }

  // Both counters cover only contents newly written by this run: duplicates, files kept from
  // earlier runs and manifest.json are not included.
  int64_t filesWritten() const { return filesWritten_; }
  int64_t bytesWritten() const { return bytesWritten_; }

 private:
  platform::FileSystem& fs_;
  std::string out_;
  std::set<std::string> stored_;
  int64_t filesWritten_ = 0;
  int64_t bytesWritten_ = 0;
};

// An in-memory file: the header and index of an archive as the launcher writes them.
class MemoryFile final : public platform::File {
 public:
  Result<size_t> readAt(uint64_t offset, std::span<std::byte> buffer) override {
    if (offset >= data_.size()) return size_t{0};
    const size_t n = std::min<size_t>(buffer.size(), data_.size() - offset);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
    return n;
  }
  Result<void> writeAt(uint64_t offset, std::span<const std::byte> data) override {
    if (data_.size() < offset + data.size()) data_.resize(offset + data.size());
    std::copy(data.begin(), data.end(), data_.begin() + static_cast<std::ptrdiff_t>(offset));
    return ok();
  }
  Result<uint64_t> size() override { return data_.size(); }
  Result<uint64_t> linkCount() override { return 1; }
  Result<void> truncate(uint64_t size) override {
    data_.resize(size);
    return ok();
  }
  Result<void> sync() override { return ok(); }
  Result<void> close() override { return ok(); }

  // The view is valid only until the next write or truncate, which may move the data.
  std::span<const std::byte> bytes() const { return data_; }

 private:
  std::vector<std::byte> data_;
};

// Size and SHA-256 of the BVR2 archive the launcher builds from `resources`: the same
// layout and header writer, then the resources' bytes in the archive's order.
Result<RFArchive> describeArchive(platform::FileSystem& fs, const Manifest& base,
                                  std::vector<ManifestFile> resources,
                                  const std::map<std::string, std::string>& sourceOf) {
  // A copy of the manifest holding only this archive's resources, so the layout covers no others.
  Manifest sub = base;
  sub.Resources = std::move(resources);
  LUM_ASSIGN_OR_RETURN(BVRLayout layout, buildBVREntries(sub));
  // The index stores these checksums, so they must be filled in before the header is written and
  // hashed.
  for (BVRBuildEntry& entry : layout.Entries) entry.CRC32 = entry.Remote.CRC32;
  MemoryFile head;
  LUM_TRY(writeBVR2HeaderAndIndex(head, layout.Entries, layout.DataOffset, layout.FileSize));

  Sha256 sha;
  sha.update(head.bytes());
  std::vector<std::byte> block(kBlock);
  for (const BVRBuildEntry& entry : layout.Entries) {
    // The map is keyed by the resource's Path, so Logical has to be the same text; at() throws for
    // an unknown key.
    const std::string& source = sourceOf.at(entry.Logical);
    LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file, fs.open(source, platform::OpenMode::Read));
    int64_t done = 0;
    while (done < entry.Size) {
      // Reads just the bytes the layout reserved: 2.5 MiB takes at least three reads, asking for 1
      // MiB, 1 MiB and 512 KiB if each is filled. An empty resource skips the loop, and one that
      // has shrunk ends in the error below.
      const size_t want = static_cast<size_t>(std::min<int64_t>(entry.Size - done, kBlock));
      LUM_ASSIGN_OR_RETURN(const size_t n, file->readAt(static_cast<uint64_t>(done), std::span(block.data(), want)));
      if (n == 0) {
        return std::unexpected(errorf("{}: hat sich während der Veröffentlichung geändert", source));
      }
      sha.update(std::span<const std::byte>(block.data(), n));
      done += static_cast<int64_t>(n);
    }
  }
  // Number and Folder stay unset here; the caller keeps its own and takes over the size and hash.
  RFArchive archive;
  archive.Size = static_cast<int64_t>(layout.FileSize);
  archive.SHA256 = hexLower(sha.finish());
  archive.Active = true;
  return archive;
}

// The release the patches are made from; `Enabled` false when the request makes none.
struct Deltas {
  bool Enabled = false;
  std::optional<BaseRelease> Base;
};

Result<ManifestFile> publishFile(platform::FileSystem& fs, ContentStore& store,
                                 const std::string& path, const Deltas& deltas, Role role,
                                 const std::string& logical = {},
                                 const std::string& physical = {}) {
  LUM_ASSIGN_OR_RETURN(const ContentHash hash, hashContent(fs, path));
  ManifestFile file;
  LUM_ASSIGN_OR_RETURN(file.Remote, store.store(path, hash));
  file.Size = hash.Size;
  file.SHA256 = hash.SHA256;
  file.CRC32 = hash.CRC32;
  file.Path = logical;
  file.Physical = physical;
  if (deltas.Enabled) {
    const BaseRelease* base = deltas.Base ? &*deltas.Base : nullptr;
    LUM_TRY(addSources(fs, path, file, base, base ? previousOf(*base, role, file) : nullptr,
                       store.scratch(),
                       [&](const std::string& made, const std::string& sha256, int64_t size) {
                         return store.adopt(made, sha256, size);
                       }),
            "{}: {}", path);
  }
  return file;
}

// The names the launcher's rules and the catalog would refuse, with the file named.
Result<void> checkName(const Found& f, bool archiveSet) {
  if (toValidUTF8(f.Relative) != f.Relative) {
    return std::unexpected(errorf("{}: Name ist kein gültiges UTF-8", f.Path));
  }
  LUM_TRY(validateLogicalPath(f.Relative), "{}: {}", f.Path);
  if (archiveSet && !rfSafe(f.Relative)) {
    return std::unexpected(errorf("{}: Name für einen Archiv-Satz nicht erlaubt", f.Path));
  }
  return ok();
}

Result<void> addResources(platform::FileSystem& fs, ContentStore& store, const Request& request,
                          const Deltas& deltas, Manifest& manifest) {
  std::vector<Found> found;
  LUM_TRY(walk(fs, request.ResourcesFolder, "", found));
  std::sort(found.begin(), found.end(),
            [](const Found& a, const Found& b) { return a.Relative < b.Relative; });

  // Archive numbers follow the byte order of the top-level folders; an empty folder is
  // an archive without resources.
  std::map<std::string, uint32_t> archiveOf;
  if (request.ArchiveSet) {
    LUM_ASSIGN_OR_RETURN(std::vector<platform::DirectoryEntry> top,
                         fs.listDirectory(request.ResourcesFolder));
    std::vector<std::string> folders;
    for (const platform::DirectoryEntry& e : top) {
      if (e.Type != platform::FileType::Directory) {
        return std::unexpected(errorf(
            "{}: in einem Archiv-Satz gehört jede Resource in einen Ordner (ein Ordner je Archiv)",
            joinPath(request.ResourcesFolder, e.Name)));
      }
      folders.push_back(e.Name);
    }
    std::sort(folders.begin(), folders.end());
    for (const std::string& folder : folders) {
      RFArchive archive;
      archive.Number = static_cast<uint32_t>(manifest.Archives.size() + 1);
      archive.Folder = folder;
      archiveOf[folder] = archive.Number;
      manifest.Archives.push_back(archive);
    }
    if (manifest.Archives.empty()) {
      return std::unexpected(errorf("{}: ein Archiv-Satz braucht mindestens einen Ordner",
                                    request.ResourcesFolder));
    }
    manifest.ResourceFormat = 1;
  }

  std::map<std::string, std::string> sourceOf;
  for (const Found& f : found) {
    LUM_TRY(checkName(f, request.ArchiveSet));
    const size_t slash = f.Relative.find('/');
    LUM_ASSIGN_OR_RETURN(
        ManifestFile resource,
        publishFile(fs, store, f.Path, deltas, Role::Resource, f.Relative,
                    request.ArchiveSet ? f.Relative.substr(slash + 1) : std::string()));
    if (request.ArchiveSet) {
      resource.Archive = archiveOf.at(f.Relative.substr(0, slash));
    } else {
      resource.CRC32 = 0;  // only an archive set publishes it
    }
    sourceOf[resource.Path] = f.Path;
    manifest.Resources.push_back(std::move(resource));
  }
  if (!request.ArchiveSet) return ok();

  std::stable_sort(manifest.Resources.begin(), manifest.Resources.end(),
                   [](const ManifestFile& a, const ManifestFile& b) { return a.Archive < b.Archive; });
  for (RFArchive& archive : manifest.Archives) {
    std::vector<ManifestFile> own;
    for (const ManifestFile& r : manifest.Resources) {
      if (r.Archive == archive.Number) own.push_back(r);
    }
    LUM_ASSIGN_OR_RETURN(RFArchive built, describeArchive(fs, manifest, std::move(own), sourceOf));
    archive.Size = built.Size;
    archive.SHA256 = built.SHA256;
    archive.Active = true;
  }
  return ok();
}

// JSON text of `text`.
std::string quoted(std::string_view text) {
  std::string out;
  appendJSONString(out, text);
  return out;
}

std::string fileMembers(const ManifestFile& f) {
  std::string out;
  if (f.Archive != 0) out += fmt::format("\"archive\": {}, ", f.Archive);
  if (!f.Physical.empty()) out += fmt::format("\"physical\": {}, ", quoted(f.Physical));
  if (f.CRC32 != 0) out += fmt::format("\"crc32\": {}, ", f.CRC32);
  if (!f.Path.empty()) out += fmt::format("\"path\": {}, ", quoted(f.Path));
  out += fmt::format("\"file\": {}, \"size\": {}, \"sha256\": {}", quoted(f.Remote), f.Size,
                     quoted(f.SHA256));
  if (f.Sources && !f.Sources->Patch.Remote.empty()) {
    const FileSource& p = f.Sources->Patch;
    out += fmt::format(", \"patch\": {{\"base\": {}, \"baseSize\": {}, \"file\": {}, \"size\": {}, "
                       "\"sha256\": {}}}",
                       quoted(p.BaseSHA256), p.BaseSize, quoted(p.Remote), p.Size, quoted(p.SHA256));
  }
  if (f.Sources && !f.Sources->Compressed.Remote.empty()) {
    const FileSource& c = f.Sources->Compressed;
    out += fmt::format(", \"compressed\": {{\"file\": {}, \"size\": {}, \"sha256\": {}}}",
                       quoted(c.Remote), c.Size, quoted(c.SHA256));
  }
  return out;
}

// The sequence and channel of the manifest a folder serves: 0 for an unsigned one, no
// channel for one from before channels.
struct ServedRelease {
  uint64_t Sequence = 0;
  std::string Channel;
};

Result<ServedRelease> servedRelease(std::string_view manifest) {
  constexpr std::string_view kNames[] = {"sequence", "channel"};
  LUM_ASSIGN_OR_RETURN(const std::vector<TopLevelMember> members,
                       readTopLevelMembers(manifest, kNames));
  ServedRelease served;
  for (const TopLevelMember& m : members) {
    if (m.Name == "sequence" && m.Kind == TopLevelMember::Type::Integer && m.Integer > 0) {
      served.Sequence = std::max(served.Sequence, static_cast<uint64_t>(m.Integer));
    } else if (m.Name == "channel" && m.Kind == TopLevelMember::Type::Text) {
      served.Channel = m.Text;
    }
  }
  return served;
}

// The highest sequence of the channel published into the folder before: the folder's
// record of it, or the sequence of the manifest it serves when that is of this channel or
// from before channels (a folder from before the record, or another tool's manifest),
// whichever is higher.
Result<uint64_t> publishedBefore(platform::FileSystem& fs, const std::string& out,
                                 const std::string& channel) {
  const std::string record = joinPath(out, kPublishedSequenceFile);
  LUM_ASSIGN_OR_RETURN(const SequenceTable table, readSequenceFile(fs, record, record));
  uint64_t served = 0;
  const std::string manifestPath = joinPath(out, channelManifestName(channel));
  if (Result<std::string> text = platform::readFile(fs, manifestPath, kManifestLimit + 1); text) {
    // An unsigned release has no sequence: the record tells.
    if (Result<ServedRelease> previous = servedRelease(*text);
        previous && (previous->Channel.empty() || previous->Channel == channel)) {
      served = previous->Sequence;
    }
  } else if (!isNotFound(text.error())) {
    return std::unexpected(text.error());
  }
  return std::max(table.of(channel), served);
}

// The sequence, expiry and channel of a signed release published after `before`: the
// request's, or the next sequence after it and the default validity.
Result<Freshness> freshnessAfter(const Request& request, uint64_t before) {
  Freshness f;
  f.Channel = request.Channel;
  if (request.Sequence) {
    if (*request.Sequence > kMaxChosenSequence) {
      return std::unexpected(errorf(
          "--sequence {} ist zu groß: höchstens {}, damit spätere Releases größere finden",
          *request.Sequence, kMaxChosenSequence));
    }
    if (*request.Sequence <= before) {
      return std::unexpected(errorf(
          "--sequence {} ist nicht größer als die Sequenz {}, die schon in {} veröffentlicht "
          "wurde: Launcher würden das Release als älter ablehnen",
          *request.Sequence, before, request.OutFolder));
    }
    f.Sequence = *request.Sequence;
  } else {
    if (before >= kMaxSequence) {
      return std::unexpected(errorf(
          "in {} wurde schon die Sequenz {} veröffentlicht, die größte, die ein Release "
          "tragen kann: kein späteres Release kann darüber liegen",
          request.OutFolder, before));
    }
    f.Sequence = before + 1;
  }
  f.Expires = request.Expires.value_or(utcNow() + kDefaultValidity);
  return f;
}

// Writes the manifest `text` under `name` in the release folder: a signed one's signature
// file first, then the folder's record of the sequence, the manifest last, so that no
// client meets a manifest without its signature and no later release falls below it.
// Returns the signature file's name (empty for an unsigned manifest).
Result<std::string> writeManifest(platform::FileSystem& fs, const Request& request,
                                  const std::string& name, const std::string& text,
                                  const Freshness* freshness) {
  std::string signatureFile;
  if (freshness != nullptr) {
    std::vector<ManifestSignature> signatures;
    for (const KeySeed& key : request.SignKeys) {
      signatures.push_back({ed25519PublicKey(key), ed25519Sign(key, messageBytes(text))});
    }
    signatureFile = signatureFileName(text);
    LUM_TRY(ensureFolder(fs, parentPath(joinPath(request.OutFolder, signatureFile))));
    LUM_TRY(writeWhole(fs, joinPath(request.OutFolder, signatureFile),
                       bytesOf(signatureFileText(signatures))));
    const std::string record = joinPath(request.OutFolder, kPublishedSequenceFile);
    LUM_ASSIGN_OR_RETURN(SequenceTable published, readSequenceFile(fs, record, record));
    if (freshness->Sequence > published.of(freshness->Channel)) {
      published.set(freshness->Channel, freshness->Sequence);
      LUM_TRY(writeSequenceFile(fs, record, record, published));
    }
  }
  const std::string path = joinPath(request.OutFolder, name);
  LUM_TRY(ensureFolder(fs, parentPath(path)));
  LUM_TRY(writeWhole(fs, path, bytesOf(text)));
  return signatureFile;
}

// Adds `channel` to the folder's list of channels (with stable first), after its manifest
// is there: a launcher never offers a channel it cannot fetch.
Result<void> listChannel(platform::FileSystem& fs, const std::string& out,
                         const std::string& channel) {
  const std::string path = joinPath(out, kChannelListName);
  std::vector<std::string> channels = {std::string(kDefaultChannel)};
  if (Result<std::string> text = platform::readFile(fs, path, kChannelListLimit + 1); text) {
    LUM_ASSIGN_OR_RETURN(channels, parseChannelList(*text), "{}: {}", path);
  } else if (!isNotFound(text.error())) {
    return std::unexpected(text.error());
  }
  if (std::find(channels.begin(), channels.end(), channel) != channels.end()) return ok();
  channels.push_back(channel);
  const std::string text = channelListText(channels);
  if (text.size() > kChannelListLimit) {
    return std::unexpected(errorf("{}: mehr Kanäle, als {} Bytes fassen", path, kChannelListLimit));
  }
  return writeWhole(fs, path, bytesOf(text));
}

// The channel's current release, which a next one is announced in.
Result<Manifest> currentRelease(platform::FileSystem& fs, const Request& request) {
  const std::string path = joinPath(request.OutFolder, channelManifestName(request.Channel));
  auto refused = [&](const Error& e) {
    return std::unexpected(wrap("--opens: {} ist kein veröffentlichtes Release, in dem die "
                                "nächste Version angekündigt werden kann: {}",
                                path, e));
  };
  Result<std::string> text = platform::readFile(fs, path, kManifestLimit + 1);
  if (!text) return refused(text.error());
  Result<Manifest> manifest = parseManifest(*text);
  if (!manifest) return refused(manifest.error());
  return manifest;
}

}  // namespace

std::string contentName(const std::string& sha256) {
  // The first two hex digits become a subfolder, which spreads the files over at most 256 folders:
  // a hash starting "ab12" is stored under "files/ab/". The result serves both as the manifest's
  // file name and as the path below the output folder.
  return fmt::format("{}/{}/{}", kFilesFolder, sha256.substr(0, 2), sha256);
}

std::string manifestJSON(const Manifest& m, const Freshness* freshness, std::string_view channel,
                         const NextRelease* next) {
  std::string out = "{\n";
  if (m.Launcher) {
    out += fmt::format("  \"launcher\": {{\"version\": {}, {}}},\n", quoted(m.Launcher->Version),
                       fileMembers(*m.Launcher));
  }
  if (!m.Archives.empty()) {
    out += "  \"archives\": [\n";
    for (size_t i = 0; i < m.Archives.size(); ++i) {
      const RFArchive& a = m.Archives[i];
      out += fmt::format(
          "    {{\"number\": {}, \"folder\": {}, \"size\": {}, \"sha256\": {}, \"active\": {}}}{}\n",
          a.Number, quoted(a.Folder), a.Size, quoted(a.SHA256), a.Active ? "true" : "false",
          i + 1 < m.Archives.size() ? "," : "");
    }
    out += "  ],\n";
  }
  if (m.ResourceFormat != 0) out += fmt::format("  \"resourceFormat\": {},\n", m.ResourceFormat);
  out += fmt::format("  \"format\": {},\n", m.Format);
  if (freshness != nullptr) {
    out += fmt::format("  \"sequence\": {},\n", freshness->Sequence);
    out += fmt::format("  \"expires\": {},\n", quoted(utcTimeText(freshness->Expires)));
    out += fmt::format("  \"channel\": {},\n", quoted(freshness->Channel));
  } else if (!channel.empty()) {
    out += fmt::format("  \"channel\": {},\n", quoted(channel));
  }
  if (next != nullptr) {
    out += fmt::format("  \"next\": {},\n", quoted(next->Manifest));
    out += fmt::format("  \"opens\": {},\n", quoted(utcTimeText(next->Opens)));
  }
  out += fmt::format("  \"gameVersion\": {},\n", quoted(m.GameVersion));
  out += fmt::format("  \"publishedUtc\": {},\n", quoted(m.PublishedUTC));
  if (!m.Mirrors.empty()) {
    std::string list;
    for (const std::string& url : m.Mirrors) list += (list.empty() ? "" : ", ") + quoted(url);
    out += fmt::format("  \"mirrors\": [{}],\n", list);
  }
  out += fmt::format("  \"exe\": {{{}}},\n", fileMembers(m.EXE));
  out += "  \"resources\": [";
  for (size_t i = 0; i < m.Resources.size(); ++i) {
    out += fmt::format("{}\n    {{{}}}", i == 0 ? "" : ",", fileMembers(m.Resources[i]));
  }
  out += m.Resources.empty() ? "]\n" : "\n  ]\n";
  out += "}\n";
  return out;
}

Result<Outcome> publishRelease(platform::FileSystem& fs, const Request& request) {
  if (trimSpace(request.GameVersion).empty()) return std::unexpected(Error("--version fehlt"));
  if (request.LauncherFile.empty() != request.LauncherVersion.empty()) {
    return std::unexpected(Error("--launcher und --launcher-version gehören zusammen"));
  }
  // Before anything is written: a refused mirror would only be found once every file is.
  for (const std::string& url : request.Mirrors) {
    LUM_TRY(validateBaseURL(url), "--mirror {}: {}", url);
  }
  ContentStore store(fs, request.OutFolder);
  LUM_TRY(store.prepare());

  // The base is read before anything is written: with the default base, the manifest
  // about to be replaced.
  Deltas deltas;
  deltas.Enabled = request.Deltas;
  if (request.Deltas) {
    LUM_ASSIGN_OR_RETURN(deltas.Base,
                         readBaseRelease(fs, request.BaseFolder.empty() ? request.OutFolder
                                                                        : request.BaseFolder),
                         "--base: {}");
  }

  Manifest manifest;
  manifest.Format = 1;
  manifest.GameVersion = request.GameVersion;
  manifest.PublishedUTC = request.PublishedUTC;
  manifest.Mirrors = request.Mirrors;
  if (!request.LauncherFile.empty()) {
    LUM_ASSIGN_OR_RETURN(ManifestFile file,
                         publishFile(fs, store, request.LauncherFile, deltas, Role::Launcher));
    LauncherRelease release;
    static_cast<ManifestFile&>(release) = file;
    release.CRC32 = 0;
    release.Version = request.LauncherVersion;
    manifest.Launcher = release;
  }
  LUM_ASSIGN_OR_RETURN(manifest.EXE,
                       publishFile(fs, store, request.ExeFile, deltas, Role::Program));
  manifest.EXE.CRC32 = 0;
  LUM_TRY(addResources(fs, store, request, deltas, manifest));

  LUM_TRY(validateChannelName(request.Channel), "--channel: {}");
  const std::string& channel = request.Channel;
  const std::string currentName = channelManifestName(channel);
  std::optional<Manifest> current;
  if (request.Opens) {
    LUM_ASSIGN_OR_RETURN(current, currentRelease(fs, request));
  }

  // With --opens the current release is signed again first (with the next sequence), so
  // that the next release's sequence lies above it.
  std::optional<Freshness> freshness, currentFreshness;
  if (!request.SignKeys.empty()) {
    LUM_ASSIGN_OR_RETURN(uint64_t before, publishedBefore(fs, request.OutFolder, channel));
    if (current) {
      currentFreshness = Freshness{before + 1, utcNow() + kDefaultValidity, channel};
      before += 1;
    }
    LUM_ASSIGN_OR_RETURN(freshness, freshnessAfter(request, before));
  }
  // An unsigned release names its channel unless it is stable's, byte for byte as before.
  const std::string_view unsignedChannel =
      channel == kDefaultChannel ? std::string_view() : std::string_view(channel);

  // What the launcher will read: decode it back and validate it with its own rules.
  const std::string text = manifestJSON(manifest, freshness ? &*freshness : nullptr, unsignedChannel);
  LUM_TRY(parseManifest(text), "Manifest würde vom Launcher abgelehnt: {}");
  Outcome outcome{std::move(manifest), currentName, store.filesWritten(), store.bytesWritten(),
                  freshness, ""};
  if (current) {
    const NextRelease next{nextManifestName(channel), *request.Opens};
    const std::string announcing = manifestJSON(
        *current, currentFreshness ? &*currentFreshness : nullptr, unsignedChannel, &next);
    LUM_TRY(parseManifest(announcing), "Manifest würde vom Launcher abgelehnt: {}");
    outcome.ManifestName = next.Manifest;
    LUM_ASSIGN_OR_RETURN(outcome.SignatureFile,
                         writeManifest(fs, request, next.Manifest, text, outcome.Signed ? &*outcome.Signed : nullptr));
    LUM_TRY(writeManifest(fs, request, currentName, announcing,
                          currentFreshness ? &*currentFreshness : nullptr));
  } else {
    LUM_ASSIGN_OR_RETURN(outcome.SignatureFile,
                         writeManifest(fs, request, currentName, text, outcome.Signed ? &*outcome.Signed : nullptr));
    // The current manifest names no next release now: one published ahead is opened (this
    // is it) or withdrawn.
    if (Result<void> gone = fs.removeFile(joinPath(request.OutFolder, nextManifestName(channel)));
        !gone && !isNotFound(gone.error())) {
      return std::unexpected(gone.error());
    }
  }
  if (channel != kDefaultChannel) LUM_TRY(listChannel(fs, request.OutFolder, channel));
  return outcome;
}

}  // namespace lum::publish
