// A small archive-set release for the tests of the set update: resources with their
// bytes, the archives that hold them, the manifest that describes them, and the archive
// files as an independent writer lays them out (tests/unit/archive/fixtures.h).
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "launcher/base/digest.h"
#include "launcher/base/hash.h"
#include "launcher/base/text.h"
#include "launcher/manifest/manifest.h"
#include "launcher/rf/catalog.h"
#include "launcher/rf/prepare.h"
#include "tests/support/sha256_hex.h"
#include "tests/unit/archive/fixtures.h"

namespace lum::test {


struct SetResource {
  uint32_t Archive = 0;
  std::string Path;  // logical path
  std::string Data;
};

struct SetRelease {
  std::vector<SetResource> Resources;
  std::vector<std::pair<uint32_t, bool>> Archives;  // number, active
  std::string Game = "game program, new";
  std::string Folder = "base";  // every archive's folder

  // The archive file `number` holds: its resources in index order.
  std::string archiveFile(uint32_t number) const {
    std::vector<Resource> entries;
    for (const SetResource& r : Resources) {
      if (r.Archive == number) entries.push_back({"Resource/" + r.Path, r.Data});
    }
    std::sort(entries.begin(), entries.end(), [](const Resource& a, const Resource& b) {
      return asciiLower(a.Path) < asciiLower(b.Path);
    });
    return bvr2Archive(entries);
  }

  static std::string remoteOf(const std::string& path) { return "files/" + path; }

  Manifest manifest() const {
    Manifest m;
    m.Format = 1;
    m.ResourceFormat = 1;
    m.GameVersion = "2.5.0";
    m.EXE.Remote = "Lumenfall.exe";
    m.EXE.Size = static_cast<int64_t>(Game.size());
    m.EXE.SHA256 = sha256Hex(Game);
    for (auto [number, active] : Archives) {
      std::string bytes = archiveFile(number);
      m.Archives.push_back(
          {number, Folder, static_cast<int64_t>(bytes.size()), sha256Hex(bytes), active});
    }
    for (const SetResource& r : Resources) {
      ManifestFile f;
      f.Archive = r.Archive;
      f.Physical = r.Path;
      f.CRC32 = crcOf(r.Data);
      f.Path = r.Path;
      f.Remote = remoteOf(r.Path);
      f.Size = static_cast<int64_t>(r.Data.size());
      f.SHA256 = sha256Hex(r.Data);
      m.Resources.push_back(f);
    }
    return m;
  }

  // The files the update server offers: server name → bytes.
  std::map<std::string, std::string> serverFiles() const {
    std::map<std::string, std::string> files{{"Lumenfall.exe", Game}};
    for (const SetResource& r : Resources) files[remoteOf(r.Path)] = r.Data;
    return files;
  }
};

// A download that writes the bytes a server would send for each resource, from
// `served` (server name → bytes), which must outlive it.
inline RebuildDownloads servedDownload(const std::map<std::string, std::string>& served) {
  RebuildDownloads downloads;
  downloads.Fetch = [&served](platform::File& file, const DownloadAhead::Job& job,
                              std::optional<size_t>) -> Result<uint32_t> {
    const std::string& bytes = served.at(job.Entry.Remote);
    LUM_TRY(file.writeAt(static_cast<uint64_t>(job.Offset), asBytes(bytes)));
    return crcOf(bytes);
  };
  return downloads;
}

}  // namespace lum::test
