#include "launcher/trust/keys.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "launcher/base/digest.h"
#include "launcher/base/settings.h"
#include "launcher/base/text.h"

namespace lum {

namespace {

constexpr std::string_view kPrivateKeyMark = "lum-ed25519-private-key";
constexpr std::string_view kPrivateKeyHeader = "lum-ed25519-private-key 1\n";

template <size_t N>
std::optional<std::array<uint8_t, N>> decodeHexExactly(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  std::optional<std::string> bytes = hexDecode(text);
  if (!bytes) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

// The text never appears in an error: a key pasted by mistake may be a secret, and errors
// end up on terminals and in build logs.
Result<PublicKey> parsePublicKey(std::string_view text) {
  if (text.find(kPrivateKeyMark) != std::string_view::npos) {
    // `$(cat KEYFILE)` drops the file's last line end: take the file with or without it.
    Result<KeySeed> seed = parsePrivateKeyFile(std::string(trimSpace(text)) + "\n");
    std::string hint = "; anzugeben ist der öffentliche Schlüssel, den lum keygen ausgegeben hat";
    if (seed) hint = "; der öffentliche Schlüssel dazu ist " + publicKeyText(ed25519PublicKey(*seed));
    return std::unexpected(Error(
        "ein privater Schlüssel (eine Datei von lum keygen) steht, wo ein öffentlicher "
        "hingehört: er wird nicht angenommen und nicht ausgegeben" + hint));
  }
  std::optional<PublicKey> key = decodeHexExactly<32>(text);
  if (!key) {
    return std::unexpected(errorf(
        "ungültiger öffentlicher Schlüssel: erwartet werden 64 Hex-Zeichen, angegeben sind {} Bytes",
        text.size()));
  }
  return *key;
}

std::string publicKeyText(const PublicKey& key) { return hexLower(key); }

std::string privateKeyFileText(const KeySeed& seed) {
  return std::string(kPrivateKeyHeader) + hexLower(seed) + "\n";
}

Result<KeySeed> parsePrivateKeyFile(std::string_view text) {
  std::optional<KeySeed> seed;
  if (text.starts_with(kPrivateKeyHeader) && text.ends_with("\n")) {
    text.remove_prefix(kPrivateKeyHeader.size());
    text.remove_suffix(1);
    seed = decodeHexExactly<32>(text);
  }
  if (!seed) return std::unexpected(Error("keine private Schlüsseldatei von lum keygen"));
  return *seed;
}

std::vector<PublicKey> builtInReleaseKeys() {
  std::vector<PublicKey> keys;
  for (const std::string& text : releaseKeyTexts()) {
    Result<PublicKey> key = parsePublicKey(text);
    if (!key) {
      // The build refuses such a setting. Dropping the key instead would let a build meant
      // to check its releases accept any of them.
      std::fprintf(stderr, "%s\n", key.error().text().c_str());
      std::abort();
    }
    keys.push_back(*key);
  }
  return keys;
}

}  // namespace lum
