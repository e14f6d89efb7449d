// A player's journey in a real window, with the Linux build or with the Windows build
// under Wine: the real LUM.exe in an installation folder, a release published with
// `lum publish` and served by nginx on 127.0.0.1, the stand-in game, on Xvfb with
// openbox, driven by xdotool. The tests look at what a player would see where a region's
// colour proves it (the action button's bar: blue to play, bronze for an offer, red to
// cancel a transfer), at the window's X properties, at the files of the installation, at
// the server's access log, at the music the disk audio driver writes, at Wine's
// notification area ("Wine System Tray", the window Wine's shell shows while an icon is
// in it) and at the stand-in game's report. Each state's screenshot goes to the test's
// folder of screenshots (see WindowJourney::snap).
//
// With LUM_WINDOWS_BIN_DIR naming the Windows build's programs, the journey runs them
// under Wine (the Linux build's `lum` still publishes); otherwise the Linux build's. One
// Wine prefix serves every test of the run; its Wine server ends after each test, so
// that Wine's shell of the next test lives on the next test's display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/ui/main_window.h"
#include "launcher/ui/paint.h"
#include "tests/e2e/journey.h"
#include "tests/integration/game_test_support.h"
#include "tests/support/fault_server.h"
#include "tests/support/text_contrast.h"
#include "tests/support/tree_snapshot.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;

// The reasons of the steps and tests that one build's journey has and the other's not.
constexpr const char* kWindowsOnly =
    "this checks the Windows window's own handling (Win32 painting, sizing, DPI and "
    "pointer tracking)";
constexpr const char* kLooksOnLinux =
    "the looks and the keyboard come from the window code both builds share, which the "
    "Linux run checks";

// The programs of the journey: the Windows build's under Wine when LUM_WINDOWS_BIN_DIR
// names them, otherwise the Linux build's.
JourneyPrograms journeyPrograms() {
  const char* windows = std::getenv("LUM_WINDOWS_BIN_DIR");
  if (windows == nullptr || *windows == '\0') return {binary("LUM.exe"), standInGame(), {}};
  const std::string dir = windows;
  return {dir + "/LUM.exe", dir + "/Lumenfall.exe", {findProgram("wine")}, true};
}

bool underWine() { return journeyPrograms().UnderWine; }

std::string windowsProgram(const std::string& name) {
  return std::string(std::getenv("LUM_WINDOWS_BIN_DIR")) + "/" + name;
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
    underWine() ? testing::AddGlobalTestEnvironment(new WinePrefix) : nullptr;

// The width of the window's focus ring and the gap before it, in client pixels.
int ringLine(const WindowInfo& w) {
  const double scale = std::min(w.Width / 1280.0, w.Height / 720.0);
  return std::max(1, static_cast<int>(std::lround(2 * scale)));
}

constexpr ui::Colour kFocusRing{255, 241, 200};

// The label of the action button in `state`, as a reader needs it: 3:1 for a large label,
// 4.5:1 for the two-line one.
double leastContrast(const ui::ActionLabel& label) {
  return label.Run.Text.size() > 16 ? 4.5 : 3.0;
}

class LauncherWindowJourney : public WindowJourney {
 protected:
  LauncherWindowJourney() : WindowJourney(journeyPrograms()) {}

  void TearDown() override {
    if (!programs_.UnderWine) return;
    // Every Wine process of the test ends with its server, Wine's shell included.
    if (lum) lum->stop();
    wineTool({findProgram("wineserver"), "--kill"});
    wineTool({findProgram("wineserver"), "--wait"});
  }

  // The command that starts a program of the journey's build.
  std::vector<std::string> command(const std::string& program) const {
    std::vector<std::string> argv = programs_.Runner;
    argv.push_back(program);
    return argv;
  }
  // The Linux build plays its music into a file (SDL's disk driver); the Windows build
  // plays through Wine's sound, which no test can hear.
  bool hearsMusic() const { return !programs_.UnderWine; }

  // The launcher's window is mapped (shown, also when minimised) or not.
  bool windowShown() { return x.findWindow("LUM - Lumenfall", 0ms).has_value(); }
  // Wine's notification area, shown while an icon is in it.
  std::optional<std::string> trayWindow() { return x.findWindow("Wine System Tray", 0ms); }
  // The window made way for the game: minimised on Linux, in the notification area on
  // Windows.
  bool madeWayForTheGame() {
    return programs_.UnderWine ? !windowShown() && trayWindow() : x.iconic(window.Id);
  }
  bool backFromTheGame() {
    return programs_.UnderWine ? windowShown() && !trayWindow() : !x.iconic(window.Id);
  }

  // The launcher of a current installation, shown and ready to play.
  void startReady() {
    publish();
    serve();
    installCurrent();
    start();
    Bar seen;
    ASSERT_TRUE(barBecomes(Bar::Blue, 30s, &seen)) << "not ready, the bar is " << name(seen);
  }

  // Asks the window to take a client size of `width` x `height`: whether it took it.
  bool resizedTo(int width, int height) {
    x.resize(window.Id, width, height);
    const bool took = waitFor(10s, [&] {
      const WindowInfo now = x.geometry(window.Id);
      return now.Width == width && now.Height == height;
    });
    window = x.geometry(window.Id);
    return took;
  }

  // The launcher of an installation without the game, shown with the update offered.
  void startOffered() {
    publish();
    serve();
    start();
    Bar seen;
    ASSERT_TRUE(barBecomes(Bar::Bronze, 30s, &seen)) << "no update offer, the bar is " << name(seen);
  }

  // The Windows build's test of the window's least size, in a real window on this test's
  // display at Wine's present DPI; what it found goes to this test's output.
  void leastSizeHolds() {
    ChildProcess test({findProgram("wine"), windowsProgram("win32_window_test.exe")});
    ASSERT_TRUE(waitFor(60s, [&] { return !test.running(); })) << "the window test does not end";
    EXPECT_EQ(test.exitCode(), 0) << "the window shrank below its least size (see above)";
  }

  // The action label of `state` (by its flags) stands out of the bar normally, under the
  // mouse and pressed (a press that is dragged off, so nothing runs), while the bar keeps
  // the look `kind` of that state; a screenshot of each look is saved as NAME-normal,
  // NAME-hover and NAME-pressed.
  void expectLabelStandsOut(const UIState& state, const std::string& name, Bar kind,
                            bool pressable = true) {
    const ui::ActionLabel label = ui::actionLabel(state);
    const ui::Rect box = clientBox(window, label.Run.Box);
    const ui::Rect button = clientBox(window, ui::actionRect);
    const double least = leastContrast(label);
    // In whichever of the two text colours the label is drawn (gold while an offer stands).
    auto contrast = [&] {
      const ui::Image shot = x.screenshot(window);
      const test::TextContrast gold = test::textContrast(shot, box, ui::colorGold);
      const test::TextContrast light = test::textContrast(shot, box, ui::colorLight);
      return gold.Ink > light.Ink ? gold.Ratio : light.Ratio;
    };
    const auto hovered = [&] { return outlined(x.screenshot(window), button, 1, ui::colorGold); };
    x.moveDesign(window, 900, 600);
    ASSERT_TRUE(waitFor(5s, [&] { return !hovered(); })) << name << ": hover without the mouse";
    double seen = 0;
    EXPECT_TRUE(waitFor(5s, [&] { return (seen = contrast()) >= least; }))
        << name << " normal: " << seen;
    snap(name + "-normal");
    ASSERT_EQ(bar(), kind) << name << ": the state changed while it was looked at";
    const double normalBar = averageDesign(x.screenshot(window), window, ui::Rect{100, 560, 190, 568}).G;
    x.moveDesign(window, 185, 547);
    ASSERT_TRUE(waitFor(5s, hovered)) << name << ": no hover look";
    EXPECT_TRUE(waitFor(5s, [&] { return (seen = contrast()) >= least; }))
        << name << " hover: " << seen;
    snap(name + "-hover");
    ASSERT_EQ(bar(), kind) << name << ": the state changed while it was looked at";
    if (!pressable) {
      x.moveDesign(window, 900, 600);
      return;
    }
    // The pressed bar is darker than the hot one. The hot one is read before the press:
    // read after it, a quick repaint makes the pressed look its own reference.
    const double hotBar = averageDesign(x.screenshot(window), window, ui::Rect{100, 560, 190, 568}).G;
    x.button(true);
    EXPECT_TRUE(waitFor(5s, [&] {
      return averageDesign(x.screenshot(window), window, ui::Rect{100, 560, 190, 568}).G <
             std::min(hotBar, normalBar) - 2;
    })) << name << ": no pressed look";
    EXPECT_TRUE(waitFor(5s, [&] { return (seen = contrast()) >= least; }))
        << name << " pressed: " << seen;
    snap(name + "-pressed");
    EXPECT_EQ(bar(), kind) << name << ": the state changed while it was looked at";
    x.moveDesign(window, 900, 600);
    x.button(false);
  }
};

// An installation without the game: the window opens at its size with its class and icon,
// the music plays, the automatic check offers the update; a click on "UPDATE" installs it
// from a slow server with the progress on screen (the red cancel bar); then "SPIELEN"
// starts the game, which takes its start token: the window gets out of the way (minimised
// on Linux, into the notification area on Windows) and the music stops; when the game ends
// the window comes back and an automatic check runs. On Windows a shell that starts again
// keeps the one icon, and a click on the icon brings the window back while a second game
// still runs.
TEST_F(LauncherWindowJourney, UpdateOfferInstallsThenThePlayedGameBringsTheWindowBack) {
  // Under Wine long enough to click the icon while the game runs, on a slow machine too.
  if (programs_.UnderWine) env.set("LUM_STANDIN_RUN_MS", "15000");
  publish();
  serve("200k");  // per request: slow enough for the progress to be seen for a while
  start();
  // 1296 x 759 at 96 DPI less the frame, centred on the 1920 x 1080 screen.
  EXPECT_LE(window.Width, 1296);
  EXPECT_GE(window.Width, 1280);
  EXPECT_LE(window.Height, 759);
  EXPECT_GE(window.Height, 700);
  EXPECT_NEAR(window.X + window.Width / 2, 960, 24);
  EXPECT_FALSE(x.property(window.Id, "_NET_WM_ICON").empty()) << "no icon";
  if (!programs_.UnderWine) {  // SDL's names; Wine gives the window its own class
    EXPECT_NE(x.property(window.Id, "WM_CLASS").find("\"LumenfallLUMLauncherWindowV100\""),
              std::string::npos);
    EXPECT_NE(x.property(window.Id, "_NET_WM_ICON").find("64"), std::string::npos);
  }
  if (hearsMusic()) {
    EXPECT_TRUE(waitFor(5s, [&] { return growing(audio, 300ms); })) << "no music";
  }

  Bar seen;
  const bool offered = barBecomes(Bar::Bronze, 30s, &seen);
  snap("1-update-offer");  // or what the window shows instead
  ASSERT_TRUE(offered) << "no update offer, the bar is " << name(seen);
  if (!programs_.UnderWine) {
    UIState offer;
    offer.GameUpdate = true;
    expectLabelStandsOut(offer, "1-update-offer", Bar::Bronze);
  }
  x.clickDesign(window, 100, 547);  // "UPDATE"
  ASSERT_TRUE(barBecomes(Bar::Red, 10s, &seen)) << "no transfer, the bar is " << name(seen);
  // The progress panel's bar fills with the bronze sprite from the left as bytes arrive
  // (its first few units are filled from 2 % on).
  EXPECT_TRUE(waitFor(20s, [&] {
    return barOf(averageDesign(x.screenshot(window), window, ui::Rect{35, 349, 39, 357})) ==
           Bar::Bronze;
  })) << "the progress bar did not fill";
  snap("2-progress");
  ASSERT_TRUE(barBecomes(Bar::Blue, 90s, &seen)) << "not finished, the bar is " << name(seen);
  snap("3-ready");
  EXPECT_TRUE(std::filesystem::exists(install + "/Lumenfall.exe"));
  EXPECT_TRUE(std::filesystem::exists(install + "/Lumenfall.RES"));
  if (programs_.UnderWine) {
    EXPECT_FALSE(trayWindow()) << "an icon in the tray before the game";
  }

  // The game ends by itself: the window comes back, a check follows.
  size_t manifests = count(server->accessLog(), "manifest.json");
  x.clickDesign(window, 100, 547);  // "SPIELEN"
  ASSERT_TRUE(waitFor(20s, [&] { return madeWayForTheGame(); })) << "the window stayed";
  if (hearsMusic()) {
    EXPECT_FALSE(growing(audio)) << "the music plays on under the game";
  }
  if (programs_.UnderWine) {
    if (std::optional<std::string> tray = trayWindow()) snap("4-tray", x.geometry(*tray));
    // The shell says it started again (it still has the icon here): the icon stays one,
    // and still goes with the window's return.
    runCommand({findProgram("wine"), windowsProgram("lum_taskbar_created.exe")},
               ChildOptions::quiet());
    EXPECT_FALSE(windowShown()) << "the window came out of the tray for a shell restart";
    EXPECT_TRUE(trayWindow()) << "the icon left the tray for a shell restart";
  }
  ASSERT_TRUE(waitFor(40s, [&] { return backFromTheGame(); })) << "the window did not return";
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
  if (hearsMusic()) {
    EXPECT_FALSE(growing(audio)) << "the music came back on its own";
  }

  if (programs_.UnderWine) {
    // A click on the icon while the game runs; the check that follows the game's end
    // proves it still ran.
    manifests = count(server->accessLog(), "manifest.json");
    x.clickDesign(window, 100, 547);  // "SPIELEN"
    ASSERT_TRUE(waitFor(20s, [&] { return madeWayForTheGame(); }))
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
    EXPECT_EQ(count(server->accessLog(), "manifest.json"), manifests)
        << "the game ended before the click";
    // The game's end later finds the window back already and only checks.
    EXPECT_TRUE(waitFor(40s, [&] {
      return count(server->accessLog(), "manifest.json") > manifests;
    })) << "no automatic check after the second game";
    EXPECT_TRUE(windowShown());
    EXPECT_EQ(readReports(report).size(), 2u);
  }

  EXPECT_TRUE(closesCleanly(15s));
}

// Closing the window during a download cancels it: the window stays until the worker has
// stopped, a second close in between changes nothing, and nothing of the release is
// installed.
TEST_F(LauncherWindowJourney, ClosingDuringADownloadCancelsItAndEndsWhenTheWorkerStops) {
  publish();
  serve("25k");  // per request: slow enough to look at the cancel button for a while
  start();
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Bronze, 30s, &seen)) << "no update offer, the bar is " << name(seen);
  x.clickDesign(window, 100, 547);
  ASSERT_TRUE(barBecomes(Bar::Red, 10s, &seen)) << "no transfer, the bar is " << name(seen);
  if (!programs_.UnderWine) {
    UIState transfer;
    transfer.Running = true;
    transfer.Phase = phase::Transferring;
    expectLabelStandsOut(transfer, "6-transfer", Bar::Red);
  }
  snap("6-closing-during-the-download");
  x.requestClose(window.Id);
  x.requestClose(window.Id);
  EXPECT_TRUE(endsCleanly(20s));
  EXPECT_FALSE(std::filesystem::exists(install + "/Lumenfall.exe"));
  EXPECT_FALSE(std::filesystem::exists(install + "/Lumenfall.RES"));
}

// The manifest names a newer launcher: "Launcher aktualisieren" downloads it, the helper
// exchanges LUM.exe once this launcher has ended, the new launcher's window appears and
// confirms, and the self-update folder goes.
TEST_F(LauncherWindowJourney, SelfUpdateExchangesTheLauncherAndTheNewWindowConfirms) {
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
  if (!programs_.UnderWine) {
    UIState launcherOffer;
    launcherOffer.LauncherUpdate = true;
    expectLabelStandsOut(launcherOffer, "7-launcher-offer", Bar::Bronze);
  }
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

// One launcher per installation: a second start while the first one runs opens no window;
// it asks the running launcher's window to the front and ends: out of the minimised state,
// and on Windows from under another program's window (it comes out above it) and from the
// notification area as well. Once the running launcher is killed, the next start opens its
// own window.
TEST_F(LauncherWindowJourney, ASecondStartBringsTheRunningWindowForwardAndEnds) {
  if (programs_.UnderWine) env.set("LUM_STANDIN_RUN_MS", "30000");
  ASSERT_NO_FATAL_FAILURE(startReady());
  auto startAgain = [&] {
    ChildOptions options = ChildOptions::quiet();
    options.WorkingFolder = install;
    ChildProcess second(command(install + "/LUM.exe"), options);
    EXPECT_TRUE(waitFor(30s, [&] { return !second.running(); })) << "the second start stays";
    EXPECT_EQ(second.exitCode(), 0);
  };

  if (programs_.UnderWine) {
    // Another program's window over the launcher's, the active one.
    ChildProcess cover({findProgram("display"), "-title", "Another program", "-size",
                        "1900x1040", "xc:gray"},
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
  }

  x.run({"xdotool", "windowminimize", window.Id});
  ASSERT_TRUE(waitFor(10s, [&] { return x.iconic(window.Id); })) << "the window did not minimise";
  startAgain();
  EXPECT_TRUE(waitFor(10s, [&] { return !x.iconic(window.Id); }))
      << "the running launcher's window stayed minimised";
  const std::string windows =
      x.tryRun({"xdotool", "search", "--onlyvisible", "--name", "^LUM - Lumenfall$"}).value_or("");
  EXPECT_EQ(count(windows, "\n"), 1u) << windows;
  EXPECT_TRUE(lum->running());

  if (programs_.UnderWine) {
    x.clickDesign(window, 100, 547);  // "SPIELEN"
    ASSERT_TRUE(waitFor(20s, [&] { return madeWayForTheGame(); }))
        << "the window did not go to the tray";
    startAgain();
    EXPECT_TRUE(waitFor(10s, [&] { return windowShown(); })) << "the window stayed in the tray";
    EXPECT_TRUE(waitFor(5s, [&] { return !trayWindow(); })) << "the icon stayed in the tray";
    EXPECT_TRUE(lum->running());
  }

  lum->kill();
  ASSERT_TRUE(waitFor(10s, [&] { return !lum->running(); }));
  ASSERT_TRUE(waitFor(10s, [&] { return !x.findWindow("LUM - Lumenfall", 0ms); }));
  start();  // its own window: the kill released the installation
  EXPECT_TRUE(closesCleanly(15s));
}

// Something else than a file at "LUM.lock": the window opens in the failed state and
// touches nothing, not even the server, until the player has removed it; "Erneut
// versuchen" then takes the lock and checks.
TEST_F(LauncherWindowJourney, AnUnusableLockEntryIsShownUntilItIsGoneAndTheRetryChecks) {
  publish();
  serve();
  installCurrent();
  std::filesystem::remove(install + "/LUM.lock");
  std::filesystem::create_directory(install + "/LUM.lock");
  const TreeSnapshot before = snapshotTree(install);
  const std::string asked = server->accessLog();
  start();
  auto retryShown = [&] {
    return test::textContrast(x.screenshot(window), clientBox(window, ui::retryLinkRect),
                              ui::colorGold)
               .Ink > 20;
  };
  ASSERT_TRUE(waitFor(20s, retryShown)) << "no failed state";
  snap("1-unusable-lock");
  EXPECT_EQ(snapshotTree(install), before);
  EXPECT_EQ(server->accessLog(), asked) << "the server was asked without the lock";

  std::filesystem::remove(install + "/LUM.lock");
  const ui::Rect& retry = ui::retryLinkRect;
  x.clickDesign(window, (retry.X0 + retry.X1) / 2, (retry.Y0 + retry.Y1) / 2);
  ASSERT_TRUE(waitFor(20s, [&] { return !retryShown() && bar() == Bar::Blue; }))
      << "the retry did not check";
  EXPECT_TRUE(std::filesystem::is_regular_file(install + "/LUM.lock"));
  EXPECT_NE(server->accessLog(), asked);
  EXPECT_TRUE(closesCleanly(10s));
}

// The keyboard alone, on a current installation: Tab to the menu button, Enter opens the
// menu (its panel covers the sidebar's middle), Enter on the music item switches the music
// off and closes the menu; Enter opens it again, Tab moves to "Auf Updates prüfen", Enter
// starts a check; Escape closes an open menu; Alt+F4 ends the launcher.
TEST_F(LauncherWindowJourney, KeyboardRunsTheMenuMusicOffAndAnUpdateCheck) {
  if (programs_.UnderWine) GTEST_SKIP() << kLooksOnLinux;
  publish();
  serve();
  installCurrent();
  start();
  ASSERT_TRUE(waitFor(5s, [&] { return growing(audio, 300ms); })) << "no music";
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Blue, 20s, &seen)) << "not ready, the bar is " << name(seen);
  // Inside the menu's panel, right of its last text and below the highlighted entries.
  const ui::Rect menuPanel{215, 362, 245, 388};
  const AverageColour closed = averageDesign(x.screenshot(window), window, menuPanel);
  auto menuOpen = [&] {
    const AverageColour c = averageDesign(x.screenshot(window), window, menuPanel);
    return std::abs(c.R - closed.R) + std::abs(c.G - closed.G) + std::abs(c.B - closed.B) > 30;
  };

  x.keys(window.Id, {"Tab", "Tab", "Return"});
  ASSERT_TRUE(waitFor(5s, menuOpen)) << "the menu did not open";
  x.keys(window.Id, {"Return"});  // "Musik ausschalten"
  EXPECT_TRUE(waitFor(3s, [&] { return !growing(audio, 400ms); })) << "the music plays on";
  EXPECT_TRUE(waitFor(5s, [&] { return !menuOpen(); })) << "the menu stayed open";

  const size_t manifests = count(server->accessLog(), "manifest.json");
  x.keys(window.Id, {"Return"});
  ASSERT_TRUE(waitFor(5s, menuOpen));
  x.keys(window.Id, {"Tab", "Return"});  // "Auf Updates prüfen"
  EXPECT_TRUE(waitFor(10s, [&] { return count(server->accessLog(), "manifest.json") > manifests; }))
      << "no check from the menu";
  EXPECT_TRUE(waitFor(5s, [&] { return !menuOpen(); }));

  x.keys(window.Id, {"Return"});
  ASSERT_TRUE(waitFor(5s, menuOpen));
  x.keys(window.Id, {"Escape"});
  EXPECT_TRUE(waitFor(5s, [&] { return !menuOpen(); })) << "Escape left the menu open";
  EXPECT_FALSE(growing(audio, 400ms));
  EXPECT_TRUE(lum->running());

  EXPECT_TRUE(closesCleanly(10s));
}

// The menu's download entries with the mouse: "Tempo: unbegrenzt" switches to 1 MB/s, which
// the player's settings file keeps and the download keeps to; "Download pausieren" during
// the download stops it (the progress bar stands, the panel says so in gold), "Download
// fortsetzen" lets it finish.
TEST_F(LauncherWindowJourney, TheMenuLimitsAndPausesTheDownload) {
  publish();
  serve();
  start();
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Bronze, 20s, &seen)) << "no update offer, the bar is " << name(seen);
  const std::string settings = playerSettingsFile();
  x.clickDesign(window, 220, 547);  // the menu
  x.clickDesign(window, 100, 245);  // "Tempo: unbegrenzt"
  ASSERT_TRUE(waitFor(5s, [&] {
    return std::filesystem::exists(settings) &&
           readFile(settings).find("limit-rate=1048576\n") != std::string::npos;
  })) << "the limit was not remembered";

  const auto begun = std::chrono::steady_clock::now();
  x.clickDesign(window, 100, 547);  // "UPDATE"
  ASSERT_TRUE(barBecomes(Bar::Red, 10s, &seen)) << "no transfer, the bar is " << name(seen);
  auto fill = [&] {
    const ui::Image shot = x.screenshot(window);
    return averageDesign(shot, window, ui::Rect{34, 347, 246, 359});
  };
  auto same = [](const AverageColour& a, const AverageColour& b) {
    return std::abs(a.R - b.R) + std::abs(a.G - b.G) + std::abs(a.B - b.B) < 1;
  };
  // Some progress first, so that the pause falls in the middle.
  const AverageColour empty = fill();
  ASSERT_TRUE(waitFor(20s, [&] { return !same(fill(), empty); })) << "no progress";

  x.clickDesign(window, 220, 547);
  x.clickDesign(window, 100, 200);  // "Download pausieren"
  const auto paused = std::chrono::steady_clock::now();
  const ui::Rect speedRow = clientBox(window, ui::Rect{32, 381, 248, 398});
  auto pausedShown = [&] {
    const ui::Image shot = x.screenshot(window);
    return test::textContrast(shot, speedRow, ui::colorGold).Ink >
           test::textContrast(shot, speedRow, ui::colorLight).Ink;
  };
  EXPECT_TRUE(waitFor(5s, pausedShown)) << "the panel does not say that it is paused";
  snap("1-paused");
  // The bar stands: once it has not moved for a second and a half, it does not move again
  // for as long again.
  AverageColour last = fill();
  auto standing = [&](std::chrono::milliseconds span) {
    auto since = std::chrono::steady_clock::now();
    return waitFor(20s, [&] {
      const AverageColour now = fill();
      if (!same(now, last)) {
        last = now;
        since = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - since > span;
    });
  };
  ASSERT_TRUE(standing(1500ms)) << "the download goes on while paused";
  EXPECT_EQ(bar(), Bar::Red) << "a pause is no end of the run";

  x.clickDesign(window, 220, 547);
  snap("2-menu-while-paused");
  x.clickDesign(window, 100, 200);  // "Download fortsetzen"
  const auto pausedFor = std::chrono::steady_clock::now() - paused;
  EXPECT_TRUE(waitFor(10s, [&] { return !same(fill(), last); })) << "no progress after resuming";
  ASSERT_TRUE(barBecomes(Bar::Blue, 60s, &seen)) << "not finished, the bar is " << name(seen);
  // 6 MiB at 1 MiB/s, the pause aside: at least 5 s whatever the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - begun - pausedFor, 5s);
  EXPECT_TRUE(std::filesystem::exists(install + "/Lumenfall.RES"));
  EXPECT_TRUE(closesCleanly(10s));
  std::filesystem::remove(settings);  // under Wine the next programs share the profile
}

// A current installation, as a player meets it every day: the label of "SPIELEN" stands
// out in every look; Tab moves a clearly visible focus ring from control to control; the
// entry of the open menu under the mouse is the highlighted one; the open drop-down lies
// over the action button, whose label and symbol it hides.
TEST_F(LauncherWindowJourney, ReadyWindowShowsFocusHoverAndTheDropDownOnTop) {
  if (programs_.UnderWine) GTEST_SKIP() << kLooksOnLinux;
  ASSERT_NO_FATAL_FAILURE(startReady());
  UIState ready;
  ready.Ready = true;
  expectLabelStandsOut(ready, "1-ready", Bar::Blue);

  // Focus: version selector, menu button, offline link, action button, in Tab order.
  const int line = ringLine(window);
  const std::vector<std::pair<const char*, ui::Rect>> controls = {
      {"version", ui::versionRect}, {"menu-button", ui::menuButtonRect},
      {"offline-link", ui::offlineLinkRect}, {"action", ui::actionRect}};
  for (size_t k = 0; k < controls.size(); ++k) {
    SCOPED_TRACE(controls[k].first);
    x.keys(window.Id, {"Tab"});
    auto ringOn = [&](const ui::Rect& r, const ui::Image& shot) {
      return outlined(shot, clientBox(window, r), line + 1, kFocusRing);
    };
    EXPECT_TRUE(waitFor(5s, [&] { return ringOn(controls[k].second, x.screenshot(window)); }))
        << "no focus ring";
    const ui::Image shot = x.screenshot(window);
    for (size_t other = 0; other < controls.size(); ++other) {
      if (other == k) continue;
      EXPECT_FALSE(ringOn(controls[other].second, shot)) << controls[other].first;
    }
    snap(std::string("2-focus-") + controls[k].first);
  }

  // The menu: the entry under the mouse is gold, the other light.
  x.clickDesign(window, 220, 540);
  const ui::Rect music = clientBox(window, ui::Rect{36, 280, 244, 315});
  const ui::Rect check = clientBox(window, ui::Rect{36, 320, 244, 355});
  auto inks = [&](const ui::Rect& box, ui::Colour c) {
    return test::textContrast(x.screenshot(window), box, c).Ink > 20;
  };
  x.moveDesign(window, 150, 340);
  EXPECT_TRUE(waitFor(5s, [&] {
    return inks(check, ui::colorGold) && inks(music, ui::colorLight) && !inks(music, ui::colorGold);
  })) << "the entry under the mouse is not the highlighted one";
  snap("3-menu-hover-check");
  x.moveDesign(window, 150, 295);
  EXPECT_TRUE(waitFor(5s, [&] {
    return inks(music, ui::colorGold) && inks(check, ui::colorLight) && !inks(check, ui::colorGold);
  })) << "the highlight did not follow the mouse";
  snap("3-menu-hover-music");
  x.clickDesign(window, 900, 600);  // closes the menu

  // The open drop-down hides the label and the symbol below it; its own entry shows.
  x.clickDesign(window, 100, 480);
  const ui::Rect list = ui::inset(clientBox(window, ui::versionListRect), -3);
  EXPECT_TRUE(waitFor(5s, [&] { return inks(clientBox(window, ui::Rect{37, 509, 227, 542}), ui::colorGold); }))
      << "the drop-down did not open";
  const ui::Image open = x.screenshot(window);
  EXPECT_TRUE(test::inkBounds(open, ui::inset(list, 3), ui::colorLight).empty())
      << "the action label shows through the open drop-down";
  EXPECT_TRUE(test::inkBounds(open, ui::inset(list, 3), ui::Colour{229, 222, 201}).empty())
      << "the play symbol shows through the open drop-down";
  snap("4-drop-down-open");
  x.clickDesign(window, 100, 480);
  EXPECT_TRUE(closesCleanly(10s));
}

// One release folder with stable, a beta channel and stable's next release published ahead
// of its day: the check stages the next release and the sidebar says it is ready; the
// selector offers both channels, and picking beta remembers it for the installation and
// checks beta's manifest, which names no next release, so the line goes.
TEST_F(LauncherWindowJourney, TheSelectorOffersTheChannelsAndTheNextVersionShowsReady) {
  publish();
  publish({"--channel", "beta", "--version", "2.5.0-beta"});
  publish({"--opens", "2099-01-01T12:00:00Z", "--version", "2.5.0"});
  serve();
  installCurrent();
  start();
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Blue, 30s, &seen)) << "not ready, the bar is " << name(seen);
  auto inks = [&](const ui::Rect& box, ui::Colour c) {
    return test::textContrast(x.screenshot(window), clientBox(window, box), c).Ink > 20;
  };
  const ui::Rect nextLine{25, 654, 256, 684};
  EXPECT_TRUE(waitFor(30s, [&] { return inks(nextLine, ui::colorGold); }))
      << "no line saying the next version is ready";
  snap("1-next-version-ready");

  x.clickDesign(window, 100, 480);
  const ui::Rect beta{37, 552, 227, 585};
  EXPECT_TRUE(waitFor(5s, [&] { return inks(beta, ui::colorGold); })) << "no second entry";
  snap("2-channels-offered");
  const size_t before = server->accessLog().size();
  x.clickDesign(window, 100, 565);
  EXPECT_TRUE(waitFor(30s, [&] {
    return server->accessLog().find("/lumenfall/channels/beta/manifest.json", before) !=
           std::string::npos;
  })) << "beta's manifest was not fetched";
  EXPECT_EQ(readFile(install + "/LUM.channel"), "beta\n");
  ASSERT_TRUE(barBecomes(Bar::Blue, 30s, &seen)) << "beta not ready, the bar is " << name(seen);
  EXPECT_TRUE(waitFor(10s, [&] { return !inks(nextLine, ui::colorGold); }))
      << "beta names no next release, yet the line stays";
  snap("3-beta-followed");
  EXPECT_TRUE(closesCleanly(15s));
}

// A check that hangs (the server accepts and never answers): "PRÜFUNG LÄUFT" stands out
// of the busy bar; the button cancels it, and the failed state shows its cause in the
// panel, with every text whole in its box at the smallest, the usual and a large client
// size, and no smaller client area than the smallest; without a game Tab skips the hidden
// offline link.
TEST_F(LauncherWindowJourney, HangingCheckCancelledShowsTheFailureWholeAtEverySize) {
  if (programs_.UnderWine) GTEST_SKIP() << kLooksOnLinux;
  FaultServer hanging(ca);
  env.set("LUM_TEST_BASE_URL",
          "https://127.0.0.1:" + std::to_string(hanging.stallPort()) + "/lumenfall/");
  start();
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Grey, 20s, &seen)) << "not checking, the bar is " << name(seen);
  UIState checking;
  checking.Running = true;
  checking.Phase = phase::Preparing;
  expectLabelStandsOut(checking, "1-checking", Bar::Grey, false);

  x.clickDesign(window, 100, 547);  // "PRÜFUNG LÄUFT" cancels
  ASSERT_TRUE(barBecomes(Bar::Blue, 20s, &seen)) << "not failed, the bar is " << name(seen);
  UIState failed;
  failed.Failed = true;
  failed.Error = "x";
  failed.Status = "x";
  ASSERT_TRUE(waitFor(5s, [&] {
    return test::textContrast(x.screenshot(window), clientBox(window, ui::retryLinkRect), ui::colorGold).Ink > 20;
  })) << "no retry link";
  expectLabelStandsOut(failed, "2-failed", Bar::Blue);

  // Every text of the failed state whole inside its box: where its ink lies (the texts
  // large enough to have fully covered pixels), it keeps clear of the edge it would be cut
  // at (the right edge of a left-aligned text, both of a centred one).
  const std::vector<std::pair<int, int>> sizes = {
      {ui::kMinimumClientWidth, ui::kMinimumClientHeight}, {1280, 720}, {1700, 950}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    ASSERT_TRUE(resizedTo(w, h)) << "the window did not take the size";
    // A new size repaints everything; the footer's right text is there once it has.
    ASSERT_TRUE(waitFor(5s, [&] {
      return !test::inkBounds(x.screenshot(window), clientBox(window, ui::Rect{1000, 692, 1256, 718}),
                              ui::colorLight)
                  .empty();
    }));
    const ui::Image shot = x.screenshot(window);
    snap("3-failed-" + std::to_string(w) + "x" + std::to_string(h));
    int found = 0;
    for (const ui::TextRun& run : ui::windowTexts(ui::PaintInputs{failed, ui::InputState{}, false, true, 0})) {
      const ui::Rect box = clientBox(window, run.Box);
      const ui::Rect ink = test::inkBounds(shot, ui::Rect{box.X0 - 3, box.Y0, box.X1 + 3, box.Y1},
                                           run.TextColour);
      if (ink.empty()) continue;
      ++found;
      if (run.Format & ui::text_format::Center) {
        EXPECT_GT(ink.X0, box.X0) << run.Text << " is cut on the left";
        EXPECT_LT(ink.X1, box.X1) << run.Text << " is cut on the right";
      } else if (run.Format & ui::text_format::Right) {
        EXPECT_GT(ink.X0, box.X0) << run.Text << " is cut on the left";
      } else {
        EXPECT_LT(ink.X1, box.X1) << run.Text << " is cut on the right";
      }
    }
    EXPECT_GE(found, 4) << "too few texts found to judge";
  }
  x.resize(window.Id, 500, 300);
  EXPECT_TRUE(waitFor(5s, [&] {
    const WindowInfo now = x.geometry(window.Id);
    return now.Width == ui::kMinimumClientWidth && now.Height == ui::kMinimumClientHeight;
  })) << "the window became smaller than its smallest legible size";
  window = x.geometry(window.Id);

  // No game installed: Tab goes from the action button round the version selector and the
  // menu button back to it.
  const int line = ringLine(window);
  x.keys(window.Id, {"Tab", "Tab", "Tab"});
  EXPECT_TRUE(waitFor(5s, [&] {
    return outlined(x.screenshot(window), clientBox(window, ui::actionRect), line + 1, kFocusRing);
  })) << "Tab stopped on the hidden offline link";
  snap("4-focus-back-on-the-action");
  EXPECT_TRUE(closesCleanly(10s));
}

// The hover look goes with the pointer when it leaves the window (Windows reports no move
// outside the window), each time it leaves.
TEST_F(LauncherWindowJourney, TheHoverLookLeavesWithThePointer) {
  if (!programs_.UnderWine) GTEST_SKIP() << kWindowsOnly;
  ASSERT_NO_FATAL_FAILURE(startOffered());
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
TEST_F(LauncherWindowJourney, AGrowingWindowRepaintsAllOfIt) {
  if (!programs_.UnderWine) GTEST_SKIP() << kWindowsOnly;
  ASSERT_NO_FATAL_FAILURE(startOffered());
  x.run({"xdotool", "mousemove", "0", "0"});  // no control under the pointer
  const WindowInfo first = window;
  const ui::Image before = x.screenshot(first);
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1500, 850}, {1800, 1000}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    ASSERT_TRUE(resizedTo(w, h)) << "the window did not take the size";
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
TEST_F(LauncherWindowJourney, TheClientAreaKeepsItsLeastSize) {
  if (!programs_.UnderWine) GTEST_SKIP() << kWindowsOnly;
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
TEST_F(LauncherWindowJourney, AtHigherDpiTheWindowGrowsToTheScreenLess48Pixels) {
  if (!programs_.UnderWine) GTEST_SKIP() << kWindowsOnly;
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

}  // namespace
}  // namespace lum::test
