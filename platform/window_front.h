// Bringing the launcher's window to the front from another process. A second start of
// the launcher on an installation whose launcher already runs must not open a second
// window: it asks the running one to come to the front and ends.
//
// The mechanism has two halves. The running launcher publishes the address of its window
// (MainWindow::frontAddress) in the installation lock (launcher/status/installation_lock.h).
// The second start reads it and calls askWindowToFront, which does two things: it asks
// the window manager to activate that window (where the platform lets one program
// activate another's window; a window manager may refuse), and it tells the window
// itself, which receives WindowEvent::FrontRequest in its own loop and restores and
// raises itself (so the running launcher learns that it was asked, even where the window
// manager keeps the focus where it is).
//
// Threads: any thread of a process that need not have a window of its own.
#pragma once

#include <string>

#include "errors/result.h"

namespace lum::platform {

// Asks the window with the published `address` to come to the front. An error when the
// address is not one of this platform's or nothing can be reached there.
Result<void> askWindowToFront(const std::string& address);

}  // namespace lum::platform
