// The next release downloaded ahead of its day, end to end: `lum publish --opens` beside the
// current release, `lum update` on a current installation staging it (nothing activated),
// the day (`lum publish` of the same release without --opens) fetching none of its files
// again, with a kill in the middle of that update; a player who skips the days in between;
// a next release the publisher withdraws.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "launcher/archive/bvr2.h"
#include "launcher/manifest/decode.h"
#include "launcher/workfolder/space.h"
#include "tests/integration/update_support.h"
#include "tests/support/portable.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tree_snapshot.h"

namespace lum::test {
namespace {

constexpr const char* kOpens = "2099-01-01T12:00:00Z";

class NextReleaseTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    env_.set("LUM_TEST_RETRY_MS_PER_SECOND", "1");
  }

  bool set() const { return GetParam(); }

  void publish(const Tree& tree, const std::string& version, bool ahead = false) {
    std::vector<std::string> extra = {"--sign-key", key_.File};
    if (set()) extra.push_back("--set");
    if (ahead) extra.insert(extra.end(), {"--opens", kOpens});
    server_.publish(tree, exe_, version, extra);
  }

  LumRun update(const std::string& installation, bool check = false) const {
    std::vector<std::string> args = {"update", installation, "--server", server_.baseURL(),
                                     "--ca-file", server_.caFile(), "--trust-key", key_.Public};
    if (check) args.push_back("--check");
    return runLum(args);
  }

  // What the player has installed: everything but the work folder and the records.
  TreeSnapshot installed(const std::string& installation) const {
    TreeSnapshot t = snapshotTree(installation);
    std::erase_if(t, [](const auto& e) {
      return e.first.starts_with("Update.tmp") || e.first == "LUM.sequence";
    });
    return t;
  }

  bool staged(const std::string& installation) const {
    const std::string work = installation + "/Update.tmp";
    return exists(work + "/Lumenfall.RES.new") || exists(work + "/prepared/Lumenfall.RF1");
  }

  ScopedEnv env_;
  TempDir dir_;
  const PublisherKey key_;
  ReleaseServer server_;
  const std::string exe_ = content(3'000, 7);
  const std::string installation_ = dir_ / "game";
  // What 2.0 adds to 1.0's files: the changed stone, the new wind.
  const int64_t changed_ = 41'000 + 9'000;
};

TEST_P(NextReleaseTest, StagedAheadThenOpenedWithAKillFetchingNoneOfItsFilesAgain) {
  publish(kV1, "1.0");
  ASSERT_EQ(update(installation_).ExitCode, 0);
  publish(v2(), "2.0", /*ahead=*/true);
  const std::string folder = server_.releaseFolder();
  ASSERT_TRUE(exists(folder + "/next/manifest.json"));
  const std::string announcing = readFile(folder + "/manifest.json");
  EXPECT_NE(announcing.find("\"next\": \"next/manifest.json\""), std::string::npos) << announcing;
  EXPECT_NE(announcing.find(std::string("\"opens\": \"") + kOpens + "\""), std::string::npos);

  // Ahead: the current release stays installed, the next one's files arrive staged.
  const TreeSnapshot before = installed(installation_);
  size_t mark = server_.mark();
  LumRun ahead = update(installation_, /*check=*/true);
  EXPECT_EQ(ahead.ExitCode, 0) << ahead.Err;
  EXPECT_NE(ahead.Out.find("Nächste Version 2.0 ist bereit (Freigabe 2099-01-01T12:00:00Z)"),
            std::string::npos) << ahead.Out;
  EXPECT_EQ(server_.downloadedSince(mark), changed_);
  EXPECT_EQ(installed(installation_), before);
  EXPECT_TRUE(staged(installation_));
  // Only the current release's sequence is accepted: the next one (3) is not yet served
  // as the current manifest, and 1.0's announcement (2) must stay acceptable.
  EXPECT_EQ(readFile(installation_ + "/LUM.sequence"), "stable 2\n");
  mark = server_.mark();
  ASSERT_EQ(update(installation_, true).ExitCode, 0);
  EXPECT_EQ(server_.downloadedSince(mark), 0) << "a second look fetches nothing again";

  // The day: 2.0 is the current release. An update killed in its middle, then run again.
  publish(v2(), "2.0");
  EXPECT_FALSE(exists(folder + "/next/manifest.json"));
  const std::string probe = dir_ / "probe";
  std::filesystem::copy(installation_, probe, std::filesystem::copy_options::recursive);
  uint64_t mutations = 0;
  {
    ScopedEnv count;
    count.set("LUM_TEST_COUNT_MUTATIONS", "1");
    LumRun counted = update(probe);
    ASSERT_EQ(counted.ExitCode, 0) << counted.Err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(counted.Err, m, std::regex("lum-test-mutations (\\d+)")));
    mutations = std::stoull(m[1]);
  }
  mark = server_.mark();
  {
    ScopedEnv crash;
    crash.set("LUM_TEST_CRASH_AT_MUTATION", std::to_string(mutations / 2));
    EXPECT_EQ(update(installation_).ExitCode, 86);
  }
  LumRun opened = update(installation_);
  ASSERT_EQ(opened.ExitCode, 0) << opened.Err;
  EXPECT_EQ(server_.downloadedSince(mark), 0);
  for (const auto& [path, n] : server_.requestsSince(mark)) {
    EXPECT_TRUE(path == "/lumenfall/manifest.json" || path.starts_with("/lumenfall/signatures/"))
        << path;
  }
  EXPECT_EQ(installed(installation_), installed(probe));
  EXPECT_EQ(update(installation_, true).ExitCode, 0);
}

TEST_P(NextReleaseTest, APlayerWhoSkipsTheDaysAheadUpdatesAsEver) {
  publish(kV1, "1.0");
  ASSERT_EQ(update(installation_).ExitCode, 0);
  publish(v2(), "2.0", /*ahead=*/true);
  publish(v2(), "2.0");  // the launcher never ran in between
  const size_t mark = server_.mark();
  LumRun updated = update(installation_);
  ASSERT_EQ(updated.ExitCode, 0) << updated.Err;
  EXPECT_EQ(server_.downloadedSince(mark), changed_);
  EXPECT_EQ(update(installation_, true).ExitCode, 0);
}

TEST_P(NextReleaseTest, AWithdrawnNextReleaseLeavesNothingStaged) {
  publish(kV1, "1.0");
  ASSERT_EQ(update(installation_).ExitCode, 0);
  publish(v2(), "2.0", /*ahead=*/true);
  ASSERT_EQ(update(installation_, true).ExitCode, 0);
  ASSERT_TRUE(staged(installation_));
  const TreeSnapshot before = installed(installation_);

  publish(kV1, "1.0");  // the current release again: the next one is withdrawn
  EXPECT_FALSE(exists(server_.releaseFolder() + "/next/manifest.json"));
  const size_t mark = server_.mark();
  LumRun looked = update(installation_, true);
  EXPECT_EQ(looked.ExitCode, 0) << looked.Err;
  EXPECT_EQ(server_.downloadedSince(mark), 0);
  EXPECT_FALSE(staged(installation_));
  EXPECT_FALSE(exists(installation_ + "/Update.tmp"));
  EXPECT_EQ(installed(installation_), before);
}

// On a tmpfs of its own whose free space is one page less than the staged archive needs, the
// next release is not downloaded (a note says why; the current one stays ready); with
// exactly that room it is.
TEST_P(NextReleaseTest, TheFreeSpaceCheckCountsTheDownloadAhead) {
  if (kWindows) GTEST_SKIP() << "a tmpfs of a given size is made with a Linux mount namespace";
  if (set()) GTEST_SKIP() << "the set's preparation checks its space itself, as for an update";
  if (runProgram("/usr/bin/unshare", {"-rm", "/bin/true"}).ExitCode != 0) {
    GTEST_SKIP() << "no mount namespace for this user: no tmpfs of a given size";
  }
  publish(kV1, "1.0");
  ASSERT_EQ(update(installation_).ExitCode, 0);
  publish(v2(), "2.0", /*ahead=*/true);
  Result<Manifest> next = decodeManifest(readFile(server_.releaseFolder() + "/next/manifest.json"));
  ASSERT_TRUE(next) << next.error().text();
  Result<BVRLayout> layout = buildBVREntries(*next);
  ASSERT_TRUE(layout) << layout.error().text();
  const std::vector<PlannedWrite> staged = {{layout->FileSize, 0}};
  const uint64_t need = spaceNeeded(staged);
  auto lookWithFree = [&](uint64_t free) {
    return updateOnTmpfs(dir_ / "volume", installation_, free,
                         {"--check", "--server", server_.baseURL(), "--ca-file", server_.caFile(),
                          "--trust-key", key_.Public});
  };
  size_t mark = server_.mark();
  const ProgramRun refused = lookWithFree(need - kSpaceBlock);
  EXPECT_EQ(refused.ExitCode, 0) << refused.Err;
  EXPECT_NE(refused.Out.find("Nächste Version nicht vorab geladen: Nicht genug Speicherplatz: "
                             "benötigt "),
            std::string::npos) << refused.Out;
  EXPECT_EQ(server_.downloadedSince(mark), 0);
  mark = server_.mark();
  const ProgramRun fits = lookWithFree(need);
  EXPECT_EQ(fits.ExitCode, 0) << fits.Err;
  EXPECT_NE(fits.Out.find("Nächste Version 2.0 ist bereit"), std::string::npos) << fits.Out;
  EXPECT_EQ(server_.downloadedSince(mark), changed_);
}

INSTANTIATE_TEST_SUITE_P(Layouts, NextReleaseTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ArchiveSet" : "SingleArchive"; });

}  // namespace
}  // namespace lum::test
