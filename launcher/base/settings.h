// The build settings as the running program sees them.
#pragma once

#include <string>

namespace lum {

// "1.0.13".
std::string launcherVersion();

// The build report line "LUMENFALL_LAUNCHER_RELEASE_VERSION=<version>;".
std::string buildReportLine();

// The update server's base URL. A test configuration takes it from the environment
// variable LUM_TEST_BASE_URL when that is set.
std::string updateBaseURL();

// The base URL without its scheme and without its final "/" ("host/lumenfall"), as the
// status texts show it.
std::string updateServerDisplayName();

// The extra certificate authority file a test configuration trusts (LUM_TEST_CA_FILE);
// empty in a release build or when the variable is unset.
std::string extraCAFile();

std::string creditLine();
std::string webAddress();

}  // namespace lum
