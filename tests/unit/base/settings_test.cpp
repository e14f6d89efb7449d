/*
 * Checks the build report line and how the display name is cut from the base URL: scheme and
 * closing slash go, host, port and path stay.
 */
#include "launcher/base/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lum {
namespace {

TEST(SettingsTest, BuildReportAndServerDisplayName) {
  EXPECT_EQ(buildReportLine(), "LUMENFALL_LAUNCHER_RELEASE_VERSION=1.0.13;");
  // The test configuration takes the base URL from the environment.
  ASSERT_EQ(setenv("LUM_TEST_BASE_URL", "https://127.0.0.1:8443/mirror/lumenfall/", 1), 0);
  EXPECT_EQ(updateBaseURL(), "https://127.0.0.1:8443/mirror/lumenfall/");
  EXPECT_EQ(updateServerDisplayName(), "127.0.0.1:8443/mirror/lumenfall");
  ASSERT_EQ(unsetenv("LUM_TEST_BASE_URL"), 0);
  // With the variable removed another base URL applies, so only the shape of the name is checked.
  EXPECT_TRUE(updateServerDisplayName().ends_with("/lumenfall"));
  EXPECT_EQ(updateServerDisplayName().find("://"), std::string::npos);
}

}  // namespace
}  // namespace lum
