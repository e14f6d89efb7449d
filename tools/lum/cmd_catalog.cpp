// lum catalog FILE: reads and validates an archive-set catalog the way the launcher does
// and prints it back as the launcher would write it, so publishers can check a catalog
// and compare it byte for byte with their own.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/rf/catalog.h"
#include "platform/files.h"
#include "tools/lum/commands.h"

namespace lum::cli {

int runCatalog(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) {
    fmt::print(stderr, "Aufruf: lum catalog DATEI\n");
    return 2;
  }
  Result<RFCatalog> catalog = readRFCatalog(platform::realFileSystem(), arguments[0]);
  if (!catalog) {
    fmt::print(stderr, "{}\n", catalog.error().text());
    return 1;
  }
  std::string text = rfRuntimeCatalog(catalog->Archives, catalog->Sources);
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
      std::fflush(stdout) != 0) {
    return 1;
  }
  return 0;
}

}  // namespace lum::cli
