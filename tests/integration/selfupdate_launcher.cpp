// A stand-in for LUM.exe in the self-update tests: the real entry and the real self-update
// and migration operations, with a window double in place of the window that does not
// exist yet, and an update check that only records that it was started.
//
// Built twice with different LUM_TEST_BUILD_IDENTITY values, so that the two programs
// differ in their bytes like two releases of the launcher.
//
// Knobs (environment, inherited by every launcher the exchange starts; NAME_old and
// NAME_new, when set, hold for that build only):
//   LUM_TEST_WINDOW       "normal" (default), or "stuck-minimised": a window that the
//                         window manager keeps minimised, so it never counts as shown;
//   LUM_TEST_LIFETIME_MS  how long the message loop runs before the window closes itself
//                         (default 3000);
//   LUM_TEST_CLOSE_WHEN_COMPLETE  "1": the window closes itself as soon as the completion of
//                         a self-update has removed its folder (at the latest after the
//                         lifetime), so that a test waits for that event, not for a time;
//   LUM_TEST_SELF_UPDATE  "1": instead of the automatic check, fetch "manifest.json" from
//                         the update server (LUM_TEST_BASE_URL, LUM_TEST_CA_FILE) and
//                         start the self-update, as a click on "Launcher aktualisieren"
//                         after the gate would;
//   LUM_TEST_REPORT_DIR   folder for "started.log" (a line "<pid> <identity> <arguments>"
//                         from every process at its start) and "<pid>.report", written
//                         when the loop ends: key=value lines pid, identity, arguments,
//                         failed, error, checked (complete once the name appears).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/app/entry.h"
#include "launcher/app/launcher_lock.h"
#include "launcher/app/self_update_operations.h"
#include "launcher/base/installation_files.h"
#include "launcher/app/process_end.h"
#include "launcher/manifest/decode.h"
#include "launcher/manifest/rules.h"
#include "launcher/net/fetch.h"
#include "launcher/selfupdate/completion.h"
#include "launcher/selfupdate/staging.h"
#include "launcher/status/process_state.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/window_messages.h"
#include "launcher/status/work_context.h"
#include "platform/process.h"

#ifndef LUM_TEST_BUILD_IDENTITY
#error "LUM_TEST_BUILD_IDENTITY names the build"
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::string knob(const std::string& name, const char* fallback) {
  const char* value = std::getenv((name + "_" + LUM_TEST_BUILD_IDENTITY).c_str());
  if (value == nullptr) value = std::getenv(name.c_str());
  return value != nullptr ? value : fallback;
}

struct StandInWindow final : lum::platform::Window {
  bool Minimised = false;
  bool StuckMinimised = false;
  bool Focus = false;

  bool visible() const override { return true; }
  bool minimised() const override { return Minimised; }
  void restore() override {
    if (!StuckMinimised) Minimised = false;
  }
  void raise() override { Focus = !Minimised; }
  bool hasFocus() const override { return Focus; }
};

// The message queue of the window: any thread posts, the main thread takes.
std::mutex queueLock;
std::condition_variable queueChanged;
std::deque<std::pair<lum::WindowMessage, uint64_t>> queue;

void post(lum::WindowMessage message, uint64_t wParam) {
  {
    std::lock_guard lock(queueLock);
    queue.emplace_back(message, wParam);
  }
  queueChanged.notify_one();
}

StandInWindow window;
bool checkStarted = false;
std::vector<std::string> arguments;

lum::Result<void> createMainWindow() {
  window.StuckMinimised = knob("LUM_TEST_WINDOW", "normal") == "stuck-minimised";
  window.Minimised = window.StuckMinimised;
  lum::setLauncherWindow(&window);
  lum::setWindowPoster(post);
  return lum::ok();
}

std::string joinedArguments() {
  std::string joined;
  for (const std::string& a : arguments) joined += (joined.empty() ? "" : " ") + a;
  return joined;
}

void logStart() {
  std::string folder = knob("LUM_TEST_REPORT_DIR", "");
  if (folder.empty()) return;
  std::ofstream out(folder + "/started.log", std::ios::app | std::ios::binary);  // "\n" alone
  out << lum::platform::currentProcessId() << " " << LUM_TEST_BUILD_IDENTITY << " "
      << joinedArguments() << "\n";
}

// The gate's manifest and the user's click, in one step.
void selfUpdateFromServer() {
  lum::UpdateServerClient client = lum::obtainUpdateServerClient();
  lum::Result<std::string> url = lum::resolveServerURL(client.BaseURL, "manifest.json");
  lum::Result<std::string> body =
      url ? lum::fetchBytes(client, *url, 1 << 20) : lum::Result<std::string>(std::unexpected(url.error()));
  lum::Result<lum::Manifest> manifest =
      body ? lum::parseManifest(*body) : lum::Result<lum::Manifest>(std::unexpected(body.error()));
  if (!manifest) {
    lum::updateState(lum::fail(manifest.error()));
    return;
  }
  lum::setLastManifest(*manifest);
  lum::beginSelfUpdate(lum::realSelfUpdateEnvironment());
}

// The tests poll the folder for reports while this process runs: the report is written
// under another name and renamed into place, so that they never read it half-written (an
// empty "<pid>.report" between its creation and the first write, on a loaded machine).
void writeReport() {
  std::string folder = knob("LUM_TEST_REPORT_DIR", "");
  if (folder.empty()) return;
  lum::UIState state = lum::snapshot();
  std::string joined = joinedArguments();
  std::string report = folder + "/" + std::to_string(lum::platform::currentProcessId()) + ".report";
  {
    std::ofstream out(report + ".part", std::ios::binary);  // "\n" on every platform
    out << "pid=" << lum::platform::currentProcessId() << "\n"
        << "identity=" << LUM_TEST_BUILD_IDENTITY << "\n"
        << "arguments=" << joined << "\n"
        << "failed=" << (state.Failed ? 1 : 0) << "\n"
        << "error=" << state.Error << "\n"
        << "checked=" << (checkStarted ? 1 : 0) << "\n";
  }
  std::rename((report + ".part").c_str(), report.c_str());
}

// The window procedure's part for these tests: FinishActivation with its retries (four
// more, 150 ms apart), and a close.
void messageLoop() {
  const auto end =
      Clock::now() + std::chrono::milliseconds(std::stoi(knob("LUM_TEST_LIFETIME_MS", "3000")));
  int activationRetries = 0;
  // No retry is due while this is max() (an optional here trips GCC 12's
  // -Wmaybe-uninitialized at -O3).
  constexpr Clock::time_point kNoRetry = Clock::time_point::max();
  Clock::time_point retryAt = kNoRetry;
  lum::SelfUpdateEnvironment env = lum::realSelfUpdateEnvironment();
  const bool closeWhenComplete = knob("LUM_TEST_CLOSE_WHEN_COMPLETE", "") == "1";
  int finishPosts = 0;
  const std::filesystem::path selfFolder = std::filesystem::path(env.InstallationFolder()) /
                                           lum::kUpdateFolderName / lum::kSelfFolderName;
  for (;;) {
    std::optional<std::pair<lum::WindowMessage, uint64_t>> message;
    {
      std::unique_lock lock(queueLock);
      auto wake = std::min(retryAt, end);
      queueChanged.wait_until(lock, wake, [] { return !queue.empty(); });
      if (!queue.empty()) {
        message = queue.front();
        queue.pop_front();
      }
    }
    if (message && message->first == lum::WindowMessage::FinishActivation) {
      activationRetries = 4;
      retryAt = kNoRetry;
      if (!lum::finishLauncherUpdateActivation(env)) {
        retryAt = Clock::now() + std::chrono::milliseconds(150);
      }
      // The completion worker posts once more when it has cleaned up (the first post is
      // the completion's start).
      if (closeWhenComplete && ++finishPosts > 1 && !std::filesystem::exists(selfFolder)) break;
    } else if (message && message->first == lum::WindowMessage::Close) {
      break;
    } else if (retryAt != kNoRetry && Clock::now() >= retryAt) {
      retryAt = kNoRetry;
      if (activationRetries > 0) {
        --activationRetries;
        if (!lum::finishLauncherUpdateActivation(env)) {
          retryAt = Clock::now() + std::chrono::milliseconds(150);
        }
      }
    }
    if (Clock::now() >= end) break;
  }
  lum::setWindowPoster(nullptr);
  lum::setLauncherWindow(nullptr);
  writeReport();
}

}  // namespace

int main(int argc, char** argv) {
  arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
  logStart();
  lum::EntryOperations ops;
  lum::addSelfUpdateOperations(ops);
  // The lock as LUM.exe takes it; a second start has no window to ask to the front.
  ops.holdInstallation = [](bool handedOver) {
    return lum::claimInstallation(lum::installationFolder(), handedOver, nullptr);
  };
  ops.createMainWindow = createMainWindow;
  ops.beginLauncherCheck = [](bool) {
    checkStarted = true;
    if (knob("LUM_TEST_SELF_UPDATE", "") == "1") selfUpdateFromServer();
  };
  ops.messageLoop = messageLoop;
  lum::EntryOutput output{[](const std::string& t) { std::fputs(t.c_str(), stdout); },
                          [](const std::string& t) { std::fputs(t.c_str(), stderr); }};
  // Ends as LUM.exe does: a completion worker may still poll, and the staging worker may
  // still hold its HTTPS client, when the loop ends.
  lum::endProcessNow(lum::runEntry(arguments, ops, output));
}
