// The fixture of a player's journey in a real window: an installation folder with a
// launcher program, a release with a game published by `lum publish` and served by nginx
// on 127.0.0.1, an X display with a window manager, and the looks the tests read from
// screenshots. The launcher and the game are given by the test: the Linux build's, or the
// Windows build's run through Wine.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/ui/canvas.h"
#include "tests/e2e/x_session.h"
#include "tests/support/child_process.h"
#include "tests/support/nginx_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace lum::test {

// A program of the Linux build (LUM_BIN_DIR).
std::string binary(const std::string& name);

// Whether something writes to `path` during `span`.
bool growing(const std::string& path, std::chrono::milliseconds span = std::chrono::milliseconds(700));

// How often `what` occurs in `text`.
size_t count(const std::string& text, const std::string& what);

// The look of the action button's bar, from the average colour of a strip below its label.
enum class Bar { Blue, Bronze, Red, Grey, Other };
const char* name(Bar b);
Bar barOf(const AverageColour& c);

// A design rectangle in client pixels, scaled per axis as the window paints it.
ui::Rect clientBox(const WindowInfo& w, const ui::Rect& r);

// Whether a line of `colour` runs along the left and the top edge of `box`, `outside`
// pixels out from it: the outline the window draws round a control.
bool outlined(const ui::Image& shot, const ui::Rect& box, int outside, ui::Colour colour);

// Where two screenshots of the window, taken at different sizes, differ most: the design
// cell of 80 x 80 units (outside the animated sky) whose average colour differs by the
// largest amount in one channel. A window that shows the same frame at both sizes differs
// by its resampling alone; one that kept an old frame somewhere differs by far more there.
struct LookDifference {
  ui::Rect Cell;
  double Amount = 0;
};
LookDifference lookDifference(const ui::Image& a, const WindowInfo& wa, const ui::Image& b,
                              const WindowInfo& wb);

// The programs of a journey: the launcher and the game to publish, and what starts a
// program of theirs (nothing for a native one, Wine for a Windows one).
struct JourneyPrograms {
  std::string Launcher;
  std::string Game;
  std::vector<std::string> Runner;
  // Windows programs under Wine: they get the CA file as a Z: path and the server by the
  // name "localhost" (Wine's TLS takes a certificate's name more readily than its address).
  bool UnderWine = false;
};

class WindowJourney : public testing::Test {
 protected:
  explicit WindowJourney(JourneyPrograms programs) : programs_(std::move(programs)) {}
  void SetUp() override;

  // Where the launcher keeps the player's settings: below this test's XDG_CONFIG_HOME for
  // the Linux build; under Wine, which sets APPDATA itself, in the profile of the Wine
  // prefix that every journey of a run shares (SetUp removes the file, so each starts with
  // the defaults).
  std::string playerSettingsFile() const;

  // Publishes the game with 6 MiB of resources into the served folder.
  void publish(const std::vector<std::string>& extra = {});
  // nginx over the served folder, at `rate` per connection ("" for no limit).
  void serve(const std::string& rate = "");
  // Brings the installation up to the published release without the window.
  void installCurrent();
  // Starts the installation's launcher and waits until its window stays where it is.
  void start();
  // The geometry of window `id` once the window manager has framed and placed it (it
  // stays where it is for a moment); nothing when it keeps moving.
  std::optional<WindowInfo> settled(const std::string& id);

  Bar bar();
  // Waits until the action button shows `want`; the last look when it does not.
  bool barBecomes(Bar want, std::chrono::milliseconds timeout, Bar* seen = nullptr);
  // The launcher ends on its own (exit code 0) within `timeout`.
  bool endsCleanly(std::chrono::milliseconds timeout);
  // Asks the window `id` to close until `gone` holds or `timeout` passed. A window that
  // has only just been mapped or restored may not have the focus yet, and then the window
  // manager drops the Alt+F4; asking an idle launcher again changes nothing else.
  bool closeUntil(const std::string& id, std::chrono::milliseconds timeout,
                  const std::function<bool()>& gone);
  bool closesCleanly(std::chrono::milliseconds timeout);
  // Saves what the launcher's window (or `area`) shows now as NAME.png in this test's
  // folder of screenshots, for a person to look at: LUM_SCREENSHOT_DIR/SUITE/TEST when
  // set, otherwise e2e-screenshots/SUITE/TEST beside the binaries.
  void snap(const std::string& name, std::optional<WindowInfo> area = std::nullopt);

  const JourneyPrograms programs_;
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
  bool snapped_ = false;
};

}  // namespace lum::test
