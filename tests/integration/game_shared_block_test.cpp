// The start block on Linux: POSIX shared memory that only its own user can open, checked
// with the real stand-in game run as this user, as another user, and against a block
// that another user created first.
#include "platform/shared_block.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "launcher/base/digest.h"
#include "platform/process.h"
#include "platform/random.h"
#include "tests/integration/game_test_support.h"

namespace lum {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t Magic = 0x4C554D31;
constexpr uid_t Nobody = 65534;

std::string uniqueLocalName() {
  std::array<uint8_t, 16> r{};
  EXPECT_TRUE(platform::cryptoRandom(std::as_writable_bytes(std::span(r))).has_value());
  return "Lumenfall.Start." + std::to_string(getpid()) + "." + hexLower(r);
}

TEST(SharedBlockTest, NewBlockIsPrivateZeroedExclusiveAndRemovedWithItsOwner) {
  std::string local = uniqueLocalName();
  auto block = platform::createSharedBlock(local);
  ASSERT_TRUE(block.has_value()) << block.error().text();
  const std::string name = (*block)->name();
  EXPECT_EQ(name, "/u" + std::to_string(geteuid()) + "." + local);

  struct stat st {};
  ASSERT_EQ(::stat(test::shmPath(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_size, 64);
  EXPECT_EQ(test::readFile(test::shmPath(name)), std::string(64, '\0'));

  // Words are little-endian in the block.
  (*block)->store(0, Magic);
  (*block)->store(15, 0x01020304);
  std::string bytes = test::readFile(test::shmPath(name));
  EXPECT_EQ(bytes.substr(0, 4), "1MUL");
  EXPECT_EQ(bytes.substr(60, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ((*block)->load(15), 0x01020304u);

  auto again = platform::createSharedBlock(local);
  ASSERT_FALSE(again.has_value()) << "a taken name was reused";
  EXPECT_TRUE(isAlreadyExists(again.error())) << again.error().text();
  EXPECT_EQ((*block)->load(0), Magic) << "the failed second create touched the block";

  block->reset();
  EXPECT_FALSE(std::filesystem::exists(test::shmPath(name)));
}

TEST(SharedBlockTest, RefusesNamesThatAreNotOneComponentAndANameAnotherUserTookFirst) {
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "Lumenfall Start", std::string(201, 'a')}) {
    auto b = platform::createSharedBlock(bad);
    EXPECT_FALSE(b.has_value()) << "accepted \"" << bad << "\"";
  }

  // Another user squats the name the launcher is about to use.
  std::string local = uniqueLocalName();
  std::string path = test::shmPath("/u" + std::to_string(geteuid()) + "." + local);
  test::writeFile(path, std::string(64, '\0'));
  ::chmod(path.c_str(), 0666);
  (void)::chown(path.c_str(), Nobody, Nobody);  // as root; otherwise it stays ours
  auto b = platform::createSharedBlock(local);
  EXPECT_FALSE(b.has_value());
  EXPECT_TRUE(std::filesystem::exists(path)) << "removed somebody else's object";
  std::filesystem::remove(path);
}

// Runs the stand-in game with `name` as its start token, optionally as user `nobody`
// (through setpriv, which execs it, so its parent stays this process), and returns its
// report.
class StandInRun {
 public:
  StandInRun() {
    // Readable and writable for the other user as well.
    std::filesystem::permissions(folder_.path(), std::filesystem::perms::all);
    game_ = folder_ / "Lumenfall.exe";
    test::installStandIn(game_);
    report_ = folder_ / "report.txt";
  }

  static bool canRunAsNobody() {
    auto p = platform::startProcess({"/usr/bin/setpriv",
                                     {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                      "/bin/true"},
                                     "",
                                     false});
    if (!p) return false;
    auto code = (*p)->wait();
    return code && *code == 0;
  }

  test::Report run(const std::string& name, bool asNobody) {
    std::filesystem::remove(report_);
    test::Knobs knobs;
    knobs.set("LUM_STANDIN_REPORT", report_);
    platform::ProcessStart start;
    if (asNobody) {
      start.Program = "/usr/bin/setpriv";
      start.Arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", game_};
    } else {
      start.Program = game_;
    }
    start.Arguments.insert(start.Arguments.end(), {"--lum-start", name});
    start.WorkingFolder = folder_.path();
    auto p = platform::startProcess(start);
    EXPECT_TRUE(p.has_value());
    if (!p) return {};
    EXPECT_TRUE((*p)->wait().has_value());
    std::vector<test::Report> r = test::readReports(report_);
    EXPECT_EQ(r.size(), 1u) << "the stand-in wrote no report";
    return r.empty() ? test::Report{} : r[0];
  }

 private:
  test::TempDir folder_;
  std::string game_, report_;
};

TEST(SharedBlockTest, OnlyTheSameUserOpensTheBlock) {
  if (geteuid() != 0 || !StandInRun::canRunAsNobody()) {
    GTEST_SKIP() << "needs root and setpriv to run the stand-in game as user nobody";
  }
  auto block = platform::createSharedBlock(uniqueLocalName());
  ASSERT_TRUE(block.has_value()) << block.error().text();
  (*block)->store(0, Magic);
  (*block)->store(1, static_cast<uint32_t>(getpid()));

  StandInRun standIn;
  // The other user's process must find no way in, even knowing the exact name; its name
  // rule alone already refuses a block in root's namespace, so open it by the raw path too.
  test::Report other = standIn.run((*block)->name(), true);
  EXPECT_EQ(other["token"], "not a start token name of this user");
  EXPECT_EQ(other["acknowledged"], "0");
  auto raw = platform::startProcess(
      {"/usr/bin/setpriv",
       {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh", "-c",
        "cat \"$0\" >/dev/null 2>&1 && exit 0; (exec 3<>\"$0\") 2>/dev/null && exit 0; exit 1",
        test::shmPath((*block)->name())},
       "",
       false});
  ASSERT_TRUE(raw.has_value());
  auto rawCode = (*raw)->wait();
  ASSERT_TRUE(rawCode.has_value());
  EXPECT_EQ(*rawCode, 1) << "user nobody could read or write the block";
  EXPECT_EQ((*block)->load(3), 0u);

  // The same user gets in and acknowledges.
  test::Report same = standIn.run((*block)->name(), false);
  EXPECT_EQ(same["token"], "ok");
  EXPECT_EQ(same["acknowledged"], "1");
  EXPECT_NE((*block)->load(3), 0u);
}

TEST(SharedBlockTest, GameRefusesABlockThatAnotherUserCreatedUnderItsName) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a block to another user";
  // A block with every field right, but owned by somebody else (who could write it).
  std::string name = "/u" + std::to_string(geteuid()) + "." + uniqueLocalName();
  std::string path = test::shmPath(name);
  std::string bytes(64, '\0');
  uint32_t words[2] = {Magic, static_cast<uint32_t>(getpid())};  // little-endian host
  std::memcpy(bytes.data(), words, sizeof words);
  test::writeFile(path, bytes);
  ASSERT_EQ(::chown(path.c_str(), Nobody, Nobody), 0);
  ::chmod(path.c_str(), 0666);

  StandInRun standIn;
  test::Report r = standIn.run(name, false);
  EXPECT_EQ(r["token"], "start token belongs to another user");
  EXPECT_EQ(r["acknowledged"], "0");
  EXPECT_EQ(test::readFile(path), bytes) << "the game wrote into a foreign block";
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace lum
