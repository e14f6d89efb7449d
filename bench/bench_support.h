// Small helpers shared by the benchmarks: timing, medians, shelling out to the peer tools,
// and stopping on a failure (a benchmark has nobody to report an error to).
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "launcher/base/result.h"

namespace lum::bench {

[[noreturn]] inline void die(const std::string& what) {
  fmt::print(stderr, "bench: {}\n", what);
  std::exit(1);
}

// The value of `r`, or the end of the benchmark with `what` and the error.
template <typename T>
T check(Result<T> r, const char* what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().text()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Wall-clock seconds that `body` takes.
template <typename F>
double seconds(F&& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs a shell command and returns its standard output; ends the benchmark if it fails.
inline std::string run(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) die("cannot run " + command);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  if (pclose(p) != 0) die("failed: " + command);
  return out;
}

}  // namespace lum::bench
