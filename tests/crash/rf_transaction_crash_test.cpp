// The archive-set transaction killed at every crash point. A child process runs the
// activation over the real file system and ends at mutating operation N; a fresh child
// then runs the recovery, which may itself be ended at its mutating operation M and is
// then run once more. Whatever N and M, the installation afterwards is byte for byte the
// old set when the crash came before the commit marker existed and the new set after it,
// no transaction folder is left, and another recovery changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "launcher/rf/transaction.h"
#include "platform/fake/fault_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_snapshot.h"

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
    ASSERT_EQ(::mkdir((install + "/" + dir).c_str(), 0700), 0) << dir;
  }
  std::string folder = install + "/" + kForge;
  test::writeFile(folder + "/plan", "Lumenfall.RF7\nAtelier.exe\n");
  test::writeFile(folder + "/absent-0", "");
  test::writeFile(folder + "/backup-1", "old editor");
  test::writeFile(install + "/Lumenfall.RF7", "forge archive seven");
  test::writeFile(install + "/Atelier.exe", "forge editor");
}

struct Scenario {
  std::string name;
  bool forge = false;
};

using Snapshot = test::TreeSnapshot;
using test::snapshotTree;

rfPrepared prepare(const std::string& install, const Scenario& s) {
  for (const Target& t : kTargets) {
    if (t.before) test::writeFile(install + "/" + t.name, *t.before);
  }
  for (const auto& [name, content] : kBystanders) test::writeFile(install + "/" + name, content);
  if (s.forge) plantForgeTransaction(install);
  EXPECT_EQ(::mkdir((install + "/Update.tmp").c_str(), 0700), 0);
  EXPECT_EQ(::mkdir((install + "/Update.tmp/prepared").c_str(), 0700), 0);
  rfPrepared prepared;
  prepared.folder = install + "/Update.tmp/prepared";
  for (const Target& t : kTargets) {
    updateReplacement move;
    move.source = prepared.folder + "/" + t.name;
    move.target = install + "/" + t.name;
    test::writeFile(move.source, t.after);
    prepared.moves.push_back(move);
  }
  return prepared;
}

// Runs `body` in a child over a fault file system that ends the child at mutating
// operation `crashPoint` (0: never). Returns the child's exit code: kCrashExitCode when it
// got there, else 0 for success and 1 for a failure.
int inChild(uint64_t crashPoint, const std::function<Result<void>(platform::FileSystem&)>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    FaultFileSystem fs(platform::realFileSystem());
    if (crashPoint != 0) fs.crashAtMutation(crashPoint);
    Result<void> result = body(fs);
    if (!result) std::fprintf(stderr, "child: %s\n", result.error().text().c_str());
    ::_exit(result ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

int activateInChild(const std::string& install, const rfPrepared& prepared, uint64_t point) {
  return inChild(point, [&](platform::FileSystem& fs) {
    return activateRFUpdate(fs, install, prepared);
  });
}

int recoverInChild(const std::string& install, uint64_t point) {
  return inChild(point, [&](platform::FileSystem& fs) { return recoverRFUpdate(fs, install); });
}

// The mutating operation that creates the commit marker in an activation that runs to
// its end: crash points up to it come before the marker exists.
uint64_t commitPoint(const Scenario& s) {
  test::TempDir dir;
  rfPrepared prepared = prepare(dir.path(), s);
  FaultFileSystem fs(platform::realFileSystem());
  fs.setRecording(true);
  EXPECT_TRUE(activateRFUpdate(fs, dir.path(), prepared));
  for (const Operation& op : fs.recorded()) {
    if (op.Kind == OpKind::Open && op.mutating() && op.Path.ends_with("/transaction/committed")) {
      return op.Mutation;
    }
  }
  ADD_FAILURE() << "no commit marker written";
  return 0;
}

void expectSettled(const std::string& install, const Scenario& s, bool committed) {
  Snapshot now = snapshotTree(install);
  for (const Target& t : kTargets) {
    SCOPED_TRACE(t.name);
    std::optional<std::string> want = committed ? std::optional(t.after) : t.before;
    auto it = now.find(t.name);
    if (want) {
      ASSERT_NE(it, now.end()) << "missing";
      EXPECT_EQ(it->second, *want);
    } else {
      EXPECT_EQ(it, now.end()) << "a target that did not exist before is still there";
    }
  }
  for (const auto& [name, content] : kBystanders) EXPECT_EQ(now[name], content) << name;
  if (s.forge) {
    EXPECT_EQ(now.count("Lumenfall.RF7"), 0u) << "the foreign transaction was not undone";
    EXPECT_EQ(now["Atelier.exe"], "old editor");
    EXPECT_EQ(now.count(kForge), 0u);
  }
  EXPECT_EQ(now.count("Update.tmp/transaction"), 0u) << "transaction folder left";
}

TEST(RFTransactionCrash, EveryCrashPointOfActivationAndRecoveryEndsOldOrNew) {
  const std::vector<Scenario> scenarios = {
      {"own transaction", false},
      {"with a foreign transaction pending", true},
  };
  int total = 0;
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    uint64_t commit = commitPoint(s);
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
        int status = activateInChild(dir.path(), prepared, n);
        if (status != kCrashExitCode) {
          // No crash point left: the activation ran to its end and installed the set.
          EXPECT_EQ(status, 0);
          expectSettled(dir.path(), s, true);
          break;
        }
        activationCrashed = true;
        int recovery = recoverInChild(dir.path(), m);
        if (recovery == kCrashExitCode) {
          ++recoveryPoints;
          EXPECT_EQ(recoverInChild(dir.path(), 0), 0);
        } else {
          EXPECT_EQ(recovery, 0) << "the recovery failed";
        }
        expectSettled(dir.path(), s, n > commit);
        Snapshot settled = snapshotTree(dir.path());
        EXPECT_EQ(recoverInChild(dir.path(), 0), 0);
        EXPECT_EQ(snapshotTree(dir.path()), settled) << "a second recovery changed something";
        if (HasFailure()) return;  // one clear report instead of hundreds
        if (recovery != kCrashExitCode) break;
      }
      if (!activationCrashed) break;
      ++activationPoints;
    }
    EXPECT_GT(activationPoints, 20);
    std::printf("%s: %d activation crash points, %d recovery crash points after them\n",
                s.name.c_str(), activationPoints, recoveryPoints);
    total += activationPoints + recoveryPoints;
  }
  std::printf("crash points tried: %d, %s\n", total, HasFailure() ? "some failing" : "all passing");
  RecordProperty("crash_points", total);
}

}  // namespace
}  // namespace lum
