// Running programs on Windows: a snapshot of the processes, each one's image file, and a
// comparison of file identities (volume and file index), so that a program started by
// another name of the same file (a short name, other letter case) is found as well.
#include "platform/running_program.h"

#include <windows.h>
#include <tlhelp32.h>

#include <optional>

#include "platform/errors.h"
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
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error != nullptr) *error = GetLastError();
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL got = GetFileInformationByHandle(h, &info);
  if (!got && error != nullptr) *error = GetLastError();
  CloseHandle(h);
  if (!got) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

}  // namespace

Result<bool> programRunning(const std::string& path) {
  DWORD error = 0;
  std::optional<FileIdentity> program = identityOf(win32::longPath(path), &error);
  if (!program) return std::unexpected(systemError("stat", path, static_cast<int>(error)));
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return std::unexpected(systemError("CreateToolhelp32Snapshot", "", static_cast<int>(GetLastError())));
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
       more = Process32NextW(snapshot, &entry)) {
    // Processes of other users, and processes that end while we look, fail here: they
    // are not ours to wait for.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    BOOL named = QueryFullProcessImageNameW(process, 0, image.data(), &size);
    CloseHandle(process);
    if (!named) continue;
    image.resize(size);
    std::optional<FileIdentity> running = identityOf(image);
    found = running && *running == *program;
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace lum::platform
