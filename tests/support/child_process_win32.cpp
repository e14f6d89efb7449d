// The programs of the Windows tests. Linux programs through the process broker: one
// connection per program, which the broker answers with the program's state and ends the
// program with when it closes (so a test program that dies leaves no server behind).
// Windows programs directly, with a handle of their own, in a job that ends them should
// the test program die.
#include "tests/support/child_process.h"

#include <windows.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/win32/wide.h"
#include "tests/support/start_program_win32.h"
#include "tests/support/temp_dir.h"

#ifndef LUM_PROCESS_BROKER_FILE
#error "LUM_PROCESS_BROKER_FILE must name the file with the process broker's port"
#endif

namespace lum::test {

namespace {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      static const char* hex = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The broker's answers are flat objects of numbers, strings, booleans and null.
std::string field(const std::string& answer, const std::string& name) {
  std::smatch m;
  if (std::regex_search(answer, m,
                        std::regex("\"" + name + "\":\\s*(\"((?:[^\"\\\\]|\\\\.)*)\"|[^,}]+)"))) {
    return m[2].matched ? m[2].str() : m[1].str();
  }
  return "";
}

int brokerPort() {
  // The broker's port file is a Unix path; this drive letter reaches it under Wine.
  const std::string file = std::string("Z:") + LUM_PROCESS_BROKER_FILE;
  std::string text;
  try {
    text = readFile(file);
  } catch (const std::exception&) {
    throw std::runtime_error(
        "no process broker (" + std::string(LUM_PROCESS_BROKER_FILE) +
        "): CTest starts it for the tests that need servers; alone, start "
        "tests/servers/process_broker.py --port-file with that file");
  }
  return std::stoi(text);
}

// One request on a connection of its own, one answer.
std::string ask(const std::string& request) {
  LoopbackConnection broker(brokerPort());
  broker.send(request + "\n");
  return broker.readLine();
}

int exitIn(const std::string& answer) {
  std::string code = field(answer, "exit");
  if (code.empty()) throw std::runtime_error("process broker: " + answer);
  return code == "null" ? -1 : std::stoi(code);
}

bool isWindowsProgram(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".exe";
}

// An inheritable handle for the child's standard stream: the test's own, or NUL.
HANDLE childStream(DWORD which, bool quiet) {
  HANDLE h = INVALID_HANDLE_VALUE;
  if (!quiet) {
    HANDLE own = GetStdHandle(which);
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &h, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      return h;
    }
  }
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  h = CreateFileW(L"NUL", which == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("open NUL: Win32 error " + std::to_string(GetLastError()));
  }
  return h;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: no program");
  if (isWindowsProgram(argv[0])) {
    // Only the program itself is in the job: what it starts detached breaks away (a
    // helper that must outlive it does so on Windows too).
    job_ = CreateJobObjectW(nullptr, nullptr);
    if (job_ != nullptr) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags =
          JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
      SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    HANDLE in = childStream(STD_INPUT_HANDLE, true);
    HANDLE out = childStream(STD_OUTPUT_HANDLE, options.Quiet);
    HANDLE err = childStream(STD_ERROR_HANDLE, options.Quiet);
    PROCESS_INFORMATION info{};
    try {
      info = startWindowsProgram(argv, options.WorkingFolder, in, out, err, CREATE_SUSPENDED);
    } catch (const std::exception&) {
      if (job_ != nullptr) CloseHandle(job_);
      job_ = nullptr;
      throw;
    }
    // Without the job (a Windows that refuses it) the program still runs, unguarded.
    if (job_ != nullptr && !AssignProcessToJobObject(job_, info.hProcess)) {
      CloseHandle(job_);
      job_ = nullptr;
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = static_cast<int>(info.dwProcessId);
    return;
  }
  std::string request = "{\"argv\": [";
  for (size_t i = 0; i < argv.size(); ++i) request += (i ? ", " : "") + jsonString(argv[i]);
  request += "], \"cwd\": " +
             jsonString(options.WorkingFolder.empty() ? "" : serverPath(options.WorkingFolder)) +
             ", \"quiet\": " + (options.Quiet ? "true" : "false") + "}\n";
  broker_ = std::make_unique<LoopbackConnection>(brokerPort());
  broker_->send(request);
  const std::string answer = broker_->readLine();
  const std::string pid = field(answer, "pid");
  if (pid.empty()) {
    broker_.reset();
    throw std::runtime_error("cannot start " + argv[0] + ": " + field(answer, "error"));
  }
  pid_ = std::stoi(pid);
}

ChildProcess::~ChildProcess() {
  stop();
  if (job_ != nullptr) CloseHandle(job_);
}

void ChildProcess::endedWith(unsigned long code) {
  exitCode_ = static_cast<int>(code);
  pid_ = -1;
  CloseHandle(process_);
  process_ = nullptr;
}

bool ChildProcess::running() {
  if (process_ != nullptr) {
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return true;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    endedWith(code);
    return false;
  }
  if (!broker_) return false;
  broker_->send("poll\n");
  int code = exitIn(broker_->readLine());
  if (code < 0) return true;
  exitCode_ = code;
  pid_ = -1;
  broker_.reset();
  return false;
}

int ChildProcess::waitForEnd() {
  if (process_ != nullptr) {
    WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    endedWith(code);
    return exitCode_;
  }
  if (!broker_) return exitCode_;
  broker_->send("wait\n");
  exitCode_ = exitIn(broker_->readLine());
  pid_ = -1;
  broker_.reset();
  return exitCode_;
}

void ChildProcess::kill() {
  if (process_ == nullptr) {
    stop(std::chrono::milliseconds(0));  // the broker's SIGTERM, and SIGKILL right after
    return;
  }
  if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
    TerminateProcess(process_, kKilledExitCode);
  }
  waitForEnd();
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (process_ != nullptr) {
    kill();  // a console program has no SIGTERM to ask it with
    return;
  }
  if (!broker_) return;
  try {
    broker_->send("stop " + std::to_string(grace.count()) + "\n");
    exitCode_ = exitIn(broker_->readLine());
  } catch (const std::exception&) {
    // The broker ends the program when the connection closes, below.
  }
  pid_ = -1;
  broker_.reset();
}

std::string findProgram(const std::string& program) {
  const std::string path = field(ask("{\"which\": " + jsonString(program) + "}"), "path");
  if (path.empty() || path == "null") {
    throw std::runtime_error(program + " not found (scripts/install-deps installs it)");
  }
  return path;
}

std::string python3() { return findProgram("python3"); }

std::string serverPath(const std::string& path) {
  // Wine's own answer where it gives one: it knows every drive's Unix folder.
  using UnixName = char*(__cdecl*)(const wchar_t*);
  static const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName != nullptr) {
    std::wstring wide = platform::win32::widen(path).value();
    for (wchar_t& c : wide) {
      if (c == L'/') c = L'\\';
    }
    if (char* name = unixName(wide.c_str()); name != nullptr) {
      std::string unix(name);
      HeapFree(GetProcessHeap(), 0, name);
      return unix;
    }
  }
  if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') {
    std::string unix = path.substr(2);
    for (char& c : unix) {
      if (c == '\\') c = '/';
    }
    return unix;
  }
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return path;  // a Unix path already
  throw std::runtime_error("no Unix path for " + path);
}

std::string serversRootAccount() {
  const std::string answer = ask("{\"identity\": true}");
  if (field(answer, "root") != "true") return "";
  return field(answer, "user") + " " + field(answer, "group");
}

}  // namespace lum::test
