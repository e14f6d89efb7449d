// The Windows programs under Wine against the real servers, run from the Linux side: nginx
// serves on 127.0.0.1 as in every integration test, `lum publish` of this build makes the
// releases, and the Windows `lum.exe`, `LUM.exe` and the two builds of the stand-in
// launcher run under Wine. The Windows side reaches Linux paths through Wine's drive Z:
// and the server as "localhost" (Schannel under Wine refuses certificates for an IP
// address). Skipped unless LUM_WINDOWS_BIN_DIR names the Windows build's programs
// (scripts/test-windows sets it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/update_support.h"
#include "tests/integration/windows_programs.h"
#include "tests/support/child_process.h"
#include "tests/support/portable.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;

class WindowsPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("LUM_WINDOWS_BIN_DIR");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "LUM_WINDOWS_BIN_DIR is not set";
    windowsBin_ = dir;
    wine_ = findProgram("wine");
  }

  ProgramRun runWindows(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {windowsBin_ + "/" + program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return runProgram(wine_, args);
  }

  ProgramRun windowsUpdate(const ReleaseServer& server, const std::string& installation,
                           bool check = false) {
    std::vector<std::string> args = {"update", onZ(installation), "--server",
                                     viaLocalhost(server.baseURL()), "--ca-file",
                                     onZ(server.caFile())};
    if (check) args.push_back("--check");
    return runWindows("lum.exe", args);
  }

  std::string windowsBin_, wine_;
};

TEST_F(WindowsPrograms, LauncherBuildReport) {
  ProgramRun report = runWindows("LUM.exe", {"--build-info"});
  EXPECT_EQ(report.ExitCode, 0);
  EXPECT_EQ(report.Out, "LUMENFALL_LAUNCHER_RELEASE_VERSION=1.0.13;\n");
  EXPECT_EQ(report.Err, "");
}

// Release after release, single archive and archive set: the Windows `lum update` makes
// the same installation as the Linux one, byte for byte; its check agrees; a damaged
// archive is repaired.
TEST_F(WindowsPrograms, UpdateInstallsWhatTheLinuxBuildInstalls) {
  ReleaseServer server;
  TempDir dir;
  const std::string linux = dir / "linux", windows = dir / "windows";
  struct Release {
    Tree resources;
    std::string exe, version;
    std::vector<std::string> extra;
    bool damage;  // then damage the archive and have it repaired
  } releases[] = {
      {kV1, "game 1", "1.0", {}, false},
      {v2(), "game 2", "2.0", {}, true},
      {v2(), "game 2", "3.0", {"--set"}, false},
  };
  for (const Release& r : releases) {
    SCOPED_TRACE(r.version);
    server.publish(r.resources, r.exe, r.version, r.extra);
    LumRun native = server.update(linux);
    ASSERT_EQ(native.ExitCode, 0) << native.Err;
    ProgramRun cross = windowsUpdate(server, windows);
    ASSERT_EQ(cross.ExitCode, 0) << cross.Out << cross.Err;
    EXPECT_NE(cross.Out.find("Ergebnis: "), std::string::npos) << cross.Out;
    expectSameTree(windows, linux);
    ProgramRun check = windowsUpdate(server, windows, true);
    EXPECT_EQ(check.ExitCode, 0) << check.Out << check.Err;
    if (!r.damage) continue;

    // One byte of the archive changed: the check sees it, the update repairs it.
    std::string bytes = readFile(windows + "/Lumenfall.RES");
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
    writeFile(windows + "/Lumenfall.RES", bytes);
    EXPECT_EQ(windowsUpdate(server, windows, true).ExitCode, 2) << "the damage is an update";
    ProgramRun repaired = windowsUpdate(server, windows);
    EXPECT_EQ(repaired.ExitCode, 0) << repaired.Out << repaired.Err;
    expectSameTree(windows, linux);
  }
}

// The launcher's self-update between real Windows processes: the old stand-in launcher
// fetches the manifest, stages the new build and starts the helper; the helper waits for
// the old launcher to end, exchanges "LUM.exe" and starts the new build, which confirms
// and removes the work folder.
TEST_F(WindowsPrograms, TheSelfUpdateExchangesLUMexeBetweenWindowsProcesses) {
  TestCA ca;
  TempDir release, install, reports;
  const std::string oldBuild = readFile(windowsBin_ + "/selfupdate_launcher_old.exe");
  const std::string newBuild = readFile(windowsBin_ + "/selfupdate_launcher_new.exe");
  ASSERT_NE(oldBuild, newBuild);
  writeFile(release / "LUM-1.0.14.exe", newBuild);
  writeFile(release / "manifest.json",
            "{\"format\":1,\"gameVersion\":\"2.4.0\",\"exe\":{\"file\":\"Lumenfall.exe\","
            "\"size\":1,\"sha256\":\"" + std::string(64, '0') + "\"},\"resources\":[],"
            "\"launcher\":{\"version\":\"1.0.14\",\"file\":\"LUM-1.0.14.exe\",\"size\":" +
                std::to_string(newBuild.size()) + ",\"sha256\":\"" + sha256Hex(newBuild) + "\"}}");
  NginxServer nginx(ca, release.path());
  writeFile(install / "LUM.exe", oldBuild);

  ScopedEnv env;
  env.set("LUM_TEST_BASE_URL", viaLocalhost(nginx.baseURL()))
      .set("LUM_TEST_CA_FILE", onZ(ca.caFile()))
      .set("LUM_TEST_REPORT_DIR", onZ(reports.path()))
      .set("LUM_TEST_SELF_UPDATE_old", "1")
      .set("LUM_TEST_LIFETIME_MS_old", "20000")  // it closes when the helper runs
      .set("LUM_TEST_LIFETIME_MS_new", "60000")
      .set("LUM_TEST_CLOSE_WHEN_COMPLETE_new", "1");
  ProgramRun old = runProgram(wine_, {install / "LUM.exe"});
  EXPECT_EQ(old.ExitCode, 0) << old.Out << old.Err;

  EXPECT_TRUE(eventually([&] { return !exists(install / "Update.tmp"); }, 30s))
      << readFile(reports / "started.log");
  EXPECT_EQ(readFile(install / "LUM.exe"), newBuild);
  const std::string started = readFile(reports / "started.log");
  EXPECT_NE(started.find(" old "), std::string::npos) << started;
  EXPECT_NE(started.find(" new --lum-self-helper "), std::string::npos) << started;
  EXPECT_NE(started.find(" new --lum-self-complete "), std::string::npos) << started;
  // The new launcher's report: it confirmed without a failure.
  bool confirmed = eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator(reports.path())) {
      if (entry.path().extension() != ".report") continue;
      std::string r = readFile(entry.path());
      if (r.find("identity=new\n") != std::string::npos &&
          r.find("arguments=--lum-self-complete ") != std::string::npos) {
        return r.find("failed=0\n") != std::string::npos;
      }
    }
    return false;
  }, 30s);
  EXPECT_TRUE(confirmed);
}

}  // namespace
}  // namespace lum::test
