// Helpers of the Ed25519 tests: hex fixtures and the malleable form of a signature.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/base/digest.h"
#include "launcher/trust/ed25519.h"

namespace lum::test {

template <size_t N>
std::array<uint8_t, N> fromHex(std::string_view text) {
  std::optional<std::string> bytes = hexDecode(text);
  EXPECT_TRUE(bytes && bytes->size() == N) << text;
  std::array<uint8_t, N> out{};
  if (bytes && bytes->size() == N) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// The RFC 8032 key of its second test vector.
inline KeySeed vectorSeed() {
  return fromHex<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
}

// `signature` with the group order L added to its S half: it still satisfies the curve
// equation, but RFC 8032 requires S < L, so that no one can make a second valid signature
// of a release out of the first.
inline SignatureBytes malleableForm(const SignatureBytes& signature) {
  const std::array<uint8_t, 32> order =
      fromHex<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  SignatureBytes out = signature;
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {  // little-endian S + L
    const unsigned sum = out[32 + i] + order[i] + carry;
    out[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  return out;
}

// Distinct bytes for a seed (a quick generator, not random).
inline std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace lum::test
