#include "launcher/app/entry.h"

#include "launcher/base/path.h"
#include "launcher/base/settings.h"
#include "launcher/base/text.h"
#include "launcher/status/process_state.h"
#include "launcher/status/ui_state.h"
#include "platform/process.h"

namespace lum {

// Count and first word must both match: "--install-local" with a single path falls through to a
// normal start instead of a usage error.
ModeSelection selectMode(const std::vector<std::string>& a) {
  if (a.size() == 1 && a[0] == "--build-info") return {LaunchMode::BuildReport, {}, {}};
  if (a.size() == 2 && a[0] == "--lum-self-helper") return {LaunchMode::SelfHelper, a[1], {}};
  if (a.size() == 3 && a[0] == "--install-local") return {LaunchMode::InstallLocal, a[1], a[2]};
  return {LaunchMode::Normal, {}, {}};
}

StartRequest startRequestOf(const std::vector<std::string>& a) {
  StartRequest request;
  if (a.size() != 2) return request;
  if (a[0] == "--lum-self-complete") request.SelfCompleteNonce = a[1];
  if (a[0] == "--lum-self-failed") request.SelfFailedNonce = a[1];
  if (a[0] == "--lum-migrated") {
    std::optional<long long> pid = parseDecimal(a[1]);
    if (pid && *pid > 0) request.MigratedFrom = *pid;
  }
  return request;
}

namespace {

int runSelfHelper(const std::string& nonce, const EntryOperations& ops) {
  if (ops.selfHelper) {
    Result<void> result = ops.selfHelper(nonce);
    if (!result && ops.reportSelfFailure) ops.reportSelfFailure(nonce, result.error());
  }
  return 0;  // the helper's failure goes to the report, never to the exit code
}

int runInstallLocal(const ModeSelection& mode, const EntryOperations& ops,
                    const EntryOutput& output) {
  if (!ops.rfInstallLocalSet) {
    // Success would be a lie: say plainly that this build cannot install.
    output.err("--install-local wird von diesem Build nicht unterstützt\n");
    return 1;
  }
  Result<void> result = ops.rfInstallLocalSet(mode.First, mode.Second);
  if (!result) {
    output.err(result.error().text() + "\n");
    return 1;
  }
  return 0;
}

int runNormal(const std::vector<std::string>& arguments, const EntryOperations& ops,
              const EntryOutput& output) {
  Result<std::string> exe = platform::executablePath();
  if (!exe) return 0;
  setInstallationFolder(parentPath(*exe));

  StartRequest request = startRequestOf(arguments);
  // One launcher per installation, before anything touches it. A start that continues a
  // self-update or a migration, or that the helper restarts after a failed exchange, takes
  // the lock over from the process that ends. Without the lock the window only says why.
  std::optional<Error> unheld;
  if (ops.holdInstallation) {
    Result<bool> held = ops.holdInstallation(request.handedOver());
    if (!held) {
      unheld = held.error();
    } else if (!*held) {
      return 0;
    }
  }

  if (!unheld && ops.migrateLegacyLauncher && ops.migrateLegacyLauncher()) return 0;

  resetStatus(initialStatus(serverDisplayName(updateBaseURL()), StatusClock::now()));

  if (!ops.createMainWindow) {
    // Running on without a window would pretend to be a launcher: say plainly that this
    // build has none.
    output.err("LUM.exe: dieser Build hat kein Fenster\n");
    return 1;
  }
  if (!ops.createMainWindow()) return 0;

  if (!unheld && request.SelfCompleteNonce && ops.completeSelfUpdate) {
    ops.completeSelfUpdate(*request.SelfCompleteNonce);
  }
  if (!unheld && request.MigratedFrom && ops.cleanLegacyLauncher) {
    ops.cleanLegacyLauncher(*request.MigratedFrom);
  }
  if (ops.startMusic) ops.startMusic();
  if (ops.applyPlayerSettings) ops.applyPlayerSettings();

  std::string selfFailure =
      !unheld && ops.recoverSelfState ? ops.recoverSelfState() : std::string();
  if (unheld) {
    updateState(fail(*unheld));
  } else if (!selfFailure.empty()) {
    updateState(fail(Error("Launcher-Selbstupdate: " + selfFailure)));
  } else if (ops.beginLauncherCheck) {
    ops.beginLauncherCheck(false);
  }
  if (ops.messageLoop) ops.messageLoop();
  return 0;
}

}  // namespace

int runEntry(const std::vector<std::string>& arguments, const EntryOperations& ops,
             const EntryOutput& output) {
  ModeSelection mode = selectMode(arguments);
  switch (mode.Mode) {
    case LaunchMode::BuildReport:
      output.out(buildReportLine() + "\n");
      return 0;
    case LaunchMode::SelfHelper:
      return runSelfHelper(mode.First, ops);
    case LaunchMode::InstallLocal:
      return runInstallLocal(mode, ops, output);
    case LaunchMode::Normal:
      return runNormal(arguments, ops, output);
  }
  return 0;
}

}  // namespace lum
