// A full or failing disk at every write, flush and durable move of the steps that
// download: a verified download into a file, the rebuild of the single archive (with
// copies of installed resources on helper threads) and the staging of a self-update.
// The bytes come from the test nginx; each fault is injected once, in-process, over a
// real temp folder (tests/crash/disk_fault_matrix.h).
#include <gtest/gtest.h>

#include <filesystem>

#include "launcher/archive/build_res.h"
#include "launcher/archive/res_index.h"
#include "launcher/archive/verify.h"
#include "launcher/manifest/decode.h"
#include "launcher/net/fetch.h"
#include "launcher/selfupdate/staging.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "tests/crash/disk_fault_matrix.h"
#include "tests/integration/update_support.h"
#include "tests/unit/selfupdate/self_update_fixture.h"

namespace lum {
namespace {

using test::DiskFlow;
using test::TreeSnapshot;
using test::snapshotTree;

UpdateServerClient clientOf(const std::string& baseURL, const std::string& caFile) {
  UpdateServerClient c = makeHTTPClient({.BaseURL = baseURL, .ExtraCAFile = caFile});
  c.Waits.Sleep = [](std::chrono::milliseconds) {};
  c.Waits.WaitRetry = [](int64_t) { return launcherContext().err(); };
  return c;
}

void freshWork() {
  resetStatus(initialStatus("test", StatusClock::now()));
  beginLauncherWork(true);
}

TreeSnapshot without(const TreeSnapshot& tree, const std::string& name) {
  return test::withoutEntries(tree, [&](const std::string& entry) { return entry == name; });
}

TEST(DiskFaultMatrix, DownloadToFileReportsEveryFault) {
  test::TestCA ca;
  test::TempDir served;
  // Three blocks of the download: three writes, then the flush.
  const std::string body = test::content(2 * 524288 + 1000, 7);
  test::writeFile(served / "Lumenfall.exe", body);
  test::NginxServer nginx(ca, served.path());
  UpdateServerClient client = clientOf(nginx.url(""), ca.caFile());
  ManifestFile entry;
  entry.Remote = "Lumenfall.exe";
  entry.Path = "Lumenfall.exe";
  entry.Size = static_cast<int64_t>(body.size());
  entry.SHA256 = test::sha256Hex(body);

  DiskFlow flow;
  flow.Name = "downloadToFile";
  flow.SetUp = [](const std::string& root) {
    test::writeFile(root + "/Lumenfall.exe", "old game");
    std::filesystem::create_directories(root + "/Update.tmp");
  };
  flow.Run = [&](platform::FileSystem& fs, const std::string& root) {
    freshWork();
    return downloadToFile(client, fs, root + "/Update.tmp/Lumenfall.exe", entry);
  };
  flow.CheckFailed = [](const std::string& root, const TreeSnapshot& before,
                        const test::FaultPoint&) {
    // The partly written file is the caller's to remove; nothing else changed.
    EXPECT_EQ(without(snapshotTree(root), "Update.tmp/Lumenfall.exe"),
              without(before, "Update.tmp/Lumenfall.exe"));
  };
  EXPECT_GT(test::runDiskFaultMatrix(flow), 0);
}

TEST(DiskFaultMatrix, SingleArchiveRebuildReportsEveryFault) {
  test::ReleaseServer server;
  auto manifestOf = [&](const test::Tree& resources, const std::string& version) {
    server.publish(resources, "program", version);
    Result<Manifest> m = parseManifest(test::readFile(server.releaseFolder() + "/manifest.json"));
    EXPECT_TRUE(m);
    return *m;
  };
  UpdateServerClient client = clientOf(server.baseURL(), server.caFile());
  // The installed archive: three resources the new release keeps (copied on the helper
  // threads), one it changes and one it drops.
  const test::Tree kept = {{"a/kept1", test::content(3000, 1)},
                           {"a/kept2", test::content(2000, 2)},
                           {"b/kept3", test::content(4000, 3)}};
  test::Tree old = kept;
  old["b/changed"] = test::content(1000, 4);
  old["c/dropped"] = test::content(500, 5);
  const Manifest oldManifest = manifestOf(old, "1.0");
  test::TempDir work;
  freshWork();
  ASSERT_TRUE(test::succeeded(
      buildRES(client, test::realFs(), work / "none", work / "old.RES", nullptr, oldManifest)));
  const std::string installed = test::readFile(work / "old.RES");
  test::Tree fresh = kept;
  fresh["b/changed"] = test::content(1000, 6);
  fresh["d/new"] = test::content(6000, 7);
  const Manifest manifest = manifestOf(fresh, "1.1");

  DiskFlow flow;
  flow.Name = "buildRES";
  flow.SetUp = [&](const std::string& root) {
    test::writeFile(root + "/Lumenfall.RES", installed);
    test::writeFile(root + "/Lumenfall.exe", "old game");
  };
  flow.Run = [&](platform::FileSystem& fs, const std::string& root) -> Result<void> {
    freshWork();
    const std::string oldPath = root + "/Lumenfall.RES";
    LUM_ASSIGN_OR_RETURN(RESIndex index, readRESIndex(fs, oldPath));
    LUM_TRY(hydrateBVRHashes(fs, oldPath, &index, manifest));
    Result<void> built = buildRES(client, fs, oldPath, root + "/Lumenfall.RES.new", &index, manifest);
    // Local bytes that were good must never be noted as damaged: a failed write of
    // the new file is not a fault of the installed archive.
    for (const std::string& n : snapshot().Notes) ADD_FAILURE() << "note: " << n;
    return built;
  };
  flow.CheckFailed = [](const std::string& root, const TreeSnapshot& before,
                        const test::FaultPoint&) {
    // The new file is the caller's to remove; the installed archive was only read.
    EXPECT_EQ(without(snapshotTree(root), "Lumenfall.RES.new"), before);
  };
  EXPECT_GT(test::runDiskFaultMatrix(flow), 0);
}

TEST(DiskFaultMatrix, SelfUpdateStagingRemovesTheCandidateAtEveryFault) {
  test::TestCA ca;
  test::TempDir release;
  const std::string newLauncher = test::launcherScript("1.0.14", test::Behaviour::Exits);
  const std::string oldLauncher = test::launcherScript("1.0.13", test::Behaviour::Exits);
  test::writeFile(release / "LUM-1.0.14.exe", newLauncher);
  test::NginxServer nginx(ca, release.path());
  UpdateServerClient client = clientOf(nginx.url(""), ca.caFile());
  LauncherRelease launcher;
  launcher.Version = "1.0.14";
  launcher.Remote = "LUM-1.0.14.exe";
  launcher.Size = static_cast<int64_t>(newLauncher.size());
  launcher.SHA256 = test::sha256Hex(newLauncher);

  std::vector<std::pair<WindowMessage, uint64_t>> posted;
  DiskFlow flow;
  flow.Name = "stageSelfUpdate";
  flow.SetUp = [&](const std::string& root) { test::writeProgram(root + "/LUM.exe", oldLauncher); };
  flow.Run = [&](platform::FileSystem& fs, const std::string& root) {
    freshWork();
    posted.clear();
    SelfUpdateEnvironment env = realSelfUpdateEnvironment();
    env.Files = &fs;
    env.ExecutablePath = [root]() -> Result<std::string> { return root + "/LUM.exe"; };
    env.InstallationFolder = [root] { return root; };
    env.ProcessId = [] { return platform::ProcessId{4242}; };
    env.MainWindow = [] { return nullptr; };
    env.Post = [&](WindowMessage message, uint64_t wParam) { posted.emplace_back(message, wParam); };
    return stageSelfUpdate(env, client, launcher);
  };
  flow.CheckFailed = [&](const std::string& root, const TreeSnapshot& before,
                         const test::FaultPoint&) {
    TreeSnapshot now = snapshotTree(root);
    EXPECT_FALSE(now.contains("Update.tmp/lum-self/LUM.candidate.exe")) << "candidate left";
    EXPECT_FALSE(now.contains("started.log")) << "a helper was started";
    EXPECT_TRUE(posted.empty()) << "the window was asked to close";
    // Outside the self-update folder nothing changed.
    auto outside = [](const TreeSnapshot& tree) {
      return test::withoutEntries(tree, [](const std::string& name) {
        return name == "Update.tmp" || name.starts_with("Update.tmp/");
      });
    };
    EXPECT_EQ(outside(now), outside(before));
  };
  EXPECT_GT(test::runDiskFaultMatrix(flow), 0);
}

}  // namespace
}  // namespace lum
