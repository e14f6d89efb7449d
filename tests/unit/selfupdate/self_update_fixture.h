// An installation folder for the self-update tests: "LUM.exe", the self-update folder
// with its candidate and plan, small programs that stand in for launchers (they run for
// real: shell scripts on Linux, a stand-in program on Windows), and an environment over
// the real platform whose workers the fixture joins.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/base/digest.h"
#include "launcher/base/hash.h"
#include "launcher/selfupdate/environment.h"
#include "launcher/selfupdate/plan.h"
#include "launcher/status/installation_lock.h"
#include "platform/process.h"
#include "tests/support/portable.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/waiting.h"

namespace lum::test {

inline const std::string kNonce = "0123456789abcdef0123456789abcdef";

#ifdef _WIN32
// Windows has no permission to run a file: a program that is there can be started.
inline bool executable(const std::string& path) { return exists(path); }
#else
inline bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }
#endif

inline void writeProgram(const std::string& path, const std::string& content) {
  writeFile(path, content);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

enum class Behaviour {
  Confirms,  // writes its second argument (the nonce) as the "ready" marker
  Hangs,     // stays until it is ended
  Exits,     // ends at once
};

// A stand-in launcher: logs "<pid> <arguments>" to "started.log" in its working folder,
// then behaves as told. `identity` makes the bytes differ. Windows runs no shell scripts:
// there it is the image of one stand-in program (standin_launcher_win32.cpp) with a line
// appended that the program reads from its own file, so that its bytes still say which
// version it is and what it does.
#ifdef _WIN32
inline std::string launcherScript(const std::string& identity, Behaviour behaviour) {
  static const std::string image = readFile(programFile("selfupdate_standin_launcher"));
  const char* word = "exits";
  switch (behaviour) {
    case Behaviour::Confirms: word = "confirms"; break;
    case Behaviour::Hangs: word = "hangs"; break;
    case Behaviour::Exits: break;
  }
  return image + "\nlum-standin " + word + " " + identity + "\n";
}
#else
inline std::string launcherScript(const std::string& identity, Behaviour behaviour) {
  std::string script = "#!/bin/sh\n# launcher " + identity + "\n";
  script += "echo \"$$ $*\" >> started.log\n";
  switch (behaviour) {
    case Behaviour::Confirms: script += "printf %s \"$2\" > Update.tmp/lum-self/ready\n"; break;
    case Behaviour::Hangs: script += "exec sleep 30\n"; break;
    case Behaviour::Exits: break;
  }
  return script;
}
#endif

// A real process that ends by itself after `duration` (lum_test_sleep; 0: at once).
inline Result<std::unique_ptr<platform::Process>> startSleeper(std::chrono::milliseconds duration) {
  return platform::startProcess(
      {programFile("lum_test_sleep"), {std::to_string(duration.count())}, "", false});
}

struct SelfUpdateFixture {
  SelfUpdateFixture() {
    std::filesystem::create_directories(SelfFolder);
    writeProgram(Target, OldLauncher);
    writeProgram(Candidate, NewLauncher);
  }
  // The folder goes after the stand-in launchers have ended and the lock a helper keeps
  // until its process ends is given up: Windows removes neither a running program's file
  // nor an open one.
  ~SelfUpdateFixture() {
    joinWorkers();
    releaseInstallation();
    if (startedHaveEnded()) (void)removeOnceReleased(Installation);
  }
  SelfUpdateFixture(const SelfUpdateFixture&) = delete;
  SelfUpdateFixture& operator=(const SelfUpdateFixture&) = delete;

  std::string in(const std::string& name) const { return SelfFolder + "/" + name; }

  // The plan for replacing OldLauncher with NewLauncher, staged by `parent`.
  selfPlan plan(int64_t parent = 0) const {
    selfPlan p;
    p.Parent = parent;
    p.SHA = sha256Hex(NewLauncher);
    p.Size = static_cast<int64_t>(NewLauncher.size());
    p.Version = "1.0.14";
    p.Nonce = kNonce;
    p.OldSHA = sha256Hex(OldLauncher);
    p.OldSize = static_cast<int64_t>(OldLauncher.size());
    return p;
  }
  void writePlan(const selfPlan& p) const { writeFile(in("plan.json"), encodeSelfPlan(p)); }

  // The real platform with `fs`, running as `executable`, with short limits; messages are
  // recorded and workers are kept for joining.
  SelfUpdateEnvironment environment(platform::FileSystem& fs, const std::string& executable) {
    SelfUpdateEnvironment env = realSelfUpdateEnvironment();
    env.Files = &fs;
    env.ExecutablePath = [executable]() -> Result<std::string> { return executable; };
    env.InstallationFolder = [this] { return Installation; };
    env.MainWindow = [] { return nullptr; };
    env.Post = [this](WindowMessage message, uint64_t wParam) {
      std::lock_guard lock(mutex);
      Posted.emplace_back(message, wParam);
    };
    env.StartWorker = [this](std::function<void()> work) {
      std::lock_guard lock(mutex);
      Workers.emplace_back(std::move(work));
    };
    // A wait for something that comes (an old launcher that ends, a new one that confirms)
    // has a minute, so that a loaded machine never runs it out; the tests that wait a
    // limit out set a short one themselves.
    env.Limits.ParentWait = std::chrono::seconds(60);
    env.Limits.ExchangeAttempts = 3;
    env.Limits.ExchangeInterval = std::chrono::milliseconds(1);
    env.Limits.ConfirmPolls = 6000;
    env.Limits.ConfirmInterval = std::chrono::milliseconds(10);
    env.Limits.ReadyPolls = 100;
    env.Limits.ReadyInterval = std::chrono::milliseconds(10);
    env.Limits.LegacyWait = std::chrono::seconds(60);
    env.Limits.LegacyDeleteAttempts = 3;
    env.Limits.LegacyDeleteInterval = std::chrono::milliseconds(1);
    return env;
  }

  void joinWorkers() {
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex);
      workers.swap(Workers);
    }
    for (std::thread& w : workers) w.join();
  }

  std::vector<std::pair<WindowMessage, uint64_t>> posted() {
    std::lock_guard lock(mutex);
    return Posted;
  }

  // The lines of "started.log": one per stand-in launcher started, "<pid> <arguments>".
  std::vector<std::string> started() const {
    std::vector<std::string> lines;
    if (!exists(Installation + "/started.log")) return lines;
    std::string log = readFile(Installation + "/started.log");
    size_t start = 0;
    for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(log.substr(start, end - start));
    }
    return lines;
  }

  // The process ids of the stand-in launchers started so far.
  std::vector<uint32_t> startedIds() const {
    std::vector<uint32_t> ids;
    for (const std::string& line : started()) {
      ids.push_back(static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 10)));
    }
    return ids;
  }

  // Waits until every stand-in launcher started so far has ended (false when one still
  // runs after the wait's limit). A case that goes on with LUM.exe after it started it
  // waits first: Windows refuses to remove or replace the file of a running program.
  bool startedHaveEnded() const {
    return eventually([&] {
      for (uint32_t id : startedIds()) {
        if (processRunning(id)) return false;
      }
      return true;
    });
  }

  TempDir Dir;
  std::string Installation = Dir.path();
  std::string UpdateFolder = Installation + "/Update.tmp";
  std::string SelfFolder = UpdateFolder + "/lum-self";
  std::string Target = Installation + "/LUM.exe";
  std::string Candidate = SelfFolder + "/LUM.candidate.exe";
  std::string OldLauncher = launcherScript("1.0.13", Behaviour::Exits);
  std::string NewLauncher = launcherScript("1.0.14", Behaviour::Confirms);

  std::mutex mutex;
  std::vector<std::pair<WindowMessage, uint64_t>> Posted;
  std::vector<std::thread> Workers;
};

}  // namespace lum::test
