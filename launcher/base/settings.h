// The build settings as the running program sees them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lum {

// "1.0.13".
std::string launcherVersion();

// The build report line "LUMENFALL_LAUNCHER_RELEASE_VERSION=<version>;".
std::string buildReportLine();

// The update server's base URLs, in the order the manifest is asked for below them: the
// build setting, one or more URLs separated by ";". A test configuration takes them from
// the environment variable LUM_TEST_BASE_URL (the same form) when that is set. Never empty.
std::vector<std::string> updateBaseURLs();

// The first of updateBaseURLs(): the server the launcher names as its own.
std::string updateBaseURL();

// A base URL without its scheme and without its final "/" ("host/lumenfall"), as the
// status texts show the update server.
std::string serverDisplayName(std::string_view baseURL);

// The extra certificate authority file a test configuration trusts (LUM_TEST_CA_FILE);
// empty in a release build or when the variable is unset.
std::string extraCAFile();

// The publisher's release keys as the build setting gives them (64 hex digits each); empty
// when the build checks no signatures.
std::vector<std::string> releaseKeyTexts();

std::string creditLine();
std::string webAddress();

}  // namespace lum
