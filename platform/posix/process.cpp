// Processes on Linux: posix_spawn for children, a double fork for detached processes,
// and pidfds so that waiting and ending never hit a recycled process id.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/errors.h"

extern char** environ;

namespace lum::platform {

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class PosixProcess final : public Process {
 public:
  // `child`: we started it and must reap it; otherwise its exit code is unknown (-1).
  PosixProcess(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
  ~PosixProcess() override { ::close(pidfd_); }

  ProcessId id() const override { return static_cast<ProcessId>(pid_); }

  Result<int> wait() override {
    for (;;) {
      LUM_ASSIGN_OR_RETURN(std::optional<int> code, waitFor(std::chrono::milliseconds(-1)));
      if (code) return *code;
    }
  }

  Result<std::optional<int>> waitFor(std::chrono::milliseconds timeout) override {
    if (exitCode_) return exitCode_;
    struct pollfd p {pidfd_, POLLIN, 0};
    int ms = timeout.count() < 0 ? -1
             : timeout.count() > INT_MAX ? INT_MAX
                                         : static_cast<int>(timeout.count());
    int rc;
    do {
      rc = ::poll(&p, 1, ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return std::unexpected(systemError("poll", "", errno));
    if (rc == 0) return std::optional<int>();
    if (!child_) {
      exitCode_ = -1;
      return exitCode_;
    }
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(systemError("waitpid", "", errno));
    exitCode_ = exitCodeOf(status);
    return exitCode_;
  }

  Result<void> terminate() override {
    if (pidfdSendSignal(pidfd_, SIGKILL) != 0 && errno != ESRCH) {
      return std::unexpected(systemError("kill", std::to_string(pid_), errno));
    }
    return ok();
  }

 private:
  pid_t pid_;
  int pidfd_;
  bool child_;
  std::optional<int> exitCode_;
};

std::vector<char*> argvOf(const ProcessStart& start, std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(start.Program);
  storage.insert(storage.end(), start.Arguments.begin(), start.Arguments.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// What posix_spawn needs besides the arguments: the working folder, and a clean signal
// state. Ignored signals and the calling thread's signal mask survive exec, so without
// the reset a program started by us would inherit, say, an ignored SIGPIPE or the signals
// a library blocked in our threads.
class SpawnSetup {
 public:
  explicit SpawnSetup(const ProcessStart& start) {
    if ((error_ = posix_spawn_file_actions_init(&actions_)) != 0) return;
    actionsReady_ = true;
    if ((error_ = posix_spawnattr_init(&attributes_)) != 0) return;
    attributesReady_ = true;
    if (!start.WorkingFolder.empty()) {
      error_ = posix_spawn_file_actions_addchdir_np(&actions_, start.WorkingFolder.c_str());
      if (error_ != 0) return;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if ((error_ = posix_spawnattr_setsigmask(&attributes_, &none)) != 0) return;
    if ((error_ = posix_spawnattr_setsigdefault(&attributes_, &all)) != 0) return;
    error_ = posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    if (attributesReady_) posix_spawnattr_destroy(&attributes_);
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the errno of the setup step that failed.
  int error() const { return error_; }

  // posix_spawn's result: 0, or the errno of the failed start.
  int spawn(pid_t& pid, const ProcessStart& start, char* const* argv) const {
    return ::posix_spawn(&pid, start.Program.c_str(), &actions_, &attributes_, argv, environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool actionsReady_ = false;
  bool attributesReady_ = false;
  int error_ = 0;
};

Result<std::unique_ptr<Process>> startChild(const ProcessStart& start) {
  std::vector<std::string> storage;
  std::vector<char*> argv = argvOf(start, storage);
  SpawnSetup setup(start);
  if (setup.error() != 0) {
    return std::unexpected(systemError("start", start.Program, setup.error()));
  }
  pid_t pid = 0;
  int rc = setup.spawn(pid, start, argv.data());
  if (rc != 0) return std::unexpected(systemError("start", start.Program, rc));
  int fd = pidfdOpen(pid);
  if (fd < 0) {
    Error e = systemError("pidfd_open", start.Program, errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(e);
  }
  return std::make_unique<PosixProcess>(pid, fd, true);
}

bool readAll(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Fork, new session, fork again: the grandchild is adopted by init (or the nearest
// subreaper), so it outlives us and never becomes our zombie. The middle process
// reports the grandchild's pid, or the errno of a failed start, through a pipe.
Result<std::unique_ptr<Process>> startDetached(const ProcessStart& start) {
  std::vector<std::string> storage;
  std::vector<char*> argv = argvOf(start, storage);
  // Prepared before the fork: the middle process of a threaded program should do no more
  // than spawn and report.
  SpawnSetup setup(start);
  if (setup.error() != 0) {
    return std::unexpected(systemError("start", start.Program, setup.error()));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(systemError("pipe", "", errno));
  pid_t middle = ::fork();
  if (middle < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(systemError("fork", start.Program, err));
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t pid = 0;
    int rc = setup.spawn(pid, start, argv.data());
    int message[2] = {rc == 0 ? static_cast<int>(pid) : -1, rc};
    ssize_t unused = ::write(report[1], message, sizeof message);
    (void)unused;  // nothing to do about it in the middle process
    ::_exit(0);
  }
  ::close(report[1]);
  int message[2] = {-1, 0};
  bool got = readAll(report[0], message, sizeof message);
  ::close(report[0]);
  ::waitpid(middle, nullptr, 0);
  if (!got) return std::unexpected(systemError("start", start.Program, ECHILD));
  if (message[0] < 0) return std::unexpected(systemError("start", start.Program, message[1]));
  pid_t pid = message[0];
  int fd = pidfdOpen(pid);
  if (fd < 0) return std::unexpected(systemError("pidfd_open", start.Program, errno));
  return std::make_unique<PosixProcess>(pid, fd, false);
}

}  // namespace

Result<std::string> executablePath() {
  std::string buffer(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(systemError("readlink", "/proc/self/exe", errno));
  if (static_cast<size_t>(n) >= buffer.size()) {
    return std::unexpected(systemError("readlink", "/proc/self/exe", ENAMETOOLONG));
  }
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

ProcessId currentProcessId() { return static_cast<ProcessId>(::getpid()); }

void endCurrentProcess(int code) { ::_exit(code); }

Result<std::string> currentDirectory() {
  std::string buffer(4096, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    return std::unexpected(systemError("getcwd", "", errno));
  }
  buffer.resize(std::strlen(buffer.c_str()));
  return buffer;
}

Result<std::unique_ptr<Process>> startProcess(const ProcessStart& start) {
  return start.Detached ? startDetached(start) : startChild(start);
}

Result<std::unique_ptr<Process>> openProcess(ProcessId id) {
  if (id == 0 || id > static_cast<ProcessId>(INT_MAX)) {
    return std::unexpected(systemError("open process", std::to_string(id), ESRCH));
  }
  int fd = pidfdOpen(static_cast<pid_t>(id));
  if (fd < 0) {
    int err = errno;
    Error e = systemError("open process", std::to_string(id), err);
    if (err == ESRCH) e = Error(e.text(), ErrorKind::NotFound, err);
    return std::unexpected(e);
  }
  return std::make_unique<PosixProcess>(static_cast<pid_t>(id), fd, false);
}

}  // namespace lum::platform
