// The terminal a command-line program talks to: whether its output goes to one, how wide
// it is, and Ctrl-C.
#pragma once

#include <cstddef>

namespace lum::platform {

// True when standard output is a terminal that takes the control sequences of a
// progress line ("\r", erase line).
bool standardOutputIsTerminal();

// The terminal's width in columns, or `fallback` when unknown.
size_t terminalColumns(size_t fallback);

// Calls `handler` (from any thread; it must only set a flag) at the first Ctrl-C; a
// second Ctrl-C ends the program at once.
void onFirstInterrupt(void (*handler)());

}  // namespace lum::platform
