// The lock that lets one process at a time work on an installation. It is an OS lock on
// an open lock file, never the file's mere existence: the system drops it when the holder
// ends, however it ends (a crash, a kill, a power loss), so a stale lock cannot exist.
// The file itself stays where it is and is never deleted (deleting it while another
// process waits for it would let two processes lock two different files).
//
// The lock holds as long as its holder lives, whatever happens to the name meanwhile: a
// lock taken on a file that lost its name before the lock was granted is given up and
// taken again on the file the name now names. On Windows the open lock file can be
// neither deleted nor renamed (it is opened without delete sharing). On Linux anybody
// who may write the folder can delete the name under a holder, so the lock is taken on
// the installation folder as well, in the same mode, before the lock file's.
//
// Two modes: exclusive, for a process that changes the installation, and shared, for a
// check that changes nothing where this process cannot write (no lock file can be made
// there): shared holders exclude an exclusive one and each other not.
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

enum class LockMode {
  Exclusive,  // creates the lock file when it is missing
  Shared,     // writes nothing: it locks the lock file where there is one
};

// Takes the lock on the file at `path` in the installation folder that holds it. A link,
// a folder or anything else but a file at `path` is refused. Exclusive opens the file for
// writing, creating it when missing; Shared only opens an existing one for reading (on
// Linux the folder's lock is the lock when there is no file this user may read; on
// Windows, where a folder cannot be locked, a shared lock without one holds nothing). While another
// process holds the lock in a conflicting mode it waits up to `wait` for it to end (0: a
// single try). Returns the held lock, nullptr when another process still holds it, or
// the error of opening or locking. The lock is never inherited by processes this one
// starts.
Result<std::unique_ptr<InstallationLock>> lockInstallation(const std::string& path, LockMode mode,
                                                           std::chrono::milliseconds wait);

// The text the holder of the lock file at `path` published; empty when none (or while
// it is being replaced). NotFound when there is no lock file.
Result<std::string> readInstallationLockText(const std::string& path);

}  // namespace lum::platform
