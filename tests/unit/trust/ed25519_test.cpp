// Ed25519 over Monocypher on every platform: the RFC 8032 test vectors and the refusal of
// a signature's malleable form.
#include <gtest/gtest.h>

#include <string>

#include "launcher/base/digest.h"
#include "launcher/trust/ed25519.h"
#include "tests/unit/trust/ed25519_fixtures.h"

namespace lum {
namespace {

using test::fromHex;

// Text that does not decode becomes "?", a message the vector's signature does not match, so a
// typing error in the table shows up as a failed expectation.
std::string hexBytes(std::string_view text) { return hexDecode(text).value_or("?"); }

TEST(Ed25519Test, Rfc8032Vectors) {
  struct Vector {
    const char* Seed;
    const char* Key;
    // Holds the raw bytes, already decoded, unlike the hex text of the other members; the first
    // vector's message is empty.
    std::string Message;
    const char* Signature;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", hexBytes("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", hexBytes("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.Seed);
    const KeySeed seed = fromHex<32>(v.Seed);
    const PublicKey key = fromHex<32>(v.Key);
    const SignatureBytes signature = fromHex<64>(v.Signature);
    // Key and signature can be compared byte for byte because Ed25519 draws no random number: the
    // nonce is derived from the seed and the message.
    EXPECT_EQ(ed25519PublicKey(seed), key);
    EXPECT_EQ(ed25519Sign(seed, messageBytes(v.Message)), signature);
    EXPECT_TRUE(ed25519Verify(key, messageBytes(v.Message), signature));
    // Appending a byte, rather than flipping one, also works for the empty message.
    EXPECT_FALSE(ed25519Verify(key, messageBytes(v.Message + "x"), signature));
  }
}

TEST(Ed25519Test, RefusesTheMalleableFormOfASignature) {
  const KeySeed seed = test::vectorSeed();
  const std::string message = "manifest";
  const SignatureBytes good = ed25519Sign(seed, messageBytes(message));
  const PublicKey key = ed25519PublicKey(seed);
  // Shows that the signature is good before it is altered. The altered one keeps R, and its S + L
  // still fits 32 bytes, since both terms are below 2^253; what is left to refuse it is the range
  // check on S.
  ASSERT_TRUE(ed25519Verify(key, messageBytes(message), good));
  EXPECT_FALSE(ed25519Verify(key, messageBytes(message), test::malleableForm(good)));
}

}  // namespace
}  // namespace lum
