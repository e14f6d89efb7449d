// The signature file of a release: the publisher's Ed25519 signatures of the exact bytes
// of one "manifest.json", stored on the server under a name derived from those bytes'
// SHA-256. A new manifest therefore never meets an old signature: its signature has a
// name of its own, written before the manifest is replaced.
//
// The file is text, lines ending in LF:
//   lum-signature 1
//   ed25519 <public key, 64 lower-case hex digits> <signature, 128 lower-case hex digits>
//   ... (one line per signing key, at least one, at most kMaxSignatures)
// Nothing else is allowed: no other spacing, no empty lines, no CR, at most
// kSignatureFileLimit bytes. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "launcher/trust/ed25519.h"

namespace lum {

inline constexpr int64_t kSignatureFileLimit = 4096;
inline constexpr size_t kMaxSignatures = 16;

struct ManifestSignature {
  PublicKey Key;
  SignatureBytes Signature;
};

// The signature file's name below the base URL: "signatures/<SHA-256 of the manifest's
// bytes, 64 lower-case hex digits>.sig".
std::string signatureFileName(std::string_view manifestBytes);

// The signatures of a file in the format above; an error that names the first fault.
Result<std::vector<ManifestSignature>> parseSignatureFile(std::string_view text);

std::string signatureFileText(const std::vector<ManifestSignature>& signatures);

}  // namespace lum
