#include "launcher/archive/verify.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "launcher/archive/archive_io.h"
#include "launcher/base/hash.h"
#include "launcher/manifest/rules.h"

namespace lum {

namespace {

using Buffer = std::unique_ptr<std::byte[]>;

Buffer entryBuffer(size_t size = kEntryBufferSize) {
  return std::make_unique_for_overwrite<std::byte[]>(size);
}

// Readers never produce negative extents; an entry made up elsewhere cannot be read.
Result<void> checkExtent(const RESEntry& entry) {
  // Must come before the casts to uint64_t: a Size of -1 would turn into 2^64 - 1 bytes to read.
  if (entry.Offset < 0 || entry.Size < 0) {
    return std::unexpected(Error("invalid archive entry extent"));
  }
  return ok();
}

Result<EntryDigest> hashWith(platform::File& file, const RESEntry& entry,
                             std::span<std::byte> buffer, const Context& cancel = {}) {
  LUM_TRY(checkExtent(entry));
  Sha256 sha;
  uint32_t crc = 0;
  uint64_t position = static_cast<uint64_t>(entry.Offset);
  uint64_t remaining = static_cast<uint64_t>(entry.Size);
  while (remaining > 0) {
    LUM_TRY(cancel.err());
    const size_t want = static_cast<size_t>(std::min<uint64_t>(remaining, buffer.size()));
    LUM_ASSIGN_OR_RETURN(const size_t got, file.readAt(position, buffer.first(want)));
    const std::span<const std::byte> data(buffer.data(), got);
    sha.update(data);
    crc = crc32Update(crc, data);
    remaining -= got;
    position += got;
    // A read comes back short only at the end of the file, with bytes still missing.
    if (got < want) return std::unexpected(endOfDataError());
  }
  return EntryDigest{sha.finish(), crc};
}

// Helper threads of the checks that read whole archives, over the whole process: each holds
// a buffer and a file handle, and more of them than processors gain nothing.
class ReaderBudget {
 public:
  static ReaderBudget& process() {
    static ReaderBudget budget(std::max(1u, std::thread::hardware_concurrency()));
    return budget;
  }

  // Up to `wanted` helpers, as many as the budget has left.
  unsigned take(unsigned wanted) {
    unsigned left = left_.load();
    unsigned got = 0;
    do {
      got = std::min(left, wanted);
    } while (got > 0 && !left_.compare_exchange_weak(left, left - got));
    return got;
  }
  void give(unsigned n) { left_.fetch_add(n); }

 private:
  explicit ReaderBudget(unsigned n) : left_(n) {}
  std::atomic<unsigned> left_;
};

// A helper thread pays for itself only with some megabytes to read.
constexpr uint64_t kBytesPerReader = 2 * kEntryBufferSize;
// With helpers every reader reads in blocks of 64 KiB, about as fast from the page cache or
// the disk's read-ahead: the buffers of a check on every core then take no more memory
// than the one of a check on one thread.
constexpr size_t kSharedBufferSize = 64 * 1024;

// Reads resource i of a check with the reader's own handle and buffer.
using ReadTask =
    std::function<Result<void>(size_t i, platform::File& file, std::span<std::byte> buffer)>;

// Runs `task` for every i in [0, count): the calling thread with `own`, and helpers with
// handles of their own (one that cannot open the file leaves its share to the others), each
// claiming the next i in ascending order. The failure with the lowest i is returned, and no
// i after a failure is started: so every i before the first failure has run, which makes
// the outcome the one of a single thread going through the i in order.
Result<void> readEach(platform::FileSystem& fs, const std::string& path, platform::File& own,
                      size_t count, uint64_t bytes, const ArchiveReading& reading,
                      const ReadTask& task) {
  const unsigned workers =
      reading.Workers != 0 ? reading.Workers : std::max(1u, std::thread::hardware_concurrency());
  const uint64_t worthwhile = std::min<uint64_t>({workers - 1u, count > 0 ? count - 1 : 0,
                                                  bytes / kBytesPerReader});
  ReaderBudget& budget = ReaderBudget::process();
  const unsigned helpers = budget.take(static_cast<unsigned>(worthwhile));

  std::atomic<size_t> next{0};
  std::atomic<size_t> firstFailed{SIZE_MAX};
  std::mutex mu;
  std::optional<Error> failure;  // guarded by mu: the error at firstFailed
  auto work = [&](platform::File& file, std::span<std::byte> buffer) {
    for (;;) {
      const size_t i = next.fetch_add(1);
      if (i >= count || i > firstFailed.load()) return;
      Result<void> done = task(i, file, buffer);
      if (done) continue;
      std::lock_guard lock(mu);
      if (i < firstFailed.load()) {
        firstFailed.store(i);
        failure = done.error();
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned h = 0; h < helpers; ++h) {
    threads.emplace_back([&] {
      Result<std::unique_ptr<platform::File>> file = fs.open(path, platform::OpenMode::Read);
      if (!file) return;
      Buffer buffer = entryBuffer(kSharedBufferSize);
      work(**file, std::span(buffer.get(), kSharedBufferSize));
      (void)(*file)->close();
    });
  }
  {
    const size_t size = helpers > 0 ? kSharedBufferSize : kEntryBufferSize;
    Buffer buffer = entryBuffer(size);
    work(own, std::span(buffer.get(), size));
  }
  for (std::thread& t : threads) t.join();
  budget.give(helpers);
  if (failure) return std::unexpected(*failure);
  return ok();
}

// Copies the entry as copyEntryVerified does, feeding `sha` when given; the CRC-32 of the
// copied bytes.
Result<uint32_t> copyWith(platform::File& dst, int64_t dstOffset, platform::File& src,
                          const RESEntry& entry, Sha256* sha, bool* writeFailed) {
  if (writeFailed != nullptr) *writeFailed = false;
  LUM_TRY(checkExtent(entry));
  if (dstOffset < 0) return std::unexpected(Error("invalid archive entry extent"));
  Buffer buffer = entryBuffer();
  uint32_t crc = 0;
  const uint64_t start = static_cast<uint64_t>(entry.Offset);
  const uint64_t size = static_cast<uint64_t>(entry.Size);
  uint64_t copied = 0;
  while (copied < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size - copied, kEntryBufferSize));
    LUM_ASSIGN_OR_RETURN(const size_t got,
                         src.readAt(start + copied, std::span(buffer.get(), want)));
    const std::span<const std::byte> data(buffer.get(), got);
    // File::writeAt writes everything or fails, so a short write surfaces as its error.
    if (Result<void> written = dst.writeAt(static_cast<uint64_t>(dstOffset) + copied, data);
        !written) {
      if (writeFailed != nullptr) *writeFailed = true;
      return std::unexpected(written.error());
    }
    if (sha != nullptr) sha->update(data);
    crc = crc32Update(crc, data);
    copied += got;
    if (got < want) return std::unexpected(endOfDataError());
  }
  return crc;
}

}  // namespace

Result<EntryDigest> hashArchiveEntry(platform::File& file, const RESEntry& entry) {
  Buffer buffer = entryBuffer();
  return hashWith(file, entry, std::span(buffer.get(), kEntryBufferSize));
}

Result<CopyOutcome> copyEntryVerified(platform::File& dst, int64_t dstOffset, platform::File& src,
                                      const RESEntry& entry, const Digest32& expected,
                                      bool* writeFailed) {
  Sha256 sha;
  LUM_ASSIGN_OR_RETURN(const uint32_t crc, copyWith(dst, dstOffset, src, entry, &sha, writeFailed));
  return CopyOutcome{sha.finish() == expected, crc};
}

Result<CopyOutcome> copyEntryHashed(platform::File& dst, int64_t dstOffset, platform::File& src,
                                    const RESEntry& entry, uint32_t hashedCRC32,
                                    bool* writeFailed) {
  LUM_ASSIGN_OR_RETURN(const uint32_t crc, copyWith(dst, dstOffset, src, entry, nullptr, writeFailed));
  return CopyOutcome{crc == hashedCRC32, crc};
}

Result<void> hydrateBVRHashes(platform::FileSystem& fs, const std::string& path, RESIndex* index,
                              const Manifest& manifest, const ArchiveReading& reading) {
  // A legacy index carries stored digests already.
  if (index == nullptr || index->Format != kBVR2Format) return ok();
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::Read));
  // The entries to hash, in manifest order; the others are not read at all.
  std::vector<RESEntry*> entries;
  uint64_t bytes = 0;
  for (const ManifestFile& resource : manifest.Resources) {
    auto it = index->Entries.find(resource.Path);
    if (it == index->Entries.end() || it->second.Size != resource.Size) continue;
    entries.push_back(&it->second);
    bytes += static_cast<uint64_t>(std::max<int64_t>(0, resource.Size));
  }
  // Data that cannot be read (a bad block, a file cut short) is not reusable either: the
  // resource is downloaded again, which is how the launcher repairs its own archive.
  std::vector<std::optional<Digest32>> digests(entries.size());
  LUM_TRY(readEach(fs, path, *file, entries.size(), bytes, reading,
                   [&](size_t i, platform::File& f, std::span<std::byte> buffer) -> Result<void> {
                     Result<EntryDigest> digest = hashWith(f, *entries[i], buffer, reading.Cancel);
                     if (!digest && isCancelled(digest.error())) return reading.Cancel.err();
                     if (digest && digest->CRC32 == entries[i]->CRC32) digests[i] = digest->SHA256;
                     return ok();
                   }));
  for (size_t i = 0; i < entries.size(); ++i) {
    // Without a digest the resource counts as changed: it is downloaded again.
    entries[i]->SHA256 = digests[i].value_or(Digest32{});
    entries[i]->HasSHA256 = digests[i].has_value();
  }
  return ok();
}

Result<void> verifyBVR2AgainstManifest(platform::FileSystem& fs, const std::string& path,
                                       const Manifest& manifest, const ArchiveReading& reading) {
  LUM_ASSIGN_OR_RETURN(const RESIndex index, readRESIndex(fs, path));
  if (index.Format != kBVR2Format) {
    return std::unexpected(Error("erzeugtes Archiv ist nicht BVR2"));
  }
  if (index.Entries.size() != manifest.Resources.size()) {
    return std::unexpected(errorf("BVR2 Resource-Anzahl stimmt nicht: {} statt {}",
                                  index.Entries.size(), manifest.Resources.size()));
  }
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::File> file,
                       fs.open(path, platform::OpenMode::Read));
  uint64_t bytes = 0;
  for (const ManifestFile& resource : manifest.Resources) {
    bytes += static_cast<uint64_t>(std::max<int64_t>(0, resource.Size));
  }
  return readEach(
      fs, path, *file, manifest.Resources.size(), bytes, reading,
      [&](size_t i, platform::File& f, std::span<std::byte> buffer) -> Result<void> {
        const ManifestFile& resource = manifest.Resources[i];
        auto it = index.Entries.find(resource.Path);
        if (it == index.Entries.end()) {
          return std::unexpected(errorf("BVR2 Resource fehlt: {}", resource.Path));
        }
        const RESEntry& entry = it->second;
        if (entry.Size != resource.Size) {
          return std::unexpected(errorf("BVR2 Resource-Größe stimmt nicht: {}", resource.Path));
        }
        LUM_ASSIGN_OR_RETURN(const Digest32 want, decodeHash32(resource.SHA256));
        LUM_ASSIGN_OR_RETURN(const EntryDigest got, hashWith(f, entry, buffer, reading.Cancel));
        if (got.SHA256 != want) {
          return std::unexpected(errorf("BVR2 SHA-256 stimmt nicht: {}", resource.Path));
        }
        if (got.CRC32 != entry.CRC32) {
          return std::unexpected(errorf("BVR2 CRC32 stimmt nicht: {}", resource.Path));
        }
        return ok();
      });
}

bool sameContent(const FileHash& hash, std::string_view sha256, int64_t size) {
  return hash.Size == size && sameSHA256(hash.Hex, sha256);
}

}  // namespace lum
