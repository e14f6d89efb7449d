// The launcher's window over Win32. Frames are composed by the caller in software and
// reach the window with SetDIBitsToDevice straight from the caller's buffer (its B, G, R, X
// rows are a top-down 32-bit DIB already), so every pixel is the caller's. A repaint request
// is a flag that the loop acts on once the queue is empty, through the window's DC, so a
// frame tick copies only what changed; WM_PAINT (the system lost some of the window) copies
// the whole frame. Posting is PostMessageW, which any thread may call; the frame timer's
// WM_TIMER is coalesced by Windows itself.
#include <windows.h>
#include <dwmapi.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "errors/error.h"
#include "platform/win32/ui/message_decoding.h"
#include "platform/win32/ui/foreground.h"
#include "platform/win32/ui/wide.h"
#include "platform/win32/ui/win32_ui.h"

namespace lum::platform {

namespace {

using win32::wide;

constexpr int applicationIconResource = 101;
constexpr wchar_t appUserModelId[] = L"Brightwater.Lumenfall.LUM";

// The text of the calling thread's last error, for "RegisterClassEx: %v".
Error lastError(const char* call) {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) {
    std::wstring w(text, n);
    while (!w.empty() && (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ')) w.pop_back();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr,
                                          0, nullptr, nullptr);
    message.resize(static_cast<size_t>(std::max(0, bytes)));
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), message.data(), bytes,
                        nullptr, nullptr);
  }
  if (text != nullptr) LocalFree(text);
  if (message.empty()) message = "Fehler " + std::to_string(code);
  return errorf("{}: {}", call, message);
}

// Per-monitor DPI awareness (version 2) where user32 has it, system awareness otherwise;
// once, before anything asks for sizes. The application manifest asks for the same.
void becomeDpiAware() {
  static bool done = false;
  if (done) return;
  done = true;
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  using SetContext = BOOL(WINAPI*)(HANDLE);
  auto setContext = reinterpret_cast<SetContext>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  if (setContext != nullptr) {
    (void)setContext(reinterpret_cast<HANDLE>(static_cast<intptr_t>(-4)));
  } else {
    (void)SetProcessDPIAware();
  }
}

int systemDpi() {
  using GetDpi = UINT(WINAPI*)();
  auto getDpi = reinterpret_cast<GetDpi>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForSystem")));
  return getDpi != nullptr ? static_cast<int>(getDpi()) : 0;
}

// The window's DPI (per monitor where user32 can say), the system's otherwise.
int dpiOfWindow(HWND window) {
  using GetDpi = UINT(WINAPI*)(HWND);
  static const auto getDpi = reinterpret_cast<GetDpi>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  const int dpi = getDpi != nullptr && window != nullptr ? static_cast<int>(getDpi(window)) : 0;
  return dpi > 0 ? dpi : systemDpi();
}

// The outer size of a window of `style` whose client area is `clientWidth` x `clientHeight`
// at `dpi`: the frame and caption grow with the DPI, so the same client needs a larger
// window at 144 DPI than at 96. Older systems measure the frame at the system's DPI.
SIZE windowSizeForClient(int clientWidth, int clientHeight, DWORD style, DWORD exStyle, int dpi) {
  using Adjust = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  static const auto adjust = reinterpret_cast<Adjust>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  RECT r{0, 0, clientWidth, clientHeight};
  const BOOL done = adjust != nullptr && dpi > 0
                        ? adjust(&r, style, FALSE, exStyle, static_cast<UINT>(dpi))
                        : AdjustWindowRectEx(&r, style, FALSE, exStyle);
  if (done == FALSE) r = RECT{0, 0, clientWidth, clientHeight};
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// The least client area on a monitor of `monitorWidth` x `monitorHeight`: the asked one,
// but never more than the monitor less 48 pixels, so that a window moved to a smaller
// monitor still fits on it (0: the monitor is unknown, no such limit).
SIZE leastClientOn(int leastWidth, int leastHeight, int monitorWidth, int monitorHeight) {
  if (monitorWidth > 0) leastWidth = std::min(leastWidth, monitorWidth - 48);
  if (monitorHeight > 0) leastHeight = std::min(leastHeight, monitorHeight - 48);
  return SIZE{std::max(1, leastWidth), std::max(1, leastHeight)};
}

// The size of the monitor that shows (most of) `window`, the primary one before the
// window has a place.
SIZE monitorSizeOf(HWND window) {
  HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (monitor == nullptr || GetMonitorInfoW(monitor, &info) == FALSE) {
    return SIZE{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  return SIZE{info.rcMonitor.right - info.rcMonitor.left, info.rcMonitor.bottom - info.rcMonitor.top};
}

// The taskbar groups the launcher under its own identity, not under the program file's.
void setAppUserModelId() {
  using SetId = HRESULT(WINAPI*)(PCWSTR);
  HMODULE shell32 = LoadLibraryW(L"shell32.dll");
  if (shell32 == nullptr) return;
  auto setId = reinterpret_cast<SetId>(reinterpret_cast<void*>(
      GetProcAddress(shell32, "SetCurrentProcessExplicitAppUserModelID")));
  if (setId != nullptr) (void)setId(appUserModelId);
}

// An icon from straight RGBA (a 32-bit colour bitmap with alpha and an empty mask).
HICON iconOf(const IconImage& image) {
  if (image.Width < 1 || image.Height < 1 ||
      image.Rgba.size() < static_cast<size_t>(image.Width) * image.Height * 4) {
    return nullptr;
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.Width;
  header.bV5Height = -image.Height;
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  auto* to = static_cast<uint8_t*>(bits);
  for (size_t i = 0; i < static_cast<size_t>(image.Width) * image.Height; ++i) {
    to[i * 4 + 0] = image.Rgba[i * 4 + 2];
    to[i * 4 + 1] = image.Rgba[i * 4 + 1];
    to[i * 4 + 2] = image.Rgba[i * 4 + 0];
    to[i * 4 + 3] = image.Rgba[i * 4 + 3];
  }
  HBITMAP mask = CreateBitmap(image.Width, image.Height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask;
  info.hbmColor = colour;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(colour);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

// The built-in image nearest to `size` pixels.
const IconImage* nearestIcon(const std::vector<IconImage>& icons, int size) {
  const IconImage* best = nullptr;
  for (const IconImage& i : icons) {
    if (best == nullptr || std::abs(i.Width - size) < std::abs(best->Width - size)) best = &i;
  }
  return best;
}

// The program's icon group (resource 101) at the large and small sizes; where the program
// file has none, the images the caller built in; Windows' own application icon last.
struct WindowIcons {
  HICON Large = nullptr;
  HICON Small = nullptr;
};

WindowIcons windowIcons(HINSTANCE instance, const std::vector<IconImage>& images) {
  WindowIcons icons;
  icons.Large = LoadIconW(instance, MAKEINTRESOURCEW(applicationIconResource));
  icons.Small = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(applicationIconResource),
                                              IMAGE_ICON, 16, 16, LR_SHARED));
  if (icons.Large == nullptr) {
    if (const IconImage* i = nearestIcon(images, GetSystemMetrics(SM_CXICON))) icons.Large = iconOf(*i);
  }
  if (icons.Small == nullptr) {
    if (const IconImage* i = nearestIcon(images, GetSystemMetrics(SM_CXSMICON))) {
      icons.Small = iconOf(*i);
    }
  }
  if (icons.Large == nullptr) icons.Large = LoadIconW(nullptr, IDI_APPLICATION);
  if (icons.Small == nullptr) icons.Small = icons.Large;
  return icons;
}

// A dark frame where the desktop window manager offers one; older systems ignore the
// attributes.
void darkFrame(HWND window) {
  const DWORD on = 1, black = 0x00000000;
  (void)DwmSetWindowAttribute(window, 20, &on, sizeof on);     // immersive dark mode
  (void)DwmSetWindowAttribute(window, 34, &black, sizeof black);  // border colour
  (void)DwmSetWindowAttribute(window, 35, &black, sizeof black);  // caption colour
}

class Win32Window;

// The one window of the process, for the window procedure and for posting threads.
std::atomic<HWND> openWindow{nullptr};
Win32Window* theWindow = nullptr;

class Win32Window final : public MainWindow {
 public:
  Win32Window(HINSTANCE instance, WindowIcons icons, int leastClientWidth, int leastClientHeight)
      : instance_(instance), icons_(icons),
        leastClientWidth_(leastClientWidth), leastClientHeight_(leastClientHeight),
        arrow_(LoadCursorW(nullptr, IDC_ARROW)),
        hand_(LoadCursorW(nullptr, IDC_HAND)),
        cursor_(arrow_),
        taskbarCreated_(RegisterWindowMessageW(L"TaskbarCreated")) {}
  ~Win32Window() override { destroy(); }

  void attach(HWND window) { window_ = window; }
  HWND handle() const { return window_; }
  bool destroyed() const { return window_ == nullptr; }
  bool takeRepaint() { return std::exchange(repaint_, false); }

  bool visible() const override { return window_ != nullptr && IsWindowVisible(window_) != FALSE; }
  bool minimised() const override { return window_ != nullptr && IsIconic(window_) != FALSE; }
  void restore() override {
    if (window_ != nullptr) ShowWindow(window_, SW_RESTORE);
  }
  void raise() override {
    if (window_ != nullptr) win32::bringToFront(window_);
  }
  bool hasFocus() const override { return window_ != nullptr && GetForegroundWindow() == window_; }
  std::string frontAddress() const override {
    return window_ != nullptr ? win32::frontAddressOf(reinterpret_cast<uintptr_t>(window_)) : std::string();
  }

  int clientWidth() const override { return clientSize().right; }
  int clientHeight() const override { return clientSize().bottom; }
  bool maximised() const override { return window_ != nullptr && IsZoomed(window_) != FALSE; }
  void minimise() override {
    if (window_ != nullptr) ShowWindow(window_, SW_MINIMIZE);
  }
  void hide() override {
    if (window_ != nullptr) ShowWindow(window_, SW_HIDE);
  }
  void maximise() override {
    if (window_ != nullptr) ShowWindow(window_, SW_MAXIMIZE);
  }

  bool addTrayIcon(const std::string& tip) override {
    if (window_ == nullptr) return false;
    trayTip_ = wide(tip);
    trayIconShown_ = showTrayIcon();
    return trayIconShown_;
  }
  void removeTrayIcon() override {
    if (!trayIconShown_ || window_ == nullptr) return;
    NOTIFYICONDATAW data = trayData();
    (void)Shell_NotifyIconW(NIM_DELETE, &data);
    trayIconShown_ = false;
  }
  // Explorer started again (after a crash, or late at log-on) and forgot every icon. Where
  // the icon cannot come back the hidden window gets a taskbar button instead, minimised,
  // so that the player can still reach it.
  void taskbarCreated() {
    if (!trayIconShown_) return;
    trayIconShown_ = showTrayIcon();
    if (!trayIconShown_ && window_ != nullptr && IsWindowVisible(window_) == FALSE) {
      ShowWindow(window_, SW_SHOWMINNOACTIVE);
    }
  }
  UINT taskbarCreatedMessage() const { return taskbarCreated_; }
  bool trackingLeave() const { return trackingLeave_; }
  void setTrackingLeave(bool on) { trackingLeave_ = on; }

  // WM_GETMINMAXINFO: the user's sizing, SetWindowPos and the creation itself keep the
  // client area at its least size, with the frame measured at the window's present DPI
  // (after a WM_DPICHANGED the frame has another size) and the limit of the monitor it is
  // on. `window` is passed in: the first one arrives inside CreateWindowEx, before
  // attach.
  void limitSize(HWND window, MINMAXINFO& info) const {
    if (leastClientWidth_ <= 0 || leastClientHeight_ <= 0) return;
    const SIZE monitor = monitorSizeOf(window);
    const SIZE client = leastClientOn(leastClientWidth_, leastClientHeight_, monitor.cx, monitor.cy);
    const SIZE least = windowSizeForClient(
        client.cx, client.cy, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)),
        static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)), dpiOfWindow(window));
    info.ptMinTrackSize.x = std::max(info.ptMinTrackSize.x, least.cx);
    info.ptMinTrackSize.y = std::max(info.ptMinTrackSize.y, least.cy);
  }

  void setFrame(int x, int y, int width, int height) override {
    if (window_ != nullptr) {
      SetWindowPos(window_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    }
  }
  void setCursor(CursorShape shape) override {
    cursor_ = shape == CursorShape::Hand ? hand_ : arrow_;
    if (cursor_ != nullptr && GetCursor() != cursor_) SetCursor(cursor_);
  }
  // WM_SETCURSOR over the client area.
  HCURSOR cursor() const { return cursor_; }
  void setCapture(bool captured) override {
    if (window_ == nullptr) return;
    if (captured) {
      SetCapture(window_);
    } else if (GetCapture() == window_) {
      ReleaseCapture();
    }
  }
  void requestRepaint() override { repaint_ = true; }

  void present(std::span<const uint8_t> bgrx, int width, int height, int x0, int y0, int x1,
               int y1) override {
    if (window_ == nullptr || width != clientWidth() || height != clientHeight()) return;
    if (bgrx.size() < static_cast<size_t>(width) * height * 4) return;
    // A frame of another size than the one on screen: what the window still shows is the
    // old frame at its old size (a growing window keeps it in its corner), so all of the
    // new one is copied, through the window's own DC: a WM_PAINT's is clipped to the part
    // the system found invalid, which need not be all of it.
    const bool resized = width != shownWidth_ || height != shownHeight_;
    if (std::exchange(lost_, false) || resized) {
      x0 = 0;
      y0 = 0;
      x1 = width;
      y1 = height;
    }
    x0 = std::max(0, x0);
    y0 = std::max(0, y0);
    x1 = std::min(width, x1);
    y1 = std::min(height, y1);
    if (x1 <= x0 || y1 <= y0) return;
    // The rows y0..y1 as a DIB of their own: a source rectangle that covers the whole
    // height of its DIB means the same for top-down and bottom-up row order.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -(y1 - y0);
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const uint8_t* rows = bgrx.data() + static_cast<size_t>(y0) * width * 4;
    HDC dc = paintDC_ != nullptr && !resized ? paintDC_ : GetDC(window_);
    if (dc == nullptr) return;
    SetDIBitsToDevice(dc, x0, y0, static_cast<DWORD>(x1 - x0), static_cast<DWORD>(y1 - y0), x0, 0, 0,
                      static_cast<UINT>(y1 - y0), rows, &info, DIB_RGB_COLORS);
    if (dc != paintDC_) ReleaseDC(window_, dc);
    shownWidth_ = width;
    shownHeight_ = height;
  }

  // A WM_PAINT: the system lost (part of) what the window showed; the next present copies
  // the whole frame into `dc`.
  void beginSystemPaint(HDC dc) {
    paintDC_ = dc;
    lost_ = true;
  }
  void endSystemPaint() { paintDC_ = nullptr; }

  void startFrameTimer(std::chrono::milliseconds interval) override {
    if (window_ != nullptr) SetTimer(window_, win32::frameTimerId, static_cast<UINT>(interval.count()), nullptr);
  }
  void stopFrameTimer() override {
    if (window_ != nullptr) KillTimer(window_, win32::frameTimerId);
  }
  void startActivationTimer(std::chrono::milliseconds delay) override {
    if (window_ != nullptr) {
      SetTimer(window_, win32::activationTimerId, static_cast<UINT>(delay.count()), nullptr);
    }
  }
  void stopActivationTimer() override {
    if (window_ != nullptr) KillTimer(window_, win32::activationTimerId);
  }

  void destroy() override {
    if (window_ == nullptr) return;
    removeTrayIcon();
    stopFrameTimer();
    stopActivationTimer();
    HWND window = window_;
    DestroyWindow(window);  // WM_DESTROY clears window_ and ends the loop
    window_ = nullptr;
  }
  // WM_DESTROY: from here on nobody can post, and the loop ends.
  void destroyed(HWND) {
    openWindow.store(nullptr);
    window_ = nullptr;
    PostQuitMessage(0);
  }

 private:
  RECT clientSize() const {
    RECT r{};
    if (window_ != nullptr) GetClientRect(window_, &r);
    return r;
  }

  NOTIFYICONDATAW trayData() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = win32::trayIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = win32::trayCallbackMessage;
    data.hIcon = icons_.Small != nullptr ? icons_.Small : icons_.Large;
    const size_t n = std::min(trayTip_.size(), std::size(data.szTip) - 1);
    std::memcpy(data.szTip, trayTip_.data(), n * sizeof(wchar_t));
    data.uVersion = NOTIFYICON_VERSION_4;
    return data;
  }
  // Adds the icon; one the shell still has (a TaskbarCreated that forgot nothing) is
  // brought up to date instead.
  bool showTrayIcon() {
    NOTIFYICONDATAW data = trayData();
    if (Shell_NotifyIconW(NIM_ADD, &data) == FALSE && Shell_NotifyIconW(NIM_MODIFY, &data) == FALSE) {
      return false;
    }
    (void)Shell_NotifyIconW(NIM_SETVERSION, &data);  // older shells keep the old callback
    return true;
  }

  HINSTANCE instance_;
  WindowIcons icons_;
  int leastClientWidth_, leastClientHeight_;
  HWND window_ = nullptr;
  HCURSOR arrow_, hand_, cursor_;
  UINT taskbarCreated_;
  bool repaint_ = false;
  bool trackingLeave_ = false;  // a WM_MOUSELEAVE is asked for
  bool lost_ = true;
  int shownWidth_ = 0, shownHeight_ = 0;  // the size of the frame last copied
  HDC paintDC_ = nullptr;
  std::wstring trayTip_;
  bool trayIconShown_ = false;
};

const std::function<void(const WindowEvent&)>* handler = nullptr;

void deliver(const WindowEvent& e) {
  if (handler != nullptr) (*handler)(e);
}

// WM_PAINT: the handler paints through the system's paint DC, unless there is nothing to
// paint for (no handler, a window destroyed, hidden or minimised).
void paintMessage(Win32Window* w, HWND window) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  w->beginSystemPaint(dc);
  if (handler != nullptr && !w->destroyed() && w->visible() && !w->minimised()) {
    w->takeRepaint();
    deliver(WindowEvent{WindowEvent::Kind::Paint});
  }
  w->endSystemPaint();
  EndPaint(window, &paint);
}

// WM_MOUSEMOVE: Windows reports no move once the pointer has left the client area, so it
// is asked to say when that happens (once per entry), or a control keeps its hover look.
void trackPointerLeaving(Win32Window* w, HWND window) {
  if (w->trackingLeave()) return;
  TRACKMOUSEEVENT track{};
  track.cbSize = sizeof track;
  track.dwFlags = TME_LEAVE;
  track.hwndTrack = window;
  w->setTrackingLeave(TrackMouseEvent(&track) != FALSE);
}

// WM_MOUSELEAVE: one last move to where the pointer is now, so that hover and cursor
// follow it out (the pointer's last report on the other platforms too). Only the true
// position: where the window itself went (hidden to the tray, covered) the pointer still
// lies over the same control, and a click there after the window's return, without a
// move in between, still hits it.
void pointerLeft(Win32Window* w, HWND window) {
  w->setTrackingLeave(false);
  POINT p{};
  if (GetCursorPos(&p) == FALSE || ScreenToClient(window, &p) == FALSE) return;
  WindowEvent e{WindowEvent::Kind::MouseMove};
  e.X = p.x;
  e.Y = p.y;
  deliver(e);
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Win32Window* w = theWindow;
  if (w == nullptr || (w->handle() != nullptr && w->handle() != window)) {
    return DefWindowProcW(window, message, wParam, lParam);
  }
  switch (message) {
    case WM_PAINT:
      paintMessage(w, window);
      return 0;
    case WM_ERASEBKGND:
      return 1;  // every paint covers every pixel
    case WM_SETCURSOR:
      if (LOWORD(lParam) == HTCLIENT && w->cursor() != nullptr) {
        SetCursor(w->cursor());
        return TRUE;
      }
      break;
    case WM_DESTROY:
      w->destroyed(window);
      return 0;
    case WM_MOUSEMOVE:
      trackPointerLeaving(w, window);
      break;  // and on to the MouseMove
    case WM_MOUSELEAVE:
      pointerLeft(w, window);
      return 0;
    case WM_GETMINMAXINFO:
      if (lParam != 0) w->limitSize(window, *reinterpret_cast<MINMAXINFO*>(lParam));
      return 0;
    case WM_WINDOWPOSCHANGING: {
      // Windows' own sizing keeps to the least size (WM_GETMINMAXINFO), and so does the
      // default handling of this message for the window. Under Wine the X window manager
      // sizes the frame itself, without those limits; the window stays at its least size
      // but the frame on screen does not follow it back while the manager's change is
      // handled. So a size below the least is taken up again once the queue gets to it.
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
      if (pos != nullptr && !(pos->flags & SWP_NOSIZE) && !IsIconic(window) && !IsZoomed(window)) {
        MINMAXINFO info{};
        w->limitSize(window, info);
        if (pos->cx < info.ptMinTrackSize.x || pos->cy < info.ptMinTrackSize.y) {
          PostMessageW(window, win32::keepLeastSizeMessage, 0, 0);
        }
      }
      break;
    }
    case WM_DPICHANGED: {
      const RECT* r = reinterpret_cast<const RECT*>(lParam);
      if (r != nullptr) deliver(win32::scaleChangedOf(r->left, r->top, r->right, r->bottom));
      return 0;
    }
    case WM_TIMER:
      // The activation timer fires once.
      if (wParam == win32::activationTimerId) KillTimer(window, wParam);
      break;
    default:
      if (message == win32::keepLeastSizeMessage) {
        RECT r{};
        GetWindowRect(window, &r);
        SetWindowPos(window, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
        return 0;
      }
      if (message == w->taskbarCreatedMessage() && message != 0) {
        w->taskbarCreated();
        return 0;
      }
      break;
  }
  if (std::optional<WindowEvent> e = win32::windowEventOf(message, wParam, lParam)) {
    deliver(*e);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

class Win32WindowSystem final : public WindowSystem {
 public:
  ScreenInfo screen() override {
    becomeDpiAware();
    ScreenInfo info;
    info.Dpi = systemDpi();
    info.Width = GetSystemMetrics(SM_CXSCREEN);
    info.Height = GetSystemMetrics(SM_CYSCREEN);
    return info;
  }

  Result<std::unique_ptr<MainWindow>> createWindow(const WindowOptions& o) override {
    becomeDpiAware();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    setAppUserModelId();
    const WindowIcons icons = windowIcons(instance, o.Icons);
    const std::wstring className = wide(o.ClassName);
    WNDCLASSEXW c{};
    c.cbSize = sizeof c;
    // Every change of size invalidates the whole client area: Windows would otherwise ask
    // only for the strip a growing window uncovers, and the frame stretched to the new
    // size must replace all of the old one.
    c.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
    c.lpfnWndProc = windowProcedure;
    c.hInstance = instance;
    c.hIcon = icons.Large;
    c.hIconSm = icons.Small;
    c.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    c.lpszClassName = className.c_str();
    if (RegisterClassExW(&c) == 0) return std::unexpected(lastError("RegisterClassEx"));

    auto window = std::make_unique<Win32Window>(instance, icons, o.MinClientWidth, o.MinClientHeight);
    theWindow = window.get();
    const std::wstring title = wide(o.Title);
    constexpr DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
    // A window asked smaller than the least client area and its frame grows around its
    // centre: CreateWindowEx alone would keep the corner and grow to the right and down.
    // The frame is measured at the system's DPI, the one of the primary monitor the
    // window opens on.
    int x = o.X, y = o.Y, width = std::max(1, o.Width), height = std::max(1, o.Height);
    if (o.MinClientWidth > 0 && o.MinClientHeight > 0) {
      const SIZE client = leastClientOn(o.MinClientWidth, o.MinClientHeight,
                                        GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN));
      const SIZE least = windowSizeForClient(client.cx, client.cy, style, 0, systemDpi());
      if (width < least.cx) {
        x -= (least.cx - width) / 2;
        width = least.cx;
      }
      if (height < least.cy) {
        y -= (least.cy - height) / 2;
        height = least.cy;
      }
    }
    HWND hwnd = CreateWindowExW(0, className.c_str(), title.c_str(), style, x, y, width, height,
                                nullptr, nullptr, instance, nullptr);
    if (hwnd == nullptr) {
      theWindow = nullptr;
      return std::unexpected(lastError("CreateWindowEx"));
    }
    window->attach(hwnd);
    darkFrame(hwnd);
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    openWindow.store(hwnd);
    window_ = window.get();
    return std::unique_ptr<MainWindow>(std::move(window));
  }

  void runLoop(const std::function<void(const WindowEvent&)>& handle) override {
    if (window_ == nullptr) return;
    handler = &handle;
    MSG msg;
    while (!window_->destroyed()) {
      // A repaint waits until the queue is empty: many requests, one paint.
      if (!PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE) && window_->takeRepaint()) {
        if (window_->visible() && !window_->minimised()) handle(WindowEvent{WindowEvent::Kind::Paint});
        continue;
      }
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0 || got == -1) break;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    handler = nullptr;
    theWindow = nullptr;
    window_ = nullptr;
  }

  void post(uint32_t message, uint64_t wParam) override {
    if (HWND w = openWindow.load()) PostMessageW(w, message, static_cast<WPARAM>(wParam), 0);
  }

 private:
  Win32Window* window_ = nullptr;
};

}  // namespace

WindowSystem& win32WindowSystem() {
  static Win32WindowSystem system;
  return system;
}

}  // namespace lum::platform
