#include "launcher/selfupdate/staging.h"

#include <array>
#include <span>

#include "launcher/base/digest.h"
#include "launcher/base/path.h"
#include "launcher/manifest/rules.h"
#include "launcher/manifest/validate.h"
#include "launcher/net/fetch.h"
#include "launcher/net/sources.h"
#include "launcher/workfolder/paths.h"
#include "launcher/selfupdate/plan.h"
#include "launcher/selfupdate/self_files.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"

namespace lum {

namespace {

std::string nonceOf(std::span<const std::byte, 16> random) {
  return hexLower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(random.data()),
                                           random.size()));
}

// Steps from the download to the helper's start; the caller removes the candidate when
// this fails.
Result<void> stageCandidate(const SelfUpdateEnvironment& env, const UpdateServerClient& client,
                            const LauncherRelease& release, const std::string& installation,
                            const std::string& selfFolder, const std::string& candidate) {
  platform::FileSystem& fs = *env.Files;
  LUM_ASSIGN_OR_RETURN(std::string executable, env.ExecutablePath());
  // The running launcher is the base of a patch from its release.
  LUM_TRY(downloadToFileCheapest(client, fs, candidate, release, executable));
  // A cancellation that came after the last downloaded byte still stops the update.
  LUM_TRY(launcherContext().err());

  std::array<std::byte, 16> random{};
  LUM_TRY(env.Random(random));
  LUM_ASSIGN_OR_RETURN(selfupdate::SelfFileHash old, selfupdate::hashOf(fs, executable));

  selfPlan plan;
  plan.Parent = env.ProcessId();
  // The helper compares its own lower-case hash with this text byte for byte, so the
  // published text goes in its canonical form (it may be written in upper case or with
  // blanks around it).
  LUM_ASSIGN_OR_RETURN(plan.SHA, normalizeHash(release.SHA256));
  plan.Size = release.Size;
  plan.Version = release.Version;
  plan.Nonce = nonceOf(random);
  plan.OldSHA = old.SHA256;
  plan.OldSize = old.Size;
  LUM_TRY(rfWriteSync(fs, joinPath(selfFolder, kPlanName), selfupdate::bytesOf(encodeSelfPlan(plan))));

  // Markers of an earlier attempt must not speak for this one.
  (void)fs.removeFile(joinPath(selfFolder, kFailureName));
  (void)fs.removeFile(joinPath(selfFolder, kReadyName));
  std::string backup = joinPath(selfFolder, kBackupName);
  // An old backup of the very launcher that runs now is of no use any more.
  if (selfupdate::hashMatches(fs, backup, plan.OldSHA, plan.OldSize)) (void)fs.removeFile(backup);

  platform::ProcessStart start;
  start.Program = candidate;
  start.Arguments = {"--lum-self-helper", plan.Nonce};
  start.WorkingFolder = installation;
  start.Detached = true;  // the helper outlives this launcher
  LUM_TRY(env.StartProcess(start));
  return ok();
}

}  // namespace

Result<void> stageSelfUpdate(const SelfUpdateEnvironment& env, const UpdateServerClient& client,
                             const LauncherRelease& release) {
  LUM_TRY(validateLauncher(release));
  std::string installation = env.InstallationFolder();
  LUM_TRY(rfMakeUpdateDirectory(*env.Files, installation, kSelfFolderName));
  std::string selfFolder = joinPath(joinPath(installation, kUpdateFolderName), kSelfFolderName);
  std::string candidate = joinPath(selfFolder, kCandidateName);

  Result<void> staged = stageCandidate(env, client, release, installation, selfFolder, candidate);
  if (!staged) {
    // Without a running helper the candidate is of no use; a failed removal leaves it to
    // the next staging, which overwrites it.
    (void)env.Files->removeFile(candidate);
    return staged;
  }
  // The helper runs: close without waiting for the running operation, so the process
  // ends and releases "LUM.exe".
  env.Post(WindowMessage::Close, 1);
  return ok();
}

void beginSelfUpdate(const SelfUpdateEnvironment& env) {
  if (snapshot().Running) return;
  std::optional<Manifest> manifest = lastManifest();
  (void)beginLauncherWork(std::nullopt);
  if (!manifest || !manifest->Launcher) return;
  LauncherRelease release = *manifest->Launcher;

  updateState([size = release.Size](UIState& s) {
    s.Running = true;
    s.Phase = phase::Transferring;
    s.Status = "LUM.exe wird heruntergeladen …";
    s.Downloaded = 0;
    s.WorkDone = 0;
    s.DownloadTotal = size;
    s.WorkTotal = size;
    s.Started = StatusClock::now();
  });
  env.StartWorker([env, release, mirrors = manifest->Mirrors] {
    UpdateServerClient client = env.MakeClient();
    client.Mirrors = mirrors;  // the release's files, the launcher among them
    Result<void> staged = stageSelfUpdate(env, client, release);
    if (!staged) updateState(fail(staged.error()));
  });
}

}  // namespace lum
