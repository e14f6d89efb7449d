/*
 * Tells whether standard output is a terminal and how wide it is, and runs a caller's handler on
 * the first Ctrl-C.
 */
#include "platform/terminal.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace lum::platform {

namespace {
void (*interruptHandler)() = nullptr;
// Runs in signal context, so the handler may call only async-signal-safe functions.
void onSignal(int) {
  if (interruptHandler != nullptr) interruptHandler();
}
}  // namespace

bool standardOutputIsTerminal() { return ::isatty(STDOUT_FILENO) != 0; }

size_t terminalColumns(size_t fallback) {
  winsize ws{};
  // A pipe or file fails the ioctl.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return fallback;
}

void onFirstInterrupt(void (*handler)()) {
  interruptHandler = handler;
  struct sigaction action {};
  action.sa_handler = onSignal;
  action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
}

}  // namespace lum::platform
