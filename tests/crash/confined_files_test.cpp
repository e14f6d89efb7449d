// The real file system at its edges: a file system for one installation refuses every
// operation through a linked folder below it (and ".."), while the installation itself
// may be reached through a link; a move across two real volumes is refused, never made
// up for by a copy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/portable.h"

namespace lum {
namespace {

using test::exists;
using test::readFile;
using test::realFs;
using test::writeFile;

std::span<const std::byte> bytesOf(const std::string& text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

TEST(ConfinedFileSystem, EveryOperationThroughALinkedFolderBelowTheRootIsRefused) {
  test::TempDir dir, outside;
  // The installation is itself reached through a link, as a user's folder may be.
  ASSERT_EQ(lum::test::createFolder((dir / "real")), 0);
  ASSERT_EQ(lum::test::createSymlink((dir / "real"), (dir / "inst")), 0);
  const std::string root = dir / "inst";
  ASSERT_EQ(lum::test::createFolder((root + "/Update.tmp")), 0);
  writeFile(outside / "file", "outside");
  ASSERT_EQ(lum::test::createFolder((outside / "folder")), 0);
  writeFile(outside / "folder/inner", "outside inner");
  // "Update.tmp/lum-self" leads outside.
  ASSERT_EQ(lum::test::createSymlink(outside.path(), (root + "/Update.tmp/lum-self")), 0);
  writeFile(root + "/Lumenfall.exe", "game");
  const std::string linked = root + "/Update.tmp/lum-self";
  const test::TreeSnapshot before = test::snapshotTree(outside.path());

  platform::FileSystem& fs = platform::realFileSystemBelow(root);
  struct Case {
    const char* Name;
    std::function<Result<void>()> Run;
    std::string Error;  // the text before ": Too many levels of symbolic links"
  };
  auto asVoid = [](auto result) -> Result<void> {
    if (!result) return std::unexpected(result.error());
    return ok();
  };
  const Case cases[] = {
      {"create", [&] { return asVoid(fs.open(linked + "/new", platform::OpenMode::CreateTruncate)); },
       "open " + linked + "/new"},
      {"open for writing", [&] { return asVoid(fs.open(linked + "/file", platform::OpenMode::ReadWrite)); },
       "open " + linked + "/file"},
      {"stat", [&] { return asVoid(fs.statNoFollow(linked + "/file")); }, "lstat " + linked + "/file"},
      {"list", [&] { return asVoid(fs.listDirectory(linked + "/folder")); }, "open " + linked + "/folder"},
      {"make a folder", [&] { return fs.makeDirectory(linked + "/made", 0700); }, "mkdir " + linked + "/made"},
      {"remove", [&] { return fs.removeFile(linked + "/file"); }, "remove " + linked + "/file"},
      {"remove a folder", [&] { return fs.removeAll(linked + "/folder"); }, "lstat " + linked + "/folder"},
      {"flush a folder", [&] { return fs.syncDirectory(linked + "/folder"); }, "sync " + linked + "/folder"},
      {"move out of the installation", [&] { return fs.moveReplace(root + "/Lumenfall.exe", linked + "/game"); },
       "rename " + root + "/Lumenfall.exe to " + linked + "/game"},
      {"move in from outside", [&] { return fs.moveReplace(linked + "/file", root + "/Lumenfall.exe"); },
       "sync " + linked + "/file"},
      {"keep a backup outside",
       [&] { return fs.replaceKeepingBackup(root + "/Lumenfall.exe", root + "/Lumenfall.exe", linked + "/backup"); },
       "link " + root + "/Lumenfall.exe to " + linked + "/backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Result<void> result = c.Run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), c.Error + ": " + lum::test::systemText(ELOOP));
    EXPECT_EQ(result.error().platformCode(), ELOOP);
  }
  EXPECT_EQ(test::snapshotTree(outside.path()), before);
  EXPECT_EQ(readFile(root + "/Lumenfall.exe"), "game");

  // ".." below the root is refused the same way, even where it would stay inside.
  Result<std::unique_ptr<platform::File>> up =
      fs.open(root + "/Update.tmp/../Lumenfall.exe", platform::OpenMode::Read);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().platformCode(), lum::test::code::crossDevice());

  // The root itself, real folders below it and paths elsewhere work as before, links in
  // paths outside the root included.
  EXPECT_TRUE(fs.syncDirectory(root));
  EXPECT_TRUE(fs.listDirectory(root + "/Update.tmp"));
  ASSERT_TRUE(fs.makeDirectory(root + "/Update.tmp/prepared", 0700));
  {
    auto file = fs.open(root + "/Update.tmp/prepared/a", platform::OpenMode::CreateExclusive);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->writeAt(0, bytesOf("staged")));
    ASSERT_TRUE((*file)->close());
  }
  ASSERT_TRUE(fs.moveNoReplace(root + "/Update.tmp/prepared/a", root + "/Lumenfall.RF1"));
  EXPECT_EQ(readFile(dir / "real/Lumenfall.RF1"), "staged");
  EXPECT_TRUE(fs.removeAll(root + "/Update.tmp/prepared"));
  EXPECT_TRUE(fs.statNoFollow(linked));  // the link itself, not what it points to
  EXPECT_EQ(fs.statNoFollow(linked)->Type, platform::FileType::Symlink);
  EXPECT_TRUE(fs.removeFile(linked));
  EXPECT_TRUE(exists(outside / "file"));
  ASSERT_EQ(lum::test::createSymlink(outside.path(), (dir / "away")), 0);
  EXPECT_TRUE(fs.open(dir / "away/file", platform::OpenMode::Read));
}

// The confinement holds however the root and the paths below it are spelled: a root given
// relative or with "." components, and paths with them, meet in one spelling.
TEST(ConfinedFileSystem, TheRootConfinesWhateverItsSpelling) {
  test::TempDir dir, outside;
  const std::string root = dir / "inst";
  ASSERT_EQ(lum::test::createFolder(root), 0);
  ASSERT_EQ(lum::test::createFolder(root + "/Update.tmp"), 0);
  ASSERT_EQ(lum::test::createSymlink(outside.path(), root + "/Update.tmp/local"), 0);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  struct Case {
    std::string Root;  // as given to the file system
    std::string Path;  // the file an operation creates
  };
  const Case cases[] = {
      {dir / "./inst", root + "/Update.tmp/local/a"},
      {dir / "inst/", root + "/Update.tmp/local/b"},
      {dir / "x/../inst", root + "/Update.tmp/local/c"},
      {"inst", root + "/Update.tmp/local/d"},
      {"./inst", "inst/Update.tmp/local/e"},
      {root, root + "/./Update.tmp//local/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Root + " and " + c.Path);
    platform::FileSystem& fs = platform::realFileSystemBelow(c.Root);
    auto created = fs.open(c.Path, platform::OpenMode::CreateTruncate);
    EXPECT_FALSE(created);
    if (!created) {
      EXPECT_EQ(created.error().platformCode(), ELOOP) << created.error().text();
    }
  }
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(test::snapshotTree(outside.path()), test::TreeSnapshot());
}

TEST(RealFileSystem, MovesAcrossVolumesAreRefusedAndCopyNothing) {
  test::TempDir here;
  // /dev/shm is a memory file system of its own on Linux.
  struct stat a {}, b {};
  if (::stat(here.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second volume at /dev/shm";
  }
  char pattern[] = "/dev/shm/lum-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string there = pattern;
  struct Case {
    const char* Name;
    std::function<Result<void>(platform::FileSystem&)> Run;
    std::string Error;
  };
  const std::string from = here / "new", to = there + "/target", backup = there + "/backup";
  const Case cases[] = {
      {"moveNoReplace", [&](platform::FileSystem& fs) { return fs.moveNoReplace(from, to); },
       "rename " + from + " to " + to},
      {"moveReplace", [&](platform::FileSystem& fs) { return fs.moveReplace(from, to); },
       "rename " + from + " to " + to},
      {"replaceKeepingBackup",
       [&](platform::FileSystem& fs) { return fs.replaceKeepingBackup(here / "target", from, backup); },
       "link " + here / "target" + " to " + backup},
  };
  for (platform::FileSystem* fs : {&realFs(), &platform::realFileSystemBelow(here.path())}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      writeFile(from, "new bytes");
      writeFile(here / "target", "old bytes");
      Result<void> moved = c.Run(*fs);
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().text(), c.Error + ": " + lum::test::systemText(lum::test::code::crossDevice()));
      EXPECT_TRUE(moved.error().is(ErrorKind::CrossDevice));
      EXPECT_EQ(readFile(from), "new bytes");
      EXPECT_EQ(readFile(here / "target"), "old bytes");
      EXPECT_FALSE(exists(to)) << "copied across";
      EXPECT_FALSE(exists(backup)) << "copied across";
    }
  }
  EXPECT_TRUE(realFs().removeAll(there));
}

}  // namespace
}  // namespace lum
