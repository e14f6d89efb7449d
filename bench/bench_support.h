// Small helpers shared by the benchmarks: timing, medians, shelling out to the peer tools,
// and stopping on a failure (a benchmark has nobody to report an error to).
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include "errors/result.h"

extern char** environ;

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

// `openssl speed -evp sha256` on 16 KiB blocks, in bytes per second: what one core hashes.
inline double opensslSpeed() {
  const std::string out = run("openssl speed -evp sha256 -seconds 3 -bytes 16384 2>/dev/null");
  size_t line = out.rfind("sha256");
  if (line == std::string::npos) line = out.rfind("SHA256");
  if (line == std::string::npos) die("unexpected output of openssl speed");
  const std::string last = out.substr(line);
  const size_t k = last.find_last_of("0123456789.");
  size_t begin = last.find_last_not_of("0123456789.", k);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return std::stod(last.substr(begin, k + 1 - begin)) * 1000.0;  // openssl prints kB/s
}

// The number in the environment variable `name`, or `fallback` when it is not set.
inline int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// Writes `size` bytes that do not compress (xorshift), different for every seed.
inline void writeIncompressible(const std::string& path, size_t size, uint64_t seed) {
  std::vector<uint64_t> block((size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed * 0xD1B54A32D192ED03ull);
  for (uint64_t& w : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    w = x;
  }
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
}

// The path of resource `i` of a benchmark release below `folder`: the resources are spread
// over 16 folders, as a game's are over a few.
inline std::string resourcePath(const std::string& folder, size_t i) {
  return folder + "/set" + std::to_string(i % 16) + "/r" + std::to_string(i) + ".bin";
}

// Writes `count` resources of `size` incompressible bytes below `folder` (resource i with
// seed i).
inline void writeResources(const std::string& folder, size_t count, size_t size) {
  for (size_t i = 0; i < count; ++i) {
    const std::string path = resourcePath(folder, i);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeIncompressible(path, size, i);
  }
}

// The folder of the running benchmark, where the programs it runs were built too.
inline std::string binDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// One program run: wall time, peak resident size of the process, exit code.
struct Run {
  double Seconds = 0;
  long PeakKiB = 0;
  int ExitCode = -1;
};

// Runs `argv` to its end with its output sent to `log`; wall time and peak resident size.
inline Run timed(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  std::vector<std::string> storage = argv;
  for (std::string& s : storage) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Run r;
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return r;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  r.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.PeakKiB = usage.ru_maxrss;
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

inline void mustSucceed(const Run& r, const char* what, const std::string& log) {
  if (r.ExitCode == 0) return;
  std::fprintf(stderr, "%s failed (%d); its output is in %s\n", what, r.ExitCode, log.c_str());
  std::exit(1);
}


}  // namespace lum::bench
