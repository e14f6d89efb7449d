// Folders of the user's profile.
#pragma once

#include <string>

namespace lum::platform {

// The file in which a player's own settings for `app` live: "%APPDATA%\<app>\<name>" on
// Windows, "$XDG_CONFIG_HOME/<lower-case app>/<name>" (else "~/.config/...") elsewhere.
// Empty when the profile names no such folder. Any thread.
std::string userSettingsFile(const std::string& app, const std::string& name);

}  // namespace lum::platform
