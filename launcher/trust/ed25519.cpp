#include "launcher/trust/ed25519.h"

#include <monocypher-ed25519.h>
#include <monocypher.h>

namespace lum {

namespace {

// Monocypher's expanded secret key: the seed followed by the public key.
using ExpandedKey = std::array<uint8_t, 64>;

ExpandedKey expand(const KeySeed& seed, PublicKey& key) {
  ExpandedKey secret{};
  KeySeed copy = seed;  // the library wipes the seed it is given
  crypto_ed25519_key_pair(secret.data(), key.data(), copy.data());
  return secret;
}

}  // namespace

PublicKey ed25519PublicKey(const KeySeed& seed) {
  PublicKey key{};
  ExpandedKey secret = expand(seed, key);
  crypto_wipe(secret.data(), secret.size());
  return key;
}

SignatureBytes ed25519Sign(const KeySeed& seed, std::span<const uint8_t> message) {
  PublicKey key{};
  ExpandedKey secret = expand(seed, key);
  SignatureBytes signature{};
  crypto_ed25519_sign(signature.data(), secret.data(), message.data(), message.size());
  crypto_wipe(secret.data(), secret.size());
  return signature;
}

bool ed25519Verify(const PublicKey& key, std::span<const uint8_t> message,
                   const SignatureBytes& signature) {
  return crypto_ed25519_check(signature.data(), key.data(), message.data(), message.size()) == 0;
}

}  // namespace lum
