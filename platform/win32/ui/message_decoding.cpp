/*
 * Turns Win32 message numbers and parameters into the launcher's window events, and window handles
 * into textual addresses and back. windowEventOf is the central switch and leans on the small
 * decoders above it for coordinates, keys and the tray event. The functions keep no state, so the
 * result depends on the arguments alone.
 */
#include "platform/win32/ui/message_decoding.h"

#include <charconv>

namespace lum::platform::win32 {

namespace {

using Kind = WindowEvent::Kind;

WindowEvent pointerEvent(Kind kind, int64_t lParam) {
  WindowEvent e{kind};
  e.X = pointerX(lParam);
  e.Y = pointerY(lParam);
  return e;
}

}  // namespace

namespace {
constexpr std::string_view frontAddressPrefix = "win32:";
}  // namespace

std::string frontAddressOf(uint64_t window) {
  return std::string(frontAddressPrefix) + std::to_string(window);
}

std::optional<uint64_t> windowOfFrontAddress(std::string_view address) {
  if (!address.starts_with(frontAddressPrefix)) return std::nullopt;
  address.remove_prefix(frontAddressPrefix.size());
  uint64_t window = 0;
  const char* end = address.data() + address.size();
  // The whole rest must be digits: "win32:12x" stops short of the end and is refused. A number too
  // large for 64 bits leaves window at 0, so the zero test catches that as well.
  if (address.empty() || address.front() == '+' || address.front() == '-' ||
      std::from_chars(address.data(), end, window).ptr != end || window == 0) {
    return std::nullopt;
  }
  return window;
}

KeyCode keyOfVirtualKey(uint64_t virtualKey) {
  switch (virtualKey) {
    case 0x09:
      return KeyCode::Tab;
    case 0x0D:  // both Enter keys; the keypad's differs only in the extended-key flag
      return KeyCode::Enter;
    case 0x20:
      return KeyCode::Space;
    case 0x1B:
      return KeyCode::Escape;
    case 0x26:
      return KeyCode::Up;
    case 0x28:
      return KeyCode::Down;
    default:
      return KeyCode::Other;
  }
}

// The cast to int16_t restores the sign: a low word of 0xFFFB is -5, not 65531.
int pointerX(int64_t lParam) { return static_cast<int16_t>(static_cast<uint64_t>(lParam) & 0xFFFF); }

int pointerY(int64_t lParam) {
  return static_cast<int16_t>((static_cast<uint64_t>(lParam) >> 16) & 0xFFFF);
}

uint64_t trayEventOf(int64_t lParam) { return static_cast<uint64_t>(lParam) & 0xFFFF; }

WindowEvent scaleChangedOf(int left, int top, int right, int bottom) {
  WindowEvent e{Kind::ScaleChanged};
  e.X = left;
  e.Y = top;
  // Events carry a size, not the far corner: left 100 and right 900 give a width of 800.
  e.Width = right - left;
  e.Height = bottom - top;
  return e;
}

std::optional<WindowEvent> windowEventOf(uint32_t message, uint64_t wParam, int64_t lParam) {
  switch (message) {
    case wm::MouseMove:
      return pointerEvent(Kind::MouseMove, lParam);
    case wm::LeftButtonDown:
      return pointerEvent(Kind::ButtonDown, lParam);
    case wm::LeftButtonUp:
      return pointerEvent(Kind::ButtonUp, lParam);
    case wm::LeftButtonDoubleClick:
      return pointerEvent(Kind::DoubleClick, lParam);
    case wm::KeyDown: {
      WindowEvent e{Kind::KeyDown};
      // Keys without a code of their own still produce an event, with KeyCode::Other.
      e.Key = keyOfVirtualKey(wParam);
      return e;
    }
    case wm::Size: {
      WindowEvent e{Kind::Resized};
      // Sizes are unsigned words, unlike pointer coordinates, so 40000 stays 40000 instead of
      // turning negative.
      e.Width = static_cast<int>(static_cast<uint64_t>(lParam) & 0xFFFF);
      e.Height = static_cast<int>((static_cast<uint64_t>(lParam) >> 16) & 0xFFFF);
      return e;
    }
    case wm::Close: {
      if (wParam == 0) return WindowEvent{Kind::CloseRequest};
      WindowEvent e{Kind::Posted};
      e.Message = message;
      e.WParam = wParam;
      return e;
    }
    case wm::Timer:
      if (wParam == frameTimerId) return WindowEvent{Kind::FrameTick};
      if (wParam == activationTimerId) return WindowEvent{Kind::ActivationTimer};
      return std::nullopt;
    default:
      break;
  }
  // Only our own private messages; other programs' WM_APP numbers never reach this
  // window, but registered messages (0xC000 and above) do.
  if (message == frontRequestMessage) return WindowEvent{Kind::FrontRequest};
  // The front request's number lies in this range too, so it has to be tested first or it would
  // arrive as Posted.
  if (message >= wm::App && message < 0xC000) {
    WindowEvent e{Kind::Posted};
    e.Message = message;
    // The tray callback carries its event in lParam, which Posted has no use for otherwise; it
    // travels in WParam, while other messages keep their own.
    e.WParam = message == trayCallbackMessage ? trayEventOf(lParam) : wParam;
    return e;
  }
  return std::nullopt;
}

}  // namespace lum::platform::win32
