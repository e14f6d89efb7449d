/*
 * Drives one launcher process in a real window and turns what the screen, the files and the
 * process show into answers a test can assert. SetUp prepares the installation folder and the
 * environment that the launcher starts with. A test then calls publish and serve before
 * installCurrent or start, because both need the server or its address. start fills `lum` and
 * `window`, which the later looks, closes and screenshots rely on. Colours come from design
 * rectangles of 1280 x 720 units, scaled to the window's present size.
 */
#include "tests/e2e/journey.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "launcher/ui/sky.h"
#include "tests/integration/game_test_support.h"

namespace lum::test {

using namespace std::chrono_literals;

std::string binary(const std::string& name) {
  const char* dir = std::getenv("LUM_BIN_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + name;
}

namespace {
// A missing or unreadable file counts as 0 bytes, so growing() also sees a file that first appears
// during its span.
uintmax_t sizeOf(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}
}  // namespace

bool growing(const std::string& path, std::chrono::milliseconds span) {
  const uintmax_t before = sizeOf(path);
  std::this_thread::sleep_for(span);
  return sizeOf(path) > before;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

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

// The order matters: red must be tried before bronze, since both are led by red. (200, 60, 50)
// also passes the bronze test, but its green is below blue + 25 and makes it Red; (180, 130, 70)
// has too much green for that and falls through to Bronze.
Bar barOf(const AverageColour& c) {
  if (c.B > c.R + 40) return Bar::Blue;
  if (c.R > c.G + 40 && c.R > c.B + 40 && c.G < c.B + 25) return Bar::Red;
  if (c.R > c.B + 25 && c.G > c.B) return Bar::Bronze;
  if (std::abs(c.R - c.B) < 20 && std::abs(c.G - c.B) < 20) return Bar::Grey;
  return Bar::Other;
}

ui::Rect clientBox(const WindowInfo& w, const ui::Rect& r) {
  // Multiplying before dividing keeps the scale's fraction: at a width of 1920, x = 100 becomes
  // 150, where 1920 / 1280 alone would truncate to 1.
  return ui::Rect{w.Width * r.X0 / 1280, w.Height * r.Y0 / 720, w.Width * r.X1 / 1280,
                  w.Height * r.Y1 / 720};
}

bool outlined(const ui::Image& shot, const ui::Rect& box, int outside, ui::Colour colour) {
  int on = 0, all = 0;
  auto look = [&](int x, int y) {
    // Points outside the screenshot are not counted at all, so they neither help nor hurt the
    // share below.
    if (x < 0 || y < 0 || x >= shot.bounds().X1 || y >= shot.bounds().Y1) return;
    const uint8_t* p = shot.pixel(x, y);
    ++all;
    if (std::abs(p[0] - colour.R) <= 12 && std::abs(p[1] - colour.G) <= 12 &&
        std::abs(p[2] - colour.B) <= 12) {
      ++on;
    }
  };
  // The two pixels at each end of an edge are left out, so the corners do not decide.
  for (int y = box.Y0 + 2; y < box.Y1 - 2; ++y) look(box.X0 - outside, y);
  for (int x = box.X0 + 2; x < box.X1 - 2; ++x) look(x, box.Y0 - outside);
  // Nine tenths of the points must match: a box of 150 x 60 gives 56 + 146 = 202 points and needs
  // 182. With no point inside the screenshot the answer is no.
  return all > 0 && on * 10 >= all * 9;
}

LookDifference lookDifference(const ui::Image& a, const WindowInfo& wa, const ui::Image& b,
                              const WindowInfo& wb) {
  constexpr int kCell = 80;
  LookDifference worst;
  for (int y = 0; y < 720; y += kCell) {
    for (int x = 0; x < 1280; x += kCell) {
      const ui::Rect cell{x, y, x + kCell, y + kCell};
      // A cell that only touches the sky is skipped whole, as the animation would change its
      // average between two screenshots.
      if (!ui::intersect(cell, ui::skyRect).empty()) continue;
      const AverageColour ca = averageDesign(a, wa, cell), cb = averageDesign(b, wb, cell);
      const double d =
          std::max({std::abs(ca.R - cb.R), std::abs(ca.G - cb.G), std::abs(ca.B - cb.B)});
      // Strictly greater: the first of equal cells is kept, and identical screenshots leave an
      // empty Cell with Amount 0.
      if (d > worst.Amount) worst = LookDifference{cell, d};
    }
  }
  return worst;
}

void WindowJourney::SetUp() {
  std::filesystem::create_directories(install);
  std::filesystem::copy_file(programs_.Launcher, install + "/LUM.exe");
  env.set("SDL_AUDIODRIVER", "disk")
      .set("SDL_DISKAUDIOFILE", audio)
      .set("SDL_RENDER_DRIVER", "software")
      .set("LUM_STANDIN_REPORT", report)
      .set("LUM_STANDIN_ACK_DELAY_MS", std::nullopt)
      .set("LUM_STANDIN_NO_ACK", std::nullopt)
      .set("LUM_STANDIN_WINDOW", std::nullopt)
      .set("LUM_STANDIN_RUN_MS", "2500")
      // The player's settings of this test, not of the person running it.
      .set("XDG_CONFIG_HOME", dir / "config")
      .set("LUM_TEST_CA_FILE", programs_.UnderWine ? "Z:" + ca.caFile() : ca.caFile());
  if (programs_.UnderWine) std::filesystem::remove(playerSettingsFile());
}

std::string WindowJourney::playerSettingsFile() const {
  if (!programs_.UnderWine) return dir / "config/lumenfall/settings.txt";
  const char* prefix = std::getenv("WINEPREFIX");
  const passwd* user = ::getpwuid(::getuid());
  return std::string(prefix != nullptr ? prefix : "") + "/drive_c/users/" +
         (user != nullptr ? user->pw_name : "") + "/AppData/Roaming/Lumenfall/settings.txt";
}

void WindowJourney::publish(const std::vector<std::string>& extra) {
  const std::string resources = dir / "resources";
  // The fixed seed gives the same bytes on every call, so a second release has the same resources.
  // Random bytes hardly compress, which keeps the download near 6 MiB for the tests that time or
  // watch it.
  std::mt19937 random(7);
  for (int i = 0; i < 6; ++i) {
    std::string bytes(1 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string folder = resources + "/textures";
    std::filesystem::create_directories(folder);
    writeFile(folder + "/texture-" + std::to_string(i) + ".bin", bytes);
  }
  std::vector<std::string> argv{binary("lum"), "publish", "--exe", programs_.Game,
                                "--resources", resources, "--version", "2.4.0",
                                "--out", served + "/lumenfall"};
  // The extra arguments follow the defaults, so a test's own "--version" comes after the "2.4.0"
  // above.
  argv.insert(argv.end(), extra.begin(), extra.end());
  runCommand(argv, ChildOptions::quiet());
}

void WindowJourney::serve(const std::string& rate) {
  NginxOptions options;
  // nginx applies limit_rate to each request, so parallel requests together may go faster.
  if (!rate.empty()) options.ServerConfig = "    limit_rate " + rate + ";\n";
  server = std::make_unique<NginxServer>(ca, served, options);
  std::string url = server->url("lumenfall/");
  const std::string address = "://127.0.0.1:";
  if (programs_.UnderWine && url.find(address) != std::string::npos) {
    url.replace(url.find(address), address.size(), "://localhost:");
  }
  // The launcher gets the address through its environment, so this must be set before start().
  env.set("LUM_TEST_BASE_URL", url);
}

void WindowJourney::installCurrent() {
  runCommand({binary("lum"), "update", install, "--server", server->url("lumenfall/"),
              "--ca-file", ca.caFile()},
             ChildOptions::quiet());
}

// A failed ASSERT leaves only this function; a caller that must not go on with an unset `window`
// has to check for the failure itself.
void WindowJourney::start() {
  ChildOptions options = ChildOptions::quiet();
  options.WorkingFolder = install;
  std::vector<std::string> argv = programs_.Runner;
  argv.push_back(install + "/LUM.exe");
  lum = std::make_unique<ChildProcess>(argv, options);
  std::optional<std::string> id = x.findWindow("LUM - Lumenfall", 30s);
  ASSERT_TRUE(id) << "no launcher window";
  std::optional<WindowInfo> placed = settled(*id);
  ASSERT_TRUE(placed) << "the launcher window does not stay where it is";
  window = *placed;
}

// Two equal readings 250 ms apart count as settled: X values of 0, 24, 24 end the wait at the
// third reading.
std::optional<WindowInfo> WindowJourney::settled(const std::string& id) {
  WindowInfo last = x.geometry(id);
  const bool still = waitFor(10s, [&] {
    std::this_thread::sleep_for(250ms);
    const WindowInfo now = x.geometry(id);
    const bool same = now.X == last.X && now.Y == last.Y && now.Width == last.Width &&
                      now.Height == last.Height;
    last = now;
    return same;
  });
  if (!still) return std::nullopt;
  return last;
}

Bar WindowJourney::bar() {
  return barOf(averageDesign(x.screenshot(window), window, ui::Rect{100, 560, 190, 568}));
}

bool WindowJourney::barBecomes(Bar want, std::chrono::milliseconds timeout, Bar* seen) {
  Bar last = Bar::Other;
  // The assignment keeps the look of the latest try, so `seen` reports what was there when the
  // wait gave up.
  const bool ok = waitFor(timeout, [&] { return (last = bar()) == want; });
  if (seen != nullptr) *seen = last;
  // What the window showed instead, for the person who reads the failure.
  if (!ok) snap(std::string("not-") + name(want));
  return ok;
}

bool WindowJourney::endsCleanly(std::chrono::milliseconds timeout) {
  if (!waitFor(timeout, [this] { return !lum->running(); })) return false;
  return lum->exitCode() == 0;
}

bool WindowJourney::closeUntil(const std::string& id, std::chrono::milliseconds timeout,
                               const std::function<bool()>& gone) {
  // The same room as every other wait of the journey: each ask below alone may take
  // longer than `timeout` itself on a loaded machine, and a dropped ask needs another.
  const auto end = std::chrono::steady_clock::now() + scaled(timeout) * kWaitRoom;
  // The window is asked at least once, however short the timeout, and a round begun just before
  // the end still gets its full wait.
  do {
    x.requestClose(id);
    if (waitFor(3s, gone)) return true;
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool WindowJourney::closesCleanly(std::chrono::milliseconds timeout) {
  closeUntil(window.Id, timeout, [this] { return !lum->running(); });
  // The result of closeUntil is not needed: a launcher still running fails here, and so does one
  // that ended with another exit code than 0.
  return endsCleanly(0ms);
}

void WindowJourney::snap(const std::string& name, std::optional<WindowInfo> area) {
  // The test's names form the folder, so this works only while a test runs.
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  const char* chosen = std::getenv("LUM_SCREENSHOT_DIR");
  const std::filesystem::path folder =
      (chosen != nullptr && *chosen != '\0' ? std::filesystem::path(chosen)
                                             : std::filesystem::path(binary("")) / ".." / "e2e-screenshots") /
      test->test_suite_name() / test->name();
  // The first screenshot of a test clears what an earlier run left.
  if (!snapped_) std::filesystem::remove_all(folder);
  snapped_ = true;
  std::filesystem::create_directories(folder);
  x.saveScreenshot(area.value_or(window), (folder / (name + ".png")).string());
}

}  // namespace lum::test
