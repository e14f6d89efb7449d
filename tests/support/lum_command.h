// The real `lum` program run by a test to its end: no input, its output streams captured
// (neither is a terminal), its exit code. Tests only.
#pragma once

#include <string>
#include <vector>

#include "tests/support/portable.h"

namespace lum::test {

using LumRun = ProgramRun;

inline LumRun runLum(const std::vector<std::string>& arguments) {
  return runProgram(programFile("lum"), arguments);
}

// `s` as one word of a POSIX shell command.
inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace lum::test
