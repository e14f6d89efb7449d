/*
 * Decides whether a manifest's bytes may be used, stopping at the first step that fails. With
 * trusted keys the stored sequence is read, the signature file fetched and matched, and the
 * freshness members checked; only bytes that pass are parsed, and the stored sequence is raised
 * last. Without keys the bytes are parsed at once and just their channel is compared, so neither
 * the file source nor the record is touched.
 */
#include "launcher/trust/release_check.h"

#include <algorithm>

#include "launcher/manifest/decode.h"
#include "launcher/trust/sequence_record.h"

namespace lum {

namespace {

// Returns the first trusted key whose signature matches. Signatures by unknown keys are passed
// over, and a trusted one that fails does not end the search: with signatures by an unknown key,
// by A (no match) and by B (match), the result is B.
Result<PublicKey> checkSignatures(std::span<const PublicKey> keys, std::string_view manifestBytes,
                                  const std::vector<ManifestSignature>& signatures) {
  bool trustedKeySeen = false;
  for (const ManifestSignature& s : signatures) {
    if (std::find(keys.begin(), keys.end(), s.Key) == keys.end()) continue;
    trustedKeySeen = true;
    if (ed25519Verify(s.Key, messageBytes(manifestBytes), s.Signature)) return s.Key;
  }
  if (!trustedKeySeen) {
    return std::unexpected(Error("Release ist mit keinem vertrauenswürdigen Schlüssel signiert"));
  }
  return std::unexpected(Error("Release-Signatur passt nicht zu diesem manifest.json"));
}

// An unsigned manifest carries its channel only as a guard against a folder served at the
// wrong address (no key vouches for it): one that names none is the stable channel's.
Result<void> checkUnsignedChannel(std::string_view manifestBytes, std::string_view channel) {
  constexpr std::string_view kNames[] = {"channel"};
  LUM_ASSIGN_OR_RETURN(const std::vector<TopLevelMember> members,
                       readTopLevelMembers(manifestBytes, kNames));
  std::string named(kDefaultChannel);
  for (const TopLevelMember& m : members) {
    if (m.Kind == TopLevelMember::Type::Text) named = m.Text;
  }
  return checkChannel(named, channel);
}

}  // namespace

Result<Freshness> verifyRelease(const ReleaseTrust& trust, std::string_view manifestBytes,
                                const ReleaseFileSource& source, uint64_t highestAccepted,
                                UtcTime now, PublicKey* signedBy) {
  LUM_ASSIGN_OR_RETURN(const std::string file,
                       source(signatureFileName(manifestBytes), kSignatureFileLimit),
                       "Release-Signatur nicht abrufbar: {}");
  LUM_ASSIGN_OR_RETURN(const std::vector<ManifestSignature> signatures, parseSignatureFile(file),
                       "Release-Signatur ist ungültig: {}");
  LUM_ASSIGN_OR_RETURN(const PublicKey key,
                       checkSignatures(trust.Keys, manifestBytes, signatures));
  // Read only after a signature matched these same bytes, so the values are covered by it.
  LUM_ASSIGN_OR_RETURN(const Freshness freshness, readFreshness(manifestBytes),
                       "signiertes Manifest ohne gültige Frische-Angaben: {}");
  LUM_TRY(checkFreshness(freshness, trust.Channel, highestAccepted, now));
  // Set after the last check, so a refused release leaves the caller's key as it was.
  if (signedBy != nullptr) *signedBy = key;
  return freshness;
}

Result<Manifest> acceptManifest(const ReleaseTrust& trust, std::string_view manifestBytes,
                                const ReleaseFileSource& source, const SequenceRecord& record,
                                UtcTime now) {
  if (trust.Keys.empty()) {
    LUM_ASSIGN_OR_RETURN(Manifest manifest, parseManifest(manifestBytes));
    LUM_TRY(checkUnsignedChannel(manifestBytes, trust.Channel));
    return manifest;
  }
  // From here on record.Files must not be null.
  platform::FileSystem& fs = *record.Files;
  const std::string& folder = record.InstallationFolder;
  LUM_ASSIGN_OR_RETURN(const uint64_t highest, readAcceptedSequence(fs, folder, trust.Channel));
  LUM_ASSIGN_OR_RETURN(const Freshness release,
                       verifyRelease(trust, manifestBytes, source, highest, now));
  // Parsed before the record is raised, so a signed manifest that fails to parse leaves the stored
  // sequence unchanged.
  LUM_ASSIGN_OR_RETURN(Manifest manifest, parseManifest(manifestBytes));
  // With 42 recorded, release 42 passes again without a write, while 43 is stored. If that write
  // fails, the caller gets the error instead of the manifest.
  if (release.Sequence > highest && record.Raise) {
    LUM_TRY(recordAcceptedSequence(fs, folder, trust.Channel, release.Sequence));
  }
  return manifest;
}

}  // namespace lum
