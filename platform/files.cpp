#include "platform/files.h"

#include <algorithm>

namespace lum::platform {

namespace {

constexpr size_t kReadBlock = 1 << 20;

}  // namespace

Result<std::string> readFile(FileSystem& fs, const std::string& path, size_t limit) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<File> file, fs.open(path, OpenMode::Read));
  std::string content;
  while (content.size() < limit) {
    const size_t at = content.size();
    const size_t want = std::min(kReadBlock, limit - at);
    content.resize(at + want);
    Result<size_t> got =
        file->readAt(at, std::as_writable_bytes(std::span(content.data() + at, want)));
    if (!got) return std::unexpected(std::move(got).error());
    content.resize(at + *got);
    if (*got < want) break;  // a short read only at the end of the file
  }
  // Only read from: whatever the close reports, the content stands.
  (void)file->close();
  return content;
}

Result<void> writeFileDurably(FileSystem& fs, const std::string& path,
                              std::span<const std::byte> data, uint32_t permissions) {
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<File> file,
                       fs.open(path, OpenMode::CreateTruncate, permissions));
  Result<void> written = file->writeAt(0, data);
  // A failed write is not flushed: what it left is not worth the disk's time.
  Result<void> flushed = written ? file->sync() : ok();
  Result<void> closed = file->close();
  if (!written) return written;
  if (!flushed) return flushed;
  return closed;
}

}  // namespace lum::platform
