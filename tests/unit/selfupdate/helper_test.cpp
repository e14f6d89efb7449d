/*
 * Runs selfHelper against a real folder, real files and real processes, to pin down how a staged
 * candidate takes the place of LUM.exe. A test arranges the launchers and plan.json through the
 * fixture, calls selfHelper with a nonce, and then reads the outcome from the folder and from
 * started.log. The tests follow the helper's order: checks of path, plan, nonce and hashes, the
 * wait for the old process, the exchange with its retries and fallback, and the confirmation with
 * its rollback. FaultFileSystem wraps the real file system where a chosen operation has to fail.
 * Tables that share one folder put it back before the next case, because files left by one case
 * would change the result of another.
 */
#include "launcher/selfupdate/helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "launcher/base/path.h"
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

// Only a to z changes: 'f' becomes 'F' by the distance between 'a' and 'A', while digits stay.
// That is enough for hex text, and no locale plays a part.
std::string asciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The process id of a process that has already ended.
int64_t endedProcessId() {
  // A sleeper of 0 ms ends by itself, and waiting for it before returning makes sure that the id
  // belongs to a finished process. Plans with this id as Parent let the helper go on without a
  // real launcher to wait for.
  auto process = test::startSleeper(std::chrono::milliseconds(0));
  // EXPECT rather than ASSERT, because the fatal gtest macros need a function that returns void.
  EXPECT_TRUE(process.has_value());
  EXPECT_TRUE((*process)->wait().has_value());
  return (*process)->id();
}

// GoogleTest builds a new object for every test, so the fixture's constructor gives each one its
// own folder with the old launcher installed and the new one staged.
struct HelperTest : ::testing::Test, test::SelfUpdateFixture {
  // Checks that nothing of the installation changed.
  void expectUntouched() {
    // The comparison is with the OldLauncher member, so a test that changes the installed file
    // must change the member as well.
    EXPECT_EQ(readFile(Target), OldLauncher);
    EXPECT_FALSE(exists(in("LUM.previous.exe")));
    EXPECT_TRUE(started().empty());
  }
  // Checks a completed exchange.
  void expectExchanged() {
    // NewLauncher and OldLauncher are read at the time of the check; they must still hold the
    // bytes that the plan was made from.
    EXPECT_EQ(readFile(Target), NewLauncher);
    EXPECT_TRUE(test::executable(Target));
    EXPECT_EQ(readFile(in("LUM.previous.exe")), OldLauncher);
    // The install copy is what gets renamed to LUM.exe, so a completed exchange leaves nothing
    // under its name.
    EXPECT_FALSE(exists(in("LUM.install.exe")));
    // The new launcher itself writes this marker from its second argument. Finding the nonce here
    // proves that the exchanged program ran and was given the right value.
    EXPECT_EQ(readFile(in("ready")), test::kNonce);
    // Fatal, because the next line reads the first entry. It leaves only this function, not the
    // test that called it.
    ASSERT_EQ(started().size(), 1u);
    // A log line is "<pid> <arguments>" and the pid differs from run to run, so only the end of
    // the line is compared.
    EXPECT_TRUE(started()[0].ends_with(" --lum-self-complete " + test::kNonce)) << started()[0];
  }
};

TEST_F(HelperTest, ExchangesWaitsForConfirmationAndLeavesTheFolderToTheNewLauncher) {
  writePlan(plan(endedProcessId()));
  // A backup of an older launcher, left by an update whose clean-up did not finish, makes
  // way for the new one.
  writeFile(in("LUM.previous.exe"), "an older launcher");
  SelfUpdateEnvironment env = environment(realFs(), Candidate);
  Result<void> result = selfHelper(env, test::kNonce);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  expectExchanged();
  // The helper removes nothing of the self-update folder.
  EXPECT_TRUE(exists(Candidate));
  // The plan stays as well, so that the new launcher still finds the folder complete.
  EXPECT_TRUE(exists(in("plan.json")));
}

// Every case departs from a valid call in one respect, and the exact error text shows which check
// refused it. The path cases keep a good plan and nonce; the other cases run from the proper
// candidate path.
TEST_F(HelperTest, RefusesBeforeTouchingAnything) {
  struct Case {
    const char* name;
    // This path is only reported to the helper through the environment; the code under test runs
    // inside the test process.
    std::string executable;  // where the helper runs from ("" = the candidate)
    std::optional<std::string> plan;  // the plan document; nullopt = no file
    std::string nonce;
    std::string expected;
  };
  std::string good = encodeSelfPlan(plan());
  selfPlan otherSHA = plan();
  // Still a well-formed hash, just of other bytes, so the refusal comes from the comparison and
  // not from the format.
  otherSHA.SHA = test::sha256Hex("another candidate");
  selfPlan otherSize = plan();
  // The hash stays right while the size is one byte too large. The refusal shows that a matching
  // hash does not make up for a wrong size.
  otherSize.Size += 1;
  selfPlan shortNonce = plan();
  // Dropping the first character leaves 31. The same short text goes into the plan and into the
  // call, so the two agree and only the length can be the reason to refuse. The nonce of 33
  // characters works the same way.
  shortNonce.Nonce = test::kNonce.substr(1);
  selfPlan longNonce = plan();
  longNonce.Nonce = test::kNonce + "0";
  selfPlan changedTarget = plan();
  changedTarget.OldSHA = test::sha256Hex("another launcher");
  selfPlan changedSize = plan();
  // As with the candidate, the size of the installed launcher counts even though its hash matches.
  changedSize.OldSize += 1;
  const std::string path = "Ungültiger Selbstupdate-Pfad";
  const std::string unauthorised = "Selbstupdate nicht autorisiert";
  const std::string check = "Selbstupdate-Prüfung fehlgeschlagen";
  const std::string changed = "LUM.exe wurde während des Updates geändert; Austausch abgebrochen";
  std::vector<Case> cases = {
      {"another file name", in("LUM.exe"), good, test::kNonce, path},
      {"name in another case", in("lum.candidate.exe"), good, test::kNonce, path},
      {"another folder below Update.tmp", UpdateFolder + "/other/LUM.candidate.exe", good,
       test::kNonce, path},
      {"lum-self outside Update.tmp", Installation + "/lum-self/LUM.candidate.exe", good,
       test::kNonce, path},
      {"the installation folder", Installation + "/LUM.candidate.exe", good, test::kNonce, path},
      {"no plan", "", std::nullopt, test::kNonce,
       "open " + SelfFolder + std::string("/plan.json: ") + lum::test::systemText(lum::test::code::notFound())},
      {"undecodable plan", "", "{\"Nonce\":", test::kNonce, unauthorised},
      {"plan of another type", "", "[]", test::kNonce, unauthorised},
      {"another nonce", "", good, "fedcba9876543210fedcba9876543210", unauthorised},
      {"a nonce of 31 characters", "", encodeSelfPlan(shortNonce), shortNonce.Nonce,
       unauthorised},
      {"a nonce of 33 characters", "", encodeSelfPlan(longNonce), longNonce.Nonce, unauthorised},
      {"an empty nonce", "", good, "", unauthorised},
      {"another SHA", "", encodeSelfPlan(otherSHA), test::kNonce, check},
      {"another size", "", encodeSelfPlan(otherSize), test::kNonce, check},
      {"LUM.exe changed", "", encodeSelfPlan(changedTarget), test::kNonce, changed},
      {"LUM.exe of another size", "", encodeSelfPlan(changedSize), test::kNonce, changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty path stands for the regular candidate, which keeps the rows about plans and nonces
    // short.
    std::string executable = c.executable.empty() ? Candidate : c.executable;
    // Some cases run from folders that the fixture does not make, such as Update.tmp/other. For a
    // folder that exists this does nothing.
    std::filesystem::create_directories(parentPath(executable));
    // The program is really put at the reported path, so a refusal cannot come from a missing
    // file. The guard keeps LUM.exe itself from being overwritten, which expectUntouched would
    // report as a change.
    if (executable != Target) test::writeProgram(executable, NewLauncher);
    // Without this the "no plan" case would find the plan of the case before it. Removing a file
    // that is not there is no error.
    std::filesystem::remove(in("plan.json"));
    if (c.plan) writeFile(in("plan.json"), *c.plan);
    Result<void> result = selfHelper(environment(realFs(), executable), c.nonce);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.expected);
    // Checked inside the loop, so that a change is reported under the case that made it.
    expectUntouched();
  }
}

TEST_F(HelperTest, AnEmptyOldHashSkipsTheChangeCheck) {
  selfPlan p = plan(endedProcessId());
  // OldSize keeps the size of the unedited launcher, and the edit below adds 9 bytes. The test
  // therefore also shows that an empty OldSHA switches off the size comparison, not just the hash
  // comparison.
  p.OldSHA.clear();
  writePlan(p);
  writeFile(Target, OldLauncher + "# edited\n");
  // Follows the edit of the file, since expectExchanged expects the backup to hold the edited
  // bytes. It must come after plan(), which takes the old size from this member.
  OldLauncher += "# edited\n";
  Result<void> result = selfHelper(environment(realFs(), Candidate), test::kNonce);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  expectExchanged();
}

// A hash text names its bytes in either letter case, as everywhere else.
TEST_F(HelperTest, PlanHashesInUpperCaseNameTheSameLaunchers) {
  selfPlan p = plan(endedProcessId());
  // Both hashes change case because they are compared with different files: SHA with the candidate
  // and OldSHA with the installed LUM.exe. The nonce is left alone.
  p.SHA = asciiUpper(p.SHA);
  p.OldSHA = asciiUpper(p.OldSHA);
  writePlan(p);
  Result<void> result = selfHelper(environment(realFs(), Candidate), test::kNonce);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  expectExchanged();
}

TEST_F(HelperTest, WaitsForTheOldLauncher) {
  // Ends 300 ms after its start: the exchange happens after that, not before. Taken
  // before the start, so that it holds however long this process is kept from running.
  auto begin = Clock::now();
  auto old = test::startSleeper(std::chrono::milliseconds(300));
  ASSERT_TRUE(old.has_value());
  // The sleeper plays the old launcher: its id is the Parent that the helper waits for.
  writePlan(plan((*old)->id()));
  Result<void> result = selfHelper(environment(realFs(), Candidate), test::kNonce);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(300));
  expectExchanged();
  (void)(*old)->wait();
}

TEST_F(HelperTest, AnOldLauncherThatKeepsRunningStopsTheUpdate) {
  auto old = test::startSleeper(std::chrono::seconds(30));
  ASSERT_TRUE(old.has_value());
  writePlan(plan((*old)->id()));
  SelfUpdateEnvironment env = environment(realFs(), Candidate);
  // Replaces the fixture's 60 s, which would outlast the 30 s sleeper and let the update go
  // through.
  env.Limits.ParentWait = std::chrono::milliseconds(200);
  auto begin = Clock::now();
  Result<void> result = selfHelper(env, test::kNonce);
  auto waited = Clock::now() - begin;
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Vorheriger Launcher läuft noch");
  // The lower bound shows that the helper used up its whole wait instead of giving up at the first
  // look.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  EXPECT_LT(waited, test::scaled(std::chrono::seconds(5)));  // not the 30 s it runs
  expectUntouched();
  (void)(*old)->terminate();
  (void)(*old)->wait();
}

// The target stays locked for the first `lockedAttempts` exchange attempts with `code`.
void lockTarget(FaultFileSystem& fs, int code, int lockedAttempts,
                std::shared_ptr<std::atomic<int>> attempts) {
  // The hook copies the shared pointer, not the counter, so the test can read the number of
  // attempts from its own pointer afterwards.
  fs.addHook([=](const Operation& op) {
    // Other operations pass without being counted; the number is that of exchange attempts alone.
    if (op.Kind != OpKind::ReplaceKeepingBackup) return Verdict::proceed();
    int attempt = ++*attempts;
    // Attempts count from 1. With lockedAttempts at 10, attempts 1 to 10 fail and attempt 11 goes
    // through to the real file system.
    return attempt <= lockedAttempts ? Verdict::fail(code) : Verdict::proceed();
  });
}

TEST_F(HelperTest, ATargetLockedForASecondIsExchangedOnALaterAttempt) {
  writePlan(plan(endedProcessId()));
  FaultFileSystem fs(realFs());
  auto attempts = std::make_shared<std::atomic<int>>(0);
  lockTarget(fs, lum::test::code::sharingViolation(), 10, attempts);
  // MoveReplace belongs to the fallback that follows when the attempts run out. Seeing one here
  // would mean that the helper gave up on the regular exchange too early.
  bool fallback = false;
  fs.addObserver([&](const Operation& op, const Error*) {
    if (op.Kind == OpKind::MoveReplace) fallback = true;
  });
  // The fixture's 3 attempts would run out before the 10 locked ones are over, so the limits below
  // are needed.
  SelfUpdateEnvironment env = environment(fs, Candidate);
  // The launcher's own exchange limits: 40 attempts, 100 ms apart.
  env.Limits.ExchangeAttempts = SelfUpdateLimits().ExchangeAttempts;
  env.Limits.ExchangeInterval = SelfUpdateLimits().ExchangeInterval;
  auto begin = Clock::now();
  Result<void> result = selfHelper(env, test::kNonce);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*attempts, 11);
  // Ten failed attempts mean ten pauses of 100 ms before the eleventh, so at least 1000 ms pass.
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(1000));
  EXPECT_FALSE(fallback);
  expectExchanged();
}

TEST_F(HelperTest, ATargetThatStaysLockedIsCopiedToTheBackupAndMovedOver) {
  struct Case {
    int code;
    bool realLimits;
  };
  // The real limits once (40 attempts, 100 ms apart: about 4 s), the other codes quickly.
  for (Case c : {Case{lum::test::code::accessDenied(), true}, Case{lum::test::code::accessDenied(), false}, Case{lum::test::code::sharingViolation(), false},
                 Case{lum::test::code::sharingViolation(), false}}) {
    SCOPED_TRACE(c.code);
    // Puts back what the case before changed. A leftover "ready" would already hold the right
    // nonce, and a leftover started.log would break the check for exactly one start.
    writeFile(Target, OldLauncher);
    std::filesystem::remove(in("LUM.previous.exe"));
    std::filesystem::remove(in("ready"));
    std::filesystem::remove(Installation + "/started.log");
    writePlan(plan(endedProcessId()));
    FaultFileSystem fs(realFs());
    auto attempts = std::make_shared<std::atomic<int>>(0);
    // 1000 is far above both limits in use, 3 and 40, so the regular exchange fails to the end and
    // the fallback has to do the work.
    lockTarget(fs, c.code, 1000, attempts);
    SelfUpdateEnvironment env = environment(fs, Candidate);
    if (c.realLimits) {
      env.Limits.ExchangeAttempts = SelfUpdateLimits().ExchangeAttempts;
      env.Limits.ExchangeInterval = SelfUpdateLimits().ExchangeInterval;
    }
    auto begin = Clock::now();
    Result<void> result = selfHelper(env, test::kNonce);
    ASSERT_TRUE(result.has_value()) << result.error().text();
    // The fallback may begin only after the last permitted attempt, and no attempt may follow it.
    EXPECT_EQ(*attempts, env.Limits.ExchangeAttempts);
    if (c.realLimits) {
      // Forty attempts have 39 pauses between them: 39 times 100 ms is 3900 ms.
      EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(3900));
    }
    expectExchanged();
    // In the fallback the backup is a newly written copy and not the old file under another name,
    // so its permission to run has to be checked too.
    EXPECT_TRUE(test::executable(in("LUM.previous.exe")));
  }
}

// The faults hit one step of the exchange at a time. The expected text tells the steps apart, and
// in the failing cases LUM.exe must keep its old bytes with no launcher started.
TEST_F(HelperTest, ExchangeFailuresLeaveTheOldLauncher) {
  struct Case {
    const char* name;
    std::function<void(FaultFileSystem&)> fault;
    bool emptyOldSHA;
    std::string expected;  // "" = the exchange succeeds
  };
  // Local copies of the paths, so that the lambdas below can capture them by value.
  const std::string target = Target;
  const std::string backup = in("LUM.previous.exe");
  const std::string copy = in("LUM.install.exe");
  // Access denied counts as a lock, so failing each exchange with it leads the helper into the
  // fallback.
  auto locked = [](FaultFileSystem& fs) {
    fs.addRule([](const Operation& op) { return op.Kind == OpKind::ReplaceKeepingBackup; },
               Verdict::fail(lum::test::code::accessDenied()));
  };
  // Fails only opening the backup for reading. Writing it still works, so the fallback gets as far
  // as the check of its backup.
  auto backupUnreadable = [backup](FaultFileSystem& fs) {
    fs.addRule(
        [backup](const Operation& op) {
          return op.Kind == OpKind::Open && op.Path == backup && op.Mode == platform::OpenMode::Read;
        },
        Verdict::fail(lum::test::code::ioError()));
  };
  std::vector<Case> cases = {
      {"another error of the exchange ends at once",
       [](FaultFileSystem& fs) {
         // An I/O error is not a lock: the helper reports it without retrying and without the
         // fallback.
         fs.addRule([](const Operation& op) { return op.Kind == OpKind::ReplaceKeepingBackup; },
                    Verdict::fail(lum::test::code::ioError()));
       },
       false,
       "LUM.exe konnte nach Prozessende nicht ausgetauscht werden: rename " + copy + " to " +
           target + std::string(": ") + lum::test::systemText(lum::test::code::ioError())},
      {"the fallback's move fails",
       [=](FaultFileSystem& fs) {
         locked(fs);
         // The error names the code of this move and not access denied, which proves that the
         // fallback was reached and that its own failure is reported.
         fs.addRule([](const Operation& op) { return op.Kind == OpKind::MoveReplace; },
                    Verdict::fail(lum::test::code::crossDevice()));
       },
       false,
       "LUM.exe konnte nach Prozessende nicht ausgetauscht werden: rename " + copy + " to " +
           target + std::string(": ") + lum::test::systemText(lum::test::code::crossDevice())},
      {"the fallback's backup cannot be verified",
       [=](FaultFileSystem& fs) {
         locked(fs);
         backupUnreadable(fs);
       },
       false, "Rücksicherung konnte nicht verifiziert werden"},
      {"the fallback's backup cannot be written",
       [=](FaultFileSystem& fs) {
         locked(fs);
         fs.addRule(
             [backup](const Operation& op) { return op.Kind == OpKind::WriteAt && op.Path == backup; },
             Verdict::fail(lum::test::code::noSpace()));
       },
       false, "write " + backup + std::string(": ") + lum::test::systemText(lum::test::code::noSpace())},
      {"the install copy cannot be written",
       [copy](FaultFileSystem& fs) {
         fs.addRule(
             [copy](const Operation& op) { return op.Kind == OpKind::WriteAt && op.Path == copy; },
             Verdict::fail(lum::test::code::noSpace()));
       },
       false, "write " + copy + std::string(": ") + lum::test::systemText(lum::test::code::noSpace())},
      {"an empty old hash skips the backup check",
       [=](FaultFileSystem& fs) {
         // The same faults as in the case that cannot verify its backup, yet here the exchange
         // succeeds: without an old hash there is nothing to compare the backup with, so it is not
         // read.
         locked(fs);
         backupUnreadable(fs);
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(Target, OldLauncher);
    std::filesystem::remove(backup);
    // A failing case may leave a partial backup or install copy. The checks below don't look at
    // them, so they are cleared here.
    std::filesystem::remove(copy);
    std::filesystem::remove(in("ready"));
    std::filesystem::remove(Installation + "/started.log");
    selfPlan p = plan(endedProcessId());
    if (c.emptyOldSHA) p.OldSHA.clear();
    writePlan(p);
    // A new wrapper per case, because rules added to one would still apply in the next.
    FaultFileSystem fs(realFs());
    c.fault(fs);
    Result<void> result = selfHelper(environment(fs, Candidate), test::kNonce);
    if (c.expected.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(readFile(Target), NewLauncher);
      // The remaining checks are for failures only.
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.expected);
    EXPECT_EQ(readFile(Target), OldLauncher);
    EXPECT_TRUE(started().empty());
  }
}

// In these cases the new file is already in place when something goes wrong, so the helper has to
// end what it started and move the backup over LUM.exe again.
TEST_F(HelperTest, FailuresAfterTheExchangeRestoreTheOldLauncher) {
  struct Case {
    const char* name;
    std::string newLauncher;  // what the candidate (and so the new LUM.exe) runs
    std::function<void(FaultFileSystem&, SelfUpdateEnvironment&)> fault;
    std::string expected;
  };
  const std::string target = Target;
  const std::string backup = in("LUM.previous.exe");
  const std::string copy = in("LUM.install.exe");
  // Matches moves that start from the backup, whichever of the two kinds the rollback uses. The
  // exchange itself is a ReplaceKeepingBackup and is not hit.
  auto rollbackFails = [backup](FaultFileSystem& fs) {
    fs.addRule([backup](const Operation& op) {
      return (op.Kind == OpKind::MoveReplace || op.Kind == OpKind::MoveNoReplace) && op.Path == backup;
    }, Verdict::fail(lum::test::code::ioError()));
  };
  // This launcher starts and stays but writes no "ready" marker, so the helper's polls run out
  // while it is still running.
  const std::string silent = test::launcherScript("1.0.14 silent", test::Behaviour::Hangs);
  const std::string noConfirmation = "Neue LUM.exe hat ihren Start nicht bestätigt";
  std::vector<Case> cases = {
      {"the installed file is not the release", NewLauncher,
       [copy](FaultFileSystem& fs, SelfUpdateEnvironment&) {
         // Something changes the install copy right before it goes in place.
         fs.addHook([copy](const Operation& op) {
           // Changing the copy this late gets past any check made before the exchange, so only a
           // check of the installed file can notice it. writeFile works on the real folder and
           // does not come back into this hook.
           if (op.Kind == OpKind::ReplaceKeepingBackup) writeFile(copy, "#!/bin/sh\n# tampered\n");
           return Verdict::proceed();
         });
       },
       "Installierte LUM.exe konnte nicht bestätigt werden"},
      {"the new launcher does not start", NewLauncher,
       [](FaultFileSystem&, SelfUpdateEnvironment& env) {
         env.StartProcess = [](const platform::ProcessStart& start)
             -> Result<std::unique_ptr<platform::Process>> {
           return std::unexpected(Error("start " + start.Program + ": Exec format error"));
         };
       },
       "start " + target + ": Exec format error"},
      {"the new launcher never confirms", silent,
       [](FaultFileSystem&, SelfUpdateEnvironment&) {}, noConfirmation},
      {"the new launcher confirms with another text", test::launcherScript("1.0.14 wrong", test::Behaviour::Hangs) ,
       [this](FaultFileSystem&, SelfUpdateEnvironment&) {
         // The marker differs from the nonce only in its letters' case. Unlike the hashes, the
         // confirmation has to match exactly.
         writeFile(in("ready"), asciiUpper(test::kNonce));
       },
       noConfirmation},
      {"the rollback fails too", silent,
       [=](FaultFileSystem& fs, SelfUpdateEnvironment&) { rollbackFails(fs); },
       noConfirmation + "; Rücksicherung: rename " + backup + " to " + target +
           std::string(": ") + lum::test::systemText(lum::test::code::ioError())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be set before plan() is called, which hashes this member. Otherwise the plan would
    // not fit the candidate written next, and the helper would refuse before any exchange.
    NewLauncher = c.newLauncher;
    test::writeProgram(Candidate, NewLauncher);
    writeFile(Target, OldLauncher);
    std::filesystem::remove(backup);
    std::filesystem::remove(in("ready"));
    std::filesystem::remove(Installation + "/started.log");
    writePlan(plan(endedProcessId()));
    FaultFileSystem fs(realFs());
    SelfUpdateEnvironment env = environment(fs, Candidate);
    // 30 polls 10 ms apart give up after about 300 ms; the fixture's 6000 would take a minute for
    // each silent launcher.
    env.Limits.ConfirmPolls = 30;
    // Applied last, so that a case can replace parts of the finished environment.
    c.fault(fs, env);
    Result<void> result = selfHelper(env, test::kNonce);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.expected);
    // Only the case with the failing rollback has this word in its text. There the old launcher
    // could not be put back, so the folder is not checked.
    if (c.expected.find("Rücksicherung") == std::string::npos) {
      EXPECT_EQ(readFile(Target), OldLauncher);
      // The rollback moves the backup instead of copying it, so its name is free again.
      EXPECT_FALSE(exists(backup));
    }
    // A started launcher that did not confirm has been ended.
    EXPECT_TRUE(startedHaveEnded());
  }
}

}  // namespace
}  // namespace lum
