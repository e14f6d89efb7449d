// Command lines as Windows passes them: one string that the started program splits into
// its arguments (CommandLineToArgvW and the C runtime follow the same rules).
#pragma once

#include <string>
#include <vector>

namespace lum::platform::win32 {

// The command line that splits back into exactly `argv` (argv[0] is the program):
// arguments with blanks or quotes, empty ones, backslashes before a quote or at the end.
std::string quoteCommandLine(const std::vector<std::string>& argv);

}  // namespace lum::platform::win32
