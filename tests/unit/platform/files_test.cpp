/*
 * Exercises the real file system object against a scratch folder on disk. The fixture creates that
 * folder before a test and deletes it through the same object under test. Files are prepared and
 * inspected with plain streams, so a fault in the tested reads or writes cannot hide itself. The
 * tests cover links, open modes, positioned reads and writes, moves that must not lose data, and
 * recursive removal.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace lum::platform {
namespace {

// A fresh folder under the system's temporary folder, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/lum-files-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and is
    // copied to dir_ only after the call.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { (void)fs_.removeAll(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The stream is a temporary and closes at the end of the statement, so the content is in the
  // file before the next step looks at it.
  void put(const std::string& name, const std::string& content) {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  // A file that cannot be opened also reads as an empty string, so a check for absence has to use
  // exists.
  std::string get(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The status call does not follow links, so a link counts as existing even if its target is
  // gone. A failed status call of another kind also reads as absent.
  bool exists(const std::string& name) { return fs_.statNoFollow(path(name)).has_value(); }

  FileSystem& fs_ = realFileSystem();
  std::string dir_;
};

TEST_F(FilesTest, StatDoesNotFollowLinksAndReportsMissing) {
  put("file", "12345");
  ASSERT_EQ(symlink(path("file").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(fs_.makeDirectory(path("sub"), 0700).has_value(), true);

  EXPECT_EQ(fs_.statNoFollow(path("file"))->Type, FileType::Regular);
  EXPECT_EQ(fs_.statNoFollow(path("file"))->Size, 5u);
  EXPECT_EQ(fs_.statNoFollow(path("link"))->Type, FileType::Symlink);
  EXPECT_EQ(fs_.statNoFollow(path("sub"))->Type, FileType::Directory);
  Result<FileStatus> missing = fs_.statNoFollow(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_EQ(missing.error().text(), "lstat " + path("missing") + ": No such file or directory");

  // Opening through a link is refused; the folder is reported as existing.
  EXPECT_FALSE(fs_.open(path("link"), OpenMode::Read).has_value());
  Result<void> again = fs_.makeDirectory(path("sub"), 0700);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(isAlreadyExists(again.error()));
}

TEST_F(FilesTest, OpenModesReadsAndWrites) {
  auto f = fs_.open(path("new"), OpenMode::CreateTruncate, 0600);
  ASSERT_TRUE(f.has_value());
  std::string text = "hello world";
  ASSERT_TRUE((*f)->writeAt(0, std::as_bytes(std::span(text))).has_value());
  // The first write ends at byte 11, so this one leaves a gap of nine bytes. The size becomes 20 +
  // 2 = 22.
  ASSERT_TRUE((*f)->writeAt(20, std::as_bytes(std::span(text).first(2))).has_value());
  EXPECT_EQ(*(*f)->size(), 22u);
  std::string buf(8, '\0');
  // Eight bytes from offset 6 cover "world" and the first three bytes of the gap; just the five
  // known letters are compared.
  EXPECT_EQ(*(*f)->readAt(6, std::as_writable_bytes(std::span(buf))), 8u);
  EXPECT_EQ(buf.substr(0, 5), "world");
  // From offset 18 to the end at 22 there are four bytes left, and the short count is a success,
  // not an error.
  EXPECT_EQ(*(*f)->readAt(18, std::as_writable_bytes(std::span(buf))), 4u);  // short at end
  ASSERT_TRUE((*f)->truncate(5).has_value());
  ASSERT_TRUE((*f)->sync().has_value());
  ASSERT_TRUE((*f)->close().has_value());
  EXPECT_EQ(get("new"), "hello");

  Result<std::unique_ptr<File>> taken = fs_.open(path("new"), OpenMode::CreateExclusive);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(isAlreadyExists(taken.error()));
  EXPECT_TRUE(isNotFound(fs_.open(path("nope"), OpenMode::Read).error()));
  // Reopening with CreateTruncate empties the existing file at once, without a write.
  ASSERT_TRUE(fs_.open(path("new"), OpenMode::CreateTruncate).has_value());
  EXPECT_EQ(get("new"), "");
}

TEST_F(FilesTest, DurableMoves) {
  put("a", "A");
  put("b", "B");
  // The target is taken, so the call must fail and leave both files as they were.
  Result<void> refused = fs_.moveNoReplace(path("a"), path("b"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(isAlreadyExists(refused.error()));
  EXPECT_EQ(get("a"), "A");
  EXPECT_EQ(get("b"), "B");

  ASSERT_TRUE(fs_.moveNoReplace(path("a"), path("c")).has_value());
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(get("c"), "A");

  ASSERT_TRUE(fs_.moveReplace(path("c"), path("b")).has_value());
  EXPECT_FALSE(exists("c"));
  EXPECT_EQ(get("b"), "A");

  put("new", "N");
  // One call does two moves: the old content "A" of b goes to bak and "N" from new takes its
  // place, which leaves no file called new.
  ASSERT_TRUE(fs_.replaceKeepingBackup(path("b"), path("new"), path("bak")).has_value());
  EXPECT_EQ(get("b"), "N");
  EXPECT_EQ(get("bak"), "A");
  EXPECT_FALSE(exists("new"));

  // A backup name that is taken is refused and nothing changes.
  put("new2", "M");
  ASSERT_FALSE(fs_.replaceKeepingBackup(path("b"), path("new2"), path("bak")).has_value());
  EXPECT_EQ(get("b"), "N");
  EXPECT_EQ(get("new2"), "M");
}

TEST_F(FilesTest, RemoveAllNeverFollowsLinks) {
  std::string outside = path("outside");
  ASSERT_TRUE(fs_.makeDirectory(outside, 0700).has_value());
  put("outside/keep", "k");
  ASSERT_TRUE(fs_.makeDirectory(path("tree"), 0700).has_value());
  ASSERT_TRUE(fs_.makeDirectory(path("tree/deep"), 0700).has_value());
  put("tree/deep/f", "f");
  ASSERT_EQ(symlink(outside.c_str(), path("tree/link").c_str()), 0);

  // The listing counts the folder deep and the link, and leaves out the "." and ".." entries.
  auto entries = fs_.listDirectory(path("tree"));
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 2u);

  // The tree holds a link to the folder outside. Removal must delete the link itself and not
  // descend through it, which the surviving keep file proves.
  ASSERT_TRUE(fs_.removeAll(path("tree")).has_value());
  EXPECT_FALSE(exists("tree"));
  EXPECT_EQ(get("outside/keep"), "k");
  EXPECT_TRUE(fs_.removeAll(path("tree")).has_value());  // missing is fine
}

}  // namespace
}  // namespace lum::platform
