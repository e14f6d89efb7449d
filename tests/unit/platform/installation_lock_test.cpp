// The installation lock's two modes and its hold on the installation whatever happens to
// the name "LUM.lock". Locks conflict between two opens of the same file in one process
// as between two processes, so one test process plays both holders.
#include "platform/installation_lock.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/temp_dir.h"

namespace lum::platform {
namespace {

using namespace std::chrono_literals;

TEST(PlatformInstallationLockTest, SharedHoldersExcludeAnExclusiveOneAndNotEachOther) {
  struct Case {
    const char* name;
    LockMode first, second;
    bool secondHeld;
  } cases[] = {
      {"exclusive, exclusive", LockMode::Exclusive, LockMode::Exclusive, false},
      {"exclusive, shared", LockMode::Exclusive, LockMode::Shared, false},
      {"shared, exclusive", LockMode::Shared, LockMode::Exclusive, false},
      {"shared, shared", LockMode::Shared, LockMode::Shared, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir / "LUM.lock";
    test::writeFile(path, "");
    auto first = lockInstallation(path, c.first, 0ms);
    ASSERT_TRUE(first.has_value()) << first.error().text();
    ASSERT_TRUE(*first);
    auto second = lockInstallation(path, c.second, 0ms);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_EQ(static_cast<bool>(*second), c.secondHeld);
    first->reset();
    // Released: the second one's mode is free for anybody again.
    second->reset();
    auto after = lockInstallation(path, LockMode::Exclusive, 0ms);
    ASSERT_TRUE(after.has_value()) << after.error().text();
    EXPECT_TRUE(*after);
  }
}

// A shared lock writes nothing: without a lock file it makes none (on Linux it locks the
// folder, which keeps an exclusive holder out all the same).
TEST(PlatformInstallationLockTest, ASharedLockMakesNoLockFile) {
  test::TempDir dir;
  const std::string path = dir / "LUM.lock";
  auto shared = lockInstallation(path, LockMode::Shared, 0ms);
  ASSERT_TRUE(shared.has_value()) << shared.error().text();
  ASSERT_TRUE(*shared);
  EXPECT_FALSE(test::exists(path));
#ifndef _WIN32
  auto exclusive = lockInstallation(path, LockMode::Exclusive, 0ms);
  ASSERT_TRUE(exclusive.has_value()) << exclusive.error().text();
  EXPECT_FALSE(*exclusive) << "an exclusive lock was granted beside a shared one";
#endif
}

// Somebody deletes or replaces "LUM.lock" while it is held: a second process must still
// find the installation held (Windows refuses to delete or rename the open file).
TEST(PlatformInstallationLockTest, TheLockHoldsWhenTheNameIsDeletedOrReplaced) {
  for (const bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replaced" : "deleted");
    test::TempDir dir;
    const std::string path = dir / "LUM.lock";
    auto held = lockInstallation(path, LockMode::Exclusive, 0ms);
    ASSERT_TRUE(held.has_value()) << held.error().text();
    ASSERT_TRUE(*held);
    FileSystem& fs = realFileSystem();
    if (replace) test::writeFile(dir / "other", "");
    Result<void> gone = replace ? fs.moveReplace(dir / "other", path) : fs.removeFile(path);
    if (!gone) {
      EXPECT_TRUE(isSharingViolation(gone.error()) || isAccessDenied(gone.error()))
          << gone.error().text();
      EXPECT_TRUE(test::exists(path));
    }
    auto second = lockInstallation(path, LockMode::Exclusive, 0ms);
    ASSERT_TRUE(second.has_value()) << second.error().text();
    EXPECT_FALSE(*second) << "a second holder got the installation";
  }
}

}  // namespace
}  // namespace lum::platform
