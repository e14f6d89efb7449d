/*
 * Exercises the real file system implementation on actual files: status, opening, reading,
 * writing, moving, removing and free space. Each test gets its own temporary folder from the
 * fixture, and the helpers put() and get() go through standard streams, so contents are prepared
 * and checked independently of the code under test. Steps within a test build on each other, as a
 * later one often uses the files an earlier one left. Tests that need symbolic links or a private
 * mount skip themselves where the system does not allow them.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "tests/support/portable.h"

namespace lum::platform {
namespace {

// A fresh folder under the system's temporary folder, removed afterwards.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = lum::test::newTempFolder(); }
  // The result is dropped because a failed clean-up should not fail the test that ran.
  void TearDown() override { (void)fs_.removeAll(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The stream is a temporary destroyed at the end of the statement, so the content is flushed and
  // the file closed before the next step looks at it. An existing file is overwritten.
  void put(const std::string& name, const std::string& content) {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, so absence has to be checked with
  // exists() and not by comparing with "".
  std::string get(const std::string& name) {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Does not follow links, so a link whose target is gone still counts as existing. Any stat error
  // counts as absent.
  bool exists(const std::string& name) { return fs_.statNoFollow(path(name)).has_value(); }

  FileSystem& fs_ = realFileSystem();
  std::string dir_;
};

TEST_F(FilesTest, StatDoesNotFollowLinksAndReportsMissing) {
  if (!lum::test::makesSymbolicLinks()) GTEST_SKIP() << lum::test::kNoSymbolicLinks;
  put("file", "12345");
  // The target comes first and the link's own name second.
  ASSERT_EQ(lum::test::createSymlink(path("file"), path("link")), 0);
  ASSERT_EQ(fs_.makeDirectory(path("sub"), 0700).has_value(), true);

  EXPECT_EQ(fs_.statNoFollow(path("file"))->Type, FileType::Regular);
  EXPECT_EQ(fs_.statNoFollow(path("file"))->Size, 5u);
  EXPECT_EQ(fs_.statNoFollow(path("link"))->Type, FileType::Symlink);
  EXPECT_EQ(fs_.statNoFollow(path("sub"))->Type, FileType::Directory);
  Result<FileStatus> missing = fs_.statNoFollow(path("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));
  // The text is built from the operation, the path and the system's wording, which differs by
  // platform and is therefore looked up.
  EXPECT_EQ(missing.error().text(),
            "lstat " + path("missing") + ": " + lum::test::systemText(lum::test::code::notFound()));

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
  // The first write fills bytes 0 to 10 and this one 20 and 21. The gap between them becomes part
  // of the file, hence the size of 22 below.
  ASSERT_TRUE((*f)->writeAt(20, std::as_bytes(std::span(text).first(2))).has_value());
  EXPECT_EQ(*(*f)->size(), 22u);
  std::string buf(8, '\0');
  // Reads bytes 6 to 13: the five of "world" and three from the gap, so the full 8 are delivered
  // and the first five are compared.
  EXPECT_EQ(*(*f)->readAt(6, std::as_writable_bytes(std::span(buf))), 8u);
  EXPECT_EQ(buf.substr(0, 5), "world");
  EXPECT_EQ(*(*f)->readAt(18, std::as_writable_bytes(std::span(buf))), 4u);  // short at end
  // Cuts the gap and the second write away again and leaves "hello", which is read back after the
  // close.
  ASSERT_TRUE((*f)->truncate(5).has_value());
  ASSERT_TRUE((*f)->sync().has_value());
  ASSERT_TRUE((*f)->close().has_value());
  EXPECT_EQ(get("new"), "hello");

  Result<std::unique_ptr<File>> taken = fs_.open(path("new"), OpenMode::CreateExclusive);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(isAlreadyExists(taken.error()));
  EXPECT_TRUE(isNotFound(fs_.open(path("nope"), OpenMode::Read).error()));
  // Nothing is written through this handle, so the empty content afterwards comes from opening
  // alone.
  ASSERT_TRUE(fs_.open(path("new"), OpenMode::CreateTruncate).has_value());
  EXPECT_EQ(get("new"), "");
}

TEST_F(FilesTest, WholeFilesAreReadUpToTheLimitAndWrittenWithTheirPermissions) {
  // Around the reader's 1 MiB block: the boundary is where a reader loses or repeats bytes.
  std::string big(std::size_t(1 << 20) + 7, '\0');
  // The pattern repeats every 251 bytes, which does not divide the block size. Byte 0 is 0 while
  // byte 1048576 is 192, so a block that is repeated or dropped changes the content and not just
  // the length.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  put("big", big);
  put("empty", "");
  // A limit below the file's size shortens the result without an error. The limit of 1 MiB + 8 is
  // one byte more than the file holds and must return all of it.
  struct Case {
    const char* Name;
    std::size_t Limit;
    std::string Expected;
  } cases[] = {
      {"big", SIZE_MAX, big},
      {"big", std::size_t(1 << 20), big.substr(0, std::size_t(1 << 20))},
      {"big", std::size_t(1 << 20) + 8, big},
      {"big", 3, big.substr(0, 3)},
      {"empty", SIZE_MAX, ""},
      {"big", 0, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> read = readFile(fs_, path(c.Name), c.Limit);
    ASSERT_TRUE(read) << c.Name << " " << c.Limit;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte; the length read is
    // shown instead.
    EXPECT_TRUE(*read == c.Expected) << c.Name << " " << c.Limit << ": " << read->size();
  }
  EXPECT_EQ(readFile(fs_, path("missing")).error().text(),
            "open " + path("missing") + ": " + lum::test::systemText(lum::test::code::notFound()));

  const std::string text = "plan";
  ASSERT_TRUE(writeFileDurably(fs_, path("new"), std::as_bytes(std::span(text)), 0600));
  EXPECT_EQ(get("new"), "plan");
#ifndef _WIN32  // mode bits are POSIX's
  struct stat st {};
  ASSERT_EQ(::stat(path("new").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An existing file is emptied first and keeps its own permissions.
  put("old", "a much longer content");
  // Unlike a mode given at creation, chmod is not reduced by the umask, so the file has exactly
  // 0640 before it is rewritten with a request for 0600.
  ASSERT_EQ(::chmod(path("old").c_str(), 0640), 0);
  ASSERT_TRUE(writeFileDurably(fs_, path("old"), std::as_bytes(std::span(text)), 0600));
  EXPECT_EQ(get("old"), "plan");
  ASSERT_EQ(::stat(path("old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
#endif
}

TEST_F(FilesTest, DurableMoves) {
  put("a", "A");
  put("b", "B");
  Result<void> refused = fs_.moveNoReplace(path("a"), path("b"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(isAlreadyExists(refused.error()));
  EXPECT_EQ(get("a"), "A");
  EXPECT_EQ(get("b"), "B");

  ASSERT_TRUE(fs_.moveNoReplace(path("a"), path("c")).has_value());
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(get("c"), "A");

  // The same kind of move that was refused above, now allowed to replace: "b" takes the content
  // "A" and the source name disappears.
  ASSERT_TRUE(fs_.moveReplace(path("c"), path("b")).has_value());
  EXPECT_FALSE(exists("c"));
  EXPECT_EQ(get("b"), "A");

  put("new", "N");
  // The arguments are the file to replace, its replacement and the backup name. The old content
  // "A" ends up in "bak" and "N" takes its place.
  ASSERT_TRUE(fs_.replaceKeepingBackup(path("b"), path("new"), path("bak")).has_value());
  EXPECT_EQ(get("b"), "N");
  EXPECT_EQ(get("bak"), "A");
  EXPECT_FALSE(exists("new"));

  // A backup name that is taken is refused and nothing changes.
  put("new2", "M");
  // "bak" still exists from the step before, which is what makes this call fail.
  ASSERT_FALSE(fs_.replaceKeepingBackup(path("b"), path("new2"), path("bak")).has_value());
  EXPECT_EQ(get("b"), "N");
  EXPECT_EQ(get("new2"), "M");
}

TEST_F(FilesTest, RemoveAllNeverFollowsLinks) {
  if (!lum::test::makesSymbolicLinks()) GTEST_SKIP() << lum::test::kNoSymbolicLinks;
  std::string outside = path("outside");
  ASSERT_TRUE(fs_.makeDirectory(outside, 0700).has_value());
  put("outside/keep", "k");
  ASSERT_TRUE(fs_.makeDirectory(path("tree"), 0700).has_value());
  ASSERT_TRUE(fs_.makeDirectory(path("tree/deep"), 0700).has_value());
  put("tree/deep/f", "f");
  // The link leads to a folder beside the tree, so a removal that went through it would delete
  // "outside/keep".
  ASSERT_EQ(lum::test::createSymlink(outside, path("tree/link")), 0);

  auto entries = fs_.listDirectory(path("tree"));
  ASSERT_TRUE(entries.has_value());
  // Counts "deep" and "link": "." and ".." are left out, and so is the file inside "deep".
  EXPECT_EQ(entries->size(), 2u);

  ASSERT_TRUE(fs_.removeAll(path("tree")).has_value());
  EXPECT_FALSE(exists("tree"));
  EXPECT_EQ(get("outside/keep"), "k");
  EXPECT_TRUE(fs_.removeAll(path("tree")).has_value());  // missing is fine
}

// Wherever the volume: a folder's volume has room (the tests write there), one that is not
// there has no answer.
TEST_F(FilesTest, FreeSpaceIsAskedOfAnExistingFolder) {
  Result<uint64_t> free = fs_.freeSpace(dir_);
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(fs_.freeSpace(path("missing")));
}

#ifndef _WIN32
// Opens without O_CREAT, since the targets are existing /proc files. The text goes out in a single
// write because the kernel takes an ID map in one piece; a short write counts as failure.
bool writeText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}
#endif

// On a tmpfs of 1 MiB of its own (a mount in a namespace of a child process, where the
// system lets this user make one) the free space is exact: all of it, then less by what a
// file holds, and a folder that is not there is an error.
TEST_F(FilesTest, FreeSpaceIsWhatTheVolumeStillTakes) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a tmpfs of an exact size in a mount namespace of its own (Linux)";
#else
  // Both IDs are read before the child enters its user namespace, where they would show as the
  // overflow ID until the maps are written.
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through exit codes and not through assertions, which would return into the
  // test runner and run it twice. _exit also skips the exit handlers and buffered output copied
  // from the parent.
  if (child == 0) {
    // Code 77 means the setting could not be prepared and turns into a skip; 1 to 4 mean that a
    // check failed.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    // The order matters: without privileges, the kernel accepts a gid_map only after setgroups has
    // been denied. A map such as "1000 1000 1" maps that single ID to itself.
    if (!writeText("/proc/self/setgroups", "deny") ||
        !writeText("/proc/self/uid_map", fmt::format("{} {} 1", uid, uid)) ||
        !writeText("/proc/self/gid_map", fmt::format("{} {} 1", gid, gid))) {
      ::_exit(77);
    }
    // Covers the test folder inside the child's namespace alone, so the parent's folder stays as
    // it was and the mount goes away with the child.
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(77);
    FileSystem& fs = realFileSystem();
    Result<uint64_t> empty = fs.freeSpace(dir_);
    if (!empty || *empty != 1024 * 1024) ::_exit(1);
    // 102400 bytes are 25 whole pages of 4 KiB, so the tmpfs uses exactly that much and 946176
    // bytes must remain.
    const std::string data(100 * 1024, 'x');
    if (!writeFileDurably(fs, dir_ + "/file", std::as_bytes(std::span(data)), 0600)) ::_exit(2);
    Result<uint64_t> less = fs.freeSpace(dir_);
    if (!less || *less != 1024 * 1024 - data.size()) ::_exit(3);
    if (fs.freeSpace(dir_ + "/missing")) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code has meaning only after a normal exit, so a child killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace for this user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
#endif
}

}  // namespace
}  // namespace lum::platform
