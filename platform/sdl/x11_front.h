// The two halves of the X11 front request that live beside SDL: the window's address and
// the recognition of the request among SDL's window-system messages. Apart from
// window_front.cpp so that Xlib's macros stay out of the rest of the SDL code.
#pragma once

#include <string>

struct SDL_Window;
struct SDL_SysWMmsg;

namespace lum::platform {

// "x11:<window id>" of an SDL window on X11; empty on any other video driver.
std::string x11FrontAddress(SDL_Window* window);

// Whether a message of the window system is a front request (askWindowToFront).
bool isX11FrontRequest(const SDL_SysWMmsg& message);

}  // namespace lum::platform
