#include "platform/arguments.h"

#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/win32/wide.h"

namespace lum::platform {

namespace {

// A program of the windows subsystem starts without standard streams when nobody
// redirected them; from a console its output goes to that console.
void attachParentConsole() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  FILE* unused = nullptr;
  (void)freopen_s(&unused, "CONOUT$", "w", stdout);
  (void)freopen_s(&unused, "CONOUT$", "w", stderr);
}

}  // namespace

std::vector<std::string> programArguments(int argc, char** argv) {
  (void)argc;
  (void)argv;
  attachParentConsole();
  // Lines end in "\n" as on Linux: the output lines are contracts for scripts, byte for
  // byte, and every console shows them as well.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (wide == nullptr) return out;
  // An argument without a UTF-8 spelling (an unpaired surrogate) comes through empty: no
  // stand-in character turns a folder named on the command line into another one.
  for (int i = 1; i < count; ++i) out.push_back(win32::narrow(wide[i]).value_or(std::string()));
  LocalFree(wide);
  return out;
}

}  // namespace lum::platform
