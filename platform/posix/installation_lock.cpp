// The installation lock on Linux: flock() on the lock file. The lock belongs to the open
// file description, which is opened with O_CLOEXEC, so neither the game nor the helper of
// a self-update inherits it, and the kernel drops it when the last descriptor closes.
#include "platform/installation_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/errors.h"

namespace lum::platform {

namespace {

using namespace std::chrono_literals;

// How often a waiting process looks again; flock() cannot wait with a time limit.
constexpr std::chrono::milliseconds kRetryInterval = 20ms;
constexpr size_t kTextLimit = 256;

class PosixInstallationLock final : public InstallationLock {
 public:
  PosixInstallationLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixInstallationLock() override { ::close(fd_); }

  Result<void> publish(std::string_view text) override {
    if (::ftruncate(fd_, 0) != 0) return std::unexpected(systemError("truncate", path_, errno));
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::unexpected(systemError("write", path_, n < 0 ? errno : EIO));
      done += static_cast<size_t>(n);
    }
    return ok();
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<InstallationLock>> lockInstallation(const std::string& path,
                                                           std::chrono::milliseconds wait) {
  int fd;
  do {
    // Without blocking: a pipe planted under the name must not hang the start.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(systemError("open", path, errno));
  struct stat st {};
  const int statErr = ::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (statErr != 0) {
    ::close(fd);
    return std::unexpected(systemError("lock", path, statErr));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return std::unique_ptr<InstallationLock>(std::make_unique<PosixInstallationLock>(fd, path));
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(systemError("lock", path, err));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRetryInterval);
  }
  ::close(fd);
  return std::unique_ptr<InstallationLock>();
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
