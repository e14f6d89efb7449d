// The stand-in launcher of the self-update tests on Windows, which runs no shell scripts:
// it does what the script of test::launcherScript does on Linux. Its version and its
// behaviour are in a line appended to its image ("\nlum-standin <behaviour> <identity>\n";
// a PE file tolerates bytes after its sections), so that each version differs in its
// bytes like two releases, and it reads that line from its own file at its start.
//
// It appends "<pid> <arguments>" to "started.log" in its working folder, then
//   confirms: writes its second argument (the nonce) as "Update.tmp\lum-self\ready",
//   hangs:    stays until it is ended,
//   exits:    ends at once.
// Anything it cannot do ends it with exit code 2, which the tests that wait for it see.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// The last bytes of this program's own file, where the appended line is.
bool ownTail(std::string& tail) {
  std::wstring path(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (length == 0 || length >= path.size()) return false;
  path.resize(length);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(file, &size) != 0;
  LONGLONG want = size.QuadPart < 512 ? size.QuadPart : 512;
  LARGE_INTEGER from{};
  from.QuadPart = size.QuadPart - want;
  DWORD read = 0;
  tail.assign(static_cast<size_t>(want), '\0');
  ok = ok && SetFilePointerEx(file, from, nullptr, FILE_BEGIN) != 0 &&
       ReadFile(file, tail.data(), static_cast<DWORD>(want), &read, nullptr) != 0 &&
       read == want;
  CloseHandle(file);
  return ok;
}

// Writes all of `bytes` to `file`, which the caller opened.
bool writeAll(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
         written == bytes.size();
}

bool appendLine(const wchar_t* path, const std::string& line) {
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = writeAll(file, line);
  CloseHandle(file);
  return ok;
}

bool replaceFile(const wchar_t* path, const std::string& content) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = writeAll(file, content);
  CloseHandle(file);
  return ok;
}

}  // namespace

int main() {
  std::string tail;
  if (!ownTail(tail)) return 2;
  const std::string marker = "\nlum-standin ";
  size_t at = tail.rfind(marker);
  if (at == std::string::npos) return 2;
  std::string behaviour = tail.substr(at + marker.size());
  behaviour = behaviour.substr(0, behaviour.find(' '));

  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return 2;
  std::string line = std::to_string(GetCurrentProcessId());
  for (int i = 1; i < count; ++i) line += " " + utf8(argv[i]);
  if (!appendLine(L"started.log", line + "\n")) return 2;

  if (behaviour == "confirms") {
    if (count < 3 || !replaceFile(L"Update.tmp\\lum-self\\ready", utf8(argv[2]))) return 2;
  } else if (behaviour == "hangs") {
    Sleep(30000);
  } else if (behaviour != "exits") {
    return 2;
  }
  return 0;
}
