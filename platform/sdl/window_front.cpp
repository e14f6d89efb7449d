// Bringing the launcher's window to the front on X11. The address is "x11:" and the
// window's id in decimal. The asking process opens its own connection to the display,
// sends the window manager the standard activation request (_NET_ACTIVE_WINDOW to the
// root window, which de-iconifies and focuses where the window manager allows it) and
// sends the window itself a client message of our own type, which the running launcher
// receives as FrontRequest (isX11FrontRequest, called from window_system.cpp).
#include "platform/window_front.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <charconv>
#include <string_view>

#include "errors/error.h"
#include "platform/sdl/x11_front.h"

namespace lum::platform {

namespace {

// The type of the client message that asks the launcher's window to the front.
constexpr const char* kFrontRequestAtom = "_LUM_FRONT_REQUEST";

// A window that has gone meanwhile (the launcher is closing) is no failure of ours: the
// requests just reach nobody. Xlib's default would end the process.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

void sendClientMessage(Display* display, Window to, Window about, Atom type, long mask,
                       long first) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = about;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  event.xclient.data.l[0] = first;
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, to, False, mask, &event);
}

}  // namespace

std::string x11FrontAddress(SDL_Window* window) {
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return {};
  return "x11:" + std::to_string(info.info.x11.window);
}

bool isX11FrontRequest(const SDL_SysWMmsg& m) {
  if (m.subsystem != SDL_SYSWM_X11 || m.msg.x11.event.type != ClientMessage) return false;
  // Interned on the launcher's own connection (the main thread's, once).
  static const Atom front = XInternAtom(m.msg.x11.event.xclient.display, kFrontRequestAtom, False);
  return m.msg.x11.event.xclient.message_type == front;
}

Result<void> askWindowToFront(const std::string& address) {
  constexpr std::string_view prefix = "x11:";
  unsigned long id = 0;
  const char* begin = address.data() + prefix.size();
  const char* end = address.data() + address.size();
  if (!address.starts_with(prefix) || std::from_chars(begin, end, id).ptr != end || id == 0) {
    return std::unexpected(errorf("keine Fensteradresse: {}", address));
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::unexpected(Error("XOpenDisplay: keine Anzeige"));
  XErrorHandler previous = XSetErrorHandler(ignoreXError);
  const Window window = static_cast<Window>(id);
  // Source 1: a request of an ordinary application.
  sendClientMessage(display, DefaultRootWindow(display), window,
                    XInternAtom(display, "_NET_ACTIVE_WINDOW", False),
                    SubstructureRedirectMask | SubstructureNotifyMask, 1);
  sendClientMessage(display, window, window, XInternAtom(display, kFrontRequestAtom, False),
                    NoEventMask, 0);
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return {};
}

}  // namespace lum::platform
