// The game start against the real stand-in game: real processes, real shared blocks.
#include "launcher/app/game_start.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/integration/game_test_support.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::PostRecorder;
using test::Report;

class GameStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes first because the flags, the status and the recorder are shared by the whole process:
    // a GameEnded left from an earlier test would be counted as this test's first.
    test::resetGameState();
    installation_ = install_.path() + "/Lumenfall";
    std::filesystem::create_directory(installation_);
    test::installStandIn(installation_ + "/Lumenfall.exe");
    test::writeFile(installation_ + "/Lumenfall.RFI", "catalog");
    reportPath_ = reports_ / "report.txt";
    knobs_.set("LUM_STANDIN_REPORT", reportPath_);
    services_ = gameStartServices(installation_);
    services_.StopMusic = [this] { ++musicStops_; };
    // Wraps the StartProcess just obtained, so it must follow the assignment of services_.
    countStarts(services_);
  }

  // Counts the games `services` starts: a start that is dropped or refused is known at
  // once, without waiting for a game that might still appear.
  void countStarts(GameStartServices& services) {
    // The init capture copies the old StartProcess before the assignment replaces it; a call
    // through `services` in here would call this lambda again. It also holds `this`, so the
    // services must not outlive the fixture.
    services.StartProcess = [this, start = services.StartProcess](const platform::ProcessStart& s) {
      // Counted before the call, so an attempt that fails counts too.
      ++starts_;
      return start(s);
    };
  }

  std::vector<Report> reports() { return test::readReports(reportPath_); }

  // Waits for the end of the `nth` game started in this test.
  void waitForEnd(size_t nth = 1) {
    // `nth` counts the GameEnded posts since SetUp, not since the last launch: a test that starts
    // several games passes a running total.
    ASSERT_TRUE(PostRecorder::instance().waitFor(WindowMessage::GameEnded, test::scaled(30s), nth))
        << "game " << nth << " never ended";
  }

  // Declared first and so destroyed last: the folders are still there while the services and knobs
  // go.
  test::TempDir install_, reports_;
  std::string installation_, reportPath_;
  test::Knobs knobs_;
  GameStartServices services_;
  int musicStops_ = 0;
  int starts_ = 0;  // launchGame runs on this thread
};

TEST_F(GameStartTest, AcknowledgedStartHidesAfterTheAcknowledgementAndTheEndOwesACheck) {
  // The delay holds the acknowledgement back for a second, which leaves time to see the pending
  // state before GameStarted.
  knobs_.set("LUM_STANDIN_ACK_DELAY_MS", "1000").set("LUM_STANDIN_RUN_MS", "300");
  auto start = Clock::now();
  launchGame(false, services_);

  // Read without waiting: launchGame has set the flags by the time it returns.
  EXPECT_EQ(gameRunning.load(), 1u);
  EXPECT_EQ(gameStartPending.load(), 1u);
  EXPECT_FALSE(musicEnabled);
  EXPECT_EQ(musicStops_, 1);

  // Posted once the game acknowledged, a second after its start, whenever that was.
  auto started = PostRecorder::instance().waitFor(WindowMessage::GameStarted, test::scaled(30s));
  ASSERT_TRUE(started);
  // The clock was read before the launch, so the full delay lies inside the span; 950 ms leaves 50
  // ms of tolerance. There is no upper bound, as a loaded machine may be slow.
  EXPECT_GE(started->At - start, 950ms);
  // The recorder copies the flags during the post, so this shows that pending was cleared before
  // the message went out, not merely some time later.
  EXPECT_EQ(started->GameStartPending, 0u);
  EXPECT_EQ(started->GameRunning, 1u);

  waitForEnd();
  // The post is already recorded, so a zero time-out is enough to fetch it with its flags.
  auto ended = PostRecorder::instance().waitFor(WindowMessage::GameEnded, 0ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->GameRunning, 0u);
  EXPECT_EQ(ended->CheckAfterGame, 1u);
  std::vector<test::Posted> messages = PostRecorder::instance().gameMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Message, WindowMessage::GameStarted);
  EXPECT_EQ(messages[1].Message, WindowMessage::GameEnded);
  EXPECT_FALSE(musicEnabled) << "the music stays off when the launcher comes back";

  std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 1u);
  const std::string name = r[0]["arg2"];
  // Program, --lum-start and block name; an offline start adds a fourth.
  EXPECT_EQ(r[0]["argc"], "3");
  EXPECT_EQ(test::reportedFolder(r[0]["arg0"]), installation_ + "/Lumenfall.exe");
  EXPECT_EQ(r[0]["arg1"], "--lum-start");
  const uint32_t self = platform::currentProcessId();
  EXPECT_TRUE(std::regex_match(name, std::regex(test::startBlockNamePattern(self)))) << name;
  EXPECT_EQ(test::reportedFolder(r[0]["cwd"]), installation_);
  EXPECT_EQ(r[0]["offline"], "0");
  EXPECT_EQ(r[0]["token"], "ok");
  EXPECT_EQ(r[0]["parent"], std::to_string(self));
  EXPECT_EQ(r[0]["acknowledged"], "1");
  // The block as the game saw it a second after its start: Magic ("1MUL" in memory), our
  // process id, the game's own id, no acknowledgement yet, and nothing else.
  EXPECT_EQ(r[0]["magic"], "4c554d31");
  EXPECT_EQ(r[0]["launcher_pid"], std::to_string(self));
  EXPECT_EQ(r[0]["game_pid"], r[0]["pid"]);
  EXPECT_EQ(r[0]["ack_before"], "0");
  std::string block = r[0]["block"];
  // Two hex digits a byte: 128 digits are the 64 bytes of the block.
  ASSERT_EQ(block.size(), 128u);
  // The number 4c554d31 stored with its lowest byte first: 31 4d 55 4c.
  EXPECT_EQ(block.substr(0, 8), "314d554c");
  // Skips 32 digits, or 16 bytes: the four 32-bit words checked above. The other 48 bytes give 96
  // digits.
  EXPECT_EQ(block.substr(32), std::string(96, '0')) << "reserved words are zero";

  EXPECT_TRUE(test::eventually([&] { return !test::sharedBlockBytes(name).has_value(); }))
      << "the block outlived the game";
}

TEST_F(GameStartTest, UnacknowledgedStartLeavesTheLauncherVisibleAndClearsPendingAfterFiveSeconds) {
  // The game ends at once without acknowledging: the watcher still waits the full time.
  knobs_.set("LUM_STANDIN_NO_ACK", "1");
  auto start = Clock::now();
  launchGame(false, services_);

  // Watched from the start: the moment it is seen cleared is no earlier than the clearing.
  EXPECT_TRUE(test::eventually([] { return gameStartPending.load() == 0; }, 15s));
  // The span runs from before the launch to after the clearing was seen, so it can only be longer
  // than the real wait, and slowness cannot fail this check.
  EXPECT_GE(Clock::now() - start, 5s) << "cleared before the five seconds were up";

  waitForEnd();
  std::vector<test::Posted> messages = PostRecorder::instance().gameMessages();
  ASSERT_EQ(messages.size(), 1u) << "no GameStarted without an acknowledgement";
  EXPECT_EQ(messages[0].Message, WindowMessage::GameEnded);
  // A game that never acknowledged still owes the check once it ends.
  EXPECT_EQ(messages[0].CheckAfterGame, 1u);
  std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["token"], "ok");
  EXPECT_EQ(r[0]["acknowledged"], "0");
}

TEST_F(GameStartTest, QuickSecondStartIsDroppedAndEveryStartGetsItsOwnBlock) {
  knobs_.set("LUM_STANDIN_RUN_MS", "300");
  launchGame(false, services_);
  launchGame(false, services_);
  launchGame(true, services_);
  // launchGame calls StartProcess on this thread, so the count is final here, with no need to wait
  // for a process.
  ASSERT_EQ(starts_, 1) << "a quick second start started another game";
  waitForEnd(1);
  ASSERT_EQ(reports().size(), 1u);
  EXPECT_EQ(musicStops_, 1);

  // Accepted now because the first game has ended; its end is the second GameEnded of the test.
  launchGame(true, services_);
  waitForEnd(2);
  std::vector<Report> r = reports();
  ASSERT_EQ(r.size(), 2u);
  // Both names carry the same launcher process id, so the difference must come from the 32 hex
  // digits at the end.
  EXPECT_NE(r[0]["arg2"], r[1]["arg2"]) << "the block name was used twice";
  EXPECT_EQ(r[1]["token"], "ok");
  EXPECT_EQ(r[1]["argc"], "4");
  EXPECT_EQ(r[1]["arg3"], "--offline");
  EXPECT_EQ(r[1]["offline"], "1");
}

TEST_F(GameStartTest, OnlyAPlayableInstallationStartsAndBothStartsRespectIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> layout;  // from an empty folder
    bool playable;
    bool needsLink = false;
  } cases[] = {
      {"program and catalog",
       [](const std::string& d) {
         test::installStandIn(d + "/Lumenfall.exe");
         test::writeFile(d + "/Lumenfall.RFI", "c");
       },
       true},
      {"program and single archive",
       [](const std::string& d) {
         test::installStandIn(d + "/Lumenfall.exe");
         test::writeFile(d + "/Lumenfall.RES", "r");
       },
       true},
      {"catalog as a folder counts",
       [](const std::string& d) {
         test::installStandIn(d + "/Lumenfall.exe");
         std::filesystem::create_directory(d + "/Lumenfall.RFI");
       },
       true},
      {"program without an archive",
       [](const std::string& d) { test::installStandIn(d + "/Lumenfall.exe"); }, false},
      {"archive without a program",
       [](const std::string& d) { test::writeFile(d + "/Lumenfall.RES", "r"); }, false},
      {"program is a folder",
       [](const std::string& d) {
         std::filesystem::create_directory(d + "/Lumenfall.exe");
         test::writeFile(d + "/Lumenfall.RFI", "c");
       },
       false},
      {"program is a link to a real program",
       [](const std::string& d) {
         // The program is real and the archive is present, so the link alone can make this folder
         // unplayable.
         test::installStandIn(d + "/game.bin");
         test::createSymlink(d + "/game.bin", d + "/Lumenfall.exe");
         test::writeFile(d + "/Lumenfall.RES", "r");
       },
       false, true},
  };
  // Runs on across the cases, as do starts_, the report file and the recorder: three playable
  // layouts started twice each make six games.
  size_t games = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir folder;
    c.layout(folder.path());
    if (c.needsLink && !test::exists(folder / "Lumenfall.exe")) {
      // Without the link the case would prove nothing.
      if (test::makesSymbolicLinks()) ADD_FAILURE() << "no link was made";
      continue;
    }
    EXPECT_EQ(localPlayable(platform::realFileSystem(), folder.path()), c.playable);
    GameStartServices services = gameStartServices(folder.path());
    countStarts(services);
    for (bool offline : {false, true}) {
      launchGame(offline, services);
      if (c.playable) {
        // The wait also clears the way for the next launch, which would be dropped while this game
        // runs.
        waitForEnd(++games);
      } else {
        EXPECT_EQ(gameRunning.load(), 0u);
      }
    }
    EXPECT_EQ(starts_, static_cast<int>(games));
    EXPECT_EQ(reports().size(), games);
    EXPECT_FALSE(snapshot().Failed) << "a refused start records nothing";
  }
}

TEST_F(GameStartTest, StartsWhileCheckingButNotWhileDataIsTransferred) {
  struct Case {
    bool running;
    int64_t phase;
    bool offline;
    bool starts;
  } cases[] = {
      {true, phase::Preparing, true, true},   // "Offline spielen" during the manifest fetch
      {true, phase::Comparing, false, true},
      {true, phase::Transferring, false, false},
      {true, phase::Transferring, true, false},
      {true, phase::Verifying, true, false},
      {true, phase::ActivatingSet, false, false},
      {false, phase::Finished, false, true},  // "Update abgeschlossen": the game may start
  };
  size_t games = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "running " << c.running << " phase " << c.phase
                                      << " offline " << c.offline);
    // A case that started a game left the music off; without this the next refused case would fail
    // its music check.
    musicEnabled = true;
    // Only the state is set and no update runs, so a change found afterwards would come from the
    // launch.
    updateState([&](UIState& s) {
      s.Running = c.running;
      s.Phase = c.phase;
      s.Status = "running check";
    });
    launchGame(c.offline, services_);
    if (c.starts) {
      waitForEnd(++games);
      std::vector<Report> r = reports();
      // Stops here on a mismatch, since back() needs at least one report.
      ASSERT_EQ(r.size(), games);
      EXPECT_EQ(r.back()["offline"], c.offline ? "1" : "0");
      EXPECT_FALSE(musicEnabled);
    } else {
      EXPECT_EQ(gameRunning.load(), 0u);
      EXPECT_TRUE(musicEnabled);
      EXPECT_EQ(starts_, static_cast<int>(games)) << "started during a transfer";
    }
    UIState s = snapshot();
    EXPECT_EQ(s.Running, c.running) << "the check goes on untouched";
    EXPECT_EQ(s.Phase, c.phase);
    EXPECT_EQ(s.Status, "running check");
  }
}

TEST(StandInGameTest, CarriesItsVersionMarkerOnceEndedByAByteOutsideTheVersion) {
  std::string binary = test::readFile(test::standInGame());
  const std::string marker = "LUMENFALL_CLIENT_VERSION=";
  size_t at = binary.find(marker);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(binary.find(marker, at + 1), std::string::npos) << "a second marker";
  // The zero byte is built as a one-character string because appending the literal "\0" would add
  // nothing. It makes the match exact: where 1.0 is expected, 1.0.1 would fail.
  std::string expected = marker + LUM_STANDIN_GAME_VERSION + std::string(1, '\0');
  EXPECT_EQ(binary.substr(at, expected.size()), expected);
}

}  // namespace
}  // namespace lum
