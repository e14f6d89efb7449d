/*
 * Starts real Unix programs through the platform layer and checks what the returned handles
 * report: exit codes, time-outs, termination, the parent process. Children give evidence through a
 * file in a temporary folder or through /proc, so these tests need a Linux system with /bin/sh and
 * /bin/sleep. The last test only draws random bytes.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/random.h"

namespace lum::platform {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ProcessTest, OwnIdentity) {
  Result<std::string> exe = executablePath();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(exe->front(), '/');
  // The test binary must keep this name, since the path is compared with it.
  EXPECT_TRUE(exe->ends_with("/platform_test"));
  EXPECT_EQ(currentProcessId(), static_cast<ProcessId>(getpid()));
}

TEST(ProcessTest, StartsWithArgumentsAndWorkingFolderAndReportsExitCode) {
  char pattern[] = "/tmp/lum-proc-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string dir = pattern;
  // The "sh" after the script becomes $0, so "$@" holds the three arguments behind it. printf
  // repeats its format for each one, which makes the empty argument visible as "||".
  auto p = startProcess({"/bin/sh",
                         {"-c", "pwd > out; printf '%s|' \"$@\" >> out; exit 7", "sh",
                          "a b", "", "--lum-start"},
                         dir,
                         false});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(*(*p)->wait(), 7);
  EXPECT_EQ(readFile(dir + "/out"), dir + "\na b||--lum-start|");
  std::remove((dir + "/out").c_str());
  rmdir(dir.c_str());

  Result<std::unique_ptr<Process>> missing = startProcess({"/nonexistent/prog", {}, "", false});
  EXPECT_FALSE(missing.has_value());
}

TEST(ProcessTest, WaitWithTimeOutTerminateAndOpenById) {
  auto p = startProcess({"/bin/sleep", {"30"}, "", false});
  ASSERT_TRUE(p.has_value());
  auto start = std::chrono::steady_clock::now();
  Result<std::optional<int>> still = (*p)->waitFor(100ms);
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // Another handle by id sees the same process end.
  auto other = openProcess((*p)->id());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*p)->terminate().has_value());
  // A killed child is reported the way a shell does it, 128 plus the signal number: SIGKILL is 9,
  // giving 137.
  EXPECT_EQ(*(*p)->wait(), 128 + 9);
  Result<std::optional<int>> ended = (*other)->waitFor(5s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());

  Result<std::unique_ptr<Process>> gone = openProcess(0x7ffffff0);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(isNotFound(gone.error()));
}

TEST(ProcessTest, DetachedProcessIsNotOurChild) {
  auto p = startProcess({"/bin/sh", {"-c", "echo $PPID > /dev/null; sleep 0.3"}, "", true});
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_NE((*p)->id(), 0u);
  std::string stat = readFile("/proc/" + std::to_string((*p)->id()) + "/stat");
  // Field 4 of /proc/PID/stat is the parent: never us.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  // The command name in parentheses may itself hold blanks or ")", so parsing starts two
  // characters past the last ")", at the state field.
  std::string state, ppid;
  fields >> state >> ppid;
  EXPECT_NE(ppid, std::to_string(getpid()));
  Result<std::optional<int>> ended = (*p)->waitFor(60s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->has_value());
}

TEST(ProcessTest, RandomBytesDiffer) {
  std::array<std::byte, 16> a{}, b{};
  ASSERT_TRUE(cryptoRandom(a).has_value());
  ASSERT_TRUE(cryptoRandom(b).has_value());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lum::platform
