// Running programs on Windows: a snapshot of the processes, each one's image file, and a
// comparison of file identities (volume and file index), so that a program started by
// another name of the same file (a short name, other letter case) is found as well.
#include "platform/running_program.h"

#include <windows.h>
#include <tlhelp32.h>

#include <optional>

#include "platform/errors.h"
#include "platform/win32/scoped_handle.h"
#include "platform/win32/wide.h"

namespace lum::platform {

namespace {

struct FileIdentity {
  DWORD volume = 0;
  DWORD high = 0;
  DWORD low = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const std::wstring& path, DWORD* error = nullptr) {
  win32::ScopedHandle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) {
    if (error != nullptr) *error = GetLastError();
    return std::nullopt;
  }
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace

Result<bool> programRunning(const std::string& path) {
  DWORD error = 0;
  Result<std::wstring> name = win32::longPath(path);
  if (!name) return std::unexpected(systemError("stat", path, ERROR_NO_UNICODE_TRANSLATION));
  std::optional<FileIdentity> program = identityOf(*name, &error);
  if (!program) return std::unexpected(systemError("stat", path, static_cast<int>(error)));
  win32::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) {
    return std::unexpected(systemError("CreateToolhelp32Snapshot", "", static_cast<int>(GetLastError())));
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more && !found;
       more = Process32NextW(snapshot.get(), &entry)) {
    // Processes of other users, and processes that end while we look, fail here: they
    // are not ours to wait for.
    win32::ScopedHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process.valid()) continue;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), 0, image.data(), &size)) continue;
    image.resize(size);
    std::optional<FileIdentity> running = identityOf(image);
    found = running && *running == *program;
  }
  return found;
}

}  // namespace lum::platform
