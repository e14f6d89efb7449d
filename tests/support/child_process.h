// Test helpers for the programs a test starts itself: servers (stopped when the handle
// goes, and killed should the test process die first), the build's own programs, one-shot
// commands, the paths they are given. On Windows (under Wine) the servers are still Linux
// programs: a Windows program gets no handle to a Linux program it starts there, so the
// Windows build asks the process broker (tests/servers/process_broker.py) to start, watch
// and stop them; Windows programs (".exe") it starts itself.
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

// The exit code of a program ended by ChildProcess::kill, killProcess (portable.h) or
// stop() after its grace: 128 + SIGKILL as a Linux shell reads it, and on Windows the code
// those give TerminateProcess, the same number (as the platform layer's terminate()).
inline constexpr int kKilledExitCode = 137;

class ChildProcess {
 public:
  // Starts argv[0] with the test's environment. A Linux program: a path as findProgram
  // gives it, arguments that are paths through serverPath (on Windows the broker starts
  // it, with the broker's environment). A Windows program (a name ending in ".exe", as
  // programFile gives it): on Windows started directly, its arguments as they are.
  explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~ChildProcess();  // stop()
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The process id (of a Linux program under Wine: its Linux id), for killProcess.
  int pid() const { return pid_; }
  // True while the process runs (reaps it once it has ended).
  bool running();
  // SIGTERM, then SIGKILL after `grace`; waits for the end. Harmless when it has ended.
  // A Windows program has no SIGTERM: it is terminated at once (kKilledExitCode).
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // Ends it at once, as a kill from outside does (SIGKILL; TerminateProcess for a Windows
  // program, with kKilledExitCode), and waits for the end. Harmless when it has ended.
  void kill();
  // Waits for the end; the exit code.
  int waitForEnd();
  // The exit code once ended (128 + signal when killed), or -1 while running.
  int exitCode() const { return exitCode_; }

 private:
  int pid_ = -1;
  int exitCode_ = -1;
#ifdef _WIN32
  std::unique_ptr<LoopbackConnection> broker_;  // a Linux program, while it runs
  void* process_ = nullptr;  // a Windows program's handle, while it is not waited for
  void* job_ = nullptr;      // ends the Windows program should the test process die
  void endedWith(unsigned long code);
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
