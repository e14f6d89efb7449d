#include "launcher/selfupdate/self_files.h"

#include <memory>
#include <vector>

#include "launcher/archive/res_index.h"
#include "launcher/manifest/rules.h"

namespace lum::selfupdate {

Result<void> writeProgramSync(platform::FileSystem& fs, const std::string& path,
                              std::span<const std::byte> data) {
  // Permission bits apply only to a file being created: a left-over file of an earlier
  // run (perhaps without them) goes first.
  Result<void> removed = fs.removeFile(path);
  if (!removed && !isNotFound(removed.error())) return removed;
  return platform::writeFileDurably(fs, path, data, 0755);
}

// The span borrows the memory of `text`, which must outlive it.
std::span<const std::byte> bytesOf(std::string_view text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

Result<SelfFileHash> hashOf(platform::FileSystem& fs, const std::string& path) {
  LUM_ASSIGN_OR_RETURN(FileHash hash, hashFile(fs, path));
  return SelfFileHash{std::move(hash.Hex), hash.Size};
}

bool hashMatches(platform::FileSystem& fs, const std::string& path, std::string_view sha,
                 int64_t size) {
  Result<SelfFileHash> hash = hashOf(fs, path);
  return hash && sameSHA256(hash->SHA256, sha) && hash->Size == size;
}

}  // namespace lum::selfupdate
