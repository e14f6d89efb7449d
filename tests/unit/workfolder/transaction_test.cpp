/*
 * Tests the update transaction: activateRFUpdate swaps a set of prepared files into the
 * installation, and recoverRFUpdate undoes or clears away what an interrupted swap left behind.
 * Below "Update.tmp/transaction" a plan names the targets line by line, and numbered files belong
 * to its lines: new-N is a file still to be moved in, backup-N the one it replaced, absent-N marks
 * a target that did not exist. A file named "committed" decides whether recovery keeps the new set
 * or brings the old one back. The tests plant such folders by hand or make single operations fail,
 * then compare the installation with the old or the new content.
 */
#include "launcher/workfolder/transaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>

#include "platform/fake/fault_file_system.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::OpKind;
using platform::fake::Operation;
using platform::fake::Verdict;
using test::exists;
using test::realFs;
using test::snapshotTree;

void makeDir(const std::string& path) { ASSERT_EQ(lum::test::createFolder(path), 0) << path; }
void makeLink(const std::string& target, const std::string& link) {
  ASSERT_EQ(lum::test::createSymlink(target, link), 0) << link;
}

// An installation with an old archive and game, a new archive to add, and the new files
// prepared below "Update.tmp/prepared".
struct Installation {
  // Must stay first: install is initialised from dir and prepared from install, in the order of
  // declaration.
  test::TempDir dir;
  std::string install = dir.path();
  std::string prepared = install + "/Update.tmp/prepared";
  rfPrepared set;

  Installation() {
    test::writeFile(install + "/Lumenfall.RF1", "old one");
    test::writeFile(install + "/Lumenfall.exe", "old game");
    makeDir(install + "/Update.tmp");
    makeDir(prepared);
    set.folder = prepared;
    // The order gives the move numbers the tests rely on: Lumenfall.RF1 is 0, Lumenfall.RF2 is 1
    // and Lumenfall.exe is 2. Only number 1 has no old file, so it is the one with an absent
    // marker instead of a backup.
    add("Lumenfall.RF1", "new one");
    add("Lumenfall.RF2", "new two");
    add("Lumenfall.exe", "new game");
  }
  void add(const std::string& name, const std::string& content) {
    test::writeFile(prepared + "/" + name, content);
    updateReplacement move;
    move.source = prepared + "/" + name;
    move.target = install + "/" + name;
    set.moves.push_back(move);
  }
  std::string at(const std::string& name) const { return install + "/" + name; }
  // No value means there is no such file, which keeps an absent archive apart from an empty one.
  std::optional<std::string> content(const std::string& name) const {
    if (!exists(at(name))) return std::nullopt;
    return test::readFile(at(name));
  }
  void expectOld() const {
    EXPECT_EQ(content("Lumenfall.RF1"), "old one");
    EXPECT_EQ(content("Lumenfall.RF2"), std::nullopt);
    EXPECT_EQ(content("Lumenfall.exe"), "old game");
  }
  void expectNew() const {
    EXPECT_EQ(content("Lumenfall.RF1"), "new one");
    EXPECT_EQ(content("Lumenfall.RF2"), "new two");
    EXPECT_EQ(content("Lumenfall.exe"), "new game");
  }
};

// Each row lets one thing go wrong at a chosen step. Whatever happens, the result must match the
// disk: success with the new set standing, or an error with the old archives back, and no
// transaction folder in either case.
TEST(RFTransactionTest, ActivationInstallsAllOrUndoesEverySwap) {
  if (!lum::test::makesSymbolicLinks()) GTEST_SKIP() << lum::test::kNoSymbolicLinks;
  if (lum::test::kWindows) GTEST_SKIP() << lum::test::kNoMoveOntoAFolderError;
  struct Case {
    std::string name;
    std::function<void(Installation&, FaultFileSystem&)> setup;
    std::string error;  // empty: success
    bool installed;     // the new set stands afterwards
  } cases[] = {
      {"all moves", nullptr, "", true},
      {"a folder at the last target",
       [](Installation& i, FaultFileSystem&) {
         ::unlink(i.at("Lumenfall.exe").c_str());
         // The last target is spoilt, not the first, while the two moves before it are in order.
         makeDir(i.at("Lumenfall.exe"));
       },
       "unsafe RF installation target: {install}/Lumenfall.exe", false},
      {"a link at the last target",
       [](Installation& i, FaultFileSystem&) {
         ::unlink(i.at("Lumenfall.exe").c_str());
         test::writeFile(i.dir / "elsewhere", "outside");
         makeLink(i.dir / "elsewhere", i.at("Lumenfall.exe"));
       },
       "unsafe RF installation target: {install}/Lumenfall.exe", false},
      {"the absent marker cannot be written",
       [](Installation&, FaultFileSystem& fs) {
         // absent-1 belongs to Lumenfall.RF2, the one target with nothing to back up.
         fs.addRule([](const Operation& op) {
           return op.Kind == OpKind::WriteAt && op.Path.ends_with("/absent-1");
         }, Verdict::fail(lum::test::code::noSpace()));
       },
       std::string("write {install}/Update.tmp/transaction/absent-1: ") + lum::test::systemText(lum::test::code::noSpace()), false},
      {"the last move in fails after it took effect",
       [](Installation& i, FaultFileSystem& fs) {
         // A copy, because the rule keeps it after this setup function has returned.
         std::string game = i.at("Lumenfall.exe");
         // The move is carried out and then reported as failed, so the undo cannot take the error
         // to mean that the new game is not in place. Asking for new-2 as the source as well keeps
         // the rule from hitting the move that brings the old game back to the same target.
         fs.addRule([game](const Operation& op) {
           return op.Kind == OpKind::MoveReplace && op.Other == game &&
                  op.Path.ends_with("/new-2");
         }, Verdict::failAfter(lum::test::code::ioError()));
       },
       "rename {install}/Update.tmp/transaction/new-2 to {install}/Lumenfall.exe: " +
       lum::test::systemText(lum::test::code::ioError()), false},
      // The marker's name reached the folder: the transaction counts as committed, and
      // once the recovery has cleared it away the new set is installed for good, which
      // is what the run reports.
      {"the commit marker's flush fails",
       [](Installation&, FaultFileSystem& fs) {
         fs.addRule([](const Operation& op) {
           return op.Kind == OpKind::Sync && op.Path.ends_with("/committed");
         }, Verdict::fail(lum::test::code::ioError()));
       },
       "", true},
      {"the commit marker's write fails for want of space",
       [](Installation&, FaultFileSystem& fs) {
         // The marker counts by its name alone: with its content never written, the new set still
         // stands.
         fs.addRule([](const Operation& op) {
           return op.Kind == OpKind::WriteAt && op.Path.ends_with("/committed");
         }, Verdict::fail(lum::test::code::noSpace()));
       },
       "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation i;
    FaultFileSystem fs(realFs());
    if (c.setup) c.setup(i, fs);
    Result<void> result = activateRFUpdate(fs, i.install, i.set);
    if (c.error.empty()) {
      // The message is built only when the check fails, so error() is not read from a success.
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      std::string want = c.error;
      // The install path is known only now. One row names it twice, hence the loop; 9 is the
      // length of "{install}".
      for (size_t at; (at = want.find("{install}")) != std::string::npos;) {
        want.replace(at, 9, i.install);
      }
      EXPECT_EQ(result.error().text(), want);
    }
    if (c.installed) {
      i.expectNew();
    } else {
      // The game is left out, since two rows have put a folder or a link in its place.
      EXPECT_EQ(i.content("Lumenfall.RF1"), "old one");
      EXPECT_EQ(i.content("Lumenfall.RF2"), std::nullopt);
    }
    // Recovery has already run inside the activation, on failure as well as on success; nothing
    // waits for the next start.
    EXPECT_FALSE(exists(i.install + "/Update.tmp/transaction"));
  }
}

// The target is judged as text. "Update.tmp/../Lumenfall.exe" would lead to the real game file and
// is refused all the same, as is a name that differs only in case.
TEST(RFTransactionTest, TargetsOutsideTheInstallTargetsAreRefusedBeforeAnyPlan) {
  struct Case {
    std::string name;
    std::function<std::string(const Installation&)> target;
  } cases[] = {
      {"the single archive", [](const Installation& i) { return i.at("Lumenfall.RES"); }},
      {"a climb out", [](const Installation& i) { return i.at("Update.tmp/../Lumenfall.exe"); }},
      {"another folder", [](const Installation& i) { return i.dir / "../Lumenfall.exe"; }},
      {"the folder itself", [](const Installation& i) { return i.install + "/"; }},
      {"a case variant", [](const Installation& i) { return i.at("lumenfall.exe"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation i;
    // Only the last of the three moves is spoilt. The first two are valid, so finding them not
    // installed shows that all targets are checked before the first swap.
    i.set.moves.back().target = c.target(i);
    Result<void> result = activateRFUpdate(realFs(), i.install, i.set);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "unsafe RF install target");
    i.expectOld();
    // Without a plan, what lies in the folder is only staged copies, and recovery can drop them
    // without undoing anything.
    EXPECT_FALSE(exists(i.install + "/Update.tmp/transaction/plan"));
    // The next recovery clears what was staged.
    ASSERT_TRUE(recoverRFUpdate(realFs(), i.install));
    EXPECT_FALSE(exists(i.install + "/Update.tmp/transaction"));
    i.expectOld();
  }
}

// A transaction folder as a crash during the swap leaves it: move 0 swapped (backup
// kept), move 1 marked absent and moved in, move 2 not begun.
void plantSwapInProgress(const Installation& i, const std::string& location,
                         const std::string& plan) {
  std::string folder = i.install;
  size_t start = 0;
  // Creates the location one folder at a time. In "Update.tmp/transaction" the slash at 10 ends a
  // folder that exists already; from 11 on there is no slash, so the end, 22, is used and
  // "transaction" is created. start is then 23 and the loop ends.
  while (start < location.size()) {
    size_t slash = location.find('/', start);
    if (slash == std::string::npos) slash = location.size();
    folder += "/" + location.substr(start, slash - start);
    if (!exists(folder)) makeDir(folder);
    start = slash + 1;
  }
  test::writeFile(folder + "/plan", plan);
  // The old archive itself becomes the backup; the next line puts the new one in its place.
  ASSERT_EQ(::rename(i.at("Lumenfall.RF1").c_str(), (folder + "/backup-0").c_str()), 0);
  test::writeFile(i.at("Lumenfall.RF1"), "new one");
  // Tells the undo to delete Lumenfall.RF2 instead of looking for a backup-1.
  test::writeFile(folder + "/absent-1", "");
  test::writeFile(i.at("Lumenfall.RF2"), "new two");
  // Still waiting in the folder, so the installed game is the old one.
  test::writeFile(folder + "/new-2", "new game");
}

TEST(RFTransactionTest, RecoveryUndoesAnUncommittedSwapAndKeepsACommittedOne) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "not committed");
    Installation i;
    plantSwapInProgress(i, "Update.tmp/transaction", "Lumenfall.RF1\nLumenfall.RF2\nLumenfall.exe\n");
    // The only difference between the two rounds.
    if (committed) test::writeFile(i.install + "/Update.tmp/transaction/committed", "1\n");
    ASSERT_TRUE(recoverRFUpdate(realFs(), i.install));
    EXPECT_EQ(i.content("Lumenfall.RF1"), committed ? "new one" : "old one");
    EXPECT_EQ(i.content("Lumenfall.RF2"), committed ? std::optional<std::string>("new two")
                                                    : std::nullopt);
    // The game stays old in both rounds: even with the marker, recovery does not move new-2 in. It
    // trusts the marker and clears the folder, which is why the marker may be written only after
    // the last move.
    EXPECT_EQ(i.content("Lumenfall.exe"), "old game");
    EXPECT_FALSE(exists(i.install + "/Update.tmp/transaction"));
  }
}

// The whole plan is read and judged before anything is undone. Carriage returns, a name that is no
// install target, a climb, an empty line and a plan without names each make it unusable.
TEST(RFTransactionTest, UnsafePlansAreRefusedAndNothingIsTouched) {
  const char* plans[] = {
      "Lumenfall.RF1\r\nLumenfall.RF2\r\nLumenfall.exe\r\n",
      "Lumenfall.RF1\nLumenfall.RES\nLumenfall.exe\n",
      "Lumenfall.RF1\n../Lumenfall.RF2\nLumenfall.exe\n",
      "Lumenfall.RF1\nRES-DATA/../Lumenfall.RF2\nLumenfall.exe\n",
      "Lumenfall.RF1\n\nLumenfall.exe\n",
      "",
      "\n",
  };
  for (const char* plan : plans) {
    // Prints the line ends as escapes, so rows that differ only in them can be told apart.
    SCOPED_TRACE(::testing::PrintToString(std::string(plan)));
    Installation i;
    plantSwapInProgress(i, "Update.tmp/transaction", plan);
    // Taken after planting. Four of the plans begin with a valid Lumenfall.RF1 whose backup is
    // there to restore, so an undo that started before reading to the end would change the tree.
    test::TreeSnapshot before = snapshotTree(i.install);
    Result<void> result = recoverRFUpdate(realFs(), i.install);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "unsafe RF recovery plan");
    EXPECT_EQ(snapshotTree(i.install), before);
  }
}

TEST(RFTransactionTest, AForeignTransactionIsFinishedFirst) {
  Installation i;
  // Both locations hold an uncommitted swap of the same three moves; undoing the foreign
  // one first brings back what it replaced, then the own one finds its backup gone.
  plantSwapInProgress(i, std::string(kForgeTransactionLocation),
                      "Lumenfall.RF1\nLumenfall.RF2\nLumenfall.exe\n");
  makeDir(i.install + "/Update.tmp/transaction");
  // The own transaction is a single move of Packer.exe, marked as absent before, so undoing it
  // means deleting that file.
  test::writeFile(i.install + "/Update.tmp/transaction/plan", "Packer.exe\n");
  test::writeFile(i.install + "/Update.tmp/transaction/absent-0", "");
  test::writeFile(i.at("Packer.exe"), "new packer");

  FaultFileSystem fs(realFs());
  // Must be switched on before the recovery, whose operations are compared by position further
  // down.
  fs.setRecording(true);
  ASSERT_TRUE(recoverRFUpdate(fs, i.install));
  size_t lastForeign = 0, firstOwn = SIZE_MAX;
  std::vector<Operation> ops = fs.recorded();
  for (size_t n = 0; n < ops.size(); ++n) {
    if (ops[n].Path.find("/Forge/") != std::string::npos) lastForeign = n;
    // Keeps the first hit only, while lastForeign is overwritten up to the last one. If the
    // foreign work ended at operation 11 and the own began at 12, the check would read 11 < 12.
    if (ops[n].Path.find("/Update.tmp/transaction") != std::string::npos && firstOwn == SIZE_MAX) {
      firstOwn = n;
    }
  }
  EXPECT_LT(lastForeign, firstOwn);
  i.expectOld();
  EXPECT_FALSE(exists(i.at("Packer.exe")));
  EXPECT_FALSE(exists(i.install + "/" + std::string(kForgeTransactionLocation)));
  EXPECT_TRUE(exists(i.install + "/Forge/work/res-build")) << "not ours to remove";
  EXPECT_FALSE(exists(i.install + "/Update.tmp/transaction"));
}

TEST(RFTransactionTest, AFailedRecoveryKeepsTheTransactionForTheNextStart) {
  Installation i;
  plantSwapInProgress(i, "Update.tmp/transaction", "Lumenfall.RF1\nLumenfall.RF2\nLumenfall.exe\n");
  FaultFileSystem fs(realFs());
  // Denies the one move that would bring the old archive back.
  fs.addRule([](const Operation& op) {
    return op.Kind == OpKind::MoveReplace && op.Path.ends_with("/backup-0");
  }, Verdict::fail(lum::test::code::accessDenied()));
  Result<void> result = recoverRFUpdate(fs, i.install);
  ASSERT_FALSE(result);
  EXPECT_TRUE(isAccessDenied(result.error()));
  // Plan and backup are what the next attempt needs; clearing them after a failed undo would lose
  // the old archive for good.
  EXPECT_TRUE(exists(i.install + "/Update.tmp/transaction/plan"));
  EXPECT_TRUE(exists(i.install + "/Update.tmp/transaction/backup-0"));

  // Runs over what the failed attempt left, so recovery has to cope with a swap that may be partly
  // undone already.
  ASSERT_TRUE(recoverRFUpdate(realFs(), i.install));
  i.expectOld();
  EXPECT_FALSE(exists(i.install + "/Update.tmp/transaction"));
}

TEST(RFTransactionTest, LinksOnTheWayToATransactionAreRefused) {
  if (!lum::test::makesSymbolicLinks()) GTEST_SKIP() << lum::test::kNoSymbolicLinks;
  struct Case {
    std::string name;
    std::function<void(const Installation&)> plant;
    // Empty when recovery is to succeed. Otherwise the German text says which transaction folder
    // is not entered, followed by the reason from the path check.
    std::string error;
  } cases[] = {
      {"the own folder is a link",
       [](const Installation& i) {
         makeDir(i.dir / "elsewhere");
         // A valid plan, so that the link is the only reason to refuse.
         test::writeFile(i.dir / "elsewhere/plan", "Lumenfall.exe\n");
         makeLink(i.dir / "elsewhere", i.install + "/Update.tmp/transaction");
       },
       "Transaktionsordner {install}/Update.tmp/transaction wird nicht betreten: RF links forbidden"},
      {"the single archive's folder is a link with nothing in it",
       [](const Installation& i) {
         makeDir(i.dir / "elsewhere");
         // Refused although the target is empty: here the transaction folder itself is the link,
         // and it exists.
         makeLink(i.dir / "elsewhere", i.install + "/Update.tmp/activation");
       },
       "Transaktionsordner {install}/Update.tmp/activation wird nicht betreten: RF links forbidden"},
      {"a foreign parent is a link",
       [](const Installation& i) {
         makeDir(i.dir / "elsewhere");
         makeDir(i.dir / "elsewhere/res-build");
         makeDir(i.dir / "elsewhere/res-build/rf-transaction");
         test::writeFile(i.dir / "elsewhere/res-build/rf-transaction/plan", "Lumenfall.exe\n");
         makeDir(i.install + "/Forge");
         makeLink(i.dir / "elsewhere", i.install + "/Forge/work");
       },
       "Transaktionsordner {install}/Forge/work/res-build/rf-transaction wird nicht betreten: "
       "RF links forbidden"},
      // A link on the way to a transaction folder that is not there: nothing to refuse.
      {"a foreign parent is a link with nothing below it",
       [](const Installation& i) {
         // Here the link is only a parent and no transaction folder lies behind it, so recovery
         // has no work there and succeeds.
         makeDir(i.dir / "elsewhere");
         makeLink(i.dir / "elsewhere", i.install + "/Forge");
       },
       ""},
      {"a deeper foreign parent is a link with nothing below it",
       [](const Installation& i) {
         makeDir(i.dir / "elsewhere");
         makeDir(i.install + "/Forge");
         makeLink(i.dir / "elsewhere", i.install + "/Forge/work");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation i;
    c.plant(i);
    // Covers the link targets too, as they lie in the same temporary folder; neither a refusal nor
    // a success may change them.
    test::TreeSnapshot before = snapshotTree(i.dir.path());
    // As the launcher sees it: no link followed below the installation.
    Result<void> result = recoverRFUpdate(platform::realFileSystemBelow(i.install), i.install);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().text();
    } else {
      ASSERT_FALSE(result);
      std::string want = c.error;
      // Replaces once, which is enough because each text here names the folder a single time.
      want.replace(want.find("{install}"), 9, i.install);
      EXPECT_EQ(result.error().text(), want);
    }
    EXPECT_EQ(snapshotTree(i.dir.path()), before);
  }
}

// Without a transaction, recovery leaves the prepared files alone. Update.tmp goes only when
// clearing the transaction has left it empty.
TEST(RFTransactionTest, RecoveryRemovesAnEmptyUpdateFolderOnly) {
  Installation i;
  ASSERT_TRUE(recoverRFUpdate(realFs(), i.install));
  EXPECT_TRUE(exists(i.prepared + "/Lumenfall.RF1")) << "prepared files are not the recovery's";

  // The prepared files would otherwise keep Update.tmp from being empty at the end.
  ASSERT_EQ(realFs().removeAll(i.prepared).has_value(), true);
  plantSwapInProgress(i, "Update.tmp/transaction", "Lumenfall.RF1\nLumenfall.RF2\nLumenfall.exe\n");
  ASSERT_TRUE(recoverRFUpdate(realFs(), i.install));
  EXPECT_FALSE(exists(i.install + "/Update.tmp"));
}

}  // namespace
}  // namespace lum
