#include "launcher/base/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/portable.h"

namespace lum {
namespace {

TEST(SettingsTest, BuildReportAndServerDisplayName) {
  EXPECT_EQ(buildReportLine(), "LUMENFALL_LAUNCHER_RELEASE_VERSION=1.0.13;");
  // The test configuration takes the base URL from the environment.
  ASSERT_EQ(lum::test::setEnvironment("LUM_TEST_BASE_URL", "https://127.0.0.1:8443/mirror/lumenfall/"), 0);
  EXPECT_EQ(updateBaseURL(), "https://127.0.0.1:8443/mirror/lumenfall/");
  EXPECT_EQ(updateBaseURLs(), std::vector<std::string>{"https://127.0.0.1:8443/mirror/lumenfall/"});
  // Several, in order; the first is the launcher's own server.
  ASSERT_EQ(lum::test::setEnvironment("LUM_TEST_BASE_URL",
                                      "https://a.test/lumenfall/;https://b.test/x/lumenfall/;"),
            0);
  EXPECT_EQ(updateBaseURLs(),
            (std::vector<std::string>{"https://a.test/lumenfall/", "https://b.test/x/lumenfall/"}));
  EXPECT_EQ(updateBaseURL(), "https://a.test/lumenfall/");
  ASSERT_EQ(lum::test::removeEnvironment("LUM_TEST_BASE_URL"), 0);
  EXPECT_EQ(updateBaseURLs().size(), 1u);  // the build's one URL
  EXPECT_TRUE(serverDisplayName(updateBaseURL()).ends_with("/lumenfall"));
  EXPECT_EQ(serverDisplayName(updateBaseURL()).find("://"), std::string::npos);

  struct Case {
    const char* BaseURL;
    const char* Shown;
  } cases[] = {
      {"https://127.0.0.1:8443/mirror/lumenfall/", "127.0.0.1:8443/mirror/lumenfall"},
      {"https://host/lumenfall", "host/lumenfall"},  // no final "/": nothing is cut
      {"host/lumenfall/", "host/lumenfall"},         // no scheme: nothing is cut
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(serverDisplayName(c.BaseURL), c.Shown) << c.BaseURL;
}

}  // namespace
}  // namespace lum
