/*
 * Serves build constants as strings and lists, and lets a test configuration override the server
 * list and name a certificate file through the environment. In other builds testEnvironment gives
 * empty text, so updateBaseURLs falls back to the built-in list.
 */
#include "launcher/base/settings.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "launcher/base/build_settings.h"

namespace lum {

namespace {

std::string testEnvironment(const char* name) {
  if constexpr (!build::kTestConfig) {
    return {};
  }
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The non-empty items of a list separated by ";".
std::vector<std::string> listItems(std::string_view rest) {
  std::vector<std::string> items;
  while (!rest.empty()) {
    // Without a further ";" find gives npos, and min makes that the rest's length, so the last
    // item is taken whole.
    const size_t end = std::min(rest.find(';'), rest.size());
    if (end > 0) items.emplace_back(rest.substr(0, end));
    // Drops the item and its separator; in "a;;b" the empty item still removes one character, so
    // the loop always advances.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return items;
}

}  // namespace

std::string launcherVersion() { return build::kLauncherVersion; }

std::string buildReportLine() {
  return std::string("LUMENFALL_LAUNCHER_RELEASE_VERSION=") + build::kLauncherVersion + ";";
}

std::vector<std::string> updateBaseURLs() {
  std::vector<std::string> urls = listItems(testEnvironment("LUM_TEST_BASE_URL"));
  return urls.empty() ? listItems(build::kBaseURLs) : urls;
}

// front() needs a list with an item, so the built-in setting must hold at least one non-empty URL.
std::string updateBaseURL() { return updateBaseURLs().front(); }

std::string serverDisplayName(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  if (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string extraCAFile() { return testEnvironment("LUM_TEST_CA_FILE"); }

std::vector<std::string> releaseKeyTexts() { return listItems(build::kReleaseKeys); }

std::string creditLine() { return build::kCreditLine; }
std::string webAddress() { return build::kWebAddress; }

}  // namespace lum
