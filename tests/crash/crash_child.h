// Shared pieces of the crash tests: a run of some file work in a child process over a
// FaultFileSystem on the real disk, ended at a crash point by a kill or by a power loss,
// and the walk that finds which flushes a run makes.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/fake/fault_file_system.h"

namespace lum::test {

// How the child's run is cut short.
struct ChildFault {
  uint64_t crashPoint = 0;  // the mutating operation the child ends before; 0: none
  bool powerLoss = false;   // the end is a power loss, not a kill
  std::set<uint64_t> skippedFlushes;  // power loss: flushes that count as not made
  // Power loss: a run that reached its end loses power right after it (as when the
  // machine goes off a moment after the update reported its outcome).
  bool loseAtEnd = false;
  // Power loss: which folders with changes not flushed are written back all the same
  // (see FaultFileSystem::enablePowerLoss); the child ends with kNoSuchWriteBackExitCode
  // when there are fewer such folders.
  uint64_t writtenBack = 0;
};

using ChildBody = std::function<Result<void>(platform::fake::FaultFileSystem&)>;

// Runs `setup` and then `body` in a child process; crash points count from the first
// mutating operation of `body` (setup: what the process did before, such as writing the
// files the body works on; it may be empty). Returns the child's exit code:
// kCrashExitCode when it reached the crash point, else 0 for success and 1 for a failure
// of `body` (after the power loss when `loseAtEnd`).
//
// Windows has no fork: there the run takes place in this process, over a wrapper that
// stops at the crash point instead of ending the process (haltInsteadOfExit), so that
// the disk is left as the ended process would have left it.
inline int runInChild(const ChildFault& fault, const ChildBody& setup, const ChildBody& body) {
#ifdef _WIN32
  platform::fake::FaultFileSystem fs(platform::realFileSystem());
  fs.haltInsteadOfExit();
  if (fault.powerLoss) fs.enablePowerLoss(fault.skippedFlushes, fault.writtenBack);
  if (setup && !setup(fs)) return 2;
  if (fault.crashPoint != 0) fs.crashAtMutation(fs.mutationCount() + fault.crashPoint);
  Result<void> result = body(fs);
  if (std::optional<int> code = fs.haltedWith()) return *code;
  if (fault.powerLoss && fault.loseAtEnd) {
    if (!fs.writeBackExists()) return platform::fake::kNoSuchWriteBackExitCode;
    (void)fs.losePower();
  }
  return result ? 0 : 1;
#else
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    platform::fake::FaultFileSystem fs(platform::realFileSystem());
    if (fault.powerLoss) fs.enablePowerLoss(fault.skippedFlushes, fault.writtenBack);
    if (setup && !setup(fs)) ::_exit(2);
    if (fault.crashPoint != 0) fs.crashAtMutation(fs.mutationCount() + fault.crashPoint);
    Result<void> result = body(fs);
    if (fault.powerLoss && fault.loseAtEnd) {
      if (!fs.writeBackExists()) ::_exit(platform::fake::kNoSuchWriteBackExitCode);
      (void)fs.losePower();
    }
    ::_exit(result ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
#endif
}

inline int runInChild(const ChildFault& fault, const ChildBody& body) {
  return runInChild(fault, nullptr, body);
}

// How a sweep cuts a run short: by kills or by power losses; with `writeBack`, each power
// loss once for every combination of folders that the disk may have written back early;
// with `lossAtEnd`, also by a power loss right after a run that reached its end.
struct CrashSweep {
  bool powerLoss = false;
  bool writeBack = false;
  bool lossAtEnd = false;
  uint64_t limit = 200;  // a run with more crash points than this never ends
};

// Runs `attempt` for crash point 1, 2, ... of a run (each with every write-back, until the
// child reports that there is no such combination) until a run gets to its end, then for
// the power losses after the end. `attempt` runs the child on a fresh tree with the fault
// it is given, checks what the child left, and returns the child's exit code. The first
// failure ends the sweep (the points after it tend to fail alike: one clear report
// instead of hundreds). Returns how many runs were cut short.
inline int sweepCrashPoints(const CrashSweep& sweep,
                            const std::function<int(const ChildFault&)>& attempt) {
  using platform::fake::kCrashExitCode;
  using platform::fake::kNoSuchWriteBackExitCode;
  int tried = 0;
  bool ended = false;
  for (uint64_t point = 1; !ended; ++point) {
    SCOPED_TRACE("crash point " + std::to_string(point));
    if (point >= sweep.limit) {
      ADD_FAILURE() << "the run never finished";
      return tried;
    }
    for (uint64_t mask = 0; mask == 0 || sweep.writeBack; ++mask) {
      SCOPED_TRACE("folders written back " + std::to_string(mask));
      ChildFault fault;
      fault.crashPoint = point;
      fault.powerLoss = sweep.powerLoss;
      fault.writtenBack = mask;
      const int status = attempt(fault);
      if (::testing::Test::HasFailure()) return tried;
      if (status == kNoSuchWriteBackExitCode) break;
      if (status != kCrashExitCode) {
        ended = true;  // no crash point left: the run went to its end
        break;
      }
      ++tried;
    }
  }
  for (uint64_t mask = 0; sweep.powerLoss && sweep.lossAtEnd && (mask == 0 || sweep.writeBack);
       ++mask) {
    SCOPED_TRACE("power loss after the end, folders written back " + std::to_string(mask));
    ChildFault fault;
    fault.powerLoss = true;
    fault.loseAtEnd = true;
    fault.writtenBack = mask;
    const int status = attempt(fault);
    if (::testing::Test::HasFailure()) return tried;
    if (status == kNoSuchWriteBackExitCode) break;
    ++tried;
  }
  return tried;
}

// The flushes a run of `setup` and `body` makes when nothing cuts it short, with the
// mutating operation of `body` each belongs to (counted as crash points are), and the
// number of mutating operations of `body`. Runs in this process: both must work on a tree
// of their own. The outcome of `body` does not matter.
struct FlushWalk {
  std::vector<platform::fake::Flush> flushes;
  uint64_t mutations = 0;
};

inline FlushWalk walkFlushes(const ChildBody& setup, const ChildBody& body) {
  platform::fake::FaultFileSystem fs(platform::realFileSystem());
  fs.enablePowerLoss();
  if (setup) {
    EXPECT_TRUE(setup(fs));
  }
  uint64_t before = fs.mutationCount();
  (void)body(fs);
  FlushWalk walk{fs.flushes(), fs.mutationCount() - before};
  for (platform::fake::Flush& flush : walk.flushes) flush.Mutation -= before;
  return walk;
}

// The full search for unneeded flushes runs every crash point after each flush; without
// LUM_FULL_FLUSH_SWEEP=1 a sample of them (see crashPointsAfter).
inline bool fullFlushSweep() {
  const char* full = std::getenv("LUM_FULL_FLUSH_SWEEP");
  return full != nullptr && std::string(full) == "1";
}

// The crash points at which leaving out flush `index` of `walk` may show, ending with
// walk.mutations + 1 for a power loss at the end of the run. Once the same folder is
// flushed again, leaving out the earlier flush changes nothing in the model, so the
// sample takes the points from the flush to the next one of its folder (all of a file's
// points: a file's flush has no such bound) at growing distances (1, 2, 4, 8, ...), the
// last of them, and the end. The full sweep takes every point after the flush.
inline std::vector<uint64_t> crashPointsAfter(const FlushWalk& walk, size_t index) {
  using platform::fake::FlushKind;
  const platform::fake::Flush& flush = walk.flushes[index];
  std::vector<uint64_t> points;
  if (fullFlushSweep()) {
    for (uint64_t p = flush.Mutation + 1; p <= walk.mutations; ++p) points.push_back(p);
  } else {
    uint64_t bound = walk.mutations;
    bool folder = flush.Kind == FlushKind::Folder || flush.Kind == FlushKind::MoveFolder;
    for (size_t later = index + 1; folder && later < walk.flushes.size(); ++later) {
      const platform::fake::Flush& next = walk.flushes[later];
      bool sameFolder = (next.Kind == FlushKind::Folder || next.Kind == FlushKind::MoveFolder) &&
                        next.Path == flush.Path;
      if (sameFolder && next.Mutation > flush.Mutation) {
        bound = next.Mutation;
        break;
      }
    }
    for (uint64_t step = 1; flush.Mutation + step < bound; step *= 2) {
      points.push_back(flush.Mutation + step);
    }
    if (bound > flush.Mutation) points.push_back(bound);
  }
  points.push_back(walk.mutations + 1);
  return points;
}

// "flush 7 (move folder of Update.tmp in moveReplace, mutation 12)", paths relative to
// `root`.
inline std::string describeFlush(const platform::fake::Flush& flush, const std::string& root) {
  std::string where = flush.Path == root ? "the installation folder"
                      : flush.Path.starts_with(root + "/") ? flush.Path.substr(root.size() + 1)
                                                           : flush.Path;
  return "flush " + std::to_string(flush.Number) + " (" +
         platform::fake::flushKindName(flush.Kind) + " of " + where + " in " + flush.Operation +
         ", mutation " + std::to_string(flush.Mutation) + ")";
}

// The fault for crash point `point` of crashPointsAfter: mutations + 1 is the end.
inline ChildFault powerLossAt(uint64_t point, uint64_t mutations,
                              std::set<uint64_t> skipped = {}) {
  ChildFault fault;
  fault.powerLoss = true;
  fault.skippedFlushes = std::move(skipped);
  if (point > mutations) {
    fault.loseAtEnd = true;
  } else {
    fault.crashPoint = point;
  }
  return fault;
}

}  // namespace lum::test
