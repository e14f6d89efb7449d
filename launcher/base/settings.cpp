/*
 * Wraps the build constants as strings for the rest of the program, letting the environment
 * replace the base URL and supply a CA file only when kTestConfig is set.
 */
#include "launcher/base/settings.h"

#include <cstdlib>
#include <string_view>

#include "launcher/base/build_settings.h"

namespace lum {

namespace {

std::string testEnvironment(const char* name) {
  // Outside a test configuration the environment is never read. In one, an unset variable and an
  // empty one both give "", so updateBaseURL falls back to the built-in URL for either.
  if constexpr (!build::kTestConfig) {
    return {};
  }
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace

std::string launcherVersion() { return build::kLauncherVersion; }

std::string buildReportLine() {
  return std::string("LUMENFALL_LAUNCHER_RELEASE_VERSION=") + build::kLauncherVersion + ";";
}

std::string updateBaseURL() {
  std::string fromEnv = testEnvironment("LUM_TEST_BASE_URL");
  return fromEnv.empty() ? std::string(build::kBaseURL) : fromEnv;
}

std::string updateServerDisplayName() {
  const std::string base = updateBaseURL();
  std::string_view url = base;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  // Just one slash goes: "host/a//" becomes "host/a/".
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string extraCAFile() { return testEnvironment("LUM_TEST_CA_FILE"); }

std::string creditLine() { return build::kCreditLine; }
std::string webAddress() { return build::kWebAddress; }

}  // namespace lum
