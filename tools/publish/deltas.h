// The patches and compressed copies of a release (docs/patches.md): for each file, a
// patch from the base release's file of the same role when the bytes changed, and a
// zstd-compressed copy where it saves at least kCompressedSaving. Both are stored like
// every server file, by content, before the manifest names them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "platform/files.h"

namespace lum::publish {

// A compressed copy is kept when it is at least this many percent smaller than the file.
inline constexpr double kCompressedSaving = 3.0;

// The release a folder serves, to make patches from: its manifest and where its files
// are. No value when the folder has no "manifest.json".
struct BaseRelease {
  Manifest Release;
  std::string Folder;
};
Result<std::optional<BaseRelease>> readBaseRelease(platform::FileSystem& fs,
                                                   const std::string& folder);

// The base release's file that `file` follows: the same logical path for a resource (in
// an archive set, else the same physical name: it moved to another archive), the game
// program for the game program, the launcher for the launcher.
enum class Role { Program, Launcher, Resource };
const ManifestFile* previousOf(const BaseRelease& base, Role role, const ManifestFile& file);

// Takes a finished file written below the release folder and makes it a server file:
// its server name, the file moved there (or dropped when that content is stored already).
using Adopt = std::function<Result<std::string>(const std::string& made, const std::string& sha256,
                                                int64_t size)>;

// Adds "patch" (from `previous`, a file of `base`, when given and different) and
// "compressed" to `file`, whose bytes are at `path`. `scratch` is a free name below the
// release folder for the files being made. A base file that is missing or not the one the
// base manifest names gives no patch.
Result<void> addSources(platform::FileSystem& fs, const std::string& path, ManifestFile& file,
                        const BaseRelease* base, const ManifestFile* previous,
                        const std::string& scratch, const Adopt& adopt);

}  // namespace lum::publish
