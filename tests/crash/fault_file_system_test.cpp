#include "platform/fake/fault_file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/temp_dir.h"

namespace lum::platform::fake {
namespace {

FileSystem& realFs() { return realFileSystem(); }

std::span<const std::byte> bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

using test::exists;

// A little of everything, through `fs`, in a fixed order.
void workload(FileSystem& fs, const test::TempDir& dir) {
  (void)fs.makeDirectory(dir / "sub", 0700);                              // 1 m1
  auto file = fs.open(dir / "sub/f", OpenMode::CreateTruncate, 0600);     // 2 m2
  if (!file) return;
  (void)(*file)->writeAt(0, bytes("hello"));                              // 3 m3
  (void)(*file)->truncate(4);                                             // 4 m4
  (void)(*file)->sync();                                                  // 5 m5
  (void)(*file)->size();                                                  // 6
  (void)(*file)->close();                                                 // 7
  (void)fs.statNoFollow(dir / "sub/f");                                   // 8
  auto reader = fs.open(dir / "sub/f", OpenMode::Read, 0);                // 9
  std::string buf(8, '\0');
  if (reader) (void)(*reader)->readAt(0, std::as_writable_bytes(std::span(buf)));  // 10
  (void)fs.moveNoReplace(dir / "sub/f", dir / "sub/g");                   // 11 m6
  (void)fs.listDirectory(dir / "sub");                                    // 12
  (void)fs.syncDirectory(dir / "sub");                                    // 13 m7
  (void)fs.removeAll(dir / "sub");                                        // 14 m8
}

TEST(FaultFileSystem, NumbersEveryOperationAndMarksTheMutatingOnes) {
  test::TempDir dir;
  FaultFileSystem fs(realFs());
  fs.setRecording(true);
  int observed = 0;
  fs.addObserver([&](const Operation&, const Error*) { ++observed; });
  workload(fs, dir);

  struct Expected {
    OpKind kind;
    uint64_t mutation;
    std::string path;
  };
  const std::vector<Expected> expected = {
      {OpKind::MakeDirectory, 1, dir / "sub"},   {OpKind::Open, 2, dir / "sub/f"},
      {OpKind::WriteAt, 3, dir / "sub/f"},       {OpKind::Truncate, 4, dir / "sub/f"},
      {OpKind::Sync, 5, dir / "sub/f"},          {OpKind::Size, 0, dir / "sub/f"},
      {OpKind::Close, 0, dir / "sub/f"},         {OpKind::StatNoFollow, 0, dir / "sub/f"},
      {OpKind::Open, 0, dir / "sub/f"},          {OpKind::ReadAt, 0, dir / "sub/f"},
      {OpKind::MoveNoReplace, 6, dir / "sub/f"}, {OpKind::ListDirectory, 0, dir / "sub"},
      {OpKind::SyncDirectory, 7, dir / "sub"},   {OpKind::RemoveAll, 8, dir / "sub"},
  };
  std::vector<Operation> ops = fs.recorded();
  ASSERT_EQ(ops.size(), expected.size());
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(opName(ops[i].Kind));
    EXPECT_EQ(ops[i].Number, i + 1);
    EXPECT_EQ(ops[i].Kind, expected[i].kind);
    EXPECT_EQ(ops[i].Mutation, expected[i].mutation);
    EXPECT_EQ(ops[i].Path, expected[i].path);
  }
  EXPECT_EQ(ops[10].Other, dir / "sub/g");
  EXPECT_EQ(fs.operationCount(), 14u);
  EXPECT_EQ(fs.mutationCount(), 8u);
  EXPECT_EQ(observed, 14);
  EXPECT_FALSE(exists(dir / "sub"));  // the wrapped operations really ran
}

TEST(FaultFileSystem, InjectedErrorsReadLikeTheRealOnes) {
  test::TempDir dir;
  test::writeFile(dir / "a", "A");
  test::writeFile(dir / "b", "B");
  // A real failure, and the same failure injected into the same call, read alike.
  struct Case {
    std::string name;
    std::function<Result<void>(FileSystem&)> call;
    int code;
  };
  const std::vector<Case> cases = {
      {"stat", [&](FileSystem& fs) -> Result<void> {
         LUM_TRY(fs.statNoFollow(dir / "missing"));
         return ok();
       }, ENOENT},
      {"open", [&](FileSystem& fs) -> Result<void> {
         LUM_TRY(fs.open(dir / "missing", OpenMode::Read, 0));
         return ok();
       }, ENOENT},
      {"mkdir", [&](FileSystem& fs) { return fs.makeDirectory(dir / "a", 0700); }, EEXIST},
      {"remove", [&](FileSystem& fs) { return fs.removeFile(dir / "missing"); }, ENOENT},
      {"move", [&](FileSystem& fs) { return fs.moveNoReplace(dir / "a", dir / "b"); }, EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> real = c.call(realFs());
    ASSERT_FALSE(real.has_value());
    FaultFileSystem fs(realFs());
    fs.failOperation(1, c.code);
    Result<void> injected = c.call(fs);
    ASSERT_FALSE(injected.has_value());
    EXPECT_EQ(injected.error().text(), real.error().text());
    EXPECT_EQ(injected.error().kind(), real.error().kind());
    EXPECT_EQ(injected.error().platformCode(), real.error().platformCode());
  }
  // A failed operation does not run.
  FaultFileSystem refusing(realFs());
  refusing.failOperation(1, EACCES);
  EXPECT_TRUE(isAccessDenied(refusing.makeDirectory(dir / "new", 0700).error()));
  EXPECT_FALSE(exists(dir / "new"));

  // The kinds the tests rely on.
  const std::pair<int, ErrorKind> kinds[] = {{ENOSPC, ErrorKind::NoSpace},
                                             {EIO, ErrorKind::IOError},
                                             {EACCES, ErrorKind::AccessDenied},
                                             {EXDEV, ErrorKind::CrossDevice}};
  for (auto [code, kind] : kinds) {
    FaultFileSystem fs(realFs());
    fs.failOperation(2, code);
    auto file = fs.open(dir / "c", OpenMode::CreateTruncate, 0600);
    ASSERT_TRUE(file.has_value());
    Result<void> written = (*file)->writeAt(0, bytes("x"));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), kind);
    EXPECT_EQ(written.error().platformCode(), code);
    EXPECT_EQ(written.error().text().substr(0, 6 + (dir / "c").size()), "write " + dir / "c");
  }
  EXPECT_EQ(test::readFile(dir / "c"), "");
}

TEST(FaultFileSystem, FailAfterRunsTheOperationFirst) {
  test::TempDir dir;
  test::writeFile(dir / "a", "A");
  FaultFileSystem fs(realFs());
  std::vector<std::string> failures;
  fs.addObserver([&](const Operation&, const Error* e) {
    if (e != nullptr) failures.push_back(e->text());
  });
  fs.addRule([](const Operation& op) { return op.Kind == OpKind::MoveReplace; },
             Verdict::failAfter(EIO));
  Result<void> moved = fs.moveReplace(dir / "a", dir / "b");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), "rename " + dir / "a" + " to " + dir / "b" + ": Input/output error");
  EXPECT_EQ(test::readFile(dir / "b"), "A");
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_EQ(failures, std::vector<std::string>{moved.error().text()});
}

TEST(FaultFileSystem, ACrashEndsTheProcessRightBeforeItsMutation) {
  // For every crash point of the workload, the mutations before it happened and the
  // one at it did not.
  for (uint64_t point = 1; point <= 9; ++point) {
    SCOPED_TRACE(point);
    test::TempDir dir;
    pid_t pid = ::fork();
    if (pid == 0) {
      FaultFileSystem fs(realFs());
      fs.crashAtMutation(point);
      workload(fs, dir);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), point <= 8 ? kCrashExitCode : 0);
    EXPECT_EQ(exists(dir / "sub"), point >= 2 && point <= 8);
    EXPECT_EQ(exists(dir / "sub/f"), point >= 3 && point <= 6);
    EXPECT_EQ(exists(dir / "sub/g"), point >= 7 && point <= 8);
    if (point == 3) {
      EXPECT_EQ(test::readFile(dir / "sub/f"), "");
    }
    if (point == 4) {
      EXPECT_EQ(test::readFile(dir / "sub/f"), "hello");
    }
    if (point == 5) {
      EXPECT_EQ(test::readFile(dir / "sub/f"), "hell");
    }
  }
}

}  // namespace
}  // namespace lum::platform::fake
