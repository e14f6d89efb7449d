// Test helpers for the processes a test starts itself: servers (stopped when the handle
// goes, and killed by the kernel should the test process die first), one-shot commands,
// free loopback ports. Tests only: errors throw std::runtime_error, which GoogleTest
// reports as a failure of the test.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace lum::test {

struct ChildOptions {
  // Send the child's stdout and stderr to /dev/null.
  bool Quiet = false;
  std::string WorkingFolder;  // empty: the test's

  static ChildOptions quiet() {
    ChildOptions o;
    o.Quiet = true;
    return o;
  }
};

class ChildProcess {
 public:
  // Starts argv[0] (a path) with the test's environment.
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();  // stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  // True while the process runs (reaps it once it has ended).
  bool running();
  // SIGTERM, then SIGKILL after `grace`; waits for the end. Harmless when it has ended.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // The exit code once ended (128 + signal when killed), or -1 while running.
  int exitCode() const { return exitCode_; }

 private:
  int pid_ = -1;
  int exitCode_ = -1;
};

// Runs a command to its end; throws when it cannot start or exits non-zero.
void runCommand(const std::vector<std::string>& argv, const ChildOptions& options = {});

// The absolute path of `program` on PATH (or in /usr/sbin, /sbin, where nginx lives);
// throws when it is missing.
std::string findProgram(const std::string& program);

// The python3 the test servers run under.
std::string python3();

// Waits until `process` has written the file at `path` (a server announcing its ports);
// throws, naming `what`, when the process ends first or nothing comes within 20 s.
void waitForFileOf(ChildProcess& process, const std::string& path, const std::string& what);

// A TCP port on 127.0.0.1 that was free a moment ago. Servers that cannot be told to
// take port 0 get one of these and are restarted on a new one should it be taken.
int freeLoopbackPort();

// Waits until something accepts TCP connections on 127.0.0.1:port, or `process` ends, or
// `timeout` passes; true when it accepts.
bool waitForPort(int port, ChildProcess& process,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

}  // namespace lum::test
