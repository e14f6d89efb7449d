// Time in tests. A verdict must not depend on how fast the machine is: a test waits for
// the event it needs, and bounds only what the behaviour itself bounds (a time-out that
// must fire, a cancellation that must end a transfer), with room to spare. Machines of
// our kind differ several-fold in speed, and a sanitizer build is slower still, so those
// bounds go through scaled().
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace lum::test {

// How many times slower than a plain debug build this process may run: the value of
// LUM_TEST_TIME_SCALE (the sanitizer test presets set it), at least 1.
inline int timeScale() {
  static const int scale = [] {
    const char* value = std::getenv("LUM_TEST_TIME_SCALE");
    if (value == nullptr) return 1;
    try {
      return std::max(1, std::stoi(value));
    } catch (...) {
      return 1;
    }
  }();
  return scale;
}

// `limit` stretched by the time scale.
template <typename Rep, typename Period>
std::chrono::duration<Rep, Period> scaled(std::chrono::duration<Rep, Period> limit) {
  return limit * timeScale();
}

// Polls `condition` every 10 ms until it holds (true) or `limit`, scaled, has passed
// (false). The limit only ends a wait for an event that never comes; it is no measure.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(limit);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Removes `path` (a file or a folder with all in it; nothing there counts as removed) as
// soon as the system lets it, false when it is still there after the wait's limit.
// Windows refuses while a process runs a program file in it, and under Wine for tens of
// milliseconds after that process has been reported ended.
inline bool removeOnceReleased(const std::string& path) {
  return eventually([&] {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    return !error;
  });
}

}  // namespace lum::test
