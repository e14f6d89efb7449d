// Ed25519 signatures (RFC 8032, with SHA-512) over Monocypher, the same code on every
// platform. Pure functions of their arguments; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace lum {

using PublicKey = std::array<uint8_t, 32>;
// The 32-byte secret from which the key pair is derived (RFC 8032's "private key").
using KeySeed = std::array<uint8_t, 32>;
using SignatureBytes = std::array<uint8_t, 64>;

PublicKey ed25519PublicKey(const KeySeed& seed);

SignatureBytes ed25519Sign(const KeySeed& seed, std::span<const uint8_t> message);

// True when `signature` is `key`'s signature of exactly `message`.
bool ed25519Verify(const PublicKey& key, std::span<const uint8_t> message,
                   const SignatureBytes& signature);

inline std::span<const uint8_t> messageBytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace lum
