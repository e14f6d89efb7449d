#include "launcher/selfupdate/completion.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "platform/fake/fault_file_system.h"
#include "tests/support/portable.h"
#include "tests/unit/selfupdate/self_update_fixture.h"

namespace lum {
namespace {

using test::exists;
using test::realFs;
using test::readFile;
using test::writeFile;

// A window whose state the test sets. `restore()` un-minimises only when the window
// manager lets it (`restorable`); `raise()` gives the focus only when `focusable`.
struct WindowDouble : platform::Window {
  bool Visible = true;
  bool Minimised = false;
  bool Focus = false;
  bool Restorable = true;
  bool Focusable = true;
  int Restores = 0;
  int Raises = 0;

  bool visible() const override { return Visible; }
  bool minimised() const override { return Minimised; }
  void restore() override {
    // Counted even when the restore is refused, so a test can tell that it was tried.
    ++Restores;
    if (Restorable) {
      Visible = true;
      Minimised = false;
    }
  }
  void raise() override {
    ++Raises;
    // Nothing here takes the focus away again, so after one successful raise the window stays in
    // front for the rest of the test.
    if (Focusable) Focus = true;
  }
  bool hasFocus() const override { return Focus; }
};

struct CompletionTest : ::testing::Test, test::SelfUpdateFixture {
  CompletionTest() {
    writeProgram(Target, NewLauncher);  // the exchange is done: LUM.exe is the new release
    writePlan(plan());
    writeFile(in("LUM.previous.exe"), OldLauncher);
    env = environment(realFs(), Target);
    // The worker polls for as long as any test's steps may take on a loaded machine: it
    // must still be there when a test lets it finish.
    env.Limits.ReadyPolls = 3000;
    env.MainWindow = [this]() -> platform::Window* { return &window; };
    // The helper has ended unless a test says otherwise.
    env.ProgramRunning = [this](const std::string& path) -> Result<bool> {
      ++runningAsked;
      if (!exists(path)) return std::unexpected(Error("stat", ErrorKind::NotFound));
      return helperRunning.load();
    };
  }
  static void writeProgram(const std::string& path, const std::string& content) {
    test::writeProgram(path, content);
  }
  size_t finishMessages() {
    size_t n = 0;
    for (auto& [message, wParam] : posted()) {
      if (message == WindowMessage::FinishActivation && wParam == 0) ++n;
    }
    return n;
  }

  WindowDouble window;
  std::atomic<bool> helperRunning{false};
  std::atomic<int> runningAsked{0};  // how often the worker asked whether the helper runs
  SelfUpdateEnvironment env;
};

TEST_F(CompletionTest, ConfirmsOnceVisibleThenRemovesTheSelfUpdateState) {
  helperRunning = true;
  completeSelfUpdate(env, test::kNonce);
  EXPECT_EQ(finishMessages(), 1u);
  EXPECT_FALSE(exists(in("ready")));  // only the window writes the confirmation

  window.Focusable = false;
  EXPECT_FALSE(finishLauncherUpdateActivation(env));  // written, but not in front
  EXPECT_EQ(readFile(in("ready")), test::kNonce);
  window.Focusable = true;
  EXPECT_TRUE(finishLauncherUpdateActivation(env));

  // While the helper still runs from the candidate, everything stays: the worker has
  // found it running twice (or has removed the candidate, which the checks report).
  const int asked = runningAsked.load();
  ASSERT_TRUE(test::eventually(
      [&] { return runningAsked.load() >= asked + 2 || !exists(Candidate); }));
  EXPECT_TRUE(exists(Candidate));
  EXPECT_TRUE(exists(in("ready")));
  helperRunning = false;
  joinWorkers();
  EXPECT_FALSE(exists(SelfFolder));
  EXPECT_FALSE(exists(UpdateFolder));  // nothing else was pending there
  EXPECT_EQ(readFile(Target), NewLauncher);
  EXPECT_EQ(finishMessages(), 2u);
}

TEST_F(CompletionTest, KeepsUpdateTmpWhileSomethingElseIsPendingThere) {
  // A transaction plan stands for other unfinished work in the shared folder. The worker may
  // remove its own subfolder, but the parent only when nothing else is left in it.
  std::filesystem::create_directories(UpdateFolder + "/transaction");
  writeFile(UpdateFolder + "/transaction/plan", "pending");
  completeSelfUpdate(env, test::kNonce);
  EXPECT_TRUE(finishLauncherUpdateActivation(env));
  joinWorkers();
  EXPECT_FALSE(exists(SelfFolder));
  EXPECT_TRUE(exists(UpdateFolder + "/transaction/plan"));
}

TEST_F(CompletionTest, AConfirmationThatIsStillOpenDoesNotKeepTheFolder) {
  // The window's thread may still be closing the confirmation when the helper has seen it
  // and ended: here the test holds it open while the worker removes the state.
  platform::fake::FaultFileSystem fs(realFs());
  std::atomic<int> attempts{0};
  std::atomic<bool> firstRemoved{false};
  fs.addObserver([&](const platform::fake::Operation& op, const Error* failure) {
    if (op.Kind != platform::fake::OpKind::RemoveDirectory || op.Path != SelfFolder) return;
    if (++attempts == 1) firstRemoved = failure == nullptr;
  });
  env.Files = &fs;
  helperRunning = true;
  completeSelfUpdate(env, test::kNonce);
  EXPECT_TRUE(finishLauncherUpdateActivation(env));
  auto confirmation = realFs().open(in("ready"), platform::OpenMode::Read);
  ASSERT_TRUE(confirmation.has_value()) << confirmation.error().text();
  helperRunning = false;
  ASSERT_TRUE(test::eventually([&] { return attempts >= 1; }));
  // Windows keeps a removed file, and so the folder, until its last handle has closed.
  EXPECT_EQ(firstRemoved, !test::kWindows);
  if (test::kWindows) {
    EXPECT_TRUE(exists(SelfFolder));
  }
  ASSERT_TRUE((*confirmation)->close().has_value());
  joinWorkers();
  EXPECT_FALSE(exists(SelfFolder));
  EXPECT_FALSE(exists(UpdateFolder));
  EXPECT_EQ(finishMessages(), 2u);
}

TEST_F(CompletionTest, AMinimisedOrHiddenWindowDoesNotConfirm) {
  struct Case {
    const char* name;
    bool visible, minimised;
  };
  for (Case c : {Case{"minimised", true, true}, Case{"hidden", false, false}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(in("ready"));
    helperRunning = true;  // keeps the worker from removing the folder before we look
    completeSelfUpdate(env, test::kNonce);
    // The window changes after completeSelfUpdate, since what counts is its state when the
    // confirmation is attempted.
    window.Visible = c.visible;
    window.Minimised = c.minimised;
    window.Restorable = false;  // the window manager keeps it as it is
    EXPECT_FALSE(finishLauncherUpdateActivation(env));
    // The second refusal shows that a failed attempt keeps the confirmation pending and does not
    // use it up.
    EXPECT_FALSE(finishLauncherUpdateActivation(env));
    EXPECT_FALSE(exists(in("ready")));
    EXPECT_GE(window.Restores, 1);
    // Visible and Minimised are not set back by hand: the next call restores the window itself and
    // can then confirm.
    window.Restorable = true;  // restored at last
    EXPECT_TRUE(finishLauncherUpdateActivation(env));
    EXPECT_EQ(readFile(in("ready")), test::kNonce);
    helperRunning = false;
    joinWorkers();
    EXPECT_FALSE(exists(SelfFolder));
    // Put the self-update state back for the next case.
    std::filesystem::create_directories(SelfFolder);
    // The worker removed plan and candidate together with the folder, and the next
    // completeSelfUpdate accepts nothing without a matching plan.
    writePlan(plan());
    test::writeProgram(Candidate, NewLauncher);
  }
}

TEST_F(CompletionTest, AConfirmationThatCannotBeWrittenIsRetried) {
  helperRunning = true;  // keeps the worker from removing the folder before we look
  completeSelfUpdate(env, test::kNonce);
  std::filesystem::create_directory(in("ready"));  // a folder in the way
  EXPECT_FALSE(finishLauncherUpdateActivation(env));
  std::filesystem::remove(in("ready"));
  EXPECT_TRUE(finishLauncherUpdateActivation(env));
  EXPECT_EQ(readFile(in("ready")), test::kNonce);
  helperRunning = false;
}

TEST_F(CompletionTest, WithoutAWindowNothingIsConfirmed) {
  helperRunning = true;  // keeps the worker from removing the folder before we look
  completeSelfUpdate(env, test::kNonce);
  env.MainWindow = [] { return nullptr; };
  // A null window is accepted and reported as not activated.
  EXPECT_FALSE(activateLauncherAfterUpdate(nullptr));
  EXPECT_FALSE(finishLauncherUpdateActivation(env));
  EXPECT_FALSE(exists(in("ready")));
  // The confirmation stays pending until a window exists.
  env.MainWindow = [this]() -> platform::Window* { return &window; };
  EXPECT_TRUE(finishLauncherUpdateActivation(env));
  EXPECT_EQ(readFile(in("ready")), test::kNonce);
  // The worker is still waiting for the helper; this lets it finish.
  helperRunning = false;
}

// Each case breaks one condition and leaves the others intact, so every check is shown to be
// enough on its own to refuse.
TEST_F(CompletionTest, OnlyThePlannedReleaseWithItsNonceCompletes) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // The nonce handed to the new launcher. The one with an extra "0" would pass if only the
    // common beginning were compared.
    std::string nonce;
  };
  std::vector<Case> cases = {
      {"no plan", [this] { std::filesystem::remove(in("plan.json")); }, test::kNonce},
      {"undecodable plan", [this] { writeFile(in("plan.json"), "{"); }, test::kNonce},
      {"another nonce", [] {}, "fedcba9876543210fedcba9876543210"},
      {"a longer nonce", [] {}, test::kNonce + "0"},
      {"other bytes", [this] { writeProgram(Target, OldLauncher); }, test::kNonce},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case before prepare spoils the next condition.
    writeProgram(Target, NewLauncher);
    writePlan(plan());
    c.prepare();
    completeSelfUpdate(env, c.nonce);
    EXPECT_EQ(finishMessages(), 0u);
    EXPECT_TRUE(finishLauncherUpdateActivation(env));  // nothing pending to write
    EXPECT_FALSE(exists(in("ready")));
    joinWorkers();
    // The candidate is still there, so no clean-up was started either.
    EXPECT_TRUE(exists(Candidate));
  }
}

TEST_F(CompletionTest, TheWorkerGivesUpWithoutConfirmation) {
  env.Limits.ReadyPolls = 20;
  completeSelfUpdate(env, test::kNonce);
  writeFile(in("ready"), "stale text of another update");
  joinWorkers();  // 20 polls, 10 ms apart
  EXPECT_TRUE(exists(Candidate));
  EXPECT_TRUE(exists(in("plan.json")));
  EXPECT_EQ(finishMessages(), 1u);
  EXPECT_TRUE(finishLauncherUpdateActivation(env));  // nothing stays pending for later tests
}

// Recovery decides by the bytes of the running program. If they are the planned release, the
// update is completed and an earlier failure text is ignored; with other bytes the failure text is
// returned for display.
TEST_F(CompletionTest, RecoveryCompletesTheNewReleaseAndReportsFailuresOtherwise) {
  struct Case {
    const char* name;
    std::string running;                 // the running executable's bytes
    std::optional<std::string> failure;  // content of "failure"
    std::string expected;
    bool completes;
  };
  // The longest text that is shown. One byte more gives an empty report, not a shortened one.
  std::string limit(4096, 'x');
  std::vector<Case> cases = {
      {"the new release completes", NewLauncher, "Neue LUM.exe hat ihren Start nicht bestätigt",
       "", true},
      {"the old release sees the failure", OldLauncher,
       "Neue LUM.exe hat ihren Start nicht bestätigt",
       "Neue LUM.exe hat ihren Start nicht bestätigt", false},
      {"an empty failure shows nothing", OldLauncher, "", "", false},
      {"no failure", OldLauncher, std::nullopt, "", false},
      {"4096 bytes are shown", OldLauncher, limit, limit, false},
      {"4097 bytes are not", OldLauncher, limit + "x", "", false},
      {"a third launcher sees the failure too", test::launcherScript("other", test::Behaviour::Exits), "Fehler",
       "Fehler", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(SelfFolder);
    writePlan(plan());
    writeProgram(Target, c.running);
    std::filesystem::remove(in("failure"));
    if (c.failure) writeFile(in("failure"), *c.failure);
    size_t before = finishMessages();
    EXPECT_EQ(recoverSelfState(env), c.expected);
    EXPECT_EQ(finishMessages() - before, c.completes ? 1u : 0u);
    if (c.failure) {
      EXPECT_EQ(readFile(in("failure")), *c.failure);  // shown again next time
    }
    // In the completing case this writes the confirmation, so the worker can clean up instead of
    // polling until it gives up. In the other cases nothing is pending.
    finishLauncherUpdateActivation(env);
    joinWorkers();
  }
  std::filesystem::remove_all(SelfFolder);
  EXPECT_EQ(recoverSelfState(env), "");  // no plan, no report
}

// The backup goes only when its hash equals the old one in the plan. An empty hash proves nothing,
// so in the third case even the matching backup stays.
TEST_F(CompletionTest, TheOldReleaseRemovesItsOwnBackupOnly) {
  writeProgram(Target, OldLauncher);
  struct Case {
    const char* name;
    std::string backup;
    bool emptyOldSHA;
    bool removed;
  };
  for (Case c : {Case{"its own backup", OldLauncher, false, true},
                 Case{"another backup", "older launcher", false, false},
                 Case{"no old hash in the plan", OldLauncher, true, false}}) {
    SCOPED_TRACE(c.name);
    writeFile(in("LUM.previous.exe"), c.backup);
    selfPlan p = plan();
    if (c.emptyOldSHA) p.OldSHA.clear();
    writePlan(p);
    EXPECT_EQ(recoverSelfState(env), "");
    EXPECT_EQ(exists(in("LUM.previous.exe")), !c.removed);
  }
}

TEST_F(CompletionTest, AFailedHelperRecordsItsErrorAndRestartsTheOldLauncher) {
  writeProgram(Target, OldLauncher);
  struct Case {
    const char* name;
    std::string executable;
    std::string nonce;
    bool reports;
  };
  std::vector<Case> cases = {
      {"the planned helper", Candidate, test::kNonce, true},
      {"another nonce", Candidate, "fedcba9876543210fedcba9876543210", false},
      {"outside lum-self", Installation + "/x/LUM.candidate.exe", test::kNonce, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(in("failure"));
    std::filesystem::remove(Installation + "/started.log");
    SelfUpdateEnvironment reporting = environment(realFs(), c.executable);
    int starts = 0;
    reporting.StartProcess = [&starts, start = reporting.StartProcess](const auto& what) {
      ++starts;
      return start(what);
    };
    reportSelfFailure(reporting, c.nonce, Error("Vorheriger Launcher läuft noch"));
    if (!c.reports) {
      // The report and the restart are made before reportSelfFailure returns.
      EXPECT_FALSE(exists(in("failure")));
      EXPECT_EQ(starts, 0);
      continue;
    }
    EXPECT_EQ(readFile(in("failure")), "Vorheriger Launcher läuft noch");
    ASSERT_TRUE(test::eventually([&] { return !started().empty(); }));
    EXPECT_TRUE(started()[0].ends_with(" --lum-self-failed " + test::kNonce)) << started()[0];
  }
}

}  // namespace
}  // namespace lum
