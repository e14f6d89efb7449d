// The manifest records: the current release as the update server describes it in
// "manifest.json". Data only; decoding and validation live beside them. A manifest is
// owned by the run that fetched it and never changed after it was accepted; hash texts
// stay as published (consumers decode them with decodeHash32).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lum {

// A cheaper way to a file's bytes: a file on the server that the launcher turns into them
// (docs/patches.md). Empty `Remote`: none. The entry's own size and SHA-256 decide as
// always; launchers that do not know these members ignore them.
struct FileSource {
  std::string Remote;      // "file"
  int64_t Size = 0;        // "size": of the server file
  std::string SHA256;      // "sha256": of the server file
  std::string BaseSHA256;  // "base": a patch's base, the content it applies to
  int64_t BaseSize = 0;    // "baseSize"
};

// "patch" (from the previous release's file) and "compressed" (a zstd-compressed copy).
struct FileSources {
  FileSource Patch;
  FileSource Compressed;
};

// A FileSources shared by the copies of a file and never changed, or none. One pointer
// wide: a long list of resources pays no more for the members most files do not have.
class SharedSources {
 public:
  SharedSources() = default;
  explicit SharedSources(FileSources sources);
  SharedSources(const SharedSources& other) noexcept;
  SharedSources(SharedSources&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
  SharedSources& operator=(SharedSources other) noexcept {
    std::swap(node_, other.node_);
    return *this;
  }
  ~SharedSources() { reset(); }

  explicit operator bool() const { return node_ != nullptr; }
  const FileSources& operator*() const { return node_->Sources; }
  const FileSources* operator->() const { return &node_->Sources; }
  void reset() noexcept;

 private:
  struct Node {
    FileSources Sources;
    std::atomic<long> Holders{1};
  };
  Node* node_ = nullptr;
};

// One file of the release: "exe", an element of "resources", or the body of "launcher".
// (The two 32-bit members stand together, so that the record has no padding.)
struct ManifestFile {
  uint32_t Archive = 0;   // "archive": set number of the archive holding the resource
  uint32_t CRC32 = 0;     // "crc32": CRC-32 of the resource as published for a set
  std::string Physical;   // "physical": the resource's name inside an archive set
  std::string Path;       // "path": logical resource path
  std::string Remote;     // "file": the file's name on the server, below the base URL
  int64_t Size = 0;       // "size": exact length in bytes
  std::string SHA256;     // "sha256": 64 hex digits, any case, blanks around allowed
  // "patch" and "compressed"; none when the file has neither. The decoder replaces it
  // rather than writing into it, so copies made before keep what they had.
  SharedSources Sources;
};

// The "launcher" object: "version" beside the members of a ManifestFile, all on one
// level of the object (the file members are inherited so they read as release.Remote).
struct LauncherRelease : ManifestFile {
  std::string Version;  // "version"
};

// One element of "archives": an archive of the set.
struct RFArchive {
  uint32_t Number = 0;  // "number"
  std::string Folder;   // "folder"
  int64_t Size = 0;     // "size"
  std::string SHA256;   // "sha256": lower-case hex
  bool Active = false;  // "active"
};

struct Manifest {
  std::optional<LauncherRelease> Launcher;  // "launcher"; absent: no statement
  std::vector<RFArchive> Archives;          // "archives"; empty for a single archive
  int64_t ResourceFormat = 0;               // "resourceFormat": 0 single archive, 1 set
  int64_t Format = 0;                       // "format": must be 1
  std::string GameVersion;                  // "gameVersion"
  std::string PublishedUTC;                 // "publishedUtc": carried, never interpreted
  ManifestFile EXE;                         // "exe": the game program
  std::vector<ManifestFile> Resources;      // "resources", in the publisher's order
  // "mirrors": further base URLs that serve the release's files under the same names, in
  // the order they are tried after the host the manifest came from; empty: none.
  std::vector<std::string> Mirrors;
};

}  // namespace lum
