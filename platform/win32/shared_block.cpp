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
#include "platform/win32/user_only_security.h"
#include "platform/win32/wide.h"

namespace lum::platform {

namespace {

Error lastError(const std::string& op, const std::string& name) {
  return systemError(op, name, static_cast<int>(GetLastError()));
}

class Win32SharedBlock final : public SharedBlock {
 public:
  Win32SharedBlock(std::string name, HANDLE mapping, void* view)
      : name_(std::move(name)), mapping_(mapping), words_(static_cast<uint32_t*>(view)) {}
  ~Win32SharedBlock() override {
    // The name goes with the last handle: ours, unless a game still has the block open.
    UnmapViewOfFile(words_);
    CloseHandle(mapping_);
  }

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
  HANDLE mapping_;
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
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, security.attributes(), PAGE_READWRITE,
                                      0, static_cast<DWORD>(SharedBlockSize),
                                      win32::widen(name).c_str());
  if (mapping == nullptr) {
    // The name belongs to an object of another kind (an event, a mutex, ...): taken too.
    if (GetLastError() == ERROR_INVALID_HANDLE) {
      return std::unexpected(systemError("CreateFileMapping", name, ERROR_ALREADY_EXISTS));
    }
    return std::unexpected(lastError("CreateFileMapping", name));
  }
  // An existing object of that name is never reused (it may be somebody else's).
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mapping);
    return std::unexpected(systemError("CreateFileMapping", name, ERROR_ALREADY_EXISTS));
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, SharedBlockSize);
  if (view == nullptr) {
    Error e = lastError("MapViewOfFile", name);
    CloseHandle(mapping);
    return std::unexpected(e);
  }
  return std::make_unique<Win32SharedBlock>(std::move(name), mapping, view);
}

}  // namespace lum::platform
