// The game's process starts in the folder it is given, and on Linux with a clean signal
// state, whatever the launcher's threads ignore or block (libraries commonly ignore
// SIGPIPE; ignored signals survive exec). Windows has no signal state to inherit.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "launcher/app/client_version.h"
#include "platform/process.h"
#include "tests/integration/game_test_support.h"
#include "tests/support/temp_dir.h"

namespace lum {
namespace {

#ifndef _WIN32

// The signal set `key` ("SigIgn", "SigBlk") of a /proc/PID/status text, without glibc's
// two internal signals (32 and 33), which its posix_spawn sets to ignored in every child
// and which any glibc program takes over again for itself.
uint64_t signalSet(const std::string& status, const std::string& key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) {
      uint64_t set = std::stoull(line.substr(key.size() + 1), nullptr, 16);
      return set & ~(uint64_t{3} << 31);
    }
  }
  ADD_FAILURE() << "no " << key << " in the status";
  return ~uint64_t{0};
}

TEST(GameProcessTest, StartsWithDefaultSignalsAndAnEmptyMaskInItsWorkingFolder) {
  test::TempDir folder;
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);

  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "child");
    auto p = platform::startProcess(
        {"/bin/sh", {"-c", "exec cat /proc/self/status > status"}, folder.path(), detached});
    ASSERT_TRUE(p.has_value()) << p.error().text();
    auto ended = (*p)->waitFor(std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value() && ended->has_value());
    std::string status = test::readFile(folder / "status");
    EXPECT_EQ(signalSet(status, "SigIgn"), 0u) << "ignored signals were inherited";
    EXPECT_EQ(signalSet(status, "SigBlk"), 0u) << "blocked signals were inherited";
  }

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
}
#else
TEST(GameProcessTest, StartsInItsWorkingFolder) {
  test::TempDir folder, reports;
  test::Knobs knobs;
  const std::string report = reports / "report.txt";
  knobs.set("LUM_STANDIN_REPORT", report);
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "child");
    std::filesystem::remove(report);
    auto p = platform::startProcess({test::standInGame(), {}, folder.path(), detached});
    ASSERT_TRUE(p.has_value()) << p.error().text();
    auto ended = (*p)->waitFor(std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value() && ended->has_value());
    std::vector<test::Report> r = test::readReports(report);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(test::reportedFolder(r[0]["cwd"]), folder.path());
  }
}
#endif

}  // namespace
}  // namespace lum

namespace lum {
namespace {

// The launcher reads the stand-in game's version marker out of the real binary.
TEST(StandinGameVersionTest, InstalledClientVersionReadsTheStandinBinary) {
  const char* bin = std::getenv("LUM_BIN_DIR");
  ASSERT_NE(bin, nullptr);
  test::TempDir install;
  test::writeFile(install / "Lumenfall.exe", test::readFile(std::string(bin) + "/Lumenfall.exe"));
  EXPECT_EQ(installedClientVersion(platform::realFileSystem(), install.path()),
            LUM_STANDIN_GAME_VERSION);
}

}  // namespace
}  // namespace lum
