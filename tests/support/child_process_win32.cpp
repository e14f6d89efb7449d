// The Linux programs of the Windows tests, through the process broker: one connection per
// program, which the broker answers with the program's state and ends the program with
// when it closes (so a test program that dies leaves no server behind).
#include "tests/support/child_process.h"

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <thread>

#include "platform/win32/wide.h"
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

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: no program");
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

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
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
  if (!broker_) return exitCode_;
  broker_->send("wait\n");
  exitCode_ = exitIn(broker_->readLine());
  pid_ = -1;
  broker_.reset();
  return exitCode_;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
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
    std::wstring wide = platform::win32::widen(path);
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
