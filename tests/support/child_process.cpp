/*
 * Runs a child to completion, or polls a started one until its file or port shows it is ready.
 * Both polls also watch the process, so an early exit ends the wait before the deadline.
 */
#include "tests/support/child_process.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

namespace lum::test {

namespace {

using Clock = std::chrono::steady_clock;

// Arguments are not quoted, so {"a b"} and {"a", "b"} both give "a b"; fit for messages, not for
// running again.
std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace

void runCommand(const std::vector<std::string>& argv, const ChildOptions& options) {
  ChildProcess child(argv, options);
  int code = child.waitForEnd();
  if (code != 0) {
    throw std::runtime_error("command failed (" + std::to_string(code) + "): " + joined(argv));
  }
}

void waitForFileOf(ChildProcess& process, const std::string& path, const std::string& what) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  // The file is tested first, so a process that creates it and then exits still counts as started.
  while (!exists(path)) {
    if (!process.running()) throw std::runtime_error(what + " ended at its start");
    if (Clock::now() > deadline) throw std::runtime_error(what + " did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// False means the process ended or time ran out; a zero timeout returns false without trying the
// port.
bool waitForPort(int port, ChildProcess& process, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!process.running()) return false;
    if (acceptsConnections(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace lum::test
