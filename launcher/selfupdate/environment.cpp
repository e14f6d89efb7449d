/*
 * Builds the environment with which the self-update code runs in the real launcher, by tying its
 * operations to platform and process-state calls. The window pointer is kept apart from it in one
 * unlocked variable, so copies of an environment share the same registration.
 */
#include "launcher/selfupdate/environment.h"

#include <thread>

#include "launcher/status/process_state.h"
#include "platform/random.h"
#include "platform/running_program.h"

namespace lum {

namespace {

platform::Window* registeredWindow = nullptr;  // main thread only

}  // namespace

void setLauncherWindow(platform::Window* window) { registeredWindow = window; }

platform::Window* launcherWindow() { return registeredWindow; }

SelfUpdateEnvironment realSelfUpdateEnvironment() {
  SelfUpdateEnvironment env;
  // Below the installation no link is followed (the helper, which runs before the
  // folder is known, works with the plain file system).
  env.Files = &platform::realFileSystemBelow(installationFolder());
  env.ExecutablePath = [] { return platform::executablePath(); };
  env.ProcessId = [] { return platform::currentProcessId(); };
  env.StartProcess = [](const platform::ProcessStart& start) {
    return platform::startProcess(start);
  };
  env.OpenProcess = [](platform::ProcessId id) { return platform::openProcess(id); };
  env.ProgramRunning = [](const std::string& path) { return platform::programRunning(path); };
  env.Random = [](std::span<std::byte> out) { return platform::cryptoRandom(out); };
  // Asked anew at each call, whereas Files stays bound to the folder known when the environment
  // was made.
  env.InstallationFolder = [] { return installationFolder(); };
  // Looks the window up when called, so an environment made before the registration still finds
  // it, and gets nullptr after its removal.
  env.MainWindow = [] { return launcherWindow(); };
  env.Post = [](WindowMessage message, uint64_t wParam) { postWindowMessage(message, wParam); };
  // Nothing joins the thread, so `work` must own what it captures; an exception leaving it would
  // end the process.
  env.StartWorker = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
  env.Sleep = [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); };
  env.MakeClient = obtainUpdateServerClient;
  return env;
}

}  // namespace lum
