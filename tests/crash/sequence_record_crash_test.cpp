// The installation's record of the highest accepted release sequence per channel, raised
// for one channel in a child process that is killed, or loses power, before each of its
// changes to the disk (and after the last): the record then reads as the old number or the
// new one, never as damaged, the other channel's number stays, and every flush it makes is
// needed for that.
#include <gtest/gtest.h>

#include <string>

#include "launcher/trust/sequence_record.h"
#include "tests/crash/crash_child.h"
#include "tests/crash/flush_sweep.h"
#include "tests/support/temp_dir.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;

constexpr uint64_t kOld = 3;
constexpr uint64_t kNew = 7;

constexpr uint64_t kOther = 50;

test::ChildBody setupIn(const std::string& folder) {
  return [folder](FaultFileSystem& fs) {
    SequenceTable table;
    table.set("beta", kOther);
    table.set("stable", kOld);
    return writeSequenceFile(fs, folder + "/LUM.sequence", "LUM.sequence", table);
  };
}

test::ChildBody raiseIn(const std::string& folder) {
  return [folder](FaultFileSystem& fs) { return recordAcceptedSequence(fs, folder, "stable", kNew); };
}

// What the next check reads after a run that was cut short (or, `finished`, ran to its
// end); empty when that is the old or the new number as it should be.
std::string faultOf(const std::string& folder, bool finished) {
  Result<uint64_t> read = readAcceptedSequence(platform::realFileSystem(), folder, "stable");
  if (!read) return read.error().text();
  Result<uint64_t> other = readAcceptedSequence(platform::realFileSystem(), folder, "beta");
  if (!other || *other != kOther) return "the other channel's number is lost";
  if (*read != kNew && (finished || *read != kOld)) return "reads " + std::to_string(*read);
  return "";
}

TEST(SequenceRecordCrash, EveryKillAndPowerLossLeavesTheOldOrTheNewNumber) {
  test::TempDir probe;
  const test::FlushWalk walk = test::walkFlushes(setupIn(probe.path()), raiseIn(probe.path()));
  ASSERT_GT(walk.mutations, 0u);
  for (bool powerLoss : {false, true}) {
    for (uint64_t point = 1; point <= walk.mutations + 1; ++point) {
      SCOPED_TRACE(testing::Message() << (powerLoss ? "power loss" : "kill") << " at " << point);
      test::TempDir folder;
      test::ChildFault fault;
      if (powerLoss) {
        fault = test::powerLossAt(point, walk.mutations);
      } else if (point <= walk.mutations) {
        fault.crashPoint = point;
      }
      const int code = test::runInChild(fault, setupIn(folder.path()), raiseIn(folder.path()));
      const bool finished = code == 0;
      EXPECT_TRUE(finished || code == platform::fake::kCrashExitCode) << code;
      EXPECT_EQ(faultOf(folder.path(), finished), "");
    }
  }
}

TEST(SequenceRecordCrash, EveryFlushIsNeededByAPowerLoss) {
  test::TempDir probe;
  const test::FlushWalk walk = test::walkFlushes(setupIn(probe.path()), raiseIn(probe.path()));
  test::FlushSweepTally tally;
  test::sweepFlushes(tally, "raise", walk, probe.path(), [](const test::ChildFault& fault) {
    test::TempDir folder;
    const int code = test::runInChild(fault, setupIn(folder.path()), raiseIn(folder.path()));
    return !faultOf(folder.path(), code == 0).empty();
  });
  test::printFlushSweep(tally);
  test::expectEveryFlushNeeded(tally);
}

}  // namespace
}  // namespace lum
