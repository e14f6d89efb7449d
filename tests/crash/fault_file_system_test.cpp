#include "platform/fake/fault_file_system.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>

#include "tests/crash/crash_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree_snapshot.h"
#include "tests/support/portable.h"

namespace lum::platform::fake {
namespace {

FileSystem& realFs() { return realFileSystem(); }

// The span points into the text's own memory, so the text has to outlive the write that uses it.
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
  {
    // Gone before the move: Windows neither moves nor removes a file that is open.
    auto reader = fs.open(dir / "sub/f", OpenMode::Read, 0);              // 9
    std::string buf(8, '\0');
    if (reader) (void)(*reader)->readAt(0, std::as_writable_bytes(std::span(buf)));  // 10
  }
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
    // Position among the mutating operations, counted from 1; 0 marks an operation that changes
    // nothing.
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
  // The order of `expected` is the order of calls in workload(), so a step added there has to be
  // added here and in the two totals below, and it shifts the crash points of the crash test.
  for (size_t i = 0; i < ops.size(); ++i) {
    SCOPED_TRACE(opName(ops[i].Kind));
    EXPECT_EQ(ops[i].Number, i + 1);
    EXPECT_EQ(ops[i].Kind, expected[i].kind);
    EXPECT_EQ(ops[i].Mutation, expected[i].mutation);
    EXPECT_EQ(ops[i].Path, expected[i].path);
  }
  // Index 10 is operation 11, the move: Path holds its source and Other its destination.
  EXPECT_EQ(ops[10].Other, dir / "sub/g");
  EXPECT_EQ(fs.operationCount(), 14u);
  EXPECT_EQ(fs.mutationCount(), 8u);
  // The observer runs for reads as well as mutations, hence 14 and not 8.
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
       }, lum::test::code::notFound()},
      {"open", [&](FileSystem& fs) -> Result<void> {
         LUM_TRY(fs.open(dir / "missing", OpenMode::Read, 0));
         return ok();
       }, lum::test::code::notFound()},
      {"mkdir", [&](FileSystem& fs) { return fs.makeDirectory(dir / "a", 0700); }, lum::test::code::alreadyExists()},
      {"remove", [&](FileSystem& fs) { return fs.removeFile(dir / "missing"); }, lum::test::code::notFound()},
      {"move", [&](FileSystem& fs) { return fs.moveNoReplace(dir / "a", dir / "b"); }, lum::test::code::alreadyExists()},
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
  refusing.failOperation(1, lum::test::code::accessDenied());
  EXPECT_TRUE(isAccessDenied(refusing.makeDirectory(dir / "new", 0700).error()));
  EXPECT_FALSE(exists(dir / "new"));

  // The kinds the tests rely on.
  const std::pair<int, ErrorKind> kinds[] = {{lum::test::code::noSpace(), ErrorKind::NoSpace},
                                             {lum::test::code::ioError(), ErrorKind::IOError},
                                             {lum::test::code::accessDenied(), ErrorKind::AccessDenied},
                                             {lum::test::code::crossDevice(), ErrorKind::CrossDevice}};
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
             Verdict::failAfter(lum::test::code::ioError()));
  Result<void> moved = fs.moveReplace(dir / "a", dir / "b");
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().text(), "rename " + dir / "a" + " to " + dir / "b" + std::string(": ") + lum::test::systemText(lum::test::code::ioError()));
  EXPECT_EQ(test::readFile(dir / "b"), "A");
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_EQ(failures, std::vector<std::string>{moved.error().text()});
}

TEST(FaultFileSystem, ACrashEndsTheProcessRightBeforeItsMutation) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows cannot fork; AHaltedCrashLeavesWhatAKillLeaves is its crash";
#else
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
#endif
}

// Halted at a crash point instead of ending the process (for Windows, which cannot fork):
// the disk ends as the killed process leaves it, and nothing runs after the point.
TEST(FaultFileSystem, AHaltedCrashLeavesWhatAKillLeaves) {
  for (uint64_t point = 1; point <= 9; ++point) {
    SCOPED_TRACE(point);
    test::TempDir dir;
    FaultFileSystem fs(realFs());
    fs.haltInsteadOfExit();
    fs.crashAtMutation(point);
    int seenAfter = 0;
    fs.addObserver([&](const Operation&, const Error*) { seenAfter += fs.haltedWith() ? 1 : 0; });
    workload(fs, dir);
    EXPECT_EQ(fs.haltedWith(), point <= 8 ? std::optional<int>(kCrashExitCode) : std::nullopt);
    EXPECT_EQ(seenAfter, 0) << "an operation ran after the crash point";
    EXPECT_EQ(exists(dir / "sub"), point >= 2 && point <= 8);
    EXPECT_EQ(exists(dir / "sub/f"), point >= 3 && point <= 6);
    EXPECT_EQ(exists(dir / "sub/g"), point >= 7 && point <= 8);
    if (point == 4) {
      EXPECT_EQ(test::readFile(dir / "sub/f"), "hello");
    }
    if (point <= 8) {
      Result<FileStatus> after = fs.statNoFollow(dir.path());
      ASSERT_FALSE(after.has_value());
      EXPECT_EQ(after.error().kind(), ErrorKind::IOError);
    }
  }
}

// Writes `content` to a new file and flushes it (not its folder).
void writeSynced(FileSystem& fs, const std::string& path, std::string_view content) {
  // Counts as three mutations (open, write, sync) and one flush; the numbers in the cases below
  // rely on that. A failed ASSERT only leaves this helper, and the caller carries on.
  auto file = fs.open(path, OpenMode::CreateTruncate, 0600);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->writeAt(0, bytes(content)));
  ASSERT_TRUE((*file)->sync());
  ASSERT_TRUE((*file)->close());
}

TEST(FaultFileSystem, APowerLossKeepsOnlyWhatWasFlushed) {
  // Each case starts from "old" (a file with "A") and "keep/k" (a file with "K"), runs its
  // steps in power-loss mode, loses power and compares the whole tree.
  struct Case {
    std::string name;
    std::set<uint64_t> skipped;
    std::function<void(FileSystem&, const test::TempDir&)> steps;
    test::TreeSnapshot after;
    uint64_t writtenBack = 0;
  };
  const test::TreeSnapshot untouched = {{"old", "A"}, {"keep", "<dir>"}, {"keep/k", "K"}};
  auto with = [&](test::TreeSnapshot changes) {
    test::TreeSnapshot tree = untouched;
    for (auto& [name, content] : changes) tree[name] = content;
    return tree;
  };
  const std::vector<Case> cases = {
      {"a name whose folder was not flushed is undone", {},
       [](FileSystem& fs, const test::TempDir& dir) { writeSynced(fs, dir / "new", "N"); },
       untouched},
      {"content that was not flushed is emptied", {},
       [](FileSystem& fs, const test::TempDir& dir) {
         auto file = fs.open(dir / "new", OpenMode::CreateExclusive, 0600);
         ASSERT_TRUE(file && (*file)->writeAt(0, bytes("N")));
         ASSERT_TRUE(fs.syncDirectory(dir.path()));
         // Written in place: the old content is gone as well.
         auto old = fs.open(dir / "old", OpenMode::ReadWrite, 0);
         ASSERT_TRUE(old && (*old)->writeAt(0, bytes("B")));
       },
       with({{"old", ""}, {"new", ""}})},
      {"a flushed file in a flushed folder stays", {},
       [](FileSystem& fs, const test::TempDir& dir) {
         writeSynced(fs, dir / "new", "N");
         ASSERT_TRUE(fs.syncDirectory(dir / "."));  // another spelling of the folder
       },
       with({{"new", "N"}})},
      {"a durable move stays", {},
       [](FileSystem& fs, const test::TempDir& dir) {
         writeSynced(fs, dir / "new", "N");
         ASSERT_TRUE(fs.moveReplace(dir / "new", dir / "old"));
       },
       with({{"old", "N"}})},
      // Flush 1 is the file, 2 the source flush of the move, 3 its folder flush.
      {"a move without its folder flush is undone, the replaced file returns", {3},
       [](FileSystem& fs, const test::TempDir& dir) {
         writeSynced(fs, dir / "new", "N");
         ASSERT_TRUE(fs.moveReplace(dir / "new", dir / "old"));
       },
       untouched},
      {"a move without its source flush keeps the name, not the content", {1, 2},
       [](FileSystem& fs, const test::TempDir& dir) {
         writeSynced(fs, dir / "new", "N");
         ASSERT_TRUE(fs.moveReplace(dir / "new", dir / "old"));
       },
       with({{"old", ""}})},
      // Flush 2 is the folder "keep" the file leaves, 3 the top folder it enters.
      {"a move between folders: each side counts on its own", {2},
       [](FileSystem& fs, const test::TempDir& dir) {
         ASSERT_TRUE(fs.moveNoReplace(dir / "keep/k", dir / "k"));
       },
       with({{"k", "K"}})},
      {"a removal without a folder flush is undone, a tree with its files", {},
       [](FileSystem& fs, const test::TempDir& dir) {
         ASSERT_TRUE(fs.removeFile(dir / "old"));
         ASSERT_TRUE(fs.removeAll(dir / "keep"));
       },
       untouched},
      {"a flushed removal stays", {},
       [](FileSystem& fs, const test::TempDir& dir) {
         ASSERT_TRUE(fs.removeFile(dir / "old"));
         ASSERT_TRUE(fs.syncDirectory(dir.path()));
       },
       {{"keep", "<dir>"}, {"keep/k", "K"}}},
      // The new folder's own name was never flushed: what was flushed into it goes too.
      {"a new folder without a flush of its parent is lost with its files", {},
       [](FileSystem& fs, const test::TempDir& dir) {
         ASSERT_TRUE(fs.makeDirectory(dir / "sub", 0700));
         ASSERT_TRUE(fs.moveNoReplace(dir / "keep/k", dir / "sub/k"));
       },
       {{"old", "A"}, {"keep", "<dir>"}}},
      // Flush 1 the top folder, 2 the file, 3 the replacement inside the replace, 4 the
      // backup's folder, 5 the folder of target and replacement.
      {"a replace keeping a backup: the backup stands on its own flush", {5},
       [](FileSystem& fs, const test::TempDir& dir) {
         ASSERT_TRUE(fs.makeDirectory(dir / "bak", 0700));
         ASSERT_TRUE(fs.syncDirectory(dir.path()));
         writeSynced(fs, dir / "new", "N");
         ASSERT_TRUE(fs.replaceKeepingBackup(dir / "old", dir / "new", dir / "bak/b"));
       },
       // "new" itself was created after the last flush of the top folder.
       with({{"bak", "<dir>"}, {"bak/b", "A"}})},
      // Pending at the power loss: the top folder (bit 0) and "keep" (bit 1).
      {"a folder written back early keeps its changes, another loses its own", {},
       [](FileSystem& fs, const test::TempDir& dir) {
         ASSERT_TRUE(fs.makeDirectory(dir / "sub", 0700));
         writeSynced(fs, dir / "keep/n", "N");
       },
       with({{"sub", "<dir>"}}), 0b01},
      // Pending at the power loss: the top folder (bit 0) and "keep" (bit 1).
      {"a folder written back early keeps its changes, another loses its own", {},
       [](FileSystem& fs, const test::TempDir& dir) {
         ASSERT_TRUE(fs.makeDirectory(dir / "sub", 0700));
         writeSynced(fs, dir / "keep/n", "N");
       },
       with({{"sub", "<dir>"}}), 0b01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::writeFile(dir / "old", "A");
    ASSERT_EQ(lum::test::createFolder((dir / "keep")), 0);
    test::writeFile(dir / "keep/k", "K");
    FaultFileSystem fs(realFs());
    fs.enablePowerLoss(c.skipped, c.writtenBack);
    c.steps(fs, dir);
    ASSERT_TRUE(fs.writeBackExists());
    ASSERT_TRUE(fs.losePower());
    EXPECT_EQ(test::snapshotTree(dir.path()), c.after);
  }

  // The second folder with pending changes exists only while two folders have them.
  {
    test::TempDir dir;
    FaultFileSystem fs(realFs());
    fs.enablePowerLoss({}, 0b10);
    ASSERT_TRUE(fs.makeDirectory(dir / "sub", 0700));
    EXPECT_FALSE(fs.writeBackExists());
    ASSERT_TRUE(fs.makeDirectory(dir / "sub/inner", 0700));
    EXPECT_TRUE(fs.writeBackExists());
    ASSERT_TRUE(fs.syncDirectory(dir.path()));
    EXPECT_FALSE(fs.writeBackExists());
  }

#ifndef _WIN32
  // A program that comes back can still be started (Windows has no mode bits).
  test::TempDir dir;
  test::writeFile(dir / "game", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((dir / "game").c_str(), 0750), 0);
  FaultFileSystem fs(realFs());
  fs.enablePowerLoss();
  ASSERT_TRUE(fs.removeFile(dir / "game"));
  ASSERT_TRUE(fs.losePower());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "game").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
#endif
}

// A disk that keeps what was flushed: a file written in place since its last flush comes
// back at its flushed length with the bytes written since as zeros; one truncated or
// created since is empty.
TEST(FaultFileSystem, APowerLossCanKeepTheFlushedPartOfAFileWrittenInPlace) {
  test::TempDir dir;
  test::writeFile(dir / "seen", "0123456789");  // on the disk before the model started
  FaultFileSystem fs(realFs());
  fs.enablePowerLoss({}, 0, LostWrites::ZeroTheirBytes);
  auto write = [](File& f, uint64_t at, std::string_view text) {
    ASSERT_TRUE(f.writeAt(at, std::as_bytes(std::span(text.data(), text.size()))));
  };
  {
    auto file = fs.open(dir / "seen", OpenMode::ReadWrite, 0);
    ASSERT_TRUE(file);
    write(**file, 2, "ab");  // within the length on the disk: zeros
    write(**file, 9, "xyz");  // beyond it: gone, the part within zeros
    ASSERT_TRUE((*file)->close());
  }
  ASSERT_TRUE(fs.syncDirectory(dir.path()));  // the new names below stay
  {
    auto file = fs.open(dir / "flushed", OpenMode::CreateTruncate, 0600);
    ASSERT_TRUE(file);
    write(**file, 0, "AAAAAAAA");
    ASSERT_TRUE((*file)->sync());
    write(**file, 4, "BB");
    write(**file, 8, "CC");
    ASSERT_TRUE((*file)->close());
  }
  {
    auto file = fs.open(dir / "cut", OpenMode::CreateTruncate, 0600);
    ASSERT_TRUE(file);
    write(**file, 0, "DDDD");
    ASSERT_TRUE((*file)->sync());
    ASSERT_TRUE((*file)->truncate(2));
    ASSERT_TRUE((*file)->close());
  }
  ASSERT_TRUE(fs.syncDirectory(dir.path()));
  ASSERT_TRUE(fs.losePower());
  EXPECT_EQ(test::readFile(dir / "seen"), std::string("01\0\0" "45678\0", 10));
  EXPECT_EQ(test::readFile(dir / "flushed"), std::string("AAAA\0\0AA", 8));
  EXPECT_EQ(test::readFile(dir / "cut"), "");
}

TEST(FaultFileSystem, ACrashInPowerLossModeLosesWhatWasNotFlushed) {
  test::TempDir dir;
  test::ChildFault fault;
  fault.powerLoss = true;
  fault.crashPoint = 4;
  const int status = test::runInChild(fault, [&](FaultFileSystem& fs) -> Result<void> {
    writeSynced(fs, dir / "f", "F");   // m1 open, m2 write, m3 sync
    return fs.syncDirectory(dir.path());  // m4: never runs
  });
  EXPECT_EQ(status, kCrashExitCode);
  EXPECT_FALSE(exists(dir / "f"));
}

}  // namespace
}  // namespace lum::platform::fake
