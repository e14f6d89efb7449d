// Processes on Windows: CreateProcessW with a command line that CommandLineToArgvW (and
// the C runtime) split back into exactly the arguments given, and process handles, which
// never stand for a recycled process id while they are open.
#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "platform/errors.h"
#include "platform/win32/command_line.h"
#include "platform/win32/scoped_handle.h"
#include "platform/win32/wide.h"

namespace lum::platform {

namespace {

// The exit code a process ended by terminate() reports, as a kill reads on Linux
// (128 + SIGKILL), so that callers need not tell the platforms apart.
constexpr UINT kTerminatedExitCode = 137;

class Win32Process final : public Process {
 public:
  Win32Process(win32::ScopedHandle process, ProcessId id) : h_(std::move(process)), id_(id) {}

  ProcessId id() const override { return id_; }

  Result<int> wait() override {
    for (;;) {
      LUM_ASSIGN_OR_RETURN(std::optional<int> code, waitFor(std::chrono::milliseconds(-1)));
      if (code) return *code;
    }
  }

  Result<std::optional<int>> waitFor(std::chrono::milliseconds timeout) override {
    DWORD ms = timeout.count() < 0 ? INFINITE
               : timeout.count() >= static_cast<long long>(INFINITE)
                   ? INFINITE - 1
                   : static_cast<DWORD>(timeout.count());
    DWORD rc = WaitForSingleObject(h_.get(), ms);
    if (rc == WAIT_TIMEOUT) return std::optional<int>();
    if (rc != WAIT_OBJECT_0) {
      return std::unexpected(systemError("wait for process", std::to_string(id_),
                                         static_cast<int>(GetLastError())));
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(h_.get(), &code)) return std::optional<int>(-1);
    return std::optional<int>(static_cast<int>(code));
  }

  Result<void> terminate() override {
    if (!TerminateProcess(h_.get(), kTerminatedExitCode)) {
      DWORD e = GetLastError();
      // Ending a process that has already ended is no failure.
      if (WaitForSingleObject(h_.get(), 0) == WAIT_OBJECT_0) return ok();
      return std::unexpected(systemError("terminate", std::to_string(id_), static_cast<int>(e)));
    }
    return ok();
  }

 private:
  win32::ScopedHandle h_;
  ProcessId id_;
};

// The limit of a path that works without the "\\?\" prefix, a folder's (which leaves room
// for a file name of 8.3 characters) for every path alike.
constexpr size_t kPlainPathLimit = MAX_PATH - 12;

std::wstring withoutPrefix(const std::wstring& path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

// `path` as a started program sees its program name, its module path and its working
// folder: absolute, with backslashes, and without the "\\?\" prefix (a game that takes its
// folder from its command line or its module path rarely expects it). A path too long to
// do without the prefix keeps it: nothing else reaches it.
Result<std::wstring> startPathOf(const std::string& path) {
  LUM_ASSIGN_OR_RETURN(const std::wstring full, win32::longPath(path));
  const std::wstring plain = withoutPrefix(full);
  return plain.size() < kPlainPathLimit ? plain : full;
}

}  // namespace

Result<std::string> executablePath() {
  std::wstring buffer(512, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(systemError("GetModuleFileName", "", static_cast<int>(GetLastError())));
    if (n < buffer.size()) {
      buffer.resize(n);
      return win32::logicPath(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

ProcessId currentProcessId() { return static_cast<ProcessId>(GetCurrentProcessId()); }

// ExitProcess would run every library's detach routine while the workers still run
// (Wine's TLS layer crashed there now and then, ending the launcher with SIGSEGV);
// terminating the process ends the threads first.
void endCurrentProcess(int code) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));  // not reached
}

Result<std::string> currentDirectory() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring buffer(n, L'\0');
  n = GetCurrentDirectoryW(n, buffer.data());
  if (n == 0) return std::unexpected(systemError("GetCurrentDirectory", "", static_cast<int>(GetLastError())));
  buffer.resize(n);
  return win32::logicPath(buffer);
}

Result<std::unique_ptr<Process>> startProcess(const ProcessStart& start) {
  // Every step below fails only on a text without an exact UTF-16 spelling.
  auto untranslatable = [&] {
    return std::unexpected(systemError("start", start.Program, ERROR_NO_UNICODE_TRANSLATION));
  };
  Result<std::wstring> program = startPathOf(start.Program);
  if (!program) return untranslatable();
  // The program name on the command line never has the prefix: it is text for the
  // program to split, not a path for the system.
  Result<std::string> programName = win32::narrow(withoutPrefix(*program));
  if (!programName) return untranslatable();
  std::vector<std::string> argv{*programName};
  argv.insert(argv.end(), start.Arguments.begin(), start.Arguments.end());
  Result<std::wstring> commandLine = win32::widen(win32::quoteCommandLine(argv));
  if (!commandLine) return untranslatable();
  Result<std::wstring> folder = std::wstring();
  if (!start.WorkingFolder.empty()) folder = startPathOf(start.WorkingFolder);
  if (!folder) return untranslatable();

  // A child shares our standard streams, as on Linux, and nothing else: the list of
  // handles it inherits is given explicitly, so that pipes another thread opened for
  // another child never leak into this one (that child would hold their ends open).
  std::vector<HANDLE> inherited;
  HANDLE streams[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                       GetStdHandle(STD_ERROR_HANDLE)};
  for (HANDLE h : streams) {
    DWORD handleFlags = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetHandleInformation(h, &handleFlags)) continue;
    if (std::find(inherited.begin(), inherited.end(), h) != inherited.end()) continue;
    if (!(handleFlags & HANDLE_FLAG_INHERIT)) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    inherited.push_back(h);
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::vector<char> attributeStorage;
  if (!inherited.empty()) {
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams[0];
    startup.StartupInfo.hStdOutput = streams[1];
    startup.StartupInfo.hStdError = streams[2];
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributeStorage.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
        !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return std::unexpected(systemError("start", start.Program, static_cast<int>(GetLastError())));
    }
    startup.lpAttributeList = list;
  }
  struct ListCleanup {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListCleanup() {
      if (list != nullptr) DeleteProcThreadAttributeList(list);
    }
  } cleanup{startup.lpAttributeList};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  // A detached process lives on its own: its own process group, so that a Ctrl-C meant
  // for us does not reach it, and out of our job where the job allows it.
  if (start.Detached) flags |= CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB;
  PROCESS_INFORMATION info{};
  auto create = [&](DWORD creationFlags) {
    return CreateProcessW(program->c_str(), commandLine->data(), nullptr, nullptr,
                          inherited.empty() ? FALSE : TRUE, creationFlags, nullptr,
                          folder->empty() ? nullptr : folder->c_str(), &startup.StartupInfo,
                          &info);
  };
  BOOL started = create(flags);
  if (!started && start.Detached && GetLastError() == ERROR_ACCESS_DENIED) {
    started = create(flags & ~CREATE_BREAKAWAY_FROM_JOB);  // the job forbids breaking away
  }
  if (!started) {
    return std::unexpected(systemError("start", start.Program, static_cast<int>(GetLastError())));
  }
  // Owned from here on, so that neither handle outlives a failure below.
  win32::ScopedHandle process(info.hProcess);
  win32::ScopedHandle thread(info.hThread);
  // What we start is what the user just asked for (the helper, the new launcher, the
  // game): it may take the foreground from us. Without the right to give it, nothing
  // happens; the result does not matter either way.
  (void)AllowSetForegroundWindow(info.dwProcessId);
  return std::make_unique<Win32Process>(std::move(process),
                                        static_cast<ProcessId>(info.dwProcessId));
}

Result<std::unique_ptr<Process>> openProcess(ProcessId id) {
  win32::ScopedHandle h(OpenProcess(
      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE,
      static_cast<DWORD>(id)));
  if (!h.valid()) {
    DWORD e = GetLastError();
    Error err = systemError("open process", std::to_string(id), static_cast<int>(e));
    // An id that names no process reads as an invalid parameter.
    if (e == ERROR_INVALID_PARAMETER) err = Error(err.text(), ErrorKind::NotFound, static_cast<int>(e));
    return std::unexpected(err);
  }
  return std::make_unique<Win32Process>(std::move(h), id);
}

}  // namespace lum::platform
