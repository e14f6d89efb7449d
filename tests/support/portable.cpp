/*
 * Builds the helpers that need no system calls of their own on those each platform defines, and on
 * platform::systemError for error texts.
 */
#include "tests/support/portable.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/errors.h"

namespace lum::test {

std::string systemText(int code) {
  // The text after "op path: " of the platform's own error.
  std::string text = platform::systemError("x", "", code).text();
  // The operation "x" puts "x: " in front, three characters.
  return text.substr(3);
}

bool makesSymbolicLinks() {
  // The static's initializer runs the trial once; later calls return its result.
  static const bool makes = [] {
    const std::string folder = newTempFolder();
    const std::string target = folder + "/target";
    const bool made = createFolder(target) == 0 && createSymlink(target, folder + "/link") == 0;
    std::error_code ignored;
    std::filesystem::remove(folder + "/link", ignored);
    std::filesystem::remove_all(folder, ignored);
    return made;
  }();
  return makes;
}

std::string binDir() {
  const char* dir = std::getenv("LUM_BIN_DIR");
  return dir != nullptr ? dir : ".";
}

}  // namespace lum::test
