/*
 * Implements the test helpers with POSIX calls and Linux's /proc. The small ones pass the system
 * call's own result on, so that errno still tells the cause of a -1. runProgram sends a program's
 * output to files in a temporary folder, waits for its end and only then reads them back.
 */
#include "tests/support/portable.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/files.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace lum::test {

std::string newTempFolder() {
  std::string pattern = "/tmp/lum-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so `pattern` holds the new folder's path
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

int setEnvironment(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1);
}

int removeEnvironment(const std::string& name) { return ::unsetenv(name.c_str()); }

int createFolder(const std::string& path) { return ::mkdir(path.c_str(), 0755); }

int createSymlink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str());
}

size_t openFileCount() {
  auto entries = platform::realFileSystem().listDirectory("/proc/self/fd");
  return entries ? entries->size() : 0;
}

uint32_t parentProcessId() { return static_cast<uint32_t>(::getppid()); }

// A pid that is not one process's (0 names the group, -1 every process this user may
// signal) is refused: a test must never end what it did not start.
void killProcess(uint32_t pid) {
  // A number above 2147483647 turns negative in the cast and is refused here too: 4294967295 would
  // be -1.
  if (static_cast<pid_t>(pid) <= 0) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

bool processRunning(uint32_t pid) {
  // Signal 0 is not delivered; it only checks that the process is there. A zombie passes this
  // check, hence the look at its state below.
  if (static_cast<pid_t>(pid) <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The line reads like "123 (name) S 1 ...". The name may itself hold spaces and parentheses, so
  // the last ')' counts; the state letter stands two characters after it.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

namespace code {
int notFound() { return ENOENT; }
int alreadyExists() { return EEXIST; }
int accessDenied() { return EACCES; }
int sharingViolation() { return ETXTBSY; }
int noSpace() { return ENOSPC; }
int ioError() { return EIO; }
int crossDevice() { return EXDEV; }
}  // namespace code

std::string programFile(const std::string& name) { return binDir() + "/" + name; }

// Files, unlike pipes, take output of any length on both streams without a reader, so the program
// cannot block on a full pipe while the test waits.
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& workingFolder) {
  TempDir capture;
  std::string out = capture / "out", err = capture / "err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Actions run in the order added, before the program is executed: a relative `program` is looked
  // up from `workingFolder`.
  if (!workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  std::vector<std::string> storage{program};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of `storage`, which must not grow or go before the spawn.
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so `rc` and not errno names the cause. The child
  // gets the environment as setEnvironment left it.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  ProgramRun run;
  run.PeakMemory = static_cast<uint64_t>(usage.ru_maxrss) * 1024;  // Linux counts in KiB
  // A program ended by a signal gets the shell's code: SIGKILL, 9, gives 137.
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.Out = readFile(out);
  run.Err = readFile(err);
  return run;
}

}  // namespace lum::test
