// The text forms of release keys: a public key as 64 hexadecimal digits (the form of the
// build setting LUM_RELEASE_KEYS, of `--trust-key` and of `lum keygen`'s output), and the
// private key file `lum keygen` writes. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "launcher/trust/ed25519.h"

namespace lum {

// Exactly 64 hexadecimal digits, either case.
Result<PublicKey> parsePublicKey(std::string_view text);
std::string publicKeyText(const PublicKey& key);

// The private key file: the line "lum-ed25519-private-key 1", then the seed as 64
// lower-case hexadecimal digits on a line of its own.
std::string privateKeyFileText(const KeySeed& seed);
Result<KeySeed> parsePrivateKeyFile(std::string_view text);

// The keys this build trusts (the build setting LUM_RELEASE_KEYS); empty when it has none,
// and then releases are not checked at all.
std::vector<PublicKey> builtInReleaseKeys();

}  // namespace lum
