// Test helpers for the game start: an installation folder with the real stand-in game,
// the stand-in's reports, a window poster that records what the watcher posts, and the
// stand-in's knobs. Tests only.
#pragma once

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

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

// The bytes of the shared block `blockName` as another program of this user reads them
// (on Linux the whole object, on Windows the 64 bytes of a block); nothing when no block
// has that name.
inline std::optional<std::string> sharedBlockBytes(const std::string& blockName) {
#ifdef _WIN32
  std::wstring wide(blockName.begin(), blockName.end());  // the names are ASCII
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, wide.c_str());
  if (mapping == nullptr) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return std::nullopt;
    throw std::runtime_error("cannot open the block " + blockName);
  }
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 64);
  if (view == nullptr) {
    CloseHandle(mapping);
    throw std::runtime_error("cannot map the block " + blockName);
  }
  std::string bytes(static_cast<const char*>(view), 64);
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return bytes;
#else
  if (!std::filesystem::exists(shmPath(blockName))) return std::nullopt;
  return readFile(shmPath(blockName));
#endif
}

// The start block name the launcher of process `pid` uses, as a regular expression.
inline std::string startBlockNamePattern(uint32_t pid) {
#ifdef _WIN32
  const std::string userPart = R"(Local\\)";
#else
  const std::string userPart = "/u" + std::to_string(::geteuid()) + R"(\.)";
#endif
  return userPart + R"(Lumenfall\.Start\.)" + std::to_string(pid) + R"(\.[0-9a-f]{32})";
}

// A path a stand-in report names (its working folder, its program), in this process's
// spelling of paths (the game sees backslashes on Windows).
inline std::string reportedFolder(std::string folder) {
#ifdef _WIN32
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
#endif
  return folder;
}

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
