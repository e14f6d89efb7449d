// The check of a signed release: whether the "manifest.json" a server delivered carries
// the publisher's signature and is fresh, before anything of it is decoded or acted on.
//
// A build (or a `lum update --trust-key`) with keys accepts a manifest only when
// - its signature file (signature_file.h) can be fetched and is well formed,
// - one of its signatures is by a trusted key and matches the manifest's exact bytes,
// - its "channel" is the one the launcher follows,
// - its "sequence" is not lower than the highest of that channel this installation
//   accepted before, and
// - its "expires" has not passed (allowing kClockSkewAllowance).
// Each refusal is one German error line and changes nothing. With no keys the manifest is
// decoded and validated as it always was; only a "channel" it names (an unsigned release
// of another channel than stable carries one; none counts as stable) must be the one the
// launcher follows, so that a folder served at the wrong address is not installed.
//
// Runs on the check's worker thread; the signature source may block.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "launcher/manifest/manifest.h"
#include "launcher/trust/channel.h"
#include "launcher/trust/ed25519.h"
#include "launcher/trust/freshness.h"
#include "launcher/trust/signature_file.h"
#include "platform/files.h"

namespace lum {

// The most a "manifest.json" may hold, as fetched by an update check.
inline constexpr int64_t kManifestLimit = 33'554'432;

// The bytes of a server file by its name below the base URL, at most `limit` bytes.
using ReleaseFileSource = std::function<Result<std::string>(const std::string& name, int64_t limit)>;

// What a launcher trusts: the publisher's keys (none: releases are not checked) and the
// channel it follows.
struct ReleaseTrust {
  std::span<const PublicKey> Keys;
  std::string_view Channel = kDefaultChannel;
};

// Where an installation keeps the highest sequence it accepted per channel.
struct SequenceRecord {
  platform::FileSystem* Files = nullptr;
  std::string InstallationFolder;
  // False for a check in an installation this process cannot write: the record is read,
  // never raised.
  bool Raise = true;
};

// The signed part of a check: the signature file fetched from `source` and verified
// against `manifestBytes`, then the channel, sequence and expiry read from them and
// checked against the trust's channel, `highestAccepted` and `now`. Returns them for the
// accepted release; `signedBy`, when given, receives the trusted key whose signature
// matched.
Result<Freshness> verifyRelease(const ReleaseTrust& trust, std::string_view manifestBytes,
                                const ReleaseFileSource& source, uint64_t highestAccepted,
                                UtcTime now, PublicKey* signedBy = nullptr);

// The manifest an update check may act on: with no keys parseManifest(manifestBytes);
// with keys verifyRelease first (against the installation's record of the channel), then
// parseManifest, then the record of the channel raised to this release's sequence (where
// the record may be raised).
Result<Manifest> acceptManifest(const ReleaseTrust& trust, std::string_view manifestBytes,
                                const ReleaseFileSource& source, const SequenceRecord& record,
                                UtcTime now);

}  // namespace lum
