// lum keygen --out FILE: makes an Ed25519 key pair for signing releases. Writes the private
// key to FILE (created, never overwritten, readable by its owner only) and prints the public
// key on stdout as 64 hex digits, the form of the build setting LUM_RELEASE_KEYS and of
// --trust-key. Errors alone on one line on stderr, exit code 1; a wrong call, exit code 2.
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/trust/keys.h"
#include "platform/files.h"
#include "platform/random.h"
#include "tools/lum/commands.h"

namespace lum::cli {

namespace {

Result<PublicKey> makeKey(const std::string& out) {
  KeySeed seed{};
  LUM_TRY(platform::cryptoRandom(std::as_writable_bytes(std::span(seed))));
  const std::string text = privateKeyFileText(seed);
  platform::FileSystem& fs = platform::realFileSystem();
  // The platform's error names the file already.
  Result<std::unique_ptr<platform::File>> opened =
      fs.open(out, platform::OpenMode::CreatePrivate, 0600);
  if (!opened && isAlreadyExists(opened.error())) {
    return std::unexpected(
        wrap("{} besteht bereits; ein vorhandener Schlüssel wird nie überschrieben", out,
             opened.error()));
  }
  LUM_TRY(opened);
  std::unique_ptr<platform::File> file = std::move(*opened);
  auto write = [&]() -> Result<void> {
    LUM_TRY(file->writeAt(0, std::as_bytes(std::span(text))));
    LUM_TRY(file->sync());
    return file->close();
  };
  if (Result<void> written = write(); !written) {
    (void)fs.removeFile(out);  // half a key is no key
    return std::unexpected(wrap("{}: {}", out, written.error()));
  }
  return ed25519PublicKey(seed);
}

}  // namespace

int runKeygen(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2 || arguments[0] != "--out") {
    fmt::print(stderr, "Aufruf: lum keygen --out DATEI\n");
    return 2;
  }
  Result<PublicKey> key = makeKey(arguments[1]);
  if (!key) {
    fmt::print(stderr, "{}\n", key.error().text());
    return 1;
  }
  fmt::print("{}\n", publicKeyText(*key));
  return 0;
}

}  // namespace lum::cli
