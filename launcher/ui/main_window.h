// The launcher's one window: its creation (size from the display's DPI, clamped to the
// screen and centred, title, icon, class name), the window procedure that dispatches every
// event (input first, then painting, the timers, the private messages and the close
// sequence), hiding while the game runs, and the message loop.
//
// Main thread only: the window and all of its state live there without locks. Workers
// reach it only by posting (postWindowMessage), never by calling in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "errors/result.h"
#include "launcher/ui/canvas.h"
#include "launcher/ui/input.h"
#include "launcher/ui/paint.h"
#include "launcher/ui/window_hooks.h"
#include "platform/text.h"
#include "platform/window_system.h"

namespace lum::ui {

inline constexpr const char* windowTitle = "LUM - Lumenfall";
inline constexpr const char* windowClassName = "LumenfallLUMLauncherWindowV100";
inline constexpr const char* trayTip = "Lumenfall läuft – Launcher öffnen";

struct WindowGeometry {
  int X = 0, Y = 0, Width = 0, Height = 0;
  bool operator==(const WindowGeometry&) const = default;
};

// 1296 x 759 at 96 DPI, scaled by a DPI of 96 or more, then at most the screen less 48
// pixels on each axis, centred on the screen. A DPI below 96 (0: unknown) keeps the base.
WindowGeometry mainWindowGeometry(int dpi, int screenWidth, int screenHeight);

// The smallest client area at which every text stays legible (the smallest texts at 9
// pixels): three quarters of the design space, or the screen less 48 pixels where that is
// smaller. Only Width and Height are set.
inline constexpr int kMinimumClientWidth = 960;
inline constexpr int kMinimumClientHeight = 540;
WindowGeometry minimumClientSize(int screenWidth, int screenHeight);

// The built-in fonts by face: "Segoe UI" and "Segoe UI Semibold" are not on every system,
// so the launcher carries its own stand-ins.
std::map<std::string, std::span<const unsigned char>> launcherFontFiles();

// The window procedure and the window's state.
class LauncherWindow {
 public:
  LauncherWindow(platform::MainWindow& window, platform::FontSource& fonts,
                 std::map<std::string, std::span<const unsigned char>> fontFiles,
                 WindowHooks hooks);

  // Every event of the loop comes here.
  void handle(const platform::WindowEvent& event);

  // Hiding while the game runs: the window goes to the notification area, or is
  // minimised where there is none (or the shell refuses the icon); restoring brings it
  // back as it was, maximised or not, and takes the icon away.
  void hideToTray();
  void restoreFromTray();
  // A second start of the launcher asked for this window: shown, restored, raised.
  void comeToFront();
  void removeTray();

  const InputState& input() const { return input_; }
  bool hiddenToTray() const { return hiddenToTray_; }
  int activationRetries() const { return activationRetries_; }
  WindowPainter& painter() { return painter_; }

 private:
  void close(uint64_t wParam);
  void destroyWindow();
  void paint();
  void posted(uint32_t message, uint64_t wParam);
  void checkAfterGame();
  // A pause ends with the run it was made in.
  void endPauseWithItsRun();
  bool finishActivation();
  void activationTimer();

  platform::MainWindow& window_;
  WindowHooks hooks_;
  WindowPainter painter_;
  InputState input_;
  Canvas canvas_;
  std::function<void()> toggleMusic_;
  int activationRetries_ = 0;
  bool frameTimerRunning_ = false;
  std::optional<bool> playable_;  // localPlayable, until the next run or game end
  bool trayIconAdded_ = false;
  bool hiddenToTray_ = false;
  bool restoreMaximized_ = false;
};

// Creates the window through `system` and keeps it for messageLoop: decodes the art (an
// image that does not decode fails here, before any window exists), sizes and shows the
// window with its frame timer, and registers the message poster (from then on the window
// exists for everybody else). `system` and `fonts` must outlive the loop.
Result<void> createMainWindow(platform::WindowSystem& system, platform::FontSource& fonts,
                              WindowHooks hooks);

// Runs the window's events until it is destroyed; then nobody can post to it any more.
void messageLoop();

// The window, for the self-update's activation step; nullptr before createMainWindow.
platform::MainWindow* launcherMainWindow();

}  // namespace lum::ui
