/*
 * Composes the path of a settings file from the XDG folder or else from HOME; it creates no folder
 * or file.
 */
#include "platform/user_folders.h"

#include <cstdlib>

namespace lum::platform {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string userSettingsFile(const std::string& app, const std::string& name) {
  std::string base = environment("XDG_CONFIG_HOME");
  // The XDG rules ignore a relative folder.
  if (base.empty() || base.front() != '/') {
    std::string home = environment("HOME");
    // Empty tells the caller that no base folder is known.
    if (home.empty()) return {};
    base = home + "/.config";
  }
  // HOME=/home/u, app "Lum" and name "a.ini" give /home/u/.config/lum/a.ini.
  return base + "/" + lowerAscii(app) + "/" + name;
}

}  // namespace lum::platform
