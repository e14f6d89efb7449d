// Test helpers for the game start: an installation folder with the real stand-in game,
// the stand-in's reports, a window poster that records what the watcher posts, and the
// stand-in's knobs. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/status/process_state.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/window_messages.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting.h"
#include "tests/support/portable.h"

namespace lum::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The stand-in game as the build made it.
inline std::string standInGame() {
  const char* dir = std::getenv("LUM_BIN_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/Lumenfall.exe";
}

// Copies the stand-in game to `path` as an executable.
inline void installStandIn(const std::string& path) {
  std::filesystem::copy_file(standInGame(), path,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// One report of the stand-in: its key=value lines.
using Report = std::map<std::string, std::string>;

// Every report appended to `path`, in order; none when the file does not exist.
inline std::vector<Report> readReports(const std::string& path) {
  std::vector<Report> reports;
  if (!std::filesystem::exists(path)) return reports;
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    // The Windows stand-in writes its report in text mode.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    if (key == "pid") reports.emplace_back();
    if (!reports.empty()) reports.back()[key] = line.substr(eq + 1);
  }
  return reports;
}

// What the window would have received, with the flags as they were at the post.
struct Posted {
  WindowMessage Message;
  Clock::time_point At;
  uint32_t GameRunning, GameStartPending, CheckAfterGame;
};

class PostRecorder {
 public:
  // Never destroyed: the game watcher is a detached thread and may still post while the
  // test program ends.
  static PostRecorder& instance() {
    static PostRecorder& r = *new PostRecorder;
    return r;
  }
  static void post(WindowMessage m, uint64_t) {
    PostRecorder& r = instance();
    {
      std::lock_guard lock(r.mu_);
      r.posted_.push_back({m, Clock::now(), gameRunning.load(), gameStartPending.load(),
                           checkAfterGame.load()});
    }
    r.cv_.notify_all();
  }

  void clear() {
    std::lock_guard lock(mu_);
    posted_.clear();
  }
  // The game messages (GameStarted, GameEnded) posted so far.
  std::vector<Posted> gameMessages() {
    std::lock_guard lock(mu_);
    std::vector<Posted> out;
    for (const Posted& p : posted_) {
      if (p.Message != WindowMessage::StatusChanged) out.push_back(p);
    }
    return out;
  }
  // Waits until the `nth` (1-based) post of `message`; nothing after `timeout`.
  std::optional<Posted> waitFor(WindowMessage message, std::chrono::milliseconds timeout,
                                size_t nth = 1) {
    std::unique_lock lock(mu_);
    std::optional<Posted> found;
    cv_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const Posted& p : posted_) {
        if (p.Message == message && ++seen == nth) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Posted> posted_;
};

// Sets the stand-in's knobs for the processes this test starts; unset afterwards.
class Knobs {
 public:
  Knobs& set(const std::string& name, const std::string& value) {
    lum::test::setEnvironment(name, value.c_str());
    names_.push_back(name);
    return *this;
  }
  ~Knobs() {
    for (const std::string& n : names_) lum::test::removeEnvironment(n);
  }

 private:
  std::vector<std::string> names_;
};

// The file behind a shared block's name on Linux.
inline std::string shmPath(const std::string& blockName) { return "/dev/shm" + blockName; }

// A fresh process-wide state: no game, music on, the status as a process starts, and the
// recorder as the window's poster.
inline void resetGameState() {
  gameRunning = 0;
  gameStartPending = 0;
  checkAfterGame = 0;
  musicEnabled = true;
  resetStatus(initialStatus("patch.example/lumenfall", StatusClock::now()));
  PostRecorder::instance().clear();
  setWindowPoster(&PostRecorder::post);
}

}  // namespace lum::test
