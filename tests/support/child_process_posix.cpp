/*
 * Starts a program with fork and execve and follows it with waitpid until it is reaped. The
 * methods share pid_ and exitCode_: pid_ is the child's id until it is reaped, then -1, with the
 * result in exitCode_. Resetting pid_ matters because the system may give a reaped id to another
 * process, which a later signal would hit. kill() and stop() therefore ask running() first.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace lum::test {

namespace {

using Clock = std::chrono::steady_clock;

// Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137, which is
// kKilledExitCode.
int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw std::runtime_error("ChildProcess: no program");
  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are allowed (the test may run threads).
  std::vector<std::string> storage = argv;
  // These pointers lead into the strings of storage, which must stay unchanged until execve; the
  // null pointer ends the list.
  std::vector<char*> args;
  for (std::string& s : storage) args.push_back(s.data());
  args.push_back(nullptr);
  const char* folder = options.WorkingFolder.empty() ? nullptr : options.WorkingFolder.c_str();
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // Die with the test process, so that a crashed test leaves no server behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect triggers no signal, but getppid then differs
    // from the id taken before fork. _exit skips the exit handlers and stdio buffers inherited
    // from the test.
    if (::getppid() != parent) ::_exit(127);
    if (options.Quiet) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
    }
    // A failed chdir or execve shows up as exit code 127; the constructor itself does not throw
    // for it.
    if (folder != nullptr && ::chdir(folder) != 0) ::_exit(127);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() { stop(); }

bool ChildProcess::running() {
  if (pid_ < 0) return false;
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    exitCode_ = exitCodeOf(status);
    pid_ = -1;
    return false;
  }
  return true;
}

int ChildProcess::waitForEnd() {
  if (pid_ < 0) return exitCode_;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exitCode_ = exitCodeOf(status);
  pid_ = -1;
  return exitCode_;
}

void ChildProcess::kill() {
  // A child that has already ended is reaped here and keeps its own exit code.
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  waitForEnd();
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  auto deadline = Clock::now() + grace;
  // Each poll also reaps, so a child that obeys SIGTERM ends the wait early; a grace of 0 goes
  // straight to SIGKILL.
  while (Clock::now() < deadline) {
    if (!running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exitCode_ = exitCodeOf(status);
  pid_ = -1;
}

std::string findProgram(const std::string& program) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  // The last entry has no colon after it: end becomes path.size(), and start then passes it, which
  // ends the loop. Empty entries, such as the first when PATH is unset, are skipped.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  throw std::runtime_error(program + " not found (scripts/install-deps installs it)");
}

std::string python3() {
  // Debian's interpreter first: a version manager's shim on PATH costs a start-up.
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return findProgram("python3");
}

std::string serverPath(const std::string& path) { return path; }

std::string serversRootAccount() {
  if (::geteuid() != 0) return "";
  const passwd* user = ::getpwuid(::geteuid());
  const group* grp = ::getgrgid(::getegid());
  if (user == nullptr || grp == nullptr) return "";
  return std::string(user->pw_name) + " " + grp->gr_name;
}

}  // namespace lum::test
