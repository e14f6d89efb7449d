/*
 * Exercises rfInstallLocalSet, which brings a built set from a source installation into a target,
 * mostly by comparing snapshots of whole folder trees. LocalSet lays out both folders, and its
 * installed() works out the expected target, so it has to be called before the installation runs.
 * The function takes one file system for the source and one for the target; passing a
 * FaultFileSystem lets a test record the operations or interfere in the middle of a run. Two tests
 * start the launcher program instead, which also leaves its lock file in the target.
 */
#include "launcher/rf/install_local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <functional>

#include "launcher/base/digest.h"
#include "launcher/base/hash.h"
#include "launcher/rf/catalog.h"
#include "platform/fake/fault_file_system.h"
#include "tests/support/sha256_hex.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::OpKind;
using platform::fake::Operation;
using test::exists;
using test::realFs;
using test::snapshotTree;

// A void function of its own because ASSERT_EQ returns from the function it stands in, which a
// constructor such as LocalSet's does not allow. A failure ends this helper, not its caller.
void makeDir(const std::string& path) { ASSERT_EQ(lum::test::createFolder(path), 0) << path; }

// Archive bytes: only their size and hash matter here; a set archive has at least 44.
std::string archiveBytes(const std::string& tag) { return tag + std::string(60, '.'); }

// A source installation with a built set (archives 1 and 3 active, 2 inactive), the game
// and the packer; a target with an older set, where archive 1 is already current.
struct LocalSet {
  // Declared first because source and target are built from it, and members are initialised in the
  // order of their declaration.
  test::TempDir dir;
  std::string source = dir / "source";
  std::string target = dir / "target";

  LocalSet() {
    makeDir(source);
    makeDir(target);
    std::vector<RFArchive> archives;
    for (auto [number, active] : {std::pair{1u, true}, std::pair{2u, false}, std::pair{3u, true}}) {
      // "archive 1" has 9 characters, so each archive here is 9 + 60 = 69 bytes long, above the
      // minimum of 44.
      std::string bytes = archiveBytes("archive " + std::to_string(number));
      RFArchive a{number, "base", static_cast<int64_t>(bytes.size()), test::sha256Hex(bytes), active};
      // The inactive archive 2 is written as well, so that its absence from the target later shows
      // that the active flag was obeyed and not that the file was missing.
      test::writeFile(source + "/" + Name(a), bytes);
      archives.push_back(a);
    }
    std::string h(64, 'a');
    // The catalog is made from the sizes and hashes just computed, so it agrees with the files.
    // The refusal cases break this agreement by changing or removing a file afterwards.
    test::writeFile(source + "/Lumenfall.RFI",
                    rfRuntimeCatalog(archives, {{1, "p", "Resource/a.dds", h, 3, 7}}));
    test::writeFile(source + "/Lumenfall.exe", "new game");
    test::writeFile(source + "/Packer.exe", "new packer");

    test::writeFile(target + "/Lumenfall.RF1", archiveBytes("archive 1"));
    // This differs from the source in size as well as in hash: 13 + 60 = 73 bytes against 69.
    test::writeFile(target + "/Lumenfall.RF3", archiveBytes("old archive 3"));
    test::writeFile(target + "/Lumenfall.RFI", "LFRF1\n");
    test::writeFile(target + "/Lumenfall.exe", "old game");
    // Neither this file nor the RES below belongs to what is installed; both have to survive
    // unchanged.
    test::writeFile(target + "/Atelier.exe", "the target's editor");
    test::writeFile(target + "/Lumenfall.RES", "legacy archive");
  }

  // What the target must hold once the set is installed.
  test::TreeSnapshot installed() const {
    // Starting from the target as it stands keeps foreign files in the expectation, so an
    // installation that deleted or altered one would fail the comparison.
    test::TreeSnapshot want = snapshotTree(target);
    for (const char* name : {"Lumenfall.RF1", "Lumenfall.RF3", "Lumenfall.RFI", "Lumenfall.exe",
                             "Packer.exe"}) {
      want[name] = test::readFile(source + "/" + name);
    }
    want.erase("Update.tmp");
    return want;
  }
};

// A file created or moved anywhere: a copy staged, a transaction begun.
bool stagesAnything(const std::vector<Operation>& ops) {
  for (const Operation& op : ops) {
    // Opening a file just to read it does not count, since a run that finds everything current
    // still has to read in order to compare. Removals do not count either.
    bool creates = op.Kind == OpKind::Open && op.mutating();
    bool moves = op.Kind == OpKind::MoveReplace || op.Kind == OpKind::MoveNoReplace;
    if (creates || moves) return true;
  }
  return false;
}

TEST(InstallLocalTest, InstallsWhatDiffersAndASecondRunStagesNothing) {
  LocalSet set;
  test::TreeSnapshot want = set.installed();
  // The same object serves as source and target file system, so one recording covers both sides.
  FaultFileSystem fs(realFs());
  fs.setRecording(true);
  Result<void> first = rfInstallLocalSet(fs, fs, set.source, set.target);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(snapshotTree(set.target), want);
  EXPECT_FALSE(exists(set.target + "/Lumenfall.RF2")) << "an inactive archive was installed";
  for (const Operation& op : fs.recorded()) {
    EXPECT_FALSE(op.Kind == OpKind::Open && op.mutating() && op.Path.ends_with("/Lumenfall.RF1"))
        << "a current archive was staged";
  }

  // A new wrapper starts with an empty recording, so the first run's copies and moves do not count
  // against the second.
  FaultFileSystem again(realFs());
  again.setRecording(true);
  ASSERT_TRUE(rfInstallLocalSet(again, again, set.source, set.target));
  EXPECT_FALSE(stagesAnything(again.recorded()));
  EXPECT_EQ(snapshotTree(set.target), want);
}

TEST(InstallLocalTest, RefusalsLeaveTheTargetAsItWas) {
  struct Case {
    std::string name;
    // May be empty, as may folders below: then the set stays as built, and its own source and
    // target are used.
    std::function<void(LocalSet&)> change;
    std::function<std::pair<std::string, std::string>(const LocalSet&)> folders;
    std::string error;  // "{source}" stands for the source folder
  } cases[] = {
      {"the same folder in other letters", [](LocalSet& s) { (void)realFs().removeAll(s.source); },
       [](const LocalSet& s) {
         // Changes the last path component alone, so ".../target" becomes ".../TARGET". Where the
         // file system tells letter case apart, that folder does not exist, yet the expected error
         // is still the one for identical folders and not the one for a missing target.
         std::string upper = s.target;
         for (size_t i = upper.rfind('/') + 1; i < upper.size(); ++i) {
           upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
         }
         return std::pair{s.target + "/./", upper};
       },
       "source and target installation are identical"},
      {"no catalog", [](LocalSet& s) { ::unlink((s.source + "/Lumenfall.RFI").c_str()); }, nullptr,
       std::string("open {source}/Lumenfall.RFI: ") + lum::test::systemText(lum::test::code::notFound())},
      {"an active archive missing", [](LocalSet& s) { ::unlink((s.source + "/Lumenfall.RF3").c_str()); },
       nullptr, "local source archive invalid: Lumenfall.RF3"},
      {"an active archive changed",
       [](LocalSet& s) { test::writeFile(s.source + "/Lumenfall.RF1", archiveBytes("archive X")); },
       nullptr, "local source archive invalid: Lumenfall.RF1"},
      {"no game program", [](LocalSet& s) { ::unlink((s.source + "/Lumenfall.exe").c_str()); },
       nullptr, std::string("lstat {source}/Lumenfall.exe: ") + lum::test::systemText(lum::test::code::notFound())},
      {"no target folder", nullptr,
       [](const LocalSet& s) { return std::pair{s.source, s.dir / "missing"}; },
       "target installation folder does not exist: {dir}/missing"},
      {"no folder above the target", nullptr,
       [](const LocalSet& s) { return std::pair{s.source, s.dir / "missing/game"}; },
       "target installation folder does not exist: {dir}/missing/game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalSet set;
    if (c.change) c.change(set);
    // Taken after the case's change and over the parent of both folders, so it also catches a
    // damaged source or a newly made "missing" folder.
    test::TreeSnapshot before = snapshotTree(set.dir.path());
    auto [source, target] = c.folders ? c.folders(set) : std::pair{set.source, set.target};
    Result<void> result = rfInstallLocalSet(realFs(), realFs(), source, target);
    ASSERT_FALSE(result);
    std::string want = c.error;
    // The temporary folder's name is known only at run time, so it is filled in here: with the
    // folder /tmp/x, "{dir}/missing" becomes "/tmp/x/missing". Replacing the first match is
    // enough, as no message holds a placeholder twice.
    if (size_t at = want.find("{source}"); at != std::string::npos) {
      want.replace(at, 8, set.source);
    }
    if (size_t at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, set.dir.path());
    EXPECT_EQ(result.error().text(), want);
    EXPECT_EQ(snapshotTree(set.dir.path()), before) << "nothing made or changed";
  }
}

TEST(InstallLocalTest, AnInterruptedTransactionIsUndoneBeforeAnythingIsStaged) {
  LocalSet set;
  // Worked out before the remains of the crash are planted, so neither the half-installed packer
  // nor Update.tmp gets into the expectation.
  test::TreeSnapshot want = set.installed();
  // A crash left the packer half installed: it was new to the target.
  makeDir(set.target + "/Update.tmp");
  makeDir(set.target + "/Update.tmp/transaction");
  test::writeFile(set.target + "/Update.tmp/transaction/plan", "Packer.exe\n");
  // Marks entry 0 of the plan, Packer.exe, as having had no earlier file. Undoing it therefore
  // means deleting the file, which is the RemoveFile looked for below.
  test::writeFile(set.target + "/Update.tmp/transaction/absent-0", "");
  test::writeFile(set.target + "/Packer.exe", "half-installed packer");

  FaultFileSystem fs(realFs());
  fs.setRecording(true);
  ASSERT_TRUE(rfInstallLocalSet(fs, fs, set.source, set.target));
  EXPECT_EQ(snapshotTree(set.target), want);
  // Both searches run on this one copy, so their iterators can be compared: the smaller one was
  // recorded earlier.
  std::vector<Operation> ops = fs.recorded();
  auto undo = std::find_if(ops.begin(), ops.end(), [&](const Operation& op) {
    return op.Kind == OpKind::RemoveFile && op.Path == set.target + "/Packer.exe";
  });
  auto staging = std::find_if(ops.begin(), ops.end(), [](const Operation& op) {
    return op.Path.find("/Update.tmp/local") != std::string::npos;
  });
  ASSERT_NE(undo, ops.end());
  EXPECT_LT(undo, staging);
}

TEST(InstallLocalTest, ACopyThatDiffersFromItsSourceIsNeverInstalled) {
  LocalSet set;
  test::TreeSnapshot before = snapshotTree(set.target);
  FaultFileSystem fs(realFs());
  // The disk returns other bytes than were written: the staged game is damaged after it
  // was closed.
  fs.addObserver([](const Operation& op, const Error*) {
    // Close is the moment when the copy is complete but not yet checked. The write goes past fs,
    // so the installer can notice it only by reading the staged file again.
    if (op.Kind == OpKind::Close && op.Path.ends_with("/Update.tmp/local/Lumenfall.exe")) {
      // "new gamX" is as long as "new game", 8 bytes, so comparing sizes would not find the
      // damage; the content has to be compared.
      test::writeFile(op.Path, "new gamX");
    }
  });
  Result<void> result = rfInstallLocalSet(fs, fs, set.source, set.target);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "local staged copy mismatch: Lumenfall.exe");
  // The earlier snapshot has no Update.tmp, so this also requires the staging folder to be gone
  // after the failure.
  EXPECT_EQ(snapshotTree(set.target), before);
}

// The real launcher program in its local installation mode.
struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

Outcome runLauncher(const std::string& workingFolder, const std::string& source,
                    const std::string& target) {
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // The run goes on after a failure here.
  EXPECT_NE(std::getenv("LUM_BIN_DIR"), nullptr) << "LUM_BIN_DIR is set by CTest";
  test::ProgramRun r = test::runProgram(test::programFile("LUM.exe"),
                                        {"--install-local", source, target}, workingFolder);
  return {r.ExitCode, r.Out, r.Err};
}

TEST(InstallLocalTest, TheLauncherInstallsASetFromRelativeFolders) {
  LocalSet set;
  test::TreeSnapshot want = set.installed();
  want["LUM.lock"] = "";  // the installation lock the launcher held meanwhile
  Outcome run = runLauncher(set.dir.path(), "source", "./target");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(snapshotTree(set.target), want);

  // The catalog still describes the former archive 3 of 69 bytes, while this one has 18 + 60 = 78.
  // The source is now inconsistent and has to be refused, leaving the first installation in place.
  test::writeFile(set.source + "/Lumenfall.RF3", archiveBytes("archive 3, rebuilt"));
  run = runLauncher(set.dir.path(), "source", "target");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "local source archive invalid: Lumenfall.RF3\n");
  EXPECT_EQ(snapshotTree(set.target), want);
}

// A source folder that is itself a link, whose catalog and an archive are links to files
// kept elsewhere, is read like any other; in the target nothing is followed: a staging
// folder swapped for a link while copies are made stops the installation before anything
// lands outside.
TEST(InstallLocalTest, LinksInTheSourceAreFollowedAndNoneInTheTarget) {
  if (!lum::test::makesSymbolicLinks()) GTEST_SKIP() << lum::test::kNoSymbolicLinks;
  LocalSet set;
  const std::string kept = set.dir / "kept";
  const std::string linked = set.dir / "linked-source";
  makeDir(kept);
  // The files move out of the source and links take their names, so the paths the installer asks
  // for stay the same.
  for (const char* name : {"Lumenfall.RFI", "Lumenfall.RF3"}) {
    ASSERT_EQ(::rename((set.source + "/" + name).c_str(), (kept + "/" + name).c_str()), 0);
    ASSERT_EQ(test::createSymlink(kept + "/" + name, set.source + "/" + name), 0);
  }
  ASSERT_EQ(test::createSymlink(set.source, linked), 0);

  test::TreeSnapshot want = set.installed();
  for (const char* name : {"Lumenfall.RFI", "Lumenfall.RF3"}) {
    want[name] = test::readFile(kept + "/" + name);
  }
  want["LUM.lock"] = "";
  Outcome run = runLauncher(set.dir.path(), "linked-source", set.target);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(snapshotTree(set.target), want);

  // Another set to install, and a staging folder that becomes a link to a canary folder
  // once the first copy is in it, as the installed game is read.
  LocalSet next;
  const std::string canary = next.dir / "canary";
  makeDir(canary);
  test::TreeSnapshot before = snapshotTree(next.target);
  // The target gets a file system bound to its folder, while the source is read below through one
  // that follows links.
  FaultFileSystem fs(platform::realFileSystemBelow(next.target));
  bool swapped = false;
  fs.addObserver([&](const Operation& op, const Error*) {
    // The full path is compared so that the staged copy, which has the same file name, does not
    // trigger the swap. The flag limits it to one time; a second pass would rename the link
    // itself.
    if (swapped || op.Kind != OpKind::Open || op.Path != next.target + "/Lumenfall.exe") return;
    swapped = true;
    const std::string staging = next.target + "/Update.tmp/local";
    ASSERT_EQ(::rename(staging.c_str(), (next.dir / "moved-staging").c_str()), 0);
    ASSERT_EQ(test::createSymlink(canary, staging), 0);
  });
  Result<void> result =
      rfInstallLocalSet(platform::realFileSystemFollowingLinks(), fs, next.source, next.target);
  // Without this check the test could pass on some other failure, with the link never put in
  // place.
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "open " + next.target +
                                       "/Update.tmp/local/Lumenfall.exe: Too many levels of "
                                       "symbolic links");
  EXPECT_TRUE(snapshotTree(canary).empty()) << "written through the link";
  test::TreeSnapshot after = snapshotTree(next.target);
  // The failed run may leave the staging link behind, so Update.tmp and what lies under it are
  // left out of the comparison. No lock file is expected, because the function is called directly
  // and not through the launcher.
  std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("Update.tmp"); });
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace lum
