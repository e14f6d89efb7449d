// The launcher's Win32 window itself, a real one (under Wine in the tests): its least
// client size holds however the window is made smaller, at creation, by SetWindowPos or
// MoveWindow, and after a change of DPI whose suggested rectangle is too small.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32/ui/win32_ui.h"

namespace lum::platform {
namespace {

constexpr int leastWidth = 960, leastHeight = 540;

RECT clientOf(HWND window) {
  RECT r{};
  GetClientRect(window, &r);
  return r;
}

RECT frameOf(HWND window) {
  RECT r{};
  GetWindowRect(window, &r);
  return r;
}

// The window asked far smaller than its least size at creation, then made smaller in each
// way Windows offers a program, and larger again in between. Every request above the
// least size is honoured as asked.
TEST(Win32Window, TheClientAreaNeverShrinksBelowItsLeastSize) {
  WindowSystem& system = win32WindowSystem();
  WindowOptions options;
  options.Title = "LUM window test";
  options.ClassName = "LumWin32WindowTest";
  options.X = 400;
  options.Y = 300;
  options.Width = 400;
  options.Height = 240;
  options.MinClientWidth = leastWidth;
  options.MinClientHeight = leastHeight;
  auto created = system.createWindow(options);
  ASSERT_TRUE(created.has_value()) << created.error().text();
  MainWindow& window = **created;
  HWND hwnd = FindWindowW(L"LumWin32WindowTest", nullptr);
  ASSERT_NE(hwnd, nullptr);

  // The initial size rule asked for less: the window grew to the least client area and
  // its frame, around the centre it was given.
  EXPECT_EQ(window.clientWidth(), leastWidth);
  EXPECT_EQ(window.clientHeight(), leastHeight);
  const RECT first = frameOf(hwnd);
  EXPECT_NEAR((first.left + first.right) / 2, options.X + options.Width / 2, 1);
  EXPECT_NEAR((first.top + first.bottom) / 2, options.Y + options.Height / 2, 1);
  const int frameWidth = (first.right - first.left) - window.clientWidth();
  const int frameHeight = (first.bottom - first.top) - window.clientHeight();
  std::printf("the frame adds %d x %d pixels at %u DPI\n", frameWidth, frameHeight,
              GetDpiForWindow(hwnd));

  struct Request {
    const char* How;
    int Width, Height;  // the outer size asked for
    int ClientWidth, ClientHeight;  // what the client area must be then
  };
  const std::vector<Request> requests = {
      {"SetWindowPos, larger", 1010, 700, 1010 - frameWidth, 700 - frameHeight},
      {"SetWindowPos, tiny", 100, 60, leastWidth, leastHeight},
      {"MoveWindow, larger", 990, 650, 990 - frameWidth, 650 - frameHeight},
      {"MoveWindow, one pixel too narrow", leastWidth + frameWidth - 1, 700, leastWidth,
       700 - frameHeight},
      {"setFrame, one pixel too low", 1000, leastHeight + frameHeight - 1, 1000 - frameWidth,
       leastHeight},
      {"setFrame, tiny", 320, 200, leastWidth, leastHeight},
      {"DPI change, tiny suggestion", 320, 200, leastWidth, leastHeight},
  };

  // (Every size fits a screen of 1024 x 768 with its frame: larger ones Windows limits by
  // itself.)
  // The steps run inside the loop, as the launcher's would: a change of DPI reaches the
  // window as ScaleChanged, which the launcher answers with setFrame.
  struct Seen {
    std::string How;
    RECT Client;
  };
  std::vector<Seen> seen;
  constexpr uint32_t runSteps = 0x8100;
  system.post(runSteps, 0);
  system.runLoop([&](const WindowEvent& e) {
    if (e.Type == WindowEvent::Kind::ScaleChanged) {
      window.setFrame(e.X, e.Y, e.Width, e.Height);
      return;
    }
    if (e.Type != WindowEvent::Kind::Posted || e.Message != runSteps) return;
    for (const Request& r : requests) {
      const std::string how = r.How;
      if (how.starts_with("SetWindowPos")) {
        SetWindowPos(hwnd, nullptr, 50, 40, r.Width, r.Height, SWP_NOZORDER | SWP_NOACTIVATE);
      } else if (how.starts_with("MoveWindow")) {
        MoveWindow(hwnd, 50, 40, r.Width, r.Height, TRUE);
      } else if (how.starts_with("setFrame")) {
        window.setFrame(50, 40, r.Width, r.Height);
      } else {
        // 144 DPI would be the new one; Wine keeps the window at the system's.
        RECT suggested{60, 50, 60 + r.Width, 50 + r.Height};
        SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
      }
      seen.push_back({how, clientOf(hwnd)});
    }
    window.destroy();
  });

  ASSERT_EQ(seen.size(), requests.size()) << "the steps did not run";
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].How);
    EXPECT_EQ(seen[i].Client.right, requests[i].ClientWidth);
    EXPECT_EQ(seen[i].Client.bottom, requests[i].ClientHeight);
  }
}

}  // namespace
}  // namespace lum::platform
