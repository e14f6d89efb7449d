// The search for the flushes a run needs: each flush of the run is left out in
// turn, and the run is cut short by the power losses after it
// (crashPointsAfter). A flush is needed when one of them leaves the disk wrong.
// A durable move flushes the moved file and both folders for every caller, so a
// run may well make flushes that its own outcome does not need; the tests name
// the flushes their outcome needs, and print the others.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/crash/crash_child.h"

namespace lum::test {

// What the sweeps of a test found, each flush as "run: flush description".
struct FlushSweepTally {
  int powerLosses = 0;
  std::vector<std::string> needed;
  std::vector<std::string> unneeded;
};

// Leaves out each flush of `walk` in turn and cuts the run short at each of its
// crashPointsAfter; `broken(fault)` runs the child with that fault on a fresh
// tree and returns true when what it left is wrong. Flush paths are described
// relative to `root`.
inline void
sweepFlushes(FlushSweepTally &tally, const std::string &run,
             const FlushWalk &walk, const std::string &root,
             const std::function<bool(const ChildFault &)> &broken) {
  for (size_t k = 0; k < walk.flushes.size(); ++k) {
    const platform::fake::Flush &flush = walk.flushes[k];
    bool needed = false;
    for (uint64_t point : crashPointsAfter(walk, k)) {
      ++tally.powerLosses;
      if (broken(powerLossAt(point, walk.mutations, {flush.Number}))) {
        needed = true;
        break;
      }
    }
    (needed ? tally.needed : tally.unneeded)
        .push_back(run + ": " + describeFlush(flush, root));
  }
}

// Prints the counts and the flushes that no power loss needed.
inline void printFlushSweep(const FlushSweepTally &tally) {
  std::printf(
      "flushes: %zu, needed by no power loss: %zu, power losses run: %d\n",
      tally.needed.size() + tally.unneeded.size(), tally.unneeded.size(),
      tally.powerLosses);
  for (const std::string &line : tally.unneeded)
    std::printf("  not needed: %s\n", line.c_str());
}

// Fails unless a power loss needed a flush of run `run` whose description holds
// `part`.
inline void expectFlushNeeded(const FlushSweepTally &tally,
                              const std::string &run, const std::string &part) {
  EXPECT_TRUE(std::any_of(tally.needed.begin(), tally.needed.end(),
                          [&](const std::string &line) {
                            return line.starts_with(run + ": ") &&
                                   line.find(part) != std::string::npos;
                          }))
      << run << ": no power loss needs the flush " << part;
}

// Fails for every flush that no power loss needed.
inline void expectEveryFlushNeeded(const FlushSweepTally &tally) {
  std::string unneeded;
  for (const std::string &line : tally.unneeded)
    unneeded += "\n  " + line;
  EXPECT_EQ(unneeded, "") << "flushes that no power loss needs";
}

} // namespace lum::test
