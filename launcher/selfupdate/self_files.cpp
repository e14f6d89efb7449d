/*
 * Reads, writes and hashes files through the given FileSystem. Both public reads go through
 * readUpTo, which opens and closes the file around the block loop of readInto; they differ only in
 * the limit they pass. hashMatches builds on hashOf and folds its errors into false.
 */
#include "launcher/selfupdate/self_files.h"

#include "launcher/rf/paths.h"

#include <memory>
#include <vector>

#include "launcher/archive/res_index.h"

namespace lum::selfupdate {

namespace {

constexpr size_t kReadBlock = 1 << 20;

// Reads from `file` until the end or until `limit` bytes are in `out`.
Result<void> readInto(platform::File& file, std::string& out, size_t limit) {
  std::vector<std::byte> block(kReadBlock);
  uint64_t offset = 0;
  while (out.size() < limit) {
    // The last request shrinks to what the limit still allows: with a limit of 1500000 bytes the
    // loop asks for 1048576 and then for 451424.
    size_t want = std::min(block.size(), limit - out.size());
    LUM_ASSIGN_OR_RETURN(size_t got,
                         file.readAt(offset, std::span<std::byte>(block.data(), want)));
    out.append(reinterpret_cast<const char*>(block.data()), got);
    offset += got;
    // A short read counts as the end of the file. A file of exactly 1048576 bytes, read without a
    // limit, takes a second read that returns 0 bytes and ends the loop.
    if (got < want) break;
  }
  return ok();
}

Result<std::string> readUpTo(platform::FileSystem& fs, const std::string& path,
                             size_t limit) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::Read));
  std::string content;
  // Kept instead of returned at once, so that the file is closed after a failed read too.
  Result<void> read = readInto(*file, content, limit);
  // Only read from: a failing close changes nothing about what was read.
  (void)file->close();
  if (!read) return std::unexpected(read.error());
  return content;
}

}  // namespace

Result<std::string> readWholeFile(platform::FileSystem& fs, const std::string& path) {
  return readUpTo(fs, path, SIZE_MAX);
}

Result<std::string> readAtMost(platform::FileSystem& fs, const std::string& path,
                               size_t limit) {
  // `limit` must be below SIZE_MAX, or the sum wraps to 0 and nothing is read.
  return readUpTo(fs, path, limit + 1);
}

Result<void> writeProgramSync(platform::FileSystem& fs, const std::string& path,
                              std::span<const std::byte> data) {
  // Permission bits apply only to a file being created: a left-over file of an earlier
  // run (perhaps without them) goes first.
  Result<void> removed = fs.removeFile(path);
  if (!removed && !isNotFound(removed.error())) return removed;
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::CreateExclusive, 0755));
  return writeSyncClose(*file, data);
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
  return hash && hash->SHA256 == sha && hash->Size == size;
}

}  // namespace lum::selfupdate
