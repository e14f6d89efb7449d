// The manifest records: the current release as the update server describes it in
// "manifest.json". Data only; decoding and validation live beside them. A manifest is
// owned by the run that fetched it and never changed after it was accepted; hash texts
// stay as published (consumers decode them with decodeHash32).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lum {

// One file of the release: "exe", an element of "resources", or the body of "launcher".
struct ManifestFile {
  uint32_t Archive = 0;   // "archive": set number of the archive holding the resource
  std::string Physical;   // "physical": the resource's name inside an archive set
  uint32_t CRC32 = 0;     // "crc32": CRC-32 of the resource as published for a set
  std::string Path;       // "path": logical resource path
  std::string Remote;     // "file": the file's name on the server, below the base URL
  int64_t Size = 0;       // "size": exact length in bytes
  std::string SHA256;     // "sha256": 64 hex digits, any case, blanks around allowed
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
};

}  // namespace lum
