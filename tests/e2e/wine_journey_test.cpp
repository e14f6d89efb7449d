// The player's journey with the Windows build: the Windows LUM.exe and the Windows
// stand-in game run through Wine on Xvfb with openbox, against a release published with
// `lum publish` and served by nginx on 127.0.0.1, driven by xdotool and watched through
// screenshots, the window's X state, Wine's notification area ("Wine System Tray", the
// window Wine's shell shows while an icon is in it), the installation's files and the
// stand-in game's report. Each state's screenshot goes to the test's folder of
// screenshots (see WindowJourney::snap).
//
// Needs LUM_WINDOWS_BIN_DIR (the Windows build's programs); the Linux build's `lum`
// publishes. One Wine prefix serves every test of the run; its Wine server ends after
// each test, so that Wine's shell of the next test lives on the next test's display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/ui/background_frame.h"
#include "launcher/ui/main_window.h"
#include "launcher/ui/paint.h"
#include "tests/e2e/journey.h"
#include "tests/integration/game_test_support.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;

std::string windowsProgram(const std::string& name) {
  const char* dir = std::getenv("LUM_WINDOWS_BIN_DIR");
  if (dir == nullptr || *dir == '\0') {
    throw std::runtime_error("LUM_WINDOWS_BIN_DIR must name the Windows build's bin folder");
  }
  return std::string(dir) + "/" + name;
}

// Runs a Wine tool to its end, whatever it says.
void wineTool(const std::vector<std::string>& argv) {
  ChildProcess tool(argv, ChildOptions::quiet());
  waitFor(60s, [&] { return !tool.running(); });
}

// A Wine prefix of its own for the run, made once.
class WinePrefix : public testing::Environment {
 public:
  void SetUp() override {
    prefix_ = std::make_unique<TempDir>();
    setenv("WINEPREFIX", (*prefix_ / "prefix").c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    // No Mono and no Gecko: nothing here needs them, and their installers would try the
    // network.
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    // Without a display Wine's set-up asks nobody anything.
    ScopedEnv headless;
    headless.set("DISPLAY", std::nullopt);
    runCommand({findProgram("wine"), "wineboot", "--init"}, ChildOptions::quiet());
    wineTool({findProgram("wineserver"), "--wait"});
  }
  void TearDown() override {
    wineTool({findProgram("wineserver"), "--kill"});
    prefix_.reset();
  }

 private:
  std::unique_ptr<TempDir> prefix_;
};

[[maybe_unused]] testing::Environment* const winePrefix =
    testing::AddGlobalTestEnvironment(new WinePrefix);

class WineWindowJourney : public WindowJourney {
 protected:
  WineWindowJourney()
      : WindowJourney({windowsProgram("LUM.exe"), windowsProgram("Lumenfall.exe"),
                       {findProgram("wine")}, true}) {}

  void TearDown() override {
    // Every Wine process of the test ends with its server, Wine's shell included.
    if (lum) lum->stop();
    wineTool({findProgram("wineserver"), "--kill"});
    wineTool({findProgram("wineserver"), "--wait"});
  }

  // The launcher's window is mapped (shown, also when minimised) or not.
  bool windowShown() { return x.findWindow("LUM - Lumenfall", 0ms).has_value(); }
  // Wine's notification area, shown while an icon is in it.
  std::optional<std::string> trayWindow() { return x.findWindow("Wine System Tray", 0ms); }

  // The Windows build's test of the window's least size, in a real window on this test's
  // display at Wine's present DPI; what it found goes to this test's output.
  void leastSizeHolds() {
    ChildProcess test({findProgram("wine"), windowsProgram("win32_window_test.exe")});
    ASSERT_TRUE(waitFor(60s, [&] { return !test.running(); })) << "the window test does not end";
    EXPECT_EQ(test.exitCode(), 0) << "the window shrank below its least size (see above)";
  }
};

// An installation without the game: the window opens at its size with its icon, the
// automatic check offers the update; "UPDATE" installs it from a slow server with the
// progress on screen; "SPIELEN" starts the Windows stand-in game, which takes its start
// token: the window goes into the notification area and comes back when the game ends,
// then checks again. A second game start goes to the tray as well, and a click on the
// icon brings the window back while the game still runs.
TEST_F(WineWindowJourney, UpdateInstallsThenTheGameSendsTheWindowToTheTrayAndBack) {
  // Long enough to click the icon while the game runs, on a slow machine too.
  env.set("LUM_STANDIN_RUN_MS", "15000");
  publish();
  // Slow enough that the progress stays in view, also over parallel connections.
  serve("500k");
  start();
  // 1296 x 759 at 96 DPI less the frame, centred on the 1920 x 1080 screen.
  EXPECT_LE(window.Width, 1296);
  EXPECT_GE(window.Width, 1280);
  EXPECT_LE(window.Height, 759);
  EXPECT_GE(window.Height, 700);
  EXPECT_NEAR(window.X + window.Width / 2, 960, 24);
  EXPECT_FALSE(x.property(window.Id, "_NET_WM_ICON").empty()) << "no icon";

  Bar seen;
  const bool offered = barBecomes(Bar::Bronze, 30s, &seen);
  snap("1-update-offer");  // or what the window shows instead
  ASSERT_TRUE(offered) << "no update offer, the bar is " << name(seen);
  x.clickDesign(window, 100, 547);  // "UPDATE"
  ASSERT_TRUE(barBecomes(Bar::Red, 10s, &seen)) << "no transfer, the bar is " << name(seen);
  EXPECT_TRUE(waitFor(20s, [&] {
    return barOf(averageDesign(x.screenshot(window), window, ui::Rect{36, 349, 56, 357})) ==
           Bar::Bronze;
  })) << "the progress bar did not fill";
  snap("2-progress");
  ASSERT_TRUE(barBecomes(Bar::Blue, 90s, &seen)) << "not finished, the bar is " << name(seen);
  snap("3-ready");
  EXPECT_TRUE(std::filesystem::exists(install + "/Lumenfall.exe"));
  EXPECT_TRUE(std::filesystem::exists(install + "/Lumenfall.RES"));
  EXPECT_FALSE(trayWindow()) << "an icon in the tray before the game";

  // The game ends by itself: the window comes back, the icon goes, a check follows.
  size_t manifests = count(server->accessLog(), "manifest.json");
  x.clickDesign(window, 100, 547);  // "SPIELEN"
  ASSERT_TRUE(waitFor(20s, [&] { return !windowShown() && trayWindow(); }))
      << "the window did not go to the tray";
  if (std::optional<std::string> tray = trayWindow()) {
    snap("4-tray", x.geometry(*tray));
  }
  // The shell says it started again (it still has the icon here): the icon stays one,
  // and still goes with the window's return.
  runCommand({findProgram("wine"), windowsProgram("lum_taskbar_created.exe")}, ChildOptions::quiet());
  EXPECT_FALSE(windowShown()) << "the window came out of the tray for a shell restart";
  EXPECT_TRUE(trayWindow()) << "the icon left the tray for a shell restart";
  ASSERT_TRUE(waitFor(40s, [&] { return windowShown(); })) << "the window did not return";
  EXPECT_TRUE(waitFor(5s, [&] { return !trayWindow(); })) << "the icon stayed in the tray";
  std::vector<Report> reports = readReports(report);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("offline"), "0");
  EXPECT_EQ(reports[0].at("token"), "ok");
  EXPECT_EQ(reports[0].at("acknowledged"), "1");
  EXPECT_TRUE(waitFor(20s, [&] {
    return count(server->accessLog(), "manifest.json") > manifests;
  })) << "no automatic check after the game";
  ASSERT_TRUE(barBecomes(Bar::Blue, 20s, &seen)) << "not ready again, the bar is " << name(seen);
  snap("5-back-after-the-game");

  // A click on the icon while the game runs; the check that follows the game's end
  // proves it still ran.
  manifests = count(server->accessLog(), "manifest.json");
  x.clickDesign(window, 100, 547);  // "SPIELEN"
  std::optional<std::string> tray;
  ASSERT_TRUE(waitFor(20s, [&] { return !windowShown() && (tray = trayWindow()); }))
      << "the window did not go to the tray the second time";
  // A click on the icon of a tray that has only just been mapped may go to nobody: click
  // again while it is there, as a hand would.
  bool restored = false;
  for (int attempt = 0; attempt < 5 && !restored; ++attempt) {
    std::optional<std::string> shown = trayWindow();
    std::optional<WindowInfo> area = shown ? settled(*shown) : std::nullopt;
    if (!area) break;
    // The stand-in game is a console program: its console window may cover the tray.
    x.raise(*shown);
    x.clickAt(area->X + 10, area->Y + area->Height / 2);  // the first (only) icon
    restored = waitFor(2s, [&] { return windowShown(); });
  }
  EXPECT_TRUE(restored) << "a click on the icon did nothing; the game reported:\n"
                        << readFile(report);
  EXPECT_TRUE(waitFor(5s, [&] { return !trayWindow(); })) << "the icon stayed in the tray";
  EXPECT_EQ(count(server->accessLog(), "manifest.json"), manifests) << "the game ended before the click";
  // The game's end later finds the window back already and only checks.
  EXPECT_TRUE(waitFor(40s, [&] {
    return count(server->accessLog(), "manifest.json") > manifests;
  })) << "no automatic check after the second game";
  EXPECT_TRUE(windowShown());
  EXPECT_EQ(readReports(report).size(), 2u);

  EXPECT_TRUE(closesCleanly(15s));
}

// Closing the window during a download cancels it: the window stays until the worker has
// stopped, a second close in between changes nothing, and nothing of the release is
// installed.
TEST_F(WineWindowJourney, ClosingTwiceDuringADownloadEndsWhenTheWorkerStops) {
  publish();
  serve("200k");
  start();
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Bronze, 30s, &seen)) << "no update offer, the bar is " << name(seen);
  x.clickDesign(window, 100, 547);
  ASSERT_TRUE(barBecomes(Bar::Red, 10s, &seen)) << "no transfer, the bar is " << name(seen);
  snap("6-closing-during-the-download");
  x.requestClose(window.Id);
  x.requestClose(window.Id);
  EXPECT_TRUE(endsCleanly(20s));
  EXPECT_FALSE(std::filesystem::exists(install + "/Lumenfall.exe"));
  EXPECT_FALSE(std::filesystem::exists(install + "/Lumenfall.RES"));
}

// One launcher per installation: a second start while the first one runs opens no window;
// it asks the running launcher's window to the front and ends: from under another
// program's window (it comes out above it), from the minimised state and from the
// notification area alike.
TEST_F(WineWindowJourney, ASecondStartBringsTheRunningWindowBackAndEnds) {
  env.set("LUM_STANDIN_RUN_MS", "30000");
  publish();
  serve();
  installCurrent();
  start();
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Blue, 30s, &seen)) << "not ready, the bar is " << name(seen);
  auto startAgain = [&] {
    ChildOptions options = ChildOptions::quiet();
    options.WorkingFolder = install;
    ChildProcess second({findProgram("wine"), install + "/LUM.exe"}, options);
    EXPECT_TRUE(waitFor(30s, [&] { return !second.running(); })) << "the second start stays";
    EXPECT_EQ(second.exitCode(), 0);
  };

  // Another program's window over the launcher's, the active one.
  ChildProcess cover({findProgram("display"), "-title", "Another program", "-size", "1900x1040",
                      "xc:gray"},
                     ChildOptions::quiet());
  std::optional<std::string> covering = x.findWindow("Another program", 20s);
  ASSERT_TRUE(covering) << "no window of another program";
  ASSERT_TRUE(waitFor(10s, [&] { return x.stackedAbove(*covering, window.Id); }));
  startAgain();
  EXPECT_TRUE(waitFor(10s, [&] { return x.stackedAbove(window.Id, *covering); }))
      << "the launcher's window stayed under the other one";
  // Wine 8 asks the window manager for no activation of a framed window, whatever the
  // program calls: say what happened, judge only the stacking.
  std::printf("the launcher's window is %s after the second start\n",
              x.active(window.Id) ? "active" : "not active");
  snap("second-start-over-another-window");
  cover.stop();

  x.run({"xdotool", "windowminimize", window.Id});
  ASSERT_TRUE(waitFor(10s, [&] { return x.iconic(window.Id); })) << "the window did not minimise";
  startAgain();
  EXPECT_TRUE(waitFor(10s, [&] { return !x.iconic(window.Id); }))
      << "the running launcher's window stayed minimised";
  const std::string windows =
      x.tryRun({"xdotool", "search", "--onlyvisible", "--name", "^LUM - Lumenfall$"}).value_or("");
  EXPECT_EQ(count(windows, "\n"), 1u) << windows;

  x.clickDesign(window, 100, 547);  // "SPIELEN"
  ASSERT_TRUE(waitFor(20s, [&] { return !windowShown() && trayWindow(); }))
      << "the window did not go to the tray";
  startAgain();
  EXPECT_TRUE(waitFor(10s, [&] { return windowShown(); })) << "the window stayed in the tray";
  EXPECT_TRUE(waitFor(5s, [&] { return !trayWindow(); })) << "the icon stayed in the tray";
  EXPECT_TRUE(lum->running());
}

// The hover look goes with the pointer when it leaves the window (Windows reports no move
// outside the window), each time it leaves.
TEST_F(WineWindowJourney, TheHoverLookLeavesWithThePointer) {
  publish();
  serve();
  start();
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Bronze, 30s, &seen)) << "no update offer, the bar is " << name(seen);
  const ui::Rect button = clientBox(window, ui::actionRect);
  auto hovered = [&] { return outlined(x.screenshot(window), button, 1, ui::colorGold); };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Not twice to the same point: Wine drops a move that ends where the last one did.
    x.moveDesign(window, 185 - round * 10, 547);
    ASSERT_TRUE(waitFor(5s, hovered)) << "no hover look";
    x.run({"xdotool", "mousemove", "1900", std::to_string(1060 - round * 10)});
    EXPECT_TRUE(waitFor(5s, [&] { return !hovered(); })) << "the hover look stayed";
  }
  snap("hover-gone-with-the-pointer");
  EXPECT_TRUE(closesCleanly(15s));
}

// Every change of size repaints the whole window: a window that grows (a drag through
// several sizes, each step larger) shows the frame stretched to its new size everywhere,
// not the old frame in its corner with only the uncovered strip and the sky new. (At the
// same frame the cells differ by 3 or less; with the old frame left, by 50 and more.)
TEST_F(WineWindowJourney, AGrowingWindowRepaintsAllOfIt) {
  publish();
  serve();
  start();
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Bronze, 30s, &seen)) << "no update offer, the bar is " << name(seen);
  x.run({"xdotool", "mousemove", "0", "0"});  // no control under the pointer
  const WindowInfo first = window;
  const ui::Image before = x.screenshot(first);
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1500, 850}, {1800, 1000}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    x.resize(window.Id, w, h);
    ASSERT_TRUE(waitFor(10s, [&] {
      const WindowInfo now = x.geometry(window.Id);
      return now.Width == w && now.Height == h;
    })) << "the window did not take the size";
    window = x.geometry(window.Id);
    LookDifference d;
    const bool same = waitFor(5s, [&] {
      d = lookDifference(before, first, x.screenshot(window), window);
      return d.Amount < 24;
    });
    snap("grown-to-" + std::to_string(w) + "x" + std::to_string(h));
    EXPECT_TRUE(same) << "the design cell at (" << d.Cell.X0 << ", " << d.Cell.Y0
                      << ") differs by " << d.Amount << " from the window at its first size";
  }
  EXPECT_TRUE(closesCleanly(15s));
}

// However a program, the initial size or the window manager asks it smaller, the window
// keeps a client area of 960 x 540. Under Wine the X window manager sizes the frame itself
// (a drag of its edge, or a program's request to it, as here): Wine 8 tells it no least
// size for a resizable window, and keeps its own window at the least size without
// sizing the frame back, so the window has to.
TEST_F(WineWindowJourney, TheClientAreaKeepsItsLeastSize) {
  leastSizeHolds();
  publish();
  serve();
  start();
  x.resize(window.Id, 500, 300);
  EXPECT_TRUE(waitFor(5s, [&] {
    const WindowInfo now = x.geometry(window.Id);
    return now.Width == ui::kMinimumClientWidth && now.Height == ui::kMinimumClientHeight;
  })) << "the frame stayed smaller than the least size: " << x.geometry(window.Id).Width << " x "
      << x.geometry(window.Id).Height;
  EXPECT_TRUE(closesCleanly(15s));
}

// At 144 DPI the window is 1.5 times its base size, clamped to the 1920 x 1080 screen
// less 48 pixels (1872 x 1032, frame included) and placed at (24, 24); Wine takes the
// system DPI from its registry. The least client area holds with the larger frame too.
TEST_F(WineWindowJourney, AtHigherDpiTheWindowGrowsToTheScreenLess48Pixels) {
  runCommand({findProgram("wine"), "reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels",
              "/t", "REG_DWORD", "/d", "144", "/f"},
             ChildOptions::quiet());
  // The next tests run at 96 DPI again, however this one ends.
  struct Restore {
    ~Restore() {
      wineTool({findProgram("wine"), "reg", "delete", "HKCU\\Control Panel\\Desktop", "/v",
                "LogPixels", "/f"});
    }
  } restore;
  wineTool({findProgram("wineserver"), "--kill"});  // every new Wine process reads it
  wineTool({findProgram("wineserver"), "--wait"});
  publish();
  serve();
  start();
  snap("at-144-dpi");
  // The client area lies inside the frame: a few pixels of border, the title bar above.
  EXPECT_GE(window.X, 24);
  EXPECT_LE(window.X, 24 + 12);
  EXPECT_GE(window.Y, 24);
  EXPECT_LE(window.Y, 24 + 60);
  EXPECT_LE(window.Width, 1872);
  EXPECT_GE(window.Width, 1872 - 24);
  EXPECT_LE(window.Height, 1032);
  EXPECT_GE(window.Height, 1032 - 80);
  EXPECT_TRUE(closesCleanly(15s));
  leastSizeHolds();
}

// The manifest names a newer launcher: "Launcher aktualisieren" downloads it, the helper
// (a Windows process) exchanges LUM.exe once this launcher has ended, the new launcher's
// window appears, comes to the front and confirms, and the self-update folder goes.
TEST_F(WineWindowJourney, SelfUpdateExchangesTheLauncherAndTheNewWindowConfirms) {
  const std::string newLauncher = dir / "LUM-new.exe";
  std::filesystem::copy_file(programs_.Launcher, newLauncher);
  {
    std::ofstream out(newLauncher, std::ios::app | std::ios::binary);
    out << "\nanother build of the launcher\n";
  }
  publish({"--launcher", newLauncher, "--launcher-version", "1.0.14"});
  serve();
  start();
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Bronze, 30s, &seen)) << "no launcher offer, the bar is " << name(seen);
  snap("7-launcher-offer");
  x.clickDesign(window, 100, 547);  // "Launcher aktualisieren"
  EXPECT_TRUE(endsCleanly(30s)) << "the old launcher did not make way";
  EXPECT_TRUE(waitFor(60s, [&] {
    return readFile(install + "/LUM.exe") == readFile(newLauncher) &&
           !std::filesystem::exists(install + "/Update.tmp/lum-self");
  })) << "no exchange, or the new launcher did not confirm";
  std::optional<std::string> next = x.findWindow("LUM - Lumenfall", 10s);
  ASSERT_TRUE(next) << "no window of the new launcher";
  window = x.geometry(*next);
  snap("8-new-launcher");
  EXPECT_TRUE(closeUntil(*next, 20s, [&] { return !x.findWindow("LUM - Lumenfall", 0ms); }))
      << "the new launcher's window did not close";
}

}  // namespace
}  // namespace lum::test
