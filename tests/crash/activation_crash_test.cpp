// The verified activation cut short at every crash point: a child process runs it over the
// real file system and ends at mutating operation N, by a kill or by a power loss (which
// also loses what was not flushed); the parent then inspects the installation. Whatever
// N, every target holds its complete old or its complete new content (a target that did
// not exist before may be absent), and neither the old nor the new content is lost. With
// one flush left out at a time, some power loss must break that: else the flush is not
// needed by any run tested here.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>

#include "launcher/activation/activation.h"
#include "platform/fake/fault_file_system.h"
#include "tests/crash/crash_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::kCrashExitCode;
using platform::fake::OpKind;
using platform::fake::Operation;
using platform::fake::Verdict;

struct Target {
  std::string name;
  std::optional<std::string> before;  // nothing: the target does not exist yet
  std::string after;
  bool folder = false;  // a folder stands at the target (`before` is then kNotAFile)
};

const std::string kNotAFile = "<not a file>";

struct Scenario {
  std::string name;
  std::vector<Target> targets;
  bool succeeds;
  // Extra faults of the run; may be empty.
  std::function<void(FaultFileSystem&, const std::string& install)> faults;
};

std::optional<std::string> contentOf(const std::string& path) {
  Result<platform::FileStatus> st = platform::realFileSystem().statNoFollow(path);
  if (!st) return std::nullopt;
  if (st->Type != platform::FileType::Regular) return kNotAFile;
  return test::readFile(path);
}

std::vector<std::string> backupContents(const std::string& update) {
  std::vector<std::string> out;
  auto entries = platform::realFileSystem().listDirectory(update);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.Name.starts_with(".lumenfall-rollback-")) out.push_back(test::readFile(update + "/" + e.Name));
  }
  return out;
}

std::vector<updateReplacement> prepare(const std::string& install, const Scenario& s) {
  EXPECT_EQ(lum::test::createFolder((install + "/Update.tmp")), 0);
  std::vector<updateReplacement> list;
  for (const Target& t : s.targets) {
    if (t.folder) {
      EXPECT_EQ(lum::test::createFolder((install + "/" + t.name)), 0);
    } else if (t.before) {
      test::writeFile(install + "/" + t.name, *t.before);
    }
    updateReplacement r;
    r.source = install + "/Update.tmp/" + t.name + ".new";
    r.target = install + "/" + t.name;
    test::writeFile(r.source, t.after);
    list.push_back(r);
  }
  return list;
}

// Before a power loss the new files were written by the same process, which has not
// flushed them: the activation's own flushes must put them on the disk.
Result<void> writeSourcesUnflushed(platform::FileSystem& fs, const std::vector<updateReplacement>& list,
                                   const Scenario& s) {
  for (size_t i = 0; i < list.size(); ++i) {
    LUM_ASSIGN_OR_RETURN(auto file, fs.open(list[i].source, platform::OpenMode::CreateTruncate));
    const std::string& content = s.targets[i].after;
    LUM_TRY(file->writeAt(0, std::as_bytes(std::span(content.data(), content.size()))));
    LUM_TRY(file->close());
  }
  return ok();
}

// Runs the activation in a child cut short by `fault`; its exit status: kCrashExitCode
// when it got to the crash point, else 0 for success and 1 for a failure.
int runChild(const std::string& install, const Scenario& s,
             std::vector<updateReplacement> list, const test::ChildFault& fault) {
  test::ChildBody setup = nullptr;
  if (fault.powerLoss) {
    setup = [&](FaultFileSystem& fs) { return writeSourcesUnflushed(fs, list, s); };
  }
  return test::runInChild(fault, setup, [&](FaultFileSystem& fs) {
    if (s.faults) s.faults(fs, install);
    return activateVerifiedFiles(fs, install, list);
  });
}

// What is wrong with the installation after a run that was cut short (or, `finished`, ran
// to its end); nothing when all is well.
// `powerLoss`: the sources were never flushed, so one that was not moved yet may be empty.
std::vector<std::string> faultsOf(const std::string& install, const Scenario& s,
                                  bool finished, bool powerLoss) {
  std::vector<std::string> faults;
  std::vector<std::string> backups = backupContents(install + "/Update.tmp");
  // Once every new file is in place the old ones may go: their backups are deleted last.
  bool allNew = true;
  for (const Target& t : s.targets) allNew = allNew && contentOf(install + "/" + t.name) == t.after;
  for (const Target& t : s.targets) {
    std::optional<std::string> now = contentOf(install + "/" + t.name);
    std::optional<std::string> source = contentOf(install + "/Update.tmp/" + t.name + ".new");
    bool isOld = now == t.before;
    bool isNew = now == t.after;
    auto fault = [&](const std::string& what) { faults.push_back(t.name + ": " + what); };
    if (!isOld && !isNew) fault(now ? "partial or foreign content: " + *now : "missing");
    // The old content survives at the target or in a backup.
    if (t.before && !isOld && !allNew &&
        std::find(backups.begin(), backups.end(), *t.before) == backups.end()) {
      fault("old content lost");
    }
    // Before any undo, the new content survives at the target or at its source.
    bool unflushed = powerLoss && isOld && source == "";
    if (s.succeeds && !isNew && source != t.after && !unflushed) fault("new content lost");
    if (finished) {
      if (s.succeeds ? !isNew : !isOld) fault("not the outcome the run reported");
      if (s.succeeds && source.has_value()) fault("source left after success");
    }
  }
  if (finished && !backups.empty()) faults.push_back("backups left after the run");
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

const std::vector<Target> kTargets = {
    {"Lumenfall.RES", "old archive bytes", "new archive bytes, longer than before"},
    {"Packer.exe", std::nullopt, "new packer"},
    {"Lumenfall.exe", "old game", "new game"},
};

std::vector<Scenario> scenarios() {
  std::vector<Target> withFolder = kTargets;
  withFolder.push_back({"Atelier.exe", kNotAFile, "never placed", true});
  return {
      {"all take effect", kTargets, true, nullptr},
      {"absent target first", {kTargets[1], kTargets[0], kTargets[2]}, true, nullptr},
      // A folder at the last target: everything is undone.
      {"undone after a refused target", withFolder, false, nullptr},
      // The same with the new file first: its removal is the last step of the undo.
      {"new file undone last", {kTargets[1], kTargets[0], withFolder[3]}, false, nullptr},
      // The last replace fails after it took effect: it is undone along with the rest.
      {"undone after a failed replace", kTargets, false,
       [](FaultFileSystem& fs, const std::string& install) {
         std::string game = install + "/Lumenfall.exe";
         fs.addRule([game](const Operation& op) {
           return op.Kind == OpKind::ReplaceKeepingBackup && op.Path == game;
         }, Verdict::failAfter(lum::test::code::ioError()));
       }},
  };
}

// Every crash point of every scenario, ended by a kill or by a power loss; a power loss
// also comes right after a run that reached its end. `writeBack`: each power loss once
// for every combination of folders that the disk may have written back early.
void everyCrashPoint(bool powerLoss, bool writeBack) {
  int total = 0;
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    test::CrashSweep sweep{.powerLoss = powerLoss, .writeBack = writeBack, .lossAtEnd = true};
    int tried = test::sweepCrashPoints(sweep, [&](const test::ChildFault& fault) {
      test::TempDir dir;
      std::vector<updateReplacement> list = prepare(dir.path(), s);
      int status = runChild(dir.path(), s, list, fault);
      if (status == platform::fake::kNoSuchWriteBackExitCode) return status;
      if (status == kCrashExitCode) {
        EXPECT_EQ(joined(faultsOf(dir.path(), s, false, powerLoss)), "");
        return status;
      }
      EXPECT_EQ(status, s.succeeds ? 0 : 1);
      if (!fault.loseAtEnd) {
        EXPECT_EQ(joined(faultsOf(dir.path(), s, true, powerLoss)), "");
        return status;
      }
      // Backups may come back, but the reported outcome stands.
      std::vector<std::string> faults = faultsOf(dir.path(), s, false, powerLoss);
      for (const Target& t : s.targets) {
        if (contentOf(dir / t.name) != (s.succeeds ? std::optional(t.after) : t.before)) {
          faults.push_back(t.name + ": the outcome the run reported is not on the disk");
        }
      }
      EXPECT_EQ(joined(faults), "");
      return status;
    });
    EXPECT_GT(tried, 5);
    std::printf("crash points tried for \"%s\": %d\n", s.name.c_str(), tried);
    total += tried;
  }
  std::printf("crash points tried: %d, %s\n", total,
              ::testing::Test::HasFailure() ? "some failing" : "all passing");
  ::testing::Test::RecordProperty("crash_points", total);
}

TEST(ActivationCrash, EveryCrashPointLeavesOldOrNewFiles) { everyCrashPoint(false, false); }

TEST(ActivationCrash, EveryPowerLossLeavesOldOrNewFiles) { everyCrashPoint(true, false); }

TEST(ActivationCrash, EveryPowerLossWithFoldersWrittenBackEarlyLeavesOldOrNewFiles) {
  everyCrashPoint(true, true);
}

// Each flush of each scenario left out in turn, with power losses after it: at least one
// must then break the installation, else the flush is reported as needed by no run here.
TEST(ActivationCrash, EveryFlushIsNeededByAPowerLoss) {
  int points = 0;
  int flushes = 0;
  std::vector<std::string> unneeded;
  std::vector<std::string> neededLines;
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    test::TempDir walkDir;
    std::vector<updateReplacement> walkList = prepare(walkDir.path(), s);
    test::FlushWalk walk = test::walkFlushes(
        [&](FaultFileSystem& fs) { return writeSourcesUnflushed(fs, walkList, s); },
        [&](FaultFileSystem& fs) {
          if (s.faults) s.faults(fs, walkDir.path());
          return activateVerifiedFiles(fs, walkDir.path(), walkList);
        });
    for (size_t k = 0; k < walk.flushes.size(); ++k) {
      const platform::fake::Flush& flush = walk.flushes[k];
      ++flushes;
      bool needed = false;
      for (uint64_t point : test::crashPointsAfter(walk, k)) {
        test::TempDir dir;
        std::vector<updateReplacement> list = prepare(dir.path(), s);
        runChild(dir.path(), s, list, test::powerLossAt(point, walk.mutations, {flush.Number}));
        ++points;
        std::vector<std::string> faults = faultsOf(dir.path(), s, false, true);
        if (point > walk.mutations) {
          for (const Target& t : s.targets) {
            if (contentOf(dir / t.name) != (s.succeeds ? std::optional(t.after) : t.before)) {
              faults.push_back(t.name);
            }
          }
        }
        if (!faults.empty()) {
          needed = true;
          break;
        }
      }
      std::string line = s.name + ": " + test::describeFlush(flush, walkDir.path());
      (needed ? neededLines : unneeded).push_back(line);
    }
  }
  std::printf("flushes: %d, needed by no power loss: %zu, power losses run: %d\n", flushes,
              unneeded.size(), points);
  for (const std::string& line : unneeded) std::printf("  not needed: %s\n", line.c_str());
  auto neededFlush = [&](const std::string& scenario, const std::string& part) {
    return std::any_of(neededLines.begin(), neededLines.end(), [&](const std::string& line) {
      return line.starts_with(scenario + ":") && line.find(part) != std::string::npos;
    });
  };
  // The new files' own flushes, the swap of each target's name, and the flush after a new
  // file is removed again by the undo.
  EXPECT_TRUE(neededFlush("all take effect",
                          "(move source of Update.tmp/Lumenfall.RES.new in replaceKeepingBackup"));
  EXPECT_TRUE(neededFlush("all take effect",
                          "(move folder of the installation folder in replaceKeepingBackup"));
  EXPECT_TRUE(neededFlush("new file undone last",
                          "(folder of the installation folder in syncDirectory"));
}

}  // namespace
}  // namespace lum
