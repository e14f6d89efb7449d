// Test helpers for the Linux programs a test starts itself: servers (stopped when the
// handle goes, and killed should the test process die first), one-shot commands, the
// paths they are given. On Windows (under Wine) the programs are still Linux's: a Windows
// program gets no handle to a Linux program it starts there, so the Windows build asks
// the process broker (tests/servers/process_broker.py) to start, watch and stop them.
// Tests only: errors throw std::runtime_error, which GoogleTest reports as a failure.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/loopback.h"

namespace lum::test {

struct ChildOptions {
  // Send the child's stdout and stderr to /dev/null (else: the test's, or on Windows the
  // process broker's log).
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
  // Starts argv[0] (a path as findProgram gives it; arguments that are paths go through
  // serverPath) with the test's environment (on Windows the broker's).
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();  // stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }  // the Linux process id
  // True while the process runs (reaps it once it has ended).
  bool running();
  // SIGTERM, then SIGKILL after `grace`; waits for the end. Harmless when it has ended.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Waits for the end; the exit code.
  int waitForEnd();
  // The exit code once ended (128 + signal when killed), or -1 while running.
  int exitCode() const { return exitCode_; }

 private:
  int pid_ = -1;
  int exitCode_ = -1;
#ifdef _WIN32
  std::unique_ptr<LoopbackConnection> broker_;  // while the program runs
#endif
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

// `path`, a path of this test, as the Linux programs see it: the same on Linux; on Windows
// the Unix path behind it (Wine's drive Z: is the Unix root). For the arguments and the
// configuration files of the servers.
std::string serverPath(const std::string& path);

// "user group" of the servers' account when that is root, which nginx would otherwise
// leave for "nobody"; empty for any other account.
std::string serversRootAccount();

// Waits until something accepts TCP connections on 127.0.0.1:port, or `process` ends, or
// `timeout` passes; true when it accepts.
bool waitForPort(int port, ChildProcess& process,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

}  // namespace lum::test
