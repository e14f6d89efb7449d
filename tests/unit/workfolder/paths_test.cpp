/*
 * Tests the path and file helpers of the work folder: joining a relative path under a checked
 * root, creating and cleaning "Update.tmp", deciding which names may be installed, and moving and
 * writing files. Most cases run against real temporary folders with links planted in them, and
 * compare the exact error text as well as the state of the disk. Where a failure cannot be
 * arranged on the disk, a FaultFileSystem around the real one denies a chosen operation or records
 * the steps. Tests that need symbolic links are skipped on systems that cannot make them.
 */
#include "launcher/workfolder/cleanup.h"
#include "launcher/workfolder/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "platform/fake/fault_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::OpKind;
using platform::fake::Operation;
using platform::fake::Verdict;

using test::realFs;

using test::exists;

#ifndef _WIN32  // Windows has access rules, not mode bits
// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits: a folder's 040700 becomes 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
#endif

// A failing ASSERT returns from this helper only; the calling test records the failure and runs
// on.
void makeDir(const std::string& path) { ASSERT_EQ(lum::test::createFolder(path), 0) << path; }
void makeLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(lum::test::createSymlink(target, link), 0) << link;
}

// A view, not a copy: the text must outlive the call that uses it, as string literals do.
std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

// An installation folder with a work folder, a real subfolder and links planted where an
// attacker (or a confused user) would put them.
class InstallationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so no test sees an empty install
    // path.
    if (!lum::test::makesSymbolicLinks()) GTEST_SKIP() << lum::test::kNoSymbolicLinks;
    install = dir / "install";
    makeDir(install);
    makeDir(install + "/Update.tmp");
    makeDir(install + "/Update.tmp/local");
    test::writeFile(install + "/Update.tmp/local/file", "x");
    makeDir(dir / "elsewhere");
    test::writeFile(dir / "elsewhere/file", "outside");
    // Both links lead out of the installation to a file with known content, so a helper that
    // follows one is caught by a changed "outside" or by a path it should have refused.
    makeLink(dir / "elsewhere", install + "/Update.tmp/hop");
    makeLink(dir / "elsewhere/file", install + "/Update.tmp/filelink");
    test::writeFile(install + "/Lumenfall.exe", "game");
    // Leads to the very same files as install; only the way there differs.
    makeLink(install, dir / "linked-install");
  }

  test::TempDir dir;
  std::string install;
};

TEST_F(InstallationTest, CheckedJoinProvesEveryComponent) {
  struct Case {
    std::string root;
    std::string relative;
    std::string expected;  // the joined path, or the error text when `failure` is set
    bool failure = false;
    // Set in the last two rows, where the path is merely absent. Refusals must not look like "not
    // found", or a caller could take a forbidden path for an empty one.
    bool notFound = false;
  };
  // One slash at the end is dropped, but an empty component in the middle is refused.
  // "../install/Lumenfall.exe" would lead back to an existing game file and is still refused, so
  // the form of the path decides and not where it ends.
  const std::vector<Case> cases = {
      {install, "Update.tmp/local/file", install + "/Update.tmp/local/file"},
      {install, "Update.tmp/local/", install + "/Update.tmp/local"},
      {install, "Lumenfall.exe", install + "/Lumenfall.exe"},
      // The installation folder itself is a link: nothing below it is trusted.
      {dir / "linked-install", "Lumenfall.exe", "unsafe RF root", true},
      {install + "/Lumenfall.exe", "x", "unsafe RF root", true},
      {install, "../install/Lumenfall.exe", "unsafe RF path", true},
      {install, "/etc/passwd", "unsafe RF path", true},
      {install, "Update.tmp//local", "unsafe RF path", true},
      {install, "Update.tmp\\local", "unsafe RF path", true},
      {install, "", "unsafe RF path", true},
      // A link in the middle of the path, and one as its last component.
      {install, "Update.tmp/hop/file", "RF links forbidden", true},
      {install, "Update.tmp/filelink", "RF links forbidden", true},
      // The folder is not there yet: the platform's own not-found error.
      {install, "Update.tmp/prepared", "lstat " + install + std::string("/Update.tmp/prepared: ") + lum::test::systemText(lum::test::code::notFound()), true, true},
      {dir / "missing", "x", "lstat " + dir.path() + std::string("/missing: ") + lum::test::systemText(lum::test::code::notFound()), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root + " + " + c.relative);
    Result<std::string> joined = rfCheckedJoin(realFs(), c.root, c.relative);
    if (!c.failure) {
      ASSERT_TRUE(joined.has_value()) << joined.error().text();
      EXPECT_EQ(*joined, c.expected);
      // A joined path has no error to read, so the checks below are for failures alone.
      continue;
    }
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().text(), c.expected);
    EXPECT_EQ(isNotFound(joined.error()), c.notFound);
  }
}

TEST_F(InstallationTest, MakeUpdateDirectoryCreatesPrivateFoldersAndRefusesImpostors) {
  test::TempDir fresh;
  // The fresh folder holds no Update.tmp, so this one call has to create both levels.
  ASSERT_TRUE(rfMakeUpdateDirectory(realFs(), fresh.path(), "prepared").has_value());
#ifndef _WIN32
  EXPECT_EQ(modeOf(fresh / "Update.tmp"), 0700u);
  EXPECT_EQ(modeOf(fresh / "Update.tmp/prepared"), 0700u);
#endif
  // Existing folders are fine and keep what they hold.
  test::writeFile(fresh / "Update.tmp/prepared/keep", "k");
  ASSERT_TRUE(rfMakeUpdateDirectory(realFs(), fresh.path(), "prepared").has_value());
  // An empty subfolder name asks for the work folder alone.
  ASSERT_TRUE(rfMakeUpdateDirectory(realFs(), fresh.path(), "").has_value());
  EXPECT_EQ(test::readFile(fresh / "Update.tmp/prepared/keep"), "k");
  // Only the subfolder asked for is created, not the others the launcher uses.
  EXPECT_FALSE(exists(fresh / "Update.tmp/transaction"));

  // A file named like the work folder, a link planted at a subfolder, a work folder
  // that is a link: each is refused by name, and what the link points to stays as it is.
  test::TempDir impostors;
  test::writeFile(impostors / "Update.tmp", "not a folder");
  makeDir(dir / "target");
  // The link goes where the folder would be created. Its target is a real folder, so a check that
  // follows links would accept it.
  makeLink(dir / "target", install + "/Update.tmp/prepared");
  test::TempDir linked;
  makeLink(dir / "target", linked / "Update.tmp");
  struct Case {
    std::string installation;
    std::string subfolder;
    std::string refused;
  };
  // The refusal names the first component that is wrong: asking for "local" below a file called
  // Update.tmp reports Update.tmp itself, not Update.tmp/local.
  const std::vector<Case> cases = {
      {impostors.path(), "", impostors / "Update.tmp"},
      {impostors.path(), "local", impostors / "Update.tmp"},
      {install, "prepared", install + "/Update.tmp/prepared"},
      {linked.path(), "transaction", linked / "Update.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installation + " " + c.subfolder);
    Result<void> made = rfMakeUpdateDirectory(realFs(), c.installation, c.subfolder);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().text(), "unsafe update directory: " + c.refused);
  }
  // Following the link in the last row would have created this folder inside the target.
  EXPECT_FALSE(exists(dir / "target/transaction"));
  EXPECT_EQ(test::readFile(impostors / "Update.tmp"), "not a folder");

  // A creation error other than "exists" is the platform's, unchanged.
  FaultFileSystem fs(realFs());
  // Denies every folder creation. Update.tmp exists already in install, yet the error names it and
  // not lum-self: creation is tried first, level by level, and only an "exists" answer is let
  // pass.
  fs.addRule([](const Operation& op) { return op.Kind == OpKind::MakeDirectory; },
             Verdict::fail(lum::test::code::accessDenied()));
  Result<void> denied = rfMakeUpdateDirectory(fs, install, "lum-self");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().text(),
            "mkdir " + install + std::string("/Update.tmp: ") + lum::test::systemText(lum::test::code::accessDenied()));
  EXPECT_TRUE(isAccessDenied(denied.error()));
}

// Each row fills a new work folder, runs the cleanup and looks whether the folder is still there.
// It may go only when nothing in it is needed; when that cannot be found out, it stays.
TEST(CleanupUpdate, KeepsTheWorkFolderWhileSomethingInItIsNeeded) {
  if (!lum::test::makesSymbolicLinks()) GTEST_SKIP() << lum::test::kNoSymbolicLinks;
  struct Case {
    std::string name;
    std::function<void(const std::string& update)> setUp;
    bool kept;
    // Fails the matching operation with lum::test::code::accessDenied(), when set.
    std::function<bool(const Operation&)> denied = nullptr;
  };
  // Returns a setup step that creates the parent folders of rel and then the file. For
  // "transaction/plan" the slash is at 11, so "transaction" is created, the search goes on from
  // 12, finds no slash and the file is written. rel is captured by copy because the step runs
  // after this call has returned.
  auto file = [](std::string rel) {
    return [rel](const std::string& update) {
      size_t start = 0;
      while (true) {
        size_t slash = rel.find('/', start);
        if (slash == std::string::npos) break;
        // The result is ignored, so a parent that exists already does not stop the setup.
        lum::test::createFolder((update + "/" + rel.substr(0, slash)));
        start = slash + 1;
      }
      test::writeFile(update + "/" + rel, "data");
    };
  };
  auto both = [](auto a, auto b) {
    return [a, b](const std::string& update) {
      a(update);
      b(update);
    };
  };
  // Matches by the end of the path, because the temporary folder's name is not known until the row
  // runs.
  auto endsWith = [](OpKind kind, std::string suffix) {
    return [kind, suffix](const Operation& op) {
      return op.Kind == kind && op.Path.ends_with(suffix);
    };
  };
  // A transaction folder counts only with its plan, while lum-self counts even when empty. The
  // last three rows hold nothing but a prepared file, which by itself would not keep the folder;
  // the denied look is what keeps it.
  const std::vector<Case> cases = {
      {"leftovers", both(file("prepared/Lumenfall.RF1"), file("local/Lumenfall.RFI")), false},
      {"transaction without plan", file("transaction/new-0"), false},
      {"transaction plan", file("transaction/plan"), true},
      {"self-update state", file("lum-self/plan.json"), true},
      {"empty self-update folder", [](const std::string& u) { lum::test::createFolder((u + "/lum-self")); }, true},
      {"rollback backup", both(file("prepared/x"), file(".lumenfall-rollback-12345")), true},
      {"self-update state unreadable", file("prepared/x"), true, endsWith(OpKind::StatNoFollow, "/lum-self")},
      {"plan unreadable", file("prepared/x"), true, endsWith(OpKind::StatNoFollow, "/transaction/plan")},
      {"folder unlistable", file("prepared/x"), true, endsWith(OpKind::ListDirectory, "/Update.tmp")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir install;
    makeDir(install / "Update.tmp");
    c.setUp(install / "Update.tmp");
    FaultFileSystem fs(realFs());
    // An empty function must not be installed as a rule, since calling one throws.
    if (c.denied) fs.addRule(c.denied, Verdict::fail(lum::test::code::accessDenied()));
    rfCleanupUpdate(fs, install.path());
    EXPECT_EQ(exists(install / "Update.tmp"), c.kept);
  }

  // Reached through links, nothing is removed: neither a work folder that is a link nor
  // one in an installation folder that is a link.
  test::TempDir dir;
  makeDir(dir / "install");
  makeDir(dir / "install/Update.tmp");
  test::writeFile(dir / "install/Update.tmp/stale", "s");
  // The same stale file is reached in two ways: here through a link to the installation folder,
  // further down through a link to the work folder itself.
  makeLink(dir / "install", dir / "link");
  rfCleanupUpdate(realFs(), dir / "link");
  EXPECT_TRUE(exists(dir / "install/Update.tmp/stale"));
  makeDir(dir / "other");
  makeLink(dir / "install/Update.tmp", dir / "other/Update.tmp");
  rfCleanupUpdate(realFs(), dir / "other");
  EXPECT_TRUE(exists(dir / "other/Update.tmp"));
  EXPECT_TRUE(exists(dir / "install/Update.tmp/stale"));
  // No work folder at all is fine.
  rfCleanupUpdate(realFs(), dir / "other/none");
}

// Names are compared exactly, including case and the forward slash in the catalog's path. An
// archive number is plain digits with a value from 1 to 4294967295, the largest 32-bit number.
// Leading zeros are allowed, so RF007 is 7, but RF000 is 0 and refused. 4294967296 would wrap to 0
// in 32 bits, and the twenty nines do not fit 64 bits either, so the range has to be checked and
// not just the digits.
TEST(InstallTarget, AcceptsExactlyTheNamesATransactionMayInstall) {
  struct Case {
    const char* name;
    bool target;
  };
  const Case cases[] = {
      {"Lumenfall.RF1", true},
      {"Lumenfall.RF007", true},
      {"Lumenfall.RF4294967295", true},
      {"Lumenfall.RF0", false},
      {"Lumenfall.RF000", false},
      {"Lumenfall.RF", false},
      {"Lumenfall.RF+1", false},
      {"Lumenfall.RF-1", false},
      {"Lumenfall.RF 1", false},
      {"Lumenfall.RF4294967296", false},
      {"Lumenfall.RF99999999999999999999", false},
      {"Lumenfall.RF1.new", false},
      {"Lumenfall.RFI", true},
      {"lumenfall.rfi", false},
      {"Lumenfall.RFi", false},
      {"Lumenfall.exe", true},
      {"Atelier.exe", true},
      {"Packer.exe", true},
      {"PatchClient.exe", true},
      {"ReleaseDesk.exe", true},
      {"LUM.exe", false},
      {"Lumenfall.RES", false},
      {"RES-DATA/.catalog", true},
      {"RES-DATA\\.catalog", false},
      {"./Lumenfall.exe", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rfInstallTarget(c.name), c.target) << c.name;
}

TEST_F(InstallationTest, MoveFileReplacesOrCreates) {
  if (lum::test::kWindows) GTEST_SKIP() << lum::test::kNoMoveOntoAFolderError;
  std::string update = install + "/Update.tmp";
  test::writeFile(update + "/new-0", "new game");
  // The target exists here, and the old game is replaced; the second move has no target yet and
  // creates it.
  ASSERT_TRUE(rfMoveFile(realFs(), update + "/new-0", install + "/Lumenfall.exe").has_value());
  EXPECT_EQ(test::readFile(install + "/Lumenfall.exe"), "new game");
  EXPECT_FALSE(exists(update + "/new-0"));

  test::writeFile(update + "/new-1", "catalog");
  ASSERT_TRUE(rfMoveFile(realFs(), update + "/new-1", install + "/Lumenfall.RFI").has_value());
  EXPECT_EQ(test::readFile(install + "/Lumenfall.RFI"), "catalog");

  // A folder where the file should go is not replaced.
  makeDir(install + "/Lumenfall.RF1");
  test::writeFile(update + "/new-2", "archive");
  Result<void> onto = rfMoveFile(realFs(), update + "/new-2", install + "/Lumenfall.RF1");
  ASSERT_FALSE(onto.has_value());
  EXPECT_EQ(onto.error().kind(), ErrorKind::IsADirectory);
  // A refused move must not lose the only copy of the new file.
  EXPECT_EQ(test::readFile(update + "/new-2"), "archive");
}

TEST_F(InstallationTest, WriteSyncWritesFlushesAndReportsTheFirstFailure) {
  if (lum::test::kWindows) GTEST_SKIP() << lum::test::kNoMoveOntoAFolderError;
  std::string marker = install + "/Update.tmp/absent-0";
  // Empty data still creates the file, since a marker says what it has to say by existing.
  ASSERT_TRUE(rfWriteSync(realFs(), marker, {}).has_value());
  EXPECT_EQ(test::readFile(marker), "");
#ifndef _WIN32
  EXPECT_EQ(modeOf(marker), 0600u);
#endif
  std::string plan = install + "/Update.tmp/plan";
  // Longer than the new text on purpose: without truncation "plan" would leave "planlder and
  // longer plan".
  test::writeFile(plan, "an older and longer plan");
  ASSERT_TRUE(rfWriteSync(realFs(), plan, bytes("plan")).has_value());
  EXPECT_EQ(test::readFile(plan), "plan");

  // Which step fails decides the error; the file is closed on every way out, and it is
  // flushed only after a complete write.
  struct Case {
    OpKind failing;
    int code;
    std::string text;
    // The full list of operations in order, so a missing close and an extra step both show.
    std::vector<OpKind> steps;
  };
  // A failed open leaves nothing to close. A failed write goes straight to the close without a
  // flush, and its own error is the one reported. A failed close is an error too, even after a
  // good flush.
  const std::vector<Case> cases = {
      {OpKind::Open, lum::test::code::accessDenied(), "open " + plan + std::string(": ") + lum::test::systemText(lum::test::code::accessDenied()), {OpKind::Open}},
      {OpKind::WriteAt, lum::test::code::noSpace(), "write " + plan + std::string(": ") + lum::test::systemText(lum::test::code::noSpace()),
       {OpKind::Open, OpKind::WriteAt, OpKind::Close}},
      {OpKind::Sync, lum::test::code::ioError(), "sync " + plan + std::string(": ") + lum::test::systemText(lum::test::code::ioError()),
       {OpKind::Open, OpKind::WriteAt, OpKind::Sync, OpKind::Close}},
      {OpKind::Close, lum::test::code::ioError(), "close " + plan + std::string(": ") + lum::test::systemText(lum::test::code::ioError()),
       {OpKind::Open, OpKind::WriteAt, OpKind::Sync, OpKind::Close}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FaultFileSystem fs(realFs());
    fs.setRecording(true);
    // Capturing c by reference is fine because fs, which holds the rule, ends with this round of
    // the loop.
    fs.addRule([&](const Operation& op) { return op.Kind == c.failing; }, Verdict::fail(c.code));
    Result<void> written = rfWriteSync(fs, plan, bytes("plan 2"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), c.text);
    EXPECT_EQ(written.error().platformCode(), c.code);
    std::vector<OpKind> steps;
    for (const Operation& op : fs.recorded()) steps.push_back(op.Kind);
    EXPECT_EQ(steps, c.steps);
  }

  // A folder where the file should be, and a planted link, are not written through.
  Result<void> folder = rfWriteSync(realFs(), install + "/Update.tmp/local", bytes("x"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind(), ErrorKind::IsADirectory);
  // The text of the error is left open; what counts is that the file behind the link still reads
  // "outside".
  EXPECT_FALSE(rfWriteSync(realFs(), install + "/Update.tmp/filelink", bytes("x")).has_value());
  EXPECT_EQ(test::readFile(dir / "elsewhere/file"), "outside");
}

}  // namespace
}  // namespace lum
