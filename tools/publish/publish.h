// Building a release folder that any static HTTPS server can serve: "manifest.json" and
// every file it names, stored under its SHA-256 ("files/ab/abcd…"), so that a cache may
// keep a file for ever and two releases can share one folder.
//
// A single-archive release makes every file below the resource folder a resource (its
// logical path is its relative path with "/"). An archive-set release makes one archive
// per top-level folder, numbered from 1 in byte order of the folder names; each archive's
// size and SHA-256 are those of the BVR2 file the launcher builds from its resources.
//
// The same input always gives the same bytes (a signed release differs in its sequence and
// expiry). The manifest is written last, and only after it has passed the launcher's own
// decoding and validation, so that a server serving the folder never offers a manifest
// whose files are missing. A signed release's signature file comes just before it, under a
// name derived from the manifest's bytes, so that no client meets a manifest without its
// signature, nor one with another manifest's. Runs on the calling
// thread; errors are values (German texts naming the file concerned).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "launcher/trust/channel.h"
#include "launcher/trust/channel_next.h"
#include "launcher/trust/ed25519.h"
#include "launcher/trust/freshness.h"
#include "platform/files.h"

namespace lum::publish {

struct Request {
  std::string ExeFile;          // the game program
  std::string ResourcesFolder;  // the game's resources
  std::string GameVersion;
  std::string OutFolder;        // created when missing; existing files of other releases stay
  bool ArchiveSet = false;
  std::string LauncherFile;     // empty: the manifest says nothing about the launcher
  std::string LauncherVersion;
  std::string PublishedUTC;     // carried as it is; empty by default, so output repeats
  // Further base URLs serving the same files (the manifest's "mirrors"), in the order
  // launchers try them; each one an https:// URL without credentials whose path ends in "/".
  std::vector<std::string> Mirrors;
  // Signing: every key signs the manifest's exact bytes (several while a key is rotated).
  // Empty: an unsigned release, byte for byte as before.
  std::vector<KeySeed> SignKeys;
  // The channel the release is published for; launchers following another refuse it. All
  // channels share the folder and its "files/"; each has its own manifest
  // (channelManifestName), and every channel but stable is listed in kChannelListName.
  std::string Channel = std::string(kDefaultChannel);
  // Set: the release is the channel's next one, published ahead of this time. Its files and
  // its manifest (nextManifestName) go beside the current release, whose manifest is written
  // again naming it (channel_next.h), signed with the next sequence but one. Publishing
  // the channel without it later makes that release current, or another one, and withdraws
  // the next one either way.
  std::optional<UtcTime> Opens;
  // A signed release's sequence; absent: one more than the highest published into OutFolder
  // before (kPublishedSequenceFile, and the manifest there; 1 when there is neither). It
  // must exceed that one, or launchers refuse the release, and may be at most
  // kMaxChosenSequence, so that later releases still find greater ones.
  std::optional<uint64_t> Sequence;
  // A signed release's expiry; absent: kDefaultValidity from now.
  std::optional<UtcTime> Expires;
  // Patches from the release that BaseFolder serves (empty: the one OutFolder serves) and
  // compressed copies, named by "patch" and "compressed" (docs/patches.md). Off: the
  // release names neither, byte for byte as before.
  bool Deltas = false;
  std::string BaseFolder;
};

// How long a signed release stays valid unless the publisher says otherwise.
inline constexpr std::chrono::days kDefaultValidity{30};

// The highest sequence a publisher may choose: half the range, so that counting on from
// any sequence chosen never runs out.
inline constexpr uint64_t kMaxChosenSequence = uint64_t{1} << 62;

// The record of a release folder, per channel, of the highest sequence signed into it (the
// form of LUM.sequence). An unsigned release replaces manifest.json but leaves it, so the
// next signed release never falls below one that launchers accepted.
inline constexpr std::string_view kPublishedSequenceFile = "published.sequence";

struct Outcome {
  Manifest Release;
  std::string ManifestName;  // below OutFolder
  int64_t FilesWritten = 0;  // server files written now (the others were there already)
  int64_t BytesWritten = 0;
  std::optional<Freshness> Signed;  // a signed release's sequence and expiry
  std::string SignatureFile;        // its signature file, below OutFolder
};

Result<Outcome> publishRelease(platform::FileSystem& fs, const Request& request);

// The manifest document as publishRelease writes it: members in a fixed order, hashes in
// lower case, members that are zero or empty left out where the launcher's reader allows;
// a signed release's "sequence", "expires" and "channel" after "format".
// `channel`, when not empty, is written for an unsigned release too (a signed one names its
// own); `next`, when given, is the next release the manifest names.
std::string manifestJSON(const Manifest& manifest, const Freshness* freshness = nullptr,
                         std::string_view channel = {}, const NextRelease* next = nullptr);

// The server name of content with this SHA-256 (64 lower-case hex digits).
std::string contentName(const std::string& sha256);

}  // namespace lum::publish
