// Win32 error codes as the logic sees them: the portable kind, and the system's text
// without the inserts ("%1") that FormatMessageW leaves unfilled when asked for a text
// out of context.
#include "platform/errors.h"

#include <windows.h>

#include "platform/win32/error_codes.h"
#include "platform/win32/wide.h"

namespace lum::platform {

namespace {

// The message text of `code` in the user's language; inserts are filled with `path` (the
// only thing they ever name here) or dropped.
std::string messageOf(DWORD code, const std::string& path) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string raw = n > 0 ? win32::narrow(std::wstring_view(buffer, n)).value_or(std::string())
                          : std::string();
  if (buffer != nullptr) LocalFree(buffer);
  if (raw.empty()) return "Win32 error " + std::to_string(code);
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '9') {
      size_t j = i + 1;
      while (j < raw.size() && raw[j] >= '0' && raw[j] <= '9') ++j;
      if (j < raw.size() && raw[j] == '!') {  // a printf format: %1!s!
        size_t end = raw.find('!', j + 1);
        j = end == std::string::npos ? raw.size() : end + 1;
      }
      if (raw.compare(i, 2, "%1") == 0 && !path.empty()) text += path;
      i = j - 1;
    } else if (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] == '%') {
      text += '%';
      ++i;
    } else if (raw[i] == '\r' || raw[i] == '\n') {
      text += ' ';
    } else {
      text += raw[i];
    }
  }
  // One line, no doubled or trailing blanks, no closing full stop (the logic puts these
  // texts inside its own sentences).
  std::string out;
  for (char c : text) {
    if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
    out += c;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  for (size_t at; (at = out.find(" .")) != std::string::npos;) out.erase(at, 1);
  return out;
}

}  // namespace

ErrorKind errorKindOf(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_NOT_FOUND:
      return ErrorKind::NotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return ErrorKind::AlreadyExists;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::AccessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
    case ERROR_BUSY:
    // ReplaceFileW's failures when another process holds the replaced file (a running
    // program, a scanner) without delete sharing: nothing is wrong but the moment.
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
      return ErrorKind::SharingViolation;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_QUOTA_EXCEEDED:
      return ErrorKind::NoSpace;
    case ERROR_NOT_SAME_DEVICE:
      return ErrorKind::CrossDevice;
    case ERROR_DIRECTORY:
      return ErrorKind::NotADirectory;
    case ERROR_DIRECTORY_NOT_SUPPORTED:
      return ErrorKind::IsADirectory;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
      return ErrorKind::IOError;
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
      return ErrorKind::TimedOut;
    default:
      return ErrorKind::Other;
  }
}

Error systemError(const std::string& operation, const std::string& path, int code) {
  std::string text = operation;
  if (!path.empty()) text += " " + path;
  text += ": " + messageOf(static_cast<DWORD>(code), path);
  return Error(std::move(text), errorKindOf(code), code);
}

}  // namespace lum::platform
