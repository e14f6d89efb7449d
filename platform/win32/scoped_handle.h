// Ownership of one kernel handle (a file, a process, a mapping, a token, a snapshot):
// closed once, by its owner, in one place. The system reports a failed open with
// INVALID_HANDLE_VALUE from some calls (CreateFileW, CreateToolhelp32Snapshot) and with
// null from others (OpenProcess, CreateFileMappingW); both are taken as no handle, so a
// caller tests `valid()` whichever call it made.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <utility>

namespace lum::platform::win32 {

class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) { set(h); }
  ScopedHandle(ScopedHandle&& other) noexcept : h_(other.release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) set(other.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { (void)close(); }

  bool valid() const { return h_ != nullptr; }
  HANDLE get() const { return h_; }

  // Owns `h` from now on and closes what was held before. Taking the handle already held
  // would close it under its new owner: a fault in the caller, stopped here.
  void set(HANDLE h) {
    if (h == INVALID_HANDLE_VALUE) h = nullptr;
    if (h != nullptr && h == h_) std::abort();
    (void)close();
    h_ = h;
  }

  // Hands the handle over to a caller that closes it.
  HANDLE release() { return std::exchange(h_, nullptr); }

  // Closes the handle now; false (with GetLastError()) when the system refused, which a
  // file's close reports. Nothing held is no failure.
  bool close() {
    HANDLE h = release();
    return h == nullptr || CloseHandle(h) != 0;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace lum::platform::win32
