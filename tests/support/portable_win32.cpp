/*
 * Implements the test helpers with Win32 calls, turning paths and other text into wide strings on
 * the way in. Folder and link helpers report failure as -1 like their POSIX counterparts, while
 * helpers that cannot go on throw with the Win32 error number. runProgram opens inheritable
 * handles for the three standard streams and passes them to startWindowsProgram, which closes
 * them. It then waits for the process and reads the captured files back before their temporary
 * folder goes.
 */
#include "tests/support/portable.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <stdexcept>

#include "launcher/base/path.h"
#include "platform/win32/command_line.h"
#include "platform/win32/wide.h"
#include "tests/support/start_program_win32.h"
#include "tests/support/temp_dir.h"

namespace lum::test {

using platform::win32::logicPath;
using platform::win32::longPath;
using platform::win32::widen;

namespace {

// Reads the thread's last error itself, so call it straight after the call that failed, before
// another one replaces the number.
std::runtime_error lastError(const std::string& what) {
  return std::runtime_error(what + ": Win32 error " + std::to_string(GetLastError()));
}

}  // namespace

std::string newTempFolder() {
  // LUM_TEST_TMPDIR, when set, takes the place of the system's temporary folder.
  std::wstring base;
  // An empty variable counts as unset.
  if (const char* root = std::getenv("LUM_TEST_TMPDIR"); root != nullptr && *root != '\0') {
    base = widen(root).value();
  } else {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0) throw lastError("GetTempPath");
    base.assign(buffer, n);
  }
  // The folder from LUM_TEST_TMPDIR may lack the separator at its end; without one the new name
  // would run into the folder's.
  if (!base.empty() && base.back() != L'\\' && base.back() != L'/') base += L'\\';
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Process 4242 at tick 1273512 tries "lum-test-4242-73512-0" first, then the same name ending
    // in "-1".
    std::wstring name = base + L"lum-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetTickCount64() % 100000) + L"-" + std::to_wstring(attempt);
    if (CreateDirectoryW(name.c_str(), nullptr)) return logicPath(name).value();
    // CreateDirectoryW both tests and takes the name, so two processes cannot get the same folder.
    // Only a taken name is worth another try; other errors end the search.
    if (GetLastError() != ERROR_ALREADY_EXISTS) throw lastError("CreateDirectory");
  }
  throw std::runtime_error("no free temporary folder name");
}

int setEnvironment(const std::string& name, const std::string& value) {
  // Both the C runtime's copy (getenv) and the process's (children, GetEnvironmentVariable).
  _putenv_s(name.c_str(), value.c_str());
  return SetEnvironmentVariableW(widen(name).value().c_str(), widen(value).value().c_str()) ? 0
                                                                                      : -1;
}

int removeEnvironment(const std::string& name) {
  // An empty value makes _putenv_s remove the variable from the C runtime's copy. The result of
  // the call after it is not looked at, so removing a variable that was not set also gives 0, as
  // unsetenv() does.
  _putenv_s(name.c_str(), "");
  SetEnvironmentVariableW(widen(name).value().c_str(), nullptr);
  return 0;
}

int createFolder(const std::string& path) {
  return CreateDirectoryW(longPath(path).value().c_str(), nullptr) ? 0 : -1;
}

// The link stores `target` as given, apart from the backslashes, so a relative link stays
// relative. `resolved` serves only to look at the target: Windows wants to know at creation
// whether a link leads to a folder. A target that does not exist gets a file link.
int createSymlink(const std::string& target, const std::string& link) {
  std::wstring to = widen(target).value();
  for (wchar_t& c : to) {
    if (c == L'/') c = L'\\';
  }
  // Lets a user who is not an administrator make links in developer mode.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // A relative target is taken from the link's folder, as on Linux.
  std::string resolved = target;
  if (!isAbsolutePath(target)) resolved = joinPath(parentPath(link), target);
  DWORD attributes = GetFileAttributesW(longPath(resolved).value().c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  if (!CreateSymbolicLinkW(longPath(link).value().c_str(), to.c_str(), flags)) return -1;
  // Wine answers success and creates nothing: only a link that is there counts.
  DWORD made = GetFileAttributesW(longPath(link).value().c_str());
  // The attributes are those of the link itself, not of its target, so a link to something absent
  // counts as made too.
  return made != INVALID_FILE_ATTRIBUTES && (made & FILE_ATTRIBUTE_REPARSE_POINT) ? 0 : -1;
}

// Counts handles of every kind, not just files, so only the difference between two counts tells
// something.
size_t openFileCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

uint32_t parentProcessId() {
  DWORD self = GetCurrentProcessId();
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) throw lastError("CreateToolhelp32Snapshot");
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the structure's size is filled in.
  entry.dwSize = sizeof entry;
  // Stays 0 when the snapshot does not list this process.
  DWORD parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

void killProcess(uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return;
  // 137 is the code the POSIX runProgram gives for a program ended by SIGKILL.
  TerminateProcess(h, 137);
  // TerminateProcess may return before the process is gone; after the wait, processRunning no
  // longer sees it running.
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}

bool processRunning(uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  DWORD code = 0;
  // An ended process can still be opened while someone holds a handle to it, so opening it proves
  // nothing; its exit code tells.
  bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

namespace code {
int notFound() { return ERROR_FILE_NOT_FOUND; }
int alreadyExists() { return ERROR_ALREADY_EXISTS; }
int accessDenied() { return ERROR_ACCESS_DENIED; }
int sharingViolation() { return ERROR_SHARING_VIOLATION; }
int noSpace() { return ERROR_DISK_FULL; }
int ioError() { return ERROR_IO_DEVICE; }
int crossDevice() { return ERROR_NOT_SAME_DEVICE; }
}  // namespace code

std::string programFile(const std::string& name) {
  std::string file = binDir() + "/" + name;
  if (!file.ends_with(".exe")) file += ".exe";
  return file;
}

// Takes over `in`, `out` and `err`, which must be inheritable: they are closed here whether or not
// the program starts, and the caller must not use them again. The caller closes the process and
// thread handles of the result. `argv` needs at least the program's path.
PROCESS_INFORMATION startWindowsProgram(const std::vector<std::string>& argv,
                                        const std::string& workingFolder, HANDLE in,
                                        HANDLE out, HANDLE err, DWORD flags) {
  std::wstring commandLine = widen(platform::win32::quoteCommandLine(argv)).value();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  std::wstring folder = widen(workingFolder).value();
  for (wchar_t& c : folder) {
    if (c == L'/') c = L'\\';
  }
  // CreateProcessW may write into the command line, so it gets the string's own buffer. The null
  // environment stands for this process's, including what setEnvironment put there; a null folder
  // likewise means the current one.
  const BOOL started = CreateProcessW(longPath(argv.at(0)).value().c_str(), commandLine.data(),
                                      nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | flags,
                                      nullptr,
                                      folder.empty() ? nullptr : folder.c_str(), &startup, &info);
  // Kept before the handles are closed, as CloseHandle may replace the last error.
  const DWORD startError = GetLastError();
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) {
    throw std::runtime_error("cannot start " + argv[0] + ": Win32 error " +
                             std::to_string(startError));
  }
  return info;
}

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& workingFolder) {
  TempDir capture;
  // TRUE makes the handles inheritable; without it the child could not use them as its standard
  // streams.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  auto create = [&](const std::string& path, DWORD access, DWORD disposition) {
    HANDLE h = CreateFileW(longPath(path).value().c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw lastError("open " + path);
    return h;
  };
  HANDLE in = create("NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = create(capture / "out", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = create(capture / "err", GENERIC_WRITE, CREATE_ALWAYS);
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The three stream handles belong to the callee from here on, so only the process and thread
  // handles are closed below.
  PROCESS_INFORMATION info = startWindowsProgram(argv, workingFolder, in, out, err);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  ProgramRun run;
  // Codes above 2147483647 turn negative: an access violation, 0xC0000005, reads as -1073741819.
  // PeakMemory stays 0, not known.
  run.ExitCode = static_cast<int>(code);
  run.Out = readFile(capture / "out");
  run.Err = readFile(capture / "err");
  return run;
}

}  // namespace lum::test
