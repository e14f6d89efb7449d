// The file system on Linux: POSIX calls relative to the descriptor of the folder that
// holds the path's last component, durable moves with fsync of the file and of the
// folders involved. For one installation, the folders below it are opened one component
// at a time without following a link (openat with O_NOFOLLOW), so the check of a path and
// its use cannot be told apart by another process that swaps a folder for a link.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/file_system_instances.h"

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

// `path` made absolute (from the working folder) with "." components and repeated or
// trailing "/" dropped; ".." components are resolved too when `dotDot` says so, else
// kept. One spelling of a path, so that a root and the paths below it meet however
// either was written.
std::string normalised(const std::string& path, bool dotDot) {
  std::string from = path;
  if (!from.starts_with('/')) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) != nullptr) from = std::string(cwd) + "/" + from;
  }
  std::vector<std::string_view> parts;
  std::string_view rest(from);
  while (!rest.empty()) {
    size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." && dotDot) {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) out += "/" + std::string(part);
  return out.empty() ? "/" : out;
}

// What link() answers on a file system that has no hard links at all.
bool noHardLinks(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS; }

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

  Result<uint64_t> linkCount() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(lastError("stat", path_));
    return static_cast<uint64_t>(st.st_nlink);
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

// A folder held open for the *at() calls on one path, and the path's last component.
// `beneath`: the path lies below the file system's root and was resolved from it without
// following a link.
class At {
 public:
  At() = default;
  At(int dir, std::string name, bool beneath) : dir_(dir), name_(std::move(name)), beneath_(beneath) {}
  At(At&& other) noexcept
      : dir_(std::exchange(other.dir_, -1)), name_(std::move(other.name_)), beneath_(other.beneath_) {}
  At& operator=(At&&) = delete;
  ~At() {
    if (dir_ >= 0) ::close(dir_);
  }

  int dir() const { return dir_; }
  const char* name() const { return name_.c_str(); }
  bool beneath() const { return beneath_; }

 private:
  int dir_ = -1;
  std::string name_;
  bool beneath_ = false;
};

// Opens a folder for *at() calls only (search permission is enough).
int openFolder(int at, const char* path, int extra) {
  int fd;
  do {
    fd = ::openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC | extra);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens `name` in the folder `dir` for reading and flushes it; errno tells a failure.
int syncOpened(int dir, const char* name, int flags) {
  int fd = ::openat(dir, name, flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

// Flushes the folder `at` stands in.
int syncFolderOf(const At& at) { return syncOpened(at.dir(), ".", O_DIRECTORY); }

// Flushes what `name` in `at` names: a file (never through a link) or a folder.
int syncEntry(const At& at, int flags) { return syncOpened(at.dir(), at.name(), flags); }

// The entries of the open folder `fd`, which this takes over.
Result<std::vector<DirectoryEntry>> listFolder(int fd, const std::string& path) {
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
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = typeOf(st.st_mode);
    out.push_back({std::move(name), type});
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return std::unexpected(systemError("readdir", path, err));
  return out;
}

// Removes `name` in the folder `dir` and everything below it, links not followed.
Result<void> removeAllAt(int dir, const char* name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return std::unexpected(lastError("lstat", path));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) {
      return std::unexpected(lastError("remove", path));
    }
    return ok();
  }
  int sub = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return std::unexpected(lastError("open", path));
  int listed = ::dup(sub);
  if (listed < 0) {
    Error e = lastError("open", path);
    ::close(sub);
    return std::unexpected(e);
  }
  Result<std::vector<DirectoryEntry>> entries = listFolder(listed, path);
  Result<void> removed = ok();
  if (!entries) removed = std::unexpected(entries.error());
  for (size_t i = 0; removed && i < entries->size(); ++i) {
    const DirectoryEntry& e = (*entries)[i];
    removed = removeAllAt(sub, e.Name.c_str(), path + "/" + e.Name);
  }
  ::close(sub);
  LUM_TRY(removed);
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(lastError("remove", path));
  }
  return ok();
}

// Every operation works on a folder descriptor and a last component, so that what was
// resolved is what is used. A path below the root (when there is one) is resolved from
// the root one component at a time, never following a link: a component that some other
// process turns into a link to a folder elsewhere, between any check of the logic and
// the use, stops the operation instead of redirecting it. Paths elsewhere, and the root
// itself, are resolved the ordinary way, links included, as a user's own paths may be.
class PosixFileSystem final : public FileSystem {
 public:
  // The root in one spelling (absolute, clean): a root given as "x/./t" or "../t" must
  // confine the operations on its paths exactly as "/abs/t" does.
  explicit PosixFileSystem(std::string root = {}, bool followLinks = false)
      : root_(root.empty() ? std::string() : normalised(root, true)),
        followLinks_(followLinks) {}

  Result<FileStatus> statNoFollow(const std::string& path) override {
    LUM_ASSIGN_OR_RETURN(At at, resolve(path, "lstat"));
    struct stat st {};
    if (::fstatat(at.dir(), at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(lastError("lstat", path));
    }
    return FileStatus{typeOf(st.st_mode), static_cast<uint64_t>(st.st_size),
                      (st.st_mode & (S_IRGRP | S_IROTH)) != 0,
                      S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_blocks) * 512 : 0};
  }

  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode,
                                     uint32_t permissions) override {
    int flags = O_CLOEXEC | (followLinks_ ? 0 : O_NOFOLLOW);
    switch (mode) {
      case OpenMode::Read: flags |= O_RDONLY; break;
      case OpenMode::ReadWrite: flags |= O_RDWR; break;
      case OpenMode::CreateTruncate: flags |= O_RDWR | O_CREAT | O_TRUNC; break;
      case OpenMode::CreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
      case OpenMode::CreatePrivate:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        permissions = 0600;
        break;
    }
    LUM_ASSIGN_OR_RETURN(At at, resolve(path, "open"));
    int fd;
    do {
      // Without blocking: opening a named pipe or a device planted under a file's name
      // would otherwise wait for good (for a writer, a carrier) where nobody can cancel.
      fd = ::openat(at.dir(), at.name(), flags | O_NONBLOCK, static_cast<mode_t>(permissions));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(lastError("open", path));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const bool statFailed = st.st_mode == 0;
      Error e = statFailed ? lastError("open", path)
                           : Error("open " + path + ": not a regular file", ErrorKind::Other);
      ::close(fd);
      return std::unexpected(e);
    }
    // Reads and writes of a regular file never block anyway; clear the flag all the same.
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<PosixFile>(fd, path);
  }

  Result<void> makeDirectory(const std::string& path, uint32_t permissions) override {
    LUM_ASSIGN_OR_RETURN(At at, resolve(path, "mkdir"));
    if (::mkdirat(at.dir(), at.name(), static_cast<mode_t>(permissions)) != 0) {
      return std::unexpected(lastError("mkdir", path));
    }
    return ok();
  }

  Result<void> removeFile(const std::string& path) override {
    LUM_ASSIGN_OR_RETURN(At at, resolve(path, "remove"));
    if (::unlinkat(at.dir(), at.name(), 0) != 0) return std::unexpected(lastError("remove", path));
    return ok();
  }

  Result<void> removeDirectory(const std::string& path) override {
    LUM_ASSIGN_OR_RETURN(At at, resolve(path, "remove"));
    if (::unlinkat(at.dir(), at.name(), AT_REMOVEDIR) != 0) {
      return std::unexpected(lastError("remove", path));
    }
    return ok();
  }

  Result<void> removeAll(const std::string& path) override {
    Result<At> at = resolve(path, "lstat");
    if (!at) {
      if (at.error().platformCode() == ENOENT) return ok();
      return std::unexpected(at.error());
    }
    return removeAllAt(at->dir(), at->name(), path);
  }

  Result<std::vector<DirectoryEntry>> listDirectory(const std::string& path) override {
    LUM_ASSIGN_OR_RETURN(At at, resolve(path, "open"));
    int fd = ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(lastError("open", path));
    return listFolder(fd, path);
  }

  Result<void> moveNoReplace(const std::string& from, const std::string& to) override {
    std::string op = "rename " + from + " to";
    LUM_ASSIGN_OR_RETURN(At source, resolve(from, "sync"));
    LUM_ASSIGN_OR_RETURN(At target, resolve(to, op, to));
    if (syncEntry(source, O_NOFOLLOW) != 0) return std::unexpected(lastError("sync", from));
    if (::renameat2(source.dir(), source.name(), target.dir(), target.name(), RENAME_NOREPLACE) !=
        0) {
      if (errno != EINVAL && errno != ENOSYS) return std::unexpected(lastError(op, to));
      // The file system cannot rename exclusively: a hard link refuses an existing name
      // just the same; the old name is dropped once the new one exists.
      if (::linkat(source.dir(), source.name(), target.dir(), target.name(), 0) != 0) {
        if (!noHardLinks(errno)) return std::unexpected(lastError("link " + from + " to", to));
        // Nor hard links (exFAT, FAT, some network drives): look, then rename. Another
        // process could take the name in between; below an installation only the one
        // process that holds its lock writes.
        struct stat st {};
        if (::fstatat(target.dir(), target.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
          return std::unexpected(systemError(op, to, EEXIST));
        }
        if (errno != ENOENT) return std::unexpected(lastError(op, to));
        if (::renameat(source.dir(), source.name(), target.dir(), target.name()) != 0) {
          return std::unexpected(lastError(op, to));
        }
        return syncParents(source, from, target, to);
      }
      if (::unlinkat(source.dir(), source.name(), 0) != 0) {
        // A failed move must leave things as they were: drop the new name again rather
        // than report a failure while `to` already holds the file.
        Error e = lastError("remove", from);
        ::unlinkat(target.dir(), target.name(), 0);
        return std::unexpected(e);
      }
    }
    return syncParents(source, from, target, to);
  }

  Result<void> moveReplace(const std::string& from, const std::string& to) override {
    std::string op = "rename " + from + " to";
    LUM_ASSIGN_OR_RETURN(At source, resolve(from, "sync"));
    LUM_ASSIGN_OR_RETURN(At target, resolve(to, op, to));
    if (syncEntry(source, O_NOFOLLOW) != 0) return std::unexpected(lastError("sync", from));
    if (::renameat(source.dir(), source.name(), target.dir(), target.name()) != 0) {
      return std::unexpected(lastError(op, to));
    }
    return syncParents(source, from, target, to);
  }

  Result<void> replaceKeepingBackup(const std::string& target, const std::string& replacement,
                                    const std::string& backup) override {
    LUM_ASSIGN_OR_RETURN(At fresh, resolve(replacement, "sync"));
    LUM_ASSIGN_OR_RETURN(At current, resolve(target, "link " + target + " to", backup));
    LUM_ASSIGN_OR_RETURN(At kept, resolve(backup, "link " + target + " to", backup));
    if (syncEntry(fresh, O_NOFOLLOW) != 0) return std::unexpected(lastError("sync", replacement));
    // The backup name is a second link to the old file, so `target` never goes missing:
    // the rename below swaps the name over to the new file in one step.
    if (::linkat(current.dir(), current.name(), kept.dir(), kept.name(), 0) != 0) {
      if (!noHardLinks(errno)) return std::unexpected(lastError("link " + target + " to", backup));
      return replaceByTwoRenames(fresh, replacement, current, target, kept, backup);
    }
    // Until the rename succeeds the old file is still at `target`, so a failure drops the
    // extra name again: a caller must not find a backup of a replacement that never
    // happened (restoring it would be a rename between two links of one file, which
    // does nothing and would leave the backup behind for good).
    Result<void> step = ok();
    if (syncFolderOf(kept) != 0) {
      step = std::unexpected(lastError("sync", parentOf(backup)));
    } else if (::renameat(fresh.dir(), fresh.name(), current.dir(), current.name()) != 0) {
      step = std::unexpected(lastError("rename " + replacement + " to", target));
    }
    if (!step) {
      ::unlinkat(kept.dir(), kept.name(), 0);
      return step;
    }
    return syncParents(fresh, replacement, current, target);
  }

  // replaceKeepingBackup where the file system has no hard links: the old file moves to
  // its backup name, then the replacement to the target. Between the two renames no file
  // stands at `target`; a process that dies there leaves the old file at `backup`, which
  // callers that must survive that keep a journal of (the update's activation does).
  Result<void> replaceByTwoRenames(const At& fresh, const std::string& replacement, const At& current,
                                   const std::string& target, const At& kept,
                                   const std::string& backup) const {
    struct stat st {};
    if (::fstatat(kept.dir(), kept.name(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return std::unexpected(systemError("rename " + target + " to", backup, EEXIST));
    }
    if (::renameat(current.dir(), current.name(), kept.dir(), kept.name()) != 0) {
      return std::unexpected(lastError("rename " + target + " to", backup));
    }
    if (syncFolderOf(kept) != 0 ||
        ::renameat(fresh.dir(), fresh.name(), current.dir(), current.name()) != 0) {
      Error e = lastError("rename " + replacement + " to", target);
      // Put the old file back: a caller must not find a backup of a replacement that
      // never happened.
      if (::renameat(kept.dir(), kept.name(), current.dir(), current.name()) == 0) {
        (void)syncFolderOf(current);
      }
      return std::unexpected(e);
    }
    LUM_TRY(syncParents(fresh, replacement, current, target));
    if (syncFolderOf(kept) != 0) return std::unexpected(lastError("sync", parentOf(backup)));
    return ok();
  }

  Result<void> syncDirectory(const std::string& path) override {
    LUM_ASSIGN_OR_RETURN(At at, resolve(path, "sync"));
    // Below the root a link is never followed; the root itself may be reached through one.
    if (syncEntry(at, O_DIRECTORY | (at.beneath() ? O_NOFOLLOW : 0)) != 0) {
      return std::unexpected(lastError("sync", path));
    }
    return ok();
  }

  Result<uint64_t> freeSpace(const std::string& path) override {
    struct statvfs volume {};
    if (::statvfs(path.c_str(), &volume) != 0) return std::unexpected(lastError("statvfs", path));
    return static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
  }

 private:
  // The folder holding `path`'s last component, opened, and that component. A failure
  // reads "<op> <shown>: <system text>" (`shown` defaults to `path`).
  Result<At> resolve(const std::string& given, const std::string& op,
                     const std::string& shown = {}) const {
    const std::string& named = shown.empty() ? given : shown;
    if (given.empty()) return std::unexpected(systemError(op, named, ENOENT));
    // "a/b/" names what "a/b" names; "a/./b" what "a/b" does. Below a root every path
    // is taken in the root's spelling (".." stays, to be refused below).
    std::string path = given;
    if (!root_.empty()) path = normalised(given, false);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!root_.empty() && root_ != "/" && path.size() > root_.size() + 1 &&
        path.starts_with(root_) && path[root_.size()] == '/') {
      // Nothing below the root may lead out of it: ".." is refused like a link.
      if (name == "." || name == ".." || name.empty()) {
        return std::unexpected(systemError(op, named, name == ".." ? EXDEV : EINVAL));
      }
      int dir = openFolder(AT_FDCWD, root_.c_str(), 0);
      if (dir < 0) return std::unexpected(lastError(op, named));
      // The folders between the root and the last component.
      std::string_view rest;
      if (slash > root_.size()) {
        rest = std::string_view(path).substr(root_.size() + 1, slash - root_.size() - 1);
      }
      while (!rest.empty()) {
        size_t cut = rest.find('/');
        std::string component(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (component.empty() || component == ".") continue;
        int err = EXDEV;
        int next = -1;
        if (component != "..") {
          next = openFolder(dir, component.c_str(), O_NOFOLLOW);
          err = errno;
          // A link where a folder should be reads as the kernel's refusal of a link at
          // the end of an O_NOFOLLOW path, not as "not a folder".
          struct stat st {};
          if (next < 0 && err == ENOTDIR &&
              ::fstatat(dir, component.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISLNK(st.st_mode)) {
            err = ELOOP;
          }
        }
        ::close(dir);
        if (next < 0) return std::unexpected(systemError(op, named, err));
        dir = next;
      }
      return At(dir, std::move(name), true);
    }
    std::string parent = parentOf(path);
    int dir = openFolder(AT_FDCWD, parent.c_str(), 0);
    if (dir < 0) return std::unexpected(lastError(op, named));
    if (name.empty()) name = ".";  // the root folder "/"
    return At(dir, std::move(name), false);
  }

  Result<void> syncParents(const At& a, const std::string& pathA, const At& b,
                           const std::string& pathB) const {
    std::string pa = parentOf(pathA);
    std::string pb = parentOf(pathB);
    if (syncFolderOf(a) != 0) return std::unexpected(lastError("sync", pa));
    if (pb != pa && syncFolderOf(b) != 0) return std::unexpected(lastError("sync", pb));
    return ok();
  }

  std::string root_;
  bool followLinks_ = false;  // open() follows a link in the last component
};

}  // namespace

FileSystem& realFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

FileSystem& realFileSystemFollowingLinks() {
  static PosixFileSystem fs({}, true);
  return fs;
}

FileSystem& realFileSystemBelow(const std::string& root) {
  if (root.empty()) return realFileSystem();
  return instanceBelow<PosixFileSystem>(normalised(root, true), root);
}

}  // namespace lum::platform
