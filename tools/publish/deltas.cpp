/*
 * Builds the smaller downloads a release can offer beside a full file. The earlier manifest is
 * loaded first, the matching old file is looked up in it, and addSources then runs make up to
 * twice: with the old file as base for a patch, and with an empty base for a compressed copy. Both
 * attempts use the same scratch path, so the first must be adopted or removed before the second
 * starts. The manifest entry is changed only at the very end, so an error on the way leaves it as
 * it was.
 */
#include "tools/publish/deltas.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "launcher/base/hash.h"
#include "launcher/archive/res_index.h"
#include "launcher/base/path.h"
#include "launcher/manifest/decode.h"
#include "launcher/manifest/rules.h"
#include "launcher/trust/release_check.h"
#include "launcher/patch/make.h"

namespace lum::publish {
namespace {

// Reading a whole file through the patch library's byte source.
struct Opened {
  // Input.Read keeps a plain pointer to this file, so Input may be used only while File is alive.
  // Moving an Opened is fine, as the file object itself stays where it is.
  std::unique_ptr<platform::File> File;
  patch::Input Input;
};

Result<Opened> openInput(platform::FileSystem& fs, const std::string& path) {
  Opened o;
  LUM_ASSIGN_OR_RETURN(o.File, fs.open(path, platform::OpenMode::Read));
  LUM_ASSIGN_OR_RETURN(o.Input.Size, o.File->size());
  platform::File* file = o.File.get();
  o.Input.Read = [file, path](uint64_t offset, std::span<std::byte> out) -> Result<void> {
    // readAt may deliver less than asked. If 10 bytes are wanted at offset 100 and 6 arrive, the
    // next round asks for 4 at 106.
    while (!out.empty()) {
      LUM_ASSIGN_OR_RETURN(const size_t n, file->readAt(offset, out));
      // Zero bytes while some are still wanted means the file ended early; without this exit the
      // loop would never finish.
      if (n == 0) return std::unexpected(errorf("{}: hat sich während der Veröffentlichung geändert", path));
      out = out.subspan(n);
      offset += n;
    }
    return ok();
  };
  return o;
}

patch::MakeOptions optionsFor(int level) {
  patch::MakeOptions options;
  options.Level = level;
  // Each worker holds up to about 200 MiB; four keep a publisher's machine usable.
  options.Workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  return options;
}

// Makes the patch from `base` to `target` into `scratch` and keeps it as a server file
// when it is at most `keepBelow` bytes long; no value when it is longer, or when the base
// turned out not to be the file with `baseSHA256`.
Result<std::optional<FileSource>> make(platform::FileSystem& fs, const patch::Input& base,
                                       const patch::Input& target, int level,
                                       const std::string& baseSHA256, double keepBelow,
                                       const std::string& scratch, const Adopt& adopt) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> out,
                       fs.open(scratch, platform::OpenMode::CreateTruncate, 0644));
  Result<patch::Made> made = patch::makePatch(base, target, *out, optionsFor(level));
  if (made) {
    // Sync and close errors are folded into `made`, so one cleanup below removes the scratch file
    // for all of them.
    if (Result<void> synced = out->sync(); !synced) made = std::unexpected(synced.error());
  }
  // Closes after a failure too, but keeps the earlier error if there is one.
  if (Result<void> closed = out->close(); made && !closed) made = std::unexpected(closed.error());
  if (!made || static_cast<double>(made->Length) > keepBelow ||
      (!baseSHA256.empty() && !sameSHA256(hexLower(made->BaseSHA256), baseSHA256))) {
    (void)fs.removeFile(scratch);
    // A real failure stops the publishing; a result that is too long or has the wrong base only
    // means no file.
    if (!made) return std::unexpected(made.error());
    return std::nullopt;
  }
  // Hash and size describe the finished patch, not the target, and are taken before adopt moves
  // the file away.
  LUM_ASSIGN_OR_RETURN(const FileHash hash, hashFile(fs, scratch));
  FileSource source;
  LUM_ASSIGN_OR_RETURN(source.Remote, adopt(scratch, hash.Hex, hash.Size));
  source.Size = hash.Size;
  source.SHA256 = hash.Hex;
  return source;
}

}  // namespace

Result<std::optional<BaseRelease>> readBaseRelease(platform::FileSystem& fs,
                                                   const std::string& folder) {
  const std::string path = joinPath(folder, "manifest.json");
  Result<std::string> text = platform::readFile(fs, path, kManifestLimit + 1);
  // Only a missing manifest counts as having no base. Other read errors are passed on, so patches
  // are not dropped silently.
  if (!text && isNotFound(text.error())) return std::nullopt;
  if (!text) return std::unexpected(text.error());
  LUM_ASSIGN_OR_RETURN(Manifest release, parseManifest(*text), "{}: {}", path);
  return BaseRelease{std::move(release), folder};
}

// The result points into `base` and is valid only as long as that is neither destroyed nor
// changed; null means there is no predecessor.
const ManifestFile* previousOf(const BaseRelease& base, Role role, const ManifestFile& file) {
  switch (role) {
    case Role::Program: return &base.Release.EXE;
    case Role::Launcher: return base.Release.Launcher ? &*base.Release.Launcher : nullptr;
    case Role::Resource: break;
  }
  const auto& old = base.Release.Resources;
  auto found = std::find_if(old.begin(), old.end(),
                            [&](const ManifestFile& r) { return r.Path == file.Path; });
  // In an archive set a resource that moved to another archive keeps its physical name.
  if (found == old.end() && !file.Physical.empty()) {
    // For example, "a/x.dat" moved to "b/x.dat" is found by its physical name "x.dat". An empty
    // name must not get here, since it would match the first resource without one.
    found = std::find_if(old.begin(), old.end(),
                         [&](const ManifestFile& r) { return r.Physical == file.Physical; });
  }
  return found == old.end() ? nullptr : &*found;
}

Result<void> addSources(platform::FileSystem& fs, const std::string& path, ManifestFile& file,
                        const BaseRelease* base, const ManifestFile* previous,
                        const std::string& scratch, const Adopt& adopt) {
  FileSources sources;
  LUM_ASSIGN_OR_RETURN(Opened target, openInput(fs, path));
  if (base != nullptr && previous != nullptr && !sameSHA256(previous->SHA256, file.SHA256) &&
      validateRemotePath(previous->Remote)) {
    // The size is compared first because it is cheap; a file of equal size but other content is
    // caught in make through the hash.
    Result<Opened> old = openInput(fs, joinPath(base->Folder, previous->Remote));
    if (old && static_cast<int64_t>(old->Input.Size) == previous->Size) {
      // The limit is one byte below the full size: for 1000 bytes, a patch of 999 is kept and one
      // of 1000 is not.
      LUM_ASSIGN_OR_RETURN(std::optional<FileSource> made,
                           make(fs, old->Input, target.Input, 3, previous->SHA256,
                                static_cast<double>(file.Size) - 1, scratch, adopt));
      if (made) {
        made->BaseSHA256 = *normalizeHash(previous->SHA256);
        made->BaseSize = previous->Size;
        sources.Patch = std::move(*made);
      }
    } else if (!old && !isNotFound(old.error())) {
      // A missing old file or one of another size just gives no patch, but any other error in
      // opening it ends the call.
      return std::unexpected(old.error());
    }
  }
  LUM_ASSIGN_OR_RETURN(const bool worth, patch::worthCompressing(target.Input, kCompressedSaving));
  if (worth) {
    // With no base there is nothing to compare, so the empty hash passed below switches off the
    // base check in make.
    const patch::Input none;
    // A yes from worthCompressing is not final: the real length is measured too. With a saving of
    // 3 percent, 1000 bytes must shrink to about 970.
    LUM_ASSIGN_OR_RETURN(std::optional<FileSource> made,
                         make(fs, none, target.Input, patch::kCompressedLevel, "",
                              static_cast<double>(file.Size) * (1 - kCompressedSaving / 100),
                              scratch, adopt));
    if (made) sources.Compressed = std::move(*made);
  }
  // An empty Remote marks a source that was not made; with neither, `file.Sources` is left
  // untouched.
  if (!sources.Patch.Remote.empty() || !sources.Compressed.Remote.empty()) {
    file.Sources = SharedSources(std::move(sources));
  }
  return ok();
}

}  // namespace lum::publish
