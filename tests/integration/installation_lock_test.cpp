// One process at a time on an installation, between real processes: a `lum update` that
// stalls in its download holds the installation; a second `lum update` and a local set
// installation into it are refused without touching what the first one staged; a kill of
// the holder releases the installation at once.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher/base/hash.h"
#include "tests/integration/update_support.h"
#include "tests/support/child_process.h"
#include "tests/support/fault_server.h"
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
  const std::string program = sha256Text(exe);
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
  EXPECT_TRUE(exists(staged)) << "the refused runs took the holder's staged archive";
  EXPECT_TRUE(holder.running());

  holder.kill();
  EXPECT_EQ(holder.exitCode(), kKilledExitCode);
  server.clearRules();
  LumRun after = runLum(updateArgs);
  EXPECT_EQ(after.ExitCode, 0) << after.Err;
  EXPECT_EQ(readFile(installation + "/Lumenfall.exe"), exe);
}

}  // namespace
}  // namespace lum::test
