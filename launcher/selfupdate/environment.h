// What the self-update and the legacy migration reach outside their own logic: the file
// system, the process operations, the random source, the installation folder, the main
// window and its message queue, worker threads and sleeping, plus the time limits of the
// exchange. The launcher takes realSelfUpdateEnvironment(); tests put in their own parts
// (a fault-injecting file system, a window double, shorter limits).
//
// An environment is a small value: copies share the file system (which must outlive
// every copy) and the stored operations. Workers take their own copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "errors/result.h"
#include "launcher/base/installation_files.h"
#include "launcher/net/http_client.h"
#include "launcher/status/window_messages.h"
#include "launcher/workfolder/names.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/window.h"

namespace lum {

// Names shared by the three processes of a self-update (and by the files they leave) in
// its folder kSelfFolderName.
inline constexpr std::string_view kCandidateName = "LUM.candidate.exe";
inline constexpr std::string_view kInstallCopyName = "LUM.install.exe";
inline constexpr std::string_view kBackupName = "LUM.previous.exe";
inline constexpr std::string_view kPlanName = "plan.json";
inline constexpr std::string_view kReadyName = "ready";
inline constexpr std::string_view kFailureName = "failure";

// The time limits. The defaults are the launcher's; only tests shorten them.
struct SelfUpdateLimits {
  // The helper awaits the old launcher this long.
  std::chrono::milliseconds ParentWait{30000};
  // The helper tries the exchange this often while the target is locked, this far apart.
  int ExchangeAttempts = 40;
  std::chrono::milliseconds ExchangeInterval{100};
  // The helper polls for the new launcher's confirmation this often, this far apart.
  int ConfirmPolls = 100;
  std::chrono::milliseconds ConfirmInterval{100};
  // The new launcher's completion worker polls its own confirmation this often.
  int ReadyPolls = 100;
  std::chrono::milliseconds ReadyInterval{100};
  // The migrated launcher awaits the legacy process this long, then tries the deletion
  // this often, this far apart.
  std::chrono::milliseconds LegacyWait{10000};
  int LegacyDeleteAttempts = 50;
  std::chrono::milliseconds LegacyDeleteInterval{100};
};

struct SelfUpdateEnvironment {
  platform::FileSystem* Files = nullptr;
  std::function<Result<std::string>()> ExecutablePath;
  std::function<platform::ProcessId()> ProcessId;
  std::function<Result<std::unique_ptr<platform::Process>>(const platform::ProcessStart&)>
      StartProcess;
  std::function<Result<std::unique_ptr<platform::Process>>(platform::ProcessId)> OpenProcess;
  // Whether some process runs the program file at a path (see platform/running_program.h).
  std::function<Result<bool>(const std::string&)> ProgramRunning;
  std::function<Result<void>(std::span<std::byte>)> Random;
  // The installation folder of the normal mode (the helper derives its own).
  std::function<std::string()> InstallationFolder;
  // The main window, or nullptr while there is none. Main thread only.
  std::function<platform::Window*()> MainWindow;
  // Posts a private message to the main window; any thread.
  std::function<void(WindowMessage, uint64_t)> Post;
  // Runs `work` on a new worker thread that nobody waits for.
  std::function<void(std::function<void()> work)> StartWorker;
  std::function<void(std::chrono::milliseconds)> Sleep;
  // A fresh client of the update server for each staging.
  UpdateServerClientFactory MakeClient;
  SelfUpdateLimits Limits;
};

// The launcher's own environment: the real file system and processes, the installation
// folder of the process state, the window registered with setLauncherWindow, detached
// worker threads and the real limits.
SelfUpdateEnvironment realSelfUpdateEnvironment();

// The window registers itself here once it exists and removes itself (nullptr) when it
// is destroyed. Main thread only.
void setLauncherWindow(platform::Window* window);
platform::Window* launcherWindow();

}  // namespace lum
