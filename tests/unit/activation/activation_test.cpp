/*
 * Tests the activation of staged files against a real temporary folder, with FaultFileSystem in
 * between to record operations or make chosen ones fail. Each test stages new files beside an old
 * installation, runs the activation and then checks both the files on disk and the entries of the
 * list, which the activation fills in as it goes. The failure tests rely on the order of work:
 * replacements run in list order and are undone backwards, so a fault placed late in the list
 * shows whether the earlier ones are taken back.
 */
#include "launcher/activation/activation.h"
#include "launcher/workfolder/cleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <regex>

#include "launcher/base/path.h"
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

// The names in a folder that look like backups of the activation.
std::vector<std::string> backupsIn(const std::string& folder) {
  std::vector<std::string> found;
  Result<std::vector<platform::DirectoryEntry>> entries = realFs().listDirectory(folder);
  // A folder that cannot be listed counts as one without backups, so a test that expects none also
  // passes when the work folder is absent.
  if (!entries) return found;
  for (const auto& e : *entries) {
    if (e.Name.starts_with(".lumenfall-rollback-")) found.push_back(e.Name);
  }
  return found;
}

// Sets only the two paths; existed, backup and activated are left for the activation to fill in,
// and the tests read them afterwards.
updateReplacement replacing(const std::string& source, const std::string& target) {
  updateReplacement r;
  r.source = source;
  r.target = target;
  return r;
}

// An installation with an old archive and an old game program, and new files staged in
// the work folder (or another folder).
struct Installation {
  // Kept apart from the fixture so that the table test can build a fresh installation for each
  // case. The checks are EXPECT and not ASSERT because a fatal assertion returns from its
  // function, which a constructor does not allow.
  Installation() {
    install = dir.path();
    update = dir / "Update.tmp";
    EXPECT_EQ(lum::test::createFolder(update), 0);
    EXPECT_EQ(lum::test::createFolder((dir / "staging")), 0);
    test::writeFile(dir / "Lumenfall.RES", "old archive");
    test::writeFile(dir / "Lumenfall.exe", "old game");
  }

  // A replacement of installation file `name` by a staged file with `content`.
  updateReplacement stage(const std::string& name, const std::string& content,
                          const std::string& folder = "Update.tmp") {
    // The slash binds before the plus, so the folder is joined to the installation first:
    // stage("Packer.exe", content, "staging") writes staging/Packer.exe.new and aims it at
    // Packer.exe in the installation folder.
    std::string source = dir / folder + "/" + name + ".new";
    test::writeFile(source, content);
    return replacing(source, dir / name);
  }

  test::TempDir dir;
  std::string install;
  std::string update;
};

// Inherits the installation so that tests use dir, update and stage() directly; googletest builds
// a new object, and with it a new folder, for each test.
class ActivationTest : public ::testing::Test, public Installation {};

TEST_F(ActivationTest, ReplacesAndCreatesTargetsAndLeavesNoBackupOrSource) {
  // The file that is not installed stands between two that are, so one run covers both the
  // replacing and the creating path.
  std::vector<updateReplacement> list = {
      stage("Lumenfall.RES", "new archive"),
      stage("Atelier.exe", "new editor"),  // not installed before
      stage("Lumenfall.exe", "new game"),
  };
  FaultFileSystem fs(realFs());
  // The backups are gone from disk when the call returns, so their names can only be taken from
  // the recorded operations.
  fs.setRecording(true);
  ASSERT_TRUE(activateVerifiedFiles(fs, install, list).has_value());

  EXPECT_EQ(test::readFile(dir / "Lumenfall.RES"), "new archive");
  EXPECT_EQ(test::readFile(dir / "Atelier.exe"), "new editor");
  EXPECT_EQ(test::readFile(dir / "Lumenfall.exe"), "new game");
  for (const updateReplacement& r : list) {
    EXPECT_FALSE(exists(r.source)) << r.source;
    EXPECT_TRUE(r.activated);
  }
  EXPECT_TRUE(list[0].existed);
  EXPECT_FALSE(list[1].existed);
  // A target that did not exist has no old file to keep, so no backup name is entered for it.
  EXPECT_TRUE(list[1].backup.empty());
  EXPECT_TRUE(backupsIn(update).empty());

  // The old files were kept under random decimal names in the work folder until the end.
  std::vector<std::string> backups;
  for (const Operation& op : fs.recorded()) {
    if (op.Kind == OpKind::ReplaceKeepingBackup) backups.push_back(op.Backup);
  }
  // Two for three replacements: Lumenfall.RES and Lumenfall.exe had old files, Atelier.exe had
  // none.
  ASSERT_EQ(backups.size(), 2u);
  EXPECT_NE(backups[0], backups[1]);
  for (const std::string& b : backups) {
    EXPECT_TRUE(std::regex_match(b, std::regex(update + "/\\.lumenfall-rollback-[0-9]+"))) << b;
  }
}

TEST_F(ActivationTest, CreatesThePrivateWorkFolderOnlyWhenABackupIsNeeded) {
  test::TempDir staging;
  // rmdir takes only an empty folder, which it still is here; the new files are staged in a
  // temporary folder of their own so that the work folder can stay away.
  ASSERT_EQ(::rmdir(update.c_str()), 0);
  test::writeFile(staging / "game", "new game");
  test::writeFile(staging / "editor", "new editor");

  // An empty list touches nothing at all.
  FaultFileSystem fs(realFs());
  std::vector<updateReplacement> none;
  ASSERT_TRUE(activateVerifiedFiles(fs, install, none).has_value());
  // The count covers reads as well as writes, so not even a status query is allowed for an empty
  // list.
  EXPECT_EQ(fs.operationCount(), 0u);

  std::vector<updateReplacement> created = {replacing(staging / "editor", dir / "Atelier.exe")};
  ASSERT_TRUE(activateVerifiedFiles(realFs(), install, created).has_value());
  // Creating a new target needs no backup and must therefore not bring the work folder into being.
  EXPECT_FALSE(exists(update));

  std::vector<updateReplacement> replaced = {replacing(staging / "game", dir / "Lumenfall.exe")};
  // Here an old game has to be kept for a while, so the folder is made, and it remains after the
  // backup is gone.
  ASSERT_TRUE(activateVerifiedFiles(realFs(), install, replaced).has_value());
  EXPECT_EQ(test::readFile(dir / "Lumenfall.exe"), "new game");
#ifndef _WIN32  // Windows has access rules, not mode bits
  struct stat st {};
  ASSERT_EQ(::lstat(update.c_str(), &st), 0);
  // The mask strips the file type from the mode; what remains must give access to the owner alone,
  // because old program files lie in this folder during an activation.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

// Every way the second of two replacements can fail, after the first took effect: the
// first is undone (its old file back, or its new file gone again), the second target is
// as it was, and no backup is left.
TEST_F(ActivationTest, AFailureUndoesWhatWasDone) {
  struct Case {
    std::string name;
    bool secondExists;  // "Lumenfall.exe" is installed; else the absent "Packer.exe"
    // Prepares the second target or the work folder; may be empty.
    std::function<void(Installation&)> setUp;
    // Fails the operations of the second replacement that match.
    std::function<bool(const Operation&, const updateReplacement&)> match;
    Verdict verdict;
    std::string error;  // a regular expression over the whole text
    // Other means that the case expects no particular kind, and the check below is skipped.
    ErrorKind kind = ErrorKind::Other;  // found in the error's chain
  };
  // Looks at the kind alone and would also match the first replacement; the hook below consults it
  // only once the second has begun.
  auto is = [](OpKind kind) {
    return [kind](const Operation& op, const updateReplacement&) { return op.Kind == kind; };
  };
  // Narrows the match to the second target, since the same kind of operation also runs on other
  // paths.
  auto onTarget = [](OpKind kind) {
    return [kind](const Operation& op, const updateReplacement& r) {
      return op.Kind == kind && op.Path == r.target;
    };
  };
  // The backup's number is random, so the name is recognised by its fixed part.
  auto onBackupName = [](OpKind kind) {
    return [kind](const Operation& op, const updateReplacement&) {
      return op.Kind == kind && op.Path.find(".lumenfall-rollback-") != std::string::npos;
    };
  };
  // Stands for one path without spaces, as the temporary folder has a different name in each run.
  const std::string esc = "[^ ]+";  // a path in an expected text
  const std::vector<Case> cases = {
      {"target is a folder", false,
       [](Installation& t) { lum::test::createFolder((t.dir / "Packer.exe")); }, nullptr,
       Verdict::proceed(), "unsicheres Updateziel: " + esc + "/Packer.exe"},
      {"target is a link", false,
       [](Installation& t) {
         // The link leads to a regular file that exists, so a check that followed it would find
         // nothing wrong; only a look at the link itself refuses the target.
         lum::test::createSymlink((t.dir / "Lumenfall.RES"), (t.dir / "Packer.exe"));
       },
       nullptr, Verdict::proceed(), "unsicheres Updateziel: " + esc + "/Packer.exe"},
      {"target cannot be inspected", true, nullptr, onTarget(OpKind::StatNoFollow),
       Verdict::fail(lum::test::code::accessDenied()), "lstat " + esc + std::string("/Lumenfall.exe: ") + lum::test::systemText(lum::test::code::accessDenied()),
       ErrorKind::AccessDenied},
      {"move of a new target fails", false, nullptr, is(OpKind::MoveNoReplace),
       Verdict::fail(lum::test::code::crossDevice()), "rename " + esc + " to " + esc + std::string("/Packer.exe: ") + lum::test::systemText(lum::test::code::crossDevice()),
       ErrorKind::CrossDevice},
      {"move took effect but its flush failed", false, nullptr, is(OpKind::MoveNoReplace),
       Verdict::failAfter(lum::test::code::ioError()), "rename " + esc + " to " + esc + std::string("/Packer.exe: ") + lum::test::systemText(lum::test::code::ioError()),
       ErrorKind::IOError},
      {"work folder cannot be made", true, nullptr, is(OpKind::MakeDirectory),
       Verdict::fail(lum::test::code::accessDenied()), "mkdir " + esc + std::string("/Update.tmp: ") + lum::test::systemText(lum::test::code::accessDenied()),
       ErrorKind::AccessDenied},
      {"work folder is a link", true,
       [](Installation& t) {
         ::rename(t.update.c_str(), (t.dir / "elsewhere").c_str());
         // The link leads to the real, moved work folder, so following it would find a proper
         // directory.
         lum::test::createSymlink((t.dir / "elsewhere"), t.update);
       },
       nullptr, Verdict::proceed(), "unsafe update directory: " + esc + "/Update.tmp"},
      {"backup name cannot be created", true, nullptr, onBackupName(OpKind::Open),
       Verdict::fail(lum::test::code::noSpace()),
       "open " + esc + std::string("/Update.tmp/\\.lumenfall-rollback-[0-9]+: ") + lum::test::systemText(lum::test::code::noSpace()),
       ErrorKind::NoSpace},
      {"backup name cannot be released", true, nullptr, onBackupName(OpKind::RemoveFile),
       Verdict::fail(lum::test::code::ioError()), "remove " + esc + std::string("/\\.lumenfall-rollback-[0-9]+: ") + lum::test::systemText(lum::test::code::ioError()),
       ErrorKind::IOError},
      {"replace fails", true, nullptr, is(OpKind::ReplaceKeepingBackup), Verdict::fail(lum::test::code::accessDenied()),
       esc + "/Lumenfall.exe konnte nicht aktiviert werden: rename " + esc + " to " + esc +
           std::string("/Lumenfall.exe: ") + lum::test::systemText(lum::test::code::accessDenied()),
       ErrorKind::AccessDenied},
      {"replace took effect but its flush failed", true, nullptr,
       is(OpKind::ReplaceKeepingBackup), Verdict::failAfter(lum::test::code::ioError()),
       esc + "/Lumenfall.exe konnte nicht aktiviert werden: rename " + esc + " to " + esc +
           std::string("/Lumenfall.exe: ") + lum::test::systemText(lum::test::code::ioError()),
       ErrorKind::IOError},
  };
  // Both ways of undoing the first replacement are run against each case: putting an old file
  // back, and deleting a file that was not there before.
  for (bool firstExists : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (firstExists ? " (first replaced)" : " (first created)"));
      Installation t;
      // Sources in a folder of their own: some cases take the work folder away.
      std::vector<updateReplacement> list = {
          firstExists ? t.stage("Lumenfall.RES", "new archive", "staging")
                      : t.stage("ReleaseDesk.exe", "new desk", "staging"),
          c.secondExists ? t.stage("Lumenfall.exe", "new game", "staging")
                         : t.stage("Packer.exe", "new packer", "staging"),
      };
      // Runs after staging, so what it does to the work folder or the target cannot disturb the
      // sources.
      if (c.setUp) c.setUp(t);
      FaultFileSystem fs(realFs());
      if (c.match) {
        // Armed once the second replacement begins (with the status of its target).
        auto armed = std::make_shared<bool>(false);
        // The hook keeps its own copy, because the activation writes into the list while the hook
        // is in use. The flag is shared so that copies of the hook see the same state.
        const updateReplacement second = list[1];
        fs.addHook([&c, second, armed](const Operation& op) {
          // Armed before the match is tried, so that the very first operation on the target, its
          // status query, can fail too. Without arming, a case such as "replace fails" would
          // already hit Lumenfall.RES, and there would be nothing to undo.
          if (op.Path == second.target) *armed = true;
          return *armed && c.match(op, second) ? c.verdict : Verdict::proceed();
        });
      }

      Result<void> result = activateVerifiedFiles(fs, t.install, list);
      ASSERT_FALSE(result.has_value());
      // The expression must cover the whole text. A failed undo would append its own message and
      // break the match, so this also shows that the undo ran without complaint.
      EXPECT_TRUE(std::regex_match(result.error().text(), std::regex(c.error)))
          << result.error().text();
      if (c.kind != ErrorKind::Other) {
        EXPECT_TRUE(result.error().is(c.kind));
      }

      // Lumenfall.RES must hold its old content again, while ReleaseDesk.exe, which was created,
      // must be gone.
      if (firstExists) {
        EXPECT_EQ(test::readFile(t.dir / "Lumenfall.RES"), "old archive");
      } else {
        EXPECT_FALSE(exists(t.dir / "ReleaseDesk.exe"));
      }
      if (c.secondExists) {
        // Also holds where the replacement took effect before its error was reported: the new game
        // was already in place and had to be exchanged for the old one.
        EXPECT_EQ(test::readFile(t.dir / "Lumenfall.exe"), "old game");
      } else if (!c.setUp) {
        // Left out for the cases with a set-up, where a folder or link was put at this path on
        // purpose and stays there.
        EXPECT_FALSE(exists(t.dir / "Packer.exe"));
      }
      std::vector<std::string> left = backupsIn(t.update);
      if (c.name == "backup name cannot be released") {
        // The placeholder that could not be deleted stays; it holds nothing.
        ASSERT_EQ(left.size(), 1u);
        // Empty content proves that the leftover is only the reserved name and not a copy of the
        // old game.
        EXPECT_EQ(test::readFile(t.update + "/" + left[0]), "");
      } else {
        EXPECT_TRUE(left.empty());
      }
    }
  }
}

TEST_F(ActivationTest, AFailingUndoDoesNotStopTheOthers) {
  test::writeFile(dir / "ReleaseDesk.exe", "old desk");
  std::vector<updateReplacement> list = {
      stage("Lumenfall.RES", "new archive"),  // undone
      stage("ReleaseDesk.exe", "new desk"),   // its backup cannot be inspected
      stage("Lumenfall.exe", "new game"),     // its restore fails
      stage("Packer.exe", "new packer"),      // created; its removal fails
      stage("Atelier.exe", "new editor"),     // a folder stands there
  };
  // The folder makes the fifth replacement fail after four have taken effect, which starts the
  // undo of those four.
  ASSERT_EQ(lum::test::createFolder((dir / "Atelier.exe")), 0);
  FaultFileSystem fs(realFs());
  std::string desk = dir / "ReleaseDesk.exe";
  std::string game = dir / "Lumenfall.exe";
  std::string packer = dir / "Packer.exe";
  // The random backup name is known only once the replacement is requested, so the hook stores it
  // here for its later calls and for the checks below.
  auto deskBackup = std::make_shared<std::string>();
  fs.addHook([desk, deskBackup](const Operation& op) {
    if (op.Kind == OpKind::ReplaceKeepingBackup && op.Path == desk) *deskBackup = op.Backup;
    // The backup is inspected when the undo is about to restore it; failing this query stops that
    // restore before anything is moved.
    bool inspectDeskBackup = op.Kind == OpKind::StatNoFollow && op.Path == *deskBackup;
    return inspectDeskBackup ? Verdict::fail(lum::test::code::accessDenied()) : Verdict::proceed();
  });
  // Only the restore moves a file over the game this way. The activation itself uses
  // ReplaceKeepingBackup, so the rule does not disturb the way forward.
  fs.addRule([&](const Operation& op) { return op.Kind == OpKind::MoveReplace && op.Other == game; },
             Verdict::fail(lum::test::code::ioError()));
  // Packer.exe is created by a move and removed only when that is undone, so this rule too takes
  // effect in the undo alone.
  fs.addRule([&](const Operation& op) { return op.Kind == OpKind::RemoveFile && op.Path == packer; },
             Verdict::fail(lum::test::code::accessDenied()));

  Result<void> result = activateVerifiedFiles(fs, install, list);
  ASSERT_FALSE(result.has_value());
  // The list keeps its backup names after a failure, which lets a caller find the old files that
  // could not be put back.
  const std::string gameBackup = list[2].backup;
  ASSERT_EQ(list[1].backup, *deskBackup);
  const std::string cause = "unsicheres Updateziel: " + dir / "Atelier.exe";
  // The messages follow the undo, last replacement first: Packer.exe, Lumenfall.exe,
  // ReleaseDesk.exe. Lumenfall.RES comes last and adds nothing because its restore succeeds.
  EXPECT_EQ(result.error().text(),
            cause + "; neues Ziel konnte nicht zurueckgenommen werden: remove " + packer +
                std::string(": ") + lum::test::systemText(lum::test::code::accessDenied()) + "; Ruecksicherung von " + game + " aus " + gameBackup +
                " fehlgeschlagen: rename " + gameBackup + " to " + game +
                std::string(": ") + lum::test::systemText(lum::test::code::ioError()) + "; Ruecksicherung von " + desk + " aus " + *deskBackup +
                " fehlgeschlagen: lstat " + *deskBackup + std::string(": ") + lum::test::systemText(lum::test::code::accessDenied()));
  // The cause stays attached under the extensions.
  const Error* innermost = &result.error();
  while (innermost->cause() != nullptr) innermost = innermost->cause();
  // Each failed undo wraps the error so far, so the first cause is reached by walking the chain to
  // its end.
  EXPECT_EQ(innermost->text(), cause);

  // The undo that could run did; nothing of the others is lost.
  EXPECT_EQ(test::readFile(dir / "Lumenfall.RES"), "old archive");
  // The new file stays because its backup could not be inspected; the old one remains under its
  // backup name.
  EXPECT_EQ(test::readFile(desk), "new desk");
  EXPECT_EQ(test::readFile(*deskBackup), "old desk");
  EXPECT_EQ(test::readFile(game), "new game");
  EXPECT_EQ(test::readFile(gameBackup), "old game");
  EXPECT_EQ(test::readFile(packer), "new packer");
  // The desk and the game still have theirs; the one of Lumenfall.RES was used up by its restore,
  // and Packer.exe never had one.
  EXPECT_EQ(backupsIn(update).size(), 2u);
}

TEST_F(ActivationTest, AtomicReplaceMovesOrReplacesWithoutBackup) {
  test::writeFile(update + "/a", "A");
  // Nothing stands at the target yet, so this is the plain move; the second call below meets the
  // file it left and replaces it.
  ASSERT_TRUE(atomicReplace(realFs(), update + "/a", dir / "Packer.exe").has_value());
  EXPECT_EQ(test::readFile(dir / "Packer.exe"), "A");
  EXPECT_FALSE(exists(update + "/a"));

  test::writeFile(update + "/b", "B");
  ASSERT_TRUE(atomicReplace(realFs(), update + "/b", dir / "Packer.exe").has_value());
  EXPECT_EQ(test::readFile(dir / "Packer.exe"), "B");
  EXPECT_FALSE(exists(update + "/b"));
  // Neither the sources nor a backup remain in the work folder.
  EXPECT_TRUE(realFs().listDirectory(update)->empty());
  EXPECT_EQ(realFs().listDirectory(install)->size(), 5u);  // two folders and three files

  // The missing source is found by its status query, before the target is touched, so Packer.exe
  // keeps its content.
  Result<void> missing = atomicReplace(realFs(), update + "/c", dir / "Packer.exe");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "lstat " + update + std::string("/c: ") + lum::test::systemText(lum::test::code::notFound()));
  EXPECT_EQ(test::readFile(dir / "Packer.exe"), "B");

  // A folder where the file should be is not replaced, and the source stays.
  ASSERT_EQ(lum::test::createFolder((dir / "Atelier.exe")), 0);
  test::writeFile(update + "/d", "D");
  EXPECT_FALSE(atomicReplace(realFs(), update + "/d", dir / "Atelier.exe").has_value());
  EXPECT_EQ(test::readFile(update + "/d"), "D");
}

TEST_F(ActivationTest, CleanupRemovesOnlyStaleNewFilesOfTheInstallationFolder) {
  test::writeFile(dir / "Lumenfall.RES.new", "stale");
  test::writeFile(dir / "Lumenfall.exe.new", "stale");
  // Has the same name as a stale file but lies in the work folder, so it must survive the
  // clean-up.
  test::writeFile(update + "/Lumenfall.RES.new", "staged");
  FaultFileSystem fs(realFs());
  fs.addRule([](const Operation& op) { return op.Kind == OpKind::RemoveFile && op.Number == 1; },
             Verdict::fail(lum::test::code::accessDenied()));
  cleanupTransactionalFiles(fs, install);  // the first removal fails, the second still runs
  // The file that survives is the one whose removal was refused; the failure does not end the loop
  // over the others.
  EXPECT_TRUE(exists(dir / "Lumenfall.RES.new"));
  EXPECT_FALSE(exists(dir / "Lumenfall.exe.new"));
  // A later run picks up what an earlier one had to leave.
  cleanupTransactionalFiles(realFs(), install);
  cleanupTransactionalFiles(realFs(), install);  // nothing left: no complaint
  EXPECT_FALSE(exists(dir / "Lumenfall.RES.new"));
  EXPECT_EQ(test::readFile(update + "/Lumenfall.RES.new"), "staged");
  EXPECT_EQ(test::readFile(dir / "Lumenfall.RES"), "old archive");
  EXPECT_EQ(test::readFile(dir / "Lumenfall.exe"), "old game");
}

}  // namespace
}  // namespace lum
