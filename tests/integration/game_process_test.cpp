// The game's process starts in the folder it is given, with nothing of the launcher's
// state that it would inherit by default: on Linux a clean signal state, whatever the
// launcher's threads ignore or block (libraries commonly ignore SIGPIPE; ignored signals
// survive exec); on Windows none of the launcher's inheritable handles.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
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

using namespace std::chrono_literals;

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
#endif

TEST(GameProcessTest, StartsWithDefaultSignalsAndAnEmptyMaskInItsWorkingFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "signal dispositions and masks are POSIX's; "
                  "StartsInItsWorkingFolderWithoutOurInheritableHandles checks what a Windows "
                  "game inherits";
#else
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
#endif
}

// What a Windows process inherits of its starter's state are the handles it marked
// inheritable (another child's pipe, say), unless the starter names the few it passes on:
// a pipe end of ours that the game held would keep the pipe open while the game runs.
TEST(GameProcessTest, StartsInItsWorkingFolderWithoutOurInheritableHandles) {
#ifndef _WIN32
  GTEST_SKIP() << "inheritable handles are Windows'; "
                  "StartsWithDefaultSignalsAndAnEmptyMaskInItsWorkingFolder checks what a "
                  "Linux game inherits";
#else
  test::TempDir folder, reports;
  test::Knobs knobs;
  const std::string report = reports / "report.txt";
  knobs.set("LUM_STANDIN_REPORT", report).set("LUM_STANDIN_RUN_MS", "30000");
  for (bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "child");
    std::filesystem::remove(report);
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    auto p = platform::startProcess({test::standInGame(), {}, folder.path(), detached});
    ASSERT_TRUE(p.has_value()) << p.error().text();
    // Its report is written: the game runs.
    EXPECT_TRUE(test::eventually([&] { return test::readReports(report).size() == 1; }, 30s));
    CloseHandle(writeEnd);
    // The end of the pipe comes at once unless the game holds our write end.
    char byte = 0;
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(readEnd, &byte, 1, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    CloseHandle(readEnd);
    auto running = (*p)->waitFor(std::chrono::milliseconds(0));
    ASSERT_TRUE(running.has_value());
    EXPECT_FALSE(running->has_value()) << "the game held our pipe open until it ended";
    ASSERT_TRUE((*p)->terminate().has_value());
    ASSERT_TRUE((*p)->wait().has_value());

    std::vector<test::Report> r = test::readReports(report);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(test::reportedFolder(r[0]["cwd"]), folder.path());
  }
#endif
}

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
