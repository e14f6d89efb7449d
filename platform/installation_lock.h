// The lock that lets one process at a time work on an installation. It is an OS lock on
// an open lock file, never the file's mere existence: the system drops it when the holder
// ends, however it ends (a crash, a kill, a power loss), so a stale lock cannot exist.
// The file itself stays where it is and is never deleted (deleting it while another
// process waits for it would let two processes lock two different files).
//
// The holder may publish one short line of text in the lock file (the launcher puts the
// address of its window there, see window_front.h); a process that finds the lock taken
// reads it. The lock must therefore never stop another process from opening and reading
// the file (on Linux flock() is advisory; on Windows lock a byte range far beyond the
// text, or hold the file open with a share mode that allows reading).
//
// Threads: any thread; one InstallationLock object from one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "errors/result.h"

namespace lum::platform {

class InstallationLock {
 public:
  // Releases the lock (the file stays).
  virtual ~InstallationLock() = default;
  // Replaces the published text with `text` (one line, a few dozen bytes).
  virtual Result<void> publish(std::string_view text) = 0;
};

// Takes the lock on the file at `path`, creating the file when it is missing (a link at
// `path` is refused). While another process holds the lock it waits up to `wait` for it
// to end (0: a single try). Returns the held lock, nullptr when another process still
// holds it, or the error of creating or locking the file. The lock is never inherited by
// processes this one starts.
Result<std::unique_ptr<InstallationLock>> lockInstallation(const std::string& path,
                                                           std::chrono::milliseconds wait);

// The text the holder of the lock file at `path` published; empty when none (or while
// it is being replaced). NotFound when there is no lock file.
Result<std::string> readInstallationLockText(const std::string& path);

}  // namespace lum::platform
