// lum validate-manifest FILE: decodes and validates a manifest with exactly the launcher's
// rules. Prints "ok" when it is valid; otherwise the launcher's error text alone on one
// line on stderr, exit code 1.
#include <cstddef>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/manifest/decode.h"
#include "platform/files.h"
#include "tools/lum/commands.h"

namespace lum::cli {

int runValidateManifest(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) {
    fmt::print(stderr, "Aufruf: lum validate-manifest DATEI\n");
    return 2;
  }
  Result<std::string> content = platform::readFile(platform::realFileSystem(), arguments[0]);
  if (!content) {
    fmt::print(stderr, "{}\n", content.error().text());
    return 1;
  }
  Result<Manifest> manifest = parseManifest(*content);
  if (!manifest) {
    fmt::print(stderr, "{}\n", manifest.error().text());
    return 1;
  }
  fmt::print("ok\n");
  return 0;
}

}  // namespace lum::cli
