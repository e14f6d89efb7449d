#include "launcher/selfupdate/completion.h"

#include <optional>

#include "launcher/base/path.h"
#include "launcher/manifest/rules.h"
#include "launcher/workfolder/cleanup.h"
#include "launcher/workfolder/paths.h"
#include "launcher/selfupdate/plan.h"
#include "launcher/selfupdate/self_files.h"

namespace lum {

namespace {

using selfupdate::hashMatches;

constexpr size_t kFailureLimit = 4096;

std::string selfFolderOf(std::string_view installation) {
  return joinPath(joinPath(installation, kUpdateFolderName), kSelfFolderName);
}

std::optional<selfPlan> readPlan(platform::FileSystem& fs, const std::string& selfFolder) {
  Result<std::string> document = platform::readFile(fs, joinPath(selfFolder, kPlanName));
  if (!document) return std::nullopt;
  Result<selfPlan> plan = decodeSelfPlan(*document);
  if (!plan) return std::nullopt;
  return *plan;
}

// The running executable is the file the plan names.
bool runningIs(const SelfUpdateEnvironment& env, std::string_view sha, int64_t size) {
  Result<std::string> executable = env.ExecutablePath();
  return executable && hashMatches(*env.Files, *executable, sha, size);
}

// The confirmation the new launcher still has to write. Main thread only.
struct PendingReady {
  std::string Path;
  std::string Nonce;
};
std::optional<PendingReady> pendingReady;

// The helper runs from the candidate file; once that file is gone (or could be removed)
// the helper has ended. Windows refuses to remove a running program; elsewhere the
// file is removed only when no process runs it.
bool candidateRemoved(const SelfUpdateEnvironment& env, const std::string& candidate) {
  Result<bool> running = env.ProgramRunning(candidate);
  if (!running) {
    if (!isNotFound(running.error())) return false;  // cannot tell: try again later
  } else if (*running) {
    return false;
  }
  Result<void> removed = env.Files->removeFile(candidate);
  return removed || isNotFound(removed.error());
}

// Removes what is left of an exchange that is over, then its folder: true once the folder
// is gone.
bool selfFilesRemoved(platform::FileSystem& fs, const std::string& selfFolder) {
  for (std::string_view name :
       {kBackupName, kPlanName, kReadyName, kFailureName, kInstallCopyName}) {
    (void)fs.removeFile(joinPath(selfFolder, name));
  }
  Result<void> removed = fs.removeDirectory(selfFolder);
  return removed || isNotFound(removed.error());
}

void completionWorker(const SelfUpdateEnvironment& env, const std::string& installation,
                      const std::string& selfFolder, const std::string& nonce) {
  platform::FileSystem& fs = *env.Files;
  for (int poll = 0; poll < env.Limits.ReadyPolls; ++poll) {
    Result<std::string> ready =
        platform::readFile(fs, joinPath(selfFolder, kReadyName), nonce.size() + 1);
    if (ready && *ready == nonce && candidateRemoved(env, joinPath(selfFolder, kCandidateName))) {
      // The exchange is over: what is left of it goes, each removal on its own (a file
      // that stays keeps only the folder, which a later completion removes). Windows
      // keeps a removed file, and so the folder, until its last handle has closed, and
      // the window's thread may still be closing the confirmation it has just written:
      // the removals are tried again over the polls that are left.
      while (!selfFilesRemoved(fs, selfFolder) && ++poll < env.Limits.ReadyPolls) {
        env.Sleep(env.Limits.ReadyInterval);
      }
      rfCleanupUpdate(fs, installation);
      env.Post(WindowMessage::FinishActivation, 0);
      return;
    }
    env.Sleep(env.Limits.ReadyInterval);
  }
  // No confirmation in time (the helper then rolls back) or the helper did not end: the
  // files stay for the next start.
}

}  // namespace

void completeSelfUpdate(const SelfUpdateEnvironment& env, const std::string& nonce) {
  std::string installation = env.InstallationFolder();
  std::string selfFolder = selfFolderOf(installation);
  std::optional<selfPlan> plan = readPlan(*env.Files, selfFolder);
  if (!plan || plan->Nonce != nonce) return;
  if (!runningIs(env, plan->SHA, plan->Size)) return;

  pendingReady = PendingReady{joinPath(selfFolder, kReadyName), nonce};
  env.Post(WindowMessage::FinishActivation, 0);
  env.StartWorker([env, installation, selfFolder, nonce] {
    completionWorker(env, installation, selfFolder, nonce);
  });
}

bool finishLauncherUpdateActivation(const SelfUpdateEnvironment& env) {
  platform::Window* window = env.MainWindow();
  bool result = activateLauncherAfterUpdate(window);
  if (window == nullptr || !window->visible() || window->minimised()) return false;
  if (pendingReady) {
    Result<void> written =
        rfWriteSync(*env.Files, pendingReady->Path, selfupdate::bytesOf(pendingReady->Nonce));
    if (!written) return false;
    pendingReady.reset();
  }
  return result;
}

bool activateLauncherAfterUpdate(platform::Window* window) {
  if (window == nullptr) return false;
  window->restore();
  window->raise();
  return window->hasFocus() && !window->minimised();
}

std::string recoverSelfState(const SelfUpdateEnvironment& env) {
  platform::FileSystem& fs = *env.Files;
  std::string selfFolder = selfFolderOf(env.InstallationFolder());
  std::optional<selfPlan> plan = readPlan(fs, selfFolder);
  if (!plan) return {};
  Result<std::string> executable = env.ExecutablePath();
  if (!executable) return {};
  Result<selfupdate::SelfFileHash> own = selfupdate::hashOf(fs, *executable);
  if (!own) return {};

  if (sameSHA256(own->SHA256, plan->SHA) && own->Size == plan->Size) {
    // Also completes an exchange whose new launcher was started some other way.
    completeSelfUpdate(env, plan->Nonce);
    return {};
  }
  if (!plan->OldSHA.empty() && sameSHA256(own->SHA256, plan->OldSHA) && own->Size == plan->OldSize) {
    std::string backup = joinPath(selfFolder, kBackupName);
    // A backup of this very launcher is of no further use.
    if (hashMatches(fs, backup, plan->OldSHA, plan->OldSize)) (void)fs.removeFile(backup);
  }
  Result<std::string> failure =
      platform::readFile(fs, joinPath(selfFolder, kFailureName), kFailureLimit + 1);
  if (!failure || failure->size() > kFailureLimit) return {};
  return *failure;
}

void reportSelfFailure(const SelfUpdateEnvironment& env, const std::string& nonce,
                       const Error& error) {
  Result<std::string> executable = env.ExecutablePath();
  if (!executable) return;
  std::string selfFolder = parentPath(*executable);
  std::string updateFolder = parentPath(selfFolder);
  if (baseName(selfFolder) != kSelfFolderName || baseName(updateFolder) != kUpdateFolderName) {
    return;
  }
  std::optional<selfPlan> plan = readPlan(*env.Files, selfFolder);
  if (!plan || plan->Nonce != nonce) return;

  // Neither a lost report nor a failed restart has anyone left to tell: the helper ends
  // either way.
  (void)rfWriteSync(*env.Files, joinPath(selfFolder, kFailureName),
                    selfupdate::bytesOf(error.text()));
  std::string installation = parentPath(updateFolder);
  platform::ProcessStart start;
  start.Program = joinPath(installation, kLauncherName);
  start.Arguments = {"--lum-self-failed", nonce};
  start.WorkingFolder = installation;
  start.Detached = true;
  (void)env.StartProcess(start);
}

}  // namespace lum
