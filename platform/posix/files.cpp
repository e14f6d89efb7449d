// The file system on Linux: plain POSIX calls, durable moves with fsync of the file and
// of the folders involved.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errors.h"

namespace lum::platform {

namespace {

Error lastError(const std::string& op, const std::string& path) {
  return systemError(op, path, errno);
}

FileType typeOf(mode_t mode) {
  if (S_ISREG(mode)) return FileType::Regular;
  if (S_ISDIR(mode)) return FileType::Directory;
  if (S_ISLNK(mode)) return FileType::Symlink;
  return FileType::Other;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);  // errors lost by design; see File
  }

  Result<size_t> readAt(uint64_t offset, std::span<std::byte> buffer) override {
    size_t done = 0;
    while (done < buffer.size()) {
      ssize_t n = ::pread(fd_, buffer.data() + done, buffer.size() - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(lastError("read", path_));
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<void> writeAt(uint64_t offset, std::span<const std::byte> data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                           static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(lastError("write", path_));
      }
      if (n == 0) return std::unexpected(systemError("write", path_, EIO));
      done += static_cast<size_t>(n);
    }
    return ok();
  }

  Result<uint64_t> size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(lastError("stat", path_));
    return static_cast<uint64_t>(st.st_size);
  }

  Result<void> truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      return std::unexpected(lastError("truncate", path_));
    }
    return ok();
  }

  Result<void> sync() override {
    if (::fsync(fd_) != 0) return std::unexpected(lastError("sync", path_));
    return ok();
  }

  void startWriteback(uint64_t offset, uint64_t length) override {
    // Asynchronous: starts writing the dirty pages of the range and returns.
    (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }

  Result<void> close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(lastError("close", path_));
    return ok();
  }

 private:
  int fd_;
  std::string path_;
};

Result<void> syncPath(const std::string& path, int flags, const char* op) {
  int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(lastError(op, path));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(systemError(op, path, err));
  return ok();
}

Result<void> syncFile(const std::string& path) { return syncPath(path, O_NOFOLLOW, "sync"); }

Result<void> syncParents(const std::string& a, const std::string& b) {
  std::string pa = parentOf(a);
  std::string pb = parentOf(b);
  LUM_TRY(syncPath(pa, O_DIRECTORY, "sync"));
  if (pb != pa) LUM_TRY(syncPath(pb, O_DIRECTORY, "sync"));
  return ok();
}

class PosixFileSystem final : public FileSystem {
 public:
  Result<FileStatus> statNoFollow(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(lastError("lstat", path));
    return FileStatus{typeOf(st.st_mode), static_cast<uint64_t>(st.st_size)};
  }

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode,
                                     uint32_t permissions) override {
    int flags = O_CLOEXEC | O_NOFOLLOW;
    switch (mode) {
      case OpenMode::Read: flags |= O_RDONLY; break;
      case OpenMode::ReadWrite: flags |= O_RDWR; break;
      case OpenMode::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
      case OpenMode::CreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
    }
    int fd;
    do {
      fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(lastError("open", path));
    return std::make_unique<PosixFile>(fd, path);
  }

  Result<void> makeDirectory(const std::string& path, uint32_t permissions) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(permissions)) != 0) {
      return std::unexpected(lastError("mkdir", path));
    }
    return ok();
  }

  Result<void> removeFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return std::unexpected(lastError("remove", path));
    return ok();
  }

  Result<void> removeDirectory(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return std::unexpected(lastError("remove", path));
    return ok();
  }

  Result<void> removeAll(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return ok();
      return std::unexpected(lastError("lstat", path));
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(lastError("remove", path));
      }
      return ok();
    }
    LUM_ASSIGN_OR_RETURN(auto entries, listDirectory(path));
    for (const DirectoryEntry& e : entries) LUM_TRY(removeAll(path + "/" + e.Name));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(lastError("remove", path));
    }
    return ok();
  }

  Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(lastError("open", path));
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      Error e = lastError("open", path);
      ::close(fd);
      return std::unexpected(e);
    }
    std::vector<DirectoryEntry> out;
    for (;;) {
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (d == nullptr) break;
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      FileType type = FileType::Other;
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = typeOf(st.st_mode);
      out.push_back({std::move(name), type});
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(systemError("readdir", path, err));
    return out;
  }

  Result<void> moveNoReplace(const std::string& from, const std::string& to) override {
    LUM_TRY(syncFile(from));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL && errno != ENOSYS) {
        return std::unexpected(lastError("rename " + from + " to", to));
      }
      // The file system cannot rename exclusively: a hard link refuses an existing name
      // just the same; the old name is dropped once the new one exists.
      if (::link(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(lastError("link " + from + " to", to));
      }
      if (::unlink(from.c_str()) != 0) {
        // A failed move must leave things as they were: drop the new name again rather
        // than report a failure while `to` already holds the file.
        Error e = lastError("remove", from);
        ::unlink(to.c_str());
        return std::unexpected(e);
      }
    }
    return syncParents(from, to);
  }

  Result<void> moveReplace(const std::string& from, const std::string& to) override {
    LUM_TRY(syncFile(from));
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return std::unexpected(lastError("rename " + from + " to", to));
    }
    return syncParents(from, to);
  }

  Result<void> replaceKeepingBackup(const std::string& target, const std::string& replacement,
                                    const std::string& backup) override {
    LUM_TRY(syncFile(replacement));
    // The backup name is a second link to the old file, so `target` never goes missing:
    // the rename below swaps the name over to the new file in one step.
    if (::link(target.c_str(), backup.c_str()) != 0) {
      return std::unexpected(lastError("link " + target + " to", backup));
    }
    // Until the rename succeeds the old file is still at `target`, so a failure drops the
    // extra name again: a caller must not find a backup of a replacement that never
    // happened (restoring it would be a rename between two links of one file, which
    // does nothing and would leave the backup behind for good).
    Result<void> step = syncPath(parentOf(backup), O_DIRECTORY, "sync");
    if (step && ::rename(replacement.c_str(), target.c_str()) != 0) {
      step = std::unexpected(lastError("rename " + replacement + " to", target));
    }
    if (!step) {
      ::unlink(backup.c_str());
      return step;
    }
    return syncParents(replacement, target);
  }

  Result<void> syncDirectory(const std::string& path) override {
    return syncPath(path, O_DIRECTORY, "sync");
  }
};

}  // namespace

FileSystem& realFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace lum::platform
