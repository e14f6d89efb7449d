// Shared pieces of the crash tests: a run of some file work in a child process over a
// FaultFileSystem on the real disk, ended at a crash point by a kill or by a power loss,
// and the walk that finds which flushes a run makes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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
inline int runInChild(const ChildFault& fault, const ChildBody& setup, const ChildBody& body) {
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
}

inline int runInChild(const ChildFault& fault, const ChildBody& body) {
  return runInChild(fault, nullptr, body);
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
