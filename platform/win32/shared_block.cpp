// Shared blocks on Windows: a file mapping backed by the paging file, named in the
// logon's "Local\" namespace, with a security descriptor that admits the current user
// alone.
#include "platform/shared_block.h"

#include <windows.h>

#include <atomic>
#include <bit>
#include <cassert>
#include <vector>

#include "platform/errors.h"
#include "platform/shared_block_rules.h"
#include "platform/win32/scoped_handle.h"
#include "platform/win32/user_only_security.h"
#include "platform/win32/wide.h"

namespace lum::platform {

namespace {

Error lastError(const std::string& op, const std::string& name) {
  return systemError(op, name, static_cast<int>(GetLastError()));
}

class Win32SharedBlock final : public SharedBlock {
 public:
  // The name goes with the last handle: ours, unless a game still has the block open.
  Win32SharedBlock(std::string name, win32::ScopedHandle mapping, void* view)
      : name_(std::move(name)),
        mapping_(std::move(mapping)),
        words_(static_cast<uint32_t*>(view)) {}
  ~Win32SharedBlock() override { UnmapViewOfFile(words_); }

  const std::string& name() const override { return name_; }
  uint32_t load(size_t index) const override {
    assert(index < SharedBlockWords);
    return littleEndian(std::atomic_ref<uint32_t>(words_[index]).load());
  }
  void store(size_t index, uint32_t value) override {
    assert(index < SharedBlockWords);
    std::atomic_ref<uint32_t>(words_[index]).store(littleEndian(value));
  }

 private:
  std::string name_;
  win32::ScopedHandle mapping_;
  uint32_t* words_;
};

}  // namespace

Result<std::unique_ptr<SharedBlock>> createSharedBlock(const std::string& localName) {
  if (!validSharedBlockName(localName)) {
    return std::unexpected(systemError("CreateFileMapping", localName, ERROR_INVALID_NAME));
  }
  std::string name = "Local\\" + localName;
  win32::UserOnlySecurity security;
  LUM_TRY(security.build(GENERIC_ALL | FILE_MAP_ALL_ACCESS));
  LUM_ASSIGN_OR_RETURN(std::wstring wideName, win32::widen(name));
  win32::ScopedHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, security.attributes(),
                                                 PAGE_READWRITE, 0,
                                                 static_cast<DWORD>(SharedBlockSize),
                                                 wideName.c_str()));
  if (!mapping.valid()) {
    // The name belongs to an object of another kind (an event, a mutex, ...): taken too.
    if (GetLastError() == ERROR_INVALID_HANDLE) {
      return std::unexpected(systemError("CreateFileMapping", name, ERROR_ALREADY_EXISTS));
    }
    return std::unexpected(lastError("CreateFileMapping", name));
  }
  // An existing object of that name is never reused (it may be somebody else's).
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    return std::unexpected(systemError("CreateFileMapping", name, ERROR_ALREADY_EXISTS));
  }
  void* view = MapViewOfFile(mapping.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, SharedBlockSize);
  if (view == nullptr) return std::unexpected(lastError("MapViewOfFile", name));
  return std::make_unique<Win32SharedBlock>(std::move(name), std::move(mapping), view);
}

}  // namespace lum::platform
