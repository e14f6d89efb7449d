#include "platform/running_program.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.h"
#include "tests/support/portable.h"
#include "tests/support/temp_dir.h"

namespace lum {
namespace {

// "true", "false" or the error's text.
std::string running(const std::string& path) {
  Result<bool> r = platform::programRunning(path);
  return r ? (*r ? "true" : "false") : r.error().text();
}

TEST(RunningProgramTest, FindsTheProcessThatRunsAFileUnderAnyName) {
  test::TempDir dir;
  // Copies of a program that runs until it is ended (lum_test_sleep).
  const std::string sleeper = test::programFile("lum_test_sleep");
  std::string program = dir / "LUM.candidate.exe";
  std::filesystem::copy_file(sleeper, program);
  std::string alias = dir / "alias.exe";
  std::filesystem::create_hard_link(program, alias);
  std::string idle = dir / "idle.exe";
  std::filesystem::copy_file(sleeper, idle);

  EXPECT_EQ(running(program), "false");
  auto process = platform::startProcess({alias, {"30000"}, "", false});
  ASSERT_TRUE(process.has_value());
  EXPECT_EQ(running(program), "true");  // started as "alias"
  EXPECT_EQ(running(idle), "false");    // same bytes, other file
  ASSERT_TRUE((*process)->terminate().has_value());
  ASSERT_TRUE((*process)->wait().has_value());
  EXPECT_EQ(running(program), "false");

  Result<bool> missing = platform::programRunning(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(isNotFound(missing.error()));
}

}  // namespace
}  // namespace lum
