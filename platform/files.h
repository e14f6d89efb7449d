// The file system as the logic sees it. Every file operation of the launcher goes through
// FileSystem so that tests can wrap it (fault injection, crash points). Paths are UTF-8
// with "/" as separator. Errors carry the platform's code and a portable ErrorKind; their
// texts read like "open /path: No such file or directory".
//
// Thread safety: a FileSystem may be used from several threads at once; a File only from
// one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "errors/result.h"

namespace lum::platform {

enum class FileType { Regular, Directory, Symlink, Other };

struct FileStatus {
  FileType Type = FileType::Other;
  uint64_t Size = 0;
  // POSIX: the group's or everyone's read bit is set. Windows has no mode bits: there it
  // stays false (a file's access list is not judged here).
  bool ReadableByOthers = false;
  // What a regular file takes on its volume: its allocated blocks, less than Size for a
  // file with holes. Where the system does not tell, Size.
  uint64_t Allocated = 0;
};

struct DirectoryEntry {
  std::string Name;
  FileType Type = FileType::Other;  // as found, links not followed
};

enum class OpenMode {
  Read,             // existing file, read only
  ReadWrite,        // existing file, read and write
  CreateTruncate,   // read and write; created when missing, emptied when present
  CreateExclusive,  // read and write; fails with AlreadyExists when the name is taken
  // As CreateExclusive, for a secret: readable and writable by the current user alone,
  // whatever the permissions say (mode 0600 on POSIX; on Windows a descriptor whose only
  // entry admits the current user, where other files take their folder's rules).
  CreatePrivate,
};

// True when opening in `mode` creates the file if it is missing.
constexpr bool createsFile(OpenMode mode) {
  return mode == OpenMode::CreateTruncate || mode == OpenMode::CreateExclusive ||
         mode == OpenMode::CreatePrivate;
}

// An open file. Destroying it closes it (errors of that close are lost: call close()
// where they matter, after writes).
class File {
 public:
  virtual ~File() = default;

  // Reads up to buffer.size() bytes at `offset`; fewer only at the end of the file.
  virtual Result<size_t> readAt(uint64_t offset, std::span<std::byte> buffer) = 0;
  // Writes all of `data` at `offset`, or fails; a short write is an error.
  virtual Result<void> writeAt(uint64_t offset, std::span<const std::byte> data) = 0;
  virtual Result<uint64_t> size() = 0;
  // How many names (hard links) the file has. A file written in place must have only the
  // one it was opened by: through another, the writes would reach a file elsewhere.
  virtual Result<uint64_t> linkCount() = 0;
  virtual Result<void> truncate(uint64_t size) = 0;
  // Data and metadata are on the disk when this returns. A failure is reported, and must
  // not be retried: the kernel may already have dropped the dirty pages.
  virtual Result<void> sync() = 0;
  virtual Result<void> close() = 0;

  // A hint that the range just written may go to the disk now, so that a later sync()
  // has less left to do. Guarantees nothing and cannot fail; the default does nothing.
  virtual void startWriteback(uint64_t offset, uint64_t length) {
    (void)offset;
    (void)length;
  }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Status of `path` itself: a link is reported as a link, never followed.
  virtual Result<FileStatus> statNoFollow(const std::string& path) = 0;

  // Opens a file. `permissions` apply when the file is created (POSIX mode bits; Windows
  // has none, and a new file there takes its folder's rules unless it is CreatePrivate).
  // The last component is never followed when it is a link (opening a link fails).
  virtual Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode,
                                             uint32_t permissions = 0644) = 0;

  // Creates one folder; AlreadyExists when the name is taken.
  virtual Result<void> makeDirectory(const std::string& path, uint32_t permissions) = 0;
  // Removes a file or a link (never what it points to); not a folder.
  virtual Result<void> removeFile(const std::string& path) = 0;
  // Removes an empty folder.
  virtual Result<void> removeDirectory(const std::string& path) = 0;
  // Removes `path` and everything below it without following links; a missing path is
  // success.
  virtual Result<void> removeAll(const std::string& path) = 0;
  // The entries of a folder, without "." and "..", in no particular order.
  virtual Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path) = 0;

  // The three durable moves. Each flushes `from` to the disk first, moves, then flushes
  // the folders involved, so that after a power loss either the old or the new name
  // holds the complete file. A failed flush is reported, never retried.
  //
  // Moves `from` to `to`, which must not exist (AlreadyExists otherwise).
  virtual Result<void> moveNoReplace(const std::string& from, const std::string& to) = 0;
  // Moves `from` to `to`, replacing a file at `to` in one step.
  virtual Result<void> moveReplace(const std::string& from, const std::string& to) = 0;
  // Makes `replacement` the file at `target` and keeps the previous `target` under
  // `backup` (which must not exist), with no moment at which `target` is missing.
  virtual Result<void> replaceKeepingBackup(const std::string& target,
                                            const std::string& replacement,
                                            const std::string& backup) = 0;

  // Flushes a folder's entries (names created, removed or renamed in it) to the disk.
  virtual Result<void> syncDirectory(const std::string& path) = 0;

  // The bytes this user may still write on the volume that holds the existing folder
  // `path` (what the system keeps for others, such as the root's reserve, not counted).
  virtual Result<uint64_t> freeSpace(const std::string& path) = 0;
};

// The content of the file at `path`, or its first `limit` bytes when it is longer (pass
// n + 1 to tell a file of more than n bytes without reading all of it). The file is only
// read, so a failing close changes nothing about what was read and is not reported.
Result<std::string> readFile(FileSystem& fs, const std::string& path,
                             size_t limit = SIZE_MAX);

// Creates the file at `path` with `permissions` (an existing file is emptied and keeps its
// own), writes `data`, flushes it to the disk and closes it. The first error of write,
// flush and close is returned; the file is closed on every way out, a failed write is not
// flushed, and after a failure a partly written file may remain. What holds afterwards:
//   - after a process crash at any moment, the file at `path` is as it was, empty, holds
//     a prefix of `data`, or all of it; once this has returned success, all of it;
//   - after a power loss, once this has returned success the data are on the disk, but
//     the name of a file it created is only once its folder has been flushed
//     (syncDirectory, or a durable move of the file, which is how callers that need the
//     name go on); before success nothing is promised.
Result<void> writeFileDurably(FileSystem& fs, const std::string& path,
                              std::span<const std::byte> data, uint32_t permissions);

// A FileSystem that passes every call to another one. A decorator (a fault injector, a
// counter) derives from it and overrides only what it changes. It does not own `target`,
// which must outlive it; it is as thread-safe as `target`.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  FileSystem& target() const { return target_; }

  Result<FileStatus> statNoFollow(const std::string& path) override {
    return target_.statNoFollow(path);
  }
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode,
                                     uint32_t permissions = 0644) override {
    return target_.open(path, mode, permissions);
  }
  Result<void> makeDirectory(const std::string& path, uint32_t permissions) override {
    return target_.makeDirectory(path, permissions);
  }
  Result<void> removeFile(const std::string& path) override { return target_.removeFile(path); }
  Result<void> removeDirectory(const std::string& path) override {
    return target_.removeDirectory(path);
  }
  Result<void> removeAll(const std::string& path) override { return target_.removeAll(path); }
  Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path) override {
    return target_.listDirectory(path);
  }
  Result<void> moveNoReplace(const std::string& from, const std::string& to) override {
    return target_.moveNoReplace(from, to);
  }
  Result<void> moveReplace(const std::string& from, const std::string& to) override {
    return target_.moveReplace(from, to);
  }
  Result<void> replaceKeepingBackup(const std::string& target, const std::string& replacement,
                                    const std::string& backup) override {
    return target_.replaceKeepingBackup(target, replacement, backup);
  }
  Result<void> syncDirectory(const std::string& path) override {
    return target_.syncDirectory(path);
  }
  Result<uint64_t> freeSpace(const std::string& path) override { return target_.freeSpace(path); }

 private:
  FileSystem& target_;
};

// The real file system of this platform. Lives as long as the process.
FileSystem& realFileSystem();

// The real file system for reading a user's own files, such as an installation that is
// only copied from: as realFileSystem(), except that open() follows a link in the last
// component too, so that a file kept elsewhere and linked in is read like any other.
// Nothing that writes may use it. Lives as long as the process.
FileSystem& realFileSystemFollowingLinks();

// The real file system for work inside the folder `root`: every path below `root` is
// resolved from `root` one component at a time without following a symbolic link in any
// of them (nor ".."), so that a folder some other process turns into a link between a
// check and the use can never redirect a write out of `root`; such an operation fails
// ("Too many levels of symbolic links"). `root` itself and paths elsewhere behave as with
// realFileSystem(). One instance per root, living as long as the process; an empty
// `root` gives realFileSystem().
FileSystem& realFileSystemBelow(const std::string& root);

}  // namespace lum::platform
