/*
 * Covers the change from the legacy name PatchClient.exe to LUM.exe, in two halves. In the first,
 * migrateLegacyLauncher runs as the legacy program: it puts its own bytes in place as LUM.exe if
 * there is none, starts that with --lum-migrated and its process id, and returns whether this
 * worked. In the second, cleanLegacyLauncher runs as LUM.exe with that id and removes the old file
 * once the process has ended. The second half works on a worker thread, so the tests call
 * joinWorkers before they look at the result.
 */
#include "launcher/selfupdate/migration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/fake/fault_file_system.h"
#include "tests/unit/selfupdate/self_update_fixture.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::OpKind;
using platform::fake::Operation;
using platform::fake::Verdict;
using test::exists;
using test::realFs;
using test::readFile;
using test::writeFile;
using Clock = std::chrono::steady_clock;

// A process as the clean-up's worker sees it, which says when the worker begins to wait
// for it.
class WatchedProcess : public platform::Process {
 public:
  // Takes over the inner process but only refers to the flag, which must therefore outlive the
  // worker that uses this object.
  WatchedProcess(std::unique_ptr<platform::Process> inner, std::atomic<bool>& waiting)
      : inner_(std::move(inner)), waiting_(waiting) {}
  platform::ProcessId id() const override { return inner_->id(); }
  Result<int> wait() override {
    // Raised before the call and not after it: the call can block until the process ends, and the
    // test needs to know that the wait has begun.
    waiting_ = true;
    return inner_->wait();
  }
  Result<std::optional<int>> waitFor(std::chrono::milliseconds timeout) override {
    // Both ways of waiting raise the flag, so the test does not depend on which one the clean-up
    // uses.
    waiting_ = true;
    return inner_->waitFor(timeout);
  }
  Result<void> terminate() override { return inner_->terminate(); }

 private:
  std::unique_ptr<platform::Process> inner_;
  std::atomic<bool>& waiting_;
};

struct MigrationTest : ::testing::Test, test::SelfUpdateFixture {
  // The base fixture has already made Update.tmp with a candidate. Taking it away lets the tests
  // see whether the migration makes the folder itself.
  MigrationTest() { std::filesystem::remove_all(UpdateFolder); }
  // Used both as the legacy program and as the expected LUM.exe. It ends at once, so a started
  // copy soon releases its file.
  std::string Launcher = test::launcherScript("1.0.13", test::Behaviour::Exits);
};

TEST_F(MigrationTest, TheLegacyNameInAnyCaseMigrates) {
  struct Case {
    const char* name;
    bool migrates;
  };
  // started.log is not cleared between cases, so the expected number of lines grows with each
  // migration.
  size_t launched = 0;  // the launchers the cases so far started
  for (Case c : {Case{"PatchClient.exe", true}, Case{"patchclient.EXE", true},
                 Case{"PATCHCLIENT.exe", true}, Case{"PatchClient.exe.old", false},
                 Case{"PatchClient", false}, Case{"LUM.exe", false}}) {
    SCOPED_TRACE(c.name);
    // Windows refuses while the launcher the case before started runs, and a moment after.
    ASSERT_TRUE(test::removeOnceReleased(Target));
    std::string legacy = Installation + "/" + c.name;
    test::writeProgram(legacy, Launcher);
    SelfUpdateEnvironment env = environment(realFs(), legacy);
    // A fixed id makes the argument handed to the new launcher predictable.
    env.ProcessId = [] { return platform::ProcessId{4242}; };
    EXPECT_EQ(migrateLegacyLauncher(env), c.migrates);
    if (c.migrates) {
      EXPECT_EQ(readFile(Target), Launcher);
      EXPECT_TRUE(test::executable(Target));
      // The copy is first written under this name and then moved to LUM.exe, so nothing may be
      // left here.
      EXPECT_FALSE(exists(UpdateFolder + "/LUM.migration.exe"));
      ++launched;
      // The new launcher writes its log line in its own time, so the test has to poll. Fatal,
      // because the next line reads the last entry.
      ASSERT_TRUE(test::eventually([&] { return started().size() == launched; }));
      EXPECT_TRUE(started().back().ends_with(" --lum-migrated 4242")) << started().back();
      ASSERT_TRUE(startedHaveEnded());
    } else if (std::string(c.name) != "LUM.exe") {
      // Not checked for the case "LUM.exe", where the running program is the target itself.
      EXPECT_FALSE(exists(Target));
    }
    // Where file names ignore case, the next spelling would otherwise meet the same file.
    std::filesystem::remove(legacy);
  }
}

TEST_F(MigrationTest, AnExistingLauncherIsStartedAsItIs) {
  std::string legacy = Installation + "/PatchClient.exe";
  test::writeProgram(legacy, Launcher);
  // Bytes of an older version than the legacy program's. They must survive, which shows that an
  // existing LUM.exe is not replaced even then.
  std::string other = test::launcherScript("1.0.12", test::Behaviour::Exits);
  test::writeProgram(Target, other);
  EXPECT_TRUE(migrateLegacyLauncher(environment(realFs(), legacy)));
  EXPECT_EQ(readFile(Target), other);
  // With nothing to copy, the folder for the copy is not made either.
  EXPECT_FALSE(exists(UpdateFolder));
  ASSERT_TRUE(test::eventually([&] { return !started().empty(); }));
  // ProcessId is left as the real one here, so the argument is the test's own process id.
  EXPECT_TRUE(started()[0].ends_with(" --lum-migrated " +
                                     std::to_string(platform::currentProcessId())));
}

// Whichever step fails, the call has to return false, so that the legacy program goes on as the
// launcher, and no second launcher may be running beside it.
TEST_F(MigrationTest, AFailedMigrationCarriesOnAsTheLauncher) {
  std::string legacy = Installation + "/PatchClient.exe";
  test::writeProgram(legacy, Launcher);
  struct Case {
    const char* name;
    std::function<void(FaultFileSystem&, SelfUpdateEnvironment&)> fault;
  };
  std::vector<Case> cases = {
      {"own file unreadable",
       [legacy](FaultFileSystem& fs, SelfUpdateEnvironment&) {
         fs.addRule([legacy](const Operation& op) { return op.Kind == OpKind::Open && op.Path == legacy; },
                    Verdict::fail(lum::test::code::accessDenied()));
       }},
      {"Update.tmp not creatable",
       [](FaultFileSystem& fs, SelfUpdateEnvironment&) {
         fs.addRule([](const Operation& op) { return op.Kind == OpKind::MakeDirectory; },
                    Verdict::fail(lum::test::code::accessDenied()));
       }},
      {"the copy cannot be written",
       [](FaultFileSystem& fs, SelfUpdateEnvironment&) {
         fs.addRule([](const Operation& op) { return op.Kind == OpKind::WriteAt; },
                    Verdict::fail(lum::test::code::noSpace()));
       }},
      {"the copy cannot be put in place",
       [](FaultFileSystem& fs, SelfUpdateEnvironment&) {
         fs.addRule([](const Operation& op) { return op.Kind == OpKind::MoveNoReplace; },
                    Verdict::fail(lum::test::code::ioError()));
       }},
      {"LUM.exe does not start",
       [](FaultFileSystem&, SelfUpdateEnvironment& env) {
         env.StartProcess = [](const platform::ProcessStart&)
             -> Result<std::unique_ptr<platform::Process>> { return std::unexpected(Error("start")); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An existing LUM.exe would be started as it is, and the faults in the copying steps would not
    // be reached.
    std::filesystem::remove(Target);
    FaultFileSystem fs(realFs());
    SelfUpdateEnvironment env = environment(fs, legacy);
    // Must run before StartProcess is wrapped below, so that the counter wraps the failing start
    // of the last case and not the real one.
    c.fault(fs, env);
    // The start is made before migrateLegacyLauncher returns, so counting the starts that
    // succeeded shows that none was made.
    int starts = 0;
    // The capture copies the function that was there before, so the wrapper calls that one and not
    // itself.
    env.StartProcess = [&starts, start = env.StartProcess](const platform::ProcessStart& s) {
      Result<std::unique_ptr<platform::Process>> process = start(s);
      if (process) ++starts;
      return process;
    };
    EXPECT_FALSE(migrateLegacyLauncher(env));
    EXPECT_EQ(starts, 0);
  }
}

// Two conditions have to hold for a removal: the name is the legacy one in any letter case, and
// the bytes equal those of LUM.exe. The last two cases each break one of them.
TEST_F(MigrationTest, TheMigratedLauncherDeletesOnlyAnIdenticalLegacyFile) {
  struct Case {
    const char* name;
    std::string legacyName;
    std::string legacyContent;
    bool deleted;
  };
  std::vector<Case> cases = {
      {"identical", "PatchClient.exe", Launcher, true},
      {"identical under another case", "patchclient.EXE", Launcher, true},
      {"another program", "PatchClient.exe", test::launcherScript("1.0.9", test::Behaviour::Exits), false},
      {"another file with the launcher's bytes", "PatchClient.exe.bak", Launcher, false},
  };
  // Written once, since no case changes LUM.exe.
  test::writeProgram(Target, Launcher);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string legacy = Installation + "/" + c.legacyName;
    test::writeProgram(legacy, c.legacyContent);
    auto ended = test::startSleeper(std::chrono::milliseconds(0));
    ASSERT_TRUE(ended.has_value());
    ASSERT_TRUE((*ended)->wait().has_value());
    SelfUpdateEnvironment env = environment(realFs(), Target);
    env.Limits = SelfUpdateLimits();  // the real ones: an ended process is not waited for
    auto begin = Clock::now();
    cleanLegacyLauncher(env, (*ended)->id());
    // The removal happens on the worker. Looking before the join could find a file that is about
    // to go.
    joinWorkers();
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));  // not the 10 s of a running one
    EXPECT_EQ(exists(legacy), !c.deleted);
    EXPECT_TRUE(exists(Target));
    std::filesystem::remove(legacy);
  }
}

TEST_F(MigrationTest, TheCleanUpWaitsForTheLegacyProcess) {
  std::string legacy = Installation + "/PatchClient.exe";
  test::writeProgram(legacy, Launcher);
  test::writeProgram(Target, Launcher);
  // It runs until the test ends it (the wait for it has a minute).
  auto running = test::startSleeper(std::chrono::seconds(60));
  ASSERT_TRUE(running.has_value());
  // A removal of the legacy file before the test ends the process is the fault.
  std::atomic<bool> ending = false, removed = false, removedWhileRunning = false;
  FaultFileSystem fs(realFs());
  fs.addHook([&](const Operation& op) {
    if (op.Kind == OpKind::RemoveFile && op.Path == legacy) {
      // `ending` is set just before the process is terminated, so a removal that still sees it
      // false came too early.
      if (!ending) removedWhileRunning = true;
      removed = true;
    }
    return Verdict::proceed();
  });
  std::atomic<bool> waiting = false;
  SelfUpdateEnvironment env = environment(fs, Target);
  // Wraps the real function to hand out a WatchedProcess. A failed open is passed on unchanged.
  env.OpenProcess = [&waiting, open = env.OpenProcess](platform::ProcessId id)
      -> Result<std::unique_ptr<platform::Process>> {
    Result<std::unique_ptr<platform::Process>> process = open(id);
    if (!process) return process;
    return std::make_unique<WatchedProcess>(std::move(*process), waiting);
  };
  cleanLegacyLauncher(env, (*running)->id());
  // The worker either waits for the process or goes on to the removal.
  ASSERT_TRUE(test::eventually([&] { return waiting || removed; }));
  // The order matters: set after terminate, the flag could come too late for a correct removal,
  // which would then be reported as a fault.
  ending = true;
  ASSERT_TRUE((*running)->terminate().has_value());
  (void)(*running)->wait();
  // Also needed because the worker uses fs and the flags, which live in this function.
  joinWorkers();
  EXPECT_FALSE(removedWhileRunning);
  EXPECT_FALSE(exists(legacy));
}

TEST_F(MigrationTest, ALegacyFileThatStaysLockedIsLeftAfterFiftyAttempts) {
  std::string legacy = Installation + "/PatchClient.exe";
  test::writeProgram(legacy, Launcher);
  test::writeProgram(Target, Launcher);
  FaultFileSystem fs(realFs());
  // A plain int is enough: only the worker writes it, and joining the thread makes its value
  // visible here.
  int attempts = 0;
  fs.addHook([&](const Operation& op) {
    if (op.Kind != OpKind::RemoveFile || op.Path != legacy) return Verdict::proceed();
    ++attempts;
    return Verdict::fail(lum::test::code::sharingViolation());
  });
  SelfUpdateEnvironment env = environment(fs, Target);
  env.Limits = SelfUpdateLimits();  // 50 attempts, 100 ms apart
  std::vector<std::chrono::milliseconds> pauses;  // taken on the worker, read after the join
  // Records the pauses instead of sleeping, so the test checks the real limits without taking
  // their 4.9 s.
  env.Sleep = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); };
  cleanLegacyLauncher(env, 0);
  joinWorkers();
  EXPECT_EQ(attempts, 50);
  // 50 attempts have 49 pauses between them; there is none after the last attempt.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(49, std::chrono::milliseconds(100)));
  EXPECT_TRUE(exists(legacy));
}

}  // namespace
}  // namespace lum
