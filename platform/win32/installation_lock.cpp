// The installation lock on Windows: LockFileEx on one byte far beyond any text the holder
// publishes, so that a process that finds the installation busy can still read that text.
// The handle is not inheritable, so neither the game nor the helper of a self-update
// holds the lock; the system drops it when the handle closes or the process ends. The
// file is opened without delete sharing: while any process has it open, its name can be
// neither deleted nor renamed, so the name always names the file that is locked.
#include "platform/installation_lock.h"

#include <windows.h>

#include <thread>

#include "platform/errors.h"
#include "platform/win32/scoped_handle.h"
#include "platform/win32/wide.h"

namespace lum::platform {

namespace {

using namespace std::chrono_literals;
using win32::ScopedHandle;

constexpr std::chrono::milliseconds kRetryInterval = 20ms;
constexpr DWORD kTextLimit = 256;
// The locked byte: its offset's high half (a file never grows that far).
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

Error lastError(const std::string& op, const std::string& path) {
  return systemError(op, path, static_cast<int>(GetLastError()));
}

// Opens the lock file without following a reparse point; a reparse point is refused.
ScopedHandle openLockFile(const std::string& path, DWORD access, DWORD disposition) {
  Result<std::wstring> name = win32::longPath(path);
  if (!name) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return ScopedHandle();
  }
  ScopedHandle h(CreateFileW(name->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                             nullptr));
  if (!h.valid()) return h;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    h.close();
    SetLastError(ERROR_CANT_ACCESS_FILE);
  }
  return h;
}

class Win32InstallationLock final : public InstallationLock {
 public:
  // No handle: a shared lock without a lock file, which holds nothing.
  Win32InstallationLock(ScopedHandle h, std::string path)
      : h_(std::move(h)), path_(std::move(path)) {}

  Result<void> publish(std::string_view text) override {
    if (!h_.valid()) {
      return std::unexpected(systemError("write", path_, ERROR_INVALID_HANDLE));
    }
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(h_.get(), start, nullptr, FILE_BEGIN) || !SetEndOfFile(h_.get())) {
      return std::unexpected(lastError("truncate", path_));
    }
    DWORD written = 0;
    if (!WriteFile(h_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size()) {
      return std::unexpected(lastError("write", path_));
    }
    return ok();
  }

 private:
  ScopedHandle h_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<InstallationLock>> lockInstallation(const std::string& path, LockMode mode,
                                                           std::chrono::milliseconds wait) {
  const bool exclusive = mode == LockMode::Exclusive;
  ScopedHandle h = exclusive ? openLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS)
                             : openLockFile(path, GENERIC_READ, OPEN_EXISTING);
  if (!h.valid()) {
    const DWORD err = GetLastError();
    // Without a lock file this user may read, a shared lock holds nothing.
    if (!exclusive && (err == ERROR_FILE_NOT_FOUND || err == ERROR_ACCESS_DENIED)) {
      return std::unique_ptr<InstallationLock>(
          std::make_unique<Win32InstallationLock>(ScopedHandle(), path));
    }
    return std::unexpected(systemError("open", path, static_cast<int>(err)));
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (LockFileEx(h.get(), flags, 0, 1, 0, &at)) {
      return std::unique_ptr<InstallationLock>(
          std::make_unique<Win32InstallationLock>(std::move(h), path));
    }
    const DWORD err = GetLastError();
    if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING) {
      return std::unexpected(systemError("lock", path, static_cast<int>(err)));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kRetryInterval);
  }
  return std::unique_ptr<InstallationLock>();
}

Result<std::string> readInstallationLockText(const std::string& path) {
  ScopedHandle h = openLockFile(path, GENERIC_READ, OPEN_EXISTING);
  if (!h.valid()) return std::unexpected(lastError("open", path));
  std::string text(kTextLimit, '\0');
  DWORD got = 0;
  if (!ReadFile(h.get(), text.data(), kTextLimit, &got, nullptr)) {
    return std::unexpected(lastError("read", path));
  }
  text.resize(got);
  return text;
}

}  // namespace lum::platform
