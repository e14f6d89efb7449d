// lum inspect ARCHIVE: the index of a resource archive, exactly as the launcher reads it.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/archive/res_index.h"
#include "platform/files.h"
#include "tools/lum/commands.h"

namespace lum::cli {

// Prints the format, then one tab-separated line per entry; a failed read leaves stdout empty and
// returns 1, a wrong call 2.
int runInspect(const std::vector<std::string>& arguments) {
  if (arguments.size() != 1) {
    fmt::print(stderr, "Aufruf: lum inspect ARCHIV\n");
    return 2;
  }
  Result<RESIndex> index = readRESIndex(platform::realFileSystem(), arguments[0]);
  if (!index) {
    fmt::print(stderr, "{}\n", index.error().text());
    return 1;
  }
  std::string out = fmt::format("format {}\n", index->Format);
  if (index->Format == kLegacyRESFormat) out += fmt::format("version {}\n", index->GameVersion);
  // Order supplies the sequence, Entries the data; at() throws if a listed path has no entry.
  for (const std::string& path : index->Order) {
    const RESEntry& e = index->Entries.at(path);
    out += fmt::format("{}\t{}\t{}\t{}\n", e.Path, e.Offset, e.Size, e.CRC32);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Flushing here lets a failure to write buffered output still reach the exit code.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace lum::cli
