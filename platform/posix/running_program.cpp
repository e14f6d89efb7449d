// Running programs on Linux: every process's /proc/<pid>/exe names the file it executes,
// and stat() through it reaches that file even after it was renamed or deleted, so a
// match of device and inode is exact whatever name the program was started by.
#include "platform/running_program.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <string>

#include "platform/errors.h"

namespace lum::platform {

namespace {

bool allDigits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name) {
    if (!std::isdigit(static_cast<unsigned char>(*name))) return false;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<bool> programRunning(const std::string& path) {
  struct stat program {};
  if (::stat(path.c_str(), &program) != 0) {
    return std::unexpected(systemError("stat", path, errno));
  }
  std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
  if (!proc) return std::unexpected(systemError("opendir", "/proc", errno));
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(proc.get());
    if (entry == nullptr) break;
    if (!allDigits(entry->d_name)) continue;
    // Processes of other users, and processes that end while we look, fail here: they
    // are not ours to wait for.
    struct stat running {};
    std::string exe = std::string("/proc/") + entry->d_name + "/exe";
    if (::stat(exe.c_str(), &running) != 0) continue;
    if (running.st_dev == program.st_dev && running.st_ino == program.st_ino) return true;
  }
  if (errno != 0) return std::unexpected(systemError("readdir", "/proc", errno));
  return false;
}

}  // namespace lum::platform
