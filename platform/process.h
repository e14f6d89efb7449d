// Processes: the running program's own identity, and starting, awaiting and ending others.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/result.h"

namespace lum::platform {

using ProcessId = uint32_t;

// The absolute path of the running executable.
Result<std::string> executablePath();

ProcessId currentProcessId();

// Ends this process at once with `code`: no static destructors, no exit handlers, and on
// Windows no library detach routines, which would run under threads that are still at
// work. The caller flushes what must reach its streams first.
[[noreturn]] void endCurrentProcess(int code);

// The absolute path of the process's working folder.
Result<std::string> currentDirectory();

// A process we started or opened. Destroying the handle neither waits for nor ends the
// process.
class Process {
 public:
  virtual ~Process() = default;
  virtual ProcessId id() const = 0;
  // Blocks until the process has ended; its exit code (128 + signal when killed).
  virtual Result<int> wait() = 0;
  // Waits at most `timeout`; the exit code, or nothing when it still runs.
  virtual Result<std::optional<int>> waitFor(std::chrono::milliseconds timeout) = 0;
  virtual Result<void> terminate() = 0;
};

struct ProcessStart {
  std::string Program;                 // path of the executable
  std::vector<std::string> Arguments;  // without the program itself
  std::string WorkingFolder;           // empty: the caller's
  // The process outlives its starter and is not its child (nobody waits for it).
  bool Detached = false;
};

// Where the system has a foreground lock (Windows), the started process may take the
// foreground from this one.
Result<std::unique_ptr<Process>> startProcess(const ProcessStart& start);

// A handle to a running process by id, for waiting on a process we did not start.
// NotFound when no such process exists.
Result<std::unique_ptr<Process>> openProcess(ProcessId id);

}  // namespace lum::platform
