// The installation lock on Linux: flock() on the installation folder and then on the lock
// file, both opened with O_CLOEXEC, so neither the game nor the helper of a self-update
// inherits them, and the kernel drops them when the descriptors close. The folder's lock
// is the one no deletion or replacement of the name "LUM.lock" can take away; the lock
// file's keeps out a launcher of an earlier version, which locks only the file.
#include "platform/installation_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "platform/errors.h"

namespace lum::platform {

namespace {

using namespace std::chrono_literals;

// How often a waiting process looks again; flock() cannot wait with a time limit.
constexpr std::chrono::milliseconds kRetryInterval = 20ms;
constexpr size_t kTextLimit = 256;
// How often a lock file that lost its name before its lock was granted is taken again
// before giving up (only somebody replacing the name over and over gets that far).
constexpr int kRenamedRetries = 16;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(Descriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Descriptor& operator=(Descriptor&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class PosixInstallationLock final : public InstallationLock {
 public:
  PosixInstallationLock(Descriptor folder, Descriptor file, std::string path)
      : folder_(std::move(folder)), file_(std::move(file)), path_(std::move(path)) {}

  Result<void> publish(std::string_view text) override {
    const int fd = file_.get();
    if (fd < 0) return std::unexpected(systemError("write", path_, EBADF));
    if (::ftruncate(fd, 0) != 0) return std::unexpected(systemError("truncate", path_, errno));
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(systemError("write", path_, n < 0 ? errno : EIO));
      done += static_cast<size_t>(n);
    }
    return ok();
  }

 private:
  Descriptor folder_;
  Descriptor file_;
  std::string path_;
};

int openRetrying(const std::string& path, int flags, mode_t permissions = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, permissions);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The lock file, opened as `mode` needs it; an empty descriptor for Shared when there is
// none or this user may not read it (the folder's lock holds all the same). Without
// blocking: a pipe planted under the name must not hang the start.
Result<Descriptor> openLockFile(const std::string& path, LockMode mode) {
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                    (mode == LockMode::Exclusive ? O_RDWR | O_CREAT : O_RDONLY);
  Descriptor fd(openRetrying(path, flags, 0644));
  if (fd.get() < 0) {
    if (mode == LockMode::Shared && (errno == ENOENT || errno == EACCES)) return Descriptor();
    return std::unexpected(systemError("open", path, errno));
  }
  struct stat st {};
  const int statErr = ::fstat(fd.get(), &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (statErr != 0) return std::unexpected(systemError("lock", path, statErr));
  return fd;
}

enum class Try { Taken, Busy };

Result<Try> tryLock(int fd, LockMode mode, const std::string& path) {
  const int operation = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (::flock(fd, operation) == 0) return Try::Taken;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return Try::Busy;
    return std::unexpected(systemError("lock", path, errno));
  }
}

// True when `path` still names the open file `fd` (a missing name does not).
bool stillNamed(int fd, const std::string& path) {
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Result<std::unique_ptr<InstallationLock>> lockInstallation(const std::string& path, LockMode mode,
                                                           std::chrono::milliseconds wait) {
  const std::string folderPath = folderOf(path);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int renamed = 0;
  for (;;) {
    // Both are opened afresh on every try, so that a file that lost its name is let go.
    Descriptor folder(openRetrying(folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return std::unexpected(systemError("open", folderPath, errno));
    LUM_ASSIGN_OR_RETURN(Descriptor file, openLockFile(path, mode));
    LUM_ASSIGN_OR_RETURN(Try got, tryLock(folder.get(), mode, folderPath));
    if (got == Try::Taken && file.get() >= 0) {
      LUM_ASSIGN_OR_RETURN(got, tryLock(file.get(), mode, path));
    }
    if (got == Try::Taken) {
      if (file.get() < 0 || stillNamed(file.get(), path)) {
        return std::unique_ptr<InstallationLock>(std::make_unique<PosixInstallationLock>(
            std::move(folder), std::move(file), path));
      }
      if (++renamed == kRenamedRetries) {
        return std::unexpected(systemError("lock", path, ESTALE));
      }
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::unique_ptr<InstallationLock>();
    std::this_thread::sleep_for(kRetryInterval);
  }
}

Result<std::string> readInstallationLockText(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  std::string text(kTextLimit, '\0');
  ssize_t n;
  do {
    n = ::pread(fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(systemError("read", path, err));
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace lum::platform
