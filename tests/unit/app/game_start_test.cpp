// Failed game starts: every way out before the game runs gives gameRunning back, releases
// the block, and records a failure only where a start was really attempted.
#include "launcher/app/game_start.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include <sys/stat.h>

#include <filesystem>

#include "launcher/status/process_state.h"
#include "launcher/status/ui_state.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"

namespace lum {
namespace {

TEST(GameStartFailureTest, FailedStartsReleaseEverythingAndReportOnlyRealAttempts) {
  test::TempDir folder;
  // A program the system refuses to run: no execute permission, for root as well.
  test::writeFile(folder / "Lumenfall.exe", "not a program");
  ::chmod((folder / "Lumenfall.exe").c_str(), 0644);
  test::writeFile(folder / "Lumenfall.RES", "archive");

  // The cases fail one step later each: at the random bytes, at the block, at the program itself.
  // The last one sets neither flag, so the real services run until the system refuses the file.
  struct Case {
    const char* what;
    bool randomFails;
    bool blockFails;
    std::string error;  // the recorded failure; empty: nothing recorded
  } cases[] = {
      {"no random bytes", true, false, ""},
      {"block not created", false, true, "shm_open /u0.Lumenfall.Start: No space left on device"},
      {"program not started", false, false,
       test::kWindows  // a file that is no program
           ? platform::systemError("start", folder.path() + "/Lumenfall.exe", 193).text()
           : "start " + folder.path() + "/Lumenfall.exe: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resetStatus(initialStatus("patch.example/lumenfall", StatusClock::now()));
    // These are process-wide and would carry over from the case before.
    gameRunning = 0;
    musicEnabled = true;
    int musicStops = 0;
    std::vector<std::string> blocks;
    int creates = 0;

    GameStartServices s = gameStartServices(folder.path());
    // Counts the calls instead of stopping anything; a start that fails must leave the music
    // alone.
    s.StopMusic = [&] { ++musicStops; };
    if (c.randomFails) {
      s.Random = [](std::span<std::byte>) -> Result<void> {
        return std::unexpected(Error("getrandom: Resource temporarily unavailable"));
      };
    }
    s.CreateBlock =
        [&](const std::string& local) -> Result<std::unique_ptr<platform::SharedBlock>> {
      ++creates;
      if (c.blockFails) {
        return std::unexpected(
            Error("shm_open /u0.Lumenfall.Start: No space left on device", ErrorKind::NoSpace));
      }
      // A real block is made, so that its release can be observed. Its full name is noted because
      // it differs from the local name passed in.
      auto b = platform::createSharedBlock(local);
      if (b) blocks.push_back((*b)->name());
      return b;
    };

    // Returns nothing to check, so the outcome is read from the globals, the status and the
    // counters.
    launchGame(false, s);

    EXPECT_EQ(gameRunning.load(), 0u) << "gameRunning stayed taken";
    EXPECT_EQ(gameStartPending.load(), 0u);
    EXPECT_TRUE(musicEnabled);
    EXPECT_EQ(musicStops, 0);
    UIState st = snapshot();
    // Missing random bytes do not count as an attempted start: the status shows no failure at all.
    if (c.error.empty()) {
      EXPECT_FALSE(st.Failed);
      EXPECT_EQ(st.Error, "");
    } else {
      EXPECT_TRUE(st.Failed);
      EXPECT_EQ(st.Status, "Aktualisierung fehlgeschlagen");
      EXPECT_EQ(st.Detail, "Bitte erneut versuchen.");
      EXPECT_EQ(st.Error, c.error);
    }
    // The random bytes are needed before the block, so without them no block is even asked for.
    EXPECT_EQ(creates, c.randomFails ? 0 : 1);
    EXPECT_EQ(blocks.size(), c.randomFails || c.blockFails ? 0u : 1u);
    for (const std::string& name : blocks) {
      // On Linux a shared memory object shows up as a file under /dev/shm until it is unlinked;
      // the noted name already begins with the slash.
      EXPECT_FALSE(std::filesystem::exists("/dev/shm" + name)) << "block left behind: " << name;
    }
  }
}

}  // namespace
}  // namespace lum
