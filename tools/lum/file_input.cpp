/*
 * Reads a file of unknown size into one string, block by block until the end.
 */
#include <memory>
#include <vector>

#include "tools/lum/commands.h"

namespace lum::cli {

Result<std::string> readWholeFile(platform::FileSystem& fs, const std::string& path) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::Read));
  std::string content;
  std::vector<std::byte> block(1 << 20);
  while (true) {
    // The number of bytes gathered so far is the next offset, so short reads leave no gap.
    LUM_ASSIGN_OR_RETURN(size_t n, file->readAt(content.size(), block));
    if (n == 0) break;
    content.append(reinterpret_cast<const char*>(block.data()), n);
  }
  return content;
}

}  // namespace lum::cli
