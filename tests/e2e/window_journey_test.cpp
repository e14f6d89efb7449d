// A player's journey in a real window: the real LUM.exe in an installation folder, a
// release published with `lum publish` and served by nginx on 127.0.0.1, the stand-in
// game, on Xvfb with openbox, driven by xdotool. The tests look at what a player would
// see where a region's colour proves it (the action button's bar: blue to play, bronze
// for an offer, red to cancel a transfer), at the window's X properties, at the files of
// the installation, at the server's access log, at the music the disk audio driver writes
// and at the stand-in game's report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "tests/e2e/x_session.h"
#include "tests/integration/game_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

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

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The look of the action button's bar, from the average colour of a strip below its label.
enum class Bar { Blue, Bronze, Red, Grey, Other };

const char* name(Bar b) {
  switch (b) {
    case Bar::Blue: return "blue";
    case Bar::Bronze: return "bronze";
    case Bar::Red: return "red";
    case Bar::Grey: return "grey";
    case Bar::Other: return "other";
  }
  return "?";
}

Bar barOf(const AverageColour& c) {
  if (c.B > c.R + 40) return Bar::Blue;
  if (c.R > c.G + 40 && c.R > c.B + 40 && c.G < c.B + 25) return Bar::Red;
  if (c.R > c.B + 25 && c.G > c.B) return Bar::Bronze;
  if (std::abs(c.R - c.B) < 20 && std::abs(c.G - c.B) < 20) return Bar::Grey;
  return Bar::Other;
}

class LauncherWindowJourney : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(binary("LUM.exe"), install + "/LUM.exe");
    env.set("SDL_AUDIODRIVER", "disk")
        .set("SDL_DISKAUDIOFILE", audio)
        .set("SDL_RENDER_DRIVER", "software")
        .set("LUM_STANDIN_REPORT", report)
        .set("LUM_STANDIN_ACK_DELAY_MS", std::nullopt)
        .set("LUM_STANDIN_NO_ACK", std::nullopt)
        .set("LUM_STANDIN_WINDOW", std::nullopt)
        .set("LUM_STANDIN_RUN_MS", "2500")
        .set("LUM_TEST_CA_FILE", ca.caFile());
  }

  // Publishes the stand-in game with 6 MiB of resources into the served folder.
  void publish(const std::vector<std::string>& extra = {}) {
    const std::string resources = dir / "resources";
    std::mt19937 random(7);
    for (int i = 0; i < 6; ++i) {
      std::string bytes(1 << 20, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      const std::string folder = resources + "/textures";
      std::filesystem::create_directories(folder);
      writeFile(folder + "/texture-" + std::to_string(i) + ".bin", bytes);
    }
    std::vector<std::string> argv{binary("lum"), "publish", "--exe", standInGame(),
                                  "--resources", resources, "--version", "2.4.0",
                                  "--out", served + "/lumenfall"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    runCommand(argv, ChildOptions::quiet());
  }

  // nginx over the served folder, at `rate` per connection ("" for no limit).
  void serve(const std::string& rate = "") {
    NginxOptions options;
    if (!rate.empty()) options.ServerConfig = "    limit_rate " + rate + ";\n";
    server = std::make_unique<NginxServer>(ca, served, options);
    env.set("LUM_TEST_BASE_URL", server->url("lumenfall/"));
  }

  // Brings the installation up to the published release without the window.
  void installCurrent() {
    runCommand({binary("lum"), "update", install, "--server", server->url("lumenfall/"),
                "--ca-file", ca.caFile()},
               ChildOptions::quiet());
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

  Bar bar() {
    return barOf(averageDesign(x.screenshot(window), window, ui::Rect{100, 560, 190, 568}));
  }

  // Waits until the action button shows `want`; the last look when it does not.
  bool barBecomes(Bar want, std::chrono::milliseconds timeout, Bar* seen = nullptr) {
    Bar last = Bar::Other;
    const bool ok = waitFor(timeout, [&] { return (last = bar()) == want; });
    if (seen != nullptr) *seen = last;
    return ok;
  }

  // The launcher ends on its own (exit code 0) within `timeout`.
  bool endsCleanly(std::chrono::milliseconds timeout) {
    if (!waitFor(timeout, [this] { return !lum->running(); })) return false;
    return lum->exitCode() == 0;
  }

  // Asks the window `id` to close until `gone` holds or `timeout` passed. A window that
  // has only just been mapped or restored may not have the focus yet, and then the window
  // manager drops the Alt+F4; asking an idle launcher again changes nothing else.
  template <typename Gone>
  bool closeUntil(const std::string& id, std::chrono::milliseconds timeout, Gone&& gone) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      x.requestClose(id);
      if (waitFor(3s, gone)) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  bool closesCleanly(std::chrono::milliseconds timeout) {
    closeUntil(window.Id, timeout, [this] { return !lum->running(); });
    return endsCleanly(0ms);
  }

  XSession x;
  TestCA ca;
  TempDir dir;
  const std::string install = dir / "Lumenfall";
  const std::string served = dir / "served";
  const std::string audio = dir / "audio.raw";
  const std::string report = dir / "game.txt";
  ScopedEnv env;
  std::unique_ptr<NginxServer> server;
  std::unique_ptr<ChildProcess> lum;
  WindowInfo window;
};

// An installation without the game: the window opens with its class, icon and size, the
// music plays, the automatic check offers the update; a click on "UPDATE" installs it from
// a slow server with the progress on screen (the red cancel bar); then "SPIELEN" starts the
// game, which acknowledges: the window gets out of the way and the music stops; when the
// game ends the window comes back and an automatic check runs.
TEST_F(LauncherWindowJourney, UpdateOfferInstallsThenThePlayedGameBringsTheWindowBack) {
  publish();
  serve("2m");
  start();
  EXPECT_NE(x.property(window.Id, "WM_CLASS").find("\"LumenfallLUMLauncherWindowV100\""),
            std::string::npos);
  EXPECT_NE(x.property(window.Id, "_NET_WM_ICON").find("64"), std::string::npos);
  // 1296 x 759 at 96 DPI less the frame, centred on the 1920 x 1080 screen.
  EXPECT_LE(window.Width, 1296);
  EXPECT_GE(window.Width, 1280);
  EXPECT_LE(window.Height, 759);
  EXPECT_GE(window.Height, 700);
  EXPECT_NEAR(window.X + window.Width / 2, 960, 24);
  EXPECT_TRUE(waitFor(5s, [&] { return growing(audio, 300ms); })) << "no music";

  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Bronze, 20s, &seen)) << "no update offer, the bar is " << name(seen);
  x.clickDesign(window, 100, 547);  // "UPDATE"
  ASSERT_TRUE(barBecomes(Bar::Red, 10s, &seen)) << "no transfer, the bar is " << name(seen);
  // The progress panel's bar fills with the bronze sprite from the left as bytes arrive.
  EXPECT_TRUE(waitFor(20s, [&] {
    return barOf(averageDesign(x.screenshot(window), window, ui::Rect{36, 349, 56, 357})) ==
           Bar::Bronze;
  })) << "the progress bar did not fill";
  ASSERT_TRUE(barBecomes(Bar::Blue, 40s, &seen)) << "not finished, the bar is " << name(seen);
  EXPECT_TRUE(std::filesystem::exists(install + "/Lumenfall.exe"));
  EXPECT_TRUE(std::filesystem::exists(install + "/Lumenfall.RES"));
  const size_t manifestsBefore = count(server->accessLog(), "manifest.json");

  x.clickDesign(window, 100, 547);  // "SPIELEN"
  ASSERT_TRUE(waitFor(10s, [&] { return x.iconic(window.Id); })) << "the window stayed";
  EXPECT_FALSE(growing(audio)) << "the music plays on under the game";
  ASSERT_TRUE(waitFor(15s, [&] { return !x.iconic(window.Id); })) << "the window did not return";
  const std::vector<Report> reports = readReports(report);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("offline"), "0");
  EXPECT_EQ(reports[0].at("token"), "ok");
  EXPECT_EQ(reports[0].at("acknowledged"), "1");
  EXPECT_TRUE(waitFor(10s, [&] {
    return count(server->accessLog(), "manifest.json") > manifestsBefore;
  })) << "no automatic check after the game";
  EXPECT_TRUE(barBecomes(Bar::Blue, 10s));
  EXPECT_FALSE(growing(audio)) << "the music came back on its own";

  EXPECT_TRUE(closesCleanly(10s));
}

// Closing the window during a download cancels it: the window stays until the worker has
// stopped, a second close in between changes nothing, and nothing of the release is
// installed.
TEST_F(LauncherWindowJourney, ClosingDuringADownloadCancelsItAndEndsWhenTheWorkerStops) {
  publish();
  serve("200k");
  start();
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Bronze, 20s, &seen)) << "no update offer, the bar is " << name(seen);
  x.clickDesign(window, 100, 547);
  ASSERT_TRUE(barBecomes(Bar::Red, 10s, &seen)) << "no transfer, the bar is " << name(seen);
  x.requestClose(window.Id);
  x.requestClose(window.Id);
  EXPECT_TRUE(endsCleanly(15s));
  EXPECT_FALSE(std::filesystem::exists(install + "/Lumenfall.exe"));
  EXPECT_FALSE(std::filesystem::exists(install + "/Lumenfall.RES"));
}

// The manifest names a newer launcher: "Launcher aktualisieren" downloads it, the helper
// exchanges LUM.exe once this launcher has ended, the new launcher's window appears and
// confirms, and the self-update folder goes.
TEST_F(LauncherWindowJourney, SelfUpdateExchangesTheLauncherAndTheNewWindowConfirms) {
  const std::string newLauncher = dir / "LUM-new.exe";
  std::filesystem::copy_file(binary("LUM.exe"), newLauncher);
  {
    std::ofstream out(newLauncher, std::ios::app | std::ios::binary);
    out << "\nanother build of the launcher\n";
  }
  publish({"--launcher", newLauncher, "--launcher-version", "1.0.14"});
  serve();
  start();
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Bronze, 20s, &seen)) << "no launcher offer, the bar is " << name(seen);
  x.clickDesign(window, 100, 547);  // "Launcher aktualisieren"
  EXPECT_TRUE(endsCleanly(20s)) << "the old launcher did not make way";
  EXPECT_TRUE(waitFor(30s, [&] {
    return readFile(install + "/LUM.exe") == readFile(newLauncher) &&
           !std::filesystem::exists(install + "/Update.tmp/lum-self");
  })) << "no exchange, or the new launcher did not confirm";
  std::optional<std::string> next = x.findWindow("LUM - Lumenfall", 10s);
  ASSERT_TRUE(next) << "no window of the new launcher";
  EXPECT_TRUE(closeUntil(*next, 15s, [&] { return !x.findWindow("LUM - Lumenfall", 0ms); }))
      << "the new launcher's window did not close";
}

// The keyboard alone, on a current installation: Tab to the menu button, Enter opens the
// menu (its panel covers the sidebar's middle), Enter on the music item switches the music
// off and closes the menu; Enter opens it again, Tab moves to "Auf Updates prüfen", Enter
// starts a check; Escape closes an open menu; Alt+F4 ends the launcher.
TEST_F(LauncherWindowJourney, KeyboardRunsTheMenuMusicOffAndAnUpdateCheck) {
  publish();
  serve();
  installCurrent();
  start();
  ASSERT_TRUE(waitFor(5s, [&] { return growing(audio, 300ms); })) << "no music";
  Bar seen;
  ASSERT_TRUE(barBecomes(Bar::Blue, 20s, &seen)) << "not ready, the bar is " << name(seen);
  const ui::Rect menuPanel{215, 285, 245, 385};  // inside the menu's panel, right of its texts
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

}  // namespace
}  // namespace lum::test
