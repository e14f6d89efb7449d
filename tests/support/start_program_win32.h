// Starting a Windows program from a test (Windows builds only): the arguments quoted so
// that CommandLineToArgvW gives them back, the test's environment, the given standard
// streams, `workingFolder` as a plain path (a program may not expect its current folder
// in the "\\?\" form; empty: the test's). Tests only.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace lum::test {

// Starts argv[0] with CreateProcessW and `flags`, handing it `in`, `out` and `err`
// (inheritable handles, closed here once the child has its own). Throws
// std::runtime_error when it cannot start; the caller closes the handles it gets back.
PROCESS_INFORMATION startWindowsProgram(const std::vector<std::string>& argv,
                                        const std::string& workingFolder, HANDLE in,
                                        HANDLE out, HANDLE err, DWORD flags = 0);

}  // namespace lum::test
