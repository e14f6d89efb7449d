/*
 * Copies the arguments without the program name; an argc of 0 gives none.
 */
#include "platform/arguments.h"

namespace lum::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace lum::platform
