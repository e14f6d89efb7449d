// The archive-set transaction cut short at every crash point. A child process runs the
// activation over the real file system and ends at mutating operation N, by a kill or by
// a power loss (which also loses what was not flushed); a fresh child then runs the
// recovery, which may itself be ended at its mutating operation M and is then run once
// more. Whatever N and M, the installation afterwards is byte for byte the old set when
// the crash came before the commit marker was on the disk and the new set after it, no
// transaction folder is left, and another recovery changes nothing. With one flush left
// out at a time, the power losses after it show which flushes keep the installation one
// of the two sets: among them must be those of the transaction folder and the last swap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "launcher/workfolder/transaction.h"
#include "platform/fake/fault_file_system.h"
#include "tests/crash/crash_child.h"
#include "tests/crash/flush_sweep.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::kCrashExitCode;
using platform::fake::OpKind;
using platform::fake::Operation;

struct Target {
  std::string name;
  std::optional<std::string> before;  // nothing: new to the installation
  std::string after;
};

// Two archives that exist, one new to the installation, the catalog and the game.
const std::vector<Target> kTargets = {
    {"Lumenfall.RF1", "old archive one", "new archive one, a little longer"},
    {"Lumenfall.RF2", "old archive two, the long one", "new two"},
    {"Lumenfall.RF3", std::nullopt, "archive three, new to the set"},
    {"Lumenfall.RFI", "LFRF1\nold catalog\n", "LFRF1\nnew catalog\n"},
    {"Lumenfall.exe", "old game", "new game"},
};

// Files of the installation that no transaction may touch.
const std::map<std::string, std::string> kBystanders = {
    {"Lumenfall.RES", "legacy single archive"},
    {"Lumenfall.RF4", "archive four, current"},
    {"LUM.exe", "the launcher"},
};

// What a resource tool left in the foreign location: both of its moves swapped, no commit
// marker. Every recovery must undo it: the new archive seven goes, the old editor returns.
const std::string kForge = "Forge/work/res-build/rf-transaction";

void plantForgeTransaction(const std::string& install) {
  for (std::string dir : {"Forge", "Forge/work", "Forge/work/res-build", kForge.c_str()}) {
    ASSERT_EQ(lum::test::createFolder((install + "/" + dir)), 0) << dir;
  }
  std::string folder = install + "/" + kForge;
  test::writeFile(folder + "/plan", "Lumenfall.RF7\nAtelier.exe\n");
  test::writeFile(folder + "/absent-0", "");
  test::writeFile(folder + "/backup-1", "old editor");
  test::writeFile(install + "/Lumenfall.RF7", "forge archive seven");
  test::writeFile(install + "/Atelier.exe", "forge editor");
}

// The single archive's activation: the rebuilt archive and the new game program. Once
// onto an installation that has both, once onto one that has no archive yet.
const std::vector<Target> kSingleTargets = {
    {"Lumenfall.RES", "old single archive", "new single archive, rebuilt"},
    {"Lumenfall.exe", "old game", "new game"},
};
const std::vector<Target> kFirstSingleTargets = {
    {"Lumenfall.RES", std::nullopt, "the first single archive"},
    {"Lumenfall.exe", "old game", "new game"},
};
const std::map<std::string, std::string> kSingleBystanders = {
    {"LUM.exe", "the launcher"},
    {"Lumenfall.RF4", "an archive of a set the installation does not use"},
};

struct Scenario {
  std::string name;
  bool forge = false;
  // The single archive's transaction instead of the set's, with these targets.
  const std::vector<Target>* single = nullptr;
};

const std::vector<Target>& targetsOf(const Scenario& s) { return s.single ? *s.single : kTargets; }
const std::map<std::string, std::string>& bystandersOf(const Scenario& s) {
  return s.single ? kSingleBystanders : kBystanders;
}
std::string_view locationOf(const Scenario& s) {
  return s.single ? kSingleTransactionLocation : kRFTransactionLocation;
}

Result<void> activateScenario(platform::FileSystem& fs, const std::string& install,
                              const Scenario& s, const rfPrepared& prepared) {
  if (s.single) return activateSingleArchiveUpdate(fs, install, prepared.moves);
  return activateRFUpdate(fs, install, prepared);
}

using Snapshot = test::TreeSnapshot;
using test::snapshotTree;

rfPrepared prepare(const std::string& install, const Scenario& s) {
  for (const Target& t : targetsOf(s)) {
    if (t.before) test::writeFile(install + "/" + t.name, *t.before);
  }
  for (const auto& [name, content] : bystandersOf(s)) test::writeFile(install + "/" + name, content);
  if (s.forge) plantForgeTransaction(install);
  EXPECT_EQ(lum::test::createFolder((install + "/Update.tmp")), 0);
  EXPECT_EQ(lum::test::createFolder((install + "/Update.tmp/prepared")), 0);
  rfPrepared prepared;
  prepared.folder = install + "/Update.tmp/prepared";
  for (const Target& t : targetsOf(s)) {
    updateReplacement move;
    move.source = prepared.folder + "/" + t.name;
    move.target = install + "/" + t.name;
    test::writeFile(move.source, t.after);
    prepared.moves.push_back(move);
  }
  return prepared;
}

// Before a power loss the prepared files were written by the same process, which has
// not flushed them: the transaction's own flushes must put them on the disk.
Result<void> writePreparedUnflushed(platform::FileSystem& fs, const Scenario& s,
                                    const rfPrepared& prepared) {
  for (size_t i = 0; i < prepared.moves.size(); ++i) {
    LUM_ASSIGN_OR_RETURN(auto file,
                         fs.open(prepared.moves[i].source, platform::OpenMode::CreateTruncate));
    const std::string& content = targetsOf(s)[i].after;
    LUM_TRY(file->writeAt(0, std::as_bytes(std::span(content.data(), content.size()))));
    LUM_TRY(file->close());
  }
  return ok();
}

test::ChildFault crashAt(uint64_t point, bool powerLoss) {
  test::ChildFault fault;
  fault.crashPoint = point;
  fault.powerLoss = powerLoss;
  return fault;
}

int activateInChild(const std::string& install, const Scenario& s, const rfPrepared& prepared,
                    const test::ChildFault& fault) {
  test::ChildBody setup = nullptr;
  if (fault.powerLoss) {
    setup = [&](FaultFileSystem& fs) { return writePreparedUnflushed(fs, s, prepared); };
  }
  return test::runInChild(fault, setup, [&](platform::FileSystem& fs) {
    return activateScenario(fs, install, s, prepared);
  });
}

int recoverInChild(const std::string& install, const test::ChildFault& fault) {
  return test::runInChild(fault, [&](platform::FileSystem& fs) {
    return recoverRFUpdate(fs, install);
  });
}

// The mutating operation after which the commit marker stands in an activation that runs
// to its end: crash points up to it come before that. A kill finds the marker once it is
// created; a power loss only once its folder was flushed after that.
uint64_t commitPoint(const Scenario& s, bool powerLoss) {
  test::TempDir dir;
  rfPrepared prepared = prepare(dir.path(), s);
  FaultFileSystem fs(platform::realFileSystem());
  fs.setRecording(true);
  EXPECT_TRUE(activateScenario(fs, dir.path(), s, prepared));
  const std::string folder = "/" + std::string(locationOf(s));
  bool created = false;
  for (const Operation& op : fs.recorded()) {
    if (op.Kind == OpKind::Open && op.mutating() && op.Path.ends_with(folder + "/committed")) {
      if (!powerLoss) return op.Mutation;
      created = true;
    }
    if (created && op.Kind == OpKind::SyncDirectory && op.Path.ends_with(folder)) {
      return op.Mutation;
    }
  }
  ADD_FAILURE() << "no commit marker written";
  return 0;
}

// What keeps the installation from being settled: the old set (or, `committed`, the new
// one) exactly, the bystanders untouched, a foreign transaction undone, no transaction
// folder left. Nothing when all is well.
std::vector<std::string> unsettled(const std::string& install, const Scenario& s,
                                   bool committed) {
  std::vector<std::string> faults;
  Snapshot now = snapshotTree(install);
  for (const Target& t : targetsOf(s)) {
    std::optional<std::string> want = committed ? std::optional(t.after) : t.before;
    auto it = now.find(t.name);
    if (want && it == now.end()) {
      faults.push_back(t.name + ": missing");
    } else if (want && it->second != *want) {
      faults.push_back(t.name + ": holds \"" + it->second + "\"");
    } else if (!want && it != now.end()) {
      faults.push_back(t.name + ": a target that did not exist before is still there");
    }
  }
  for (const auto& [name, content] : bystandersOf(s)) {
    if (now[name] != content) faults.push_back(name + ": a bystander changed");
  }
  if (s.forge) {
    if (now.count("Lumenfall.RF7") != 0) faults.push_back("the foreign transaction was not undone");
    if (now["Atelier.exe"] != "old editor") faults.push_back("Atelier.exe not restored");
    if (now.count(kForge) != 0) faults.push_back("foreign transaction folder left");
  }
  if (now.count("Update.tmp/transaction") != 0 || now.count("Update.tmp/activation") != 0) {
    faults.push_back("transaction folder left");
  }
  return faults;
}

void expectSettled(const std::string& install, const Scenario& s, bool committed) {
  std::string faults;
  for (const std::string& line : unsettled(install, s, committed)) faults += line + "\n";
  EXPECT_EQ(faults, "");
}

// The further sweeps of the set transaction (a foreign transaction pending, folders
// written back early, the flushes a power loss needs) sweep logic that is the same on
// every system, and under Wine on 2 cores they would take the Windows tests from about 1
// to about 3.5 minutes: only the Linux run makes them. The sweeps of every crash point and
// every power loss of activation and recovery run on Windows too.
constexpr const char* kSweptOnLinux =
    "a further sweep of logic that is the same on every system: the Linux run makes it, "
    "under Wine it would take minutes";

const std::vector<Scenario> kScenarios = {
    {"own transaction", false},
    {"with a foreign transaction pending", true},
};
const std::vector<Scenario> kSingleScenarios = {
    {"single archive", false, &kSingleTargets},
    {"first single archive", false, &kFirstSingleTargets},
};

// Every crash point of the activation, and for each every crash point of the recovery
// that follows it, ended by kills or by power losses.
void everyCrashPoint(bool powerLoss, const std::vector<Scenario>& scenarios) {
  int total = 0;
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    uint64_t commit = commitPoint(s, powerLoss);
    ASSERT_GT(commit, 0u);
    int activationPoints = 0;
    int recoveryPoints = 0;
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE("activation crash point " + std::to_string(n));
      ASSERT_LT(n, 500u) << "the activation never finished";
      bool activationCrashed = false;
      for (uint64_t m = 1;; ++m) {
        SCOPED_TRACE("recovery crash point " + std::to_string(m));
        ASSERT_LT(m, 500u) << "the recovery never finished";
        test::TempDir dir;
        rfPrepared prepared = prepare(dir.path(), s);
        int status = activateInChild(dir.path(), s, prepared, crashAt(n, powerLoss));
        if (status != kCrashExitCode) {
          // No crash point left: the activation ran to its end and installed the set.
          EXPECT_EQ(status, 0);
          expectSettled(dir.path(), s, true);
          break;
        }
        activationCrashed = true;
        int recovery = recoverInChild(dir.path(), crashAt(m, powerLoss));
        if (recovery == kCrashExitCode) {
          ++recoveryPoints;
          EXPECT_EQ(recoverInChild(dir.path(), {}), 0);
        } else {
          EXPECT_EQ(recovery, 0) << "the recovery failed";
        }
        expectSettled(dir.path(), s, n > commit);
        Snapshot settled = snapshotTree(dir.path());
        EXPECT_EQ(recoverInChild(dir.path(), {}), 0);
        EXPECT_EQ(snapshotTree(dir.path()), settled) << "a second recovery changed something";
        if (::testing::Test::HasFailure()) return;  // one clear report instead of hundreds
        if (recovery != kCrashExitCode) break;
      }
      if (!activationCrashed) break;
      ++activationPoints;
    }
    if (powerLoss) {
      // A power loss right after a successful activation keeps the new set.
      SCOPED_TRACE("power loss after the end");
      test::TempDir dir;
      rfPrepared prepared = prepare(dir.path(), s);
      test::ChildFault fault;
      fault.powerLoss = true;
      fault.loseAtEnd = true;
      EXPECT_EQ(activateInChild(dir.path(), s, prepared, fault), 0);
      EXPECT_EQ(recoverInChild(dir.path(), {}), 0);
      expectSettled(dir.path(), s, true);
      ++activationPoints;
    }
    EXPECT_GT(activationPoints, 20);
    std::printf("%s: %d activation crash points, %d recovery crash points after them\n",
                s.name.c_str(), activationPoints, recoveryPoints);
    total += activationPoints + recoveryPoints;
  }
  std::printf("crash points tried: %d, %s\n", total,
              ::testing::Test::HasFailure() ? "some failing" : "all passing");
  ::testing::Test::RecordProperty("crash_points", total);
}

// Every power loss of the activation once for every combination of folders that the
// disk may have written back early, each followed by a recovery: a marker written back
// before its flush may decide for the new set early, never for a mixture.
void everyWriteBack(const Scenario& s) {
  SCOPED_TRACE(s.name);
  uint64_t commit = commitPoint(s, true);
  ASSERT_GT(commit, 0u);
  test::CrashSweep sweep{.powerLoss = true, .writeBack = true, .limit = 500};
  int tried = test::sweepCrashPoints(sweep, [&](const test::ChildFault& fault) {
    test::TempDir dir;
    rfPrepared prepared = prepare(dir.path(), s);
    int status = activateInChild(dir.path(), s, prepared, fault);
    if (status == platform::fake::kNoSuchWriteBackExitCode) return status;
    if (status != kCrashExitCode) {
      EXPECT_EQ(status, 0);
      expectSettled(dir.path(), s, true);
      return status;
    }
    EXPECT_EQ(recoverInChild(dir.path(), {}), 0);
    const uint64_t n = fault.crashPoint;
    bool isNew = unsettled(dir.path(), s, true).empty();
    if (n > commit || !isNew) expectSettled(dir.path(), s, n > commit);
    return status;
  });
  std::printf("%s: %d power losses with folders written back early\n", s.name.c_str(), tried);
  ::testing::Test::RecordProperty("crash_points", tried);
}

TEST(RFTransactionCrash, EveryPowerLossWithFoldersWrittenBackEarlyEndsOldOrNew) {
  if (lum::test::kWindows) GTEST_SKIP() << kSweptOnLinux;
  for (const Scenario& s : kScenarios) everyWriteBack(s);
}

TEST(RFTransactionCrash, EveryCrashPointOfActivationAndRecoveryEndsOldOrNew) {
  everyCrashPoint(false, kScenarios);
}

// One test per scenario, so that they can run side by side.
TEST(RFTransactionCrash, EveryPowerLossOfActivationAndRecoveryEndsOldOrNew) {
  everyCrashPoint(true, {kScenarios[0]});
}

TEST(RFTransactionCrash, EveryPowerLossWithAForeignTransactionPendingEndsOldOrNew) {
  if (lum::test::kWindows) GTEST_SKIP() << kSweptOnLinux;
  everyCrashPoint(true, {kScenarios[1]});
}

// True when the installation, after whatever recovery `recover` ran, is neither exactly
// the old set nor exactly the new one (or, `mustBeNew`, not the new one).
bool broken(const std::string& install, const Scenario& s, bool mustBeNew) {
  if (unsettled(install, s, true).empty()) return false;
  return mustBeNew || !unsettled(install, s, false).empty();
}

// Each flush of the activation left out in turn, with power losses after it and a
// recovery: at least one must leave neither set. Then the same for the flushes of a
// recovery that follows a power loss in the activation: the undo of an uncommitted
// transaction and the clean-up of a committed one.
void flushesOfTheFolderAndTheLastSwapAreNeeded(const Scenario& s) {
  SCOPED_TRACE(s.name);
  test::FlushSweepTally tally;
  test::TempDir walkDir;
  rfPrepared walkPrepared = prepare(walkDir.path(), s);
  test::FlushWalk walk = test::walkFlushes(
      [&](FaultFileSystem& fs) { return writePreparedUnflushed(fs, s, walkPrepared); },
      [&](FaultFileSystem& fs) { return activateScenario(fs, walkDir.path(), s, walkPrepared); });
  test::sweepFlushes(tally, "activation", walk, walkDir.path(), [&](const test::ChildFault& fault) {
    test::TempDir dir;
    rfPrepared prepared = prepare(dir.path(), s);
    activateInChild(dir.path(), s, prepared, fault);
    EXPECT_EQ(recoverInChild(dir.path(), {}), 0);
    return broken(dir.path(), s, fault.loseAtEnd);
  });

  // The recoveries after a power loss right before the commit and after the last step.
  uint64_t commit = commitPoint(s, true);
  std::vector<uint64_t> crashes = {commit, walk.mutations};
  if (test::fullFlushSweep()) {
    crashes.clear();
    for (uint64_t n = 1; n <= walk.mutations; ++n) crashes.push_back(n);
  }
  for (uint64_t n : crashes) {
    SCOPED_TRACE("activation crash point " + std::to_string(n));
    test::TempDir recoveryDir;
    rfPrepared recoveryPrepared = prepare(recoveryDir.path(), s);
    ASSERT_EQ(activateInChild(recoveryDir.path(), s, recoveryPrepared,
                              test::powerLossAt(n, walk.mutations)),
              kCrashExitCode);
    test::FlushWalk recovery = test::walkFlushes(nullptr, [&](FaultFileSystem& fs) {
      return recoverRFUpdate(fs, recoveryDir.path());
    });
    test::sweepFlushes(tally, "recovery after crash point " + std::to_string(n), recovery,
                       recoveryDir.path(), [&](const test::ChildFault& fault) {
                         test::TempDir dir;
                         rfPrepared prepared = prepare(dir.path(), s);
                         activateInChild(dir.path(), s, prepared,
                                         test::powerLossAt(n, walk.mutations));
                         recoverInChild(dir.path(), fault);
                         EXPECT_EQ(recoverInChild(dir.path(), {}), 0);
                         // The outcome is decided by the activation's crash point, whatever
                         // the recovery.
                         return !unsettled(dir.path(), s, n > commit).empty();
                       });
  }
  test::printFlushSweep(tally);
  // The flush of "Update.tmp" after the transaction folder is made: without it a power
  // loss takes the folder, with the backups of the swapped files, and leaves a mixture.
  test::expectFlushNeeded(tally, "activation", "(folder of Update.tmp in syncDirectory");
  // The flush that puts the last swapped file under its name before the commit.
  test::expectFlushNeeded(tally, "activation",
                          "(move folder of the installation folder in moveReplace");
}

TEST(RFTransactionCrash, TheFlushesOfTheTransactionFolderAndTheLastSwapAreNeededByAPowerLoss) {
  if (lum::test::kWindows) GTEST_SKIP() << kSweptOnLinux;
  flushesOfTheFolderAndTheLastSwapAreNeeded(kScenarios[0]);
}

// The single archive's activation through the same transaction: the archive and the game
// program together or not at all, by kills and by power losses, whatever was written back.
TEST(SingleArchiveTransactionCrash, EveryCrashPointOfActivationAndRecoveryEndsOldOrNew) {
  everyCrashPoint(false, kSingleScenarios);
}

TEST(SingleArchiveTransactionCrash, EveryPowerLossOfActivationAndRecoveryEndsOldOrNew) {
  everyCrashPoint(true, kSingleScenarios);
  for (const Scenario& s : kSingleScenarios) everyWriteBack(s);
}

TEST(RFTransactionCrash,
     WithAForeignTransactionPendingTheFlushesOfTheFolderAndTheLastSwapAreNeededByAPowerLoss) {
  if (lum::test::kWindows) GTEST_SKIP() << kSweptOnLinux;
  flushesOfTheFolderAndTheLastSwapAreNeeded(kScenarios[1]);
}

}  // namespace
}  // namespace lum
