/*
 * Follows a launcher start from its arguments to its exit code. The arguments select a mode and
 * may carry a request from a launcher that handed over; runEntry turns both into calls on a table
 * of operations. Here those operations mostly just log their names, so the order of the steps can
 * be compared as a list, while failures of a normal start are read from the process-wide status.
 * The last test runs the built program itself.
 */
#include "launcher/app/entry.h"
#include "launcher/status/ui_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/portable.h"
#include "tests/support/scoped_env.h"

namespace lum {
namespace {

using Args = std::vector<std::string>;

// Arguments that do not fit a mode exactly are no error: they give a normal start with First and
// Second empty. "--lum-self-complete" is in the table because it selects no mode either;
// startRequestOf reads it.
TEST(EntryTest, ModeSelectionIsExactByPositionAndCount) {
  struct Case { Args args; LaunchMode mode; std::string first, second; } cases[] = {
      {{"--build-info"}, LaunchMode::BuildReport, "", ""},
      {{"--build-info", "x"}, LaunchMode::Normal, "", ""},
      {{"--BUILD-INFO"}, LaunchMode::Normal, "", ""},
      {{"x", "--build-info"}, LaunchMode::Normal, "", ""},
      {{"--lum-self-helper", "n0nce"}, LaunchMode::SelfHelper, "n0nce", ""},
      {{"--lum-self-helper"}, LaunchMode::Normal, "", ""},
      {{"--lum-self-helper", "a", "b"}, LaunchMode::Normal, "", ""},
      {{"--install-local", "src", "dst"}, LaunchMode::InstallLocal, "src", "dst"},
      {{"--install-local", "src"}, LaunchMode::Normal, "", ""},
      {{"--install-local", "a", "b", "c"}, LaunchMode::Normal, "", ""},
      {{}, LaunchMode::Normal, "", ""},
      {{"--lum-self-complete", "n"}, LaunchMode::Normal, "", ""},
  };
  for (const Case& c : cases) {
    ModeSelection m = selectMode(c.args);
    EXPECT_EQ(m.Mode, c.mode) << ::testing::PrintToString(c.args);
    EXPECT_EQ(m.First, c.first);
    EXPECT_EQ(m.Second, c.second);
  }
}

// handedOver() is more than "a nonce or a process id is present": "--lum-self-failed" with a value
// sets it and leaves both empty. A process id has to be a positive number, so "0", "-5" and
// "zwölf" leave the request empty and not handed over.
TEST(EntryTest, StartRequestsOnlyAsFirstOfExactlyTwo) {
  struct Case {
    Args args;
    std::optional<std::string> nonce;
    std::optional<long long> pid;
    bool handedOver = false;
  } cases[] = {
      {{"--lum-self-complete", "abc"}, "abc", std::nullopt, true},
      {{"--lum-self-complete"}, std::nullopt, std::nullopt},
      {{"x", "--lum-self-complete"}, std::nullopt, std::nullopt},
      {{"--lum-self-complete", "abc", "x"}, std::nullopt, std::nullopt},
      {{"--lum-migrated", "4711"}, std::nullopt, 4711, true},
      {{"--lum-self-failed", "abc"}, std::nullopt, std::nullopt, true},
      {{"--lum-self-failed"}, std::nullopt, std::nullopt},
      {{"--lum-migrated", "0"}, std::nullopt, std::nullopt},
      {{"--lum-migrated", "-5"}, std::nullopt, std::nullopt},
      {{"--lum-migrated", "zwölf"}, std::nullopt, std::nullopt},
      {{"--lum-migrated", "12", "13"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    StartRequest r = startRequestOf(c.args);
    EXPECT_EQ(r.SelfCompleteNonce, c.nonce) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.MigratedFrom, c.pid) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.handedOver(), c.handedOver) << ::testing::PrintToString(c.args);
  }
}

struct Captured {
  std::string out, err;
  // Both functions hold a pointer to this object, so it has to outlive the runEntry call and must
  // not be moved meanwhile.
  EntryOutput output() {
    return {[this](const std::string& t) { out += t; }, [this](const std::string& t) { err += t; }};
  }
};

TEST(EntryTest, ModesCallTheirOperationsAndExitCodes) {
  std::vector<std::string> calls;
  EntryOperations ops;
  // The helper always fails here, so that the way of its error to reportSelfFailure is covered.
  ops.selfHelper = [&](const std::string& nonce) -> Result<void> {
    calls.push_back("helper " + nonce);
    return std::unexpected(Error("kaputt"));
  };
  ops.reportSelfFailure = [&](const std::string& nonce, const Error& e) {
    calls.push_back("report " + nonce + " " + e.text());
  };
  ops.rfInstallLocalSet = [&](const std::string& a, const std::string& b) -> Result<void> {
    calls.push_back("install " + a + " " + b);
    if (a == "bad") return std::unexpected(Error("missing source archive"));
    return ok();
  };
  // No mode in this test may open the window; "window" would show up in the lists compared below.
  ops.createMainWindow = [&]() -> Result<void> {
    calls.push_back("window");
    return ok();
  };

  Captured c1;
  EXPECT_EQ(runEntry({"--build-info"}, ops, c1.output()), 0);
  EXPECT_EQ(c1.out, "LUMENFALL_LAUNCHER_RELEASE_VERSION=1.0.13;\n");
  EXPECT_TRUE(calls.empty());

  Captured c2;
  // A failed helper still exits with 0. Its error is passed on together with the nonce instead of
  // being printed, unlike a failed local installation, which prints the error and exits with 1.
  EXPECT_EQ(runEntry({"--lum-self-helper", "N"}, ops, c2.output()), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"helper N", "report N kaputt"}));

  calls.clear();
  Captured c3;
  EXPECT_EQ(runEntry({"--install-local", "bad", "T"}, ops, c3.output()), 1);
  EXPECT_EQ(c3.err, "missing source archive\n");
  Captured c4;
  EXPECT_EQ(runEntry({"--install-local", "S", "T"}, ops, c4.output()), 0);
  EXPECT_EQ(c4.out + c4.err, "");
  EXPECT_EQ(calls, (std::vector<std::string>{"install bad T", "install S T"}));

  // Without the installation in this build the mode refuses rather than pretend.
  Captured c5;
  EXPECT_EQ(runEntry({"--install-local", "S", "T"}, EntryOperations{}, c5.output()), 1);
  EXPECT_FALSE(c5.err.empty());
}

TEST(EntryTest, NormalStartRunsItsStepsInOrder) {
  std::vector<std::string> calls;
  EntryOperations ops;
  // False means that nothing was migrated and this process goes on with its start.
  ops.migrateLegacyLauncher = [&] { calls.push_back("migrate"); return false; };
  ops.createMainWindow = [&]() -> Result<void> { calls.push_back("window"); return ok(); };
  ops.completeSelfUpdate = [&](const std::string& n) { calls.push_back("complete " + n); };
  ops.cleanLegacyLauncher = [&](long long pid) { calls.push_back("clean " + std::to_string(pid)); };
  ops.startMusic = [&] { calls.push_back("music"); };
  // Captured by reference, so the parts below change the outcome of the recovery by setting this
  // string. Empty means there is no failure to show.
  std::string selfFailure;
  ops.recoverSelfState = [&] { calls.push_back("recover"); return selfFailure; };
  ops.beginLauncherCheck = [&](bool install) { calls.push_back(install ? "install" : "check"); };
  ops.messageLoop = [&] { calls.push_back("loop"); };

  Captured c;
  // The request decides the step right after the window: a nonce leads to "complete N", a process
  // id to "clean 77" in the next run.
  EXPECT_EQ(runEntry({"--lum-self-complete", "N"}, ops, c.output()), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"migrate", "window", "complete N", "music",
                                             "recover", "check", "loop"}));
  UIState s = snapshot();
  EXPECT_EQ(s.Status, "Verbindung wird vorbereitet \u2026");

  calls.clear();
  selfFailure = "Hash falsch";
  // A failure found by the recovery takes the place of the check: the list goes from "recover"
  // straight to "loop", and the error stays in the status for the window to show.
  EXPECT_EQ(runEntry({"--lum-migrated", "77"}, ops, c.output()), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"migrate", "window", "clean 77", "music",
                                             "recover", "loop"}));
  s = snapshot();
  EXPECT_TRUE(s.Failed);
  EXPECT_EQ(s.Error, "Launcher-Selbstupdate: Hash falsch");

  // Another launcher holds the installation: this start ends before anything else.
  calls.clear();
  selfFailure.clear();
  // The argument is true here because the start carries "--lum-self-complete". The result false is
  // no failure, so the exit code stays 0.
  ops.holdInstallation = [&](bool handedOver) -> Result<bool> {
    calls.push_back(handedOver ? "hold, handed over" : "hold");
    return false;
  };
  EXPECT_EQ(runEntry({"--lum-self-complete", "N"}, ops, c.output()), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"hold, handed over"}));
  // The lock cannot be taken at all: the window only says why; nothing that changes the
  // installation runs, and no check.
  calls.clear();
  // An error is treated differently from false: the window still opens, but migrate, complete,
  // recover and check are all left out.
  ops.holdInstallation = [&](bool) -> Result<bool> {
    calls.push_back("hold");
    return std::unexpected(Error("Sperrdatei unbrauchbar"));
  };
  EXPECT_EQ(runEntry({"--lum-self-complete", "N"}, ops, c.output()), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"hold", "window", "music", "loop"}));
  s = snapshot();
  EXPECT_TRUE(s.Failed);
  EXPECT_EQ(s.Error, "Sperrdatei unbrauchbar");
  // Emptied so that the remaining parts run without this step; an operation that is not set is
  // skipped, as migrateLegacyLauncher is further down.
  ops.holdInstallation = nullptr;

  // A migration that started the new launcher ends this process before the window.
  calls.clear();
  ops.migrateLegacyLauncher = [&] { calls.push_back("migrate"); return true; };
  EXPECT_EQ(runEntry({}, ops, c.output()), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"migrate"}));

  // A window that cannot be created ends the start silently.
  calls.clear();
  ops.migrateLegacyLauncher = nullptr;
  ops.createMainWindow = [&]() -> Result<void> {
    calls.push_back("window");
    return std::unexpected(Error("kein Display"));
  };
  EXPECT_EQ(runEntry({}, ops, c.output()), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"window"}));
  // The same capture has served every run of this test, so this shows that none of them printed
  // anything. The exact comparison of c.err below relies on it.
  EXPECT_EQ(c.out + c.err, "");

  // A build without a window says so and fails, before any step of the start.
  calls.clear();
  // The window is the one step here that may not be left unset: the start then fails with 1
  // instead of skipping it.
  ops.createMainWindow = nullptr;
  EXPECT_EQ(runEntry({}, ops, c.output()), 1);
  EXPECT_EQ(c.err, "LUM.exe: dieser Build hat kein Fenster\n");
  EXPECT_EQ(calls, (std::vector<std::string>{}));
}

// The real program: the build report is exact, anything else is not a report.
TEST(EntryTest, LauncherBinaryBuildReport) {
  ASSERT_NE(std::getenv("LUM_BIN_DIR"), nullptr);
  // Without a display: a normal start then ends at once instead of opening the window.
  test::ScopedEnv env;
  env.set("DISPLAY", std::nullopt).set("WAYLAND_DISPLAY", std::nullopt);
  auto run = [&](const std::vector<std::string>& args, std::string& out) {
    test::ProgramRun r = test::runProgram(test::programFile("LUM.exe"), args);
    // Both streams are joined, so the exact comparison of the report also shows that nothing went
    // to the error stream.
    out = r.Out + r.Err;
    return r.ExitCode;
  };
  std::string out;
  EXPECT_EQ(run({"--build-info"}, out), 0);
  EXPECT_EQ(out, "LUMENFALL_LAUNCHER_RELEASE_VERSION=1.0.13;\n");
  // Not the report: a normal start, which ends without a display (or, in a build without
  // a window, says that it has none).
  int code = run({"--build-info", "x"}, out);
  // Either build is accepted: with a window the program ends quietly with 0, without one it prints
  // its message and exits with 1.
  if (code == 0) {
    EXPECT_EQ(out, "");
  } else {
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "LUM.exe: dieser Build hat kein Fenster\n");
  }
}

}  // namespace
}  // namespace lum
