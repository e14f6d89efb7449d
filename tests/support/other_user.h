// Running this build's programs as another user (Linux): user nobody through setpriv,
// which execs the program, so that its parent stays the test. Only root may do that.
//
// A program of a sanitizer build reads the suppressions that its options name and writes
// its reports below the build folder, both inside the clone. In a clone that other users
// cannot enter (a home folder, a folder made by `mktemp -d`) the sanitizer of a program
// run as nobody can reach neither and ends the program before its main ("Can't open
// file"). OtherUserSanitizers gives that program what it needs where it can reach it and
// brings its reports back to where the test command counts them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/scoped_env.h"

namespace lum::test {

inline constexpr unsigned kNobody = 65534;

// True when this process may run programs as user nobody.
bool canRunAsNobody();

// The program and arguments that run `program` with `arguments` as user nobody.
std::pair<std::string, std::vector<std::string>> asNobody(const std::string& program,
                                                          std::vector<std::string> arguments);

// For its life, the sanitizer options of the processes this test starts (ASAN_OPTIONS,
// LSAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS) name a copy of each suppressions file and a
// log folder inside `folder`, which the other user must be able to enter. At its end
// every report written there moves to the log folder the options named before, where the
// test command finds it. Without sanitizer options it changes nothing.
class OtherUserSanitizers {
 public:
  explicit OtherUserSanitizers(const std::string& folder);
  ~OtherUserSanitizers();
  OtherUserSanitizers(const OtherUserSanitizers&) = delete;
  OtherUserSanitizers& operator=(const OtherUserSanitizers&) = delete;

 private:
  struct Logs {
    std::string Prefix;    // what the options named: a folder and a file name's start
    std::string Reachable; // the same start in the folder the other user reaches
  };
  ScopedEnv env_;
  std::vector<Logs> logs_;
};

}  // namespace lum::test
