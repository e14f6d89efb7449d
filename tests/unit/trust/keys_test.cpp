// The key texts: a public key in its one form, and a private key given where a public one
// belongs refused without its secret ever appearing in the error.
#include <gtest/gtest.h>

#include <string>

#include "launcher/trust/keys.h"

namespace lum {
namespace {

// Feeds parsePublicKey with valid and mistaken key texts and compares the whole error text. One
// seed yields the private key file, the secret cut out of it and the matching public key. That way
// the test knows which key an error may name and which it must hold back.
KeySeed seedOf(uint8_t n) {
  KeySeed s{};
  s.fill(n);
  return s;
}

TEST(KeysTest, APublicKeyTextNeverEchoesWhatWasGiven) {
  const KeySeed seed = seedOf(0x5a);
  const std::string file = privateKeyFileText(seed);
  // The 64 characters after the first line feed are the secret; the line before them is the header
  // that the damaged-file case writes out by hand.
  const std::string secret = file.substr(file.find('\n') + 1, 64);
  const std::string pub = publicKeyText(ed25519PublicKey(seed));
  std::string upper = pub;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* Name;
    std::string Text;
    std::string Error;  // empty: accepted as `pub`
  };
  const std::string privateHere =
      "ein privater Schlüssel (eine Datei von lum keygen) steht, wo ein öffentlicher hingehört: "
      "er wird nicht angenommen und nicht ausgegeben; ";
  // A shell's command substitution drops the final line feed, hence the file without its last
  // byte. The byte count in an error covers the whole text: 64 + 1 + 64 = 129 for two keys with a
  // blank between them.
  const Case cases[] = {
      {"the public key", pub, ""},
      {"in upper case", upper, ""},
      {"the key file as $(cat) gives it", file.substr(0, file.size() - 1),
       privateHere + "der öffentliche Schlüssel dazu ist " + pub},
      {"the key file whole", file, privateHere + "der öffentliche Schlüssel dazu ist " + pub},
      {"a damaged key file", "lum-ed25519-private-key 1\n" + secret.substr(0, 60),
       privateHere + "anzugeben ist der öffentliche Schlüssel, den lum keygen ausgegeben hat"},
      {"too short", secret.substr(0, 63),
       "ungültiger öffentlicher Schlüssel: erwartet werden 64 Hex-Zeichen, angegeben sind 63 Bytes"},
      {"a key and more", pub + " " + secret,
       "ungültiger öffentlicher Schlüssel: erwartet werden 64 Hex-Zeichen, angegeben sind 129 Bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<PublicKey> key = parsePublicKey(c.Text);
    if (c.Error.empty()) {
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(publicKeyText(*key), pub);
      continue;
    }
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), c.Error);
    // Searching for the first 16 characters also catches an error that quotes only the start of
    // the secret.
    EXPECT_EQ(key.error().text().find(secret.substr(0, 16)), std::string::npos);
  }
}

}  // namespace
}  // namespace lum
