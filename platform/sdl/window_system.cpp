// The window over SDL2. Frames are composed by the caller in software and shown through
// the window's framebuffer surface in one copy (on X11 a shared-memory image), so the
// same pixels come out on every driver. Posted messages go into our own locked queue;
// SDL only carries the wake-up. Timer callbacks run on SDL's timer thread and only raise
// a flag, so a slow frame never floods the queue.
#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "errors/error.h"
#include "platform/sdl/sdl.h"
#include "platform/sdl/x11_front.h"

namespace lum::platform {

namespace {

// The codes of our wake-up events (SDL_USEREVENT + offset, data1 unused).
enum WakeCode : Sint32 { WakePosted = 1, WakeFrame = 2, WakeActivation = 3 };

Error sdlError(const char* call) {
  return errorf("{}: {}", call, SDL_GetError());
}

// State shared with other threads (posting, timer callbacks).
struct Shared {
  std::mutex Mu;
  std::deque<std::pair<uint32_t, uint64_t>> Queue;  // guarded by Mu
  bool Open = false;                                // guarded by Mu: the window exists
  std::atomic<bool> WakePending{false};
  std::atomic<bool> FramePending{false};
  std::atomic<bool> ActivationPending{false};
  std::atomic<uint32_t> ActivationGeneration{0};
  Uint32 WakeEvent = 0;
};

Shared& shared() {
  static Shared s;
  return s;
}

void pushWake(WakeCode code) {
  SDL_Event e;
  SDL_zero(e);
  e.type = shared().WakeEvent;
  e.user.code = code;
  SDL_PushEvent(&e);
}

Uint32 frameTimerCallback(Uint32 interval, void*) {
  if (!shared().FramePending.exchange(true)) pushWake(WakeFrame);
  return interval;
}

Uint32 activationTimerCallback(Uint32, void* param) {
  const auto generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(param));
  // A timer stopped or restarted since has another generation: its firing is stale.
  if (generation == shared().ActivationGeneration.load() &&
      !shared().ActivationPending.exchange(true)) {
    pushWake(WakeActivation);
  }
  return 0;  // one shot
}

bool sdlStarted = false;

Result<void> startSDL() {
  if (sdlStarted) return {};
  // SIGINT and SIGTERM end the process as usual instead of becoming a quit event.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // Closing the window is one close request, not a close and a quit.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  // A click that activates the window is a click on its controls too.
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  // Frames come composed: the system's own framebuffer (on X11 a shared-memory image)
  // shows them without a GL context and its threads.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
#if defined(__linux__)
  // Without a Wayland compositor, probing for one only prints complaints: X11 it is.
  if (std::getenv("SDL_VIDEODRIVER") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  }
#endif
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER) != 0) return std::unexpected(sdlError("SDL_Init"));
  // Without a display SDL may fall back to a driver that shows nothing: a launcher nobody
  // can see or close. Such a driver only when asked for by name.
  const char* driver = SDL_GetCurrentVideoDriver();
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  if (driver != nullptr && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0 ||
                            std::strcmp(driver, "evdev") == 0) &&
      (asked == nullptr || std::strcmp(asked, driver) != 0)) {
    SDL_Quit();
    return std::unexpected(errorf("SDL_Init: no display (only the {} video driver)", driver));
  }
  // The window system's own messages carry the front requests of a second start.
  SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
  shared().WakeEvent = SDL_RegisterEvents(1);
  if (shared().WakeEvent == static_cast<Uint32>(-1)) {
    return std::unexpected(sdlError("SDL_RegisterEvents"));
  }
  sdlStarted = true;
  return {};
}

class SdlWindow final : public MainWindow {
 public:
  explicit SdlWindow(SDL_Window* window) : window_(window) {
    arrow_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);
    hand_ = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_HAND);
  }
  ~SdlWindow() override {
    stopFrameTimer();
    stopActivationTimer();
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    if (arrow_ != nullptr) SDL_FreeCursor(arrow_);
    if (hand_ != nullptr) SDL_FreeCursor(hand_);
  }

  SDL_Window* handle() const { return window_; }
  bool destroyed() const { return window_ == nullptr; }
  bool takeRepaint() { return std::exchange(repaint_, false); }

  bool visible() const override {
    return window_ != nullptr && (flags() & SDL_WINDOW_SHOWN) != 0 &&
           (flags() & SDL_WINDOW_HIDDEN) == 0;
  }
  bool minimised() const override {
    return window_ != nullptr && (flags() & SDL_WINDOW_MINIMIZED) != 0;
  }
  void restore() override {
    if (window_ == nullptr) return;
    SDL_ShowWindow(window_);
    SDL_RestoreWindow(window_);
  }
  void raise() override {
    if (window_ != nullptr) SDL_RaiseWindow(window_);
  }
  bool hasFocus() const override {
    return window_ != nullptr && (flags() & SDL_WINDOW_INPUT_FOCUS) != 0;
  }

  std::string frontAddress() const override {
    return window_ != nullptr ? x11FrontAddress(window_) : std::string();
  }

  int clientWidth() const override { return size().first; }
  int clientHeight() const override { return size().second; }
  bool maximised() const override {
    return window_ != nullptr && (flags() & SDL_WINDOW_MAXIMIZED) != 0;
  }
  void minimise() override {
    if (window_ != nullptr) SDL_MinimizeWindow(window_);
  }
  void hide() override {
    if (window_ != nullptr) SDL_HideWindow(window_);
  }
  // SDL2 has no notification area.
  bool addTrayIcon(const std::string&) override { return false; }
  void removeTrayIcon() override {}
  void maximise() override {
    if (window_ == nullptr) return;
    SDL_ShowWindow(window_);
    SDL_MaximizeWindow(window_);
  }
  void setFrame(int x, int y, int width, int height) override {
    if (window_ == nullptr) return;
    int top = 0, left = 0, bottom = 0, right = 0;
    if (SDL_GetWindowBordersSize(window_, &top, &left, &bottom, &right) != 0) {
      top = left = bottom = right = 0;
    }
    SDL_SetWindowSize(window_, std::max(1, width - left - right), std::max(1, height - top - bottom));
    // X11 window managers place the frame's top-left corner where a framed window is
    // moved to (north-west gravity), so the outer position goes in as it is.
    SDL_SetWindowPosition(window_, x, y);
  }
  void setCursor(CursorShape shape) override {
    SDL_Cursor* c = shape == CursorShape::Hand ? hand_ : arrow_;
    if (c != nullptr && c != current_) {
      SDL_SetCursor(c);
      current_ = c;
    }
  }
  void setCapture(bool captured) override { SDL_CaptureMouse(captured ? SDL_TRUE : SDL_FALSE); }
  void requestRepaint() override { repaint_ = true; }

  void present(std::span<const uint8_t> bgrx, int width, int height, int x0, int y0, int x1,
               int y1) override {
    if (window_ == nullptr || width != clientWidth() || height != clientHeight()) return;
    SDL_Surface* surface = SDL_GetWindowSurface(window_);
    if (surface == nullptr || surface->w != width || surface->h != height) return;
    if (bgrx.size() < static_cast<size_t>(width) * height * 4) return;
    SDL_Rect area{std::max(0, x0), std::max(0, y0), 0, 0};
    area.w = std::min(width, x1) - area.x;
    area.h = std::min(height, y1) - area.y;
    if (surface != surface_ || exposed_) {
      // A new surface or lost contents: the whole frame.
      area = SDL_Rect{0, 0, width, height};
      surface_ = surface;
      exposed_ = false;
    }
    if (area.w <= 0 || area.h <= 0) return;
    if (SDL_MUSTLOCK(surface) && SDL_LockSurface(surface) != 0) return;
    const Uint32 format = surface->format->format;
    const uint8_t* from = bgrx.data() + (static_cast<size_t>(area.y) * width + area.x) * 4;
    uint8_t* to = static_cast<uint8_t*>(surface->pixels) + static_cast<size_t>(area.y) * surface->pitch +
                  static_cast<size_t>(area.x) * surface->format->BytesPerPixel;
    if (format == SDL_PIXELFORMAT_RGB888 || format == SDL_PIXELFORMAT_ARGB8888) {
      // B, G, R, X in memory on a little-endian machine: the frame's own layout.
      for (int y = 0; y < area.h; ++y) {
        std::memcpy(to + static_cast<size_t>(y) * surface->pitch,
                    from + static_cast<size_t>(y) * width * 4, static_cast<size_t>(area.w) * 4);
      }
    } else {
      SDL_ConvertPixels(area.w, area.h, SDL_PIXELFORMAT_ARGB8888, from, width * 4, format, to,
                        surface->pitch);
    }
    if (SDL_MUSTLOCK(surface)) SDL_UnlockSurface(surface);
    SDL_UpdateWindowSurfaceRects(window_, &area, 1);
  }

  // The shown contents were lost: the next present copies everything.
  void exposed() { exposed_ = true; }

  void startFrameTimer(std::chrono::milliseconds interval) override {
    stopFrameTimer();
    frameTimer_ = SDL_AddTimer(static_cast<Uint32>(interval.count()), frameTimerCallback, nullptr);
  }
  void stopFrameTimer() override {
    if (frameTimer_ != 0) SDL_RemoveTimer(frameTimer_);
    frameTimer_ = 0;
    shared().FramePending.store(false);
  }
  void startActivationTimer(std::chrono::milliseconds delay) override {
    stopActivationTimer();
    const uint32_t generation = shared().ActivationGeneration.load();
    activationTimer_ = SDL_AddTimer(static_cast<Uint32>(delay.count()), activationTimerCallback,
                                    reinterpret_cast<void*>(static_cast<uintptr_t>(generation)));
  }
  void stopActivationTimer() override {
    shared().ActivationGeneration.fetch_add(1);
    if (activationTimer_ != 0) SDL_RemoveTimer(activationTimer_);
    activationTimer_ = 0;
    shared().ActivationPending.store(false);
  }

  void destroy() override {
    if (window_ == nullptr) return;
    stopFrameTimer();
    stopActivationTimer();
    {
      std::lock_guard lock(shared().Mu);
      shared().Open = false;
      shared().Queue.clear();
    }
    SDL_DestroyWindow(window_);
    window_ = nullptr;
  }

 private:
  Uint32 flags() const { return SDL_GetWindowFlags(window_); }
  std::pair<int, int> size() const {
    int w = 0, h = 0;
    if (window_ != nullptr) SDL_GetWindowSize(window_, &w, &h);
    return {w, h};
  }

  SDL_Window* window_;
  SDL_Cursor* arrow_ = nullptr;
  SDL_Cursor* hand_ = nullptr;
  SDL_Cursor* current_ = nullptr;
  SDL_TimerID frameTimer_ = 0;
  SDL_TimerID activationTimer_ = 0;
  bool repaint_ = false;
  SDL_Surface* surface_ = nullptr;
  bool exposed_ = false;
};

KeyCode keyOf(SDL_Keycode k) {
  switch (k) {
    case SDLK_TAB:
      return KeyCode::Tab;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
      return KeyCode::Enter;
    case SDLK_SPACE:
      return KeyCode::Space;
    case SDLK_ESCAPE:
      return KeyCode::Escape;
    case SDLK_UP:
      return KeyCode::Up;
    case SDLK_DOWN:
      return KeyCode::Down;
    default:
      return KeyCode::Other;
  }
}

int displayDpi(int display) {
  float horizontal = 0;
  if (SDL_GetDisplayDPI(display, nullptr, &horizontal, nullptr) != 0 || horizontal <= 0) return 0;
  return static_cast<int>(horizontal);
}

class SdlWindowSystem final : public WindowSystem {
 public:
  ScreenInfo screen() override {
    ScreenInfo info;
    if (!startSDL()) return info;
    SDL_DisplayMode mode;
    if (SDL_GetDesktopDisplayMode(0, &mode) == 0) {
      info.Width = mode.w;
      info.Height = mode.h;
    }
    info.Dpi = displayDpi(0);
    return info;
  }

  Result<std::unique_ptr<MainWindow>> createWindow(const WindowOptions& o) override {
    // The X11 class of the window (WM_CLASS), read by SDL when the video system starts.
    if (!sdlStarted && !o.ClassName.empty()) setSdlWindowClass(o.ClassName);
    LUM_TRY(startSDL());
    SDL_Window* w = SDL_CreateWindow(o.Title.c_str(), o.X, o.Y, std::max(1, o.Width),
                                     std::max(1, o.Height), SDL_WINDOW_HIDDEN | SDL_WINDOW_RESIZABLE);
    if (w == nullptr) return std::unexpected(sdlError("SDL_CreateWindow"));
    setIcon(w, o.Icons);
    if (o.MinClientWidth > 0 && o.MinClientHeight > 0) {
      SDL_SetWindowMinimumSize(w, o.MinClientWidth, o.MinClientHeight);
    }
    auto window = std::make_unique<SdlWindow>(w);
    SDL_ShowWindow(w);
    // The size asked for is the outer rectangle: once the window manager has framed the
    // window (a quarter of a second at most), take the frame off the client area. Without
    // a window manager there is no frame.
    for (int look = 0; look < 25; ++look) {
      int top = 0, left = 0, bottom = 0, right = 0;
      if (SDL_GetWindowBordersSize(w, &top, &left, &bottom, &right) == 0 &&
          top + left + bottom + right > 0) {
        break;
      }
      SDL_PumpEvents();
      SDL_Delay(10);
    }
    window->setFrame(o.X, o.Y, o.Width, o.Height);
    display_ = SDL_GetWindowDisplayIndex(w);
    dpi_ = displayDpi(display_);
    {
      std::lock_guard lock(shared().Mu);
      shared().Open = true;
    }
    window_ = window.get();
    return std::unique_ptr<MainWindow>(std::move(window));
  }

  void runLoop(const std::function<void(const WindowEvent&)>& handle) override {
    if (window_ == nullptr) return;
    while (!window_->destroyed()) {
      SDL_Event e;
      if (!SDL_WaitEvent(&e)) continue;
      dispatch(e, handle);
      while (!window_->destroyed() && SDL_PollEvent(&e)) dispatch(e, handle);
      if (!window_->destroyed() && window_->takeRepaint() && window_->visible() &&
          !window_->minimised()) {
        handle(WindowEvent{WindowEvent::Kind::Paint});
      }
    }
    window_ = nullptr;
  }

  void post(uint32_t message, uint64_t wParam) override {
    Shared& s = shared();
    {
      std::lock_guard lock(s.Mu);
      if (!s.Open) return;
      s.Queue.emplace_back(message, wParam);
    }
    if (!s.WakePending.exchange(true)) pushWake(WakePosted);
  }

 private:
  static void setIcon(SDL_Window* w, const std::vector<IconImage>& icons) {
    // SDL2 takes one icon: the 64-pixel one suits both title bars and task switchers.
    const IconImage* best = nullptr;
    for (const IconImage& i : icons) {
      if (best == nullptr || std::abs(i.Width - 64) < std::abs(best->Width - 64)) best = &i;
    }
    if (best == nullptr || best->Rgba.size() < static_cast<size_t>(best->Width) * best->Height * 4) {
      return;
    }
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint8_t*>(best->Rgba.data()), best->Width, best->Height, 32, best->Width * 4,
        SDL_PIXELFORMAT_RGBA32);
    if (surface == nullptr) return;
    SDL_SetWindowIcon(w, surface);
    SDL_FreeSurface(surface);
  }

  void dispatch(const SDL_Event& e, const std::function<void(const WindowEvent&)>& handle) {
    using Kind = WindowEvent::Kind;
    WindowEvent out;
    switch (e.type) {
      case SDL_MOUSEMOTION:
        out.Type = Kind::MouseMove;
        out.X = e.motion.x;
        out.Y = e.motion.y;
        break;
      case SDL_MOUSEBUTTONDOWN:
        if (e.button.button != SDL_BUTTON_LEFT) return;
        // Windows reports every second press of a double click as a double click.
        out.Type = e.button.clicks % 2 == 0 ? Kind::DoubleClick : Kind::ButtonDown;
        out.X = e.button.x;
        out.Y = e.button.y;
        break;
      case SDL_MOUSEBUTTONUP:
        if (e.button.button != SDL_BUTTON_LEFT) return;
        out.Type = Kind::ButtonUp;
        out.X = e.button.x;
        out.Y = e.button.y;
        break;
      case SDL_KEYDOWN:
        out.Type = Kind::KeyDown;
        out.Key = keyOf(e.key.keysym.sym);
        break;
      case SDL_QUIT:
        out.Type = Kind::CloseRequest;
        break;
      case SDL_SYSWMEVENT:
        if (e.syswm.msg == nullptr || !isX11FrontRequest(*e.syswm.msg)) return;
        out.Type = Kind::FrontRequest;
        break;
      case SDL_WINDOWEVENT:
        switch (e.window.event) {
          case SDL_WINDOWEVENT_CLOSE:
            out.Type = Kind::CloseRequest;
            break;
          case SDL_WINDOWEVENT_SIZE_CHANGED:
            out.Type = Kind::Resized;
            break;
          case SDL_WINDOWEVENT_DISPLAY_CHANGED:
            if (!scaleChanged(out)) return;
            break;
          case SDL_WINDOWEVENT_EXPOSED:
          case SDL_WINDOWEVENT_SHOWN:
            window_->exposed();
            window_->requestRepaint();
            return;
          case SDL_WINDOWEVENT_RESTORED:
          case SDL_WINDOWEVENT_MAXIMIZED:
            window_->requestRepaint();
            return;
          default:
            return;
        }
        break;
      default:
        if (e.type == shared().WakeEvent) {
          wake(e.user.code, handle);
        }
        return;
    }
    handle(out);
  }

  // The window moved to a display of another DPI: suggest the frame scaled by the ratio.
  bool scaleChanged(WindowEvent& out) {
    const int display = SDL_GetWindowDisplayIndex(window_->handle());
    const int dpi = displayDpi(display);
    const int old = dpi_;
    display_ = display;
    dpi_ = dpi;
    if (dpi <= 0 || old <= 0 || dpi == old) return false;
    int x = 0, y = 0, w = 0, h = 0, top = 0, left = 0, bottom = 0, right = 0;
    SDL_GetWindowPosition(window_->handle(), &x, &y);
    SDL_GetWindowSize(window_->handle(), &w, &h);
    SDL_GetWindowBordersSize(window_->handle(), &top, &left, &bottom, &right);
    out.Type = WindowEvent::Kind::ScaleChanged;
    out.X = x - left;
    out.Y = y - top;
    out.Width = (w + left + right) * dpi / old;
    out.Height = (h + top + bottom) * dpi / old;
    return true;
  }

  void wake(Sint32 code, const std::function<void(const WindowEvent&)>& handle) {
    Shared& s = shared();
    switch (code) {
      case WakePosted: {
        s.WakePending.store(false);
        std::deque<std::pair<uint32_t, uint64_t>> messages;
        {
          std::lock_guard lock(s.Mu);
          messages.swap(s.Queue);
        }
        for (const auto& [message, wParam] : messages) {
          if (window_->destroyed()) return;
          WindowEvent out{WindowEvent::Kind::Posted};
          out.Message = message;
          out.WParam = wParam;
          handle(out);
        }
        break;
      }
      case WakeFrame:
        if (s.FramePending.exchange(false)) handle(WindowEvent{WindowEvent::Kind::FrameTick});
        break;
      case WakeActivation:
        if (s.ActivationPending.exchange(false)) {
          handle(WindowEvent{WindowEvent::Kind::ActivationTimer});
        }
        break;
      default:
        break;
    }
  }

  SdlWindow* window_ = nullptr;
  int display_ = 0;
  int dpi_ = 0;
};

}  // namespace

void setSdlWindowClass(const std::string& className) {
  // An explicit SDL_VIDEO_X11_WMCLASS from the user's environment wins.
  setenv("SDL_VIDEO_X11_WMCLASS", className.c_str(), 0);
}

WindowSystem& sdlWindowSystem() {
  static SdlWindowSystem system;
  return system;
}

}  // namespace lum::platform
