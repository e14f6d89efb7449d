// The replacement helper of the self-update cut short at every crash point, by a kill or
// by a power loss: whatever the point, "LUM.exe" is the complete old or the complete new
// launcher and can be started, so the next start has a launcher to run. After a helper
// that reached its end, a power loss keeps the outcome it reported. With one flush left
// out at a time, some power loss must break that when the flush is the swap of the
// launcher's name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "launcher/selfupdate/helper.h"
#include "platform/fake/fault_file_system.h"
#include "tests/crash/crash_child.h"
#include "tests/crash/flush_sweep.h"
#include "tests/unit/selfupdate/self_update_fixture.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::kCrashExitCode;

struct Scenario {
  std::string name;
  test::Behaviour newLauncher;  // what the started new launcher does
  bool succeeds;                // it confirms: the new launcher stays
};

const std::vector<Scenario> kScenarios = {
    {"confirmed", test::Behaviour::Confirms, true},
    {"never confirmed, rolled back", test::Behaviour::Exits, false},
};

// An installation staged for the exchange.
struct Staged : test::SelfUpdateFixture {
  explicit Staged(const Scenario& s) : Confirms(s.succeeds) {
    NewLauncher = test::launcherScript("1.0.14", s.newLauncher);
    test::writeProgram(Candidate, NewLauncher);
    writePlan(plan());
  }

  Result<void> runHelper(platform::FileSystem& fs) {
    SelfUpdateEnvironment env = environment(fs, Candidate);
    // A launcher that never confirms is given up soon; one that confirms has all the time
    // a loaded machine needs.
    if (!Confirms) env.Limits.ConfirmPolls = 20;
    return selfHelper(env, test::kNonce);
  }

  // What is wrong with "LUM.exe"; nothing when it is a whole launcher that can start
  // (the one the helper reported, when `outcome` says which).
  std::string fault(std::optional<bool> outcome) const {
    if (!test::exists(Target)) return "LUM.exe missing";
    std::string now = test::readFile(Target);
    if (now != OldLauncher && now != NewLauncher) return "LUM.exe holds \"" + now + "\"";
    if (!test::executable(Target)) return "LUM.exe cannot be started";
    if (outcome && (now == NewLauncher) != *outcome) return "not the outcome reported";
    return "";
  }

  bool Confirms;
};

// `writeBack`: each power loss once for every combination of folders that the disk may
// have written back early.
void everyCrashPoint(bool powerLoss, bool writeBack) {
  int total = 0;
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    test::CrashSweep sweep{
        .powerLoss = powerLoss, .writeBack = writeBack, .lossAtEnd = true, .limit = 100};
    int tried = test::sweepCrashPoints(sweep, [&](const test::ChildFault& fault) {
      Staged staged(s);
      int status =
          test::runInChild(fault, [&](FaultFileSystem& fs) { return staged.runHelper(fs); });
      if (status == platform::fake::kNoSuchWriteBackExitCode) return status;
      if (status == kCrashExitCode) {
        EXPECT_EQ(staged.fault(std::nullopt), "");
      } else {
        EXPECT_EQ(status, s.succeeds ? 0 : 1);
        EXPECT_EQ(staged.fault(s.succeeds), "");
      }
      return status;
    });
    EXPECT_GT(tried, 3);
    std::printf("crash points tried for \"%s\": %d\n", s.name.c_str(), tried);
    total += tried;
  }
  std::printf("crash points tried: %d, %s\n", total,
              ::testing::Test::HasFailure() ? "some failing" : "all passing");
  ::testing::Test::RecordProperty("crash_points", total);
}

TEST(SelfUpdateCrash, EveryCrashPointOfTheHelperLeavesAWholeLauncher) {
  everyCrashPoint(false, false);
}

TEST(SelfUpdateCrash, EveryPowerLossOfTheHelperLeavesAWholeLauncher) {
  everyCrashPoint(true, false);
}

TEST(SelfUpdateCrash, EveryPowerLossWithFoldersWrittenBackEarlyLeavesAWholeLauncher) {
  everyCrashPoint(true, true);
}

// The swap of the launcher's name must be on the disk once the helper reports it.
TEST(SelfUpdateCrash, TheFlushOfTheLaunchersSwapIsNeededByAPowerLoss) {
  test::FlushSweepTally tally;
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    Staged walked(s);
    test::FlushWalk walk =
        test::walkFlushes(nullptr, [&](FaultFileSystem& fs) { return walked.runHelper(fs); });
    auto broken = [&](const test::ChildFault& fault) {
      Staged staged(s);
      test::runInChild(fault, [&](FaultFileSystem& fs) { return staged.runHelper(fs); });
      return !staged.fault(fault.loseAtEnd ? std::optional(s.succeeds) : std::nullopt).empty();
    };
    test::sweepFlushes(tally, s.name, walk, walked.Installation, broken);
  }
  test::printFlushSweep(tally);
  test::expectFlushNeeded(tally, "confirmed",
                          "(move folder of the installation folder in replaceKeepingBackup");
}

}  // namespace
}  // namespace lum
