/*
 * Checks on real temporary folders that atomicReplace moves a file over its target without leaving
 * a backup, and that cleanupTransactionalFiles deletes stale ".new" files from the installation
 * folder alone. Each test starts from the fixture's small installation and judges the result by
 * what is on the disk afterwards. A fault-injecting file system wrapped around the real one makes
 * a chosen removal fail.
 */
#include "launcher/workfolder/cleanup.h"
#include "launcher/workfolder/paths.h"

#include <gtest/gtest.h>

#include "launcher/base/path.h"
#include "platform/fake/fault_file_system.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"

namespace lum {
namespace {

using platform::fake::FaultFileSystem;
using platform::fake::OpKind;
using platform::fake::Operation;
using platform::fake::Verdict;
using test::exists;
using test::realFs;

// An installation with an old archive and an old game program and its work folder.
class WorkFolderFilesTest : public ::testing::Test {
 protected:
  WorkFolderFilesTest() {
    // TempDir is declared before the two strings, so it exists by now and outlives them;
    // everything below it belongs to this one test.
    install = dir.path();
    update = dir / "Update.tmp";
    EXPECT_EQ(lum::test::createFolder(update), 0);
    EXPECT_EQ(lum::test::createFolder((dir / "staging")), 0);
    test::writeFile(dir / "Lumenfall.RES", "old archive");
    test::writeFile(dir / "Lumenfall.exe", "old game");
  }

  test::TempDir dir;
  std::string install;
  std::string update;
};

TEST_F(WorkFolderFilesTest, AtomicReplaceMovesOrReplacesWithoutBackup) {
  test::writeFile(update + "/a", "A");
  ASSERT_TRUE(atomicReplace(realFs(), update + "/a", dir / "Packer.exe").has_value());
  EXPECT_EQ(test::readFile(dir / "Packer.exe"), "A");
  EXPECT_FALSE(exists(update + "/a"));

  test::writeFile(update + "/b", "B");
  ASSERT_TRUE(atomicReplace(realFs(), update + "/b", dir / "Packer.exe").has_value());
  EXPECT_EQ(test::readFile(dir / "Packer.exe"), "B");
  EXPECT_FALSE(exists(update + "/b"));
  EXPECT_TRUE(realFs().listDirectory(update)->empty());
  // Update.tmp, staging, Lumenfall.RES, Lumenfall.exe and Packer.exe. A backup or temporary file
  // left by the replacement would make it six.
  EXPECT_EQ(realFs().listDirectory(install)->size(), 5u);  // two folders and three files

  // The source is looked at before the target is touched, so a missing source leaves the "B" from
  // the step before in place.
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

TEST_F(WorkFolderFilesTest, CleanupRemovesOnlyStaleNewFilesOfTheInstallationFolder) {
  test::writeFile(dir / "Lumenfall.RES.new", "stale");
  test::writeFile(dir / "Lumenfall.exe.new", "stale");
  // The same name one folder down: it must survive, since cleanup does not descend into the work
  // folder.
  test::writeFile(update + "/Lumenfall.RES.new", "staged");
  FaultFileSystem fs(realFs());
  // Only one removal is denied. The checks rely on the archive's file being tried before the
  // game's.
  fs.addRule([](const Operation& op) { return op.Kind == OpKind::RemoveFile && op.Number == 1; },
             Verdict::fail(lum::test::code::accessDenied()));
  cleanupTransactionalFiles(fs, install);  // the first removal fails, the second still runs
  EXPECT_TRUE(exists(dir / "Lumenfall.RES.new"));
  EXPECT_FALSE(exists(dir / "Lumenfall.exe.new"));
  cleanupTransactionalFiles(realFs(), install);
  cleanupTransactionalFiles(realFs(), install);  // nothing left: no complaint
  EXPECT_FALSE(exists(dir / "Lumenfall.RES.new"));
  EXPECT_EQ(test::readFile(update + "/Lumenfall.RES.new"), "staged");
  EXPECT_EQ(test::readFile(dir / "Lumenfall.RES"), "old archive");
  EXPECT_EQ(test::readFile(dir / "Lumenfall.exe"), "old game");
}

}  // namespace
}  // namespace lum
