// What `lum update` prints as a script's pipe and a player's console get it: the UTF-8
// bytes themselves through a pipe or into a file, and on Windows, in a console whose code
// page is the German one (850), every umlaut as it is written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/lum_command.h"
#include "tests/support/portable.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include <chrono>

#include "platform/win32/wide.h"
#include "tests/support/waiting.h"
#endif

namespace lum {
namespace {

// A run against a server that refuses every connection (its retries without their waits):
// the status lines and notes on standard output, then the failure. Its status lines are
// samples, but the note of the last attempt is always printed.
std::vector<std::string> unreachableUpdate(const std::string& folder) {
  return {"update", folder, "--server", "https://127.0.0.1:1/lumenfall/"};
}
const std::string kLastAttempt =
    "  Hinweis: Serverkontakt fehlgeschlagen \xE2\x80\x93 Versuch 5/5\n";  // an en dash
// A wrong call's usage line on standard error.
const std::string kUsage =
    "Aufruf: lum update ORDNER [--server URL] [--ca-file DATEI] [--check] "
    "[--trust-key SCHL\xC3\x9C" "SSEL]... [--channel NAME] [--limit-rate RATE]\n";

TEST(ConsoleOutput, APipeGetsTheUtf8BytesThemselves) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("LUM_TEST_RETRY_MS_PER_SECOND", "1");
  test::LumRun run = test::runLum(unreachableUpdate(dir / "Lumenfall"));
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_NE(run.Out.find(kLastAttempt), std::string::npos) << run.Out;
  EXPECT_NE(run.Err.find("Server nicht erreichbar"), std::string::npos) << run.Err;
  run = test::runLum({"update"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Err, kUsage);
  run = test::runLum({"update", dir / "Lumenfall", "--limit-rate", "5X"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(run.Err,
            "--limit-rate: ungültige Rate \"5X\": Bytes pro Sekunde, z. B. 500K oder 5M\n");
}

#ifdef _WIN32
// The console's text as it shows it, up to the cursor: its rows, a line wrapped over
// several of them joined again.
std::string consoleText(HANDLE console) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(console, &info)) return "<no console>";
  std::string text;
  std::wstring row(static_cast<size_t>(info.dwSize.X), L' ');
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    ReadConsoleOutputCharacterW(console, row.data(), static_cast<DWORD>(row.size()), COORD{0, y},
                                &read);
    std::wstring line = row.substr(0, read);
    while (!line.empty() && line.back() == L' ') line.pop_back();
    // A row filled to its end goes on in the next one.
    text += platform::win32::narrow(line).value() + (line.size() == row.size() ? "" : "\n");
  }
  return text;
}
#endif

// A console of its own in code page 850, the one a German Windows gives its consoles:
// cmd sets the page, runs lum.exe in it and keeps the console open, and the test reads
// back what the console shows. The console has no window (CREATE_NO_WINDOW), so Wine
// makes one without a display too.
TEST(ConsoleOutput, AGermanConsoleShowsTheUmlauts) {
#ifndef _WIN32
  GTEST_SKIP() << "the console's code page is Windows'";
#else
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("LUM_TEST_RETRY_MS_PER_SECOND", "1");
  const std::string lum = "\"" + test::programFile("lum") + "\"";
  std::string command = "chcp 850 >nul & " + lum + " update & " + lum;
  for (const std::string& a : unreachableUpdate(dir / "Lumenfall")) command += " \"" + a + "\"";
  command += " & echo lum-ended & pause >nul";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION shell{};
  std::wstring line = platform::win32::widen("cmd.exe /c \"" + command + "\"").value();
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                             CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                             &startup, &shell))
      << GetLastError();
  // Attached now and then, until the console shows that lum.exe has ended.
  std::string shown;
  const auto end = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(30));
  while (shown.find("lum-ended") == std::string::npos && std::chrono::steady_clock::now() < end) {
    Sleep(100);
    FreeConsole();
    if (!AttachConsole(shell.dwProcessId)) continue;
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
    shown = consoleText(screen);
    CloseHandle(screen);
    FreeConsole();
  }
  TerminateProcess(shell.hProcess, 0);
  CloseHandle(shell.hProcess);
  CloseHandle(shell.hThread);
  EXPECT_NE(shown.find(kUsage), std::string::npos) << shown;
  EXPECT_NE(shown.find(kLastAttempt), std::string::npos) << shown;
#endif
}

}  // namespace
}  // namespace lum
