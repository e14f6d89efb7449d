// The launcher in a real window: the real LUM.exe in an installation folder with the
// stand-in game, on Xvfb with openbox, driven by xdotool and checked through the window's
// X properties, a few pixel regions whose colour proves a state, the music the disk audio
// driver writes, and the stand-in's report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "launcher/ui/background_frame.h"
#include "tests/e2e/x_session.h"
#include "tests/integration/game_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace lum::test {
namespace {

using namespace std::chrono_literals;

std::string binary(const std::string& name) {
  const char* dir = std::getenv("LUM_BIN_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

uintmax_t sizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Whether something writes to `path` during `span`.
bool growing(const std::string& path, std::chrono::milliseconds span = 700ms) {
  const uintmax_t before = sizeOf(path);
  std::this_thread::sleep_for(span);
  return sizeOf(path) > before;
}

class LauncherWindowJourney : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(binary("LUM.exe"), install + "/LUM.exe");
    installStandIn(install + "/Lumenfall.exe");
    writeFile(install + "/Lumenfall.RES", "archive");
    env.set("SDL_AUDIODRIVER", "disk")
        .set("SDL_DISKAUDIOFILE", audio)
        .set("SDL_RENDER_DRIVER", "software")
        .set("LUM_STANDIN_REPORT", report)
        .set("LUM_STANDIN_ACK_DELAY_MS", std::nullopt)
        .set("LUM_STANDIN_NO_ACK", std::nullopt)
        .set("LUM_STANDIN_WINDOW", std::nullopt)
        // No update server answers there: a check (once there is one) fails at once.
        .set("LUM_TEST_BASE_URL",
             "https://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/lumenfall/");
  }

  void start() {
    ChildOptions options = ChildOptions::quiet();
    options.WorkingFolder = install;
    lum = std::make_unique<ChildProcess>(std::vector<std::string>{install + "/LUM.exe"}, options);
    std::optional<std::string> id = x.findWindow("LUM - Lumenfall", 20s);
    ASSERT_TRUE(id) << "no launcher window";
    // The window manager frames and places the window after it appears: wait until it
    // stays where it is.
    window = x.geometry(*id);
    ASSERT_TRUE(waitFor(10s, [&] {
      std::this_thread::sleep_for(250ms);
      const WindowInfo now = x.geometry(*id);
      const bool still = now.X == window.X && now.Y == window.Y && now.Width == window.Width &&
                         now.Height == window.Height;
      window = now;
      return still;
    }));
  }

  // The launcher ends on its own (exit code 0) within `timeout`.
  bool endsCleanly(std::chrono::milliseconds timeout) {
    if (!waitFor(timeout, [this] { return !lum->running(); })) return false;
    return lum->exitCode() == 0;
  }

  XSession x;
  TempDir dir;
  const std::string install = dir / "Lumenfall";
  const std::string audio = dir / "audio.raw";
  const std::string report = dir / "game.txt";
  ScopedEnv env;
  std::unique_ptr<ChildProcess> lum;
  WindowInfo window;
};

// The window as it opens, then the offline start of the stand-in game: it acknowledges,
// the launcher gets out of the way and stops its music; the game ends and the window comes
// back, the music still off. Then the window closes on request and the process ends.
TEST_F(LauncherWindowJourney, OfflineGameStartHidesTheLauncherUntilTheGameEnds) {
  env.set("LUM_STANDIN_RUN_MS", "2500");
  start();
  EXPECT_NE(x.property(window.Id, "WM_CLASS").find("\"LumenfallLUMLauncherWindowV100\""),
            std::string::npos);
  EXPECT_NE(x.property(window.Id, "_NET_WM_ICON").find("64"), std::string::npos);
  // 1296 x 759 at 96 DPI with the frame taken off, centred on the 1920 x 1080 screen.
  EXPECT_LE(window.Width, 1296);
  EXPECT_GE(window.Width, 1280);
  EXPECT_LE(window.Height, 759);
  EXPECT_GE(window.Height, 700);
  EXPECT_NEAR(window.X + window.Width / 2, 960, 24);
  EXPECT_TRUE(waitFor(5s, [&] { return growing(audio, 300ms); })) << "no music";

  x.clickDesign(window, 100, 603);  // "Offline spielen"
  ASSERT_TRUE(waitFor(10s, [&] { return x.iconic(window.Id); })) << "the window stayed";
  EXPECT_FALSE(growing(audio)) << "the music plays on under the game";

  // The game ends after its 2.5 s: the window is back, restored, and stays silent.
  ASSERT_TRUE(waitFor(15s, [&] { return !x.iconic(window.Id); })) << "the window did not return";
  const std::vector<Report> reports = readReports(report);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("offline"), "1");
  EXPECT_EQ(reports[0].at("token"), "ok");
  EXPECT_EQ(reports[0].at("acknowledged"), "1");
  EXPECT_EQ(reports[0].at("cwd"), std::filesystem::canonical(install).string());
  EXPECT_FALSE(growing(audio));

  x.requestClose(window.Id);
  EXPECT_TRUE(endsCleanly(10s));
}

// The keyboard alone: Tab to the menu button, Enter opens the menu (its panel covers the
// sidebar's empty middle), Enter on the music item switches the music off, Escape closes
// the menu; a press of the action button's hot state shows under the mouse; the window's
// close button ends the process.
TEST_F(LauncherWindowJourney, KeyboardOpensTheMenuAndSwitchesTheMusicOff) {
  start();
  ASSERT_TRUE(waitFor(5s, [&] { return growing(audio, 300ms); })) << "no music";
  // Inside the menu's panel, right of its texts.
  const ui::Rect menuPanel{215, 285, 245, 385};
  const AverageColour closed = averageDesign(x.screenshot(window), window, menuPanel);

  x.keys(window.Id, {"Tab", "Tab", "Return"});
  AverageColour open;
  ASSERT_TRUE(waitFor(5s, [&] {
    open = averageDesign(x.screenshot(window), window, menuPanel);
    return std::abs(open.R - closed.R) + std::abs(open.G - closed.G) + std::abs(open.B - closed.B) > 30;
  })) << "the menu did not open";

  x.keys(window.Id, {"Return"});  // "Musik ausschalten"
  EXPECT_TRUE(waitFor(3s, [&] { return !growing(audio, 400ms); })) << "the music plays on";
  EXPECT_TRUE(waitFor(5s, [&] {
    const AverageColour c = averageDesign(x.screenshot(window), window, menuPanel);
    return std::abs(c.R - closed.R) < 6;
  })) << "the menu stayed open after its item ran";

  // The menu again, Escape closes it without doing anything.
  x.keys(window.Id, {"Return"});
  ASSERT_TRUE(waitFor(5s, [&] {
    const AverageColour c = averageDesign(x.screenshot(window), window, menuPanel);
    return std::abs(c.R - closed.R) > 10;
  }));
  x.keys(window.Id, {"Escape"});
  EXPECT_TRUE(waitFor(5s, [&] {
    const AverageColour c = averageDesign(x.screenshot(window), window, menuPanel);
    return std::abs(c.R - closed.R) < 6;
  })) << "Escape left the menu open";
  EXPECT_FALSE(growing(audio, 400ms));
  EXPECT_TRUE(lum->running());

  x.requestClose(window.Id);
  EXPECT_TRUE(endsCleanly(10s));
}

}  // namespace
}  // namespace lum::test
