#include "launcher/ui/main_window.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "launcher/assets/embedded.h"
#include "errors/error.h"
#include "launcher/status/process_state.h"
#include "launcher/ui/art.h"
#include "launcher/ui/background_music.h"
#include "launcher/ui/png.h"

namespace lum::ui {

namespace {

using namespace std::chrono_literals;
using Kind = platform::WindowEvent::Kind;

constexpr auto kFrameInterval = 40ms;
constexpr auto kActivationDelay = 150ms;
constexpr int kActivationRetries = 4;

// The events the notification-area icon reports in the low word of its callback, with
// the values the Windows shell sends (mouse messages and the version-4 selections).
namespace tray_event {
constexpr uint64_t LeftButtonUp = 0x0202;        // WM_LBUTTONUP
constexpr uint64_t LeftButtonDoubleClick = 0x0203;  // WM_LBUTTONDBLCLK
constexpr uint64_t RightButtonUp = 0x0205;       // WM_RBUTTONUP
constexpr uint64_t Select = 0x0400;              // NIN_SELECT
constexpr uint64_t KeySelect = 0x0401;           // NIN_KEYSELECT
constexpr uint64_t Mask = 0xFFFF;
}  // namespace tray_event

// A click, a double click, a right click or a selection by keyboard brings the window back.
bool restoresFromTray(uint64_t event) {
  switch (event & tray_event::Mask) {
    case tray_event::LeftButtonUp:
    case tray_event::LeftButtonDoubleClick:
    case tray_event::RightButtonUp:
    case tray_event::Select:
    case tray_event::KeySelect:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Multiplies before dividing so that fractions of a scale step survive. At 144 DPI on a 1920 x
// 1080 screen the scaled size is 1944 x 1138, the limits cut it to 1872 x 1032, and centring puts
// it at (24, 24).
WindowGeometry mainWindowGeometry(int dpi, int screenWidth, int screenHeight) {
  int width = 1296, height = 759;
  if (dpi >= 96) {
    width = dpi * 1296 / 96;
    height = dpi * 759 / 96;
  }
  width = std::min(screenWidth - 48, width);
  height = std::min(screenHeight - 48, height);
  return WindowGeometry{screenWidth / 2 - width / 2, screenHeight / 2 - height / 2, width, height};
}

WindowGeometry minimumClientSize(int screenWidth, int screenHeight) {
  int width = kMinimumClientWidth, height = kMinimumClientHeight;
  if (screenWidth > 0) width = std::min(width, screenWidth - 48);
  if (screenHeight > 0) height = std::min(height, screenHeight - 48);
  return WindowGeometry{0, 0, std::max(1, width), std::max(1, height)};
}

std::map<std::string, std::span<const unsigned char>> launcherFontFiles() {
  return {{std::string(faceRegular), assets::embeddedFile("fonts/NotoSans-Regular.ttf")},
          {std::string(faceSemibold), assets::embeddedFile("fonts/OpenSans-Semibold.ttf")}};
}

LauncherWindow::LauncherWindow(platform::MainWindow& window, platform::FontSource& fonts,
                               std::map<std::string, std::span<const unsigned char>> fontFiles,
                               WindowHooks hooks)
    : window_(window), hooks_(std::move(hooks)), painter_(fonts, std::move(fontFiles)) {
  // Kept as a member because each InputContext only refers to it. It captures this, so the object
  // must stay at one address.
  toggleMusic_ = [this] { toggleMusic([this] { window_.requestRepaint(); }); };
}

void LauncherWindow::handle(const platform::WindowEvent& e) {
  InputContext context{input_, window_, hooks_, toggleMusic_};
  if (launcherInput(context, e)) return;
  switch (e.Type) {
    case Kind::Paint:
      paint();
      break;
    case Kind::CloseRequest:
      close(0);
      break;
    case Kind::FrameTick:
      if (window_.visible() && !window_.minimised()) {
        window_.requestRepaint();
      } else {
        // Nothing to animate where nobody sees it: the ticks stop, and the next paint (the
        // window shown or restored) starts them again.
        window_.stopFrameTimer();
        frameTimerRunning_ = false;
      }
      break;
    case Kind::ActivationTimer:
      activationTimer();
      break;
    case Kind::Posted:
      posted(e.Message, e.WParam);
      break;
    case Kind::FrontRequest:
      comeToFront();
      break;
    default:
      break;
  }
}

void LauncherWindow::posted(uint32_t message, uint64_t wParam) {
  switch (static_cast<WindowMessage>(message)) {
    case WindowMessage::StatusChanged:
      playable_.reset();
      endPauseWithItsRun();
      checkAfterGame();
      window_.requestRepaint();
      break;
    case WindowMessage::GameEnded:
      playable_.reset();
      restoreFromTray();
      checkAfterGame();
      break;
    case WindowMessage::GameStarted:
      hideToTray();
      break;
    case WindowMessage::TrayNotify:
      // The event travels in the low word of wParam (there is no second parameter).
      if (restoresFromTray(wParam)) restoreFromTray();
      break;
    case WindowMessage::FinishActivation:
      activationRetries_ = kActivationRetries;
      if (!finishActivation()) window_.startActivationTimer(kActivationDelay);
      break;
    case WindowMessage::MusicReady:
      musicReady();
      break;
    case WindowMessage::Close:
      close(wParam);
      break;
  }
}

void LauncherWindow::endPauseWithItsRun() {
  if (!hooks_.PauseDownloads || !hooks_.Snapshot) return;
  const UIState s = hooks_.Snapshot();
  // The next run starts with its downloads going (and the check owed after a game, which
  // may start right below, too).
  if (!s.Running && s.Paused) hooks_.PauseDownloads(false);
}

void LauncherWindow::checkAfterGame() {
  if (hooks_.LauncherCheckAfterGame) hooks_.LauncherCheckAfterGame();
}

bool LauncherWindow::finishActivation() {
  // Without a self-update in this build there is nothing to finish.
  return !hooks_.FinishLauncherUpdateActivation || hooks_.FinishLauncherUpdateActivation();
}

// Each firing is one of the four retries after the first attempt: five attempts in all.
void LauncherWindow::activationTimer() {
  // Stopping first makes each start good for one firing; the timer is armed again only when the
  // attempt fails and retries remain.
  window_.stopActivationTimer();
  if (activationRetries_ <= 0) return;
  --activationRetries_;
  if (finishActivation()) return;
  if (activationRetries_ > 0) window_.startActivationTimer(kActivationDelay);
}

void LauncherWindow::close(uint64_t wParam) {
  const UIState s = hooks_.Snapshot ? hooks_.Snapshot() : UIState{};
  if (s.Running && wParam == 0) {
    uint32_t open = 0;
    // Only the close that moves the flag from 0 to 1 cancels the work and starts a waiter, so
    // repeated clicks on the close button do not pile up waiters.
    if (!launcherClosing.compare_exchange_strong(open, 1)) return;  // already waiting
    if (hooks_.CancelLauncherWork) hooks_.CancelLauncherWork();
    // The waiter gets its own copies of the hooks, so it never touches this object from another
    // thread.
    auto snapshotOf = hooks_.Snapshot;
    auto post = hooks_.Post;
    auto wait = [snapshotOf, post] {
      while (snapshotOf().Running) std::this_thread::sleep_for(20ms);
      if (post) post(WindowMessage::Close, 1);
    };
    if (hooks_.StartWorker) {
      hooks_.StartWorker(wait);
    } else {
      startDetachedWorker(wait);
    }
    return;
  }
  destroyWindow();
}

void LauncherWindow::destroyWindow() {
  // A close that found no running work has not set the flag yet. The timers are stopped while the
  // window still exists.
  launcherClosing.exchange(1);
  removeTray();
  stopMusic();
  window_.stopFrameTimer();
  window_.stopActivationTimer();
  window_.destroy();
}

void LauncherWindow::paint() {
  if (!frameTimerRunning_) {
    window_.startFrameTimer(kFrameInterval);
    frameTimerRunning_ = true;
  }
  const int w = window_.clientWidth(), h = window_.clientHeight();
  if (w < 1 || h < 1) return;
  if (canvas_.width() != w || canvas_.height() != h) canvas_ = Canvas(w, h);
  const UIState state = hooks_.Snapshot ? hooks_.Snapshot() : UIState{};
  // The installation changes only with a run or the game: asked again after each.
  if (!playable_) playable_ = hooks_.LocalPlayable && hooks_.LocalPlayable();
  const bool playable = *playable_;
  input_.OfflineLinkShown = playable && !transferring(state.Running, state.Phase);
  input_.RetryLinkShown = state.Failed;
  const MenuFacts menu = menuFacts(hooks_, state);
  input_.MenuTopShown = menuTop(menu);
  input_.VersionEntriesShown = static_cast<int>(versionEntries(state).size());
  const Rect changed = painter_.paintWindow(
      canvas_, PaintInputs{state, input_, playable, musicEnabled, secondsSinceStart(), menu});
  window_.present(canvas_.bytes(), w, h, changed.X0, changed.Y0, changed.X1, changed.Y1);
}

void LauncherWindow::hideToTray() {
  if (gameRunning.load() == 0 || launcherClosing.load() != 0 || hiddenToTray_) return;
  restoreMaximized_ = window_.maximised();
  hiddenToTray_ = true;
  if (window_.addTrayIcon(trayTip)) {
    trayIconAdded_ = true;
    window_.hide();
  } else {
    // No notification area, or the shell refused the icon: the window still gets out of
    // the way, minimised, and comes back the same way.
    window_.minimise();
  }
}

void LauncherWindow::restoreFromTray() {
  // If the window was never hidden, the end of a game neither raises nor resizes it.
  if (!hiddenToTray_ || launcherClosing.load() != 0) return;
  removeTray();
  hiddenToTray_ = false;
  if (restoreMaximized_) {
    window_.maximise();
  } else {
    window_.restore();
  }
  window_.raise();
  window_.requestRepaint();
}

void LauncherWindow::comeToFront() {
  if (launcherClosing.load() != 0) return;
  if (hiddenToTray_) {
    restoreFromTray();
    return;
  }
  if (window_.minimised()) window_.restore();
  window_.raise();
  window_.requestRepaint();
}

void LauncherWindow::removeTray() {
  if (!trayIconAdded_) return;
  window_.removeTrayIcon();
  trayIconAdded_ = false;
}

// The real program's one window.
namespace {

// Members are destroyed in reverse order, so Procedure goes before the Window it refers to.
struct TheWindow {
  platform::WindowSystem* System = nullptr;
  std::unique_ptr<platform::MainWindow> Window;
  std::unique_ptr<LauncherWindow> Procedure;
};

TheWindow& theWindow() {
  static TheWindow w;
  return w;
}

void postToWindow(WindowMessage message, uint64_t wParam) {
  if (platform::WindowSystem* system = theWindow().System) {
    system->post(static_cast<uint32_t>(message), wParam);
  }
}

// The application icon at every size it is built in, as straight RGBA.
std::vector<platform::IconImage> applicationIcons() {
  std::vector<platform::IconImage> icons;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const auto file = assets::embeddedFile("icon/lum-" + std::to_string(size) + ".png");
    Result<Image> image = decodePNG(file);
    if (!image) continue;  // a missing size is no reason to go without a window
    const Rect b = image->bounds();
    platform::IconImage icon{b.width(), b.height(), {}};
    icon.Rgba.reserve(static_cast<size_t>(b.width()) * b.height() * 4);
    for (int y = b.Y0; y < b.Y1; ++y) {
      const uint8_t* p = image->pixel(b.X0, y);
      for (int x = b.X0; x < b.X1; ++x, p += 4) {
        const unsigned a = p[3];
        for (int c = 0; c < 3; ++c) {
          // Undoes the premultiplication, rounded to nearest: a stored 64 at alpha 128 gives (64 *
          // 255 + 64) / 128 = 128. The cap holds values larger than their alpha at 255, and alpha
          // 0 skips the division.
          icon.Rgba.push_back(a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a)));
        }
        icon.Rgba.push_back(static_cast<uint8_t>(a));
      }
    }
    icons.push_back(std::move(icon));
  }
  return icons;
}

}  // namespace

Result<void> createMainWindow(platform::WindowSystem& system, platform::FontSource& fonts,
                              WindowHooks hooks) {
  for (const char* name :
       {"village-seated", "logo", "buttons-actions", "buttons-v2", "panel", "icons"}) {
    LUM_TRY(tryArt(name));
  }
  const platform::ScreenInfo screen = system.screen();
  const WindowGeometry g = mainWindowGeometry(screen.Dpi, screen.Width, screen.Height);
  platform::WindowOptions options;
  options.Title = windowTitle;
  options.ClassName = windowClassName;
  options.X = g.X;
  options.Y = g.Y;
  options.Width = g.Width;
  options.Height = g.Height;
  options.Icons = applicationIcons();
  const WindowGeometry least = minimumClientSize(screen.Width, screen.Height);
  options.MinClientWidth = least.Width;
  options.MinClientHeight = least.Height;
  LUM_ASSIGN_OR_RETURN(std::unique_ptr<platform::MainWindow> window, system.createWindow(options));

  TheWindow& w = theWindow();
  w.System = &system;
  w.Window = std::move(window);
  w.Procedure = std::make_unique<LauncherWindow>(*w.Window, fonts, launcherFontFiles(),
                                                 std::move(hooks));
  // The first paint starts the frame timer.
  w.Window->requestRepaint();
  setWindowPoster(&postToWindow);
  return {};
}

void messageLoop() {
  TheWindow& w = theWindow();
  if (w.System == nullptr || !w.Procedure) return;
  w.System->runLoop([&w](const platform::WindowEvent& e) { w.Procedure->handle(e); });
  setWindowPoster(nullptr);
}

platform::MainWindow* launcherMainWindow() { return theWindow().Window.get(); }

}  // namespace lum::ui
