// What the launcher's Win32 window makes of the messages it receives: the events of
// platform/window_system.h, decoded from message numbers and parameters alone. Kept free
// of windows.h (the numbers are Win32's documented values) so that the decoding is tested
// on every platform, not only under Windows.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/window_system.h"

namespace lum::platform::win32 {

// The window messages the launcher's window takes apart.
namespace wm {
inline constexpr uint32_t Size = 0x0005;
inline constexpr uint32_t Close = 0x0010;
inline constexpr uint32_t KeyDown = 0x0100;
inline constexpr uint32_t Timer = 0x0113;
inline constexpr uint32_t MouseMove = 0x0200;
inline constexpr uint32_t LeftButtonDown = 0x0201;
inline constexpr uint32_t LeftButtonUp = 0x0202;
inline constexpr uint32_t LeftButtonDoubleClick = 0x0203;
inline constexpr uint32_t DpiChanged = 0x02E0;
inline constexpr uint32_t App = 0x8000;
}  // namespace wm

// The window's two timers: the frame tick and the one-shot activation retry.
inline constexpr uint64_t frameTimerId = 1;
inline constexpr uint64_t activationTimerId = 2;

// The notification-area icon's callback message, the same number the logic knows as
// TrayNotify, and the icon's id.
inline constexpr uint32_t trayCallbackMessage = 0x802C;
inline constexpr uint32_t trayIconId = 1;

// The message another process posts to ask the launcher's window to the front, and the
// address under which the window is known for it: "win32:" and the window handle in
// decimal (see platform/window_front.h).
inline constexpr uint32_t frontRequestMessage = 0x802E;
std::string frontAddressOf(uint64_t window);
// The window handle of an address made by frontAddressOf; nothing for anything else.
std::optional<uint64_t> windowOfFrontAddress(std::string_view address);

// The window's own reminder that a resize from outside (the X window manager's, under
// Wine) went below the least size: the window applies its size once more.
inline constexpr uint32_t keepLeastSizeMessage = 0x802F;

// The key the launcher reacts to for a virtual-key code (VK_TAB, VK_RETURN, ...).
KeyCode keyOfVirtualKey(uint64_t virtualKey);

// The signed client coordinates packed into a mouse message's lParam (a pointer captured
// outside the window has negative ones).
int pointerX(int64_t lParam);
int pointerY(int64_t lParam);

// The tray icon's event (WM_LBUTTONUP, NIN_SELECT, ...) from its callback's lParam: the
// low word, both with the icon's version 4 (high word: the icon id) and the older
// versions (the whole lParam).
uint64_t trayEventOf(int64_t lParam);

// The window rectangle Windows suggests with a change of DPI (left, top, right, bottom
// in screen pixels) as a ScaleChanged event.
WindowEvent scaleChangedOf(int left, int top, int right, int bottom);

// The event for `message`, or nothing when the launcher does not react to it (those go to
// the default window procedure). A close with wParam 0 is the user's close request; a
// close with any other wParam was posted by the launcher itself and keeps it. The private
// messages (WM_APP and above) arrive as Posted; for the tray callback the event is what
// travels on, in WParam; the front request is FrontRequest. WM_DPICHANGED is not decoded here: its rectangle sits behind a
// pointer (see scaleChangedOf). Timers other than the two named ones are not the
// window's.
std::optional<WindowEvent> windowEventOf(uint32_t message, uint64_t wParam, int64_t lParam);

}  // namespace lum::platform::win32
