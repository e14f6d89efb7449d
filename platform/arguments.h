// The program's command line as the logic takes it: the arguments after the program's
// name, in UTF-8 whatever the system's code page.
#pragma once

#include <string>
#include <vector>

namespace lum::platform {

// The arguments of this process, without the program itself. `argc` and `argv` are
// main's; Windows takes the UTF-16 command line instead, so that a "Grüße" in a path
// arrives as it was typed. A program without a console of its own (the launcher) also
// takes over its parent's console here, so that what it prints reaches a terminal.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace lum::platform
