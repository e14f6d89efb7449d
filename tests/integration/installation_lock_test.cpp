// One process at a time on an installation, between real processes: a `lum update` that
// stalls in its download holds the installation; a second `lum update` and a local set
// installation into it are refused without touching what the first one staged; a kill of
// the holder releases the installation at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "launcher/base/hash.h"
#include "tests/integration/update_support.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_server.h"
#ifndef _WIN32
#include "tests/support/other_user.h"
#endif
#include "tests/support/portable.h"
#include "tests/support/tree_snapshot.h"
#include "tools/publish/publish.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(std::chrono::milliseconds limit, F&& condition) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::string> withCheck(std::vector<std::string> args) {
  args.push_back("--check");
  return args;
}

// The installation's path as the programs name it to the player.
std::string shown(std::string path) {
  if (kWindows) std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

TEST(InstallationLockTest, ASecondProcessIsRefusedUntilTheHolderIsKilled) {
  TestCA ca;
  TempDir dir;
  const std::string installation = dir / "game";
  const std::string exe = content(200'000, 5);
  writeTree(dir / "res", kV1);
  writeFile(dir / "exe", exe);
  publish::Request request;
  request.ExeFile = dir / "exe";
  request.ResourcesFolder = dir / "res";
  request.GameVersion = "1.0";
  request.OutFolder = dir / "served/lumenfall";
  ASSERT_TRUE(publish::publishRelease(platform::realFileSystem(), request).has_value());
  FaultServer server(ca, dir / "served");
  const std::vector<std::string> update = {programFile("lum"), "update", installation, "--server",
                                           server.filesURL("lumenfall/"), "--ca-file",
                                           ca.caFile()};
  std::vector<std::string> updateArgs(update.begin() + 1, update.end());

  // The first run has built its archive and stalls in the game program's download.
  // (Server files are named by their SHA-256.)
  const std::string program = sha256Hex(exe);
  server.addRule({program, "stall", "send=1000"});
  ChildProcess holder(update, ChildOptions::quiet());
  ASSERT_TRUE(eventually(60s, [&] { return server.fileRequests(program) > 0; }));
  const std::string staged = installation + "/Update.tmp/Lumenfall.RES.new";
  ASSERT_TRUE(exists(staged));

  const std::string busy =
      "Die Installation wird bereits von einem anderen LUM-Prozess bearbeitet: " + installation + "\n";
  LumRun second = runLum(updateArgs);
  EXPECT_EQ(second.ExitCode, 1);
  EXPECT_EQ(second.Err, busy);
  // Spelled another way, it is the same installation.
  std::vector<std::string> otherSpelling = updateArgs;
  otherSpelling[1] = dir / "./game/";
  LumRun third = runLum(otherSpelling);
  EXPECT_EQ(third.ExitCode, 1);
  EXPECT_EQ(third.Err, busy);
  ProgramRun local =
      runProgram(programFile("LUM.exe"), {"--install-local", dir / "res", installation});
  EXPECT_EQ(local.ExitCode, 1);
  EXPECT_EQ(local.Err, busy);
  // Without its name the lock file still holds the installation, even for a check
  // (Windows does not let the open file be deleted at all).
  (void)realFs().removeFile(installation + "/LUM.lock");
  LumRun check = runLum(withCheck(updateArgs));
  EXPECT_EQ(check.ExitCode, 1);
  EXPECT_EQ(check.Err, busy);
  EXPECT_TRUE(exists(staged)) << "the refused runs took the holder's staged archive";
  EXPECT_TRUE(holder.running());

  holder.kill();
  EXPECT_EQ(holder.exitCode(), kKilledExitCode);
  server.clearRules();
  LumRun after = runLum(updateArgs);
  EXPECT_EQ(after.ExitCode, 0) << after.Err;
  EXPECT_EQ(readFile(installation + "/Lumenfall.exe"), exe);
}

// Something else than a file at "LUM.lock" (left by a tool, planted by somebody): the
// update, its check and the local installation refuse alike with one text, before they
// touch anything. (The window shows the same text: the entry's tests.)
TEST(InstallationLockTest, AnUnusableLockEntryIsRefusedAlikeByEveryProgram) {
  TempDir dir;
  writeTree(dir / "source", kV1);
  struct Entry {
    const char* name;
    void (*make)(const std::string& path, const std::string& dir);
  };
  std::vector<Entry> entries = {
      {"a folder", [](const std::string& path, const std::string&) { createFolder(path); }},
  };
#ifndef _WIN32  // Wine has no named pipes in its files and makes no links
  entries.push_back({"a named pipe", [](const std::string& path, const std::string&) {
                       ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
                     }});
  entries.push_back({"a link to a file", [](const std::string& path, const std::string& dir) {
                       writeFile(dir + "/elsewhere", "");
                       ASSERT_EQ(createSymlink(dir + "/elsewhere", path), 0);
                     }});
  entries.push_back({"a dangling link", [](const std::string& path, const std::string& dir) {
                       ASSERT_EQ(createSymlink(dir + "/nowhere", path), 0);
                     }});
#endif
  const std::string installation = dir / "game";
  const std::string refusal = "Die Sperrdatei " + shown(installation + "/LUM.lock") +
                              " ist keine gewöhnliche Datei. Bitte entfernen und erneut "
                              "versuchen.\n";
  // No server: nothing may get as far as asking one.
  const std::vector<std::string> update = {"update", installation, "--server",
                                           "https://127.0.0.1:9/lumenfall/"};
  for (const Entry& entry : entries) {
    SCOPED_TRACE(entry.name);
    (void)realFs().removeAll(installation);
    createFolder(installation);
    entry.make(installation + "/LUM.lock", dir.path());
    const TreeSnapshot before = snapshotTree(installation);
    const ProgramRun runs[] = {
        runLum(update),
        runLum(withCheck(update)),
        runProgram(programFile("LUM.exe"), {"--install-local", dir / "source", installation}),
    };
    for (const ProgramRun& run : runs) {
      EXPECT_EQ(run.ExitCode, 1);
      EXPECT_EQ(run.Err, refusal);
    }
    EXPECT_EQ(snapshotTree(installation), before);
  }
}

// An installation this user may only read (user nobody's view of root's installation): a
// check answers as in a writable one and writes nothing, whether the lock file is there
// and readable or not; an update names the folder and what to do before it writes
// anything.
TEST(InstallationLockTest, AnInstallationThisUserCannotWriteIsCheckedButNotChanged) {
#ifdef _WIN32
  GTEST_SKIP() << "under Wine no folder refuses this user's writes";
#else
  if (!canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to run lum as user nobody";
  ReleaseServer server;
  server.publish(kV1, content(100'000, 3), "1.0");
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string installation = dir / "game";
  ASSERT_EQ(server.update(installation).ExitCode, 0);
  // The program and the authority where the other user reaches them.
  const std::string tools = dir / "tools";
  createFolder(tools);
  std::filesystem::copy_file(programFile("lum"), tools + "/lum");
  std::filesystem::copy_file(server.caFile(), tools + "/ca.pem");
  std::filesystem::permissions(tools + "/ca.pem", std::filesystem::perms(0644));
  OtherUserSanitizers sanitizers(tools);
  auto update = [&](bool asNobody, bool check) {
    std::vector<std::string> args = {"update", installation, "--server", server.baseURL(),
                                     "--ca-file", tools + "/ca.pem"};
    if (check) args.push_back("--check");
    if (!asNobody) return runLum(args);
    auto [program, arguments] = test::asNobody(tools + "/lum", args);
    return runProgram(program, arguments, tools);
  };

  struct Case {
    const char* name;
    void (*prepare)(const std::string& installation, ReleaseServer& server);
    int exitCode;
    const char* answer;
  } cases[] = {
      {"current, with its lock file", [](const std::string&, ReleaseServer&) {}, 0,
       "Spielbereit\n"},
      {"current, with a lock file this user cannot read",
       [](const std::string& installation, ReleaseServer&) {
         std::filesystem::permissions(installation + "/LUM.lock", std::filesystem::perms(0600));
       },
       0, "Spielbereit\n"},
      {"current, without a lock file",
       [](const std::string& installation, ReleaseServer&) {
         ASSERT_TRUE(realFs().removeFile(installation + "/LUM.lock").has_value());
       },
       0, "Spielbereit\n"},
      {"a new release",
       [](const std::string&, ReleaseServer& server) {
         server.publish(v2(), content(100'000, 3), "2.0");
       },
       2, "Spielupdate verfügbar: 2.0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(installation, server);
    const TreeSnapshot before = snapshotTree(installation);
    const LumRun readOnly = update(true, true);
    EXPECT_EQ(readOnly.ExitCode, c.exitCode) << readOnly.Err;
    EXPECT_NE(readOnly.Out.find(c.answer), std::string::npos) << readOnly.Out;
    EXPECT_EQ(snapshotTree(installation), before) << "the check changed the installation";
    // The same check where it may write.
    const LumRun writable = update(false, true);
    EXPECT_EQ(writable.ExitCode, c.exitCode) << writable.Err;
    EXPECT_NE(writable.Out.find(c.answer), std::string::npos) << writable.Out;
  }

  const TreeSnapshot before = snapshotTree(installation);
  const size_t mark = server.mark();
  const LumRun refused = update(true, false);
  EXPECT_EQ(refused.ExitCode, 1);
  EXPECT_EQ(refused.Err, "Kein Schreibrecht im Spielordner " + installation +
                             ". Lumenfall in einen eigenen Ordner installieren oder diesem "
                             "Benutzer das Schreibrecht auf den Ordner geben.\n");
  EXPECT_EQ(server.accessLogSince(mark), "") << "the refused update asked the server";
  EXPECT_EQ(snapshotTree(installation), before) << "the refused update changed the installation";
  // The local installation alike.
  const std::string source = tools + "/source";
  writeTree(source, kV1);
  std::filesystem::permissions(source, std::filesystem::perms(0755));
  std::filesystem::copy_file(programFile("LUM.exe"), tools + "/LUM.exe");
  auto [launcher, localArguments] =
      test::asNobody(tools + "/LUM.exe", {"--install-local", source, installation});
  const ProgramRun local = runProgram(launcher, localArguments, tools);
  EXPECT_EQ(local.ExitCode, 1);
  EXPECT_EQ(local.Err, refused.Err);
  EXPECT_EQ(snapshotTree(installation), before);

  // A read-only file system is the same (a read-only mount in a namespace of its own, where
  // the system lets this user make one).
  auto onReadOnlyMount = [&](bool check) {
    std::vector<std::string> args = {
        "-rm", "/bin/sh", "-c",
        "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
        "sh", installation, programFile("lum"), "update", installation, "--server",
        server.baseURL(), "--ca-file", server.caFile()};
    if (check) args.push_back("--check");
    return runProgram("/usr/bin/unshare", args);
  };
  if (runProgram("/usr/bin/unshare", {"-rm", "/bin/true"}).ExitCode != 0) {
    GTEST_SKIP() << "the read-only mount needs a mount namespace of its own for this user";
  }
  const LumRun mountedCheck = onReadOnlyMount(true);
  EXPECT_EQ(mountedCheck.ExitCode, 2) << mountedCheck.Err;
  EXPECT_NE(mountedCheck.Out.find("Spielupdate verfügbar: 2.0\n"), std::string::npos);
  const LumRun mountedUpdate = onReadOnlyMount(false);
  EXPECT_EQ(mountedUpdate.ExitCode, 1);
  EXPECT_EQ(mountedUpdate.Err, refused.Err);
  EXPECT_EQ(snapshotTree(installation), before);
#endif
}

}  // namespace
}  // namespace lum::test
