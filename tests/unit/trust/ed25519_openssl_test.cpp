// Ed25519 over Monocypher against OpenSSL's EVP Ed25519, an independent implementation:
// the same keys and signatures, each verifying the other's, the same refusals.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "launcher/trust/ed25519.h"
#include "tests/unit/trust/ed25519_fixtures.h"

namespace lum {
namespace {

// OpenSSL's side of the comparison.
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Ed25519 takes no separate digest, so the init call gets a null one and the whole message goes
// through a single EVP_DigestSign. `length` carries the buffer's size in and the written size out.
// A failing call marks the test as failed but does not stop it, and the buffer is returned as it
// stands.
SignatureBytes opensslSign(const KeySeed& seed, const std::string& message) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
           EVP_PKEY_free);
  Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  SignatureBytes signature{};
  size_t length = signature.size();
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &length,
                           reinterpret_cast<const uint8_t*>(message.data()), message.size()),
            1);
  return signature;
}

PublicKey opensslPublicKey(const KeySeed& seed) {
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
           EVP_PKEY_free);
  PublicKey out{};
  size_t length = out.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length), 1);
  return out;
}

// Only the init call is an expectation: the verdict is returned, because callers ask for refusals
// too. EVP_DigestVerify gives 1 for a valid signature; 0 and negative results both count as
// refused.
bool opensslVerify(const PublicKey& key, const std::string& message, const SignatureBytes& sig) {
  PKey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
            EVP_PKEY_free);
  Ctx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const uint8_t*>(message.data()), message.size()) == 1;
}

TEST(Ed25519OpenSSLTest, AgreesWithOpenSSLBothWays) {
  // Ed25519 hashes 64 bytes (R and the public key) ahead of the message when it forms the
  // challenge, so a message of 64 bytes fills one 128-byte SHA-512 block exactly, and 63 and 65
  // fall on either side of it.
  const size_t lengths[] = {0, 1, 63, 64, 65, 1000, 65536, 1 << 20};
  uint32_t round = 0;
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    // Rounds 1 to 8 seed the keys and 1001 to 1008 the messages, so every run uses the same bytes
    // and a failure can be repeated.
    ++round;
    KeySeed seed{};
    const std::string seedBytes = test::pattern(32, round);
    std::copy(seedBytes.begin(), seedBytes.end(), seed.begin());
    const std::string message = test::pattern(length, 1000 + round);

    const PublicKey key = ed25519PublicKey(seed);
    EXPECT_EQ(key, opensslPublicKey(seed));
    const SignatureBytes ours = ed25519Sign(seed, messageBytes(message));
    const SignatureBytes theirs = opensslSign(seed, message);
    EXPECT_EQ(ours, theirs);  // Ed25519 signatures are deterministic
    EXPECT_TRUE(opensslVerify(key, message, ours));
    EXPECT_TRUE(ed25519Verify(key, messageBytes(message), theirs));

    // Whatever one refuses, so does the other: a changed message, a changed signature, a
    // signature under another key.
    std::string changed = message;
    // An empty message has no byte to flip, so it grows by one instead. Otherwise the middle byte
    // changes: index 0 for length 1, index 32 for length 65.
    if (changed.empty()) {
      changed = "\n";
    } else {
      changed[length / 2] ^= 0x01;
    }
    EXPECT_FALSE(ed25519Verify(key, messageBytes(changed), ours));
    EXPECT_FALSE(opensslVerify(key, changed, ours));
    // The first and last byte of each half: R is bytes 0 to 31, S is 32 to 63. S is little-endian
    // and below 2^253, so setting 0x40 in byte 63 also lifts it above the group order.
    for (size_t at : {size_t{0}, size_t{31}, size_t{32}, size_t{63}}) {
      SignatureBytes bad = ours;
      bad[at] ^= 0x40;
      EXPECT_FALSE(ed25519Verify(key, messageBytes(message), bad)) << at;
      EXPECT_FALSE(opensslVerify(key, message, bad)) << at;
    }
    // One flipped seed bit is enough for another key: the seed is hashed first, and clamping
    // clears bits of the hash, not of the seed.
    KeySeed other = seed;
    other[0] ^= 1;
    EXPECT_FALSE(ed25519Verify(ed25519PublicKey(other), messageBytes(message), ours));
    EXPECT_FALSE(opensslVerify(opensslPublicKey(other), message, ours));
  }
}

TEST(Ed25519OpenSSLTest, OpenSSLRefusesTheMalleableFormToo) {
  const KeySeed seed = test::vectorSeed();
  const std::string message = "manifest";
  const SignatureBytes good = ed25519Sign(seed, messageBytes(message));
  const PublicKey key = ed25519PublicKey(seed);
  // Without this, the refusal below could come from a signature that was bad to begin with.
  ASSERT_TRUE(opensslVerify(key, message, good));
  EXPECT_FALSE(opensslVerify(key, message, test::malleableForm(good)));
}

}  // namespace
}  // namespace lum
