// The entry: picks the process's mode from the exact command line and runs it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "errors/result.h"

namespace lum {

enum class LaunchMode {
  BuildReport,   // "--build-info"
  SelfHelper,    // "--lum-self-helper" nonce
  InstallLocal,  // "--install-local" source target
  Normal,        // anything else: the windowed launcher
};

struct ModeSelection {
  LaunchMode Mode = LaunchMode::Normal;
  std::string First;   // the nonce, or the source folder
  std::string Second;  // the target folder
};

// Exact, case-sensitive, by position and count; `arguments` are the user arguments
// without the program path.
ModeSelection selectMode(const std::vector<std::string>& arguments);

// The two requests a normal start honours once its window exists.
struct StartRequest {
  std::optional<std::string> SelfCompleteNonce;  // "--lum-self-complete" nonce
  std::optional<long long> MigratedFrom;         // "--lum-migrated" pid, only when > 0
  std::optional<std::string> SelfFailedNonce;    // "--lum-self-failed" nonce
  // Started by a process that holds the installation and is about to end.
  bool handedOver() const {
    return SelfCompleteNonce.has_value() || MigratedFrom.has_value() || SelfFailedNonce.has_value();
  }
};
StartRequest startRequestOf(const std::vector<std::string>& arguments);

// The operations of the modes and of the normal start-up, as far as this build has them.
// An absent operation is a step this build does not take (never a stand-in that pretends
// to succeed).
struct EntryOperations {
  // Helper mode.
  std::function<Result<void>(const std::string& nonce)> selfHelper;
  std::function<void(const std::string& nonce, const Error& error)> reportSelfFailure;
  // Local set installation.
  std::function<Result<void>(const std::string& source, const std::string& target)>
      rfInstallLocalSet;
  // Normal start-up, in the order they run. holdInstallation(handedOver) false: another
  // launcher works on the installation (and was asked to the front); this start ends. An
  // error: the lock cannot be taken at all; the window shows it, and nothing of the
  // installation is touched (each check the player starts tries the lock again).
  std::function<Result<bool>(bool handedOver)> holdInstallation;
  std::function<bool()> migrateLegacyLauncher;
  std::function<Result<void>()> createMainWindow;
  std::function<void(const std::string& nonce)> completeSelfUpdate;
  std::function<void(long long processId)> cleanLegacyLauncher;
  std::function<void()> startMusic;
  // The player's saved settings (the speed limit) take effect.
  std::function<void()> applyPlayerSettings;
  std::function<std::string()> recoverSelfState;
  std::function<void(bool installRequested)> beginLauncherCheck;
  std::function<void()> messageLoop;
};

// Where a mode writes its text lines.
struct EntryOutput {
  std::function<void(const std::string&)> out;
  std::function<void(const std::string&)> err;
};

// Runs the selected mode and returns the process's exit code.
int runEntry(const std::vector<std::string>& arguments, const EntryOperations& operations,
             const EntryOutput& output);

}  // namespace lum
