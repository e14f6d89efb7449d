// The single-archive rebuild on its own, against the test nginx: archive order, an
// installed archive that cannot be opened, an empty release, local write errors.
#include "launcher/archive/build_res.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "launcher/archive/bvr2.h"
#include "launcher/archive/res_index.h"
#include "launcher/archive/verify.h"
#include "launcher/manifest/decode.h"
#include "launcher/status/ui_state.h"
#include "launcher/status/work_context.h"
#include "platform/fake/fault_file_system.h"
#include "tests/integration/update_support.h"
#include "tests/support/portable.h"

namespace lum::test {
namespace {

::testing::AssertionResult succeeded(const Result<void>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().text();
}

class BuildRESTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status is shared by the whole process and read back through snapshot(), so notes or a
    // current file from an earlier test would otherwise show up here.
    resetStatus(initialStatus("test", StatusClock::now()));
    beginLauncherWork(true);
  }

  Manifest publish(const Tree& resources) {
    server_.publish(resources, "program", "1.0");
    Result<Manifest> m = parseManifest(readFile(server_.releaseFolder() + "/manifest.json"));
    EXPECT_TRUE(m);
    return *m;
  }

  UpdateServerClient client() {
    UpdateServerClient c =
        makeHTTPClient({.BaseURL = server_.baseURL(), .ExtraCAFile = server_.caFile()});
    c.Waits.Sleep = [](std::chrono::milliseconds) {};
    c.Waits.WaitRetry = [](int64_t) { return launcherContext().err(); };
    return c;
  }

  // The resource files the server sent, in the order it was asked for them.
  std::vector<std::string> requested(size_t mark, const Manifest& m) {
    std::map<std::string, std::string> pathOf;
    // The log holds request targets, so the map leads from "/lumenfall/" plus Remote back to Path.
    // If two resources shared a Remote, the later Path would win; the tests use differing
    // contents.
    for (const ManifestFile& r : m.Resources) pathOf["/lumenfall/" + r.Remote] = r.Path;
    std::vector<std::string> order;
    std::istringstream lines(server_.accessLogSince(mark));
    std::string method, target, line;
    while (std::getline(lines, line)) {
      // Only the second field is used; targets outside the map, such as the manifest, are skipped.
      // A resource fetched twice appears twice, so comparing the list also catches repeated
      // downloads.
      std::istringstream(line) >> method >> target;
      if (pathOf.contains(target)) order.push_back(pathOf[target]);
    }
    return order;
  }

  ReleaseServer server_;
  TempDir dir_;
  std::string newPath_ = dir_ / "Lumenfall.RES.new";
};

TEST_F(BuildRESTest, WritesInArchiveOrderAndDownloadsWhatTheInstalledArchiveCannotGive) {
  const Manifest m = publish({{"B", content(3000, 1)}, {"a", content(2000, 2)}, {"C", content(1000, 3)}});
  // Manifest order is byte order (B, C, a); the archive's order ignores ASCII case.
  std::vector<std::string> manifestOrder;
  for (const ManifestFile& r : m.Resources) manifestOrder.push_back(r.Path);
  ASSERT_EQ(manifestOrder, (std::vector<std::string>{"B", "C", "a"}));

  // An installed archive whose index was read but which is gone now: no reuse, no note.
  const std::string installed = dir_ / "Lumenfall.RES";
  {
    ASSERT_TRUE(succeeded(buildRES(client(), realFs(), installed, installed, nullptr, m)));
  }
  Result<RESIndex> index = readRESIndex(realFs(), installed);
  ASSERT_TRUE(index);
  ASSERT_TRUE(succeeded(hydrateBVRHashes(realFs(), installed, &*index, m)));
  std::filesystem::remove(installed);

  const size_t mark = server_.mark();
  updateState([](UIState& s) { s.Notes.clear(); });
  ASSERT_TRUE(succeeded(buildRES(client(), realFs(), installed, newPath_, &*index, m)));
  // Downloads run ahead together, so the server may see them in any order; the order of
  // the rebuild shows in its status.
  std::vector<std::string> asked = requested(mark, m);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"B", "C", "a"}));
  EXPECT_TRUE(succeeded(verifyBVR2AgainstManifest(realFs(), newPath_, m)));
  UIState s = snapshot();
  EXPECT_TRUE(s.Notes.empty());
  EXPECT_EQ(s.CurrentFile, "C");
  EXPECT_EQ(s.CurrentIndex, 3);
  EXPECT_EQ(s.Status, "BVR2-Archiv wird verifiziert …");
  EXPECT_EQ(s.Detail, "Index, CRC32 und SHA-256 aller Ressourcen werden geprüft");
}

TEST_F(BuildRESTest, EmptyReleaseAndLocalErrors) {
  Manifest empty = publish({});
  ASSERT_TRUE(succeeded(buildRES(client(), realFs(), dir_ / "none", newPath_, nullptr, empty)));
  EXPECT_EQ(std::filesystem::file_size(newPath_), 44u);

  const Manifest m = publish({{"x/one", content(5000, 1)}, {"x/two", content(6000, 2)}});
  struct Case {
    const char* Name;
    platform::fake::OpKind Kind;
    int Occurrence;  // the how-many-th operation of that kind on the new file fails
    int Code;
    std::string Prefix;  // what the rebuild puts before the file system's error
    // Only writes at this position count (the downloads run together, so the order of
    // their writes is not fixed); -1 for any.
    int64_t At = -1;
  };
  auto layout = buildBVREntries(m);
  ASSERT_TRUE(layout);
  int64_t oneAt = -1;
  for (const BVRBuildEntry& e : layout->Entries) {
    if (e.Logical == "x/one") oneAt = e.Offset;
  }
  const Case cases[] = {
      {"create", platform::fake::OpKind::Open, 1, lum::test::code::accessDenied(), ""},
      {"write of downloaded data", platform::fake::OpKind::WriteAt, 1, lum::test::code::noSpace(),
       "Download x/one fehlgeschlagen: ", oneAt},
      {"flush", platform::fake::OpKind::Sync, 1, lum::test::code::ioError(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    platform::fake::FaultFileSystem fs(realFs());
    auto seen = std::make_shared<int>(0);
    fs.addRule(
        [&c, seen, this](const platform::fake::Operation& op) {
          // The rebuild first looks whether a file there can be resumed: the creation
          // is the open that truncates.
          return op.Kind == c.Kind && op.Path == newPath_ &&
                 (c.Kind != platform::fake::OpKind::Open ||
                  op.Mode == platform::OpenMode::CreateExclusive) &&
                 (c.At < 0 || op.Offset == static_cast<uint64_t>(c.At)) &&
                 ++*seen == c.Occurrence;
        },
        platform::fake::Verdict::fail(c.Code));
    Result<void> built = buildRES(client(), fs, dir_ / "none", newPath_, nullptr, m);
    ASSERT_FALSE(built);
    const std::string& text = built.error().text();
    EXPECT_TRUE(text.starts_with(c.Prefix)) << text;
    EXPECT_NE(text.find(lum::test::systemText(c.Code)), std::string::npos) << text;
    EXPECT_EQ(built.error().firstPlatformCode(), c.Code);
  }
}

// The rebuild copies what the check of the installed archive hashed against the CRC-32 the
// bytes had then: one changed since, by the disk or by another program, is downloaded, as
// a resource damaged before the check is.
TEST_F(BuildRESTest, InstalledBytesChangedSinceTheCheckAreDownloaded) {
  const Manifest m = publish({{"a", content(300'000, 1)}, {"b", content(200'000, 2)},
                              {"c", content(100'000, 3)}});
  const std::string installed = dir_ / "Lumenfall.RES";
  ASSERT_TRUE(succeeded(buildRES(client(), realFs(), installed, installed, nullptr, m)));
  Result<RESIndex> index = readRESIndex(realFs(), installed);
  ASSERT_TRUE(index);
  ASSERT_TRUE(succeeded(hydrateBVRHashes(realFs(), installed, &*index, m)));
  for (const auto& [path, entry] : index->Entries) ASSERT_TRUE(entry.HasSHA256) << path;
  {
    // One byte of "b" changed after the check.
    auto file = realFs().open(installed, platform::OpenMode::ReadWrite);
    ASSERT_TRUE(file);
    const RESEntry& b = index->Entries.at("b");
    std::byte byte{};
    ASSERT_TRUE((*file)->readAt(uint64_t(b.Offset + 1000), std::span(&byte, 1)));
    byte ^= std::byte{0x20};
    ASSERT_TRUE((*file)->writeAt(uint64_t(b.Offset + 1000), std::span(&byte, 1)));
  }

  const size_t mark = server_.mark();
  updateState([](UIState& s) { s.Notes.clear(); });
  ASSERT_TRUE(succeeded(buildRES(client(), realFs(), installed, newPath_, &*index, m)));
  EXPECT_EQ(requested(mark, m), std::vector<std::string>{"b"});
  EXPECT_TRUE(succeeded(verifyBVR2AgainstManifest(realFs(), newPath_, m)));
  const UIState s = snapshot();
  ASSERT_EQ(s.Notes.size(), 1u);
  EXPECT_NE(s.Notes[0].find("Lokale Resource beschädigt – wird neu geladen: b"), std::string::npos)
      << s.Notes[0];
}

// A cancellation during the final check ends it; the complete file stays, and the next run
// keeps all of it.
TEST_F(BuildRESTest, ACancelledFinalCheckKeepsTheFileForTheNextRun) {
  const Manifest m = publish({{"a", content(3'000'000, 1)}, {"b", content(2'000'000, 2)}});
  platform::fake::FaultFileSystem fs(realFs());
  // A new file is only written until its final check reads it back.
  fs.addHook([this](const platform::fake::Operation& op) {
    if (op.Kind == platform::fake::OpKind::ReadAt && op.Path == newPath_) cancelLauncherWork();
    return platform::fake::Verdict::proceed();
  });
  Result<void> built = buildRES(client(), fs, dir_ / "none", newPath_, nullptr, m);
  ASSERT_FALSE(built);
  EXPECT_TRUE(isCancelled(built.error())) << built.error().text();
  ASSERT_TRUE(std::filesystem::exists(newPath_));

  beginLauncherWork(true);
  const size_t mark = server_.mark();
  ASSERT_TRUE(succeeded(buildRES(client(), realFs(), dir_ / "none", newPath_, nullptr, m)));
  EXPECT_TRUE(requested(mark, m).empty());
}

}  // namespace
}  // namespace lum::test
