#include "platform/terminal.h"

#include <windows.h>

#include <atomic>

namespace lum::platform {

namespace {

void (*interruptHandler)() = nullptr;
std::atomic<int> interrupts{0};

BOOL WINAPI onControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  // The second one goes on to the default handler, which ends the program.
  if (interrupts.fetch_add(1) > 0) return FALSE;
  if (interruptHandler != nullptr) interruptHandler();
  return TRUE;
}

}  // namespace

bool standardOutputIsTerminal() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return false;
  // The progress line's erase sequence needs the console's terminal mode.
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) ||
         SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

size_t terminalColumns(size_t fallback) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return fallback;
  int columns = info.srWindow.Right - info.srWindow.Left + 1;
  return columns > 0 ? static_cast<size_t>(columns) : fallback;
}

void onFirstInterrupt(void (*handler)()) {
  interruptHandler = handler;
  SetConsoleCtrlHandler(onControl, TRUE);
}

}  // namespace lum::platform
