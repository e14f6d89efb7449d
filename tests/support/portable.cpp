#include "tests/support/portable.h"

#include <cstdlib>

#include "platform/errors.h"

namespace lum::test {

std::string systemText(int code) {
  // The text after "op path: " of the platform's own error.
  std::string text = platform::systemError("x", "", code).text();
  return text.substr(3);
}

std::string binDir() {
  const char* dir = std::getenv("LUM_BIN_DIR");
  return dir != nullptr ? dir : ".";
}

}  // namespace lum::test
