// lum verify-archive ARCHIVE MANIFEST: the check the launcher runs on every BVR2 archive it
// builds, before installing it: exactly the manifest's resources, each with its size,
// SHA-256 and a matching stored CRC-32. Prints "ok"; otherwise the launcher's error text
// alone on one line on stderr, exit code 1 (also for a manifest that fails its rules).
#include <cstddef>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/archive/verify.h"
#include "launcher/manifest/decode.h"
#include "platform/files.h"
#include "tools/lum/commands.h"

namespace lum::cli {
namespace {

Result<void> verifyArchive(platform::FileSystem& fs, const std::string& archive,
                           const std::string& manifestPath) {
  LUM_ASSIGN_OR_RETURN(std::string content, platform::readFile(fs, manifestPath));
  LUM_ASSIGN_OR_RETURN(Manifest manifest, parseManifest(content));
  return verifyBVR2AgainstManifest(fs, archive, manifest);
}

}  // namespace

int runVerifyArchive(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) {
    fmt::print(stderr, "Aufruf: lum verify-archive ARCHIV MANIFEST\n");
    return 2;
  }
  if (Result<void> r = verifyArchive(platform::realFileSystem(), arguments[0], arguments[1]); !r) {
    fmt::print(stderr, "{}\n", r.error().text());
    return 1;
  }
  fmt::print("ok\n");
  return 0;
}

}  // namespace lum::cli
