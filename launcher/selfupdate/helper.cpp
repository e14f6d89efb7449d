#include "launcher/selfupdate/helper.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "launcher/base/path.h"
#include "launcher/workfolder/paths.h"
#include "launcher/selfupdate/plan.h"
#include "launcher/selfupdate/self_files.h"
#include "launcher/status/installation_lock.h"

namespace lum {

namespace {

using selfupdate::hashMatches;

constexpr size_t kNonceLength = 32;

struct HelperPaths {
  std::string SelfFolder;
  std::string Installation;
  std::string Target;
  std::string InstallCopy;
  std::string Backup;
  std::string Plan;
  std::string Ready;
};

std::optional<HelperPaths> helperPaths(const std::string& executable) {
  HelperPaths p;
  p.SelfFolder = parentPath(executable);
  std::string updateFolder = parentPath(p.SelfFolder);
  if (baseName(executable) != kCandidateName || baseName(p.SelfFolder) != kSelfFolderName ||
      baseName(updateFolder) != kUpdateFolderName) {
    return std::nullopt;
  }
  p.Installation = parentPath(updateFolder);
  p.Target = joinPath(p.Installation, kLauncherName);
  p.InstallCopy = joinPath(p.SelfFolder, kInstallCopyName);
  p.Backup = joinPath(p.SelfFolder, kBackupName);
  p.Plan = joinPath(p.SelfFolder, kPlanName);
  p.Ready = joinPath(p.SelfFolder, kReadyName);
  return p;
}

// Access denied and sharing violations are what a target still held by the ending old
// launcher (or a virus scanner) gives; they pass.
bool lockedTarget(const Error& e) { return isAccessDenied(e) || isSharingViolation(e); }

// Waits for the old launcher; true once it has ended or when there is no such process.
bool oldLauncherEnded(const SelfUpdateEnvironment& env, int64_t parent) {
  if (parent <= 0 || parent > std::numeric_limits<platform::ProcessId>::max()) return true;
  Result<std::unique_ptr<platform::Process>> process =
      env.OpenProcess(static_cast<platform::ProcessId>(parent));
  if (!process) return true;
  Result<std::optional<int>> ended = (*process)->waitFor(env.Limits.ParentWait);
  process->reset();
  return ended && ended->has_value();
}

// Exchanges target and install copy, keeping the old target as the backup. Returns the
// last error when neither the exchange nor the fallback took effect; a failure of the
// fallback's own preparation (copying and checking the backup) ends the helper instead.
Result<std::optional<Error>> exchange(const SelfUpdateEnvironment& env, const HelperPaths& p,
                                      const selfPlan& plan) {
  platform::FileSystem& fs = *env.Files;
  // The replacement keeps the old file under the backup name, which must be free; a
  // backup left by an earlier update is of no use any more (it is overwritten elsewhere).
  (void)fs.removeFile(p.Backup);
  const int attempts = std::max(1, env.Limits.ExchangeAttempts);
  for (int attempt = 1;; ++attempt) {
    Result<void> replaced = fs.replaceKeepingBackup(p.Target, p.InstallCopy, p.Backup);
    if (replaced) return std::optional<Error>();
    if (!lockedTarget(replaced.error())) return std::optional<Error>(replaced.error());
    if (attempt == attempts) break;
    env.Sleep(env.Limits.ExchangeInterval);
  }

  // Still locked: copy the old launcher to the backup by hand, then move over it.
  LUM_ASSIGN_OR_RETURN(std::string old, platform::readFile(fs, p.Target));
  LUM_TRY(selfupdate::writeProgramSync(fs, p.Backup, selfupdate::bytesOf(old)));
  if (!plan.OldSHA.empty() && !hashMatches(fs, p.Backup, plan.OldSHA, plan.OldSize)) {
    return std::unexpected(Error("Rücksicherung konnte nicht verifiziert werden"));
  }
  Result<void> moved = fs.moveReplace(p.InstallCopy, p.Target);
  if (!moved) return std::optional<Error>(moved.error());
  return std::optional<Error>();
}

// Puts the backup back in place of the target; `cause` extended by the rollback's error
// when that fails.
Error rolledBack(const SelfUpdateEnvironment& env, const HelperPaths& p, Error cause) {
  Result<void> restored = atomicReplace(*env.Files, p.Backup, p.Target);
  if (!restored) {
    return errorf("{}; Rücksicherung: {}", cause.text(), restored.error().text());
  }
  return cause;
}

// Takes the installation's lock (the ending old launcher may still hold it).
Result<void> holdFor(const SelfUpdateEnvironment& env, const HelperPaths& p) {
  LUM_ASSIGN_OR_RETURN(InstallationHold hold, holdInstallation(p.Installation, env.Limits.ParentWait));
  if (hold == InstallationHold::Busy) return std::unexpected(installationBusy(p.Installation));
  if (hold == InstallationHold::ReadOnly) {
    return std::unexpected(installationNotWritable(p.Installation));
  }
  return ok();
}

// Undoes the exchange under the lock: the new launcher has ended or never started, so
// the lock is free again unless a launcher started by someone else took it meanwhile
// (then the rollback still runs: it is the only way back to a confirmed launcher).
Error rolledBackHolding(const SelfUpdateEnvironment& env, const HelperPaths& p, Error cause) {
  (void)holdFor(env, p);
  return rolledBack(env, p, std::move(cause));
}

bool confirmed(const SelfUpdateEnvironment& env, const HelperPaths& p,
               const std::string& nonce) {
  for (int poll = 0; poll < env.Limits.ConfirmPolls; ++poll) {
    Result<std::string> ready = platform::readFile(*env.Files, p.Ready, nonce.size() + 1);
    if (ready && *ready == nonce) return true;
    env.Sleep(env.Limits.ConfirmInterval);
  }
  return false;
}

}  // namespace

Result<void> selfHelper(const SelfUpdateEnvironment& env, const std::string& nonce) {
  platform::FileSystem& fs = *env.Files;
  LUM_ASSIGN_OR_RETURN(std::string executable, env.ExecutablePath());
  std::optional<HelperPaths> found = helperPaths(executable);
  if (!found) return std::unexpected(Error("Ungültiger Selbstupdate-Pfad"));
  const HelperPaths& p = *found;

  LUM_ASSIGN_OR_RETURN(std::string document, platform::readFile(fs, p.Plan));
  Result<selfPlan> decoded = decodeSelfPlan(document);
  if (!decoded || nonce.size() != kNonceLength || decoded->Nonce != nonce) {
    return std::unexpected(Error("Selbstupdate nicht autorisiert"));
  }
  const selfPlan& plan = *decoded;

  if (!hashMatches(fs, executable, plan.SHA, plan.Size)) {
    return std::unexpected(Error("Selbstupdate-Prüfung fehlgeschlagen"));
  }
  if (!oldLauncherEnded(env, plan.Parent)) {
    return std::unexpected(Error("Vorheriger Launcher läuft noch"));
  }
  LUM_TRY(holdFor(env, p));
  if (!plan.OldSHA.empty() && !hashMatches(fs, p.Target, plan.OldSHA, plan.OldSize)) {
    return std::unexpected(
        Error("LUM.exe wurde während des Updates geändert; Austausch abgebrochen"));
  }

  LUM_ASSIGN_OR_RETURN(std::string own, platform::readFile(fs, executable));
  LUM_TRY(selfupdate::writeProgramSync(fs, p.InstallCopy, selfupdate::bytesOf(own)));

  LUM_ASSIGN_OR_RETURN(std::optional<Error> failed, exchange(env, p, plan));
  if (failed) {
    return std::unexpected(
        wrap("LUM.exe konnte nach Prozessende nicht ausgetauscht werden: {}", *failed));
  }

  if (!hashMatches(fs, p.Target, plan.SHA, plan.Size)) {
    return std::unexpected(
        rolledBack(env, p, Error("Installierte LUM.exe konnte nicht bestätigt werden")));
  }

  platform::ProcessStart start;
  start.Program = p.Target;
  start.Arguments = {"--lum-self-complete", nonce};
  start.WorkingFolder = p.Installation;
  start.Detached = true;  // the new launcher outlives the helper
  // The new launcher waits for the lock; from here on it is its installation.
  releaseInstallation();
  Result<std::unique_ptr<platform::Process>> launcher = env.StartProcess(start);
  if (!launcher) return std::unexpected(rolledBackHolding(env, p, launcher.error()));

  if (confirmed(env, p, nonce)) return ok();

  // Ended first, so that it cannot write its confirmation into the rolled-back state.
  if ((*launcher)->terminate()) (void)(*launcher)->wait();
  return std::unexpected(
      rolledBackHolding(env, p, Error("Neue LUM.exe hat ihren Start nicht bestätigt")));
}

}  // namespace lum
