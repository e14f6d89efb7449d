#include "launcher/selfupdate/migration.h"

#include <limits>
#include <string>
#include <vector>

#include "launcher/base/path.h"
#include "launcher/base/text.h"
#include "launcher/workfolder/paths.h"
#include "launcher/selfupdate/self_files.h"

namespace lum {

namespace {

constexpr std::string_view kLegacyName = "PatchClient.exe";
constexpr std::string_view kMigrationCopyName = "LUM.migration.exe";

bool isLegacyName(std::string_view name) { return asciiLower(name) == asciiLower(kLegacyName); }

// Puts a copy of the running executable in place as "LUM.exe".
Result<void> copySelfTo(const SelfUpdateEnvironment& env, const std::string& executable,
                        const std::string& installation, const std::string& target) {
  platform::FileSystem& fs = *env.Files;
  LUM_ASSIGN_OR_RETURN(std::string own, platform::readFile(fs, executable));
  LUM_TRY(rfMakeUpdateDirectory(fs, installation, ""));
  std::string copy = joinPath(joinPath(installation, kUpdateFolderName), kMigrationCopyName);
  LUM_TRY(selfupdate::writeProgramSync(fs, copy, selfupdate::bytesOf(own)));
  return atomicReplace(fs, copy, target);
}

// The legacy files of the installation folder: every regular file whose name is the
// legacy name without regard to letter case. Windows has at most one such name, and
// the legacy program may have been started under any spelling of it; a case-sensitive
// file system may hold several.
std::vector<std::string> legacyFiles(platform::FileSystem& fs, const std::string& installation) {
  std::vector<std::string> found;
  Result<std::vector<platform::DirectoryEntry>> entries = fs.listDirectory(installation);
  if (!entries) return {joinPath(installation, kLegacyName)};
  for (const platform::DirectoryEntry& entry : *entries) {
    if (entry.Type == platform::FileType::Regular && isLegacyName(entry.Name)) {
      found.push_back(joinPath(installation, entry.Name));
    }
  }
  return found;
}

void cleanupWorker(const SelfUpdateEnvironment& env, int64_t processId,
                   std::vector<std::string> legacy) {
  if (processId > 0 && processId <= std::numeric_limits<platform::ProcessId>::max()) {
    Result<std::unique_ptr<platform::Process>> process =
        env.OpenProcess(static_cast<platform::ProcessId>(processId));
    // A process that outlives the wait keeps its file busy, which the deletion below
    // finds out for itself.
    if (process) (void)(*process)->waitFor(env.Limits.LegacyWait);
  }
  for (int attempt = 1; attempt <= env.Limits.LegacyDeleteAttempts; ++attempt) {
    std::vector<std::string> remaining;
    for (const std::string& path : legacy) {
      Result<void> removed = env.Files->removeFile(path);
      if (!removed && !isNotFound(removed.error())) remaining.push_back(path);
    }
    legacy = std::move(remaining);
    if (legacy.empty() || attempt == env.Limits.LegacyDeleteAttempts) return;
    env.Sleep(env.Limits.LegacyDeleteInterval);
  }
}

}  // namespace

bool migrateLegacyLauncher(const SelfUpdateEnvironment& env) {
  Result<std::string> executable = env.ExecutablePath();
  if (!executable || !isLegacyName(baseName(*executable))) return false;
  std::string installation = env.InstallationFolder();
  std::string target = joinPath(installation, kLauncherName);

  Result<platform::FileStatus> status = env.Files->statNoFollow(target);
  if (!status && isNotFound(status.error())) {
    // The migration waits for the next start of the legacy program.
    if (!copySelfTo(env, *executable, installation, target)) return false;
  }

  platform::ProcessStart start;
  start.Program = target;
  start.Arguments = {"--lum-migrated", std::to_string(env.ProcessId())};
  start.WorkingFolder = installation;
  start.Detached = true;  // this process ends right away
  return env.StartProcess(start).has_value();
}

void cleanLegacyLauncher(const SelfUpdateEnvironment& env, int64_t processId) {
  platform::FileSystem& fs = *env.Files;
  Result<std::string> executable = env.ExecutablePath();
  if (!executable) return;
  Result<selfupdate::SelfFileHash> own = selfupdate::hashOf(fs, *executable);
  if (!own) return;
  std::vector<std::string> twins;
  for (const std::string& path : legacyFiles(fs, env.InstallationFolder())) {
    // Never the running program itself (a legacy program given "--lum-migrated").
    if (path == *executable) continue;
    if (selfupdate::hashMatches(fs, path, own->SHA256, own->Size)) twins.push_back(path);
  }
  if (twins.empty()) return;
  env.StartWorker([env, processId, twins] { cleanupWorker(env, processId, twins); });
}

}  // namespace lum
